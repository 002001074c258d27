#pragma once

#include "app/shell/panel-content/SetupCardState.h"

#include <QFrame>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace halvern {

// The card that leads through the one-time setup of traffic monitoring. It shows what it is given:
// an invitation with the setup button and Not Now; a spinner while the system prepares the extension;
// or, while an approval is needed, the approval request naming the parts that wait for it, with the
// one button that opens the approval page. It never shows a button that would do nothing. GUI thread.
class NetworkControlSetupCard : public QFrame {
    Q_OBJECT
public:
    explicit NetworkControlSetupCard(QWidget* parent = nullptr);

    std::function<void()> onPrimaryAction;
    std::function<void()> onNotNow;

    // `failure`: why the last set-up did not finish and what to do, shown in place of the invitation.
    void present(const QString& actionTitle, const SetupCardState& state, const QString& failure = {});

    QLabel* descriptionLabel() const { return description; }

    QLabel* titleLabel() const { return title; }
    QPushButton* primaryButton() const { return primary; }
    QPushButton* notNowButton() const { return notNow; }
    QProgressBar* spinner() const { return progress; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // GUI thread, all of it.
    QLabel* icon;
    QLabel* title;
    QLabel* description;
    QProgressBar* progress;
    QPushButton* primary;
    QPushButton* notNow;
};

} // namespace halvern
