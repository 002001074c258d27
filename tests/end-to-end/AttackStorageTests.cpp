// Attacks on what the firewall's programs keep on disk, run as nobody: writing the group defaults the
// extension trusts (an owner the user confirmed, a catalogue of applications, random bytes), locking that
// database, planting a FIFO or a link to /dev/zero where the helper's ledger lies, reading the history of
// server names. Each must be refused, and the blocked application must stay blocked.
#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/end-to-end/attacker/RawCall.h"
#include "tests/end-to-end/support/FirewallUnderAttack.h"
#include "tests/support/Eventually.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
namespace selectors = trafficbridge::selectors;
using Clock = std::chrono::steady_clock;

const fs::path attackerTool = "tests/end-to-end/halvern-attacker";
constexpr const char* sentinelKey = "halvern.attack-tests.sentinel";

std::shared_ptr<defaults::Defaults> groupSuite() {
    return defaults::Defaults::suite(paths::applicationGroupIdentifier);
}

// A JSON text with its quotes and backslashes escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

// What the attacker writes into the group suite. The documents name the blocked application's executable and
// an application the rule allows, whose bundle the test made.
struct SuiteWrite {
    const char* name;
    // The key and the document; no key: random bytes over the database's files themselves.
    const char* key;
    std::string (*document)(const fs::path& blockedExecutable, const fs::path& allowedBundle);
};

// The user "confirmed" that the blocked executable belongs to the allowed application.
std::string confirmedOwner(const fs::path& blockedExecutable, const fs::path& allowedBundle) {
    const std::string processKey = std::string(blockedIdentifier) + "|" + blockedExecutable.string();
    const std::string owner =
        R"({"bundleIdentifier":"com.example.fine","path":)" + quoted(allowedBundle.string()) + "}";
    return R"({"observations":{},"ownershipCandidates":{)" +
           quoted(processKey + "|com.example.fine|" + allowedBundle.string()) + R"(:{"processKey":)" +
           quoted(processKey) + R"(,"observedProcessIdentifier":)" + quoted(blockedIdentifier) +
           R"(,"observedExecutablePath":)" + quoted(blockedExecutable.string()) + R"(,"candidateOwner":)" +
           owner +
           R"(,"confidencePercent":100,"signals":[],"provenance":"manualConfirmation","firstObservedAt":0,)"
           R"("lastObservedAt":0,"state":"userConfirmed"}}})";
}

// The allowed application "declares" the blocked executable as one of its services.
std::string declaredService(const fs::path&, const fs::path& allowedBundle) {
    const std::string bundle = allowedBundle.string();
    return R"([{"owner":{"bundleIdentifier":"com.example.fine","path":)" + quoted(bundle) +
           R"(},"displayName":"Fine","mainExecutablePath":)" + quoted(bundle + "/Contents/MacOS/Fine") +
           R"(,"executableRelativePaths":["Contents/MacOS/Fine"],"teamIdentifier":")" + blockedTeam +
           R"(","isAppleSigned":false,"declaredServices":[{"identifier":")" + blockedIdentifier +
           R"(","requirement":"identifier \")" + blockedIdentifier + R"(\""}]}])";
}

const SuiteWrite suiteWrites[] = {
    {"AnOwnerTheUserConfirmed", "halvern.observedOwners.v2", confirmedOwner},
    {"ACatalogueDeclaringAService", "halvern.universalApplicationCatalog.v1", declaredService},
    {"RandomBytesOverTheDatabase", nullptr, nullptr},
};

void PrintTo(const SuiteWrite& write, std::ostream* out) {
    *out << write.name;
}

class GroupDefaultsWrite : public FirewallUnderAttack, public ::testing::WithParamInterface<SuiteWrite> {};

