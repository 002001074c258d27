/*
 * Tests for the defaults store. They cover exact round trips of every value type, through the
 * SQLite database and through the typed JSON coded form; reads that check the type; removal;
 * refusal of unstorable values; a corrupt database left untouched; suites kept as separate
 * databases; and the modes and owners of the group suite's files. They also check that a reader
 * follows a copy replaced by rename, and that forked processes writing and updating the group
 * suite lose no write. `BeforeOpen` wraps SQLite's file opening to rename files at the moment a
 * database is opened, `writeCopy` builds a published copy by hand, and `spawn` with `exitStatus`
 * runs work in a child process and reports how it ended.
 */
#include "platform/defaults/Defaults.h"
#include "platform/defaults/ValueCoding.h"
#include "platform/files/Container.h"
#include "platform/paths/Paths.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::defaults {
namespace {

class DefaultsTest : public ::testing::Test {
protected:
    // Every test here is a `DefaultsTest`, so each one holds a fresh `TemporaryRoot` from before
    // its body runs until after it ends.
    testing::TemporaryRoot root;
};

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST_F(DefaultsTest, ValuesReadBackExactlyAsTheyWereWritten) {
    const auto defaults = Defaults::standard();
    // Holds the edge cases a container must carry: an empty key with an empty string, empty data,
    // empty array and empty dictionary, and a negative date.
    const Dictionary nested{
        {"flag", false},
        {"list", Array{1, -2.5, "drei", Data{}, Array{}, Dictionary{}}},
        {"deeper", Dictionary{{"date", Date{-1.25}}, {"bytes", Data{0, 255, 10}}, {"", ""}}},
    };
    // Covers both `int64` extremes, the smallest denormal, the largest finite double, multi-byte
    // UTF-8 including an emoji, empty text and data, and an array that holds `nested` two levels
    // down.
    const std::pair<std::string, Value> cases[] = {
        {"boolean", true},
        {"integer.max", std::numeric_limits<std::int64_t>::max()},
        {"integer.min", std::numeric_limits<std::int64_t>::min()},
        {"real", 0.1},
        {"real.tiny", std::numeric_limits<double>::denorm_min()},
        {"real.large", std::numeric_limits<double>::max()},
        {"text", "Grüße, 世界 👋"},
        {"text.empty", ""},
        {"data", Data{0, 1, 2, 0, 255}},
        {"data.empty", Data{}},
        {"date", Date{725'000'000.125}},
        {"array", Array{"a", 1, true, Array{Array{2.5}}, nested}},
        {"array.empty", Array{}},
        {"dictionary", nested},
        {"dictionary.empty", Dictionary{}},
    };
    for (const auto& [key, value] : cases) {
        ASSERT_TRUE(defaults->set(value, key)) << key;
    }
    // A fresh object reads the database, not what this one wrote.
    const auto reader = Defaults::standard();
    // Compares against `reader`, which was created after the writes. A value that passed only
    // because `defaults` remembered it would not pass here.
    for (const auto& [key, value] : cases) {
        EXPECT_EQ(reader->object(key), value) << key;
    }
    // Reals, in arrays too, keep every bit (0.1 is not 0.1000000000000000055 rounded).
    EXPECT_EQ(bitsOf(*reader->real("real")), bitsOf(0.1));
    const auto array = reader->array("array");
    ASSERT_TRUE(array);
    // Traces `array[3]` = `Array{Array{2.5}}`, then its front `Array{2.5}`, then that front `2.5`.
    // This checks that a real inside nested arrays keeps its bits.
    EXPECT_EQ(bitsOf(*(*array)[3].array()->front().array()->front().real()), bitsOf(2.5));
    EXPECT_EQ(bitsOf(*(*nested.at("list").array())[1].real()), bitsOf(-2.5));
    // There are 15 cases, so the database must hold exactly the keys written above and nothing
    // else.
    EXPECT_EQ(reader->dictionaryRepresentation().size(), std::size(cases));
    EXPECT_EQ(defaults->databaseFile(), paths::preferencesFolder() / "com.tovesmark.halvern.sqlite");

    // So does the coded form in which values travel to the group-suite service.
    for (const auto& [key, value] : cases) {
        // Each case must also survive `encodeValue` followed by `decodeValue` unchanged. This is
        // the form in which values reach the group-suite service.
        const auto coded = coding::encodeValue(value);
        ASSERT_TRUE(coded) << key;
        EXPECT_EQ(coding::decodeValue(*coded), value) << key;
    }
    EXPECT_EQ(bitsOf(*coding::decodeValue(*coding::encodeValue(0.1))->real()), bitsOf(0.1));
}

TEST_F(DefaultsTest, TheCodedFormReadsNothingButAStorableValue) {
    std::string deep = R"({"integer":1})";
    // Wraps `{"integer":1}` in `maximumPropertyListNesting + 1` arrays. With a limit of N, the
    // integer ends up N+1 array levels deep, one level past what is allowed.
    for (std::size_t i = 0; i < bundles::maximumPropertyListNesting + 1; ++i) {
        deep = R"({"array":[)" + deep + "]}";
    }
    // Each entry breaks one rule. In order: empty, not JSON, a bare number, not an object, no
    // type, a non-integral integer, a value beyond `int64`, two types, an unknown type, bad
    // base64, a real given as a string, a dictionary member without its type wrapper, a lone
    // surrogate, invalid UTF-8, and nesting that is too deep.
    const std::string refused[] = {
        "",
        "\x13\x37 random",
        "5",
        "[1]",
        "{}",
        R"({"integer":1.5})",
        R"({"integer":18446744073709551615})",
        R"({"text":"a","integer":1})",
        R"({"unknown":1})",
        R"({"data":"not base64!"})",
        R"({"real":"1"})",
        R"({"dictionary":{"k":1}})",
        R"({"text":"\ud800"})",
        "{\"text\":\"\xff\"}",
        deep,
    };
    for (const auto& text : refused) {
        EXPECT_EQ(coding::decodeValue(text), std::nullopt) << text;
    }
    // The same shape as the refused `{"dictionary":{"k":1}}`, but with the member typed, so it
    // decodes.
    EXPECT_EQ(coding::decodeValue(R"({"dictionary":{"k":{"integer":1}}})"), Value(Dictionary{{"k", 1}}));
}

TEST_F(DefaultsTest, AValueOfAnotherTypeReadsAsAbsent) {
    const auto defaults = Defaults::standard();
    ASSERT_TRUE(defaults->set(true, "halvern.rule.com.example"));
    ASSERT_TRUE(defaults->set(7, "halvern.domainHistory.days"));
    ASSERT_TRUE(defaults->set("en", "halvern.interfaceLanguage"));
    ASSERT_TRUE(defaults->set(Data{1}, "halvern.addedApplications"));

    EXPECT_EQ(defaults->boolean("halvern.rule.com.example"), true);
    // Typed getters return `nullopt` when the stored type differs, rather than converting. The one
    // exception checked is an integer read as a real (7 reads as 7.0).
    EXPECT_EQ(defaults->integer("halvern.rule.com.example"), std::nullopt);
    EXPECT_EQ(defaults->string("halvern.rule.com.example"), std::nullopt);
    EXPECT_EQ(defaults->boolean("halvern.domainHistory.days"), std::nullopt);
    EXPECT_EQ(defaults->integer("halvern.domainHistory.days"), 7);
    EXPECT_EQ(defaults->real("halvern.domainHistory.days"), 7.0); // an integer is a number
    EXPECT_EQ(defaults->data("halvern.interfaceLanguage"), std::nullopt);
    EXPECT_EQ(defaults->string("halvern.addedApplications"), std::nullopt);
    EXPECT_EQ(defaults->array("halvern.addedApplications"), std::nullopt);
    EXPECT_EQ(defaults->dictionary("halvern.interfaceLanguage"), std::nullopt);
    // A key that was never stored is absent for `object` and for every typed getter alike.
    EXPECT_EQ(defaults->object("halvern.missing"), std::nullopt);
    EXPECT_EQ(defaults->boolean("halvern.missing"), std::nullopt);
}

TEST_F(DefaultsTest, RemovalAndReplacement) {
    const auto defaults = Defaults::standard();
    // Removing a key that was never stored counts as success. Like reading, it must not create the
    // database file.
    EXPECT_TRUE(defaults->removeObject("never.stored"));
    EXPECT_FALSE(std::filesystem::exists(defaults->databaseFile())); // reading and removing make no file

    ASSERT_TRUE(defaults->set(1, "halvern.rule.a"));
    // Setting a value of another type replaces the stored one, so the integer read below returns
    // absent.
    ASSERT_TRUE(defaults->set(Array{"x"}, "halvern.rule.a")); // another type replaces the value
    ASSERT_TRUE(defaults->set(true, "halvern.rule.b"));
    ASSERT_TRUE(defaults->set(true, "halvern.filterEnabled"));
    EXPECT_EQ(defaults->array("halvern.rule.a"), (Array{"x"}));
    EXPECT_EQ(defaults->integer("halvern.rule.a"), std::nullopt);

    // Removes every key starting with "halvern.rule.", so only "halvern.filterEnabled" must
    // remain.
    for (const auto& [key, value] : defaults->dictionaryRepresentation()) {
        if (key.starts_with("halvern.rule.")) {
            EXPECT_TRUE(defaults->removeObject(key));
        }
    }
    EXPECT_EQ(defaults->dictionaryRepresentation(), (Dictionary{{"halvern.filterEnabled", true}}));
    // Removing a key that is already gone is still success, not failure.
    EXPECT_TRUE(defaults->removeObject("halvern.rule.a")); // already gone
}

TEST_F(DefaultsTest, ValuesThatCannotBeStoredAreRefused) {
    const auto defaults = Defaults::standard();
    ASSERT_TRUE(defaults->set("kept", "key"));
    Value deep = Array{};
    // Builds an empty array wrapped `maximumPropertyListNesting + 1` times, so it is nested one
    // level past the limit.
    for (std::size_t i = 0; i < bundles::maximumPropertyListNesting + 1; ++i) {
        deep = Array{deep};
    }
    // Unstorable values in turn: NaN, infinity, infinity inside an array, invalid UTF-8 text, an
    // invalid UTF-8 dictionary key, a NaN date, and nesting that is too deep.
    const Value refused[] = {
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        Array{1, std::numeric_limits<double>::infinity()},
        "\xff\xfe",
        Dictionary{{"\xc3", 1}},
        Date{std::nan("")},
        deep,
    };
    for (const auto& value : refused) {
        EXPECT_FALSE(defaults->set(value, "key"));
    }
    EXPECT_FALSE(defaults->set(1, "\xff"));
    // No refused `set` may disturb what the key already held.
    EXPECT_EQ(defaults->string("key"), "kept");
}

TEST_F(DefaultsTest, AnUnreadableDatabaseReadsAsEmptyAndIsLeftAlone) {
    const auto defaults = Defaults::standard();
    std::filesystem::create_directories(defaults->databaseFile().parent_path());
    // 8192 bytes of 'x' lack SQLite's file header, so the database cannot be opened at all.
    const std::string garbage(8192, 'x');
    std::ofstream(defaults->databaseFile(), std::ios::binary) << garbage;

    EXPECT_EQ(defaults->object("key"), std::nullopt);
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
    // Writes and removals on an unreadable file fail. Unlike removing from a missing file, they do
    // not report success.
    EXPECT_FALSE(defaults->set(true, "key"));
    EXPECT_FALSE(defaults->removeObject("key"));

    // The file must still hold exactly the garbage that was written. The store never overwrites or
    // recreates a database it cannot read.
    std::ifstream in(defaults->databaseFile(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, garbage);
}

TEST_F(DefaultsTest, SuitesAreSeparateDomains) {
    // The group suite lives in the group container under its identifier, while any other suite
    // goes to the preferences folder.
    const auto group = Defaults::suite(paths::applicationGroupIdentifier);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->databaseFile(),
              paths::applicationGroupContainer() / "group.com.tovesmark.halvern.sqlite");
    const auto other = Defaults::suite("com.example.other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->databaseFile().parent_path(), paths::preferencesFolder());
    // Names that are empty, "." or "..", or that contain a slash, give no suite (`nullptr`).
    for (const std::string name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(Defaults::suite(name), nullptr) << name;
    }

    // A value written to the group suite must not appear in the standard domain or another suite,
    // but it must appear through a newly made group suite.
    ASSERT_TRUE(group->set(Data{1, 2}, "halvern.observedOwners.v2"));
    EXPECT_EQ(Defaults::standard()->object("halvern.observedOwners.v2"), std::nullopt);
    EXPECT_EQ(other->object("halvern.observedOwners.v2"), std::nullopt);
    EXPECT_EQ(Defaults::suite(paths::applicationGroupIdentifier)->data("halvern.observedOwners.v2"),
              (Data{1, 2}));
}

TEST_F(DefaultsTest, TheGroupSuiteIsWrittenByItsOwnerAndReadByTheGroupInACopy) {
    // Not the umask: the modes are set.
    const auto previous = ::umask(0);
    const auto group = Defaults::suite(paths::applicationGroupIdentifier);
    const bool stored = group->set(1, "halvern.sharedBlockedRulesRevision");
    ::umask(previous);
    ASSERT_TRUE(stored);
    const auto owner = files::applicationGroupOwner();
    // The owner writes to a private database derived from the published copy's path, and
    // `databaseFile()` reports that private file.
    const auto store = Defaults::privateFileOf(Defaults::groupSuiteFile()).string();
    EXPECT_EQ(group->databaseFile(), store) << "the owner reads its own database";
    // The group container is 0750 and the published copy is 0640, so the group can read both. The
    // private store and SQLite's "-wal", "-shm" and ".lock" files are 0600. All of them are owned
    // by `applicationGroupOwner()`.
    const std::pair<std::string, mode_t> expected[] = {
        {paths::applicationGroupContainer().string(), 0750},
        {Defaults::groupSuiteFile().string(), 0640},
        {store, 0600},
        {store + "-wal", 0600},
        {store + "-shm", 0600},
        {store + ".lock", 0600},
    };
    // Reading the published copy file directly shows that the write was carried over into it.
    EXPECT_EQ(Defaults(Defaults::groupSuiteFile(), false).integer("halvern.sharedBlockedRulesRevision"), 1)
        << "the copy holds the write";
    for (const auto& [file, mode] : expected) {
        struct stat status {};
        // `lstat` is used so that a symlink standing in for a file fails the mode and owner
        // checks. The mask 07777 keeps the permission and special bits.
        ASSERT_EQ(::lstat(file.c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 07777, mode) << file;
        EXPECT_EQ(status.st_uid, owner.user) << file;
        EXPECT_EQ(status.st_gid, owner.group) << file;
    }
}

// While installed, SQLite opens its files through this, which runs `beforeOpen` once, at the next open of a
// database file, just before the file is opened.
class BeforeOpen {
public:
    explicit BeforeOpen(std::function<void()> work) {
        // Copies the default VFS whole, so every method of the shim forwards to it except `xOpen`.
        // The shim takes a new name and a cleared `pNext` so it can be registered separately.
        system = sqlite3_vfs_find(nullptr);
        shim = *system;
        shim.zName = "before-open";
        shim.pNext = nullptr;
        // The lambda captures nothing so it converts to SQLite's function pointer, which is why
        // `system` and `pending` are static. Only main-database opens trigger the work; journal,
        // WAL and temp opens do not.
        shim.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
            if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && pending) {
                // `exchange` clears `pending` before the work runs, so the work runs once even if
                // it opens a database itself.
                std::exchange(pending, nullptr)();
            }
            return system->xOpen(system, name, file, flags, outFlags);
        };
        pending = std::move(work);
        // The `1` makes the shim the default VFS, so every database opened while this object lives
        // goes through it.
        sqlite3_vfs_register(&shim, 1);
    }
    ~BeforeOpen() {
        // Puts the real VFS back as the default. Clearing `pending` drops work that never ran
        // because no database was opened.
        sqlite3_vfs_unregister(&shim);
        sqlite3_vfs_register(system, 1);
        pending = nullptr;
    }
    BeforeOpen(const BeforeOpen&) = delete;
    BeforeOpen& operator=(const BeforeOpen&) = delete;

private:
    // Static state means only one `BeforeOpen` can be meaningfully installed at a time.
    static inline sqlite3_vfs* system = nullptr;
    static inline std::function<void()> pending;
    sqlite3_vfs shim{};
};

// A published copy of the group suite holding `value` under "value", as root writes one.
bool writeCopy(const std::filesystem::path& file, int value) {
    sqlite3* database = nullptr;
    // Builds the same `entries` layout the tests expect the store to read, holding one row: key
    // "value", type "integer".
    const auto sql =
        "CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value) WITHOUT ROWID;"
        "INSERT INTO entries VALUES ('value', 'integer', " +
        std::to_string(value) + ")";
    // The `&&` runs the SQL only when the open succeeded. The close is called either way, because
    // `sqlite3_open` can return a handle even when it fails.
    const bool written = sqlite3_open(file.c_str(), &database) == SQLITE_OK &&
                         sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(database);
    return written;
}

TEST_F(DefaultsTest, AReaderOfACopyReadsAnewOnceAnotherFileIsInItsPlace) {
    const auto copy = Defaults::groupSuiteFile();
    const auto folder = copy.parent_path();
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeCopy(copy, 1));
    ASSERT_TRUE(writeCopy(folder / "second.sqlite", 2));
    // With `true` and no private database present, the reader reads `copy` itself.
    Defaults reader(copy, true); // no private database: it reads the copy
    {
        // Root publishes the second copy while the reader opens the first: the reader reads the second.
        BeforeOpen publish([&] {
            // Runs inside the reader's open: the first copy is moved aside and the second renamed
            // into its place, so the open that continues finds the second file under the name.
            ASSERT_EQ(std::rename(copy.c_str(), (folder / "first.sqlite").c_str()), 0);
            ASSERT_EQ(std::rename((folder / "second.sqlite").c_str(), copy.c_str()), 0);
        });
        EXPECT_EQ(reader.integer("value"), 2);
    }
    // The file that was in place before is put back, as a later copy may get the number of a deleted one: it
    // is not the one the reader has open, so the reader reads it.
    ASSERT_EQ(std::rename((folder / "first.sqlite").c_str(), copy.c_str()), 0);
    // After the first file is renamed back, the reader must notice that another file now has the
    // name and read 1 again.
    EXPECT_EQ(reader.integer("value"), 1);
}

