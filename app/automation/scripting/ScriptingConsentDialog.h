#pragma once

#include "app/automation/scripting/ScriptingConsent.h"

#include <QObject>

class QMessageBox;

namespace halvern {

// Asks in a small window: "<caller> wants to control Halvern." with Allow and Don't Allow. A question
// left open for a minute, or closed without a choice, goes unanswered. Questions about several callers
// stand in separate windows. GUI thread.
class ScriptingConsentDialog : public QObject, public ScriptingConsentAsker {
    Q_OBJECT
public:
    static constexpr int answerSeconds = 60;

    using QObject::QObject;

    void ask(const ScriptingCaller& caller, std::function<void(std::optional<bool>)> answer) override;

    // The window of the latest open question (tests press its buttons).
    QMessageBox* openQuestion() const { return latest; }

private:
    QMessageBox* latest = nullptr; // GUI thread
};

} // namespace halvern
