#include "app/platform/settings/Settings.h"

namespace halvern::app {

Settings::Settings(std::shared_ptr<defaults::Defaults> store, QObject* parent)
    : QObject(parent), store(std::move(store)) {}

Settings& Settings::standard() {
    // Never destroyed: readers may still hold its notifiers while the application object goes.
    static auto* settings = new Settings(defaults::Defaults::standard());
    return *settings;
}

bool Settings::set(const std::string& key, const defaults::Value& value) {
    bool changed = false;
    const bool stored = store->update(key, [&](const std::optional<defaults::Value>& current) {
        changed = current != value;
        return std::optional(value);
    });
    if (stored && changed) {
        announce(key);
    }
    return stored;
}

bool Settings::remove(const std::string& key) {
    const bool held = store->object(key).has_value();
    const bool removed = store->removeObject(key);
    if (removed && held) {
        announce(key);
    }
    return removed;
}

SettingChange* Settings::change(const std::string& key) {
    auto found = notifiers.find(key);
    if (found == notifiers.end()) {
        found = notifiers.emplace(key, new SettingChange).first;
        found->second->setParent(this);
    }
    return found->second;
}

void Settings::announce(const std::string& key) {
    if (const auto found = notifiers.find(key); found != notifiers.end()) {
        Q_EMIT found->second->changed();
    }
}

} // namespace halvern::app