// Runs `work` in a child process and returns its exit status (0 when it returned true).
template <typename Work>
pid_t spawn(Work work) {
    const pid_t child = testing::forkProcess();
    // The child ends with `_exit`, so no exit handlers or test teardown run in it. The exit status
    // is 0 when the work returned true and 1 otherwise.
    if (child == 0) {
        ::_exit(work() ? 0 : 1);
    }
    return child;
}

int exitStatus(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives -1, so `EXPECT_EQ(..., 0)` fails for it too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DefaultsTest, ProcessesShareTheGroupSuite) {
    // The reader opens the suite before another process writes to it.
    const auto reader = Defaults::suite(paths::applicationGroupIdentifier);
    // The parent's connection has been opened and used before any child exists.
    ASSERT_TRUE(reader->set(0, "halvern.sharedBlockedRulesRevision"));
    EXPECT_EQ(reader->integer("from.child"), std::nullopt);

    constexpr int writes = 200;
    auto writer = [](const std::string& prefix) {
        return [prefix] {
            // Each process opens its own connection; none crosses the fork.
            const auto suite = Defaults::suite(paths::applicationGroupIdentifier);
            for (int i = 0; i < writes; ++i) {
                // Each child writes 200 dictionaries under "prefix.i" and overwrites "last.writer"
                // every time. It stops on the first failure, which gives exit status 1.
                if (!suite->set(Dictionary{{"index", i}, {"by", prefix}}, prefix + "." + std::to_string(i)) ||
                    !suite->set(prefix, "last.writer")) {
                    return false;
                }
            }
            // "prefix.done" is written last, so finding it means the whole loop finished.
            return suite->set(writes, prefix + ".done");
        };
    };
    const pid_t first = spawn(writer("first"));
    const pid_t second = spawn(writer("second"));
    // Meanwhile this process reads and writes too.
    for (int i = 0; i < writes; ++i) {
        // The parent writes and reads at the same time as the children. The result of
        // `dictionaryRepresentation` is discarded; the call is there only to exercise reads.
        EXPECT_TRUE(reader->set(i, "from.parent"));
        reader->dictionaryRepresentation();
    }
    EXPECT_EQ(exitStatus(first), 0);
    EXPECT_EQ(exitStatus(second), 0);

    const auto all = reader->dictionaryRepresentation();
    for (const std::string prefix : {"first", "second"}) {
        EXPECT_EQ(reader->integer(prefix + ".done"), writes);
        for (int i = 0; i < writes; ++i) {
            // All 400 child entries must be present, each holding its own index.
            EXPECT_EQ(all.dictionary(prefix + "." + std::to_string(i))->integer("index"), i);
        }
    }
    const auto last = reader->string("last.writer");
    // Both children wrote "last.writer", so either name may have won the race.
    EXPECT_TRUE(last == "first" || last == "second");

    // A write made after this process's last read is seen at its next read.
    const pid_t late =
        spawn([] { return Defaults::suite(paths::applicationGroupIdentifier)->set(42, "from.child"); });
    // The child has exited before the read, so the write it made after the parent's last read must
    // be visible now.
    EXPECT_EQ(exitStatus(late), 0);
    EXPECT_EQ(reader->integer("from.child"), 42);
    const pid_t remover =
        spawn([] { return Defaults::suite(paths::applicationGroupIdentifier)->removeObject("from.child"); });
    EXPECT_EQ(exitStatus(remover), 0);
    EXPECT_EQ(reader->object("from.child"), std::nullopt);
}

