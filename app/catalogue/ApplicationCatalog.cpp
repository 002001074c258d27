/*
 * Lists the applications a user can pick, drawn from application bundles in the standard folders
 * and from desktop entries, and resolves a traffic identifier to the application that owns it.
 * Desktop entries are read through a cache checked against folder modification stamps. Resolved
 * owners are cached with separate lifetimes for hits and misses. A universal catalogue of bundle
 * descriptors is built on a utility queue and written to the group defaults suite, observed owners
 * are stored on ownerStorage, and the destructor waits for both.
 */
#include "app/catalogue/ApplicationCatalog.h"

#include "app/platform/main-thread/MainThread.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/ownership/UniversalApplicationDescriptor.h"
#include "platform/bundles/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/paths/Paths.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"

#include <QCollator>

#include <sys/stat.h>

#include <algorithm>

namespace halvern {

namespace fs = std::filesystem;

// Gives nothing for a missing path, a path that does not open as a bundle, or a bundle without a
// non-empty identifier.
std::optional<DiscoveredApplication> DiscoveredApplication::fromURL(const fs::path& url) {
    std::error_code error;
    if (!fs::exists(url, error)) {
        return std::nullopt;
    }
    const auto bundle = bundles::Bundle::open(url);
    if (!bundle) {
        return std::nullopt;
    }
    auto identifier = bundle->bundleIdentifier();
    if (!identifier || identifier->empty()) {
        return std::nullopt;
    }
    std::string name;
    if (const auto* display = bundle->infoDictionary().text("CFBundleDisplayName")) {
        name = *display;
    } else if (const auto* bundleName = bundle->infoDictionary().text("CFBundleName")) {
        name = *bundleName;
    } else {
        // The last fallback is the file name without its extension, so "Foo.app" is named "Foo".
        name = url.filename().stem().string();
    }
    return DiscoveredApplication{std::move(*identifier), std::move(name), url};
}

namespace {

DiscoveredApplication discovered(const app::DesktopApplication& application) {
    return DiscoveredApplication{application.identifier, application.entry.name, application.entryFile};
}

std::vector<DiscoveredApplication> sortedByName(std::vector<DiscoveredApplication> found) {
    // Uses locale-aware, case-insensitive comparison of names.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QString, DiscoveredApplication>> keyed;
    keyed.reserve(found.size());
    // Each name is converted to QString once, not at every comparison.
    for (auto& application : found) {
        keyed.emplace_back(QString::fromStdString(application.name), std::move(application));
    }
    // The sort is stable, so applications with equal names keep the order they came in.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    std::vector<DiscoveredApplication> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, application] : keyed) {
        sorted.push_back(std::move(application));
    }
    return sorted;
}

} // namespace

ApplicationCatalog::ApplicationCatalog(app::Workspace& workspace, QObject* parent)
    : ApplicationCatalog(workspace, &app::DesktopLocations::current, parent) {}

ApplicationCatalog::ApplicationCatalog(app::Workspace& workspace,
                                       std::function<app::DesktopLocations()> desktopLocations, QObject* parent)
    : QObject(parent), workspace(workspace), desktopLocations(std::move(desktopLocations)),
      registry(std::make_unique<ObservedOwnerRegistry>()) {}

ApplicationCatalog::~ApplicationCatalog() {
    // A catalogue still being stored is waited for, so that no queue thread writes the group suite
    // after its owner has gone, or while the program ends.
    if (publicationWork.valid()) {
        publicationWork.wait();
    }
    finishStoringOwners();
}

std::vector<DiscoveredApplication> ApplicationCatalog::installedBundles() {
    std::vector<DiscoveredApplication> found;
    std::set<std::string> seen;
    for (const auto& folder : paths::applicationFolders()) {
        for (const auto& url : applicationBundles(folder)) {
            auto application = DiscoveredApplication::fromURL(url);
            // Deduplicated by identifier: the first folder in paths::applicationFolders order that
            // holds an identifier wins.
            if (application && seen.insert(application->id).second) {
                found.push_back(std::move(*application));
            }
        }
    }
    return sortedByName(std::move(found));
}

std::vector<DiscoveredApplication> ApplicationCatalog::installedApplications() const {
    auto found = installedBundles();
    // Desktop entries are appended without any check against bundle identifiers; entries marked
    // noDisplay are left out.
    for (const auto& application : desktopApplications().applications()) {
        if (!application.entry.noDisplay) {
            found.push_back(discovered(application));
        }
    }
    return sortedByName(std::move(found));
}

namespace {

// When each folder of entries last changed: an entry added, removed or replaced changes its folder.
std::vector<std::int64_t> folderStamps(const app::DesktopLocations& locations) {
    std::vector<std::int64_t> stamps;
    for (const auto& folder : locations.applicationFolders) {
        struct stat status {};
        // The stamp counts nanoseconds, so 10 s and 5 ns give 10000000005. A folder that cannot be
        // stat-ed gives -1, so its later appearance also counts as a change.
        stamps.push_back(::stat(folder.c_str(), &status) == 0
                             ? std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec
                             : -1);
    }
    return stamps;
}

} // namespace

