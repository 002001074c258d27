// Run in a Release build. The fixtures (keys, signed programs and bundles) live in a temporary
// root that HALVERN_ROOT points at while the benchmarks run.
#include "extension/identity/ExpiringIdentityCache.h"
#include "extension/identity/ProcessIdentityResolver.h"
#include "extension/identity/TokenBytes.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"
#include "platform/codesign/AuditToken.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/SigningKey.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "foundation/Clock.h"
#include "shared/records/TrafficSourceEvidence.h"
#include "tests/support/Spawn.h"
#include "tests/support/TemporaryRoot.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>

namespace halvern {
namespace {

namespace fs = std::filesystem;

// The trust-folder path of the installed key and every signature below use this same team value.
constexpr const char* team = HALVERN_TEAM_IDENTIFIER;

// Throws std::runtime_error with the given text; nothing in this file catches it, so a broken
// fixture ends the run rather than being measured.
void require(bool condition, const char* what) {
    if (!condition) {
        throw std::runtime_error(what);
    }
}

// A temporary root with a developer key in its trust folder; removed at exit.
class Fixtures {
public:
    // temporaryRoot is declared first, so it is built before this body runs; the public half of
    // the new key goes to trustFolder()/developer/<team>/bench.pub.
    Fixtures() {
        key = codesign::SigningKey::generate();
        require(key.has_value(), "cannot make a key");
        fs::create_directories(paths::trustFolder() / "developer" / team);
        require(key->writePublicKey(paths::trustFolder() / "developer" / team / "bench.pub") ==
                    codesign::Status::success,
                "cannot install the key");
    }
    // Copies program() over destination, leaves it readable, writable and runnable by the owner
    // only, then signs it with the given identifier and the team; an existing file is overwritten,
    // so repeated calls re-sign the same path.
    fs::path signedProgram(const fs::path& destination, const std::string& identifier) const {
        fs::create_directories(destination.parent_path());
        fs::copy_file(program(), destination, fs::copy_options::overwrite_existing);
        fs::permissions(destination, fs::perms::owner_all);
        require(codesign::signCode(destination, {identifier, team}, key) == codesign::Status::success,
                "cannot sign");
        return destination;
    }

    // Lays out a minimal application bundle: an Info.plist naming the executable and identifier, a
    // copy of program() as the main executable, and a second copy as a LaunchServices helper named
    // after the identifier. The whole bundle is signed once, after every file is in place.
    fs::path signedBundle(const fs::path& folder, const std::string& name,
                          const std::string& identifier) const {
        const auto bundle = folder / (name + ".app");
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            << "<key>CFBundleExecutable</key><string>" << name << "</string>\n"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>\n"
            << "<key>CFBundlePackageType</key><string>APPL</string>\n</dict>\n</plist>\n";
        fs::copy_file(program(), bundle / "Contents/MacOS" / name, fs::copy_options::overwrite_existing);
        fs::permissions(bundle / "Contents/MacOS" / name, fs::perms::owner_all);
        fs::create_directories(bundle / "Contents/Library/LaunchServices");
        fs::copy_file(program(), bundle / "Contents/Library/LaunchServices" / (identifier + ".helper"),
                      fs::copy_options::overwrite_existing);
        require(codesign::signCode(bundle, {identifier, team}, key) == codesign::Status::success,
                "cannot sign");
        return bundle;
    }

