#include "tests/support/BusDaemon.h"

#include "tests/support/Eventually.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace halvern::testing {
namespace {

void writeConfiguration(const std::filesystem::path& file, const std::filesystem::path& socket,
                        const std::vector<std::filesystem::path>& serviceFolders) {
    std::ofstream out(file);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string() << "</listen>\n  <auth>EXTERNAL</auth>\n";
    for (const auto& folder : serviceFolders) {
        out << "  <servicedir>" << folder.string() << "</servicedir>\n";
    }
    out << "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out) {
        throw std::runtime_error("cannot write the private bus's configuration");
    }
}

bool accepts(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        descriptor >= 0 && ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    return connected;
}

} // namespace

BusDaemon::BusDaemon(const std::vector<std::filesystem::path>& serviceFolders) {
    // Other users' processes must reach the socket: the folder is made private by default.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    const auto socket = folder.path() / "bus";
    const auto configuration = folder.path() / "bus.conf";
    writeConfiguration(configuration, socket, serviceFolders);
    address_ = "unix:path=" + socket.string();
    sessionAddress = std::make_unique<ScopedEnvironment>("DBUS_SESSION_BUS_ADDRESS", address_);
    systemAddress = std::make_unique<ScopedEnvironment>("DBUS_SYSTEM_BUS_ADDRESS", address_);
    // Services the bus starts inherit its environment: they find this bus as their session bus.
    daemon.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--nofork", "--nopidfile",
                                                                      "--config-file=" + configuration.string()});
    // The socket's file is there before the daemon listens on it: it is up once a connection is accepted.
    if (!eventually([&] { return accepts(socket); })) {
        throw std::runtime_error("the private bus did not start");
    }
}

ChildProcess startDBusMock(const std::string& templateName) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    try {
        ChildProcess child("/usr/bin/python3", {"-m", "dbusmock", "--template", templateName}, actions);
        posix_spawn_file_actions_destroy(&actions);
        return child;
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
}

} // namespace halvern::testing
