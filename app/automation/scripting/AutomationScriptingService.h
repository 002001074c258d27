#pragma once

#include "app/automation/scripting/ScriptingAuthorization.h"
#include "app/automation/scripting/ScriptingBus.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvern {
namespace defaults {
class Defaults;
}
class AutomationController;

// Asks the user which profile an action that was given none should apply. GUI thread.
class ScriptingProfileChooser {
public:
    virtual ~ScriptingProfileChooser() = default;
    // `chosen` runs exactly once, on the GUI thread: the identifier of the profile picked, or nothing
    // when the user picked none.
    virtual void choose(const std::vector<scripting::ProfileEntity>& profiles,
                        std::function<void(std::optional<QString>)> chosen) = 0;
};

// The script commands and desktop actions of automation, served on the session bus as
// com.tovesmark.halvern at /com/tovesmark/halvern/Automation (interface com.tovesmark.halvern.Automation1).
// Every call is first authorised (ScriptingAuthorization); then, on the GUI thread, its arguments are
// checked by their bus types and it runs against the started automation controller (the one
// `startedController` gives): without one it fails as unavailable. Failures are replied with the
// error names of ScriptingBus.h and the sentence for the user, in the interface language. A call that switches
// traffic control is answered once the stored value is the one it asked for, and fails when it is not.
class AutomationScriptingService : public QDBusVirtualObject {
    Q_OBJECT
public:
    // The automation controller while it is started, else null. GUI thread.
    using StartedController = std::function<AutomationController*()>;

    // `defaults`: where the profiles are read from while no controller runs.
    AutomationScriptingService(QDBusConnection bus, ScriptingAuthorization& authorization,
                               std::shared_ptr<defaults::Defaults> defaults, StartedController startedController,
                               QObject* parent = nullptr);
    ~AutomationScriptingService() override;

    // Who is asked for the profile when "apply a profile" comes without one; without a chooser such an
    // action names no profile.
    void setProfileChooser(ScriptingProfileChooser* chooser) { profileChooser = chooser; }

    // Serves the object, then takes the name; false when either fails (for instance another instance
    // of the application holds the name).
    bool start();

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    void perform(const QDBusMessage& call);
    // Answers a call that switched traffic control `on` with `values` once the standard defaults hold that, or
    // with the configuration error when they do not.
    void confirmStored(const QDBusMessage& call, bool on, const QVariantList& values);
    void applyChosenProfile(const QDBusMessage& call);
    std::vector<scripting::ProfileEntity> allProfileEntities() const;

    QDBusConnection bus;
    ScriptingAuthorization& authorization;
    std::shared_ptr<defaults::Defaults> defaults;
    const StartedController startedController;
    // GUI thread.
    bool registered = false;
    ScriptingProfileChooser* profileChooser = nullptr;
};

} // namespace halvern
