#include "platform/netfilter/kernel/ProcessIndex.h"

#include "platform/netfilter/kernel/ProcessWalk.h"
#include "platform/netfilter/kernel/SocketHolderRecord.h"

#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <utility>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A process never holds more links than this many are read of it; bounds the work one process can cause.
constexpr int maximumLinksPerProcess = 65'536;
// New processes left for a later miss; beyond this many they wait for a full scan.
constexpr std::size_t maximumUnscanned = 4096;

} // namespace

ProcessIndex::ProcessIndex(std::string procRoot, std::function<double()> clock, CensusPass pass)
    : procRoot(std::move(procRoot)), clock(clock ? std::move(clock) : std::function<double()>(dispatch::uptimeNow)),
      censusPass(std::move(pass)) {}

bool ProcessIndex::stillHolds(const Holder& holder, std::uint64_t inode) const {
    char path[80];
    std::snprintf(path, sizeof path, "%s/%d/fd/%d", procRoot.c_str(), static_cast<int>(holder.pid), holder.descriptor);
    char target[64];
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    char expected[40];
    const int expectedLength =
        std::snprintf(expected, sizeof expected, "socket:[%llu]", static_cast<unsigned long long>(inode));
    return length == expectedLength && std::memcmp(target, expected, static_cast<std::size_t>(length)) == 0;
}

bool ProcessIndex::scanProcess(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d/fd", procRoot.c_str(), static_cast<int>(pid));
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return errno != ENOENT && errno != ESRCH;
    }
    DIR* entries = ::fdopendir(folder);
    if (entries == nullptr) {
        ::close(folder);
        return false;
    }
    int links = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.' || ++links > maximumLinksPerProcess) {
            if (links > maximumLinksPerProcess) {
                break;
            }
            continue;
        }
        char target[64];
        const ssize_t length = ::readlinkat(folder, entry->d_name, target, sizeof target - 1);
        // Socket links read "socket:[<inode>]".
        if (length < 10 || std::memcmp(target, "socket:[", 8) != 0 || target[length - 1] != ']') {
            continue;
        }
        const auto inode = number(std::string_view(target + 8, static_cast<std::size_t>(length) - 9));
        const auto descriptor = number(entry->d_name);
        if (inode && descriptor && *descriptor <= 0x7fffffff) {
            if (owners.size() >= inodeCapacity) {
                owners.clear(); // rebuilt on demand; stale entries of closed sockets go with it
            }
            // A socket several processes hold stays with the one that was seen holding it first, while it still
            // does: a child sharing it for a moment after its fork does not take it over.
            const Holder holder{pid, static_cast<int>(*descriptor)};
            const auto [seen, added] = owners.try_emplace(*inode, holder);
            if (!added && (seen->second.pid == pid || !stillHolds(seen->second, *inode))) {
                seen->second = holder;
            }
        }
    }
    ::closedir(entries);
    return true;
}

std::vector<pid_t> ProcessIndex::listProcesses() const {
    std::vector<pid_t> pids;
    DIR* entries = ::opendir(procRoot.c_str());
    if (entries == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        if (const auto pid = number(entry->d_name); pid && *pid <= 0x7fffffff) {
            pids.push_back(static_cast<pid_t>(*pid));
        }
    }
    ::closedir(entries);
    // Newest first: pids are handed out in increasing order, and a socket that no known process holds
    // most likely belongs to a process that has just started.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    return pids;
}

void ProcessIndex::noteOwner(pid_t pid) {
    const auto found = std::find(recentOwners.begin(), recentOwners.end(), pid);
    if (found != recentOwners.end()) {
        recentOwners.erase(found);
    }
    recentOwners.push_front(pid);
    if (recentOwners.size() > recentOwnerCount) {
        recentOwners.pop_back();
    }
}

void ProcessIndex::refresh() {
    const std::vector<pid_t> listed = listProcesses();
    for (const pid_t pid : listed) {
        scanProcess(pid);
    }
    known = std::unordered_set<pid_t>(listed.begin(), listed.end());
}

