/*
 * Shows a ScriptingQuestion in a self-deleting message box and reports the user's choice through
 * the callback given to ask. wordsOf builds the question's main and informative text from its
 * scope and caller. A shared one-shot wrapper lets whichever comes first settle the answer: a
 * button click, or the box being destroyed after it closes or times out. latest only points at the
 * most recent box and is cleared when that box goes.
 */
#include "app/automation/scripting/ScriptingConsentDialog.h"

#include "app/localization/L10n.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace halvern {

namespace {

// The question's words: what is asked, and what the answer covers.
std::pair<std::string, std::string> wordsOf(const ScriptingQuestion& question) {
    const auto& caller = question.caller;
    // The program line appears only when the question has a caller with a path, so signed code
    // with no path and unknown callers show none.
    const auto program = caller && !caller->path.empty() ? L10n::text("Program: {0}", {caller->path.string()}) + "\n\n"
                                                         : std::string();
    if (question.scope == ScriptingQuestion::Scope::program) {
        return {L10n::text("{0} wants to control Halvern.", {caller ? caller->name : std::string()}),
                program + L10n::text("It will be able to switch traffic control, apply profiles and resume automation.")};
    }
    // Only one-command questions reach here, so a missing caller is a desktop action whose program
    // could not be told.
    const auto asker = caller ? caller->name : L10n::text("An unknown program");
    const auto reason =
        caller && caller->interpreter
            ? L10n::text("{0} runs the commands of any program that starts it, so Halvern asks about each of its "
                         "commands.",
                         {caller->name})
            : L10n::text("Desktop actions of a program you have not allowed are confirmed each time.");
    return {L10n::text("{0} asks Halvern to {1}.", {asker, L10n::text(question.command)}), program + reason};
}

} // namespace

void ScriptingConsentDialog::ask(const ScriptingQuestion& question, std::function<void(std::optional<bool>)> answer) {
    // The box has no parent; WA_DeleteOnClose makes closing it delete it, which the destroyed
    // handler below relies on.
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Halvern"));
    // The caller's name and path come from its program: shown as plain text.
    box->setTextFormat(Qt::PlainText);
    const auto [text, informative] = wordsOf(question);
    box->setText(QString::fromStdString(text));
    box->setInformativeText(QString::fromStdString(informative));
    const bool oneCommand = question.scope == ScriptingQuestion::Scope::oneCommand;
    auto* allow =
        box->addButton(QString::fromStdString(L10n::text(oneCommand ? "Allow Once" : "Allow")), QMessageBox::AcceptRole);
    auto* refuse = box->addButton(QString::fromStdString(L10n::text("Don’t Allow")), QMessageBox::RejectRole);
    // Enter and Escape both choose Don't Allow, so a stray key never grants control.
    box->setDefaultButton(refuse);
    box->setEscapeButton(refuse);

    // Answered exactly once: by a button, or as unanswered when the window goes without one.
    auto once = std::make_shared<std::function<void(std::optional<bool>)>>(std::move(answer));
    // The callback is moved out and cleared before it is called, so any later click or the
    // destruction that follows finds it empty and does nothing.
    auto settle = [once](std::optional<bool> result) {
        if (*once) {
            auto call = std::move(*once);
            *once = nullptr;
            call(result);
        }
    };
    // Clicks on any button other than these two leave the answer open.
    connect(box, &QMessageBox::buttonClicked, box, [allow, refuse, settle](QAbstractButton* button) {
        if (button == allow) {
            settle(true);
        } else if (button == refuse) {
            settle(false);
        }
    });
    // After a button has answered, this only clears latest; otherwise the box went without a
    // choice and the answer is nothing.
    connect(box, &QObject::destroyed, this, [this, box, settle] {
        if (latest == box) {
            latest = nullptr;
        }
        settle(std::nullopt);
    });
    // The timer belongs to the box, so it dies with it; firing closes the box, which deletes it
    // and settles as unanswered.
    QTimer::singleShot(answerSeconds * 1000, box, &QMessageBox::close);
    // Earlier boxes stay open; only this newest one is reachable through openQuestion.
    latest = box;
    box->open();
}

} // namespace halvern
