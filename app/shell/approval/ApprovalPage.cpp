#include "app/shell/approval/ApprovalPage.h"

#include "app/localization/L10n.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QMessageBox>
#include <QPushButton>

namespace halvern {
namespace {

QString phrase(std::string_view text, const std::vector<std::string>& arguments = {}) {
    return QString::fromStdString(L10n::text(text, arguments));
}

} // namespace

void showApprovalPage(AppNotifications& notifications, const std::string& failure, const std::string& command,
                      std::function<void()> approve) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Halvern"), QString());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Failures and commands hold paths and the service manager's words: plain text, selectable.
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!command.empty()) {
        box->setText(phrase("Approve the traffic helper by running this command as root:") + QStringLiteral("\n\n") +
                     QString::fromStdString(command));
    } else {
        auto text = phrase("Halvern needs an administrator’s approval to run its traffic helper and network filter.");
        if (!failure.empty()) {
            text += QStringLiteral("\n\n") + phrase("Подробности: {0}", {failure});
        }
        box->setText(text);
        auto* approveButton = box->addButton(phrase("Approve…"), QMessageBox::AcceptRole);
        box->addButton(phrase("Cancel"), QMessageBox::RejectRole);
        box->setDefaultButton(approveButton);
        QObject::connect(approveButton, &QPushButton::clicked, box, [approve = std::move(approve)] {
            if (approve) {
                approve();
            }
        });
    }
    Q_EMIT notifications.willPresentAuxiliaryWindow(box);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace halvern
