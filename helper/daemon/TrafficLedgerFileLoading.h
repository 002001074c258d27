#pragma once

#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerStore.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

// Reads the entries of a ledger file into an empty ledger, as loading the whole document gives
// them: duplicate keys add up, negative counts count as 0. A file of at least `twoPiecesFrom`
// bytes whose input can be read at any offset is read in two pieces at once, on two threads.
// False when the text does not decode as a whole or cannot be read (the ledger is then void), or
// when `stopped` was raised meanwhile. `name`, when given, receives the name the file has for its
// journal, if it has one.
bool loadLedgerFile(TrafficLedgerStore::Input& input, TrafficLedger& ledger, const std::atomic<bool>& stopped,
                    std::optional<std::string>* name = nullptr,
                    std::uint64_t twoPiecesFrom = std::uint64_t{32} << 20);

} // namespace halvern
