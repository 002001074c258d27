/*
 * Builds the heading at the top of a settings page. A word-wrapping plain-text title in the title2
 * style at DemiBold sits over a secondary-coloured summary, 7 points apart. There is no outer
 * margin, so the page's own layout sets the space around it.
 */
#include "app/settings/common/SettingsDetailHeader.h"

#include "app/settings/common/SettingsStyle.h"

#include <QLabel>
#include <QVBoxLayout>

namespace halvern {

SettingsDetailHeader::SettingsDetailHeader(const QString& titleText, const QString& summaryText, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    title = settings::plainLabel(this, titleText);
    title->setObjectName(QStringLiteral("title"));
    settings::setTextStyle(title, settings::TextStyle::title2, QFont::DemiBold);
    summary = settings::secondaryLabel(this, summaryText);
    summary->setObjectName(QStringLiteral("summary"));
    layout->addWidget(title);
    layout->addWidget(summary);
}

} // namespace halvern
