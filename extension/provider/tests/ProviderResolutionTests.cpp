#include "extension/provider/tests/ProviderFixture.h"
#include "platform/codesign/AuditToken.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/support/CapturedLog.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

using Kind = netfilter::NewFlowVerdict::Kind;
using netfilter::VerdictChange;

using ProviderResolutionTests = ProviderFixture;

TEST_F(ProviderResolutionTests, ATimedOutResolutionDecidesAsUnidentifiedAndALateSuccessIsStillCached) {
    start();
    publish({"com.example.slow"});
    const auto token = auditToken(800);
    resolver.answer(token, appIdentity("com.example.slow"));
    resolver.hold(token);
    lookupsHeld = true;
    const auto flow = makeFlow(token, token);
    EXPECT_EQ(open(flow).kind, Kind::pause);
    resolver.waitUntilCalled(token);

    pass(AppProxyProvider::identityTimeout);
    EXPECT_EQ(changes(), (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, true}}))
        << "not told in time, it is refused while a rule holds";
    report(flow, 300, 30);
    resolver.release(token);
    lookupsHeld = false;
    settle();
    EXPECT_TRUE(changes().empty()) << "the flow keeps the verdict it got";
    EXPECT_TRUE(delivered().empty()) << "nothing of it passed";

    // Past the 2-second life of the time-out's entry, the identity the late lookup found decides at once.
    pass(AppProxyProvider::unresolvedLifetime + 1);
    EXPECT_EQ(open(makeFlow(token, token)), reportingVerdict(Kind::drop));
    EXPECT_EQ(resolver.calls(token), 1);
    EXPECT_TRUE(provider->observedOwners().observations.contains("com.example.slow"));
}

TEST_F(ProviderResolutionTests, OnlyALookupOvertakenByItsTimeOutLeavesItsIdentityBehindWhenItEndsLate) {
    struct Case {
        const char* what;
        std::string identity;
        bool timedOut; // its time-out settles the resolution
        bool stopped;  // then the filter stops and starts again
        bool newer;    // a newer resolution of the token begins, and fails, before the lookup ends
        bool kept;     // the late identity is cached and recorded
    };
    const std::vector<Case> cases = {
        {"overtaken by its time-out", "com.example.late", true, false, false, true},
        {"overtaken by its time-out, the token's newer resolution failing", "com.example.later", true, false,
         true, true},
        {"overtaken by its time-out, then the filter stopped", "com.example.stopped", true, true, false,
         false},
        {"its entry emptied by a stop, then replaced by a newer resolution", "com.example.replaced", false,
         true, true, false},
    };
    start();
    publish({"com.example.late", "com.example.later", "com.example.stopped", "com.example.replaced"});
    std::uint32_t pid = 850;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto token = auditToken(++pid);
        resolver.answer(token, appIdentity(c.identity));
        resolver.hold(token);
        lookupsHeld = true;
        EXPECT_EQ(open(makeFlow(token, token)).kind, Kind::pause);
        resolver.waitUntilCalled(token);
        if (c.timedOut) {
            pass(AppProxyProvider::identityTimeout);
        }
        if (c.stopped) {
            host->stopFilter(netfilter::StopReason::userInitiated);
            start();
        }
        const auto newer = makeFlow(token, token);
        if (c.newer) {
            pass(AppProxyProvider::unresolvedLifetime);
            resolver.answer(token, std::nullopt);
            EXPECT_EQ(open(newer).kind, Kind::pause);
        }
        changes();
        resolver.release(token);
        lookupsHeld = false;
        settle();

        if (c.newer) {
            // Blocked as the identity found before it, or refused as unidentified: dropped either way.
            EXPECT_EQ(changes(),
                      (std::vector<VerdictChange>{{newer->identifier, VerdictChange::Kind::resume, true}}))
                << "the newer resolution's failure keeps an identity found before it";
        }
        EXPECT_EQ(provider->observedOwners().observations.contains(c.identity), c.kept);
        pass(AppProxyProvider::unresolvedLifetime);
        EXPECT_EQ(open(makeFlow(token, token)),
                  c.kept ? reportingVerdict(Kind::drop) : netfilter::NewFlowVerdict::pauseVerdict());
        settle();
        changes();
    }
}

