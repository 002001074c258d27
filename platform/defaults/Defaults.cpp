#include "platform/defaults/Defaults.h"

#include "platform/defaults/GroupDefaultsClient.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/defaults/ValueCoding.h"
#include "platform/files/Container.h"
#include "platform/paths/Paths.h"
#include "foundation/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::defaults {

namespace {

// Writers wait this long for another process's write to finish, unless told otherwise.
constexpr int defaultBusyTimeoutMilliseconds = 5000;
// The group suite's database: read by the group, written by root.
constexpr mode_t groupSuiteMode = 0640;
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

    ~Connection() { sqlite3_close_v2(handle); }
};

std::shared_ptr<Defaults> Defaults::standard() {
    return standard(std::make_shared<GroupDefaultsClient>(
        groupDefaultsHostRequirement(), GroupDefaultsClient::standardTimeout, standardDefaultsServiceName));
}

std::shared_ptr<Defaults> Defaults::standard(std::shared_ptr<const GroupDefaultsClient> service) {
    auto made = std::make_shared<Defaults>(domainFile(paths::preferencesFolder(), standardDomain), false);
    made->protectedFile = protection::standardFile(::geteuid());
    made->standardService = std::move(service);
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

} // namespace

std::filesystem::path Defaults::databaseFile() const {
    const std::lock_guard guard(lock);
    chooseStore();
    return file;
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
        if (!protectedFile || !standardService || file == *protectedFile || protectionAsked ||
            ::geteuid() == 0) {
            return;
        }
        struct stat socket {};
        if (::lstat(paths::serviceSocket(standardDefaultsServiceName).c_str(), &socket) != 0) {
            return; // no helper (yet): the user's own file stays in use
        }
        protectionAsked = true;
    }
    // Refused for every program but the app; the next change finds the protected database if it was made.
    standardService->protectStandard(takenOver(dictionaryRepresentation()));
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

bool Defaults::makeFile() const {
    if (!shared) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        return !error; // SQLite makes the file with the usual mode
    }
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) {
        return true;
    }
    if (file.parent_path() == paths::applicationGroupContainer()) {
        if (!files::makeApplicationGroupContainer()) {
            return false;
        }
    } else {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) {
            return false;
        }
    }
    // Readable by the group, written by the owner only. SQLite gives the journal files it makes the
    // database's owner and mode.
    const int descriptor =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, groupSuiteMode);
    if (descriptor < 0) {
        return errno == EEXIST;
    }
    const auto owner = files::applicationGroupOwner();
    const bool made = ::fchown(descriptor, owner.user, owner.group) == 0 &&
                      ::fchmod(descriptor, groupSuiteMode) == 0; // past the umask
    ::close(descriptor);
    return made;
}

bool Defaults::mayWriteDirectly() const {
    // The nearest of the file and the folders above it that exists decides: whether this process may
    // write the file, or make it.
    auto location = file;
    struct stat status {};
    while (::lstat(location.c_str(), &status) != 0) {
        auto parent = location.parent_path();
        if (errno != ENOENT || parent.empty() || parent == location) {
            return false;
        }
        location = std::move(parent);
    }
    const int access = location == file ? R_OK | W_OK : W_OK | X_OK;
    return ::faccessat(AT_FDCWD, location.c_str(), access, AT_EACCESS) == 0;
}

Defaults::Connection* Defaults::connection(bool forWriting) const {
    if (!database) {
        std::error_code error;
        if (!forWriting && !std::filesystem::exists(file, error)) {
            return nullptr; // nothing stored yet; reading makes no file
        }
        if (forWriting && !makeFile()) {
            return nullptr;
        }
        auto opened = std::make_unique<Connection>();
        // A link in the group suite's place is not followed: root must not be led to write another
        // file.
        const int flags = SQLITE_OPEN_READWRITE | (forWriting ? SQLITE_OPEN_CREATE : 0) |
                          (shared ? SQLITE_OPEN_NOFOLLOW : 0);
        if (sqlite3_open_v2(file.c_str(), &opened->handle, flags, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        sqlite3_busy_timeout(opened->handle, busyTimeout);
        if (shared) {
            // Keep the journal files when the last connection closes, so that the group's readers,
            // which may not create files in the container, can still open the database.
            int persist = 1;
            sqlite3_file_control(opened->handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        }
        database = std::move(opened);
    }
    if (forWriting && !database->readyForWriting) {
        // Write-ahead logging lets readers in other processes go on while one process writes.
        // A file that is not a database fails here and is left as it is.
        if (sqlite3_exec(database->handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) !=
                SQLITE_OK ||
            sqlite3_exec(database->handle, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) !=
                SQLITE_OK ||
            sqlite3_exec(
                database->handle,
                "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, "
                "value) WITHOUT ROWID",
                nullptr, nullptr, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        database->readyForWriting = true;
    }
    return database.get();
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
    return statement && statement.bindText(1, key) && statement.bindText(2, coding::typeName(value)) &&
           bindValue(statement, 3, value) && statement.run();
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
    return finish(statement && statement.bindText(1, key) && statement.bindText(2, coding::typeName(*next)) &&
                  bindValue(statement, 3, *next) && statement.run());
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
    if (!database && !std::filesystem::exists(file, error) && !error) {
        return true; // nothing was ever stored
    }
    auto* open = connection(true);
    if (!open) {
        return false;
    }
    Statement statement(open->handle, "DELETE FROM entries WHERE key = ?1");
    return statement && statement.bindText(1, key) && statement.run();
}

} // namespace halvern::defaults
