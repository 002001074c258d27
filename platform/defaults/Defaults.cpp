#include "platform/defaults/Defaults.h"

#include "platform/defaults/GroupDefaultsClient.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/defaults/ValueCoding.h"
#include "platform/files/Container.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "foundation/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::defaults {

namespace {

// Writers wait this long for another process's write to finish, unless told otherwise.
constexpr int defaultBusyTimeoutMilliseconds = 5000;
// A shared store (the group suite, the protected standard defaults) is its writer's alone; what its readers
// read is a copy published beside it, which no reader's lock can keep the writer from replacing.
constexpr mode_t privateMode = 0600;
constexpr mode_t publishedMode = 0640;

#ifdef HALVERN_INSTALLED
constexpr bool installedBuild = true;
#else
constexpr bool installedBuild = false;
#endif

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "defaults");
    return logger;
}
// How often a read-modify-write through the group-suite service starts again on a value that another
// process changed meanwhile.
constexpr int serviceUpdateAttempts = 8;

std::filesystem::path domainFile(const std::filesystem::path& folder, const std::string& domain) {
    return folder / (domain + ".sqlite");
}

// One prepared statement, finalised when it goes.
class Statement {
public:
    Statement(sqlite3* database, const char* sql) {
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return statement != nullptr; }
    sqlite3_stmt* get() const { return statement; }

    bool bindText(int index, std::string_view text) {
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8) == SQLITE_OK;
    }
    // Runs a statement that returns no rows.
    bool run() { return sqlite3_step(statement) == SQLITE_DONE; }

private:
    sqlite3_stmt* statement = nullptr;
};

std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// The value of a row (type name in `typeColumn`, value in the column after it); absent when the
// row does not hold what its type name says.
std::optional<Value> rowValue(sqlite3_stmt* statement, int typeColumn) {
    const auto type = columnText(statement, typeColumn);
    const int column = typeColumn + 1;
    const int kind = sqlite3_column_type(statement, column);
    if (type == "boolean" && kind == SQLITE_INTEGER) {
        const auto flag = sqlite3_column_int64(statement, column);
        return flag == 0 || flag == 1 ? std::optional(Value(flag == 1)) : std::nullopt;
    }
    if (type == "integer" && kind == SQLITE_INTEGER) {
        return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    }
    if (type == "real" && kind == SQLITE_FLOAT) {
        return Value(sqlite3_column_double(statement, column));
    }
    if (type == "date" && kind == SQLITE_FLOAT) {
        return Value(Date{sqlite3_column_double(statement, column)});
    }
    if (type == "text" && kind == SQLITE_TEXT) {
        auto text = columnText(statement, column);
        return text::isValidUTF8(text) ? std::optional(Value(std::move(text))) : std::nullopt;
    }
    if (type == "data" && kind == SQLITE_BLOB) {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
        const auto count = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        return Value(bytes ? Data(bytes, bytes + count) : Data());
    }
    if (kind == SQLITE_TEXT) {
        return coding::decodeContainer(type, columnText(statement, column));
    }
    return std::nullopt;
}

// Binds a value as the SQLite value its type is kept as.
bool bindValue(Statement& statement, int index, const Value& value) {
    sqlite3_stmt* raw = statement.get();
    if (const auto* flag = value.boolean()) {
        return sqlite3_bind_int64(raw, index, *flag ? 1 : 0) == SQLITE_OK;
    }
    if (const auto* integer = value.integer()) {
        return sqlite3_bind_int64(raw, index, *integer) == SQLITE_OK;
    }
    if (const auto* real = value.real()) {
        return sqlite3_bind_double(raw, index, *real) == SQLITE_OK;
    }
    if (const auto* date = value.date()) {
        return sqlite3_bind_double(raw, index, date->sinceReferenceDate) == SQLITE_OK;
    }
    if (const auto* text = value.text()) {
        return statement.bindText(index, *text);
    }
    if (const auto* data = value.data()) {
        // A null pointer would bind SQL NULL, so empty data binds an empty, non-null blob.
        static const std::uint8_t none = 0;
        return sqlite3_bind_blob64(raw, index, data->empty() ? &none : data->data(), data->size(),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    }
    const auto json = coding::encodeContainer(value);
    return json && statement.bindText(index, *json);
}

} // namespace

struct Defaults::Connection {
    sqlite3* handle = nullptr;
    bool readyForWriting = false;
    std::filesystem::path path;
    // A published copy, read as it was when opened, and read anew once another file is in its place.
    bool publishedCopy = false;

    ~Connection() { sqlite3_close_v2(handle); }
};

