#pragma once

#include "app/automation/scripting/ScriptingBus.h"
#include "app/automation/scripting/ScriptingConsent.h"

#include <QObject>

class QMessageBox;

namespace halvern {

// Asks in a small window, naming the caller's program by its full path: "<caller> wants to control Halvern."
// with Allow and Don't Allow, or about one command, "<caller> asks Halvern to <command>." with Allow Once and
// Don't Allow, saying why it is asked about that command alone. A question left open for a minute, or closed
// without a choice, goes unanswered. Questions about several callers stand in separate windows. GUI thread.
class ScriptingConsentDialog : public QObject, public ScriptingConsentAsker {
    Q_OBJECT
public:
    static constexpr int answerSeconds = scripting::answerSeconds;

    using QObject::QObject;

    void ask(const ScriptingQuestion& question, std::function<void(std::optional<bool>)> answer) override;

    // The window of the latest open question (tests press its buttons).
    QMessageBox* openQuestion() const { return latest; }

private:
    QMessageBox* latest = nullptr; // GUI thread
};

} // namespace halvern
