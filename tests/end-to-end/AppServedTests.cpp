// The installed app, started by a member of the group the helper serves, makes every connection to the helper
// with its program's group, whichever part of it connects: the helper refuses a process that made one without
// it (its group is all that tells the app's own connections from one its starter made and handed to it) until
// the process ends. The helper's sockets are played here by listeners of the test's, which note the group the
// kernel gives each connection (SO_PEERCRED keeps the connecting thread's group), also of one the app closed
// at once.
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "tests/end-to-end/support/FirewallUnderAttack.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Eventually.h"
#include "tests/support/Signing.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

struct Connection {
    std::string service;
    pid_t pid;
    gid_t group;
};

// Listeners on the helper's service sockets that take every connection, note who made it, and close it.
class ServiceStandIns {
public:
    explicit ServiceStandIns(const std::vector<std::string>& services) {
        for (const auto& service : services) {
            const auto path = paths::serviceSocket(service);
            fs::create_directories(path.parent_path());
            openToEveryone(path.parent_path());
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (listener < 0 ||
                ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 64) != 0) {
                throw std::runtime_error("cannot listen on " + path.string());
            }
            listeners.push_back({listener, service});
        }
        taker = std::thread([this] { take(); });
    }

    ~ServiceStandIns() {
        stopping = true;
        taker.join();
        for (const auto& [listener, service] : listeners) {
            ::close(listener);
        }
    }

    std::vector<Connection> madeBy(pid_t pid) {
        const std::lock_guard guard(mutex);
        std::vector<Connection> found;
        for (const auto& connection : connections) {
            if (connection.pid == pid) {
                found.push_back(connection);
            }
        }
        return found;
    }

private:
    void take() {
        while (!stopping) {
            std::vector<pollfd> waiting;
            for (const auto& [listener, service] : listeners) {
                waiting.push_back({listener, POLLIN, 0});
            }
            ::poll(waiting.data(), waiting.size(), 100);
            for (const auto& [listener, service] : listeners) {
                for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    ucred credentials{};
                    socklen_t length = sizeof credentials;
                    if (::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
                        const std::lock_guard guard(mutex);
                        connections.push_back({service, credentials.pid, credentials.gid});
                    }
                    ::close(accepted);
                }
            }
        }
    }

    std::vector<std::pair<int, std::string>> listeners;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Connection> connections; // behind mutex
    std::thread taker;
};

class TheInstalledApp : public FirewallUnderAttack {
protected:
    void SetUp() override {
        FirewallUnderAttack::SetUp();
        if (IsSkipped()) {
            return;
        }
        runtime = root.path() / "user-runtime";
        fs::create_directories(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), nobodyUser, nobodyGroup), 0);
        fs::permissions(runtime, fs::perms::owner_all);
        bus = Attacker::program("/usr/bin/dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                 "--address=unix:path=" + (runtime / "bus").string()});
        const auto address = bus->nextLine(30);
        ASSERT_TRUE(address && address->rfind("unix:path=", 0) == 0) << bus->transcript();
        busAddress = *address;
    }

    fs::path runtime;
    std::unique_ptr<Attacker> bus;
    std::string busAddress;
};

TEST_F(TheInstalledApp, MakesEveryConnectionToTheHelperWithItsGroup) {
    const auto app = toolForAttacker("app/Halvern", "app", applicationIdentity());
    installForSecureExecution(app);
    const std::string ledger(trafficbridge::ledgerServiceName);
    ServiceStandIns helper({ledger, trafficbridge::rulesServiceName(), defaults::groupDefaultsServiceName,
                            defaults::standardDefaultsServiceName});
    // The app's look at whether the helper runs comes every 2 seconds: a few of them at each start.
    constexpr std::size_t looks = 3;
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        auto running = Attacker::program(app, {},
                                         {{"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                          {"XDG_RUNTIME_DIR", runtime.string()},
                                          {"QT_QPA_PLATFORM", "offscreen"}},
                                         RunAs::nobodyInTheGroup);
        const auto toLedger = [&] {
            std::size_t count = 0;
            for (const auto& connection : helper.madeBy(running->pid())) {
                count += connection.service == ledger ? 1 : 0;
            }
            return count;
        };
        ASSERT_TRUE(eventually([&] { return toLedger() >= looks; }, 120))
            << "the app made too few connections to the helper:\n"
            << running->transcript();
        ASSERT_EQ(::kill(running->pid(), SIGTERM), 0);
        EXPECT_TRUE(running->finish(60).has_value()) << running->transcript();
        for (const auto& connection : helper.madeBy(running->pid())) {
            EXPECT_EQ(connection.group, secureExecutionGroup) << "a connection to " << connection.service;
        }
    }
}

} // namespace
} // namespace halvern::testing
