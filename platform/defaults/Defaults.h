#pragma once

#include "platform/bundles/PropertyList.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// User defaults: typed values under text keys, one SQLite database per domain. The standard
// defaults of the app live in the preferences folder; the application group's suite lives in its
// container, shared by the three programs. Every read goes to the database, so a reader sees
// another process's write at its next read; every write is one transaction.
//
// A shared store (the group suite, a user's protected standard defaults) is one database that only its
// writer (root in an installation) may open, <name>.private.sqlite, and a copy of it for its readers,
// <name>.sqlite (mode 0640, the folder's owner and group), written anew and renamed into place after each
// write. A reader's locks hold only the copy it has open, so nothing a reader does makes a write fail.
namespace halvern::defaults {

class GroupDefaultsClient;

using Value = bundles::PropertyList;
using bundles::Array;
using bundles::Data;
using bundles::Date;
using bundles::Dictionary;

// The domain of the app's standard defaults.
inline constexpr const char* standardDomain = "com.tovesmark.halvern";

class Defaults {
public:
    // The app's standard defaults. Once root has made the protected database of this process's user
    // (protection::standardFile), they are read from it, and changed through the helper's standard-defaults
    // service, which stores only the app's changes (root changes it directly); a change the service does
    // not store is lost, never written anywhere else. Until then the development build keeps them in the
    // user's own file <preferences folder>/com.tovesmark.halvern.sqlite, and the first change of each
    // object asks the service, where it runs, to protect them, handing it the values held so far to take
    // over. An installed build never uses the user's own file: until the service has made the protected
    // database nothing is stored, and it hands over nothing.
    static std::shared_ptr<Defaults> standard();
    // The same, changed through `service` (a client of the standard-defaults service) once protected.
    static std::shared_ptr<Defaults> standard(std::shared_ptr<const GroupDefaultsClient> service);
    // A named suite: the application group's in <application-group container>/<name>.sqlite (see
    // groupSuite()); any other in the preferences folder. Null for a name that cannot name a file.
    static std::shared_ptr<Defaults> suite(const std::string& name);
    // The application group's suite. Only root changes its database (mode 0640, owned by root and the
    // group `halvern`, see files::applicationGroupOwner()); members of the group read it directly. A
    // process that may not write the database changes it through `service` (the group-suite service
    // of the traffic bridge helper, which admits only the team's signed programs), with the same
    // results as a direct write; update() then reads directly and stores only while nothing changed
    // meanwhile, retrying a few times.
    static std::shared_ptr<Defaults> groupSuite(std::shared_ptr<const GroupDefaultsClient> service);
    static std::filesystem::path groupSuiteFile();

    // Defaults kept in one database file, written by this process itself. `shared` makes it a shared store
    // published at `databaseFile` (see above): the private database gets the application group's owner and
    // mode 0600, and its folder is made as the application-group container. The files and their folder are
    // made at the first write, not before.
    Defaults(std::filesystem::path databaseFile, bool shared);
    ~Defaults();
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    // Reads: absent when the key holds nothing, holds a value of another type, or the database
    // cannot be read. Texts, data, arrays and dictionaries are read strictly by type; real()
    // also reads an integer.
    std::optional<Value> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;
    std::optional<Data> data(const std::string& key) const;
    std::optional<Array> array(const std::string& key) const;
    std::optional<Dictionary> dictionary(const std::string& key) const;
    // Every key with its value; empty when the database cannot be read.
    Dictionary dictionaryRepresentation() const;

    // Writes: false when nothing was stored. A value must hold only UTF-8 texts and finite
    // reals, nested at most bundles::maximumPropertyListNesting deep.
    bool set(const Value& value, const std::string& key);
    bool removeObject(const std::string& key);
    // Reads the value under `key` and stores what `change` makes of it, in one transaction, so that
    // no other process's write lands between the read and the write. `change` gets the current
    // value (absent as for object()) and returns the new one, or nothing to leave the key as it is;
    // it must not use this object. False when nothing was stored.
    bool update(const std::string& key,
                const std::function<std::optional<Value>(const std::optional<Value>&)>& change);
    // Writes are durable when they return, so there is nothing left to flush.
    bool synchronize() { return true; }

    // How long a read or write of this object waits for a lock that another connection holds before it
    // fails: 5 seconds unless set. Callers that must not stall behind another process's lock set less.
    void setBusyTimeout(int milliseconds);

    // The database read now (for the standard defaults, the protected one once it exists; of a shared
    // store, the private database for its writer, the published copy for everyone else).
    std::filesystem::path databaseFile() const;
    // The private database of the shared store published at `published`.
    static std::filesystem::path privateFileOf(const std::filesystem::path& published);

private:
    // Called with `lock` held.
    bool mayWriteDirectly() const;
    // Standard defaults: moves to the protected database once root has made it. Called with `lock` held.
    void chooseStore() const;
    // Standard defaults in the user's own file: asks the service once to protect them.
    void askForProtection();
    // The service a change goes through, or null when this process writes the database itself.
    std::shared_ptr<const GroupDefaultsClient> changer();
    bool updateThroughService(const GroupDefaultsClient& through, const std::string& key,
                              const std::function<std::optional<Value>(const std::optional<Value>&)>& change);

    struct Connection;
    // The open database, opened at first use (again after a failure, or once the published copy it reads
    // has been replaced); for writing, with its file and table made. Null when it cannot be had. Called
    // with `lock` held, as are the four below.
    Connection* connection(bool forWriting) const;
    bool makeFile() const;
    // The database this process writes, and the one it reads.
    std::filesystem::path storeFile() const;
    std::filesystem::path readFile() const;
    // A private database just made takes over the published copy's entries.
    bool takeOverPublishedCopy() const;
    // After a write to a shared store: the copy for its readers, published; `written` when it was.
    bool published(bool written) const;

    // Standard defaults only: the protected database of this process's user, and the service that changes
    // it. Set once when made.
    std::optional<std::filesystem::path> protectedFile;
    std::shared_ptr<const GroupDefaultsClient> standardService;
    mutable std::mutex lock;
    // Guarded by `lock`; they change only once, when standard defaults move to their protected database.
    mutable std::filesystem::path file;
    mutable bool shared;
    // Null: every write is made directly.
    mutable std::shared_ptr<const GroupDefaultsClient> service;
    bool protectionAsked = false;
    // Guarded by `lock`.
    mutable std::unique_ptr<Connection> database;
    int busyTimeout;
};

} // namespace halvern::defaults
