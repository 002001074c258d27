/*
 * Fakes for the helper bridge and the identity resolver, plus the fixture that runs a real
 * AppProxyProvider inside an in-process FilterHost. The provider gets its rule reads, event
 * deliveries and identity lookups only through the Dependencies that FakeHelper::dependencies
 * builds, so tests steer it by editing FakeHelper fields under its mutex and by scripting
 * FakeResolver per token. Tests drive time through the TestClock and call settle or pass so that
 * queued work finishes before they check results.
 */
#include "extension/provider/tests/ProviderFixture.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace halvern::testing {

// The revision and the served revision are both new random values, so a poll that names the
// previous served revision is never answered as unchanged.
void FakeHelper::publish(const std::vector<std::string>& blocked, const TrafficHistoryPolicy& policy) {
    TrafficAccessRules rules;
    rules.revision = Uuid::random();
    rules.blockedIdentifiers = blocked;
    rules.historyPolicy = policy;
    rules.servedRevision = Uuid::random().text();
    std::lock_guard lock(mutex);
    document = json::encode(rules);
}

// Requires an earlier publish: value() throws when no document is served. The decoded rules keep
// their revision, and only servedRevision is replaced.
void FakeHelper::restart() {
    std::lock_guard lock(mutex);
    auto rules = json::decode<TrafficAccessRules>(document.value());
    rules->servedRevision = Uuid::random().text();
    document = json::encode(*rules);
}

bridge::RulesAnswer FakeHelper::answerFor(const std::string& namedRevision) {
    lastNamedRevision = namedRevision;
    const auto served = document ? json::decode<TrafficAccessRules>(*document) : std::nullopt;
    // An empty named revision never matches, so a first poll always gets the document, or nil when
    // nothing is published.
    if (!namedRevision.empty() && served && served->servedRevision == namedRevision) {
        ++unchangedAnswers;
        return bridge::RulesAnswer{true, std::nullopt};
    }
    bridge::RulesAnswer answer;
    if (document) {
        ++documentsSent;
        answer.document.emplace(document->begin(), document->end());
    }
    return answer;
}

// Answers are computed when this runs, from the document served now, not from the one served when
// each read was held.
void FakeHelper::answerHeldReads() {
    std::vector<bridge::RulesAnswerReply> replies;
    std::vector<bridge::RulesAnswer> answers;
    {
        std::lock_guard lock(mutex);
        replies = std::exchange(heldReads, {});
        for (const auto& named : std::exchange(namedRevisions, {})) {
            answers.push_back(answerFor(named));
        }
    }
    // Replies run outside the lock because a reply that starts another read would otherwise
    // deadlock on the non-recursive mutex in readRules.
    for (std::size_t index = 0; index < replies.size(); ++index) {
        replies[index](answers[index]);
    }
}

AppProxyProvider::Dependencies FakeHelper::dependencies(FakeResolver& resolver) {
    AppProxyProvider::Dependencies made;
    // Reads are counted whether they are answered at once or held.
    made.readRules = [this](const std::string& namedRevision, bridge::RulesAnswerReply reply) {
        bridge::RulesAnswer answer;
        {
            std::lock_guard lock(mutex);
            ++reads;
            // While holdReads is set, the reply and its named revision are queued at matching
            // indexes so that answerHeldReads can pair them later.
            if (holdReads) {
                heldReads.push_back(std::move(reply));
                namedRevisions.push_back(namedRevision);
                return;
            }
            answer = answerFor(namedRevision);
        }
        reply(std::move(answer));
    };
    made.deliverEvents = [this](std::vector<std::uint8_t> data, bridge::DeliveryReply reply) {
        auto batch = json::decode<std::vector<TrafficAccountingEvent>>(std::string(data.begin(), data.end()));
        bool ok = false;
        {
            std::lock_guard lock(mutex);
            // A batch that fails to decode is still listed in deliveries, as an empty batch, and
            // is refused with the helper-unavailable error, the same as when acceptsEvents is
            // false.
            deliveries.push_back(batch.value_or(std::vector<TrafficAccountingEvent>{}));
            ok = acceptsEvents && batch;
            if (ok) {
                recorded.insert(recorded.end(), batch->begin(), batch->end());
            }
        }
        if (ok) {
            reply(true, std::nullopt);
        } else {
            reply(false, bridge::helperUnavailableError());
        }
    };
    // The resolver is captured by reference, so it must outlive the provider. The confirmed-owner
    // lookup argument is ignored.
    made.lookUpIdentity = [&resolver](std::span<const std::uint8_t> token,
                                      const ProcessIdentityResolver::FailureCallback& failed,
                                      const ProcessIdentityResolver::ConfirmedOwnerLookup&) {
        return resolver.lookUp(token, failed);
    };
    return made;
}