TEST_F(DefaultsTest, UpdatesOfSeveralProcessesLoseNoWrite) {
    const auto suite = Defaults::suite(paths::applicationGroupIdentifier);
    const auto increment = [](Defaults& defaults) {
        // Missing or non-integer values count as 0. For example, the first call turns absent into
        // 1.
        return defaults.update("counter", [](const std::optional<Value>& current) {
            const auto* count = current ? current->integer() : nullptr;
            return std::optional<Value>(std::in_place, (count ? *count : 0) + 1);
        });
    };
    ASSERT_TRUE(increment(*suite));
    constexpr int updates = 100;
    const auto incrementer = [&] {
        const auto own = Defaults::suite(paths::applicationGroupIdentifier);
        for (int i = 0; i < updates; ++i) {
            if (!increment(*own)) {
                return false;
            }
        }
        return true;
    };
    const pid_t first = spawn(incrementer);
    const pid_t second = spawn(incrementer);
    EXPECT_EQ(exitStatus(first), 0);
    EXPECT_EQ(exitStatus(second), 0);
    // The counter is 1 from the parent's first increment plus 2 × 100 from the children, so 201
    // means no read-modify-write was lost.
    EXPECT_EQ(suite->integer("counter"), 1 + 2 * updates);

    // A change that gives nothing leaves the value as it is.
    EXPECT_FALSE(suite->update("counter", [](const std::optional<Value>&) { return std::nullopt; }));
    // A change function that returns `nullopt` makes `update` return false and leaves the counter
    // at 201.
    EXPECT_EQ(suite->integer("counter"), 1 + 2 * updates);
}

} // namespace
} // namespace halvern::defaults