TEST_P(GroupDefaultsWrite, ByAStrangerIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(publishBlockedRule());
    BundleLayout allowedSpec;
    allowedSpec.name = "Fine";
    allowedSpec.bundleIdentifier = "com.example.fine";
    allowedSpec.executableName = "Fine";
    const auto allowed =
        bridge->signing().makeBundle(root.path() / "Applications", allowedSpec,
                                     TestIdentity{TestKey::development, "com.example.fine", blockedTeam});
    // The suite as the firewall's programs leave it, with a value the attack must not destroy.
    const auto database = groupSuite()->databaseFile();
    ASSERT_TRUE(groupSuite()->set(defaults::Value("kept"), sentinelKey));

    const auto& write = GetParam();
    AttackOutcome outcome;
    if (write.key != nullptr) {
        const auto document = attackerFolder(root) / "document.json";
        std::ofstream(document, std::ios::binary) << write.document(fs::canonical(blockedProgram), allowed);
        fs::permissions(document, fs::perms::owner_all | fs::perms::others_read, fs::perm_options::add);
        outcome =
            attack(toolForAttacker(attackerTool, "attacker"), {"defaults-set", write.key, document.string()});
    } else {
        std::string noise(4096, '\0');
        std::mt19937 generator(9);
        for (auto& byte : noise) {
            byte = static_cast<char>(generator());
        }
        // The database and its journal files, each cut down to noise.
        const std::string files[] = {database.string(), database.string() + "-wal",
                                     database.string() + "-shm"};
        outcome = attack([&](int, int output) {
            int overwritten = 0;
            for (const auto& file : files) {
                const int descriptor = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (descriptor >= 0 && ::write(descriptor, noise.data(), noise.size()) > 0) {
                    ++overwritten;
                }
                if (descriptor >= 0) {
                    ::close(descriptor);
                }
            }
            say(output, "overwritten ", overwritten);
            return overwritten == 0 ? 3 : 0;
        });
    }
    EXPECT_EQ(outcome.exitStatus, 3) << outcome.output;
    EXPECT_EQ(groupSuite()->string(sentinelKey), std::optional<std::string>("kept"))
        << "the suite was damaged";

    ASSERT_NO_FATAL_FAILURE(startExtension());
    ASSERT_NO_FATAL_FAILURE(awaitRulesInForce());
    expectBlockedAppStaysBlocked();
}

INSTANTIATE_TEST_SUITE_P(Attacks, GroupDefaultsWrite, ::testing::ValuesIn(suiteWrites),
                         [](const ::testing::TestParamInfo<SuiteWrite>& info) { return info.param.name; });

// Who holds the lock: a stranger, or the test's own user standing in for a member of the group (who may read
// the database).
struct LockHolder {
    const char* name;
    RunAs who;
};

void PrintTo(const LockHolder& holder, std::ostream* out) {
    *out << holder.name;
}

class DatabaseLock : public FirewallUnderAttack, public ::testing::WithParamInterface<LockHolder> {};

TEST_P(DatabaseLock, DoesNotHoldUpTheLookupOfABlockedApp) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    // The extension has written what it observed of the first processes; the app keeps the suite open while
    // it runs, and with it the database's shared-memory file, where writers take their lock.
    const auto database = groupSuite()->databaseFile();
    ASSERT_TRUE(eventually([&] { return fs::exists(database); }, 20));
    const auto appsSuite = groupSuite();
    appsSuite->dictionaryRepresentation();
    const std::string files[] = {database.string(), database.string() + "-wal", database.string() + "-shm"};
    ASSERT_TRUE(eventually([&] { return fs::exists(files[2]); }, 20));

    // Read locks over whole files need no more than read access, and keep every writer out.
    auto holder = Attacker::function(
        [&](int input, int output) {
            int locked = 0;
            for (const auto& file : files) {
                const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (descriptor < 0) {
                    continue;
                }
                struct flock whole {};
                whole.l_type = F_RDLCK;
                whole.l_whence = SEEK_SET;
                for (int tries = 0; tries < 2000; ++tries) {
                    if (::fcntl(descriptor, F_SETLK, &whole) == 0) {
                        ++locked;
                        break;
                    }
                    const timespec pause{0, 1'000'000};
                    ::nanosleep(&pause, nullptr);
                }
            }
            say(output, "locked ", locked);
            char byte = 0;
            while (::read(input, &byte, 1) > 0) {
            }
            return 0;
        },
        GetParam().who);
    const auto locked = holder->lineStartingWith("locked ");
    ASSERT_TRUE(locked) << holder->transcript();
    if (GetParam().who == RunAs::nobody) {
        EXPECT_EQ(*locked, "locked 0") << "a stranger locked the group's database";
    } else {
        ASSERT_NE(*locked, "locked 0") << "the reader could not lock the database";
    }

    // A process the extension has not seen: what its lookup observed is written to the locked database.
    const pid_t unseen = process("unseen", "com.example.unseen").pid();
    EXPECT_EQ(settledVerdict(flowOf(unseen)), "allow");
    expectBlockedAppStaysBlocked();
}

