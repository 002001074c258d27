/*
 * Tests the files layer by its effects on disk: whole-file and streamed atomic writes, moving
 * unreadable files aside, bounded reads of regular files and pipes, removal of interrupted writes'
 * temporaries, in-place overwrites, and the checks on the application group container. Fixture
 * tests get a fresh temporary root with a "state" folder made in SetUp. The container tests each
 * hold their own TemporaryRoot while they run. Checks compare file contents, modes masked with
 * 07777, and the folder's exact sorted listing, so a leftover temporary file shows up as an extra
 * name.
 */
#include "platform/files/AtomicFile.h"
#include "platform/files/AtomicFileStream.h"
#include "platform/files/BoundedRead.h"
#include "platform/files/Container.h"
#include "platform/files/RegularFile.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {
namespace {

namespace fs = std::filesystem;

// Reads in binary so bytes come back unchanged; a file that cannot be opened reads as an empty
// string.
std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Sorted so the comparisons with expected lists do not depend on directory order; hidden names are
// included, which is how stray temporary files are caught.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Files : public ::testing::Test {
protected:
    testing::TemporaryRoot root;
    // Every fixture test works under this folder, which SetUp creates before the test body runs.
    fs::path folder = root.path() / "state";
    void SetUp() override { fs::create_directories(folder); }
};

// A new file gets 0644; a replacement keeps the 0600 set on the file it replaces; an empty write
// still leaves an empty file rather than none.
TEST_F(Files, WriteCreatesThenReplacesTheWholeFileKeepingItsModeAndLeavingNoTemporaryFile) {
    const auto file = folder / "traffic-ledger-v1.json";
    ASSERT_TRUE(writeAtomically(file, std::string_view("{\"schemaVersion\":2,\"entries\":[]}")));
    EXPECT_EQ(contents(file), "{\"schemaVersion\":2,\"entries\":[]}");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // Narrowing the mode between writes is what shows that the replacement takes on the existing
    // file's mode.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::vector<std::uint8_t> bytes{'[', ']'};
    ASSERT_TRUE(writeAtomically(file, bytes));
    EXPECT_EQ(contents(file), "[]");
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    ASSERT_TRUE(writeAtomically(file, std::string_view()));
    EXPECT_EQ(contents(file), "");
    // A single name in the folder proves none of the three writes left a temporary file behind.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"traffic-ledger-v1.json"}));
}

TEST_F(Files, FailuresAreReportedAndLeaveWhatWasThere) {
    // A missing parent folder fails with ENOENT, and the description names the file so the error
    // can be traced.
    auto result = writeAtomically(folder / "missing" / "file.json", std::string_view("x"));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.errorCode(), ENOENT);
    EXPECT_NE(result.errorDescription().find("file.json"), std::string::npos);

    // A folder in the file's place cannot be replaced by a file: the folder and its content stay.
    const auto blocked = folder / "blocked";
    fs::create_directories(blocked / "inside");
    // The error code is only required to be non-zero; what matters is that the folder and its
    // content survive.
    result = writeAtomically(blocked, std::string_view("new"));
    EXPECT_FALSE(result);
    EXPECT_NE(result.errorCode(), 0);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    // Only "blocked" is listed, so the failed write left no temporary file of its own.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"blocked"}));
}

TEST_F(Files, AStreamedWriteHoldsEveryPieceInOrderWhateverTheirSizes) {
    const auto file = folder / "traffic-ledger-v1.json";
    ASSERT_TRUE(writeAtomically(file, std::string_view("old")));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

    // Small pieces that fill the stream's buffer several times over, one piece larger than the
    // buffer, and a piece after it: pieces written directly must not overtake buffered ones.
    std::string expected;
    // About 300,000 small pieces overflow the buffer repeatedly; the 3 MiB piece (3 << 20 bytes)
    // goes past it, and "]}" must still land after it.
    AtomicFileStream stream(file);
    auto append = [&](std::string piece) {
        stream.append(piece);
        expected += piece;
    };
    for (int i = 0; i < 300'000; ++i) {
        append("{\"minute\":" + std::to_string(i) + "},");
    }
    append(std::string(3 << 20, 'x'));
    append("]}");
    // Until commit the target still holds its old content: nothing is visible before the stream is
    // committed.
    EXPECT_EQ(contents(file), "old");
    ASSERT_TRUE(stream.commit());

    EXPECT_EQ(contents(file), expected);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The 0600 set on the old file survives the streamed replacement, as it does for
    // writeAtomically.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"traffic-ledger-v1.json"}));
}