    // canonical resolves any symbolic links, so every copy comes from the real file.
    static fs::path program() { return fs::canonical("/bin/sleep"); }
    const fs::path& root() const { return temporaryRoot.path(); }

private:
    testing::TemporaryRoot temporaryRoot;
    // If generation fails, require throws and no Fixtures exists, so every method of a constructed
    // Fixtures sees a key.
    std::optional<codesign::SigningKey> key;
};

// Created on first call, shared by every benchmark, and destroyed at exit together with its
// temporary root.
Fixtures& fixtures() {
    static Fixtures instance;
    return instance;
}

// Runs program with the argument 600, which keeps a copy of sleep alive for ten minutes, and
// copies its audit token's bytes once, so every resolve call reuses the same token.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& program) : process(program, {"600"}) {
        const auto token = codesign::AuditToken::forProcess(process.pid());
        require(token.has_value(), "no token");
        const auto raw = token->bytes();
        bytes.assign(raw.begin(), raw.end());
    }
    const std::vector<std::uint8_t>& token() const { return bytes; }

private:
    // Declared before bytes and started in the member initialiser list, so the child exists before
    // the constructor body asks for its token.
    testing::ChildProcess process;
    std::vector<std::uint8_t> bytes;
};

// The application group's defaults suite; the cold-ownership benchmark stores or removes the
// published catalogue in it.
std::shared_ptr<defaults::Defaults> groupSuite() {
    return defaults::Defaults::suite(paths::applicationGroupIdentifier);
}

// Identity and evidence are cached as one shared value, so a hit returns both through a single
// pointer.
struct CachedSource {
    TrafficSourceIdentity identity;
    TrafficSourceEvidence evidence;
};

// A hit in a full audit-token cache, the rule identifier and the block decision against 4,096
// published identifiers; the argument selects plain blocking (0) or deny-unknown mode (1).
void BM_CachedIdentityDecision(benchmark::State& state) {
    // Shared, as the provider keeps them: a hit copies a pointer, not the identity.
    ExpiringIdentityCache<TokenBytes, std::shared_ptr<const CachedSource>, TokenBytesHash> cache(2048);
    std::vector<TokenBytes> tokens;
    for (std::uint32_t i = 0; i < 2048; ++i) {
        // Zero except for the index in bytes 20 to 23, so the 2,048 tokens are distinct and fill
        // the cache to its capacity of 2,048.
        TokenBytes token(32, 0);
        std::memcpy(token.data() + 20, &i, sizeof i);
        CachedSource source;
        source.identity.signingIdentifier = fmt::format("com.example.vendor{}.helper", i);
        source.identity.owner = ApplicationOwner{fmt::format("com.example.vendor{}.application", i),
                                                 fmt::format("/Applications/Vendor {}.app", i)};
        source.identity.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
        source.identity.executablePath = fmt::format("/Applications/Vendor {}.app/Contents/MacOS/helper", i);
        source.evidence.tokenKind = "application";
        source.evidence.signingIdentifier = source.identity.signingIdentifier;
        cache.insert(std::make_shared<const CachedSource>(std::move(source)), token, 300, 0);
        tokens.push_back(std::move(token));
    }
    RuleIdentifierSet rules;
    if (state.range(0) == 1) {
        rules.insert("com.tovesmark.halvern.deny-unknown");
    }
    // Mode 1 has the deny-unknown entry plus allow-prefixed identifiers, and mode 0 has plain
    // identifiers. Only even vendor numbers are inserted, so of the 2,048 cached applications the
    // 1,024 even-numbered ones appear in the set and the odd ones do not.
    const std::string prefix = state.range(0) == 1 ? "halvern.allow:" : "";
    for (int i = 0; rules.size() < 4096; ++i) {
        rules.insert(prefix + fmt::format("com.example.vendor{}.application", i * 2));
    }
    // next walks the tokens in order and wraps around; now starts at 1 and moves on by a
    // microsecond each step.
    std::size_t next = 0, blocked = 0;
    double now = 1;
    for (auto _ : state) {
        // Dereferenced without a check: every token was inserted into a cache large enough for all
        // of them, so each lookup is expected to hit.
        const auto source = cache.value(tokens[next], now);
        const auto key = (*source)->identity.ruleIdentifier();
        blocked += (*source)->identity.isBlocked(rules) ? 1 : 0;
        benchmark::DoNotOptimize(key);
        next = (next + 1) % tokens.size();
        now += 1e-6;
    }
    // Keeps the count alive, so the isBlocked calls are not optimised away.
    benchmark::DoNotOptimize(blocked);
}
BENCHMARK(BM_CachedIdentityDecision)->Arg(0)->Arg(1);

