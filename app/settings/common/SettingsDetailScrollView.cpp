/*
 * Puts a page's parts in a vertically scrolling area. An inner page widget with 32-point margins
 * holds the column. The column's layout keeps a trailing stretch, so parts added later collect at
 * the top.
 */
#include "app/settings/common/SettingsDetailScrollView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace halvern {

SettingsDetailScrollView::SettingsDetailScrollView(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(32, 32, 32, 32);
    row->setSpacing(0);
    content = new QWidget(page);
    content->setObjectName(QStringLiteral("column"));
    // Capped so that on a wide window the extra width goes to the row's trailing stretch, and the
    // column stays against the left margin.
    content->setMaximumWidth(columnWidth);
    parts = new QVBoxLayout(content);
    parts->setContentsMargins(0, 0, 0, 0);
    parts->setSpacing(22);
    parts->addStretch();
    row->addWidget(content, 1);
    row->addStretch(0);
    setWidget(page);
}

void SettingsDetailScrollView::addPart(QWidget* part) {
    // Before the closing stretch, so that the parts stay at the top.
    parts->insertWidget(parts->count() - 1, part);
}

} // namespace halvern