TEST_F(ProviderResolutionTests, AHeldUpLookupHoldsUpNoOtherProcessesVerdict) {
    start();
    publish({"com.example.blocked"});
    const auto slow = auditToken(805);
    resolver.answer(slow, appIdentity("com.example.slow"));
    resolver.hold(slow);
    lookupsHeld = true;
    EXPECT_EQ(open(makeFlow(slow, slow)).kind, Kind::pause);
    ASSERT_TRUE(resolver.waitUntilCalled(slow));

    const auto blocked = auditToken(806);
    resolver.answer(blocked, appIdentity("com.example.blocked"));
    const auto flow = makeFlow(blocked, blocked);
    EXPECT_EQ(open(flow).kind, Kind::pause);
    EXPECT_EQ(waitForChanges(1),
              (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, true}}))
        << "the blocked application is decided while the other lookup is still held";
    resolver.release(slow);
    lookupsHeld = false;
    settle();
}

TEST_F(ProviderResolutionTests, ALookupWhoseResolutionWasSettledBeforeItBeganIsNeverRun) {
    start();
    // Lookups held on every lane, and one more waiting for a lane.
    std::vector<TokenBytes> held;
    for (std::uint32_t pid = 810; held.size() < IdentityLookupLanes::laneCount; ++pid) {
        held.push_back(auditToken(pid));
        resolver.answer(held.back(), appIdentity("com.example.held"));
        resolver.hold(held.back());
    }
    lookupsHeld = true;
    for (const auto& token : held) {
        open(makeFlow(token, token));
        ASSERT_TRUE(resolver.waitUntilCalled(token));
    }
    const auto waiting = auditToken(819);
    resolver.answer(waiting, appIdentity("com.example.waiting"));
    open(makeFlow(waiting, waiting));
    pass(AppProxyProvider::identityTimeout);
    for (const auto& token : held) {
        resolver.release(token);
    }
    lookupsHeld = false;
    settle();
    EXPECT_EQ(resolver.calls(held.front()), 1);
    EXPECT_EQ(resolver.calls(waiting), 0);
}

TEST_F(ProviderResolutionTests, AFailedLookupDecidesAsUnidentifiedForItsShortLife) {
    start();
    publish({"com.example.app"});
    const auto token = auditToken(820);
    resolver.answer(token, std::nullopt);
    const auto flow = makeFlow(std::nullopt, token);
    EXPECT_EQ(open(flow).kind, Kind::pause);
    settle();
    EXPECT_EQ(changes(), (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, true}}))
        << "refused while a rule holds";
    report(flow, 5, 5, true);
    EXPECT_TRUE(delivered().empty());

    EXPECT_EQ(open(makeFlow(std::nullopt, token)), reportingVerdict(Kind::drop)) << "cached";
    settle();
    EXPECT_EQ(resolver.calls(token), 1);
    pass(AppProxyProvider::unresolvedLifetime);
    open(makeFlow(std::nullopt, token));
    settle();
    EXPECT_EQ(resolver.calls(token), 2) << "a failure is tried again after 2 seconds";
}

