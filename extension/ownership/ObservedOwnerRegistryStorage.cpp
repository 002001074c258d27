#include "extension/ownership/ObservedOwnerRegistry.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"

namespace halvern {
namespace {

std::optional<ObservedOwnerRegistry> decode(const defaults::Data& data) {
    return json::decode<ObservedOwnerRegistry>(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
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

bool ObservedOwnerRegistry::storeShared() {
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!suite) {
        return false;
    }
    // The app stores the registry too, with the user's decisions on candidates: they are read and
    // merged in the same transaction as the write, so that none made meanwhile is lost.
    ObservedOwnerRegistry merged = *this;
    const bool stored = suite->update(defaultsKey, [&](const std::optional<defaults::Value>& current) {
        merged = *this;
        const auto* data = current ? current->data() : nullptr;
        if (auto previous = data ? decode(*data) : std::nullopt) {
            merged.mergeIntoStored(std::move(*previous));
        }
        const auto text = json::encode(merged);
        return text
                   ? std::optional<defaults::Value>(std::in_place, defaults::Data(text->begin(), text->end()))
                   : std::nullopt;
    });
    if (stored) {
        *this = std::move(merged);
    }
    return stored;
}

} // namespace halvern
