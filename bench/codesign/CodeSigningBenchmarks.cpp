// The checks made for every IPC connection (a peer's requirement) and every new audit token
// (running validity), with a signed program under a temporary trust folder.
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/SigningKey.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace halvern::codesign;

// Shared by peerCheck and requirementParse, so parsing the requirement can be timed apart from the
// whole peer check.
const std::string peerRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\" "
                                    "and identifier \"com.tovesmark.halvern\"";

// A signed program running under a temporary root, for as long as the benchmark runs.
class SignedChild {
public:
    // Puts a fresh public key in the trust folder under the temporary root, then copies /bin/sleep
    // and signs it with that key before starting it, so the running program carries the signature
    // the checks examine; the argument 600 keeps it asleep ten minutes.
    SignedChild() {
        const auto trust = root.path() / "etc" / "halvern" / "trust" / "developer" / HALVERN_TEAM_IDENTIFIER;
        fs::create_directories(trust);
        const auto key = SigningKey::generate();
        key->writePublicKey(trust / "bench.pub");
        const auto program = root.path() / "program";
        fs::copy_file("/bin/sleep", program);
        signCode(program, {"com.tovesmark.halvern", HALVERN_TEAM_IDENTIFIER}, key);
        process.emplace(program, std::vector<std::string>{"600"});
        pid = process->pid();
        // A process descriptor for the same child, passed alongside its pid to the peer check.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    // Members are destroyed in reverse order, so the process object goes before the root that
    // holds its program.
    ~SignedChild() { ::close(pidfd); }

    halvern::testing::TemporaryRoot root;
    std::optional<halvern::testing::ChildProcess> process;
    pid_t pid = -1;
    int pidfd = -1;
};

// Built on the first call and shared by every benchmark that asks for it until the program ends;
// requirementParse never asks, so it starts no child.
SignedChild& child() {
    static SignedChild instance;
    return instance;
}

void peerCheck(benchmark::State& state) {
    auto& signedChild = child();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            processSatisfiesRequirement(signedChild.pid, signedChild.pidfd, peerRequirement));
    }
}
BENCHMARK(peerCheck);

void runningValidityFromAuditToken(benchmark::State& state) {
    // The token is fetched once, so each iteration times only making the code object from it and
    // checking its running validity.
    const auto token = *AuditToken::forProcess(child().pid);
    for (auto _ : state) {
        const auto code = Code::guestWithAuditToken(token);
        benchmark::DoNotOptimize(code->checkValidity(ValidityFlags::none));
    }
}
BENCHMARK(runningValidityFromAuditToken);

void auditTokenForProcess(benchmark::State& state) {
    const auto pid = child().pid;
    for (auto _ : state) {
        benchmark::DoNotOptimize(AuditToken::forProcess(pid));
    }
}
BENCHMARK(auditTokenForProcess);

void requirementParse(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Requirement::createWithString(peerRequirement));
    }
}
BENCHMARK(requirementParse);

} // namespace
