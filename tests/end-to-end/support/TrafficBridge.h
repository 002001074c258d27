#pragma once

#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The traffic bridge helper in end-to-end tests, and clients that call it as the app, the
// extension or a stranger would.
namespace halvern::testing {

// Who the project's programs are signed as (with the build's development key).
TestIdentity applicationIdentity(); // com.tovesmark.halvern
TestIdentity extensionIdentity();   // com.tovesmark.halvern.Proxy
// The app's identifier, under another team's key.
TestIdentity otherTeamIdentity();

// The helper's services.
enum class BridgeService { ledger, rules };

// A copy of halvern-bridge under the test's root, signed as one peer.
class BridgeClient {
public:
    explicit BridgeClient(std::filesystem::path program) : program(std::move(program)) {}

    // Seconds a call waits for its reply unless told otherwise: generous, since a reply that comes
    // returns at once and a busy machine can take long to start the helper and check the caller.
    // A test that expects no reply passes the short time-out it waits for.
    static constexpr double patience = 60;

    // Calls one selector: arguments as the tool takes them (numbers, JSON text, @file). The
    // printed reply is the run's standard output; exit status 0 means a reply came.
    ProgramRun call(BridgeService service, const std::string& selector,
                    const std::vector<std::string>& arguments = {}, double timeout = patience) const;

    // The reply as printed (JSON text, YES, NO or nil), or nothing when none came.
    std::optional<std::string> reply(BridgeService service, const std::string& selector,
                                     const std::vector<std::string>& arguments = {},
                                     double timeout = patience) const;

    // The bytes the helper has recorded for the identifier over all time, inbound and outbound (0 and 0 when it
    // holds none); nothing when the ledger does not answer.
    std::optional<std::pair<std::int64_t, std::int64_t>> usage(const std::string& identifier) const;
    // The same both ways together; -1 when the ledger does not answer.
    std::int64_t recordedBytes(const std::string& identifier) const;

    const std::filesystem::path& path() const { return program; }

private:
    std::filesystem::path program;
};

// The helper running under a temporary root: the application-group container made, the build's
// development key trusted, HalvernTrafficBridge started and both services answering.
class TrafficBridgeHarness {
public:
    explicit TrafficBridgeHarness(const TemporaryRoot& root);

    // Starts the helper and waits until both services accept connections. Fails the test (throws)
    // when it does not come up.
    void start();
    // Ends the helper with the signal (SIGKILL: as the system would, with no chance to write).
    void stop(int signal = SIGTERM);
    BackgroundProgram& helper() { return *running; }
    // Everything the helper has logged in this test, across restarts.
    std::string log() const;

    // The application-group container holding the helper's three files.
    std::filesystem::path container() const;
    const TestSigning& signing() const { return signer; }

    // A copy of halvern-bridge named `name` under the root, signed as the identity, or unsigned.
    BridgeClient client(const std::string& name, const std::optional<TestIdentity>& identity) const;

private:
    const TemporaryRoot& root;
    TestSigning signer;
    std::unique_ptr<BackgroundProgram> running;
    int starts = 0;
};

} // namespace halvern::testing