const app::DesktopApplications& ApplicationCatalog::desktopApplications() const {
    const double now = dispatch::uptimeNow();
    // Within desktopApplicationsLifetime of the last check, the reading is returned without
    // looking at the folders. If now is earlier than the last check, the code falls through to a
    // fresh check.
    if (desktopReadAt && now - *desktopReadAt < desktopApplicationsLifetime && now >= *desktopReadAt) {
        return desktop;
    }
    // Reading every entry is the costly part: done again only when a folder of entries changed, or
    // once the last reading is old (a program an entry names may have come or gone).
    auto locations = desktopLocations();
    auto stamps = folderStamps(locations);
    // A rescan happens when the entries were never read, a folder stamp changed, the root or home
    // location moved, or desktopApplicationsLongestLifetime has passed since the last full scan.
    if (!desktopReadAt || stamps != desktopStamps || locations.root != desktopReadFrom.root ||
        locations.home != desktopReadFrom.home || now - *desktopScannedAt >= desktopApplicationsLongestLifetime) {
        desktop = app::DesktopApplications::scan(locations);
        desktopReadFrom = std::move(locations);
        desktopStamps = std::move(stamps);
        desktopScannedAt = now;
    }
    // Set even when there was no rescan, so the short lifetime restarts from this check.
    desktopReadAt = now;
    return desktop;
}

const app::DesktopLocations& ApplicationCatalog::desktopApplicationLocations() const {
    // Called for its side effect of bringing desktopReadFrom up to date.
    desktopApplications();
    return desktopReadFrom;
}

std::optional<app::ProgramOwner> ApplicationCatalog::desktopOwner(std::string_view identifier) const {
    // An identifier that programOfIdentifier cannot turn into a program gives nothing.
    const auto program = app::programOfIdentifier(identifier);
    if (!program) {
        return std::nullopt;
    }
    return desktopApplications().ownerOfProgram(*program);
}

std::optional<DiscoveredApplication> ApplicationCatalog::applicationForProgram(const fs::path& program) const {
    std::error_code error;
    const auto canonical = fs::canonical(program, error);
    const auto status = fs::status(canonical, error);
    // Only an existing regular file with an execute bit for someone counts as a program. A failure
    // in canonical or status leaves error set and gives nothing.
    if (error || !fs::is_regular_file(status) ||
        (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) ==
            fs::perms::none) {
        return std::nullopt;
    }
    // A program at /usr/bin/x becomes pathIdentifierPrefix followed by "/usr/bin/x", the form in
    // which desktopOwner is asked.
    const std::string identifier = std::string(app::pathIdentifierPrefix) + canonical.string();
    if (const auto owner = desktopOwner(identifier)) {
        return discovered(*owner->application);
    }
    // Without a desktop entry, the file name serves as the application's name.
    return DiscoveredApplication{identifier, canonical.filename().string(), canonical};
}

std::map<std::string, DiscoveredApplication> ApplicationCatalog::installedApplicationsByIdentifier() const {
    std::map<std::string, DiscoveredApplication> byIdentifier;
    for (auto& application : installedApplications()) {
        // emplace keeps the first of equal identifiers, which is the first in name order.
        byIdentifier.emplace(application.id, std::move(application));
    }
    return byIdentifier;
}

std::vector<DiscoveredApplication> ApplicationCatalog::applicationsToAdd(const std::set<std::string>& leaveOut) {
    // Starts a catalogue publication alongside; it is skipped while one is running or if the last
    // one ended too recently.
    publishUniversalCatalog();
    auto applications = installedApplications();
    std::erase_if(applications, [&](const auto& application) { return leaveOut.contains(application.id); });
    return applications;
}

std::optional<DiscoveredApplication> ApplicationCatalog::application(const std::vector<std::string>& candidates) const {
    for (const auto& candidate : candidates) {
        // The first candidate whose URL opens as a bundle wins, and later candidates are not
        // tried.
        if (const auto url = workspace.urlForApplication(candidate)) {
            if (auto application = DiscoveredApplication::fromURL(*url)) {
                return application;
            }
        }
    }
    return std::nullopt;
}

