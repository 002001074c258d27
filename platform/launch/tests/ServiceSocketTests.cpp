/*
 * Tests `listeningSocket`, run against a fresh temporary root in each test. Without socket
 * activation it binds the service's socket under the runtime folder, sets the socket's mode and
 * makes it non-blocking. It refuses a socket file that still answers and replaces one whose
 * listener is gone. With systemd's LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES set, it takes a
 * handed-over descriptor by path or by name instead of binding, unless that socket admits more
 * than the mode asked for. `HandedOverDescriptors` recreates that hand-over inside the test
 * process.
 */
#include "platform/launch/ServiceSocket.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvern::launch {
namespace {

// Two service names, each mapped by `paths::serviceSocket` to its own socket file.
const std::string ledger = "group.com.tovesmark.halvern.trafficbridge";
const std::string rules = "group.com.tovesmark.halvern.trafficbridge.rules";

// Reports whether anything is listening at `path`. The copy leaves the last byte of `sun_path` as
// NUL, and a failed `socket` gives -1, so `connect` fails and the result is false.
bool connects(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

TEST(ServiceSocket, BindsInTheRuntimeFolderForEveryoneAndRefusesToStealALiveOne) {
    testing::TemporaryRoot root;
    // A first bind with the default mode, which the checks below show to be 0666, so every local
    // user may connect.
    auto first = listeningSocket(ledger);
    ASSERT_TRUE(first.isValid()) << first.error;
    EXPECT_FALSE(first.handedOver);
    const auto path = paths::serviceSocket(ledger);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(paths::runtimeFolder().c_str(), &status), 0);
    // The runtime folder is created with 0755, so other users can reach the socket inside it but
    // cannot replace it.
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    // The descriptor comes back non-blocking, as an event loop expects.
    EXPECT_TRUE(::fcntl(first.descriptor, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(connects(path));

    // The socket file now answers a connect, so a second bind is refused rather than unlinking a
    // live listener.
    auto second = listeningSocket(ledger);
    EXPECT_FALSE(second.isValid());
    EXPECT_NE(second.error.find("already answers"), std::string::npos);

    // Once its listener is gone, the socket file is stale and is replaced.
    ::close(first.descriptor);
    // The file still exists but a connect is refused, so it is treated as stale, removed and bound
    // again.
    auto third = listeningSocket(ledger);
    ASSERT_TRUE(third.isValid()) << third.error;
    EXPECT_TRUE(connects(path));
    ::close(third.descriptor);
}

TEST(ServiceSocket, AFileThatIsNotASocketOrAPathTooLongIsAnError) {
    testing::TemporaryRoot root;
    std::filesystem::create_directories(paths::runtimeFolder());
    { auto file = std::ofstream(paths::serviceSocket(ledger)); }
    EXPECT_FALSE(listeningSocket(ledger).isValid());
    // With a 200-character name the path cannot fit in `sun_path` (108 bytes on Linux), so binding
    // fails instead of truncating the path.
    EXPECT_FALSE(listeningSocket(std::string(200, 'x')).isValid());
}

// Puts listening sockets at descriptors 3, 4, ... as systemd does, and puts back what was there.
class HandedOverDescriptors {
public:
    // Each socket is first moved to 100 or above, because copying straight onto 3, 4, … could
    // overwrite one still waiting to move. For example, with sockets {4, 3}, dup2(4, 3) would
    // close socket 3 before its turn.
    explicit HandedOverDescriptors(const std::vector<int>& sockets) {
        std::vector<int> moved;
        for (const int socket : sockets) {
            moved.push_back(::fcntl(socket, F_DUPFD_CLOEXEC, 100)); // out of the way of 3, 4, ...
            ::close(socket);
        }
        for (std::size_t index = 0; index < moved.size(); ++index) {
            const int target = 3 + static_cast<int>(index);
            // Saves whatever sits at the target so that the destructor can restore it. A target
            // that is not open gives -1.
            saved.push_back(::fcntl(target, F_DUPFD_CLOEXEC, 100));
            ::dup2(moved[index], target);
            ::close(moved[index]);
        }
    }
    // Puts each saved descriptor back, or closes a target that was empty before.
    ~HandedOverDescriptors() {
        for (std::size_t index = 0; index < saved.size(); ++index) {
            const int target = 3 + static_cast<int>(index);
            if (saved[index] >= 0) {
                ::dup2(saved[index], target);
                ::close(saved[index]);
            } else {
                ::close(target);
            }
        }
    }

private:
    std::vector<int> saved;
};

TEST(ServiceSocket, TakesTheSocketsSystemdHandedOverByPathOrName) {
    testing::TemporaryRoot root;
    // Sockets bound where a socket unit puts them, with the one name a unit gives all its sockets.
    auto rulesSocket = listeningSocket(rules);
    auto ledgerSocket = listeningSocket(ledger);
    ASSERT_TRUE(rulesSocket.isValid() && ledgerSocket.isValid());
    // The rules socket becomes descriptor 3 and the ledger socket descriptor 4, in the order
    // listed.
    HandedOverDescriptors handed({rulesSocket.descriptor, ledgerSocket.descriptor});
    testing::ScopedEnvironment pid("LISTEN_PID", std::to_string(::getpid()));
    testing::ScopedEnvironment count("LISTEN_FDS", "2");
    // Both descriptors carry the same name, so the name cannot tell them apart and each is matched
    // by its bound path.
    testing::ScopedEnvironment names(
        "LISTEN_FDNAMES", "com.tovesmark.halvern.trafficbridge:com.tovesmark.halvern.trafficbridge");

    const auto takenLedger = listeningSocket(ledger);
    const auto takenRules = listeningSocket(rules);
    EXPECT_TRUE(takenLedger.handedOver);
    EXPECT_EQ(takenLedger.descriptor, 4);
    EXPECT_TRUE(takenRules.handedOver);
    EXPECT_EQ(takenRules.descriptor, 3);
    // The taken descriptor is close-on-exec and non-blocking, just like one bound here.
    EXPECT_TRUE(::fcntl(4, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(4, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(connects(paths::serviceSocket(ledger)));

    {
        // A socket handed over under the service's own name is taken whatever its path.
        testing::ScopedEnvironment named("LISTEN_FDNAMES", "elsewhere:" + ledger);
        // With the runtime folder moved to "other", the paths no longer match, so only the name
        // "…trafficbridge" in LISTEN_FDNAMES can select descriptor 4.
        testing::ScopedLocations otherRoot(
            testing::locationsFrom({{"HALVERN_ROOT", root.path().string()},
                                    {"HALVERN_RUNTIME_DIR", (root.path() / "other").string()}}));
        EXPECT_EQ(listeningSocket(ledger).descriptor, 4);
    }
    {
        // Sockets meant for another process are not taken: the live socket file is then an error.
        testing::ScopedEnvironment otherPid("LISTEN_PID", std::to_string(::getpid() + 1));
        const auto refused = listeningSocket(ledger);
        EXPECT_FALSE(refused.isValid());
        EXPECT_FALSE(refused.handedOver);
    }
}

TEST(ServiceSocket, APrivateSocketIsPrivateBeforeItListensAndRefusesAWiderOneHandedOver) {
    testing::TemporaryRoot root;
    const std::string control = "com.tovesmark.halvern.Proxy.control";
    // Asks for mode 0600, which the check below finds on the file itself, set before the socket
    // listens.
    auto bound = listeningSocket(control, 0600);
    ASSERT_TRUE(bound.isValid()) << bound.error;
    struct stat status {};
    ASSERT_EQ(::stat(paths::serviceSocket(control).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Handed over by a socket unit that lets everyone in: not taken for a private service.
    ASSERT_EQ(::chmod(paths::serviceSocket(control).c_str(), 0666), 0);
    HandedOverDescriptors handed({bound.descriptor});
    testing::ScopedEnvironment pid("LISTEN_PID", std::to_string(::getpid()));
    testing::ScopedEnvironment count("LISTEN_FDS", "1");
    testing::ScopedEnvironment names("LISTEN_FDNAMES", control);
    // Asking for 0600 refuses a handed-over socket that admits more than that mode.
    const auto refused = listeningSocket(control, 0600);
    EXPECT_FALSE(refused.isValid());
    EXPECT_NE(refused.error.find("admits more than mode 0600"), std::string::npos) << refused.error;
    // Without a mode argument the same handed-over descriptor at 3 is accepted.
    EXPECT_EQ(listeningSocket(control).descriptor, 3) << "taken where everyone may connect";
}

} // namespace
} // namespace halvern::launch
