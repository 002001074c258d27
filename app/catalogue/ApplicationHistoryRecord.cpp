/*
 * Keeps an application history record's absence dates in step with each bundle search and decides
 * what availability that search outcome gives. It also tells whether a path lies where its files
 * cannot be reached now. resolveAvailability changes the record, so calling it again with the
 * absent outcome and a later `now` moves a pending absence toward not installed.
 */
#include "app/catalogue/ApplicationHistoryRecord.h"

#include "app/platform/workspace/Workspace.h"

#include <algorithm>

namespace halvern {

ApplicationAvailability ApplicationHistoryRecord::resolveAvailability(SearchOutcome outcome, double now,
                                                                      double grace) {
    switch (outcome) {
    case SearchOutcome::unavailable:
        missingSince.reset();
        return ApplicationAvailability::unavailable;
    case SearchOutcome::runningWithoutFiles:
        missingSince.reset();
        return ApplicationAvailability::runningWithoutFiles;
    case SearchOutcome::verified:
        observedInstallation = true;
        userConfirmedAbsent = false;
        missingSince.reset();
        lastVerifiedAt = now;
        return ApplicationAvailability::available;
    case SearchOutcome::absent:
        break;
    }
    // Only the absent outcome gets here. A user's confirmation wins, and a record never seen
    // installed stays unknown instead of counting down.
    if (userConfirmedAbsent) {
        return ApplicationAvailability::notInstalled;
    }
    if (!observedInstallation) {
        return ApplicationAvailability::unknown;
    }
    // A start in the future means the clock was set back: the absence starts again now.
    if (!missingSince || *missingSince > now) {
        missingSince = now;
    }
    // Example: with missingSince at 100, now at 400 and grace at 300, 300 ≥ 300 gives not
    // installed; at now 399 it is still checking.
    return now - *missingSince >= grace ? ApplicationAvailability::notInstalled : ApplicationAvailability::checking;
}

bool liesOnUnavailableVolume(const std::string& path, const app::Workspace& workspace) {
    if (path.find("/AppTranslocation/") != std::string::npos) {
        return true;
    }
    for (const auto& folder : workspace.volumeFolders()) {
        const auto prefix = folder.string() + "/";
        // Only the first volume folder that prefixes the path decides the answer; the loop returns
        // inside it.
        if (!path.starts_with(prefix)) {
            continue;
        }
        const auto rest = std::string_view(path).substr(prefix.size());
        const auto name = rest.substr(0, rest.find('/'));
        // A path that is just the volume folder plus a slash names no volume and counts as
        // unreachable.
        if (name.empty()) {
            return true;
        }
        const auto volume = prefix + std::string(name);
        const auto mounted = workspace.mountedVolumeURLs();
        return std::none_of(mounted.begin(), mounted.end(), [&](const auto& point) {
            // Mount points are normalized before the comparison, so redundant separators or dot
            // components in them do not hide a mounted volume.
            return point.lexically_normal().string() == volume;
        });
    }
    return false;
}

} // namespace halvern