std::optional<DiscoveredApplication> ApplicationCatalog::resolve(const std::string& trafficIdentifier) const {
    if (const auto observed = registry->observations.find(trafficIdentifier); observed != registry->observations.end()) {
        const auto& observation = observed->second;
        // An observation is used only when it is unambiguous, never saw the identifier unowned,
        // and names an owner. The bundle at the owner's path must also still carry the recorded
        // identifier.
        if (!observation.isAmbiguous && !observation.sawUnowned && observation.owner) {
            auto application = DiscoveredApplication::fromURL(observation.owner->path);
            if (application && application->id == observation.owner->bundleIdentifier) {
                return application;
            }
        }
    }
    if (const auto url = workspace.urlForApplication(trafficIdentifier)) {
        auto application = DiscoveredApplication::fromURL(*url);
        // The workspace's URL is accepted only if the bundle there carries exactly the identifier
        // asked for.
        if (application && application->id == trafficIdentifier) {
            return application;
        }
    }
    // A program known by its path: the installed application whose entry starts it or holds it.
    if (const auto owner = desktopOwner(trafficIdentifier)) {
        return discovered(*owner->application);
    }
    return std::nullopt;
}

std::optional<DiscoveredApplication> ApplicationCatalog::cachedOwner(const std::string& trafficIdentifier) {
    const double now = dispatch::uptimeNow();
    if (const auto cached = ownerCache.find(trafficIdentifier);
        cached != ownerCache.end() && cached->second.expires > now) {
        return cached->second.application;
    }
    auto owner = resolve(trafficIdentifier);
    // When the cache is full it is dropped whole rather than entry by entry, which keeps its size
    // bounded by ownerCacheCapacity.
    if (ownerCache.size() >= ownerCacheCapacity) {
        ownerCache.clear();
    }
    ownerCache.insert_or_assign(trafficIdentifier,
                                CachedOwner{owner, now + (owner ? ownerLifetime : missingOwnerLifetime)});
    return owner;
}

void ApplicationCatalog::publishUniversalCatalog() {
    // Only one publication runs at a time; publishing is cleared in the finished callback.
    if (publishing) {
        return;
    }
    // Uptime does not move when the wall clock is set, so setting it back cannot hold publications off.
    if (lastCatalogPublication && dispatch::uptimeNow() - *lastCatalogPublication < catalogPublicationInterval) {
        return;
    }
    publishing = true;
    std::vector<fs::path> urls;
    // URLs are gathered here, on the calling thread, from installed bundles and running
    // applications. Only building the descriptors and writing them goes to the queue.
    for (const auto& application : installedBundles()) {
        urls.push_back(application.url);
    }
    for (const auto& running : workspace.runningApplications()) {
        urls.push_back(running.bundleURL);
    }
    // Records the time of completion, so the interval counts from when the last publication ended.
    auto finished = app::MainThread::bind(this, [this] {
        lastCatalogPublication = dispatch::uptimeNow();
        publishing = false;
        Q_EMIT universalCatalogPublished();
    });
    // The shared future lets the destructor wait for this work. The promise is fulfilled only
    // after finished has been called.
    auto workEnded = std::make_shared<std::promise<void>>();
    publicationWork = workEnded->get_future().share();
    dispatch::Queue::global(dispatch::Priority::utility).async([urls = std::move(urls), finished, workEnded] {
        // makeCatalog and persistCatalog are called without this, so the queue thread works only
        // on the copied URLs.
        persistCatalog(makeCatalog(urls));
        finished();
        workEnded->set_value();
    });
}

std::vector<UniversalApplicationDescriptor> ApplicationCatalog::makeCatalog(const std::vector<fs::path>& urls) {
    std::vector<UniversalApplicationDescriptor> descriptors;
    for (const auto& url : urls) {
        // URLs for which makeDescriptor gives nothing are dropped.
        if (auto descriptor = makeDescriptor(url)) {
            descriptors.push_back(std::move(*descriptor));
        }
    }
    return uniqueSortedDescriptors(std::move(descriptors));
}

void ApplicationCatalog::persistCatalog(const std::vector<UniversalApplicationDescriptor>& catalog) {
    // Deduplicated and sorted again, because it may be handed any catalogue.
    const auto text = json::encode(uniqueSortedDescriptors(catalog));
    // Nothing is written if encoding fails or the group suite cannot be opened.
    if (!text) {
        return;
    }
    if (const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier)) {
        suite->set(defaults::Data(text->begin(), text->end()), universalApplicationCatalogKey);
    }
}

void ApplicationCatalog::publishObservedOwners(const ObservedOwnerRegistry& received) {
    // An unchanged registry causes neither a cache drop nor a store.
    if (received == *registry) {
        return;
    }
    *registry = received;
    // resolve reads the registry, so owners cached from the old registry are dropped.
    ownerCache.clear();
    // Written as the extension writes it: merged into the stored copy in the same transaction, the
    // stored user decisions winning and the caps holding.
    ownerStorage.async([merged = received]() mutable { merged.storeShared(); });
}

void ApplicationCatalog::finishStoringOwners() {
    // Runs an empty job through ownerStorage with sync. The destructor calls this after waiting
    // for the publication.
    ownerStorage.sync([] {});
}

} // namespace halvern