std::optional<pid_t> ProcessIndex::ownerOf(std::uint64_t inode) {
    const auto answer = [&](pid_t pid) -> std::optional<pid_t> {
        noteOwner(pid);
        return pid;
    };
    // A socket inode names one socket while it lives; its holder is asked whether it still has it where it was
    // seen: a process that held a copy for a moment (a child between its fork and its exec) and closed it, or has
    // gone, no longer holds it.
    if (const auto found = owners.find(inode); found != owners.end()) {
        if (stillHolds(found->second, inode)) {
            ++counts.hits;
            return answer(found->second.pid);
        }
        owners.erase(found);
    }
    // The processes that opened sockets lately are the likeliest to have opened this one.
    ++counts.recentScans;
    const std::vector<pid_t> recent(recentOwners.begin(), recentOwners.end());
    for (const pid_t pid : recent) {
        if (!scanProcess(pid)) {
            recentOwners.erase(std::find(recentOwners.begin(), recentOwners.end(), pid));
        }
        if (const auto found = owners.find(inode); found != owners.end()) {
            return answer(found->second.pid);
        }
    }
    // Then the processes that started since the last listing.
    ++counts.newProcessScans;
    const std::vector<pid_t> listed = listProcesses();
    std::vector<pid_t> older;
    older.reserve(listed.size());
    std::optional<pid_t> owner;
    for (const pid_t pid : listed) {
        if (known.contains(pid)) {
            older.push_back(pid);
            continue;
        }
        known.insert(pid);
        if (!owner) {
            scanProcess(pid);
            if (const auto found = owners.find(inode); found != owners.end()) {
                owner = found->second.pid;
            }
        } else if (unscanned.size() < maximumUnscanned) {
            unscanned.push_back(pid); // looked into at a later miss, not on this flow's time
        }
    }
    // Forget the pids that are gone, so that a reused pid counts as new.
    if (known.size() > 2 * listed.size()) {
        known = std::unordered_set<pid_t>(listed.begin(), listed.end());
    }
    if (owner) {
        return answer(*owner);
    }
    // Processes that started at the last miss but were not looked into then.
    for (const pid_t pid : std::exchange(unscanned, {})) {
        scanProcess(pid);
    }
    if (const auto found = owners.find(inode); found != owners.end()) {
        return answer(found->second.pid);
    }
    // Last, every other process.
    ++counts.fullScans;
    for (const pid_t pid : older) {
        if (std::find(recent.begin(), recent.end(), pid) != recent.end()) {
            continue;
        }
        scanProcess(pid);
        if (const auto found = owners.find(inode); found != owners.end()) {
            return answer(found->second.pid);
        }
    }
    ++counts.misses;
    return std::nullopt;
}

bool ProcessIndex::takeCensus() {
    const double start = clock();
    // A pass that lists every namespace's sockets (a walk over /proc) counts a user's share over the host's
    // alone, listed before it; a user's sockets elsewhere (or made since) are kept up to a share of their own, and
    // past it left out without leaving the user's holds here unnamed: a census taken later lists those made since.
    std::vector<std::uint64_t> host;
    const bool hostListed = hostSockets && hostSockets(host);
    std::sort(host.begin(), host.end());
    std::unordered_map<std::uint64_t, std::vector<SocketHolder>> taken;
    std::unordered_set<std::uint32_t> unnamed;
    std::unordered_map<std::uint32_t, std::size_t> holdsByUser;
    std::unordered_map<std::uint32_t, std::size_t> holdsElsewhereByUser;
    const auto found = [&](std::uint64_t inode, const SocketHolder& holder) {
        if (inode == 0) {
            unnamed.insert(holder.user);
            return;
        }
        // Each user's holds are listed up to its share (the kernel's pass bounds them already).
        if (!hostListed || std::binary_search(host.begin(), host.end(), inode)) {
            if (++holdsByUser[holder.user] > CENSUS_USER_SHARE) {
                unnamed.insert(holder.user);
                return;
            }
        } else if (++holdsElsewhereByUser[holder.user] > CENSUS_USER_SHARE) {
            return;
        }
        auto it = taken.find(inode);
        if (it == taken.end()) {
            if (taken.size() >= censusCapacity) {
                unnamed.insert(holder.user);
                return;
            }
            it = taken.emplace(inode, std::vector<SocketHolder>{}).first;
        }
        auto& holders = it->second;
        if (std::none_of(holders.begin(), holders.end(),
                         [&](const SocketHolder& known) { return known.program == holder.program; })) {
            holders.push_back(holder);
        }
    };
    bool made = censusPass && censusPass(found);
    if (!made) {
        // Without a pass of the kernel's, or when it failed: through /proc.
        counts.censusWalks += censusPass ? 1 : 0;
        taken.clear();
        unnamed.clear();
        holdsByUser.clear();
        holdsElsewhereByUser.clear();
        made = ProcessWalk(procRoot)(found);
    }
    ++counts.censuses;
    censusTaken = start;
    censusDuration = std::max(0.0, clock() - start);
    counts.censusSeconds += censusDuration;
    if (!made) {
        census.clear();
        unlisted.clear();
        censusComplete = false;
        return false;
    }
    census = std::move(taken);
    unlisted = std::move(unnamed);
    censusComplete = true;
    return true;
}

