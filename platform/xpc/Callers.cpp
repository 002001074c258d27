/*
 * Works out which selectors a peer may call. A peer whose check was satisfied gains the selectors
 * of each caller whose code requirement its code meets and whose user rule admits its credentials.
 * The result is the union of those sets, and it is empty for any other peer.
 */
#include "platform/xpc/Callers.h"

#include "platform/codesign/Requirement.h"

#include <unistd.h>

namespace halvern::xpc {

bool CallerUsers::admits(const codesign::ProcessCredentials& credentials) const {
    switch (kind) {
    case Kind::anyone:
        return true;
    case Kind::only:
        return credentials.runsAs(user);
    case Kind::membersOf:
        // membersOf also admits root and this process's own effective user, whatever their groups.
        return credentials.runsAs(0) || credentials.runsAs(::geteuid()) || credentials.belongsTo(group);
    }
    return false;
}

std::set<std::string> callableSelectors(const Callers& callers, const codesign::PeerExamination& peer) {
    std::set<std::string> callable;
    if (peer.outcome != codesign::PeerCheck::satisfies) {
        return callable;
    }
    for (const auto& caller : callers) {
        // A requirement string that cannot be parsed gives no requirement, so that caller adds
        // nothing.
        const auto requirement = codesign::Requirement::createWithString(caller.requirement);
        if (requirement && requirement->isSatisfiedBy(peer.code) && caller.users.admits(peer.credentials)) {
            callable.insert(caller.selectors.begin(), caller.selectors.end());
        }
    }
    return callable;
}

} // namespace halvern::xpc
