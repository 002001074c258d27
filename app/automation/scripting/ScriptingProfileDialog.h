#pragma once

#include "app/automation/scripting/AutomationScriptingService.h"

#include <QObject>

class QInputDialog;

namespace halvern {

// Asks for the profile of "Apply Halvern Profile" in a small window listing the profiles by name (a
// name two profiles share is told apart by the identifier). Closing it picks none. GUI thread.
class ScriptingProfileDialog : public QObject, public ScriptingProfileChooser {
    Q_OBJECT
public:
    using QObject::QObject;

    void choose(const std::vector<scripting::ProfileEntity>& profiles,
                std::function<void(std::optional<QString>)> chosen) override;

    // The latest open window (tests choose in it).
    QInputDialog* openChoice() const { return latest; }

private:
    QInputDialog* latest = nullptr; // GUI thread
};

} // namespace halvern
