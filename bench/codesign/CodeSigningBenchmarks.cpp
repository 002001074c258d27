// The checks made for every IPC connection (a peer's requirement) and every new audit token
// (running validity), with a signed program under a temporary trust folder.
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/PeerValidation.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/SigningKey.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace halvern::codesign;

const std::string peerRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"Q4MZ8KT1VR\" "
                                    "and identifier \"com.tovesmark.halvern\"";

// A signed program running under a temporary root, for as long as the benchmark runs.
class SignedChild {
public:
    SignedChild() {
        auto pattern = (fs::temp_directory_path() / "halvern-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        ::setenv("HALVERN_ROOT", folder.c_str(), 1);
        const auto trust = folder / "etc" / "halvern" / "trust" / "developer" / "Q4MZ8KT1VR";
        fs::create_directories(trust);
        const auto key = SigningKey::generate();
        key->writePublicKey(trust / "bench.pub");
        program = folder / "program";
        fs::copy_file("/bin/sleep", program);
        signCode(program, {"com.tovesmark.halvern", "Q4MZ8KT1VR"}, key);
        std::string path = program.string();
        std::string duration = "600";
        char* argv[] = {path.data(), duration.data(), nullptr};
        ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    ~SignedChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
        fs::remove_all(folder);
    }

    fs::path folder;
    fs::path program;
    pid_t pid = -1;
    int pidfd = -1;
};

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