TEST_F(Files, AStreamedWriteThatIsAbandonedOrFailsLeavesWhatWasThere) {
    const auto file = folder / "traffic-ledger-v1.json";
    ASSERT_TRUE(writeAtomically(file, std::string_view("old")));
    {
        // Destroyed without commit after 2 MiB (2 << 20 bytes): the old content stays and the
        // listing shows the temporary was removed.
        AtomicFileStream abandoned(file);
        abandoned.append(std::string(2 << 20, 'x'));
    }
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"traffic-ledger-v1.json"}));

    // With a missing parent folder the failure is reported by commit, with ENOENT and the file's
    // name.
    AtomicFileStream missing(folder / "missing" / "file.json");
    missing.append("x");
    const auto result = missing.commit();
    EXPECT_FALSE(result);
    EXPECT_EQ(result.errorCode(), ENOENT);
    EXPECT_NE(result.errorDescription().find("file.json"), std::string::npos);
}

// Each pass writes the file again and sets it aside. The first aside name is "<name>.unreadable",
// later ones "<name>.2.unreadable" and "<name>.3.unreadable", and `aside` receives the latest
// name.
TEST_F(Files, MoveAsideKeepsEveryFileSetAside) {
    const auto file = folder / "traffic-details-v1.json";
    std::filesystem::path aside;
    for (const char* text : {"old", "newer", "newest"}) {
        ASSERT_TRUE(writeAtomically(file, std::string_view(text)));
        ASSERT_TRUE(moveAside(file, &aside));
    }
    EXPECT_EQ(aside, folder / "traffic-details-v1.json.3.unreadable");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"traffic-details-v1.json.2.unreadable",
                                                         "traffic-details-v1.json.3.unreadable",
                                                         "traffic-details-v1.json.unreadable"}));
    EXPECT_EQ(contents(folder / "traffic-details-v1.json.unreadable"), "old");
    EXPECT_EQ(contents(folder / "traffic-details-v1.json.2.unreadable"), "newer");
    EXPECT_EQ(contents(folder / "traffic-details-v1.json.3.unreadable"), "newest");
    // With the file already set aside there is nothing left to move, so moveAside reports ENOENT.
    EXPECT_EQ(moveAside(file).errorCode(), ENOENT);
}

