#pragma once

#include "platform/codesign/PeerValidation.h"

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvern::xpc {

// Whom a caller's process must run as.
class CallerUsers {
public:
    // Every user.
    static CallerUsers anyone() { return CallerUsers(Kind::anyone, 0, 0); }
    // `user` alone: as each of its real, effective, saved and file-system users.
    static CallerUsers only(uid_t user) { return CallerUsers(Kind::only, user, 0); }
    // Root, the serving process's own user, and every user whose real or supplementary groups hold `group`.
    static CallerUsers membersOf(gid_t group) { return CallerUsers(Kind::membersOf, 0, group); }

    bool admits(const codesign::ProcessCredentials& credentials) const;

    friend bool operator==(const CallerUsers&, const CallerUsers&) = default;

private:
    enum class Kind { anyone, only, membersOf };
    CallerUsers(Kind kind, uid_t user, gid_t group) : kind(kind), user(user), group(group) {}

    Kind kind;
    uid_t user;
    gid_t group;
};

// A program that may call a service: the code requirement its executable must satisfy, whom its process must
// run as, and the selectors it may call.
struct Caller {
    std::string requirement;
    CallerUsers users = CallerUsers::anyone();
    std::set<std::string> selectors;
};

// The callers of a service. A peer is each caller whose requirement and users it meets, and may call what
// any of them may; a peer that is none of them is refused.
using Callers = std::vector<Caller>;

// The selectors a checked peer may call (none: it is no caller).
std::set<std::string> callableSelectors(const Callers& callers, const codesign::PeerExamination& peer);

} // namespace halvern::xpc
