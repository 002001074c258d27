/*
 * Keeps the observed-owner registry in the application group's defaults suite as one encoded
 * document under its defaults key. readShared opens the suite and decodes the document, and
 * loadShared falls back to an empty registry when that fails. storeShared does its read, merge and
 * write inside one update call on the suite. It also remembers the size and hash of what it wrote,
 * so the next store can skip decoding a document it wrote itself.
 */
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "foundation/Hashing.h"

namespace halvern {
namespace {

// Views the stored bytes as text without copying; the view is valid only while `data` is.
std::string_view textOf(const defaults::Data& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

std::optional<ObservedOwnerRegistry> decode(const defaults::Data& data) {
    return json::decode<ObservedOwnerRegistry>(textOf(data));
}

// Two documents count as the same when both size and hash are equal; the pair compares size first,
// so a length difference settles it without looking at the hash.
std::pair<std::size_t, std::uint64_t> fingerprint(std::string_view document) {
    return {document.size(), hashBytes(document)};
}

} // namespace

std::optional<ObservedOwnerRegistry> ObservedOwnerRegistry::readShared() {
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!suite) {
        return std::nullopt;
    }
    const auto data = suite->data(defaultsKey);
    return data ? decode(*data) : std::nullopt;
}

ObservedOwnerRegistry ObservedOwnerRegistry::loadShared() {
    return readShared().value_or(ObservedOwnerRegistry{});
}

bool ObservedOwnerRegistry::storeShared(std::optional<int> busyTimeoutMilliseconds) {
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!suite) {
        return false;
    }
    if (busyTimeoutMilliseconds) {
        suite->setBusyTimeout(*busyTimeoutMilliseconds);
    }
    // The app stores the registry too, with the user's decisions on candidates: they are read and
    // merged in the same transaction as the write, so that none made meanwhile is lost.
    std::optional<ObservedOwnerRegistry> merged;
    std::optional<std::pair<std::size_t, std::uint64_t>> written;
    // The callback gets the value stored now and returns the value to write; it may run before
    // `merged` and `written` mean anything, so both are read only when `stored` is true.
    const bool stored = suite->update(defaultsKey, [&](const std::optional<defaults::Value>& current) {
        merged = *this;
        const auto* data = current ? current->data() : nullptr;
        // What this registry wrote last is already merged into it.
        const bool ownDocument = data && lastWritten && fingerprint(textOf(*data)) == *lastWritten;
        if (!ownDocument) {
            // A stored document that is missing or does not decode is overwritten by this registry
            // alone, with nothing merged from it.
            if (auto previous = data ? decode(*data) : std::nullopt) {
                merged->mergeIntoStored(std::move(*previous));
            }
        }
        const auto text = json::encode(*merged);
        if (!text) {
            // Encoding failed: returning no value makes the update write nothing.
            return std::optional<defaults::Value>();
        }
        written = fingerprint(*text);
        return std::optional<defaults::Value>(std::in_place, defaults::Data(text->begin(), text->end()));
    });
    // The merged copy and its fingerprint are adopted only after a successful update, so a failed
    // store leaves this registry and `lastWritten` unchanged.
    if (stored) {
        *this = std::move(*merged);
        lastWritten = written;
    }
    return stored;
}

} // namespace halvern