// The bound is inclusive: 100,000 bytes read under a bound of 100,000 but fail under 99,999.
TEST_F(Files, ABoundedReadTakesARegularFileWithinItsBoundWhole) {
    const auto file = folder / "Info.plist";
    const std::string content(100'000, 'p');
    ASSERT_TRUE(writeAtomically(file, content));
    const auto bytes = readRegularFile(file, content.size());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
    EXPECT_FALSE(readRegularFile(file, content.size() - 1));

    ASSERT_TRUE(writeAtomically(file, std::string_view()));
    // An empty file reads as an empty vector, not as a failure.
    EXPECT_EQ(readRegularFile(file, 10), std::vector<std::uint8_t>{});
    EXPECT_FALSE(readRegularFile(folder / "missing", 10));
    EXPECT_FALSE(readRegularFile(folder, 10)); // a folder is not a file
    // A FIFO in the file's place is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // mkfifo makes a FIFO with no writer; the read must fail rather than block waiting for one.
    EXPECT_FALSE(readRegularFile(folder / "fifo", 10));
}

TEST_F(Files, ARegularFileRefusesWhatIsNotOneOrLargerThanItsBound) {
    const auto file = folder / "traffic-ledger-v1.json";
    ASSERT_TRUE(writeAtomically(file, std::string(1000, 'l')));
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // A link to /dev/zero shows that following a link still ends at a device, which is refused as
    // not regular.
    fs::create_symlink("/dev/zero", folder / "zero");
    fs::create_symlink(file, folder / "link");
    using enum RegularFile::Links;
    struct Case {
        fs::path path;
        RegularFile::Links links;
        int error;
    };
    // The same /dev/zero link gives notRegular when followed and ELOOP when links are refused, so
    // the two checks are told apart by their error.
    for (const auto& [path, links, error] : std::vector<Case>{
             {folder / "missing", refuse, ENOENT},
             {folder / "fifo", refuse, RegularFile::notRegular},
             {folder / "zero", follow, RegularFile::notRegular},
             {folder / "zero", refuse, ELOOP},
             {folder / "link", refuse, ELOOP},
             {folder, refuse, RegularFile::notRegular},
         }) {
        SCOPED_TRACE(path.filename().string());
        const auto opened = RegularFile::open(path, 1 << 20, links);
        EXPECT_FALSE(opened.isOpen());
        EXPECT_EQ(opened.result().errorCode(), error);
        EXPECT_EQ(opened.isMissing(), error == ENOENT);
    }
    // A 1000-byte file under a 999-byte bound is refused as tooLarge when it is opened, before any
    // read.
    EXPECT_EQ(RegularFile::open(file, 999, refuse).result().errorCode(), RegularFile::tooLarge);
    // The link to the regular file opens when followed; the next line shows readRegularFile with
    // refuse declines it.
    EXPECT_TRUE(RegularFile::open(folder / "link", 1000, follow).isOpen());
    EXPECT_FALSE(readRegularFile(folder / "link", 1000, refuse));

    // A file that grows past its bound while it is read is not read past it.
    auto opened = RegularFile::open(file, 1000, refuse);
    ASSERT_TRUE(opened.isOpen());
    // Appends 500 bytes after open, so the 1000-byte file becomes 1500 while the handle is still
    // reading it.
    std::ofstream(file, std::ios::app) << std::string(500, 'g');
    std::string read(4096, '\0');
    std::size_t total = 0;
    std::optional<std::size_t> count;
    // Loops until a read returns nothing or 0; only the former counts, since the next check
    // requires count to be empty.
    while ((count = opened.read(read.data(), read.size())) && *count > 0) {
        total += *count;
    }
    EXPECT_FALSE(count);
    EXPECT_EQ(opened.result().errorCode(), RegularFile::tooLarge);
    // At most one byte past the 1000-byte bound may be counted (1001) before the read reports
    // tooLarge.
    EXPECT_LE(total, 1001u);
}

TEST_F(Files, PrivateFilesStayPrivate) {
    const auto file = folder / "traffic-details-v1.json";
    ASSERT_TRUE(writeAtomically(file, std::string_view("old")));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Passing 0600 narrows a file that was 0644, unlike the default write, which keeps the
    // existing mode.
    ASSERT_TRUE(writeAtomically(file, std::string_view("new"), 0600));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    auto opened = RegularFile::open(file, 10, RegularFile::Links::refuse);
    // restrictMode narrows through the open handle, so no new path lookup is made after the file
    // was checked.
    ASSERT_TRUE(opened.restrictMode(0600));
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(Files, TheTemporaryFilesOfInterruptedWritesAreRemovedAndNothingElse) {
    const auto file = folder / "traffic-ledger-v1.json";
    // mkstemp replaces "XXXXXX" with six characters, giving the one name of the form
    // ".<target>.<six characters>" among those that follow.
    std::string temporary = (folder / ".traffic-ledger-v1.json.XXXXXX").string();
    const int descriptor = ::mkstemp(temporary.data());
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    // Everything else must stay: suffixes of three and seven characters, another file's prefix,
    // the target itself and its .unreadable copy.
    for (const char* name :
         {"traffic-ledger-v1.json", ".traffic-ledger-v1.json.abc", ".traffic-ledger-v1.json.abcdefg",
          ".traffic-details-v1.json.abcdef", "traffic-ledger-v1.json.unreadable"}) {
        std::ofstream(folder / name) << "keep";
    }
    // A link and a folder that match the six-character form are kept too: only regular files are
    // removed.
    fs::create_symlink(folder / "traffic-ledger-v1.json", folder / ".traffic-ledger-v1.json.Link01");
    fs::create_directories(folder / ".traffic-ledger-v1.json.Fold01");
    // The count returned is 1, the mkstemp file alone.
    EXPECT_EQ(removeTemporaryFiles(file), 1u);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(namesIn(folder),
              (std::vector<std::string>{".traffic-details-v1.json.abcdef", ".traffic-ledger-v1.json.Fold01",
                                        ".traffic-ledger-v1.json.Link01", ".traffic-ledger-v1.json.abc",
                                        ".traffic-ledger-v1.json.abcdefg", "traffic-ledger-v1.json",
                                        "traffic-ledger-v1.json.unreadable"}));
}

TEST_F(Files, OverwritingInPlaceTakesOnlyARegularFile) {
    const auto file = folder / "traffic-ledger-v1.json";
    ASSERT_TRUE(writeAtomically(file, std::string_view("a longer old content")));
    // "new" over a longer old content leaves exactly "new", so the overwrite truncates what
    // follows.
    ASSERT_TRUE(overwriteInPlace(file, "new"));
    EXPECT_EQ(contents(file), "new");
    fs::create_symlink(file, folder / "link");
    // A link is refused with ELOOP rather than followed to the file it names.
    EXPECT_EQ(overwriteInPlace(folder / "link", "x").errorCode(), ELOOP);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(overwriteInPlace(folder / "fifo", "x"));
    // After both refusals the file still holds "new".
    EXPECT_EQ(contents(file), "new");
}

TEST(BoundedRead, ReadsWhatGivesNoSizeToItsEndOrUpToTheLimit) {
    // A pipe, as a /proc file, gives no size to read into: the room grows as it fills.
    std::string content;
    // Stops at just over 60,000 bytes (each number adds at most six), under the 64 KiB a Linux
    // pipe holds by default, so the write below finishes with no reader running.
    for (int i = 0; content.size() < 60'000; ++i) {
        content += std::to_string(i) + ' ';
    }
    // Limits above, equal to, and below the content size, and 0, which must give an empty result;
    // substr(0, limit) gives the whole content for the larger limits.
    for (const std::size_t limit :
         {std::size_t(1) << 20, content.size(), std::size_t(10'000), std::size_t(0)}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ASSERT_EQ(::write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(ends[1]);
        const auto bytes = readAtMost(ends[0], limit);
        ::close(ends[0]);
        ASSERT_TRUE(bytes) << limit;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content.substr(0, limit)) << limit;
    }
    // An invalid descriptor fails instead of returning an empty read.
    EXPECT_FALSE(readAtMost(-1, 10));
}

TEST(ApplicationGroupContainer, IsMissingUntilItIsAWritableFolder) {
    testing::TemporaryRoot root;
    const auto location = paths::applicationGroupContainer();
    EXPECT_EQ(applicationGroupContainer().status, ContainerStatus::missing);
    EXPECT_EQ(applicationGroupContainer().location, location);

    fs::create_directories(location.parent_path());
    // A regular file in the container's place still counts as missing; only a folder can become
    // available.
    std::ofstream(location) << "not a folder";
    EXPECT_EQ(applicationGroupContainer().status, ContainerStatus::missing);

    fs::remove(location);
    fs::create_directories(location);
    EXPECT_TRUE(applicationGroupContainer().isAvailable());
}

TEST(ApplicationGroupContainer, AFolderThisProcessCannotWriteToIsReportedAsSuch) {
    // A superuser can write to a folder without write permission, so this check would fail when
    // run as root.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "a superuser may write to any folder";
    }
    testing::TemporaryRoot root;
    const auto location = paths::applicationGroupContainer();
    fs::create_directories(location);
    // Owner read and search but no write makes the folder notWritable.
    fs::permissions(location, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(applicationGroupContainer().status, ContainerStatus::notWritable);
    fs::permissions(location, fs::perms::owner_all);
}

mode_t modeOf(const fs::path& file) {
    struct stat status {};
    // lstat reports a link's own mode rather than its target's; 0 stands for a path that cannot be
    // examined.
    return ::lstat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(ApplicationGroupContainer, IsMadeAndKeptReadableByItsGroupOnly) {
    testing::TemporaryRoot root;
    const auto location = paths::applicationGroupContainer();
    // A zero umask makes the container's mode depend only on the code that creates it; the
    // previous umask is restored right after.
    const auto previous = ::umask(0);
    const auto made = makeApplicationGroupContainer();
    ::umask(previous);
    ASSERT_TRUE(made) << made.errorDescription();
    EXPECT_EQ(modeOf(location), containerMode);
    struct stat status {};
    ASSERT_EQ(::stat(location.c_str(), &status), 0);
    // In a test root the container belongs to the test's own user and group.
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_gid, ::getegid());
    EXPECT_EQ(applicationGroupOwner().user, ::geteuid());
    EXPECT_EQ(applicationGroupOwner().group, ::getegid());

    // A container that an earlier version left open to everyone is closed; the files inside keep their modes.
    fs::permissions(location, fs::perms(0777));
    std::ofstream(location / "ledger.json") << "{}";
    fs::permissions(location / "ledger.json", fs::perms(0600));
    ASSERT_TRUE(secureApplicationGroupContainer());
    EXPECT_EQ(modeOf(location), containerMode);
    EXPECT_EQ(modeOf(location / "ledger.json"), 0600u);
}

TEST(ApplicationGroupContainer, IsNeverALinkOrAFile) {
    testing::TemporaryRoot root;
    const auto location = paths::applicationGroupContainer();
    const auto elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0777));
    fs::create_directories(location.parent_path());
    // A link in the container's place fails, and its 0777 target is not narrowed through the link.
    fs::create_directory_symlink(elsewhere, location);
    EXPECT_FALSE(makeApplicationGroupContainer());
    EXPECT_EQ(modeOf(elsewhere), 0777u);

    fs::remove(location);
    std::ofstream(location) << "not a folder";
    // A regular file in the container's place makes both making and securing fail.
    EXPECT_FALSE(makeApplicationGroupContainer());
    EXPECT_FALSE(secureApplicationGroupContainer());

    // Securing makes nothing.
    fs::remove(location);
    // Securing an absent container reports ENOENT and does not create it.
    EXPECT_EQ(secureApplicationGroupContainer().errorCode(), ENOENT);
    EXPECT_FALSE(fs::exists(location));
}

TEST(ApplicationGroupContainer, SecuringAFileTightensARegularFileOnly) {
    testing::TemporaryRoot root;
    ASSERT_TRUE(makeApplicationGroupContainer());
    const auto location = paths::applicationGroupContainer();

    const auto database = location / "group.sqlite";
    std::ofstream(database) << "x";
    fs::permissions(database, fs::perms(0666));
    // A 0666 file is narrowed to 0640; a missing file counts as success.
    ASSERT_TRUE(secureContainerFile(database, 0640));
    EXPECT_EQ(modeOf(database), 0640u);
    EXPECT_TRUE(secureContainerFile(location / "missing", 0640));

    // A link is not followed, and a FIFO does not hold the caller.
    const auto target = root.path() / "target";
    std::ofstream(target) << "x";
    fs::permissions(target, fs::perms(0666));
    fs::create_symlink(target, location / "link");
    // The link fails and its target keeps 0666; the FIFO fails without waiting for a writer.
    EXPECT_FALSE(secureContainerFile(location / "link", 0640));
    EXPECT_EQ(modeOf(target), 0666u);
    ASSERT_EQ(::mkfifo((location / "fifo").c_str(), 0666), 0);
    EXPECT_FALSE(secureContainerFile(location / "fifo", 0640));
}

} // namespace
} // namespace halvern::files
