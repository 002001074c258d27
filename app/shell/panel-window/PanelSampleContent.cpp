/*
 * Fills the menu panel with a fixed set of sample application rows beneath a title and a period
 * label. sampleRow builds each MonitoredApplication value, SampleRow paints one of them, and the
 * constructor stacks the labels over a scroll area holding the rows. Nothing here reads live data
 * or changes after construction, and every row holds a copy of an entry from the literal list in
 * the constructor. The list's viewport and row container leave their backgrounds unfilled, so the
 * panel's own background shows behind the rows.
 */
#include "app/shell/panel-window/PanelSampleContent.h"

#include "app/catalogue/MonitoredApplication.h"
#include "app/localization/L10n.h"
#include "app/shell/icons/AppGlyph.h"
#include "app/shell/panel-material/CompactVerticalScroller.h"

#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace halvern {
namespace {

// Defaults leave a row allowed and available. The id is the name with a sample. prefix, so two
// rows get different ids only if their names differ.
MonitoredApplication sampleRow(std::string name, std::string symbol, std::string tint, std::int64_t bytes,
                               std::optional<std::string> path, ApplicationIconKind kind, bool allowed = true,
                               ApplicationAvailability availability = ApplicationAvailability::available) {
    MonitoredApplication row;
    // Must come before the name is moved out on the next line, which leaves it in an unspecified
    // state.
    row.id = "sample." + name;
    row.name = std::move(name);
    row.symbol = std::move(symbol);
    row.tint = std::move(tint);
    row.bytes = bytes;
    row.isAllowed = allowed;
    row.applicationPath = std::move(path);
    row.iconKind = kind;
    row.availability = availability;
    return row;
}

// One row: icon, name (plain text, as every application name) and traffic.
class SampleRow : public QWidget {
public:
    SampleRow(MonitoredApplication application, QWidget* parent) : QWidget(parent), row(std::move(application)) {
        // 50 points fixed; with the row layout's zero spacing, the rows sit edge to edge.
        setFixedHeight(50);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The glyph's top-left is at (12, 6). The second argument is true only for rows that are
        // not allowed, such as the one built with false below.
        AppGlyph::of(row, !row.isAllowed).paint(painter, QPointF(12, 6), palette());
        painter.setPen(palette().color(QPalette::WindowText));
        auto font = this->font();
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        // The text area runs from x 60 to 16 points short of the right edge: 244 points on a
        // 320-wide row.
        const QRect text(60, 0, width() - 60 - 16, height());
        const auto bytes = QString::fromStdString(L10n::formatByteCount(row.bytes));
        // Bytes are drawn first, right-aligned in the demi-bold font, so their width can be
        // measured while that font is still set.
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignRight, bytes);
        // Measured in the bold font with a 12-point gap. A 60-point byte figure on a 244-point
        // area leaves 244 - 60 - 12 = 172 for the name.
        const int nameWidth = text.width() - painter.fontMetrics().horizontalAdvance(bytes) - 12;
        painter.setFont(this->font());
        // The name goes back to the widget's regular font and is elided on the right to the width
        // left over.
        painter.drawText(QRect(text.x(), 0, nameWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(QString::fromStdString(L10n::text(row.name)),
                                                          Qt::ElideRight, nameWidth));
    }

private:
    MonitoredApplication row;
};

} // namespace

PanelSampleContent::PanelSampleContent(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    // 14 points above the title and none at the sides; the labels carry their own 16-point side
    // margins, so the list reaches the panel edges.
    column->setContentsMargins(0, 14, 0, 0);
    column->setSpacing(4);

    auto* title = new QLabel(QString::fromStdString(L10n::text("Local Halvern accounting")), this);
    auto titleFont = title->font();
    // 15% larger than the label's default point size.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    title->setContentsMargins(16, 0, 16, 0);
    column->addWidget(title);
    auto* period = new QLabel(QString::fromStdString(L10n::text("Today")), this);
    period->setContentsMargins(16, 0, 16, 6);
    // Drawn in the palette's placeholder-text colour.
    period->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(period);

    auto* list = new QScrollArea(this);
    list->setFrameShape(QFrame::NoFrame);
    // Resizable, so the rows widget takes the viewport's width and each row's text area follows
    // it.
    list->setWidgetResizable(true);
    // With no horizontal bar, a narrow panel elides names instead of scrolling sideways.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list shows the panel's material through it.
    list->viewport()->setAutoFillBackground(false);
    // Made without a parent; setWidget below makes the scroll area its owner.
    auto* rows = new QWidget();
    rows->setAutoFillBackground(false);
    auto* rowColumn = new QVBoxLayout(rows);
    rowColumn->setContentsMargins(0, 0, 0, 0);
    rowColumn->setSpacing(0);
    // The samples cover three icon kinds, rows with and without an application path, one row not
    // allowed, one not installed, and several with zero bytes.
    const MonitoredApplication samples[] = {
        sampleRow("Google Chrome", "globe", "blue", 1'284'000'000, std::nullopt, ApplicationIconKind::application),
        sampleRow("Telegram", "paperplane.fill", "cyan", 356'200'000, std::nullopt, ApplicationIconKind::application),
        sampleRow("System Services", "gearshape.2.fill", "secondary", 98'400'000, "halvern-icon://system-services",
                  ApplicationIconKind::systemService),
        sampleRow("Cloud Sync", "externaldrive.fill", "blue", 41'700'000, std::nullopt,
                  ApplicationIconKind::systemService),
        sampleRow("Unidentified Traffic", "questionmark.circle.fill", "secondary", 12'900'000,
                  "halvern-icon://unidentified-traffic", ApplicationIconKind::systemService),
        sampleRow("Remote Access (SSH)", "terminal.fill", "gray", 3'100'000, "halvern-icon://remote-access-ssh",
                  ApplicationIconKind::systemService),
        sampleRow("PasswordBreachAgent", "shield.lefthalf.filled", "indigo", 880'000, std::nullopt,
                  ApplicationIconKind::halvernProcess),
        sampleRow("Git", "arrow.triangle.branch", "orange", 420'000, std::nullopt, ApplicationIconKind::application,
                  false),
        sampleRow("Notion", "note.text", "black", 0, std::nullopt, ApplicationIconKind::application, true,
                  ApplicationAvailability::notInstalled),
        sampleRow("Wi-Fi", "dot.radiowaves.left.and.right", "blue", 0, "halvern-icon://wifi",
                  ApplicationIconKind::systemService),
        sampleRow("Apple Intelligence", "apple.intelligence", "indigo", 0, "halvern-icon://apple-intelligence",
                  ApplicationIconKind::systemService),
    };
    for (const auto& sample : samples) {
        // Each row takes its own copy, since the array ends with the constructor.
        rowColumn->addWidget(new SampleRow(sample, rows));
    }
    // The stretch takes leftover height, so a short list stays packed at the top.
    rowColumn->addStretch(1);
    new CompactVerticalScrollerInstaller(rows);
    list->setWidget(rows);
    // Stretch factor 1: the list takes all the height below the labels.
    column->addWidget(list, 1);
}

} // namespace halvern
