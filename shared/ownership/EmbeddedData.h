#pragma once

#include <string_view>

// Data tables compiled in from the data files next to this header.
namespace halvern::embedded {

extern const std::string_view systemServiceCatalogue;
extern const std::string_view dedicatedICloudEndpoints;

} // namespace halvern::embedded
