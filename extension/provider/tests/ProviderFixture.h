#pragma once

#include "extension/provider/AppProxyProvider.h"
#include "platform/dispatch/Clock.h"
#include "platform/netfilter/FilterHost.h"
#include "shared/records/TrafficAccessRules.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern::testing {

// The helper as the provider sees it: it serves a rules document and takes (or refuses) batches of events. A
// read that names the served revision of the document it would get is answered that nothing changed.
struct FakeHelper {
    std::mutex mutex;
    std::optional<std::string> document;                         // what a rule read gets; none: nil
    bool holdReads = false;                                      // keep reads unanswered until answered
    std::vector<bridge::RulesAnswerReply> heldReads;             // behind mutex
    std::vector<std::string> namedRevisions;                     // behind mutex: what held reads named
    int reads = 0;                                               // behind mutex
    int documentsSent = 0;                                       // behind mutex
    int unchangedAnswers = 0;                                    // behind mutex
    std::string lastNamedRevision;                               // behind mutex
    bool acceptsEvents = true;                                   // behind mutex
    std::vector<std::vector<TrafficAccountingEvent>> deliveries; // behind mutex: every batch sent
    std::vector<TrafficAccountingEvent> recorded;                // behind mutex: the batches accepted

    // Serves rules of this set and policy from now on, under a served revision of their own.
    void publish(const std::vector<std::string>& blocked,
                 const TrafficHistoryPolicy& policy = TrafficHistoryPolicy::defaultPolicy());
    // Serves the same publication under a new served revision, as a helper that started again does.
    void restart();
    void answerHeldReads();
    // The answer to a read that names this revision; behind mutex.
    bridge::RulesAnswer answerFor(const std::string& namedRevision);
    AppProxyProvider::Dependencies dependencies(class FakeResolver& resolver);
};

// Identity lookups that answer what the test said when they were called, optionally held back until
// released.
class FakeResolver {
public:
    void answer(const TokenBytes& token, std::optional<TrafficSourceIdentity> identity,
                std::optional<UniversalOwnershipCandidate> candidate = std::nullopt);
    // Fails the token's lookups with this failure (by default a process that ended before it was looked up).
    void failWith(const TokenBytes& token, IdentityLookupFailure failure);
    void hold(const TokenBytes& token);
    void release(const TokenBytes& token);
    int calls(const TokenBytes& token);
    // Returns once a lookup of the token has been called (and may be held): true, or false when none was
    // within a generous deadline.
    bool waitUntilCalled(const TokenBytes& token);

    std::optional<ProcessIdentityResolution> lookUp(std::span<const std::uint8_t> token,
                                                    const ProcessIdentityResolver::FailureCallback& failed);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<TokenBytes, std::optional<ProcessIdentityResolution>, TokenBytesHash>
        answers;                                                    // behind mutex
    std::unordered_map<TokenBytes, IdentityLookupFailure, TokenBytesHash> failures; // behind mutex
    std::unordered_set<TokenBytes, TokenBytesHash> held;            // behind mutex
    std::unordered_map<TokenBytes, int, TokenBytesHash> callCounts; // behind mutex
};

// A 32-byte audit token naming `pid`.
TokenBytes auditToken(std::uint32_t pid, std::uint32_t version = 1);

TrafficSourceIdentity appIdentity(const std::string& signingIdentifier);

// A socket flow to 93.184.216.34 with these tokens and host name.
netfilter::FlowRef makeFlow(const std::optional<TokenBytes>& appToken,
                            const std::optional<TokenBytes>& processToken,
                            const std::optional<std::string>& hostname = std::nullopt);

// A provider run by an in-process host under a test clock and a temporary root.
class ProviderFixture : public ::testing::Test {
protected:
    ProviderFixture();
    ~ProviderFixture() override;

    // Starts the filter; the start's own rule read is answered.
    void start();
    // Lets the given time pass, then waits until the provider, the host and delivery are idle.
    void pass(double seconds);
    // Publishes a rule set and lets one poll take it.
    void publish(const std::vector<std::string>& blocked,
                 const TrafficHistoryPolicy& policy = TrafficHistoryPolicy::defaultPolicy());
    void settle();

    netfilter::NewFlowVerdict open(const netfilter::FlowRef& flow) { return host->newFlow(flow); }
    void report(const netfilter::FlowRef& flow, std::int64_t in, std::int64_t out, bool closed = false);
    std::vector<netfilter::VerdictChange> changes() { return host->takeEvents(); }
    // The verdict changes since the last call, once there are at least `count` (or a generous deadline
    // passed).
    std::vector<netfilter::VerdictChange> waitForChanges(std::size_t count);
    // Everything delivery has handed the helper, accepted or not, in order.
    std::vector<TrafficAccountingEvent> delivered();

    // While a lookup is held, waiting for idle queues leaves the lookups out.
    bool lookupsHeld = false;
    TemporaryRoot root;
    dispatch::TestClock clock;
    FakeHelper helper;
    FakeResolver resolver;
    std::shared_ptr<AppProxyProvider> provider;
    std::shared_ptr<netfilter::FilterHost> host;
};

netfilter::NewFlowVerdict reportingVerdict(netfilter::NewFlowVerdict::Kind kind);

// The host's verdict changes from now, once there are at least `count` (or a generous deadline passed).
std::vector<netfilter::VerdictChange> waitForChanges(netfilter::FilterHost& host, std::size_t count);

} // namespace halvern::testing