// A refusal for want of an identity says in the log which program could not be identified and why, in words;
// however many lookups fail, only a few lines a minute say so, and the filter's stop counts every failed
// lookup and every flow it left unidentified.
TEST_F(ProviderResolutionTests, FailedLookupsAreLoggedByProgramAndReasonWithinBoundsAndCountedAtTheStop) {
    CapturedLog log;
    start();
    publish({"com.example.blocked"});
    const auto linesSaying = [&](std::string_view text) {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    using Stage = IdentityLookupFailure::Stage;
    const auto notInView = [](const std::string& program) {
        return IdentityLookupFailure{Stage::staticCode, codesign::Status::codeNotLocated, program};
    };
    std::uint32_t pid = 900;
    // A flow of a new process whose lookup fails so; its token.
    const auto failingFlow = [&](const IdentityLookupFailure& failure) {
        const auto token = auditToken(pid++);
        resolver.failWith(token, failure);
        EXPECT_EQ(open(makeFlow(std::nullopt, token)).kind, Kind::pause);
        return token;
    };

    const auto first = failingFlow(notInView("/tmp/curl"));
    settle();
    EXPECT_EQ(changes().size(), 1u) << "refused";
    auto failed = linesSaying("Identity lookup failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(
        failed[0].find("Identity lookup failed: cannot identify /tmp/curl: no such file in the filter's view "
                       "of the files (stage=static-code:-67015 appPID=0 processPID=900"),
        std::string::npos)
        << failed[0];
    EXPECT_EQ(open(makeFlow(std::nullopt, first)), reportingVerdict(Kind::drop)) << "by the cached failure";

    // A flood: one program run again and again, and many programs.
    for (int run = 0; run < 30; ++run) {
        failingFlow(notInView("/tmp/curl"));
    }
    for (int program = 0; program < 15; ++program) {
        failingFlow(notInView("/tmp/tool-" + std::to_string(program)));
    }
    // And a process that ended before it was looked up, which has no path to tell.
    failingFlow({Stage::guest, codesign::Status::noSuchGuest, std::nullopt});
    settle();
    failed = linesSaying("Identity lookup failed");
    EXPECT_EQ(failed.size(), IdentityFailureLogLimit::linesPerWindow)
        << "one line for each program, up to the bound";

    // A minute later the program is told again. Each line says how many failures were not logged since the
    // one before it: in all, every failure of the flood beyond the lines it got.
    pass(IdentityFailureLogLimit::window);
    failingFlow({Stage::guest, codesign::Status::noSuchGuest, std::nullopt});
    settle();
    failed = linesSaying("Identity lookup failed");
    ASSERT_EQ(failed.size(), IdentityFailureLogLimit::linesPerWindow + 1);
    EXPECT_NE(
        failed.back().find("cannot identify the program of pid 947: the process ended or ran another program "
                           "before it was looked up (stage=audit-guest:-67001"),
        std::string::npos)
        << failed.back();
    std::uint64_t notLogged = 0;
    constexpr std::string_view countEnds = " failed lookups before it were not logged";
    for (const auto& line : failed) {
        if (line.ends_with(countEnds)) {
            const auto end = line.size() - countEnds.size();
            const auto begin = line.rfind("; ", end) + 2;
            notLogged += std::stoull(line.substr(begin, end - begin));
        }
    }
    EXPECT_EQ(notLogged, 30u + 16u - (IdentityFailureLogLimit::linesPerWindow - 1));

    // A flow without a token is the kernel host's to count (it found no sender), not a failed lookup's.
    open(makeFlow(std::nullopt, std::nullopt));
    host->stopFilter(netfilter::StopReason::userInitiated);
    settle();
    const auto stopped = linesSaying("content filter stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_NE(stopped[0].find(
                  "48 identity lookups failed, leaving 49 flows unidentified though their sender was found"),
              std::string::npos)
        << stopped[0];
}

TEST_F(ProviderResolutionTests, ARunningFlowWhoseSettledIdentityIsBlockedIsDropped) {
    start();
    const auto token = auditToken(830);
    resolver.answer(token, appIdentity("com.example.blocked"));
    resolver.hold(token);
    lookupsHeld = true;
    const auto running = makeFlow(token, token);
    const auto closed = makeFlow(token, token);
    EXPECT_EQ(open(running), reportingVerdict(Kind::allow));
    EXPECT_EQ(open(closed), reportingVerdict(Kind::allow));
    report(closed, 70, 7, true);
    publish({"com.example.blocked"});
    EXPECT_TRUE(changes().empty());
    resolver.release(token);
    lookupsHeld = false;
    settle();
    EXPECT_EQ(changes(),
              (std::vector<VerdictChange>{{running->identifier, VerdictChange::Kind::update, true}}))
        << "a flow that closed while it waited gets no verdict";
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u) << "but its bytes are charged to the settled identity";
    EXPECT_EQ(events[0].bundleIdentifier, "com.example.blocked");
    EXPECT_EQ(events[0].inbound, 70);
    EXPECT_EQ(provider->snapshot().trackedFlows, 0u) << "the dropped flow closed too";
}

TEST_F(ProviderResolutionTests, TheRegistryIsWrittenOnlyWhenALookupChangedIt) {
    start();
    TrafficSourceIdentity owned = appIdentity("com.example.helper");
    owned.owner = ApplicationOwner{"com.example.app", "/Applications/Example.app"};
    owned.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    ASSERT_TRUE(suite);

    const auto first = auditToken(840);
    resolver.answer(first, owned);
    open(makeFlow(first, first));
    settle();
    const auto stored = ObservedOwnerRegistry::readShared();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->observations.at("com.example.helper").owner, owned.owner);

    suite->removeObject(ObservedOwnerRegistry::defaultsKey);
    const auto repeat = auditToken(841);
    resolver.answer(repeat, owned);
    open(makeFlow(repeat, repeat));
    settle();
    EXPECT_FALSE(ObservedOwnerRegistry::readShared()) << "nothing new: nothing written";

    UniversalOwnershipCandidate candidate;
    candidate.processKey = "com.example.helper|/opt/com.example.helper";
    candidate.observedProcessIdentifier = "com.example.helper";
    candidate.observedExecutablePath = "/opt/com.example.helper";
    candidate.candidateOwner = ApplicationOwner{"com.example.app", "/Applications/Example.app"};
    candidate.confidencePercent = 60;
    const auto proposed = auditToken(842);
    resolver.answer(proposed, owned, candidate);
    open(makeFlow(proposed, proposed));
    settle();
    const auto written = ObservedOwnerRegistry::readShared();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->ownershipCandidates.contains(candidate.id()));
    EXPECT_TRUE(written->observations.contains("com.example.helper")) << "the whole registry is written";
}

