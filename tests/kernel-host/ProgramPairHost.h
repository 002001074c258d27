#pragma once

#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/LocalServers.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvern::testing {

// The bridge and the kernel host of a test that runs two signed copies of one program, the one allowed and
// the other blocked: the set-up the kernel-host suites share.
class ProgramPairHost {
protected:
    static constexpr const char* team = "ABCDE12345";
    static constexpr const char* allowedIdentifier = "com.example.allowed";
    static constexpr const char* blockedIdentifier = "com.example.blocked";

    // A copy of the built `program` (of tests/kernel-host) named `name` among the test's programs, signed as
    // the application `identifier`.
    std::filesystem::path signedCopy(const std::string& program, const std::string& name,
                                     const char* identifier);
    // Signs copies of the built `program` as the allowed and the blocked application.
    void signPair(const std::string& program);
    // Publishes rules that block the applications `identifiers`; whether the bridge took them.
    bool publishBlocked(const std::vector<std::string>& identifiers);
    // Skips the test unless it runs as root; in a network namespace of the test's own signs copies of the
    // `program` that holds sockets, publishes the rules that block the blocked one, starts the host (with its
    // BPF programs if `withPrograms`) and returns once copies of the flow attacker see the rules in force.
    void startWithHolders(const std::string& program, bool withPrograms);
    // That no byte was let through for the blocked program.
    void expectNothingLetThrough();
    std::string port() const { return std::to_string(server->port()); }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    std::filesystem::path allowed;
    std::filesystem::path blocked;
};

// How many lines starting with `prefix` the program prints before it is silent for `quiet` seconds.
int countLines(Attacker& program, const std::string& prefix, double quiet);

// Sends rounds (`round`) until two in a row bring no line starting with `prefix` for `quiet` seconds each (on a
// busy machine a round's lines may come late, into the next round's wait): whether they stopped within
// `patience` seconds.
bool roundsUntilQuiet(Attacker& program, const std::string& prefix, double quiet,
                      const std::function<void()>& round, double patience);

} // namespace halvern::testing
