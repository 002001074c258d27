#include "app/shell/hardening/ProcessHardening.h"

#include "app/shell/hardening/GeneratedCode.h"
#include "app/shell/hardening/LaunchEnvironment.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/RuntimeIntegrity.h"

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

// Whether the start gave the app the group its file is set-group-ID to, as an installation means it to start.
// The kernel gives it the group only when it honours the bit: not under a tracer of the starter's (who could
// have it skip this very check and load anything, and whom the helper serves nothing), nor in a user namespace
// of the starter's, nor with no_new_privs. A development build whose file is not setgid has no group to get.
bool startedAsInstalled() {
    struct stat program {};
    if (::stat("/proc/self/exe", &program) != 0) {
        return false;
    }
    if (buildKind == BuildKind::development && !codesign::isSetGroupIdProgram(program)) {
        return true;
    }
    return codesign::startGaveProgramGroup(codesign::ownProgramStart(), program);
}

} // namespace

void hardenProcess(int& argc, char**& argv) {
    codesign::makeProcessNonDumpable();
    if (!startedAsInstalled()) {
        std::fprintf(stderr, "Halvern was started without the group it is installed with (under a debugger, in a "
                             "namespace of its own or without new privileges): it does not go on.\n");
        std::exit(EXIT_FAILURE);
    }
    // An installation makes the app setgid to a group of its own, which owns nothing and grants nothing: the
    // kernel then starts it in secure execution, so the dynamic loader has loaded nothing its starter named,
    // and the helper can tell so. The group itself is given up at once. (libdbus takes a process whose groups
    // differ for a setuid one and ignores the session bus it is given; Qt minds a differing user only.)
    if (!codesign::giveUpProgramGroup()) {
        std::fprintf(stderr, "Halvern cannot give up the group it was started with.\n");
        std::exit(EXIT_FAILURE);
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
