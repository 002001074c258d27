/*
 * Gives tests the traffic bridge helper and clients of it: identities to sign client copies with,
 * a BridgeClient that runs its copy of the halvern-bridge tool once per call and takes its
 * standard output as the reply, and a harness that starts the helper under the temporary root and
 * waits for both of its services. Each start of the harness writes its own numbered log, so a
 * restart keeps the earlier logs, and log() joins them in start order. Clients are copies placed
 * in the root's clients folder, unsigned or signed through the harness's TestSigning.
 */
#include "tests/end-to-end/support/TrafficBridge.h"

#include "shared/bridge/TrafficBridgeContract.h"
#include "platform/paths/Paths.h"
#include "foundation/JsonDocument.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace halvern::testing {

namespace fs = std::filesystem;

TestIdentity applicationIdentity() {
    return {TestKey::development, "com.tovesmark.halvern", projectTeam};
}

TestIdentity extensionIdentity() {
    return {TestKey::development, "com.tovesmark.halvern.Proxy", projectTeam};
}

// The application's identifier under another key and team, so a check of the identifier alone
// cannot tell it from the app.
TestIdentity otherTeamIdentity() {
    return {TestKey::otherDeveloper, "com.tovesmark.halvern", otherDeveloperTeam};
}

ProgramRun BridgeClient::call(BridgeService service, const std::string& selector,
                              const std::vector<std::string>& arguments, double timeout) const {
    std::vector<std::string> words{"--service", service == BridgeService::rules ? "rules" : "ledger",
                                   "--timeout", std::to_string(timeout), selector};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The tool waits `timeout` seconds for its reply; the run is allowed 30 s more so a slow start
    // of the tool does not get it killed before its own time-out reports.
    return runProgram(program, words, timeout + 30);
}

std::optional<std::string> BridgeClient::reply(BridgeService service, const std::string& selector,
                                               const std::vector<std::string>& arguments,
                                               double timeout) const {
    auto run = call(service, selector, arguments, timeout);
    // A non-zero exit means no reply came, and the output is not used then.
    if (run.exitStatus != 0) {
        return std::nullopt;
    }
    // Only one trailing newline is dropped, so the reply compares equal to YES, NO or the JSON
    // text as printed.
    if (!run.standardOutput.empty() && run.standardOutput.back() == '\n') {
        run.standardOutput.pop_back();
    }
    return run.standardOutput;
}

std::optional<std::pair<std::int64_t, std::int64_t>> BridgeClient::usage(const std::string& identifier) const {
    // The range 0 to 1e10 is passed as all of time.
    const auto text = reply(BridgeService::ledger, "usageSince:until:withReply:", {"0", "1e10"});
    const auto parsed = text ? json::parse(*text) : std::nullopt;
    if (!parsed || !parsed->contains("totalsByIdentifier")) {
        return std::nullopt;
    }
    const auto& totals = (*parsed)["totalsByIdentifier"];
    // A ledger that answered but holds no entry for the identifier gives 0 and 0, which keeps it
    // apart from no answer at all.
    if (!totals.contains(identifier)) {
        return std::pair<std::int64_t, std::int64_t>{0, 0};
    }
    return std::pair<std::int64_t, std::int64_t>{totals[identifier]["inbound"].get<std::int64_t>(),
                                                 totals[identifier]["outbound"].get<std::int64_t>()};
}

std::int64_t BridgeClient::recordedBytes(const std::string& identifier) const {
    const auto total = usage(identifier);
    // Example: inbound 100 and outbound 20 give 120; no answer from the ledger gives -1.
    return total ? total->first + total->second : -1;
}

TrafficBridgeHarness::TrafficBridgeHarness(const TemporaryRoot& root) : root(root), signer(root) {
    // The application-group container is made before any start, since the helper keeps its files
    // in it.
    fs::create_directories(container());
}

fs::path TrafficBridgeHarness::container() const {
    return paths::applicationGroupContainer();
}

void TrafficBridgeHarness::start() {
    running = std::make_unique<BackgroundProgram>(
        builtProgram("helper/HalvernTrafficBridge"), std::vector<std::string>{},
        root.path() / "logs" / ("helper-" + std::to_string(++starts) + ".log"));
    // The && skips waiting for the rules service when the ledger never came up; a helper that
    // exited after its sockets appeared fails the start too.
    const bool up = waitForService(std::string(trafficbridge::ledgerServiceName)) &&
                    waitForService(trafficbridge::rulesServiceName());
    if (!up || !running->isRunning()) {
        throw std::runtime_error("the helper did not come up:\n" + running->log());
    }
}

void TrafficBridgeHarness::stop(int signal) {
    if (running) {
        running->stop(signal);
    }
}

std::string TrafficBridgeHarness::log() const {
    std::string text;
    // Starts are numbered from 1, matching the names start() gives its logs.
    for (int start = 1; start <= starts; ++start) {
        std::ifstream in(root.path() / "logs" / ("helper-" + std::to_string(start) + ".log"));
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

BridgeClient TrafficBridgeHarness::client(const std::string& name,
                                          const std::optional<TestIdentity>& identity) const {
    const auto destination = root.path() / "clients" / name;
    const auto tool = builtProgram("tools/halvern-bridge/halvern-bridge");
    // Without an identity the client is an unsigned copy of the tool.
    if (!identity) {
        return BridgeClient(unsignedCopy(tool, destination));
    }
    return BridgeClient(signer.signedCopy(tool, destination, *identity));
}

} // namespace halvern::testing
