#include "app/automation/scripting/ScriptingConsentDialog.h"

#include "app/localization/L10n.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace halvern {

void ScriptingConsentDialog::ask(const ScriptingCaller& caller, std::function<void(std::optional<bool>)> answer) {
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Halvern"));
    // The caller's name comes from its program: shown as plain text.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(L10n::text("{0} wants to control Halvern.", {caller.name})));
    box->setInformativeText(QString::fromStdString(
        L10n::text("It will be able to switch traffic control, apply profiles and resume automation.")));
    auto* allow = box->addButton(QString::fromStdString(L10n::text("Allow")), QMessageBox::AcceptRole);
    auto* refuse = box->addButton(QString::fromStdString(L10n::text("Don’t Allow")), QMessageBox::RejectRole);
    box->setDefaultButton(refuse);
    box->setEscapeButton(refuse);

    // Answered exactly once: by a button, or as unanswered when the window goes without one.
    auto once = std::make_shared<std::function<void(std::optional<bool>)>>(std::move(answer));
    auto settle = [once](std::optional<bool> result) {
        if (*once) {
            auto call = std::move(*once);
            *once = nullptr;
            call(result);
        }
    };
    connect(box, &QMessageBox::buttonClicked, box, [allow, refuse, settle](QAbstractButton* button) {
        if (button == allow) {
            settle(true);
        } else if (button == refuse) {
            settle(false);
        }
    });
    connect(box, &QObject::destroyed, this, [this, box, settle] {
        if (latest == box) {
            latest = nullptr;
        }
        settle(std::nullopt);
    });
    QTimer::singleShot(answerSeconds * 1000, box, &QMessageBox::close);
    latest = box;
    box->open();
}

} // namespace halvern