// A missing identity is stored as an explicit nullopt. lookUp then returns nothing and reports the
// token's failure, or the default guest failure.
void FakeResolver::answer(const TokenBytes& token, std::optional<TrafficSourceIdentity> identity,
                          std::optional<UniversalOwnershipCandidate> candidate) {
    std::lock_guard lock(mutex);
    if (identity) {
        answers[token] = ProcessIdentityResolution{*identity, std::move(candidate)};
    } else {
        answers[token] = std::nullopt;
    }
}

void FakeResolver::failWith(const TokenBytes& token, IdentityLookupFailure failure) {
    std::lock_guard lock(mutex);
    answers[token] = std::nullopt;
    failures[token] = std::move(failure);
}

void FakeResolver::hold(const TokenBytes& token) {
    std::lock_guard lock(mutex);
    held.insert(token);
}

void FakeResolver::release(const TokenBytes& token) {
    {
        std::lock_guard lock(mutex);
        held.erase(token);
    }
    changed.notify_all();
}

// callCounts[token] inserts a zero entry for a token that has not been looked up yet.
bool FakeResolver::waitUntilCalled(const TokenBytes& token) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return callCounts[token] > 0; });
}

int FakeResolver::calls(const TokenBytes& token) {
    std::lock_guard lock(mutex);
    return callCounts[token];
}

// The answer and the failure are read before any hold, so a change made while the lookup is held
// does not affect this call.
std::optional<ProcessIdentityResolution>
FakeResolver::lookUp(std::span<const std::uint8_t> bytes,
                     const ProcessIdentityResolver::FailureCallback& failed) {
    const TokenBytes token(bytes.begin(), bytes.end());
    std::unique_lock lock(mutex);
    // The call is counted, and waiters are notified, before the hold wait. This lets
    // waitUntilCalled return for a lookup that is still held.
    ++callCounts[token];
    const auto found = answers.find(token);
    const auto answer = found == answers.end() ? std::optional<ProcessIdentityResolution>() : found->second;
    const auto failure = failures.find(token);
    const IdentityLookupFailure why =
        failure != failures.end() ? failure->second
                                  : IdentityLookupFailure{IdentityLookupFailure::Stage::guest,
                                                          codesign::Status::noSuchGuest, std::nullopt};
    changed.notify_all();
    changed.wait(lock, [&] { return !held.contains(token); });
    lock.unlock();
    // The failure callback runs outside the lock, and only when there is no answer. A token with
    // no scripted answer at all fails with the guest/noSuchGuest default.
    if (!answer && failed) {
        failed(why);
    }
    return answer;
}

// Writes the uid (1000), pid and version at byte offsets 4, 20 and 28, in host byte order. All
// other bytes stay zero.
TokenBytes auditToken(std::uint32_t pid, std::uint32_t version) {
    TokenBytes token(32, 0);
    const std::uint32_t uid = 1000;
    std::memcpy(token.data() + 4, &uid, 4);
    std::memcpy(token.data() + 20, &pid, 4);
    std::memcpy(token.data() + 28, &version, 4);
    return token;
}