TEST_F(ProviderResolutionTests, TheServiceOfAProgramIsSeenWhenItsFlowArrivesNotWhenItsLookupEnds) {
    start();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto real = codesign::AuditToken::forProcess(child);
    ASSERT_TRUE(real);
    const auto bytes = real->bytes();
    const TokenBytes token(bytes.begin(), bytes.end());
    resolver.answer(token, appIdentity("com.example.short-lived"));
    resolver.hold(token);
    lookupsHeld = true;
    open(makeFlow(token, token));
    resolver.waitUntilCalled(token);

    // The program ends, and is reaped, while its lookup is still under way.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    resolver.release(token);
    lookupsHeld = false;
    settle();

    const auto observation = provider->observedOwners().observations.at("com.example.short-lived");
    EXPECT_TRUE(observation.systemUnit || observation.seenOutsideSystemUnit.value_or(false))
        << "whether it ran in a system service was seen while it ran";
}

// A process looked up at its start: its first flow is decided by what that lookup found, under the rules in force
// when the flow comes, without a lookup of its own; a flow that comes while the lookup runs waits for that one;
// a lookup that found nothing leaves nothing, and the first flow looks up again. What was found is recorded
// only once a flow of the process comes.
TEST_F(ProviderResolutionTests, AProcessLookedUpAtItsStartWaitsForNoOtherLookup) {
    struct Case {
        const char* what;
        bool blockedAtStart; // the rules in force when it started block it
        bool blockedAtFlow;  // and those in force at its first flow
        bool found;          // the lookup finds who it is
        bool heldToFlow;     // the lookup is still running when the first flow comes
        Kind firstVerdict;   // the first flow's verdict
        int lookups;         // of its token, in all
    };
    const std::vector<Case> cases = {
        {"found, blocked", true, true, true, false, Kind::drop, 1},
        {"found, allowed", false, false, true, false, Kind::allow, 1},
        {"found, blocked by rules that came after", false, true, true, false, Kind::drop, 1},
        {"found, allowed by rules that came after", true, false, true, false, Kind::allow, 1},
        {"found while the flow waits", true, true, true, true, Kind::pause, 1},
        {"not found", true, true, false, false, Kind::pause, 2},
    };
    start();
    std::uint32_t pid = 900;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto token = auditToken(++pid);
        const std::string name = "com.example.early." + std::to_string(pid);
        const auto rules = [&](bool blocked) { return std::vector<std::string>{blocked ? name : "com.example.other"}; };
        publish(rules(c.blockedAtStart));
        resolver.answer(token, c.found ? std::optional(appIdentity(name)) : std::nullopt);
        if (c.heldToFlow) {
            resolver.hold(token);
            lookupsHeld = true;
        }
        host->processStarted(token, token, std::nullopt);
        if (c.heldToFlow) {
            ASSERT_TRUE(resolver.waitUntilCalled(token));
        }
        settle();
        EXPECT_FALSE(provider->observedOwners().observations.contains(name))
            << "a program that has not sent is no observation";
        publish(rules(c.blockedAtFlow));

        const auto flow = makeFlow(token, token);
        EXPECT_EQ(open(flow).kind, c.firstVerdict);
        if (c.heldToFlow) {
            resolver.release(token);
            lookupsHeld = false;
            EXPECT_EQ(waitForChanges(1),
                      (std::vector<VerdictChange>{{flow->identifier, VerdictChange::Kind::resume, true}}));
        }
        settle();
        changes();
        EXPECT_EQ(resolver.calls(token), c.lookups);
        EXPECT_EQ(provider->observedOwners().observations.contains(name), c.found);
        report(flow, 0, 0, true);
    }
}

} // namespace
} // namespace halvern::testing
