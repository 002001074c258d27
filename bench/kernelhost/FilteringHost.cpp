/*
 * Starts the helper through the bridge harness, publishes a rule set of 4,000 generated
 * identifiers plus the caller's, then launches the extension program with kernel and loopback
 * filtering and saves an enabled filter configuration naming it. Each step must succeed before the
 * next: the helper has to answer "YES" to the rules, and the extension's log has to hold the line
 * "Kernel host is filtering". When either fails, the relevant log goes to standard error and the
 * result is null.
 */
#include "bench/kernelhost/FilteringHost.h"

#include "platform/netfilter/FilterConfiguration.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Programs.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";

std::vector<std::string> manyIdentifiers() {
    std::vector<std::string> identifiers;
    for (int index = 0; index < 4000; ++index) {
        identifiers.push_back("com.example.blocked-application." + std::to_string(index));
    }
    return identifiers;
}

} // namespace

std::unique_ptr<FilteringHost> FilteringHost::start(const TemporaryRoot& root, const std::vector<std::string>& blocked) {
    auto host = std::make_unique<FilteringHost>(root);
    host->bridge.start();
    const BridgeClient app = host->bridge.client("app", applicationIdentity());
    const auto rules = root.path() / "rules.json";
    // The caller's identifiers are appended after the generated ones as given, so the helper
    // receives 4,000 plus `blocked.size()` entries.
    auto identifiers = manyIdentifiers();
    identifiers.insert(identifiers.end(), blocked.begin(), blocked.end());
    // The temporary stream is flushed and closed at the end of this statement, so rules.json is
    // complete before the helper is asked to read it.
    std::ofstream(rules) << *json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()});
    // The helper is handed the path of rules.json with an "@" in front; any reply but "YES" counts
    // as a refusal.
    if (app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {"@" + rules.string()}) != "YES") {
        std::fprintf(stderr, "the helper did not take the rules:\n%s\n", host->bridge.log().c_str());
        return nullptr;
    }
    const auto log = root.path() / "logs" / "extension.log";
    host->extension = std::make_unique<BackgroundProgram>(
        builtProgram(std::string("extension/") + extensionIdentifier),
        std::vector<std::string>{"--kernel", "--filter-loopback"}, log);
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = extensionIdentifier;
    configuration.localizedDescription = "Halvern Traffic Control";
    configuration.enabled = true;
    const std::string filtering = "Kernel host is filtering";
    // The log is consulted only once the configuration is saved, and the returned text is searched
    // for the line too, so a read that ends without it also fails the start.
    if (!netfilter::saveFilterConfiguration(configuration) ||
        readFileOnceItHolds(log, filtering).find(filtering) == std::string::npos) {
        std::fprintf(stderr, "the kernel host did not start:\n%s\n", host->extension->log().c_str());
        return nullptr;
    }
    return host;
}

} // namespace halvern::testing
