#pragma once

#include "platform/dispatch/Queue.h"

#include <cstddef>
#include <functional>
#include <string>

namespace halvern {

// The filter configuration saved for the app. On an installation only root may write it (its folder is root's
// and the group's, 0750), so the app's saves come here: the document must decode as a filter configuration that
// turns Halvern's filter on (the app never saves it off: only the emergency exit's root program does, once an
// administrator approved it), and is written anew, atomically, as root's file that the group reads (0644 in that
// folder). Saves run one at a time on the keeper's queue.
class FilterConfigurationKeeper {
public:
    // Far above what a configuration holds (a few hundred bytes); larger documents are refused unread.
    static constexpr std::size_t largestDocument = 65'536;

    // Answers whether the document was a configuration that turns the filter on and is now the saved one.
    void save(std::string document, std::function<void(bool saved)> reply);

private:
    dispatch::Queue queue{"com.tovesmark.halvern.trafficbridge.filter-configuration"};
};

} // namespace halvern
