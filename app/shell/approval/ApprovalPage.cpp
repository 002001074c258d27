#include "app/shell/approval/ApprovalPage.h"

#include "app/localization/L10n.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QMessageBox>

namespace halvern {

void showApprovalPage(AppNotifications& notifications, const std::string& command) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Halvern"), QString());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The command holds paths: plain text, selectable.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(L10n::text("Approve the traffic helper by running this command as root:")) +
                 QStringLiteral("\n\n") + QString::fromStdString(command));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Q_EMIT notifications.willPresentAuxiliaryWindow(box);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace halvern
