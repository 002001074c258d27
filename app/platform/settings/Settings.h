#pragma once

#include "platform/defaults/Defaults.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace halvern::app {

// The change notifier of one settings key.
class SettingChange : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // After the value under the key changed: a write through Settings, or a write that the store
    // refused, which puts back the value the store holds.
    void changed();
};

// The app's standard defaults (the user's decisions and settings), for the GUI thread. Every value is
// read once, when this is made; from then on reads come from memory and never wait. A write changes the
// value in memory at once and is stored behind, in the order written, on a queue of its own: storing may
// wait for the helper's standard-defaults service, which the GUI thread must not. A write the store
// refuses is announced by writeFailed, and the key takes the value the store really holds, so that what
// the views show is what is stored. Readers that must follow a key connect to its change notifier.
// Another process's write is not seen (the app is the one writer of its decisions).
class Settings : public QObject {
    Q_OBJECT
public:
    // Reads every value of `store`, which this then writes.
    explicit Settings(std::shared_ptr<defaults::Defaults> store, QObject* parent = nullptr);
    // Waits for the writes still queued.
    ~Settings() override;

    // Reads, typed as defaults::Defaults reads them: absent when missing or of another type.
    std::optional<defaults::Value> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;
    std::optional<defaults::Data> data(const std::string& key) const;
    // Every key with its value.
    const defaults::Dictionary& dictionaryRepresentation() const { return values; }

    // Writes; the key's notifier fires when the value changed. The value must be one the store can
    // hold (UTF-8 texts, finite reals).
    void set(const std::string& key, const defaults::Value& value);
    void remove(const std::string& key);

    // The notifier of `key`, made at the first request and kept as long as this object.
    SettingChange* change(const std::string& key);

    // Waits until the writes queued so far have reached the store, at most `seconds`; whether they
    // did. For termination, and for tests that read the store.
    bool flush(double seconds = 30.0);

    // The store behind, for what keeps its own documents there (the application history).
    const std::shared_ptr<defaults::Defaults>& store() const { return backing; }

Q_SIGNALS:
    // The store refused a write of `key`: it holds what object(key) now reads.
    void writeFailed(const std::string& key);

private:
    struct Writer;

    void write(const std::string& key, std::optional<defaults::Value> value);
    void writeRefused(const std::string& key, std::uint64_t sequence, std::optional<defaults::Value> stored);
    void announce(const std::string& key);

    const std::shared_ptr<defaults::Defaults> backing;
    std::shared_ptr<Writer> writer;
    // GUI thread, all below.
    defaults::Dictionary values;
    // The sequence number of the last write of each key: a refused write puts the stored value back only
    // when no later write of the key is on its way.
    std::map<std::string, std::uint64_t, std::less<>> lastWrite;
    std::uint64_t writes = 0;
    std::map<std::string, SettingChange*, std::less<>> notifiers;
};

} // namespace halvern::app
