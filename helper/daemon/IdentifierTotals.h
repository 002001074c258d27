#pragma once

#include "shared/foundation/Saturating.h"
#include "shared/foundation/Text.h"
#include "shared/records/TrafficDetailTotals.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvern {

// Byte totals per traffic identifier, identifiers compared as texts are (canonically equivalent
// spellings are one identifier, kept under the first spelling seen); sums saturate.
class IdentifierTotals {
public:
    void add(std::string_view identifier, std::int64_t inbound, std::int64_t outbound) {
        auto [found, inserted] = spellings.try_emplace(text::canonicalForm(identifier), identifier);
        auto& totals = table[found->second];
        totals.inbound = saturatingAdd(totals.inbound, inbound);
        totals.outbound = saturatingAdd(totals.outbound, outbound);
    }

    const std::map<std::string, TrafficByteTotals>& totals() const { return table; }
    std::map<std::string, TrafficByteTotals> take() { return std::move(table); }

private:
    std::unordered_map<std::string, std::string> spellings;
    std::map<std::string, TrafficByteTotals> table;
};

} // namespace halvern