// Resolution of the token of a process running a signed bundle's main executable, with the owner
// cache warm (one resolver) or cold (a new resolver each time).
void BM_ResolveSignedBundleProcess(benchmark::State& state) {
    // Rebuilt at the start of each run and removed after the loop, so every run signs a fresh
    // bundle at the same path.
    const auto bundle =
        fixtures().signedBundle(fixtures().root() / "Applications", "Editor", "com.example.editor");
    // The process runs the bundle's main executable, so the resolver has to name the bundle as its
    // owner; require in the loop ends the run if it does not.
    RunningProgram running(bundle / "Contents/MacOS/Editor");
    const bool warm = state.range(0) == 1;
    // Warm uses one resolver for every iteration; cold replaces it through emplace inside the
    // timed loop, so building a resolver is timed too.
    std::optional<ProcessIdentityResolver> shared;
    shared.emplace();
    for (auto _ : state) {
        if (!warm) {
            shared.emplace();
        }
        const auto resolution = shared->resolve(running.token());
        require(resolution && resolution->identity.owner, "the bundle did not own its process");
        benchmark::DoNotOptimize(resolution);
    }
    fs::remove_all(bundle);
    state.SetLabel(warm ? "owner cache warm" : "owner cache cold");
}
BENCHMARK(BM_ResolveSignedBundleProcess)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A deterministic descriptor with names padded to three digits (5 gives Application005 and
// com.vendor005.Application005); indices divisible by 3 carry the project team and the rest a
// made-up team such as TEAM000005, so application 150 has the project team.
UniversalApplicationDescriptor describedApplication(int i) {
    UniversalApplicationDescriptor descriptor;
    const auto name = fmt::format("Application{:03}", i);
    descriptor.owner = {fmt::format("com.vendor{:03}.{}", i, name),
                        fmt::format("/Applications/{}.app", name)};
    descriptor.displayName = name;
    descriptor.mainExecutablePath = descriptor.owner.path + "/Contents/MacOS/" + name;
    descriptor.executableRelativePaths = {"Contents/MacOS/" + name,
                                          "Contents/Library/LoginItems/" + name + " Helper"};
    descriptor.teamIdentifier = i % 3 == 0 ? std::optional<std::string>(team) : fmt::format("TEAM{:06}", i);
    // 120 bytes, each the low byte of i.
    descriptor.designatedRequirementData = std::vector<std::uint8_t>(120, static_cast<std::uint8_t>(i));
    descriptor.declaredServices = {
        {descriptor.owner.bundleIdentifier + ".helperd",
         "anchor apple generic and identifier \"" + descriptor.owner.bundleIdentifier + ".helperd\""}};
    return descriptor;
}

// A new resolver's first resolution of a process that no bundle claims, which loads the catalogue:
// the published one of 300 descriptors, each confirmed by its bundle's signature (argument 0), or a
// scan of 300 installed bundles when nothing is published (argument 1).
void BM_ColdOwnershipResolution(benchmark::State& state) {
    const bool scan = state.range(0) == 1;
    const auto applications = fixtures().root() / "Applications" / (scan ? "Scanned" : "Published");
    std::vector<UniversalApplicationDescriptor> published;
    for (int i = 0; i < 300; ++i) {
        published.push_back(describedApplication(i));
        const auto bundle = fixtures().signedBundle(applications, fmt::format("Application{:03}", i),
                                                    published.back().owner.bundleIdentifier);
        // Each descriptor gets a real signed bundle with its identifier, and owner.path is
        // replaced with the bundle's canonical path, so every published path exists on disk.
        published.back().owner.path = fs::canonical(bundle).string();
    }
    const auto suite = groupSuite();
    // Scan mode removes the catalogue key so nothing is published; publish mode stores the 300
    // descriptors as JSON data under that key.
    if (scan) {
        suite->removeObject(universalApplicationCatalogKey);
    } else {
        const auto text = json::encode(published);
        require(suite->set(defaults::Data(text->begin(), text->end()), universalApplicationCatalogKey),
                "no catalogue");
    }
    // The declared service of application 150 (of the project team): a verified match.
    const auto helper = fixtures().signedProgram(fixtures().root() / "Library/PrivilegedHelperTools/helperd",
                                                 published[150].owner.bundleIdentifier + ".helperd");
    // The helper's path lies under Library/PrivilegedHelperTools, outside every fixture bundle.
    RunningProgram running(helper);
    std::size_t descriptors = 0;
    for (auto _ : state) {
        // A new resolver every iteration, so every resolution loads the catalogue from scratch;
        // descriptors keeps the count it loaded, checked after the loop.
        ProcessIdentityResolver resolver;
        const auto resolution = resolver.resolve(running.token());
        require(resolution.has_value(), "no resolution");
        descriptors = resolver.universalOwnershipResolver().descriptors().size();
        benchmark::DoNotOptimize(resolution);
    }
    // Both modes have to end with all 300 descriptors, whether they were read from defaults or
    // found by the scan.
    require(descriptors == 300, "the catalogue does not hold 300 applications");
    fs::remove_all(applications);
    state.SetLabel(scan ? "empty catalogue, 300 bundles scanned" : "published catalogue of 300");
}
BENCHMARK(BM_ColdOwnershipResolution)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One recorded identity and one candidate per index, 4,096 of each; each candidate names the owner
// of the identity with the same index, its first sighting is a fixed base plus i seconds, and its
// last sighting is 60 seconds later.
ObservedOwnerRegistry fullRegistry() {
    ObservedOwnerRegistry registry;
    for (int i = 0; i < 4096; ++i) {
        TrafficSourceIdentity identity;
        identity.signingIdentifier = fmt::format("com.vendor{}.helper", i);
        identity.owner = ApplicationOwner{fmt::format("com.vendor{}.application", i),
                                          fmt::format("/Applications/Vendor {}.app", i)};
        identity.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
        registry.record(identity);

        UniversalOwnershipCandidate candidate;
        candidate.processKey = fmt::format("com.vendor{}.agent|/Library/Vendor {}/agent", i, i);
        candidate.observedProcessIdentifier = fmt::format("com.vendor{}.agent", i);
        candidate.observedExecutablePath = fmt::format("/Library/Vendor {}/agent", i);
        candidate.candidateOwner = *identity.owner;
        candidate.confidencePercent = 64;
        candidate.signals = {OwnershipEvidenceSignal::matchingBundleIdentifierSegments,
                             OwnershipEvidenceSignal::matchingTeamIdentifier};
        candidate.firstObservedAt = 757'382'400.125 + i;
        candidate.lastObservedAt = candidate.firstObservedAt + 60;
        registry.recordCandidate(candidate);
    }
    return registry;
}

// The registry with both maps full (4,096 + 4,096): encoding alone, and the shared write (read,
// merge, encode and store in one transaction).
void BM_RegistryEncode(benchmark::State& state) {
    // Built before the loop, so only encoding is timed; bytes keeps the size of the last encoded
    // document.
    const auto registry = fullRegistry();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = json::encode(registry);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["document bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RegistryEncode)->Unit(benchmark::kMillisecond);

void BM_RegistryStoreShared(benchmark::State& state) {
    // Builds the temporary root and key first, as the other benchmarks do; the first storeShared
    // runs untimed, so the loop times writes over a registry that is already stored.
    fixtures();
    auto registry = fullRegistry();
    require(registry.storeShared(), "cannot store");
    for (auto _ : state) {
        require(registry.storeShared(), "cannot store");
    }
}
BENCHMARK(BM_RegistryStoreShared)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
