#pragma once

#include "shared/ownership/ProcessOwnershipEvidence.h"
#include "shared/ownership/UniversalApplicationDescriptor.h"
#include "shared/ownership/UniversalOwnershipCandidate.h"
#include "platform/codesign/StaticCode.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvern {

// The result of one ownership decision.
struct UniversalOwnershipOutcome {
    std::optional<ApplicationOwner> owner;
    // Present exactly when `owner` is.
    std::optional<OwnershipDecisionProvenance> provenance;
    // The verified match that decided the owner, or the best suggestion when nothing was decided.
    std::optional<UniversalOwnershipCandidate> candidate;
};

// Decides which installed application owns a signed process, or proposes one: an owner the user
// confirmed; else a single application of the same signing team that declares a helper service
// under the process's signing identifier with a requirement the process satisfies; else no owner
// and the best heuristic suggestion. Dates are seconds since 2001-01-01. May be used from several
// threads at once: the catalogue is loaded once, behind a lock, and only read afterwards.
class UniversalAppOwnershipResolver {
public:
    UniversalOwnershipOutcome resolve(const ProcessOwnershipEvidence& evidence,
                                      const codesign::StaticCode& code,
                                      const std::optional<ApplicationOwner>& confirmedOwner, double now);

    // The decision for a process that needs the catalogue (neither confirmed by the user, nor Apple's,
    // nor of the system's places), made among `descriptors`.
    static UniversalOwnershipOutcome
    decideAmong(const ProcessOwnershipEvidence& evidence, const codesign::StaticCode& code,
                const std::vector<UniversalApplicationDescriptor>& descriptors, double now);

    // The verified declared-service matches among `descriptors`, in their order.
    static std::vector<UniversalOwnershipCandidate>
    declaredServiceMatches(const ProcessOwnershipEvidence& evidence, const codesign::StaticCode& code,
                           const std::vector<UniversalApplicationDescriptor>& descriptors, double now);

    // One scored suggestion per descriptor that scores enough, in the descriptors' order.
    static std::vector<UniversalOwnershipCandidate>
    suggestions(const ProcessOwnershipEvidence& evidence,
                const std::vector<UniversalApplicationDescriptor>& descriptors, double now);

    static std::optional<UniversalOwnershipCandidate> score(const UniversalApplicationDescriptor& descriptor,
                                                            const ProcessOwnershipEvidence& evidence,
                                                            double now);

    bool loadedPersistedCatalog() const;
    std::vector<UniversalApplicationDescriptor> descriptors() const;

private:
    using Catalogue = std::shared_ptr<const std::vector<UniversalApplicationDescriptor>>;

    // The published catalogue, else a scan of the installed applications; loaded once per resolver.
    Catalogue loadCatalogue();

    mutable std::mutex catalogueLock;
    Catalogue catalogue; // behind catalogueLock; null until loaded
};

} // namespace halvern
