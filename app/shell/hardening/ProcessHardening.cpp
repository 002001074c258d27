#include "app/shell/hardening/ProcessHardening.h"

#include "app/shell/hardening/GeneratedCode.h"
#include "app/shell/hardening/LaunchEnvironment.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/xpc/ConnectingThread.h"

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace halvern::app {
namespace {

#ifdef HALVERN_INSTALLED
constexpr BuildKind buildKind = BuildKind::installed;
#else
constexpr BuildKind buildKind = BuildKind::development;
#endif

EnvironmentVariables processEnvironment() {
    EnvironmentVariables variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (const auto equals = text.find('='); equals != std::string::npos && equals > 0) {
            variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return variables;
}

// The user's home from the password database, and the runtime folder the system made for the user.
UserSession userSession() {
    UserSession session;
    session.user = ::geteuid();
    std::string buffer(16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(session.user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        session.home = found->pw_dir;
    }
    const auto runtime = std::filesystem::path("/run/user") / std::to_string(session.user);
    struct stat status {};
    if (::lstat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == session.user) {
        session.runtimeFolder = runtime;
    }
    return session;
}

// What the app's start must have been: a development build whose file is not setgid was started by its
// developer, as any program; an installed app, or a development build made setgid as an installation makes it,
// must have been started as the kernel starts a set-group-ID program for anyone.
enum class StartKind { anyStart, installedStart };

StartKind startAskedFor(const struct stat& program) {
    return buildKind == BuildKind::development && !codesign::isSetGroupIdProgram(program) ? StartKind::anyStart
                                                                                         : StartKind::installedStart;
}

[[noreturn]] void refuseToGoOn(const char* why) {
    std::fprintf(stderr, "Halvern %s: it does not go on.\n", why);
    std::exit(EXIT_FAILURE);
}

} // namespace

void hardenProcess(int& argc, char**& argv) {
    codesign::makeProcessNonDumpable();
    struct stat program {};
    if (::stat("/proc/self/exe", &program) != 0) {
        refuseToGoOn("cannot see its own program");
    }
    if (startAskedFor(program) == StartKind::installedStart) {
        // A user namespace of the starter's numbers the groups as the starter chose, lets the starter attach to the
        // app, and may show files of the starter's at the paths of the system's (Qt's plugins among them): the app
        // goes no further there, before anything of Qt is loaded. (The helper serves no process of such a
        // namespace either.)
        if (!codesign::inInitialUserNamespace()) {
            refuseToGoOn("was started in a user namespace");
        }
        // The kernel gives the app its file's group only when it honours the bit: not under a tracer of the
        // starter's (who could have it skip this very check and load anything, and whom the helper serves
        // nothing), nor with no_new_privs.
        if (!codesign::startGaveProgramGroup(codesign::ownProgramStart(), program)) {
            refuseToGoOn("was started without the group it is installed with (under a debugger or without new "
                         "privileges)");
        }
    }
    // An installation makes the app setgid to a group of its own, which owns nothing and grants nothing: the
    // kernel then starts it in secure execution, so the dynamic loader has loaded nothing its starter named, and
    // the helper can tell so. The group stays on one thread of the app's, which makes its connections to the
    // helper, so that the helper can tell them from connections anyone else made (which show another group); every
    // other thread gives it up now, before there is any other (libdbus takes a process whose groups differ for a
    // setuid one and ignores the session bus it is given; Qt minds a differing user only).
    if (!xpc::keepProgramGroupForConnections()) {
        refuseToGoOn("cannot give up the group it was started with on all but its connecting thread");
    }

    const auto given = processEnvironment();
    if (const auto refused = loaderVariables(given); !refused.empty()) {
        std::fprintf(stderr, "Halvern does not start with %s set: it would run code of the starter's choosing.\n",
                     refused.front().c_str());
        std::exit(EXIT_FAILURE);
    }
    ::clearenv();
    for (const auto& [name, value] : launchEnvironment(given, buildKind, userSession())) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    refuseGeneratedCode();

    // Kept for the life of the process, as the arguments of main are.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments = launchArguments(std::vector<std::string>(argv, argv + argc));
    pointers.clear();
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
}

} // namespace halvern::app
