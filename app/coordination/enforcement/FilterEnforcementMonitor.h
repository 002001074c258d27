#pragma once

#include "app/coordination/enforcement/FilterEnforcement.h"
#include "platform/dispatch/Queue.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace halvern {

namespace defaults {
class Defaults;
}

// Looks every few seconds at what really filters (FilterEnforcement) and tells when that changed. The
// looks read files, the group suite and /proc, so they run on a queue of their own, one at a time; the
// answers come back to the GUI thread, where everything else of this object lives.
class FilterEnforcementMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int intervalMilliseconds = 2000;

    // What a look reads; each is called on the monitor's queue.
    struct Sources {
        std::function<bool()> filterConfigured;
        std::function<bool()> extensionFiltering;
        std::function<bool()> helperRunning;
        // Asked only while the helper takes connections; none: it serves this app.
        std::function<std::optional<HelperRefusal>()> refusal;
    };
    // This machine's: the saved filter configuration, the extension's record in `groupSuite` (taken only
    // from a live extension running as the user that writes the suite's database), the helper's
    // ledger socket, and the refusal this process stands to get of the helper (OwnStanding).
    static Sources systemSources(std::shared_ptr<defaults::Defaults> groupSuite);

    explicit FilterEnforcementMonitor(Sources sources, QObject* parent = nullptr);
    ~FilterEnforcementMonitor() override;

    // Looks at once, then every intervalMilliseconds until stopped.
    void start();
    void stop();
    // One look now (besides the timer's).
    void check();

    const FilterEnforcement& enforcement() const { return current; }

Q_SIGNALS:
    void enforcementChanged(const halvern::FilterEnforcement& enforcement);

private:
    void take(FilterEnforcement seen);

    const std::shared_ptr<const Sources> sources;
    dispatch::Queue queue{"com.tovesmark.halvern.filter-enforcement"};
    // GUI thread, all below.
    QTimer timer;
    bool looking = false;
    FilterEnforcement current;
};

} // namespace halvern
