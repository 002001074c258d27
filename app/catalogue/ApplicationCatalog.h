#pragma once

#include "app/catalogue/DiscoveredApplication.h"
#include "app/platform/workspace/Workspace.h"
#include "platform/dispatch/Queue.h"

#include <QObject>

#include <future>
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

    explicit ApplicationCatalog(app::Workspace& workspace, QObject* parent = nullptr);
    ~ApplicationCatalog() override;

    // The applications of the application folders, one per bundle identifier (the first folder's
    // wins), sorted by name as the locale compares without case.
    static std::vector<DiscoveredApplication> installedApplications();
    static std::map<std::string, DiscoveredApplication> installedApplicationsByIdentifier();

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
