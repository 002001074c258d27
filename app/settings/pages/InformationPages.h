#pragma once

#include "app/localization/HalvernLanguage.h"

#include <QUrl>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QToolButton;

namespace halvern {

namespace app {
class Settings;
}

// The standard defaults key of the support web site's root address (absent: no support link).
inline constexpr const char* supportBaseURLKey = "halvern.supportBaseURL";

// The support page for the language: "support/" (English) or "ru/support/" (Russian) resolved
// against the base address; nothing without a base, or when the result is not an https address.
std::optional<QUrl> supportPageURL(const std::optional<std::string>& base, HalvernLanguage language);

// The Help & Support section: how to use the panel and the support link. GUI thread.
class HelpPage : public QWidget {
    Q_OBJECT
public:
    explicit HelpPage(app::Settings& settings, QWidget* parent = nullptr);

    // The link's destination; none when the fallback text is shown instead.
    const std::optional<QUrl>& supportLink() const { return link; }
    QPushButton* supportButton() const { return open; }
    QLabel* fallbackText() const { return fallback; }

private:
    std::optional<QUrl> link;
    QPushButton* open = nullptr;
    QLabel* fallback = nullptr;
};

// The VPN section: VPN is not part of this version. GUI thread.
class VpnPage : public QWidget {
    Q_OBJECT
public:
    explicit VpnPage(QWidget* parent = nullptr);
};

// The app's mark: the status picture on the accent colour, 128 x 106 points. GUI thread.
class HalvernAboutIcon : public QWidget {
    Q_OBJECT
public:
    explicit HalvernAboutIcon(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {128, 106}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// "Version 1.0 (1)": the version and build number the app was built with; 1.0 and 1 when they are
// missing.
std::string aboutVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);

// The About section: identity, version and three notices that unfold, all closed when the page is
// built. GUI thread.
class AboutHalvernView : public QWidget {
    Q_OBJECT
public:
    explicit AboutHalvernView(QWidget* parent = nullptr);

    // This build's version line.
    static std::string versionText();

    QLabel* versionLabel() const { return version; }
    // The notices' disclosure buttons and texts, in order.
    const std::vector<std::pair<QToolButton*, QLabel*>>& notices() const { return noticeRows; }

private:
    QLabel* version;
    std::vector<std::pair<QToolButton*, QLabel*>> noticeRows;
};

} // namespace halvern
