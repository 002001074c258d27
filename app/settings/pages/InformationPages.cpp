/*
 * Builds the information pages of the settings window. Help shows a support link taken from the
 * stored settings, VPN shows a placeholder, and About shows a painted app mark, a version line and
 * three collapsible notices. supportPageURL and aboutVersionText are free functions, so the link
 * and the version line can be worked out without building widgets. Only HelpPage reads settings,
 * and only once, when it is built; the About notices are the only part that changes after
 * construction, through their toggle buttons.
 */
#include "app/settings/pages/InformationPages.h"

#include "app/localization/L10n.h"
#include "app/platform/open-url/UrlOpener.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/common/SettingsControls.h"
#include "app/settings/common/SettingsDetailHeader.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/shell/icons/Artwork.h"
#include "app/shell/icons/SymbolImages.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#ifndef HALVERN_SHORT_VERSION
#define HALVERN_SHORT_VERSION ""
#endif
#ifndef HALVERN_BUILD_VERSION
#define HALVERN_BUILD_VERSION ""
#endif

namespace halvern {

using namespace settings;

std::optional<QUrl> supportPageURL(const std::optional<std::string>& base, HalvernLanguage language) {
    // An unset base and an empty base both mean no support link.
    if (!base || base->empty()) {
        return std::nullopt;
    }
    // StrictMode rejects malformed input; a relative root is refused because resolving against it
    // cannot give a full address.
    const QUrl root(QString::fromStdString(*base), QUrl::StrictMode);
    if (!root.isValid() || root.isRelative()) {
        return std::nullopt;
    }
    // resolved() replaces the root's last path segment unless the root ends in a slash: a root
    // path /help gives /support/, while /help/ gives /help/support/. Every language other than
    // Russian gets the English path.
    const QUrl page =
        root.resolved(QUrl(language == HalvernLanguage::russian ? QStringLiteral("ru/support/") : QStringLiteral("support/")));
    // Only a web page over https is ever opened.
    if (!app::UrlOpener::isOpenable(page)) {
        return std::nullopt;
    }
    return page;
}

HelpPage::HelpPage(app::Settings& settings, QWidget* parent) : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(22);
    page->addWidget(new SettingsDetailHeader(
        phrase("Help & Support"),
        phrase("Turn traffic control on with the switch in the panel's corner; then an app's checkbox allows it when "
               "ticked and blocks it when cleared. Click an app for its traffic details."),
        this));
    auto* support = groupBox(this, phrase("Support"), 12);
    // Read once, so a later change to the stored base address does not reach this page until the
    // page is built again.
    link = supportPageURL(settings.string(supportBaseURLKey), L10n::currentLanguage());
    if (link) {
        boxLayout(support)->addWidget(
            secondaryLabel(support, phrase("For help with Halvern, visit the support page.")));
        open = new QPushButton(phrase("Open Support Page"), support);
        open->setObjectName(QStringLiteral("openSupportPage"));
        // A tooltip may treat markup as rich text, so the shown address is escaped first.
        open->setToolTip(link->toDisplayString().toHtmlEscaped());
        boxLayout(support)->addWidget(open, 0, Qt::AlignLeft);
        // The handler reads link when clicked; link is assigned only above in the constructor, so
        // it still holds the value tested here.
        connect(open, &QPushButton::clicked, this, [this] { app::UrlOpener::open(*link); });
    } else {
        // No page to send anyone to: only what to put in a report.
        fallback = secondaryLabel(
            support, phrase("No support page is set up for this build. When you report a problem, include your Linux "
                            "distribution and its version, Halvern's version and build number (About Halvern) and the "
                            "exact text of the error."));
        fallback->setObjectName(QStringLiteral("supportFallback"));
        boxLayout(support)->addWidget(fallback);
    }
    page->addWidget(support);
}

VpnPage::VpnPage(QWidget* parent) : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(22);
    page->addWidget(new SettingsDetailHeader(
        phrase("VPN"), phrase("VPN is being designed as a separate part of Halvern, not as a hidden switch."), this));
    auto* placeholder = new QWidget(this);
    // Keeps the placeholder tall enough that the stretches above and below centre the symbol and
    // text in at least 210 points.
    placeholder->setMinimumHeight(210);
    auto* stack = new QVBoxLayout(placeholder);
    stack->setSpacing(12);
    stack->addStretch();
    auto* symbol = new QLabel(placeholder);
    // The symbol takes the muted placeholder colour at construction; a later palette change does
    // not redraw it.
    symbol->setPixmap(QPixmap::fromImage(
        settingsSymbol("lock.shield", palette().color(QPalette::PlaceholderText), 40)));
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* headline = plainLabel(placeholder, phrase("VPN is not active yet"));
    setTextStyle(headline, TextStyle::headline);
    headline->setAlignment(Qt::AlignHCenter);
    stack->addWidget(headline);
    auto* body = secondaryLabel(placeholder, phrase("This build does not create a VPN tunnel, profile, or traffic route. "
                                                    "When VPN arrives, its status and controls will live here without "
                                                    "changing how traffic rules work."));
    body->setAlignment(Qt::AlignHCenter);
    stack->addWidget(body);
    stack->addStretch();
    page->addWidget(placeholder);
}

HalvernAboutIcon::HalvernAboutIcon(QWidget* parent) : QWidget(parent) {
    // Fixed to match sizeHint, so layouts neither stretch nor squeeze the painted mark.
    setFixedSize(128, 106);
    setAccessibleName(phrase("Halvern status mark"));
}

void HalvernAboutIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so the 1-pixel outline falls on whole pixels and is not clipped at the
    // widget's edges.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 22, 22);
    const QColor accent = palette().color(QPalette::Highlight);
    QLinearGradient gradient(frame.topLeft(), frame.bottomLeft());
    gradient.setColorAt(0, accent.lighter(125));
    gradient.setColorAt(1, accent);
    painter.fillPath(shape, gradient);
    QColor stroke(Qt::white);
    stroke.setAlphaF(0.18);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(shape);
    // An 18-point inset leaves 92 by 70 points; the picture is asked for in device pixels, 184 by
    // 140 at a ratio of 2, so it stays sharp.
    const QRect inside = rect().adjusted(18, 18, -18, -18);
    const auto pixels = inside.size() * devicePixelRatioF();
    // When the status picture cannot be made, a 44-point network symbol is centred instead.
    if (auto picture = templateImage(QString::fromUtf8(fullAccessStatusImage), Qt::white, pixels)) {
        picture->setDevicePixelRatio(devicePixelRatioF());
        // Fitted inside while keeping its proportions, then centred: a square picture is shown 70
        // by 70 in the middle of the 92 by 70 area.
        const QSize shown = picture->size().scaled(inside.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRect(QPoint(inside.center().x() - shown.width() / 2, inside.center().y() - shown.height() / 2),
                                shown),
                          *picture);
        return;
    }
    // Rendered at 88 pixels into a 44-point square, so it stays sharp up to a device pixel ratio
    // of 2.
    const auto symbol = symbolImage("network", Qt::white, 44 * 2, false);
    painter.drawImage(QRect(rect().center() - QPoint(22, 22), QSize(44, 44)), symbol);
}

std::string aboutVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    // Appends literal, argument, literal, argument, literal in order; only the two numbers go
    // through localised argument handling.
    return L10n::Phrase()
        .appendLiteral("Version ")
        .appendLocalizedArgument(shortVersion && !shortVersion->empty() ? *shortVersion : std::string("1.0"))
        .appendLiteral(" (")
        .appendLocalizedArgument(build && !build->empty() ? *build : std::string("1"))
        .appendLiteral(")")
        .text();
}

std::string AboutHalvernView::versionText() {
    // Both macros always yield a string, possibly empty, so the emptiness checks in
    // aboutVersionText decide the fallback.
    return aboutVersionText(std::string(HALVERN_SHORT_VERSION), std::string(HALVERN_BUILD_VERSION));
}

AboutHalvernView::AboutHalvernView(QWidget* parent) : QWidget(parent) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* header = new QHBoxLayout;
    // The 28 points at the bottom separate the header from the divider that follows it.
    header->setContentsMargins(8, 8, 8, 28);
    header->setSpacing(28);
    header->addWidget(new HalvernAboutIcon(this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(7);
    auto* name = plainLabel(this, phrase("Halvern"));
    setTextStyle(name, TextStyle::largeTitle, QFont::DemiBold);
    texts->addWidget(name);
    version = secondaryLabel(this, QString::fromStdString(versionText()));
    version->setObjectName(QStringLiteral("version"));
    texts->addWidget(version);
    auto* tagline = secondaryLabel(this, phrase("Traffic control for your computer"));
    setTextStyle(tagline, TextStyle::headline);
    texts->addWidget(tagline);
    texts->addSpacing(14);
    texts->addWidget(secondaryLabel(this, phrase("Keep a focused view of saved traffic rules from the system tray, without "
                                                 "turning the rest of your computer into a network dashboard.")));
    auto* vpn = secondaryLabel(this, phrase("VPN will join later as a separate, clearly labelled service."));
    setTextStyle(vpn, TextStyle::callout);
    texts->addWidget(vpn);
    auto* local = secondaryLabel(this, phrase("Everything Halvern records stays on this computer."));
    setTextStyle(local, TextStyle::callout);
    texts->addWidget(local);
    header->addLayout(texts, 1);
    page->addLayout(header);
    page->addWidget(divider(this));

    auto* notices = new QVBoxLayout;
    notices->setContentsMargins(0, 20, 0, 20);
    notices->setSpacing(14);
    // The strings are phrase keys, looked up by phrase as each row is built.
    const std::pair<const char*, const char*> texts_[] = {
        {"What’s New", "The settings window now brings traffic control, the panel’s appearance, profiles, language and "
                       "help together in one place."},
        {"Privacy", "Halvern stores its interface preferences and saved access rules in local settings files on this "
                    "computer."},
        {"Acknowledgements", "Halvern is built with the Qt framework and uses the icons supplied by the desktop and "
                             "installed applications."},
    };
    // Each notice is a checkable arrow button over a hidden label. Toggling turns the arrow down
    // and shows the text, so all three start closed and open independently.
    for (const auto& [title, text] : texts_) {
        auto* toggle = new QToolButton(this);
        toggle->setText(phrase(title));
        toggle->setCheckable(true);
        toggle->setAutoRaise(true);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setArrowType(Qt::RightArrow);
        auto* content = secondaryLabel(this, phrase(text));
        content->setContentsMargins(0, 6, 0, 0);
        content->hide();
        // The label is the connection's context, so the connection ends if the label is destroyed
        // first.
        connect(toggle, &QToolButton::toggled, content, [toggle, content](bool open) {
            toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            content->setVisible(open);
        });
        notices->addWidget(toggle, 0, Qt::AlignLeft);
        notices->addWidget(content);
        noticeRows.emplace_back(toggle, content);
    }
    page->addLayout(notices);
}

} // namespace halvern
