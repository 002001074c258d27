#pragma once

#include "shared/ownership/UniversalApplicationDescriptor.h"
#include "platform/bundles/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The universal application catalogue: one descriptor per installed application, built from the
// application bundles on disk or read as the app published it in the application group's
// defaults. Nothing here reports or logs an error: what cannot be read or does not qualify is
// left out. The functions keep no state and may run on any thread.
namespace halvern {

// Where the app publishes the catalogue, in the application group's defaults suite.
inline constexpr const char* universalApplicationCatalogKey = "halvern.universalApplicationCatalog.v1";

// The published catalogue, normalised; empty when there is none or it cannot be read whole. Each
// descriptor counts only for an application bundle whose signature confirms it, and only with the
// services and executables that the signature's sealed Info.plist declares (see the definition).
std::vector<UniversalApplicationDescriptor> loadPersistedCatalog();

// A catalogue of the application bundles in the application folders, normalised.
std::vector<UniversalApplicationDescriptor> scanInstalledApplications();

// The application bundles under a folder, not entering bundles or hidden folders.
std::vector<std::filesystem::path> applicationBundles(const std::filesystem::path& folder);

// The descriptor of an application bundle; nothing unless it is an application ("APPL") whose
// signature is valid and anchored in the trust store and whose signed Info.plist names the same
// bundle identifier as the one on disk. Its declared services are those of the signed Info.plist.
std::optional<UniversalApplicationDescriptor> makeDescriptor(const std::filesystem::path& bundleURL);

// The executables inside a bundle (at most 256), as sorted paths relative to the bundle.
std::vector<std::string> bundleExecutablePaths(const std::filesystem::path& bundleURL);

// The helper services an Info.plist declares under SMPrivilegedExecutables, sorted by identifier.
std::vector<DeclaredApplicationService> declaredPrivilegedServices(const bundles::Dictionary& infoDictionary);

// At most one descriptor per owner (the first in input order), sorted by owner bundle identifier,
// then owner path. Applying it twice gives the same result.
std::vector<UniversalApplicationDescriptor>
deduplicatedDescriptors(std::vector<UniversalApplicationDescriptor> descriptors);

inline std::vector<UniversalApplicationDescriptor>
uniqueSortedDescriptors(std::vector<UniversalApplicationDescriptor> descriptors) {
    return deduplicatedDescriptors(std::move(descriptors));
}

} // namespace halvern
