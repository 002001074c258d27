/*
 * Turns a HelperRefusal's reason into text in two forms. Warning gives the localized sentence with
 * its remedy and puts group and user into the two group reasons. LogText gives a short English
 * clause about the cause, for the log.
 */
#include "app/coordination/enforcement/HelperRefusal.h"

#include "app/localization/L10n.h"

namespace halvern {

std::string HelperRefusal::warning() const {
    // Each warning gives the cause in parentheses, then the same consequence, then the step that
    // mends it. That step differs by reason: reopening, opening from the desktop, reinstalling, or
    // logging out and in again.
    switch (reason) {
    case Reason::userNamespace:
        return L10n::text(
            "The traffic service refuses this running Halvern (it was started in a user namespace of its "
            "own): rule changes are not applied and traffic is not shown. Quit Halvern and open it from the "
            "desktop.");
    case Reason::traced:
        return L10n::text(
            "The traffic service refuses this running Halvern (a debugger or another tracer is attached to "
            "it, or could be): rule changes are not applied and traffic is not shown. Quit Halvern and open "
            "it again without a debugger.");
    case Reason::start:
        return L10n::text(
            "The traffic service refuses this running Halvern (it was not started as an installed Halvern "
            "is, with its program’s group): rule changes are not applied and traffic is not shown. Quit "
            "Halvern and open it from the desktop.");
    case Reason::program:
        return L10n::text(
            "The traffic service refuses this running Halvern (its program was replaced or deleted, or lies "
            "where others than root can change it): rule changes are not applied and traffic is not shown. "
            "Quit Halvern and open it again; if this stays, reinstall Halvern.");
    case Reason::connectingGroup:
        return L10n::text(
            "The traffic service refuses this running Halvern (it connects without its program’s group): "
            "rule changes are not applied and traffic is not shown. Quit Halvern and open it again.");
    case Reason::code:
        return L10n::text(
            "The traffic service refuses this running Halvern (code that no signature covers was found in "
            "it): rule changes are not applied and traffic is not shown. Quit Halvern and open it again.");
    case Reason::signature:
        return L10n::text(
            "The traffic service refuses this running Halvern (its program is not validly signed as "
            "Halvern): rule changes are not applied and traffic is not shown. Reinstall Halvern.");
    // Only the two group reasons pass arguments to L10n::text. Here {0} takes group, and in
    // notInGroup {1} takes user, so the text ends in a ready command of the form sudo adduser
    // <user> <group>.
    case Reason::groupNotApplied:
        return L10n::text(
            "You were added to the group “{0}” after you logged in, so the traffic service does not serve "
            "Halvern yet: rule changes are not applied and traffic is not shown. Log out and log in again.",
            {group});
    case Reason::notInGroup:
        return L10n::text(
            "Your user is not in the group “{0}”, so the traffic service does not serve Halvern: rule "
            "changes are not applied and traffic is not shown. Once an administrator has added you, log out "
            "and log in again: sudo adduser {1} {0}",
            {group, user});
    }
    // Reached only for a value outside the named cases, which an enum class can still hold by a
    // cast; the caller then gets an empty text.
    return {};
}

std::string HelperRefusal::logText() const {
    // These clauses skip L10n and carry no remedy, only the cause.
    switch (reason) {
    case Reason::userNamespace:
        return "it was started in a user namespace of its own";
    case Reason::traced:
        return "a tracer is attached to it, or its own user could attach one";
    case Reason::start:
        return "it was not started in secure execution with its program's group";
    case Reason::program:
        return "its program was replaced or deleted, or lies where others than root can change it";
    case Reason::connectingGroup:
        return "no thread of it holds its program's group to connect with";
    case Reason::code:
        return "it runs code that no signature covers";
    case Reason::signature:
        return "its program is not validly signed as the app";
    case Reason::groupNotApplied:
        // Group and user are filled only for the two group reasons, since OwnStanding::refusal
        // passes them from readMembership; the other reasons leave them empty and do not use them.
        return "its user " + user + " was added to the group " + group + " after logging in";
    case Reason::notInGroup:
        return "its user " + user + " is not in the group " + group;
    }
    return {};
}

} // namespace halvern
