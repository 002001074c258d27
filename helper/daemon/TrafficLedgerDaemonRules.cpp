/*
 * Accepts blocked-identifier publications, writes them to the rules file and serves them back to
 * pollers. publishBlockedRules checks size and shape on the caller's thread, then moves to
 * rulesQueue, where publishRules writes the file and drops the cached reply. When the history
 * policy changes, the details file is rewritten on queue, and the confirmation comes back to
 * rulesQueue to clear hasPendingHistoryPolicy. Reads go through rulesAnswer on rulesQueue, which
 * keeps one encoded reply and its servedRulesRevision until the next publication, so a poller
 * holding that revision is told nothing changed.
 */
#include "foundation/Text.h"
#include "helper/daemon/PublishedTrafficRules.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"

#include <algorithm>

namespace halvern {
namespace {

// Each identifier once (canonically equivalent texts are one), in ascending order of their
// canonical form: byte order for ASCII identifiers.
std::vector<std::string> uniqueSorted(std::vector<std::string> identifiers) {
    // Each canonical form is paired with its original text, so the text that survives is one the
    // caller gave, not its canonical form.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(identifiers.size());
    for (auto& identifier : identifiers) {
        auto canonical = text::canonicalForm(identifier);
        keyed.emplace_back(std::move(canonical), std::move(identifier));
    }
    // A stable sort followed by unique keeps the first of each equal group, which is the earliest
    // in input order: ["b", "a", "b"] becomes ["a", "b"].
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [canonical, identifier] : keyed) {
        out.push_back(std::move(identifier));
    }
    return out;
}

} // namespace

void TrafficLedgerDaemon::publishBlockedRules(std::string payload, BooleanReply reply) {
    // The size comes first, so that an oversized payload is never parsed.
    if (!isAcceptableRulePublicationSize(payload.size())) {
        reply(false);
        return;
    }
    std::optional<TrafficHistoryPolicy> policy;
    std::vector<std::string> identifiers;
    // The full publication form is tried before the bare array. A publication with an invalid
    // policy is refused outright rather than tried as a bare list.
    if (auto publication = json::decode<TrafficRulePublication>(payload)) {
        if (!publication->historyPolicy.isValid()) {
            reply(false);
            return;
        }
        policy = publication->historyPolicy;
        identifiers = std::move(publication->blockedIdentifiers);
    } else if (auto bare = json::decode<std::vector<std::string>>(payload)) {
        // A bare list keeps the policy in force.
        identifiers = std::move(*bare);
    } else {
        reply(false);
        return;
    }
    if (!areAcceptableBlockedIdentifiers(identifiers)) {
        reply(false);
        return;
    }
    rulesQueue.async(
        [self = shared_from_this(), policy, identifiers = std::move(identifiers),
         reply = std::move(reply)]() mutable { self->publishRules(policy, std::move(identifiers), reply); });
}

void TrafficLedgerDaemon::publishRules(const std::optional<TrafficHistoryPolicy>& publishedPolicy,
                                       std::vector<std::string> identifiers, const BooleanReply& reply) {
    // Without a published policy, the one already in force is written again, so the file always
    // carries a policy.
    const auto policy = publishedPolicy.value_or(publishedHistoryPolicy);
    // Every publication gets a new random revision, even when its identifiers and policy match the
    // previous one.
    const PublishedTrafficRules rules{Uuid::random(), uniqueSorted(std::move(identifiers)), policy};
    const auto text = json::encode(rules);
    if (!text) {
        log.error("Could not publish system access rules: {}", "the rules cannot be encoded");
        reply(false);
        return;
    }
    // The extension ignores a rules reply above this size, so such rules would never be enforced.
    const auto served = json::encode(TrafficAccessRules{TrafficAccessRules::currentSchemaVersion,
                                                        rules.revision, rules.blockedIdentifiers,
                                                        rules.historyPolicy, Uuid::random().text()});
    // The check runs before the file is written, so an oversized set of rules never replaces the
    // stored one.
    if (!served || served->size() > TrafficRulePublication::maximumBytes) {
        reply(false);
        return;
    }
    const auto written = writeWhole(rulesURL(), *text);
    if (!written) {
        log.error("Could not publish system access rules: {}", written.errorDescription());
        reply(false);
        return;
    }
    // Clearing the cached reply makes the next read build a new served revision, so pollers
    // holding the old one receive the new rules.
    publishedRuleData = *text;
    servedRulesReply.reset();
    // An unchanged policy with nothing pending replies at once, without touching the details file.
    if (policy == publishedHistoryPolicy && !hasPendingHistoryPolicy) {
        reply(true);
        return;
    }
    // The flag stays set until confirmAppliedHistoryPolicy runs, so a later publication of the
    // same policy retries the details change if this one does not take effect.
    publishedHistoryPolicy = policy;
    hasPendingHistoryPolicy = true;
    // The reply is deferred until the details file has been changed, and carries whether it was.
    queue.async(
        [self = shared_from_this(), policy, reply] { self->applyPendingHistoryPolicy(policy, reply); });
}