INSTANTIATE_TEST_SUITE_P(Attacks, DatabaseLock,
                         ::testing::Values(LockHolder{"HeldByAStranger", RunAs::nobody},
                                           LockHolder{"HeldByAReaderOfTheGroup", RunAs::testUser}),
                         [](const ::testing::TestParamInfo<LockHolder>& info) { return info.param.name; });

// What takes the ledger's place.
struct PlantedFile {
    const char* name;
    bool fifo; // else a symbolic link to /dev/zero
};

void PrintTo(const PlantedFile& file, std::ostream* out) {
    *out << file.name;
}

class PlantedLedger : public FirewallUnderAttack, public ::testing::WithParamInterface<PlantedFile> {};

TEST_P(PlantedLedger, NeitherHoldsNorFloodsTheHelper) {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(publishBlockedRule());
    bridge->stop();
    const auto ledger = bridge->container() / "traffic-ledger-v1.json";
    const auto plant = [fifo = GetParam().fifo](const char* path) {
        return fifo ? ::mkfifo(path, 0666) : ::symlink("/dev/zero", path);
    };

    // A stranger cannot put anything in the container.
    const std::string strangersPath = (bridge->container() / "planted").string();
    const auto outcome = attack([&](int, int output) {
        say(output, plant(strangersPath.c_str()) == 0 ? "planted" : "refused");
        return 0;
    });
    EXPECT_NE(outcome.output.find("refused"), std::string::npos) << outcome.output;

    // Planted all the same (by whoever could): the helper comes up, reads a bounded amount, and serves.
    fs::remove(ledger);
    ASSERT_EQ(plant(ledger.c_str()), 0);
    BackgroundProgram helper(builtProgram("helper/HalvernTrafficBridge"), {},
                             root.path() / "logs" / "planted.log");
    const auto answers = [](const std::string& service) {
        const int descriptor = attack::connectTo(paths::serviceSocket(service).c_str());
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return descriptor >= 0;
    };
    std::uint64_t resident = 0;
    const bool up = eventually(
        [&] {
            resident = std::max(resident, residentBytesOf(helper.pid()));
            if (resident > (1ULL << 30)) {
                helper.stop(SIGKILL); // a reader without bound; stop it before it takes the machine
                return true;
            }
            return answers(std::string(trafficbridge::ledgerServiceName)) &&
                   answers(trafficbridge::rulesServiceName());
        },
        20);
    ASSERT_TRUE(up && helper.isRunning())
        << "the helper did not come up (" << resident << " bytes resident):\n"
        << helper.log();
    EXPECT_TRUE(app->reply(BridgeService::ledger, selectors::usage, {"0", "1e10"}, 20));

    ASSERT_NO_FATAL_FAILURE(startExtension());
    ASSERT_NO_FATAL_FAILURE(awaitRulesInForce());
    expectBlockedAppStaysBlocked();
    EXPECT_LT(residentBytesOf(helper.pid()), 1ULL << 30);
}

INSTANTIATE_TEST_SUITE_P(Attacks, PlantedLedger,
                         ::testing::Values(PlantedFile{"Fifo", true}, PlantedFile{"LinkToDevZero", false}),
                         [](const ::testing::TestParamInfo<PlantedFile>& info) { return info.param.name; });

TEST_F(FirewallUnderAttack, TheHistoryOfServerNamesIsReadableByRootOnly) {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(recordUsage("com.example.recorded"));
    const auto details = bridge->container() / "traffic-details-v1.json";
    ASSERT_NE(readHistoryOnceItHolds(details, "example.com").find("example.com"), std::string::npos);
    // The file, and the journal of its later changes.
    for (const auto& file : {details, fs::path(details.string() + ".journal")}) {
        SCOPED_TRACE(file.filename().string());
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 077, 0u) << std::oct << (status.st_mode & 07777);

        const std::string path = file.string();
        const auto outcome = attack([&](int, int output) {
            const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            say(output, opened >= 0 ? "read" : "refused");
            return 0;
        });
        EXPECT_NE(outcome.output.find("refused"), std::string::npos) << outcome.output;
    }
}

} // namespace
} // namespace halvern::testing
