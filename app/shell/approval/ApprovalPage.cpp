/*
 * Builds the message box where the user approves the traffic helper and the network filter, and
 * shows it. makeApprovalPage chooses between two texts. One is only the command to run, when the
 * approval is not given in the app. The other is a text built from what is missing, with Approve…
 * and Cancel buttons, where Approve… calls the given function. showApprovalPage makes the box,
 * announces it and then brings it to the front.
 */
#include "app/shell/approval/ApprovalPage.h"

#include "app/localization/L10n.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QMessageBox>
#include <QPushButton>

namespace halvern {
namespace {

// Looks up the localized text for `text`, with `arguments` filled into its placeholders.
QString phrase(std::string_view text, const std::vector<std::string>& arguments = {}) {
    return QString::fromStdString(L10n::text(text, arguments));
}

// What the approval is for: the parts that are missing, both when none is known (set-up covers both).
QString headline(const launch::InstallationParts& parts) {
    // Equal flags name both parts. This covers nothing known missing, where neither flag is set,
    // so an empty list still asks for both.
    if (parts.trafficHelper == parts.networkFilter) {
        return phrase("Halvern needs an administrator’s approval to run its traffic helper and network filter.");
    }
    return parts.trafficHelper ? phrase("Halvern needs an administrator’s approval to run its traffic helper.")
                               : phrase("Halvern needs an administrator’s approval to run its network filter.");
}

QString installedText(const TrafficBridgeApproval& approval) {
    QString text;
    // With no dialog possible, the instruction and the command replace the headline and the
    // failure.
    if (approval.noApprovalDialog) {
        text = phrase("No approval dialog could be shown: no polkit authentication agent is running in this "
                      "session. To approve, run this command as an administrator, then choose Approve… or Try Again:") +
               QStringLiteral("\n\n") + QString::fromStdString(approval.command);
    } else {
        text = headline(launch::partsOf(approval.missing));
        if (!approval.failure.empty()) {
            // The last try's failure is added after a blank line under a localized details label,
            // only when there is one.
            text += QStringLiteral("\n\n") + phrase("Подробности: {0}", {approval.failure});
        }
    }
    // The list of missing units is added in both branches, one bullet per unit.
    if (!approval.missing.empty()) {
        text += QStringLiteral("\n\n") + phrase("Not set up yet:");
        for (const auto& shortfall : approval.missing) {
            text += QStringLiteral("\n• ") + QString::fromStdString(shortfallText(shortfall));
        }
    }
    return text;
}

} // namespace

QMessageBox* makeApprovalPage(const TrafficBridgeApproval& approval, std::function<void()> approve) {
    // Deletes itself on close, so after it is shown the box owns itself.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Halvern"), QString());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("approvalPage"));
    // Failures and commands hold paths and the service manager's words: plain text, selectable.
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Outside the in-app case only the command is shown, and no Approve… button is added.
    if (!approval.approvesInApp) {
        box->setText(phrase("Approve the traffic helper by running this command as root:") + QStringLiteral("\n\n") +
                     QString::fromStdString(approval.command));
    } else {
        box->setText(installedText(approval));
        auto* approveButton = box->addButton(phrase("Approve…"), QMessageBox::AcceptRole);
        box->addButton(phrase("Cancel"), QMessageBox::RejectRole);
        box->setDefaultButton(approveButton);
        // Clicking the button calls the given function; a null function is skipped. The box is the
        // connection's context, so the connection ends when the box is deleted.
        QObject::connect(approveButton, &QPushButton::clicked, box, [approve = std::move(approve)] {
            if (approve) {
                approve();
            }
        });
    }
    return box;
}

void showApprovalPage(AppNotifications& notifications, const TrafficBridgeApproval& approval,
                      std::function<void()> approve) {
    auto* box = makeApprovalPage(approval, std::move(approve));
    // Announced before it shows, so listeners such as the menu panel act first.
    Q_EMIT notifications.willPresentAuxiliaryWindow(box);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace halvern