void TrafficLedgerDaemon::applyPendingHistoryPolicy(const TrafficHistoryPolicy& policy,
                                                    const BooleanReply& reply) {
    const double now = dispatch::wallNow();
    changeDetailsFile(DetailsChange{
        [policy, now](TrafficDetailDocument& document) { document.apply(policy, now); },
        [self = shared_from_this(), policy, reply](bool changed) {
            if (changed) {
                self->rulesQueue.async([self, policy] { self->confirmAppliedHistoryPolicy(policy); });
            }
            reply(changed);
        }});
}

void TrafficLedgerDaemon::confirmAppliedHistoryPolicy(const TrafficHistoryPolicy& policy) {
    // A newer publication may have replaced the policy in the meantime. Clearing only on a match
    // keeps that newer one pending.
    if (publishedHistoryPolicy == policy) {
        hasPendingHistoryPolicy = false;
    }
}

void TrafficLedgerDaemon::readBlockedRules(DataReply reply) {
    // An empty held revision never counts as served, so this always yields the full rules
    // document.
    readBlockedRulesUnlessRevision(
        std::string(), [reply = std::move(reply)](RulesAnswer answer) { reply(std::move(answer.document)); });
}

void TrafficLedgerDaemon::readBlockedRulesUnlessRevision(std::string heldRevision, RulesReply reply) {
    // Polled several times a second and mostly answered that nothing changed: on this thread when the rules
    // are free, rather than on another woken for it.
    std::optional<RulesAnswer> answer;
    // trySync runs the answer inline only when rulesQueue is free. Otherwise the work goes to the
    // queue, and the reply comes from there.
    if (rulesQueue.trySync([&] { answer = rulesAnswer(heldRevision); })) {
        reply(std::move(*answer));
        return;
    }
    rulesQueue.async([self = shared_from_this(), heldRevision = std::move(heldRevision),
                      reply = std::move(reply)] { reply(self->rulesAnswer(heldRevision)); });
}

bool TrafficLedgerDaemon::servesRevisionNow(const std::string& heldRevision) {
    bool served = false;
    // When rulesQueue is busy, the answer is false, as if the revision were not served.
    rulesQueue.trySync([&] { served = isServedRevision(heldRevision); });
    return served;
}

bool TrafficLedgerDaemon::isServedRevision(const std::string& heldRevision) const {
    // Before any reply is cached, nothing is served; after each publication, only the revision
    // minted by the next read matches.
    return servedRulesReply && !heldRevision.empty() && heldRevision == servedRulesRevision;
}

TrafficLedgerDaemon::RulesAnswer TrafficLedgerDaemon::rulesAnswer(const std::string& heldRevision) {
    if (isServedRevision(heldRevision)) {
        return RulesAnswer{true, std::nullopt};
    }
    return RulesAnswer{false, publishedRulesReply()};
}

std::optional<std::string> TrafficLedgerDaemon::publishedRulesReply() {
    if (servedRulesReply) {
        return servedRulesReply;
    }
    // The stored text is decoded again each time the cache is empty, which happens after every
    // publication.
    auto stored = publishedRuleData ? json::decode<PublishedTrafficRules>(*publishedRuleData) : std::nullopt;
    if (!stored) {
        // Without a publication every answer has a revision of its own, and none is served again.
        return encodeRulesReply(std::nullopt, Uuid::random().text());
    }
    // A new served revision is minted only when the cache is rebuilt, so repeated polls between
    // publications share one revision.
    auto served = Uuid::random().text();
    servedRulesReply = encodeRulesReply(std::move(stored), served);
    servedRulesRevision = std::move(served);
    return servedRulesReply;
}

std::optional<std::string> TrafficLedgerDaemon::encodeRulesReply(std::optional<PublishedTrafficRules> stored,
                                                                 std::string servedRevision) const {
    TrafficAccessRules rules;
    if (stored) {
        rules.revision = stored->revision;
        rules.blockedIdentifiers = std::move(stored->blockedIdentifiers);
        // A stored policy that is not valid was never adopted; serve the one in force instead.
        rules.historyPolicy =
            stored->historyPolicy.isValid() ? stored->historyPolicy : publishedHistoryPolicy;
    } else {
        // With no stored rules, a random revision and the policy in force stand in, so the reply
        // still has the full shape.
        rules.revision = Uuid::random();
        rules.historyPolicy = publishedHistoryPolicy;
    }
    rules.servedRevision = std::move(servedRevision);
    return json::encode(rules);
}

} // namespace halvern
