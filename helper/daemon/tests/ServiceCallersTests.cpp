// The binding of each selector of each of the helper's services to the programs, and the users, that may call
// it: peers as the helper's check finds them, and what each may call.
#include "helper/daemon/ServiceCallers.h"
#include "platform/defaults/GroupDefaultsProtocol.h"
#include "shared/bridge/TrafficBridgeContract.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <unistd.h>

namespace halvern::trafficbridge {
namespace {

namespace group = defaults::groupselectors;
using Selectors = std::set<std::string>;

// The group handed to InstallationUsers below; a peer built with inTheGroup carries it as its only
// supplementary group, and the cases expect that membership to admit the app for a desktop user.
constexpr gid_t desktopGroup = 4321;
constexpr uid_t desktopUser = 4001;
// Never given desktopGroup by any case, so it stands for a user outside the installation.
constexpr uid_t outsider = 4002;
constexpr uid_t root = 0;

// A peer that passed its check, running the program signed as `identifier` under `team` as `user`.
codesign::PeerExamination peer(const std::string& identifier, uid_t user, bool inTheGroup,
                               const std::string& team = std::string(signingTeamIdentifier)) {
    // Starts from a satisfied check with a developer anchor, so across the cases only the
    // identifier, team, user and group membership vary.
    codesign::PeerExamination examined;
    examined.outcome = codesign::PeerCheck::satisfies;
    examined.code = {identifier, team, codesign::Anchor::developer};
    // All four user ids and all four group ids are set to `user`, so membership in desktopGroup
    // can only come through the supplementary groups.
    examined.credentials.users = {user, user, user, user};
    examined.credentials.groups = {user, user, user, user};
    if (inTheGroup) {
        examined.credentials.supplementaryGroups = {desktopGroup};
    }
    return examined;
}

// Maps a service name back to the interface it answers, for the comparison of bound selectors in
// the second loop; any name other than the two defaults services and the rules service is taken as
// the ledger.
xpc::Interface interfaceOf(const std::string& service) {
    if (service == defaults::groupDefaultsServiceName) {
        return defaults::groupDefaultsInterface();
    }
    if (service == defaults::standardDefaultsServiceName) {
        return defaults::standardDefaultsInterface();
    }
    return interface(service == rulesServiceName() ? Service::rules : Service::ledger);
}

TEST(ServiceCallers, EachSelectorIsForTheProgramAndUsersThatHaveAReasonToCallIt) {
    // The cases take the two made-up ids to differ from the test process's own effective user;
    // these assertions stop the test where that does not hold.
    ASSERT_NE(::geteuid(), desktopUser);
    ASSERT_NE(::geteuid(), outsider);
    const InstallationUsers users{root, desktopGroup};
    const std::string application(identifiers::application);
    const std::string extension(identifiers::extension);
    const std::string ledger(ledgerServiceName);
    const std::string rules = rulesServiceName();
    const std::string groupSuite = defaults::groupDefaultsServiceName;
    const std::string standard = defaults::standardDefaultsServiceName;

    const Selectors appLedger{selectors::usage, selectors::networkUsage, selectors::liveUsage,
                              selectors::trafficDetails, selectors::resetLedger};
    const Selectors appRules{selectors::publishBlockedRules, selectors::clearDomainHistory,
                             selectors::saveFilterConfiguration};
    const Selectors appGroup{group::setObject, group::removeObject, group::replaceObject};
    // The standard defaults service gives the app the group suite's three selectors plus
    // protectStandardDefaults.
    Selectors appStandard = appGroup;
    appStandard.insert(defaults::standardselectors::protectStandardDefaults);
    const Selectors extensionLedger{selectors::recordLedgerEvents, selectors::readBlockedRules,
                                    selectors::readBlockedRulesUnlessRevision};

    const struct {
        const char* who;
        codesign::PeerExamination peer;
        std::map<std::string, Selectors> callable; // services left out: nothing
    } cases[] = {
        {"the app, started by a desktop user",
         peer(application, desktopUser, true),
         {{ledger, appLedger}, {rules, appRules}, {groupSuite, appGroup}, {standard, appStandard}}},
        {"the app, started by root",
         peer(application, root, false),
         {{ledger, appLedger}, {rules, appRules}, {groupSuite, appGroup}, {standard, appStandard}}},
        {"the app, started by a user who is not one of the installation's",
         peer(application, outsider, false),
         {}},
        {"the extension, root's", peer(extension, root, false), {{ledger, extensionLedger}}},
        {"the extension's program, started by a desktop user", peer(extension, desktopUser, true), {}},
        {"halvern-ctl, started by a desktop user", peer(application + ".ctl", desktopUser, true), {}},
        {"the helper's program, root's", peer(std::string(identifiers::helper), root, false), {}},
        {"the app's identifier under another team", peer(application, desktopUser, true, "ZZZZZZZZZZ"), {}},
    };
    // One entry per service; the cases name four: ledger, rules, group defaults and standard
    // defaults.
    const auto services = helperServiceCallers(users);
    ASSERT_EQ(services.size(), 4u);
    for (const auto& test : cases) {
        for (const auto& service : services) {
            SCOPED_TRACE(std::string(test.who) + " on " + service.serviceName);
            // A service left out of a case's map expects the empty set, so the outsider's app,
            // with an empty map, must be refused on all four services.
            const auto expected = test.callable.count(service.serviceName) != 0
                                      ? test.callable.at(service.serviceName)
                                      : Selectors{};
            EXPECT_EQ(xpc::callableSelectors(service.callers, test.peer), expected);
        }
    }

    // Every selector a service answers is someone's to call, and nothing bound is outside what it answers.
    for (const auto& service : services) {
        // Unions every caller's selectors for the service, so one equality check below catches
        // both a selector nobody may call and a binding to a name the interface does not answer.
        Selectors bound;
        for (const auto& caller : service.callers) {
            bound.insert(caller.selectors.begin(), caller.selectors.end());
        }
        const auto names = interfaceOf(service.serviceName).selectorNames();
        EXPECT_EQ(bound, Selectors(names.begin(), names.end())) << service.serviceName;
        // callersOf, asked for one service by name, must yield as many callers as the full list
        // holds for it.
        EXPECT_EQ(callersOf(service.serviceName, users).size(), service.callers.size());
    }
}

TEST(ServiceCallers, APeerThatFailedItsCheckIsNoCaller) {
    auto failed = peer(std::string(identifiers::application), root, false);
    // Only the outcome differs from root's app, which the first test admits on all four services,
    // so an empty result on each shows the failed check alone shuts it out.
    failed.outcome = codesign::PeerCheck::fails;
    for (const auto& service : helperServiceCallers({root, desktopGroup})) {
        EXPECT_TRUE(xpc::callableSelectors(service.callers, failed).empty()) << service.serviceName;
    }
}

} // namespace
} // namespace halvern::trafficbridge
