#pragma once

#include <optional>
#include <string>

namespace halvern {

// Why the helper refuses this running app. The helper closes a refused peer's connections without a word (a
// reply would tell it what to change), which looks like a helper gone; the app tells the two apart by looking
// at itself as the helper looks at it (see OwnStanding).
struct HelperRefusal {
    // In the order the helper checks them: the first that fails is the one it names in its log.
    enum class Reason {
        userNamespace,   // it runs in a user namespace of its own
        traced,          // a tracer is attached to it, or its own user could attach one
        start,           // it was not started in secure execution with its program's group
        program,         // its program was deleted or replaced, or lies where others than root can change it
        connectingGroup, // no thread of it holds its program's group, so its connections are made without it
        code,            // it runs code that no signature covers
        signature,       // its program is not validly signed as the app
        groupNotApplied, // its user was added to the service's group after logging in
        notInGroup,      // its user is not in the service's group
    };
    Reason reason = Reason::code;
    // For the two group reasons: the group's name and the user's, as the group database names them.
    std::string group;
    std::string user;

    // What the user is told, in the interface language: that the helper refuses this app, why, that rule
    // changes are not applied and traffic is not shown, and what mends it.
    std::string warning() const;
    // Why, in English, for the log.
    std::string logText() const;

    friend bool operator==(const HelperRefusal&, const HelperRefusal&) = default;
};

} // namespace halvern