TrafficSourceIdentity appIdentity(const std::string& signingIdentifier) {
    TrafficSourceIdentity identity;
    identity.signingIdentifier = signingIdentifier;
    identity.executablePath = "/opt/" + signingIdentifier;
    return identity;
}

netfilter::FlowRef makeFlow(const std::optional<TokenBytes>& appToken,
                            const std::optional<TokenBytes>& processToken,
                            const std::optional<std::string>& hostname) {
    auto flow = std::make_shared<netfilter::SocketFlow>();
    flow->identifier = Uuid::random();
    flow->sourceAppAuditToken = appToken;
    flow->sourceProcessAuditToken = processToken;
    flow->remoteHostname = hostname;
    flow->remoteEndpoint = netfilter::HostEndpoint{"93.184.216.34", "443"};
    return flow;
}

std::vector<netfilter::VerdictChange> waitForChanges(netfilter::FilterHost& host, std::size_t count) {
    // The host gives no signal for a verdict change: it is looked for until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<netfilter::VerdictChange> all;
    while (true) {
        auto taken = host.takeEvents();
        all.insert(all.end(), taken.begin(), taken.end());
        // takeEvents drains everything pending, so the result can hold more than count entries. At
        // the deadline it returns whatever has arrived, possibly fewer.
        if (all.size() >= count || std::chrono::steady_clock::now() > deadline) {
            return all;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

netfilter::NewFlowVerdict reportingVerdict(netfilter::NewFlowVerdict::Kind kind) {
    netfilter::NewFlowVerdict verdict{kind};
    verdict.setShouldReport(true);
    verdict.setStatisticsReportFrequency(netfilter::ReportFrequency::medium);
    return verdict;
}

// The host's factory always hands back this same provider. The helper and resolver are members
// built before this body runs, so the dependencies point at live objects.
ProviderFixture::ProviderFixture() {
    provider = AppProxyProvider::create(helper.dependencies(resolver));
    host = netfilter::FilterHost::create([p = provider] { return p; });
}

ProviderFixture::~ProviderFixture() {
    // Settling after the stop lets work queued by the stop finish before the members are
    // destroyed.
    host->stopFilter(netfilter::StopReason::userInitiated);
    settle();
}

void ProviderFixture::start() {
    host->startFilter();
    settle();
}

void ProviderFixture::settle() {
    // Work on one queue may submit work to another: a few rounds reach the end of every chain.
    for (int round = 0; round < 3; ++round) {
        // Passing false while lookups are held keeps this wait from blocking on a lookup that
        // FakeResolver is holding back.
        provider->waitUntilIdle(!lookupsHeld);
        host->waitForReports();
    }
}

void ProviderFixture::pass(double seconds) {
    // Settling first means work that is already pending runs before the clock moves. Settling
    // again lets the timers that fired finish their work.
    settle();
    clock.advance(seconds);
    settle();
}

void ProviderFixture::publish(const std::vector<std::string>& blocked, const TrafficHistoryPolicy& policy) {
    helper.publish(blocked, policy);
    pass(AppProxyProvider::pollInterval);
}

void ProviderFixture::report(const netfilter::FlowRef& flow, std::int64_t in, std::int64_t out, bool closed) {
    host->report(flow->identifier,
                 closed ? netfilter::ReportEvent::flowClosed : netfilter::ReportEvent::statistics, in, out);
}

std::vector<netfilter::VerdictChange> ProviderFixture::waitForChanges(std::size_t count) {
    return testing::waitForChanges(*host, count);
}

std::vector<TrafficAccountingEvent> ProviderFixture::delivered() {
    // Passing flushDelay lets pending events flush to the helper. Clearing deliveries means each
    // call returns only the batches sent since the previous call.
    pass(TrafficBridgeClient::flushDelay);
    std::lock_guard lock(helper.mutex);
    std::vector<TrafficAccountingEvent> all;
    for (const auto& batch : helper.deliveries) {
        all.insert(all.end(), batch.begin(), batch.end());
    }
    helper.deliveries.clear();
    return all;
}

} // namespace halvern::testing
