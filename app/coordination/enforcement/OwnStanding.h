#pragma once

#include "app/coordination/enforcement/HelperRefusal.h"

#include <optional>
#include <string>

namespace halvern {

// Whether this process's user belongs to the group a helper of another user serves.
enum class GroupMembership {
    member,     // the process holds the group (or its user is root)
    notApplied, // the group database lists the user, but the process was started before (its log-in has not
                // got it)
    notListed,  // the group database does not list the user
};

// What this process can tell of itself that the helper judges it by, each read as the helper reads it.
struct OwnStanding {
    bool initialUserNamespace = true;
    bool traced = false;
    // Not root and not made non-dumpable: a process of its user may attach to it.
    bool traceableByItsUser = false;
    // The helper runs as another user than this process (root, for an installed app): it then also judges how
    // this process was started, where its program lies, the group it connects with and whether its user
    // belongs to the service's group, and asks that no process of its user can attach to it.
    bool servedByAnotherUser = false;
    bool startedAsInstalled = true;
    // Not deleted or replaced, and (for a helper of another user) only root can have put it where it lies.
    bool programInPlace = true;
    bool connectsWithProgramGroup = true;
    bool runsOnlySignedCode = true;
    bool signedAsTheApp = true;
    GroupMembership membership = GroupMembership::member;
    std::string group;
    std::string user;

    // This process as it stands now. Reads /proc, the file it runs (its signature is checked once for each
    // file it runs), the helper's socket, the application group's folder and the group database: call it off
    // the GUI thread.
    static OwnStanding ofThisProcess();

    // The refusal the helper makes of a process that stands so; nothing when it serves it.
    std::optional<HelperRefusal> refusal() const;
};

} // namespace halvern
