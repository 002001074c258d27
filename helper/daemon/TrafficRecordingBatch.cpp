/*
 * Works out, once per batch, what many events of the batch share. `decode` empties the key and
 * host-name tables and then decodes the text into the reused event vector. `keyHash` and `sameKey`
 * decide when two events write the same ledger key; `admittedKey` and `rememberAdmittedKey` look
 * up and record those keys through a hash index. `normalHostname` normalizes each distinct
 * host-name text only once. The tables hold event positions rather than copies of text, so they
 * compare against the decoded events and stay valid only until the next `decode`.
 */
#include "helper/daemon/TrafficRecordingBatch.h"

#include "helper/daemon/KeyHashing.h"
#include "shared/records/Hostname.h"

namespace halvern {
namespace {

// An event without a connection has no network; returning a static empty optional lets callers
// hold a reference in both cases.
const std::optional<std::string>& networkOf(const TrafficRecordingBatch::Event& event) {
    static const std::optional<std::string> none;
    return event.connection ? event.connection->networkID : none;
}

// Scope is shifted up by one, so 0 stands only for "no connection"; for example, scope value 0
// hashes and compares as 1.
std::uint64_t scopeOf(const TrafficRecordingBatch::Event& event) {
    return event.connection ? static_cast<std::uint64_t>(event.connection->scope) + 1 : 0;
}

} // namespace

// The tables hold positions into the previous batch's events, so they are cleared first.
// `hostnameCount` is reset instead of clearing `hostnames`, which keeps the strings' storage.
bool TrafficRecordingBatch::decode(std::string_view text) {
    keys.clear();
    keysByHash.removeAll();
    hostnameCount = 0;
    hostnamesByHash.removeAll();
    return decoder.decode(text, decoded);
}

std::uint64_t TrafficRecordingBatch::keyHash(std::size_t event) const {
    const auto& e = decoded[event];
    const auto& network = networkOf(e);
    std::uint64_t h = keyhashing::bytes(e.bundleIdentifier);
    // The source is shifted up by one, so an absent source (0) differs from a source equal to 0.
    h = keyhashing::combine(h, e.source ? std::uint64_t{*e.source} + 1 : 0);
    // A present network mixes in a 1 before its bytes, so a present network never hashes like an
    // absent one (0).
    h = keyhashing::combine(h, network ? keyhashing::combine(1, keyhashing::bytes(*network)) : 0);
    return keyhashing::combine(h, scopeOf(e));
}

// This must compare exactly the fields `keyHash` mixes in, since equal keys need equal hashes.
bool TrafficRecordingBatch::sameKey(std::size_t a, std::size_t b) const {
    const auto& x = decoded[a];
    const auto& y = decoded[b];
    return x.bundleIdentifier == y.bundleIdentifier && x.source == y.source && networkOf(x) == networkOf(y) &&
           scopeOf(x) == scopeOf(y);
}

std::optional<TrafficLedger::MetadataIndex> TrafficRecordingBatch::admittedKey(std::size_t event,
                                                                               std::uint64_t hash) const {
    // Each hash match is confirmed by comparing the stored event with this one, so colliding
    // hashes never merge different keys.
    const auto found =
        keysByHash.find(hash, [&](std::uint32_t key) { return sameKey(keys[key].event, event); });
    if (!found) {
        return std::nullopt;
    }
    return keys[*found].metadata;
}

void TrafficRecordingBatch::rememberAdmittedKey(std::size_t event, std::uint64_t hash,
                                                TrafficLedger::MetadataIndex metadata) {
    // The new key's position is `keys.size()` before the push; no check for an existing equal key
    // is made here.
    keysByHash.insert(hash, static_cast<std::uint32_t>(keys.size()));
    keys.push_back(Key{static_cast<std::uint32_t>(event), metadata});
}

const std::string* TrafficRecordingBatch::normalHostname(std::size_t event) {
    // Precondition: the event has a connection with a host name; both are dereferenced unchecked.
    const auto& text = *decoded[event].connection->hostname;
    const auto hash = keyhashing::bytes(text);
    auto found = hostnamesByHash.find(hash, [&](std::uint32_t known) {
        return *decoded[hostnames[known].event].connection->hostname == text;
    });
    if (!found) {
        // Slots past `hostnameCount` are left over from earlier batches and are reused, so a new
        // slot is added only when none is left.
        found = static_cast<std::uint32_t>(hostnameCount++);
        if (hostnames.size() < hostnameCount) {
            hostnames.emplace_back();
        }
        auto& hostname = hostnames[*found];
        hostname.event = static_cast<std::uint32_t>(event);
        // The result is cached even when the name is invalid, so an invalid text is normalized
        // only once per batch.
        hostname.valid = normalizeHostname(text, hostname.name);
        hostnamesByHash.insert(hash, *found);
    }
    const auto& hostname = hostnames[*found];
    // The pointer points into `hostnames`; a later call that adds a slot can reallocate it.
    return hostname.valid ? &hostname.name : nullptr;
}

} // namespace halvern
