#include "extension/ownership/ObservedOwnerRegistry.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"

namespace halvern {
namespace {

std::optional<ObservedOwnerRegistry> decodeStored(const defaults::Defaults& suite) {
    const auto data = suite.data(ObservedOwnerRegistry::defaultsKey);
    if (!data) {
        return std::nullopt;
    }
    return json::decode<ObservedOwnerRegistry>(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

} // namespace

std::optional<ObservedOwnerRegistry> ObservedOwnerRegistry::readShared() {
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!suite) {
        return std::nullopt;
    }
    return decodeStored(*suite);
}

ObservedOwnerRegistry ObservedOwnerRegistry::loadShared() {
    return readShared().value_or(ObservedOwnerRegistry{});
}

bool ObservedOwnerRegistry::storeShared() {
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!suite) {
        return false;
    }
    // The app stores the registry too, with the user's decisions on candidates.
    if (auto stored = decodeStored(*suite)) {
        mergeIntoStored(std::move(*stored));
    }
    const auto text = json::encode(*this);
    if (!text) {
        return false;
    }
    return suite->set(defaults::Data(text->begin(), text->end()), defaultsKey);
}

} // namespace halvern
