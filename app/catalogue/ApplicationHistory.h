#pragma once

#include "app/catalogue/ApplicationCatalog.h"
#include "app/catalogue/ApplicationHistoryRecord.h"
#include "app/catalogue/IconCache.h"
#include "app/catalogue/IdentityVerification.h"
#include "app/catalogue/MonitoredApplication.h"
#include "app/platform/workspace/Workspace.h"
#include "platform/dispatch/Queue.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvern {
namespace defaults {
class Defaults;
}

// What a row shows of a history entry.
struct ApplicationHistoryPresentation {
    std::string name;
    std::optional<std::string> applicationPath;
    std::optional<std::string> cachedIconPath;
    ApplicationAvailability availability = ApplicationAvailability::unknown;

    friend bool operator==(const ApplicationHistoryPresentation&, const ApplicationHistoryPresentation&) = default;
};

// The applications seen with traffic, remembered after they moved, changed or went: where each was
// last found, who signed it, its icon, and whether it is still there. Gives every row of the list
// its name, path, icon and availability. Lives on the GUI thread; signature checks run on the
// verification queue and come back to it.
class ApplicationHistory : public QObject {
    Q_OBJECT
public:
    static constexpr const char* defaultsKey = "halvern.applicationHistory.v1";
    static constexpr std::size_t recordCapacity = 4096;
    static constexpr double fullRefreshInterval = 15;
    static constexpr double catalogScanInterval = 120;
    static constexpr double absenceGrace = 30;
    // Seconds of uptime a check's result is used.
    static constexpr double identityLifetime = 60;

    // The result of a check as the history has it for a request.
    struct IdentityOutcome {
        enum class Kind { verified, failed, pending } kind = Kind::pending;
        std::optional<VerifiedIdentity> identity;
    };

    ApplicationHistory(std::shared_ptr<defaults::Defaults> defaults, ApplicationCatalog& catalog,
                       app::Workspace& workspace, const app::ApplicationIcons& icons, bool observeWorkspace,
                       std::optional<std::filesystem::path> iconDirectory = std::nullopt, QObject* parent = nullptr);
    // Waits for the last save to be written.
    ~ApplicationHistory() override;

    // The rows with their names, paths, icons and availability brought up to date. `now` is seconds
    // since 2001; everything is worked out afresh at most every 15 s, else rows reuse what they had.
    std::vector<MonitoredApplication> refresh(std::vector<MonitoredApplication> rows, double now);

    ApplicationHistoryPresentation updateRecords(const MonitoredApplication& row,
                                                 const std::optional<std::string>& registryPath,
                                                 const std::vector<app::RunningApplication>& running,
                                                 PathExaminer& paths, double now);

    // The user confirmed that the application was removed.
    void markConfirmedAbsent(const std::string& identifier, const std::string& name, double now);
    // Everything is worked out afresh at the next refresh; with `forgetSignatures` checks too, and
    // checks still under way are dropped when they finish.
    void invalidate(bool forgetSignatures);
    // Stores the records: encoded here, written by the saving queue, so the database's flush to
    // disk never holds the GUI thread.
    void save();
    // Returns once every save asked for so far is written.
    void finishSaving();
    void storeRecord(const ApplicationHistoryRecord& record);

    IdentityOutcome identityOutcome(const IdentityRequest& request);
    void requestVerification(const IdentityRequest& request);

    const std::map<std::string, ApplicationHistoryRecord>& records() const { return records_; }
    const IconCache& iconCache() const { return icons_; }
    bool hasPendingChecks() const { return !pendingIdentities.empty(); }

    // Called after a check's result was taken in.
    std::function<void()> onChange;

public Q_SLOTS:
    // The application became active: the next refresh is full (checks already made stay).
    void applicationDidBecomeActive();

private:
    struct CachedIdentity {
        std::optional<VerifiedIdentity> identity;
        double verifiedAt = 0; // uptime
    };

    std::optional<std::string> registryPath(const std::string& identifier) const;
    std::set<std::string> referencedIcons() const;

    std::shared_ptr<defaults::Defaults> defaults;
    ApplicationCatalog& catalog;
    app::Workspace& workspace;
    IconCache icons_;
    dispatch::Queue verificationQueue{"com.tovesmark.halvern.application-verification"};
    dispatch::Queue savingQueue{"com.tovesmark.halvern.application-history-saving"};

    // All below: GUI thread.
    std::map<std::string, ApplicationHistoryRecord> records_;
    std::map<std::string, ApplicationHistoryPresentation> presentations;
    double lastRefresh;
    double lastCatalogScan;
    std::map<std::string, DiscoveredApplication> installedSnapshot;
    std::map<IdentityRequest, CachedIdentity> identities;
    std::set<IdentityRequest> pendingIdentities;
    int identityGeneration = 0;
};

} // namespace halvern