bool ProcessIndex::stillThere(std::uint64_t inode, const std::vector<SocketHolder>& holders) const {
    char expected[40];
    const int expectedLength =
        std::snprintf(expected, sizeof expected, "socket:[%llu]", static_cast<unsigned long long>(inode));
    for (const SocketHolder& holder : holders) {
        if (holder.pid == 0) {
            continue; // one that cannot be named
        }
        char path[96];
        // One holding it by a descriptor still does; one holding it through a ring or a message in flight is taken
        // to, while it runs the same program.
        std::snprintf(path, sizeof path, "%s/%d/task/%d/fd/%d", procRoot.c_str(), static_cast<int>(holder.pid),
                      static_cast<int>(holder.task), holder.descriptor);
        char target[64];
        const ssize_t length = holder.descriptor >= 0 ? ::readlink(path, target, sizeof target - 1) : 0;
        if (holder.descriptor >= 0 &&
            (length != expectedLength || std::memcmp(target, expected, static_cast<std::size_t>(length)) != 0)) {
            return false;
        }
        std::snprintf(path, sizeof path, "%s/%d/task/%d/exe", procRoot.c_str(), static_cast<int>(holder.pid),
                      static_cast<int>(holder.task));
        if (files::identityAt(AT_FDCWD, path).value_or(files::FileIdentity{}) != holder.program) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<SocketHolder>> ProcessIndex::holdersOf(std::uint64_t inode) {
    return censusHolders(inode, true);
}

std::optional<std::vector<SocketHolder>> ProcessIndex::listedHoldersOf(std::uint64_t inode) {
    return censusHolders(inode, false);
}

bool ProcessIndex::censusYoung(double now) const {
    // Young enough: every program that came to hold it has had a census's age at most to be seen.
    const double age = std::max(censusAge, 20 * censusDuration);
    return censusTaken && now - *censusTaken < age;
}

std::vector<SocketHolder> ProcessIndex::named(const std::vector<SocketHolder>& holders) const {
    std::vector<SocketHolder> all = holders;
    // A user whose holds were not all listed may hold it in ways the census did not name.
    if (std::any_of(holders.begin(), holders.end(),
                    [this](const SocketHolder& holder) { return unlisted.contains(holder.user); })) {
        all.push_back(SocketHolder{});
    }
    return all;
}

std::optional<std::vector<SocketHolder>> ProcessIndex::censusHolders(std::uint64_t inode, bool verified) {
    const double now = clock();
    if (censusYoung(now)) {
        const auto found = census.find(inode);
        if (found != census.end() && (!verified || stillThere(inode, found->second))) {
            return named(found->second);
        }
        if (found == census.end() && !verified && censusComplete) {
            return std::vector<SocketHolder>{}; // looked at by the caller's checks again later
        }
    }
    // Not listed (a socket made since, or one no process holds), or a holder has gone or exec'd another program:
    // a new pass, not too soon after the last (but soon enough for a flow that waits for it).
    if (censusTaken && now - *censusTaken < std::clamp(4 * censusDuration, 0.005, censusSpacing)) {
        ++counts.censusWaits;
        return std::nullopt;
    }
    if (!takeCensus()) {
        return std::nullopt;
    }
    if (const auto found = census.find(inode); found != census.end()) {
        return named(found->second);
    }
    if (!censusComplete) {
        return std::nullopt;
    }
    return std::vector<SocketHolder>{};
}

} // namespace halvern::netfilter::kernel
