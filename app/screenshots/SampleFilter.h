#pragma once

#include "app/coordination/filter-service/NetworkFilterService.h"

#include <memory>

namespace halvern::screenshots {

// The network filter as the samples show it: the extension goes into service at once and the filter
// configuration is saved under the sample's root, so that the pages show traffic control running.
std::unique_ptr<NetworkFilterService> sampleNetworkFilterService();
// One whose set-up the administrator declined.
std::unique_ptr<NetworkFilterService> declinedNetworkFilterService();
// One whose set-up waits for an administrator's approval.
std::unique_ptr<NetworkFilterService> awaitingApprovalNetworkFilterService();

} // namespace halvern::screenshots
