/*
 * Folds a query's byte totals per owner, then reports them two ways. The constructor sizes one sum
 * and one counted flag for each owner the ledger holds at that moment. add() accumulates into the
 * owner's slot. totalsByIdentifier() and sources() then read the slots back through the ledger,
 * which must outlive the object.
 */
#pragma once

#include "helper/daemon/TrafficLedger.h"
#include "foundation/Saturating.h"
#include "shared/records/TrafficSourceUsage.h"

#include <map>
#include <string>
#include <vector>

namespace halvern {

// Byte totals of a query folded per owner of the ledger (an identifier with its source evidence):
// the query's source rows, one per identifier and source, and its totals per identifier. Sums
// saturate.
class OwnerTotals {
public:
    explicit OwnerTotals(const TrafficLedger& ledger)
        : ledger(ledger), sums(ledger.ownerCount()), counted(ledger.ownerCount(), 0) {}

    // owner must be below the ledger's owner count at construction, because the vectors never
    // grow.
    void add(TrafficLedger::OwnerIndex owner, const TrafficByteTotals& totals) {
        auto& sum = sums[owner];
        sum.inbound = saturatingAdd(sum.inbound, totals.inbound);
        sum.outbound = saturatingAdd(sum.outbound, totals.outbound);
        // Marks the owner as seen even when both totals are zero, so it still yields a row.
        counted[owner] = 1;
    }

    std::map<std::string, TrafficByteTotals> totalsByIdentifier() const {
        std::map<std::string, TrafficByteTotals> totals;
        for (std::size_t owner = 0; owner < sums.size(); ++owner) {
            if (counted[owner] != 0) {
                // Owners that share an identifier but differ in source fold into one entry:
                // inbound 5 and 7 give 12.
                auto& total = totals[ledger.identifier(
                    ledger.owner(static_cast<TrafficLedger::OwnerIndex>(owner)).identifier)];
                total.inbound = saturatingAdd(total.inbound, sums[owner].inbound);
                total.outbound = saturatingAdd(total.outbound, sums[owner].outbound);
            }
        }
        return totals;
    }

    std::vector<TrafficSourceUsage> sources() const {
        std::vector<TrafficSourceUsage> rows;
        for (std::size_t owner = 0; owner < sums.size(); ++owner) {
            if (counted[owner] != 0) {
                // One row for each counted owner, in owner index order, keeping the owner's own
                // source.
                const auto& stored = ledger.owner(static_cast<TrafficLedger::OwnerIndex>(owner));
                rows.push_back(TrafficSourceUsage{ledger.identifier(stored.identifier), sums[owner].inbound,
                                                  sums[owner].outbound, stored.source});
            }
        }
        return rows;
    }

private:
    const TrafficLedger& ledger;
    std::vector<TrafficByteTotals> sums;
    std::vector<char> counted;
};

} // namespace halvern
