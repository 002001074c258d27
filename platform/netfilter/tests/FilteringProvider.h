#pragma once

#include "platform/netfilter/FilterDataProvider.h"

#include <functional>
#include <utility>

namespace halvern::netfilter {

// A provider that has every flow's data filtered from its start and stops at once; what it answers
// to new flows is each test's own.
class FilteringProvider : public FilterDataProvider {
public:
    void startFilter(ErrorCompletion completion) override {
        FilterSettings settings;
        settings.defaultAction = FilterAction::filterData;
        applySettings(settings, std::move(completion));
    }
    void stopFilter(StopReason, std::function<void()> completion) override { completion(); }
};

} // namespace halvern::netfilter
