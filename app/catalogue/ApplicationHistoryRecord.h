#pragma once

#include "app/catalogue/ApplicationAvailability.h"
#include "foundation/Json.h"
#include "foundation/Record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern {
namespace app {
class Workspace;
}

// What the history remembers of one application. Dates are seconds since 2001-01-01 00:00 UTC.
struct ApplicationHistoryRecord {
    std::string identifier;
    std::string name;
    std::optional<std::string> lastPath;
    std::optional<std::string> signingIdentifier;
    // The designated requirement of the last bundle that passed, in its data form.
    std::optional<std::vector<std::uint8_t>> requirement;
    std::optional<std::string> version;
    std::optional<std::string> iconFile;
    std::optional<double> lastVerifiedAt;
    bool observedInstallation = false;
    bool userConfirmedAbsent = false;
    std::optional<double> missingSince;

    // How the search for the application's bundle ended.
    enum class SearchOutcome { verified, runningWithoutFiles, unavailable, absent };

    // The availability the outcome gives at `now`, with the record's absence dates brought up to
    // date: an absence turns from checking into not installed after `grace` seconds.
    ApplicationAvailability resolveAvailability(SearchOutcome outcome, double now, double grace);

    auto fields() const {
        return std::tie(identifier, name, lastPath, signingIdentifier, requirement, version, iconFile, lastVerifiedAt,
                        observedInstallation, userConfirmedAbsent, missingSince);
    }
    friend bool operator==(const ApplicationHistoryRecord& a, const ApplicationHistoryRecord& b) {
        return sameFields(a, b);
    }
};

// Whether a path lies where its files cannot be reached now: an App Translocation folder, or a
// volume folder of the workspace whose volume is not mounted.
bool liesOnUnavailableVolume(const std::string& path, const app::Workspace& workspace);

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<ApplicationHistoryRecord> : RecordCoding<ApplicationHistoryRecord> {
    static constexpr auto fields = json::fields(
        required("identifier", &ApplicationHistoryRecord::identifier),
        required("name", &ApplicationHistoryRecord::name),
        optional("lastPath", &ApplicationHistoryRecord::lastPath),
        optional("signingIdentifier", &ApplicationHistoryRecord::signingIdentifier),
        optional<Base64Coding>("requirement", &ApplicationHistoryRecord::requirement),
        optional("version", &ApplicationHistoryRecord::version),
        optional("iconFile", &ApplicationHistoryRecord::iconFile),
        optional("lastVerifiedAt", &ApplicationHistoryRecord::lastVerifiedAt),
        required("observedInstallation", &ApplicationHistoryRecord::observedInstallation),
        required("userConfirmedAbsent", &ApplicationHistoryRecord::userConfirmedAbsent),
        optional("missingSince", &ApplicationHistoryRecord::missingSince));
};

} // namespace halvern::json
