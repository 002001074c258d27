#pragma once

#include "app/catalogue/DiscoveredApplication.h"
#include "app/platform/desktop-entries/DesktopApplications.h"
#include "app/platform/workspace/Workspace.h"
#include "platform/dispatch/Queue.h"

#include <QObject>

#include <functional>
#include <future>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvern {

// The ownership records name a member `signals`, which Qt's keyword macros would rewrite: they are
// known here by name only.
struct ObservedOwnerRegistry;
struct UniversalApplicationDescriptor;

// The installed applications, the owner of a traffic identifier, and the two documents the app
// publishes for the extension in the application group's defaults: the universal application
// catalogue and the observed-owner registry. One per application; lives on the GUI thread, where
// every call is made.
class ApplicationCatalog : public QObject {
    Q_OBJECT
public:
    struct CachedOwner {
        std::optional<DiscoveredApplication> application;
        // Seconds of uptime after which the entry is not used.
        double expires = 0;
    };

    static constexpr std::size_t ownerCacheCapacity = 4096;
    static constexpr double ownerLifetime = 60;
    static constexpr double missingOwnerLifetime = 2;
    // Seconds of uptime from the end of one catalogue publication to the start of the next.
    static constexpr double catalogPublicationInterval = 120;

    // Seconds of uptime the installed desktop applications are used before their folders are looked at
    // again, and at most before every entry is read again.
    static constexpr double desktopApplicationsLifetime = 10;
    static constexpr double desktopApplicationsLongestLifetime = 120;

    // `desktopLocations` gives where desktop entries are read (this machine's by default).
    explicit ApplicationCatalog(app::Workspace& workspace, QObject* parent = nullptr);
    ApplicationCatalog(app::Workspace& workspace, std::function<app::DesktopLocations()> desktopLocations,
                       QObject* parent = nullptr);
    ~ApplicationCatalog() override;

    // The installed applications: the bundles of the application folders, one per bundle identifier
    // (the first folder's wins), and the applications of the desktop entries that menus show, one per
    // identifier; sorted by name as the locale compares without case.
    std::vector<DiscoveredApplication> installedApplications() const;
    std::map<std::string, DiscoveredApplication> installedApplicationsByIdentifier() const;
    // The bundles alone.
    static std::vector<DiscoveredApplication> installedBundles();

    // The applications of the desktop entries, read again once older than desktopApplicationsLifetime.
    const app::DesktopApplications& desktopApplications() const;
    // Where the last reading found them.
    const app::DesktopLocations& desktopApplicationLocations() const;
    // The installed application a program known by its path ("path./usr/bin/x") belongs to.
    std::optional<app::ProgramOwner> desktopOwner(std::string_view identifier) const;
    // The application to add for a program file the user chose: the installed application it belongs
    // to, else the program itself under its file name; nothing when it is not an executable file.
    std::optional<DiscoveredApplication> applicationForProgram(const std::filesystem::path& program) const;

    // The installed applications whose identifiers are not in `leaveOut`; starts a catalogue
    // publication when one is due.
    std::vector<DiscoveredApplication> applicationsToAdd(const std::set<std::string>& leaveOut);
    // The first candidate identifier the workspace finds an application for.
    std::optional<DiscoveredApplication> application(const std::vector<std::string>& candidates) const;
    // The application that owns a traffic identifier: the owner the extension observed, else the
    // application with exactly that bundle identifier.
    std::optional<DiscoveredApplication> resolve(const std::string& trafficIdentifier) const;
    // resolve(), answered from a cache: a found owner for 60 s, a miss for 2 s of uptime.
    std::optional<DiscoveredApplication> cachedOwner(const std::string& trafficIdentifier);

    // Builds the catalogue of the installed and running applications on a utility queue and stores
    // it; nothing while one is being built or for 120 s after the last one.
    void publishUniversalCatalog();
    bool isPublishingCatalog() const { return publishing; }

    // Takes in the registry a usage reply carried: when it changed, it becomes the one the owner
    // lookup consults, the owner cache is emptied, and it is merged into the stored registry in one
    // transaction of the group suite, so that what the extension and the user stored meanwhile stays.
    // The store is written on a queue of its own: a write through the helper's service may wait.
    void publishObservedOwners(const ObservedOwnerRegistry& registry);
    // Returns once every registry taken in so far is stored.
    void finishStoringOwners();
    const ObservedOwnerRegistry& observedOwnerRegistry() const { return *registry; }

    std::size_t ownerCacheSize() const { return ownerCache.size(); }

    // The catalogue of these bundles: one descriptor per owner, sorted.
    static std::vector<UniversalApplicationDescriptor> makeCatalog(const std::vector<std::filesystem::path>& urls);
    static void persistCatalog(const std::vector<UniversalApplicationDescriptor>& catalog);

Q_SIGNALS:
    // A catalogue publication finished (stored or not).
    void universalCatalogPublished();

private:
    app::Workspace& workspace;
    std::function<app::DesktopLocations()> desktopLocations;
    // GUI thread: the last reading of the desktop entries, and when it was made (uptime).
    mutable app::DesktopApplications desktop;
    mutable app::DesktopLocations desktopReadFrom;
    mutable std::vector<std::int64_t> desktopStamps;
    mutable std::optional<double> desktopReadAt;
    mutable std::optional<double> desktopScannedAt;
    // All below: GUI thread.
    std::map<std::string, CachedOwner> ownerCache;
    std::unique_ptr<ObservedOwnerRegistry> registry;
    bool publishing = false;
    std::optional<double> lastCatalogPublication; // uptime
    // Ready once the latest publication's queue work has ended.
    std::shared_future<void> publicationWork;
    dispatch::Queue ownerStorage{"com.tovesmark.halvern.observed-owner-storage"};
};

} // namespace halvern
