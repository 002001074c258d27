/*
 * Keeps an in-memory copy of the defaults store for the GUI thread and stores every write behind
 * it on a serial queue. set and remove update memory, notify the key's notifier only on a real
 * change, and pass the write to write(). write() numbers the write and counts it as queued, and
 * the queued block stores it, counts it as done and wakes flush. A refusal comes back through
 * MainThread::bind to writeRefused. writeRefused restores what the store holds, unless a later
 * write of the same key is still pending.
 */
#include "app/platform/settings/Settings.h"

#include "app/platform/main-thread/MainThread.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"

#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvern::app {

// The queue that stores the writes, in their order, and counts what it has stored so that a flush can
// wait for it.
struct Settings::Writer {
    // A single queue, so writes reach the store in the order they were made.
    dispatch::Queue queue{"com.tovesmark.halvern.settings-writer"};
    std::mutex lock;
    std::condition_variable stored;
    // queued grows on the GUI thread and done grows on the queue; flush waits until done reaches
    // the queued count it saw.
    std::uint64_t queued = 0; // behind lock
    std::uint64_t done = 0;   // behind lock
};

namespace {

const Logger& settingsLog() {
    static const Logger logger("com.tovesmark.halvern", "settings");
    return logger;
}

} // namespace

// backing is declared before values, so it is already set when dictionaryRepresentation() fills
// memory, the one read of the store.
Settings::Settings(std::shared_ptr<defaults::Defaults> store, QObject* parent)
    : QObject(parent), backing(std::move(store)), writer(std::make_shared<Writer>()),
      values(backing->dictionaryRepresentation()) {}

Settings::~Settings() {
    // Waits up to flush's default 30 seconds for the writes still queued.
    flush();
}

std::optional<defaults::Value> Settings::object(const std::string& key) const {
    if (const auto* value = values.object(key)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::string> Settings::string(const std::string& key) const {
    if (const auto* text = values.text(key)) {
        return *text;
    }
    return std::nullopt;
}

std::optional<bool> Settings::boolean(const std::string& key) const { return values.boolean(key); }

std::optional<std::int64_t> Settings::integer(const std::string& key) const { return values.integer(key); }

std::optional<double> Settings::real(const std::string& key) const { return values.number(key); }

std::optional<defaults::Data> Settings::data(const std::string& key) const {
    if (const auto* data = values.data(key)) {
        return *data;
    }
    return std::nullopt;
}

void Settings::set(const std::string& key, const defaults::Value& value) {
    const auto current = values.find(key);
    // A missing key or an unequal value counts as a change; the write is queued either way, so an
    // unchanged value is still stored.
    const bool changed = current == values.end() || !(current->second == value);
    values.insert_or_assign(key, value);
    write(key, value);
    if (changed) {
        announce(key);
    }
}

void Settings::remove(const std::string& key) {
    // Removing an absent key still queues a removal but announces nothing.
    const bool held = values.erase(key) > 0;
    write(key, std::nullopt);
    if (held) {
        announce(key);
    }
}

void Settings::write(const std::string& key, std::optional<defaults::Value> value) {
    // Sequence numbers start at 1 and only grow, and lastWrite keeps the newest one for the key.
    // After writes 3 and then 5 of a key it holds 5, so a refusal of write 3 is ignored.
    const std::uint64_t sequence = ++writes;
    lastWrite.insert_or_assign(key, sequence);
    {
        const std::lock_guard guard(writer->lock);
        // The write is counted before its block is queued, so a flush started right after includes
        // it in its target.
        ++writer->queued;
    }
    // The block holds the store and the writer, never this object: its answer comes back through the GUI
    // thread's queue, dropped when this object has gone.
    writer->queue.async([store = backing, state = writer, key, value = std::move(value), sequence,
                         refused = MainThread::bind(this, [this](std::string key, std::uint64_t sequence,
                                                                 std::optional<defaults::Value> stored) {
                             writeRefused(key, sequence, std::move(stored));
                         })]() mutable {
        // A value is stored with set and std::nullopt means removal; on refusal the store is read
        // back, so the GUI thread learns what it really holds.
        const bool storedIt = value ? store->set(*value, key) : store->removeObject(key);
        if (!storedIt) {
            refused(key, sequence, store->object(key));
        }
        {
            const std::lock_guard guard(state->lock);
            // done is raised whether the store accepted the write or refused it, so flush returns
            // true even when writes were refused.
            ++state->done;
        }
        state->stored.notify_all();
    });
}

void Settings::writeRefused(const std::string& key, std::uint64_t sequence, std::optional<defaults::Value> stored) {
    settingsLog().error("The setting {} could not be stored", key);
    if (const auto last = lastWrite.find(key); last == lastWrite.end() || last->second != sequence) {
        // A later write of the key is on its way: its own outcome tells what is stored.
        return;
    }
    const auto current = values.find(key);
    const bool held = current != values.end();
    // The store's value replaces the one in memory and is announced only if it differs; when the
    // store holds nothing under the key, the key is removed from memory.
    if (stored) {
        if (!held || !(current->second == *stored)) {
            values.insert_or_assign(key, std::move(*stored));
            announce(key);
        }
    } else if (held) {
        values.erase(current);
        announce(key);
    }
    // Emitted only for the key's latest write, after memory has been put back.
    Q_EMIT writeFailed(key);
}

bool Settings::flush(double seconds) {
    std::unique_lock guard(writer->lock);
    // The target is the queued count at the moment of the call, so writes queued while waiting are
    // not waited for; wait_for returns false if the time runs out first.
    const auto target = writer->queued;
    return writer->stored.wait_for(guard, std::chrono::duration<double>(seconds),
                                   [&] { return writer->done >= target; });
}

SettingChange* Settings::change(const std::string& key) {
    auto found = notifiers.find(key);
    if (found == notifiers.end()) {
        // Created on the first request and parented to this object, which deletes it; the map
        // keeps the pointer for later requests and for announce.
        found = notifiers.emplace(key, new SettingChange).first;
        found->second->setParent(this);
    }
    return found->second;
}

void Settings::announce(const std::string& key) {
    // A change to a key with no notifier goes unannounced.
    if (const auto found = notifiers.find(key); found != notifiers.end()) {
        Q_EMIT found->second->changed();
    }
}

} // namespace halvern::app
