#pragma once

#include "app/live-monitor/model/LiveConnectionStatus.h"
#include "app/live-monitor/model/SpeedTestState.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <vector>

class QLabel;
class QHBoxLayout;

namespace halvern {

namespace app {
class Settings;
}

class LiveDiagnosticPill;
class LiveMonitorCoordinator;
class LiveMonitorTextButton;

// What a diagnostic pill says: its dot's colour and its full text.
struct LiveDiagnosticContent {
    LiveStatusTint tint = LiveStatusTint::secondary;
    std::string detail;
    friend bool operator==(const LiveDiagnosticContent&, const LiveDiagnosticContent&) = default;
};

namespace LiveDiagnostics {

// The short name of a reference endpoint: the well-known services by name, any other by its host.
std::string referenceTitle(const QUrl& url);
// The pill of the endpoint titled `title` with host `host`, from the latest check.
LiveDiagnosticContent referencePill(const std::string& title, const std::string& host,
                                    const std::vector<ReferenceProbe>& probes, const LiveConnectionStatus& status);
// The speed test's pill, naming the service `service`.
LiveDiagnosticContent speedPill(const SpeedTestState& state, const std::string& service);

std::string checkButtonTitle(const LiveConnectionStatus& status);
std::string speedTestButtonTitle(const SpeedTestState& state);

} // namespace LiveDiagnostics

// A coloured dot (none when its diameter is 0) and plain text, wrapped to a second line and shortened
// at its end when the room runs out.
class LiveStatusLine : public QWidget {
    Q_OBJECT
public:
    LiveStatusLine(double dotDiameter, QFont font, QWidget* parent = nullptr);
    // Where the text sits when there is more room than it needs: leading (the default) or trailing.
    void setTrailing(bool trailing);
    void setContent(QString text, QColor dot, QColor ink);
    QString text() const { return shownText; }
    QColor dotColour() const { return dot; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The text as drawn in `width`: at most two lines, the last elided when it needs more.
    QStringList lines(double width) const;

    const double dotDiameter;
    // GUI thread.
    bool trailing = false;
    QString shownText;
    QColor dot;
    QColor ink;
};

// The on-demand diagnostics of the live monitor: the connection row with its check button, the
// pills of the reference endpoints and of the speed test, and the speed-test row with its start and
// stop button and its result. Every control reads the coordinator when it publishes, and acts only
// through it. An endpoint setting left empty hides the controls of its feature. GUI thread.
class LiveMonitorControls : public QWidget {
    Q_OBJECT
public:
    // `settings` configure the coordinator's endpoints; pills' tooltips hang in `overlay`.
    LiveMonitorControls(LiveMonitorCoordinator& monitor, app::Settings& settings, QWidget* overlay,
                        QWidget* parent = nullptr);

    LiveStatusLine* connectionLine() const { return connection; }
    LiveMonitorTextButton* checkButton() const { return check; }
    const std::vector<LiveDiagnosticPill*>& referencePills() const { return references; }
    LiveDiagnosticPill* speedTestPill() const { return speedPill; }
    LiveMonitorTextButton* speedTestButton() const { return speedButton; }
    LiveStatusLine* speedTestStatusLine() const { return speedStatus; }
    QLabel* speedTestResultLabel() const { return speedResult; }

private:
    void rebuildPills();
    void refresh();

    LiveMonitorCoordinator& monitor;
    app::Settings& settings;
    const QPointer<QWidget> overlay;
    // GUI thread, all of it.
    LiveStatusLine* connection;
    LiveMonitorTextButton* check;
    QHBoxLayout* pillRow;
    std::vector<LiveDiagnosticPill*> references;
    std::vector<QUrl> referenceURLs;
    LiveDiagnosticPill* speedPill;
    QWidget* speedRow;
    LiveStatusLine* speedStatus;
    LiveMonitorTextButton* speedButton;
    QLabel* speedResult;
};

} // namespace halvern