std::shared_ptr<Defaults> Defaults::standard() {
    return standard(std::make_shared<GroupDefaultsClient>(
        groupDefaultsHostRequirement(), GroupDefaultsClient::standardTimeout, standardDefaultsServiceName));
}

std::shared_ptr<Defaults> Defaults::standard(std::shared_ptr<const GroupDefaultsClient> service) {
    const auto protectedFile = protection::standardFile(::geteuid());
    // An installed app never keeps its decisions in a file its user's other programs may write.
    auto made = installedBuild ? std::make_shared<Defaults>(protectedFile, true)
                               : std::make_shared<Defaults>(domainFile(paths::preferencesFolder(), standardDomain), false);
    made->protectedFile = protectedFile;
    made->standardService = service;
    if (installedBuild && ::geteuid() != 0) {
        made->service = std::move(service);
    }
    return made;
}

namespace {

// What the protected database takes over of the user's own defaults: every value that still stores as a
// member of a dictionary, up to a bound that keeps the call far below the service's frame size, so that no
// value planted in the user's file can keep the defaults from being protected.
Dictionary takenOver(const Dictionary& values) {
    constexpr std::size_t boundBytes = 8 * 1024 * 1024;
    Dictionary kept;
    std::size_t bytes = 0;
    for (const auto& [key, value] : values) {
        const auto json = coding::encodeValue(Value(Dictionary{{key, value}}));
        if (json && bytes + json->size() <= boundBytes) {
            bytes += json->size();
            kept.insert_or_assign(key, value);
        }
    }
    return kept;
}

bool isPresent(const std::filesystem::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0;
}

// An SQLite URI that opens `file` read-only as a file that never changes: without locks, journal or checks.
std::string immutableUri(const std::filesystem::path& file) {
    std::string uri = "file:";
    for (const char c : file.string()) {
        if (c == '%' || c == '?' || c == '#') {
            uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

// Whether the file at a published copy's path is no longer the one the connection opened. SQLite compares it
// with the descriptor it opened, which also keeps that file's number from going to a later copy meanwhile (a
// number taken by looking at the path before the open could be that of a copy replaced and deleted before the
// open, and come back with a later copy). Copies are renamed into place in their own folder, so the number
// alone tells them apart.
bool replacedSinceOpened(sqlite3* handle) {
    int moved = 1;
    return sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

const char* const createEntries =
    "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value) WITHOUT ROWID";

// Copies every entry of one database into another (whose table exists) in one transaction of the target,
// keeping what the target holds already.
bool copyEntries(sqlite3* from, sqlite3* to) {
    Statement select(from, "SELECT key, type, value FROM entries");
    Statement insert(to, "INSERT OR IGNORE INTO entries (key, type, value) VALUES (?1, ?2, ?3)");
    if (!select || !insert || sqlite3_exec(to, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        for (int column = 0; column < 3; ++column) {
            sqlite3_bind_value(insert.get(), column + 1, sqlite3_column_value(select.get(), column));
        }
        const bool inserted = insert.run();
        sqlite3_reset(insert.get());
        if (!inserted) {
            step = SQLITE_ERROR;
            break;
        }
    }
    if (step != SQLITE_DONE) {
        sqlite3_exec(to, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes a copy of every entry of `store` to a new file and renames it over `published`, which then belongs to
// the owner and group of its folder, mode 0640. Readers that opened the copy before keep reading it; nothing
// they do to either copy reaches the store. Not flushed to the disk, so as to hold the store's write lock
// briefly: the rename replaces the copy whole, and a copy a crash left short is written anew by the store's
// next writer (see Defaults::connection).
bool writePublishedCopy(sqlite3* store, const std::filesystem::path& published) {
    const auto folder = published.parent_path();
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) {
        return false;
    }
    // Appended rather than concatenated: GCC 12 at -O3 warns wrongly (-Wrestrict) about `"." + string`.
    std::string hidden = ".";
    hidden += published.filename().string();
    hidden += ".XXXXXX";
    std::string temporary = (folder / hidden).string();
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    bool written = false;
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(temporary.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
        sqlite3_exec(copy, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(copy, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(copy, createEntries, nullptr, nullptr, nullptr) == SQLITE_OK) {
        written = copyEntries(store, copy);
    }
    sqlite3_close_v2(copy);
    written = written && ::fchown(descriptor, folderStatus.st_uid, folderStatus.st_gid) == 0 &&
              ::fchmod(descriptor, publishedMode) == 0;
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), published.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::filesystem::path Defaults::privateFileOf(const std::filesystem::path& published) {
    return published.parent_path() / (published.stem().string() + ".private.sqlite");
}

std::filesystem::path Defaults::databaseFile() const {
    const std::lock_guard guard(lock);
    chooseStore();
    return readFile();
}

void Defaults::chooseStore() const {
    if (!protectedFile || file == *protectedFile || !protection::isProtected(*protectedFile)) {
        return;
    }
    file = *protectedFile;
    shared = true;
    database.reset();
    if (::geteuid() != 0) {
        service = standardService;
    }
}

void Defaults::askForProtection() {
    {
        const std::lock_guard guard(lock);
        chooseStore();
        if (!protectedFile || !standardService || protectionAsked || ::geteuid() == 0 ||
            protection::isProtected(*protectedFile)) {
            return;
        }
        struct stat socket {};
        if (::lstat(paths::serviceSocket(standardDefaultsServiceName).c_str(), &socket) != 0) {
            return; // no helper (yet): the user's own file stays in use
        }
        protectionAsked = true;
    }
    // Refused for every program but the app; the next change finds the protected database if it was made.
    // An installed app has no values of its own to hand over.
    standardService->protectStandard(installedBuild ? Dictionary() : takenOver(dictionaryRepresentation()));
}

std::shared_ptr<const GroupDefaultsClient> Defaults::changer() {
    askForProtection();
    const std::lock_guard guard(lock);
    chooseStore();
    return service && !mayWriteDirectly() ? service : nullptr;
}

std::shared_ptr<Defaults> Defaults::suite(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return nullptr;
    }
    if (name == paths::applicationGroupIdentifier) {
        return groupSuite(std::make_shared<GroupDefaultsClient>());
    }
    return std::make_shared<Defaults>(domainFile(paths::preferencesFolder(), name), false);
}

std::shared_ptr<Defaults> Defaults::groupSuite(std::shared_ptr<const GroupDefaultsClient> service) {
    auto made = std::make_shared<Defaults>(groupSuiteFile(), true);
    made->service = std::move(service);
    return made;
}

std::filesystem::path Defaults::groupSuiteFile() {
    return domainFile(paths::applicationGroupContainer(), paths::applicationGroupIdentifier);
}

Defaults::Defaults(std::filesystem::path databaseFile, bool shared)
    : file(std::move(databaseFile)), shared(shared), busyTimeout(defaultBusyTimeoutMilliseconds) {}

void Defaults::setBusyTimeout(int milliseconds) {
    const std::lock_guard guard(lock);
    busyTimeout = milliseconds;
    if (database) {
        sqlite3_busy_timeout(database->handle, milliseconds);
    }
}

Defaults::~Defaults() = default;

std::filesystem::path Defaults::storeFile() const {
    return shared ? privateFileOf(file) : file;
}

std::filesystem::path Defaults::readFile() const {
    // The writer of a shared store reads its own database once it exists; everyone else the published copy.
    if (shared && !(mayWriteDirectly() && isPresent(storeFile()))) {
        return file;
    }
    return storeFile();
}

bool Defaults::makeFile() const {
    const auto store = storeFile();
    if (!shared) {
        std::error_code error;
        std::filesystem::create_directories(store.parent_path(), error);
        return !error; // SQLite makes the file with the usual mode
    }
    if (isPresent(store)) {
        return true;
    }
    if (store.parent_path() == paths::applicationGroupContainer()) {
        if (!files::makeApplicationGroupContainer()) {
            return false;
        }
    } else {
        std::error_code error;
        std::filesystem::create_directories(store.parent_path(), error);
        if (error) {
            return false;
        }
    }
    // The owner's alone. SQLite gives the journal files it makes the database's owner and mode.
    const int descriptor =
        ::open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, privateMode);
    if (descriptor < 0) {
        return errno == EEXIST;
    }
    const auto owner = files::applicationGroupOwner();
    const bool made = ::fchown(descriptor, owner.user, owner.group) == 0 &&
                      ::fchmod(descriptor, privateMode) == 0; // past the umask
    ::close(descriptor);
    return made;
}

bool Defaults::mayWriteDirectly() const {
    // The nearest of the store and the folders above it that exists decides: whether this process may
    // write the store, or make it.
    auto location = storeFile();
    struct stat status {};
    while (::lstat(location.c_str(), &status) != 0) {
        auto parent = location.parent_path();
        if (errno != ENOENT || parent.empty() || parent == location) {
            return false;
        }
        location = std::move(parent);
    }
    const int access = location == storeFile() ? R_OK | W_OK : W_OK | X_OK;
    return ::faccessat(AT_FDCWD, location.c_str(), access, AT_EACCESS) == 0;
}

Defaults::Connection* Defaults::connection(bool forWriting) const {
    const auto path = forWriting ? storeFile() : readFile();
    const bool publishedCopy = shared && path == file;
    bool fresh = false; // a shared store's database made just now
    if (database && database->path != path) {
        database.reset();
    }
    if (database && database->publishedCopy && replacedSinceOpened(database->handle)) {
        database.reset();
    }
    if (!database) {
        if (!forWriting && !isPresent(path)) {
            return nullptr; // nothing stored yet; reading makes no file
        }
        fresh = forWriting && shared && !isPresent(path);
        if (forWriting && !makeFile()) {
            return nullptr;
        }
        auto opened = std::make_unique<Connection>();
        opened->path = path;
        if (publishedCopy) {
            if (sqlite3_open_v2(immutableUri(path).c_str(), &opened->handle,
                                SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
                return nullptr;
            }
            opened->publishedCopy = true;
        } else {
            // A link in a shared store's place is not followed: root must not be led to write another file.
            const int flags =
                SQLITE_OPEN_READWRITE | (forWriting ? SQLITE_OPEN_CREATE : 0) | (shared ? SQLITE_OPEN_NOFOLLOW : 0);
            if (sqlite3_open_v2(path.c_str(), &opened->handle, flags, nullptr) != SQLITE_OK) {
                return nullptr;
            }
        }
        sqlite3_busy_timeout(opened->handle, busyTimeout);
        database = std::move(opened);
    }
    if (forWriting && !database->readyForWriting) {
        // Write-ahead logging lets readers in other processes go on while one process writes.
        // A file that is not a database fails here and is left as it is.
        if (sqlite3_exec(database->handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(database->handle, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(database->handle, createEntries, nullptr, nullptr, nullptr) != SQLITE_OK ||
            (fresh && !takeOverPublishedCopy())) {
            database.reset();
            return nullptr;
        }
        database->readyForWriting = true;
        // The copy its readers have may be older, or cut short by a crash: it is written anew.
        if (shared) {
            published(true);
        }
    }
    return database.get();
}

bool Defaults::takeOverPublishedCopy() const {
    // A store made where a published copy lies (left by an earlier version, which kept its database there)
    // starts from what that copy holds.
    if (!isPresent(file)) {
        return true;
    }
    // Opened as a database in use, so that what its write-ahead log still holds is read too.
    sqlite3* previous = nullptr;
    const bool taken =
        sqlite3_open_v2(file.c_str(), &previous, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
        copyEntries(previous, database->handle);
    sqlite3_close_v2(previous);
    return taken;
}

bool Defaults::published(bool written) const {
    if (!written || !shared) {
        return written;
    }
    // Copies land in the order they were read, each after the write it follows: a later copy holds every
    // write an earlier one held. Their own lock, not the database's, keeps them in order, so that writers do
    // not wait for them.
    const auto lockFile = storeFile().string() + ".lock";
    const int order = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, privateMode);
    const bool copied = order >= 0 && ::flock(order, LOCK_EX) == 0 && writePublishedCopy(database->handle, file);
    if (order >= 0) {
        ::close(order);
    }
    if (!copied) {
        log().error("Cannot publish {}: its readers do not see the latest change", file.string());
    }
    return copied;
}

std::optional<Value> Defaults::object(const std::string& key) const {
    const std::lock_guard guard(lock);
    chooseStore();
    auto* open = connection(false);
    if (!open) {
        return std::nullopt;
    }
    Statement statement(open->handle, "SELECT type, value FROM entries WHERE key = ?1");
    if (!statement || !statement.bindText(1, key) || sqlite3_step(statement.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return rowValue(statement.get(), 0);
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    const auto value = object(key);
    const auto* text = value ? value->text() : nullptr;
    return text ? std::optional(*text) : std::nullopt;
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
    const auto value = object(key);
    const auto* flag = value ? value->boolean() : nullptr;
    return flag ? std::optional(*flag) : std::nullopt;
}

std::optional<std::int64_t> Defaults::integer(const std::string& key) const {
    const auto value = object(key);
    const auto* integer = value ? value->integer() : nullptr;
    return integer ? std::optional(*integer) : std::nullopt;
}

std::optional<double> Defaults::real(const std::string& key) const {
    const auto value = object(key);
    return value ? value->number() : std::nullopt;
}

std::optional<Data> Defaults::data(const std::string& key) const {
    const auto value = object(key);
    const auto* data = value ? value->data() : nullptr;
    return data ? std::optional(*data) : std::nullopt;
}

std::optional<Array> Defaults::array(const std::string& key) const {
    const auto value = object(key);
    const auto* array = value ? value->array() : nullptr;
    return array ? std::optional(*array) : std::nullopt;
}

std::optional<Dictionary> Defaults::dictionary(const std::string& key) const {
    const auto value = object(key);
    const auto* dictionary = value ? value->dictionary() : nullptr;
    return dictionary ? std::optional(*dictionary) : std::nullopt;
}

Dictionary Defaults::dictionaryRepresentation() const {
    const std::lock_guard guard(lock);
    chooseStore();
    Dictionary entries;
    auto* open = connection(false);
    if (!open) {
        return entries;
    }
    Statement statement(open->handle, "SELECT key, type, value FROM entries");
    if (!statement) {
        return entries;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (auto value = rowValue(statement.get(), 1)) {
            entries.insert_or_assign(columnText(statement.get(), 0), std::move(*value));
        }
    }
    // A read cut short by an error gives nothing rather than part of the domain.
    return step == SQLITE_DONE ? entries : Dictionary();
}

bool Defaults::set(const Value& value, const std::string& key) {
    if (!text::isValidUTF8(key) || !coding::storable(value)) {
        return false;
    }
    if (const auto through = changer()) {
        return through->set(key, value);
    }
    const std::lock_guard guard(lock);
    auto* open = connection(true);
    if (!open) {
        return false;
    }
    Statement statement(open->handle,
                        "INSERT OR REPLACE INTO entries (key, type, value) VALUES (?1, ?2, ?3)");
    return published(statement && statement.bindText(1, key) && statement.bindText(2, coding::typeName(value)) &&
                     bindValue(statement, 3, value) && statement.run());
}

bool Defaults::update(const std::string& key,
                      const std::function<std::optional<Value>(const std::optional<Value>&)>& change) {
    if (!text::isValidUTF8(key)) {
        return false;
    }
    if (const auto through = changer()) {
        return updateThroughService(*through, key, change);
    }
    const std::lock_guard guard(lock);
    auto* open = connection(true);
    // An immediate transaction takes the write lock before the read, so other writers wait.
    if (!open || sqlite3_exec(open->handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    const auto finish = [&](bool commit) {
        if (commit && sqlite3_exec(open->handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            return true;
        }
        sqlite3_exec(open->handle, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    std::optional<Value> current;
    {
        Statement select(open->handle, "SELECT type, value FROM entries WHERE key = ?1");
        if (!select || !select.bindText(1, key)) {
            return finish(false);
        }
        const int step = sqlite3_step(select.get());
        if (step == SQLITE_ROW) {
            current = rowValue(select.get(), 0);
        } else if (step != SQLITE_DONE) {
            return finish(false);
        }
    }
    std::optional<Value> next;
    try {
        next = change(current);
    } catch (...) {
        // The transaction must not stay open behind a failed change.
        return finish(false);
    }
    if (!next || !coding::storable(*next)) {
        return finish(false);
    }
    Statement statement(open->handle,
                        "INSERT OR REPLACE INTO entries (key, type, value) VALUES (?1, ?2, ?3)");
    const bool written = finish(statement && statement.bindText(1, key) &&
                                statement.bindText(2, coding::typeName(*next)) && bindValue(statement, 3, *next) &&
                                statement.run());
    return published(written);
}

bool Defaults::updateThroughService(
    const GroupDefaultsClient& through, const std::string& key,
    const std::function<std::optional<Value>(const std::optional<Value>&)>& change) {
    for (int attempt = 0; attempt < serviceUpdateAttempts; ++attempt) {
        const auto current = object(key);
        std::optional<Value> next;
        try {
            next = change(current);
        } catch (...) {
            return false;
        }
        if (!next || !coding::storable(*next)) {
            return false;
        }
        if (through.replace(key, current, *next)) {
            return true;
        }
        // Refused: either another process changed the value since it was read (start again from
        // the new one), or the service could not store it.
        if (object(key) == current) {
            return false;
        }
    }
    return false;
}

bool Defaults::removeObject(const std::string& key) {
    if (const auto through = changer()) {
        return through->remove(key);
    }
    const std::lock_guard guard(lock);
    std::error_code error;
    if (!shared && !database && !std::filesystem::exists(file, error) && !error) {
        return true; // nothing was ever stored
    }
    auto* open = connection(true);
    if (!open) {
        return false;
    }
    Statement statement(open->handle, "DELETE FROM entries WHERE key = ?1");
    return published(statement && statement.bindText(1, key) && statement.run());
}

} // namespace halvern::defaults
