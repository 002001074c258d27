#include "app/coordination/enforcement/OwnStanding.h"

#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/ProgramStart.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/StaticCode.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvern {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The path the process behind `folder` runs its program from, as /proc names it; empty when unreadable.
std::string programPath(int folder) {
    std::string path(4096, '\0');
    const auto length = ::readlinkat(folder, "exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

bool deleted(const std::string& path) {
    return path.empty() || path.ends_with(" (deleted)");
}

// Whether the file this process runs still lies at its path, and only root can have put it there.
bool liesInPlace(const std::string& path, const struct stat& running) {
    if (deleted(path)) {
        return false;
    }
    const auto there = codesign::statOfRootProtectedPath(path);
    return there && S_ISREG(there->st_mode) && sameFile(*there, running);
}

// Whether the file this process runs is validly signed as the app. Hashing it takes a while, and the file a
// process runs changes only by an exec: the answer is kept for the file (and its times) and the trust folder
// it was found with.
bool isSignedAsTheApp(const std::string& path, const struct stat& running) {
    struct Checked {
        struct stat file {};
        std::filesystem::path trust;
        bool answer = false;
    };
    static std::mutex mutex;
    static std::optional<Checked> checked; // behind mutex
    const auto trust = paths::trustFolder();
    const std::lock_guard guard(mutex);
    if (checked && checked->trust == trust && sameFile(checked->file, running) &&
        checked->file.st_size == running.st_size && sameTime(checked->file.st_mtim, running.st_mtim) &&
        sameTime(checked->file.st_ctim, running.st_ctim)) {
        return checked->answer;
    }
    const auto requirement = codesign::Requirement::createWithString(trafficbridge::rulesRequirement());
    const auto code = codesign::StaticCode::createWithPath(path);
    const bool answer =
        requirement && code &&
        code->checkValidity(codesign::ValidityFlags::none, &*requirement) == codesign::Status::success;
    checked = Checked{running, trust, answer};
    return answer;
}

// Whether a thread of this process holds `group` as its effective group: the one that makes its connections
// does, in a process that keeps its program's group for them.
bool aThreadHolds(gid_t group) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool holds = false;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::stringstream text;
        text << file.rdbuf();
        const auto credentials = codesign::credentialsInStatus(text.str());
        if (credentials && credentials->groups[1] == group) {
            holds = true;
            break;
        }
    }
    ::closedir(tasks);
    return holds;
}

// The group whose members the helper serves: that of the application group's folder, or, where this process
// may not look into the state folder (as a user not in that group), the state folder's, which an installation
// gives the same group.
std::optional<gid_t> serviceGroup() {
    struct stat folder {};
    if (::stat(paths::applicationGroupContainer().c_str(), &folder) == 0 ||
        ::stat(paths::stateFolder().c_str(), &folder) == 0) {
        return folder.st_gid;
    }
    return std::nullopt;
}

std::string groupName(gid_t group) {
    std::string buffer(16384, '\0');
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->gr_name != nullptr) {
        return found->gr_name;
    }
    return std::to_string(group);
}

// The groups the group database gives `user` (with its primary group `primary`) at a log-in.
std::vector<gid_t> listedGroups(const std::string& user, gid_t primary) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(std::max(count, static_cast<int>(groups.size()) * 2)));
    }
    return {};
}

// How this process's user belongs to `group`, as a helper that serves its members tells: by the process's
// real and supplementary groups, which its log-in gave it; and the names of both.
void readMembership(gid_t group, OwnStanding& standing) {
    standing.group = groupName(group);
    std::string buffer(16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    const bool known = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
                       found != nullptr && found->pw_name != nullptr;
    standing.user = known ? std::string(found->pw_name) : std::to_string(::geteuid());
    std::vector<gid_t> held(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    held.resize(
        static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(held.size()), held.data()), 0)));
    if (::geteuid() == 0 || ::getgid() == group || std::find(held.begin(), held.end(), group) != held.end()) {
        standing.membership = GroupMembership::member;
        return;
    }
    const auto listed = known ? listedGroups(standing.user, found->pw_gid) : std::vector<gid_t>();
    standing.membership = std::find(listed.begin(), listed.end(), group) != listed.end()
                              ? GroupMembership::notApplied
                              : GroupMembership::notListed;
}

} // namespace

OwnStanding OwnStanding::ofThisProcess() {
    OwnStanding standing;
    standing.initialUserNamespace = codesign::inInitialUserNamespace();
    const auto folderPath = "/proc/" + std::to_string(::getpid());
    const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat running {};
    if (folder < 0 || ::fstatat(folder, "exe", &running, 0) != 0) {
        if (folder >= 0) {
            ::close(folder);
        }
        // Nothing to tell by: the helper, which reads the same, has nothing either.
        standing.runsOnlySignedCode = false;
        return standing;
    }
    standing.traced = codesign::isTraced(folder);
    standing.traceableByItsUser = codesign::mayBeTracedByItsUser(folder);
    struct stat socket {};
    standing.servedByAnotherUser =
        ::stat(paths::serviceSocket(std::string(trafficbridge::ledgerServiceName)).c_str(), &socket) == 0 &&
        socket.st_uid != ::geteuid();
    const auto path = programPath(folder);
    // A helper of this process's own user asks only that its program was not deleted.
    standing.programInPlace = standing.servedByAnotherUser ? liesInPlace(path, running) : !deleted(path);
    if (standing.servedByAnotherUser) {
        const auto start = codesign::ownProgramStart();
        standing.startedAsInstalled =
            start.secureExecution && codesign::startGaveProgramGroup(start, running);
        standing.connectsWithProgramGroup = aThreadHolds(running.st_gid);
        if (const auto group = serviceGroup()) {
            readMembership(*group, standing);
        }
    }
    standing.runsOnlySignedCode = codesign::runsOnlySignedCodeSinceChecked(::getpid(), folder, running);
    ::close(folder);
    standing.signedAsTheApp = isSignedAsTheApp(path, running);
    return standing;
}

std::optional<HelperRefusal> OwnStanding::refusal() const {
    using Reason = HelperRefusal::Reason;
    const auto refused = [](Reason reason) { return HelperRefusal{reason, {}, {}}; };
    if (!initialUserNamespace) {
        return refused(Reason::userNamespace);
    }
    if (traced || (servedByAnotherUser && traceableByItsUser)) {
        return refused(Reason::traced);
    }
    if (servedByAnotherUser && !startedAsInstalled) {
        return refused(Reason::start);
    }
    if (!programInPlace) {
        return refused(Reason::program);
    }
    if (servedByAnotherUser && !connectsWithProgramGroup) {
        return refused(Reason::connectingGroup);
    }
    if (!runsOnlySignedCode) {
        return refused(Reason::code);
    }
    if (!signedAsTheApp) {
        return refused(Reason::signature);
    }
    if (servedByAnotherUser && membership != GroupMembership::member) {
        return HelperRefusal{membership == GroupMembership::notApplied ? Reason::groupNotApplied
                                                                       : Reason::notInGroup,
                             group, user};
    }
    return std::nullopt;
}

} // namespace halvern
