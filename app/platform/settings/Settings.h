#pragma once

#include "platform/defaults/Defaults.h"

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halvern::app {

// The change notifier of one settings key.
class SettingChange : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // After a write through Settings gave the key another value (or removed it).
    void changed();
};

// The app's standard defaults, for the GUI thread. Readers that must follow a setting (the
// interface language, display options) connect to the change notifier of its key and hear of
// nothing else. Writes go through here so that they are heard; a write made elsewhere (another
// process, the defaults object directly) is read at the next read but announces nothing.
class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(std::shared_ptr<defaults::Defaults> store, QObject* parent = nullptr);

    // The standard defaults (platform/defaults), made at first use. GUI thread.
    static Settings& standard();

    // Reads, as defaults::Defaults reads them: absent when missing, of another type or unreadable.
    std::optional<defaults::Value> object(const std::string& key) const { return store->object(key); }
    std::optional<std::string> string(const std::string& key) const { return store->string(key); }
    std::optional<bool> boolean(const std::string& key) const { return store->boolean(key); }
    std::optional<std::int64_t> integer(const std::string& key) const { return store->integer(key); }
    std::optional<double> real(const std::string& key) const { return store->real(key); }

    // Writes; false when nothing was stored. The key's notifier fires when the stored value changed.
    bool set(const std::string& key, const defaults::Value& value);
    bool remove(const std::string& key);

    // The notifier of `key`, made at the first request and kept as long as this object.
    SettingChange* change(const std::string& key);

    defaults::Defaults& defaults() const { return *store; }

private:
    void announce(const std::string& key);

    const std::shared_ptr<defaults::Defaults> store;
    // GUI thread.
    std::map<std::string, SettingChange*, std::less<>> notifiers;
};

} // namespace halvern::app
