#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The extension's two calls to the traffic bridge helper's ledger service. Each is answered exactly once within
// 3 seconds, on an arbitrary thread, possibly after the function has returned; a helper that is not signed as
// the project's helper is never talked to and counts as unreachable. A delivery is one self-contained exchange
// on a fresh connection; the rules, read several times a second, are read over one kept connection.
namespace halvern::bridge {

inline constexpr double replyTimeout = 3.0;

struct BridgeError {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
};

// The error of a delivery the helper refused or never answered.
BridgeError helperUnavailableError();

using RulesReply = std::function<void(std::optional<std::vector<std::uint8_t>> document)>;
// What a rule read that names the served revision it holds brought: word that the helper serves that revision
// still, or the document as it sent it (possibly none, also on any failure).
struct RulesAnswer {
    bool unchanged = false;
    std::optional<std::vector<std::uint8_t>> document;
};
using RulesAnswerReply = std::function<void(RulesAnswer answer)>;
using DeliveryReply = std::function<void(bool ok, std::optional<BridgeError> error)>;

// The helper's rules document as it sent it (possibly none), or none on any failure.
void readTrafficAccessRules(RulesReply reply);
// The same, unless the helper still serves the revision named (the `servedRevision` of the document held;
// empty: none), when it answers that nothing changed and sends no document. The reply may run on the thread
// that read it, which every other socket of the process waits for: it must be short and never wait.
void readTrafficAccessRulesUnlessRevision(const std::string& heldRevision, RulesAnswerReply reply);

// Hands the helper a JSON array of accounting events: true only when it answered true. A helper that is
// missing or not signed as the helper fails with the unavailable error; a connection that broke after it
// was made, with the connection's own error.
void deliverTrafficLedgerEvents(std::vector<std::uint8_t> events, DeliveryReply reply);

} // namespace halvern::bridge
