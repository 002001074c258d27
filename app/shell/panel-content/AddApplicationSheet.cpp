/*
 * Builds the dialog for adding an application to the list: a title with Done, a search field, a
 * stacked body showing either the matching candidates or an empty-state message, and, when a
 * program lookup is given, a footer button that opens a file dialog. Each keystroke runs `filter`,
 * which recomputes `shown` through `filteredApplications` and rebuilds the list, so row indexes
 * always match `shown`. A click or activation goes to `choose`; a picked file goes to
 * `addProgram`. Both move `onAdd` out before calling it, so the callback runs at most once, and
 * both then close the sheet with accept.
 */
#include "app/shell/panel-content/AddApplicationSheet.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/localization/L10n.h"
#include "app/shell/icons/AppGlyph.h"
#include "app/shell/icons/SymbolImages.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTreeView>
#include <QVBoxLayout>

namespace halvern {
namespace {

// Looks up the text for the current language; the wording passed in is the lookup key.
QString phrase(std::string_view wording) {
    return QString::fromStdString(L10n::text(wording));
}

// The file dialog's size: room for the places at its side and the four columns of its list.
constexpr int dialogWidth = 780;
constexpr int dialogHeight = 500;

// The name shown in the row and matched by the search, worked out from the bundle name, its path
// and the language.
QString displayName(const DiscoveredApplication& application, HalvernLanguage language) {
    return QString::fromStdString(
        ApplicationDisplayName::displayName(application.name, application.url.string(), language));
}

// The application's own picture, scaled down to 56 pixels (twice the rows' 28-pixel icon size)
// with its aspect ratio kept. Otherwise a generic application symbol in the secondary text colour
// at 28 points.
QIcon applicationIcon(const DiscoveredApplication& application, const QPalette& palette) {
    if (auto picture = loadGlyphPicture(application.url.string(), std::nullopt)) {
        return QIcon(QPixmap::fromImage(picture->scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    return symbolIcon("app.fill", secondaryColor(palette), 28);
}

// The plus at the end of each row, in the tint colour.
QIcon plusCircle(const QColor& colour) {
    // 36 device pixels at ratio 2 is 18 logical pixels. The 16-point disc sits 1 in from the edge,
    // centred on (9, 9), and the cross arms run 5 to 13 through that centre.
    QPixmap pixmap(QSize(36, 36));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(1, 1, 16, 16));
    painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(9, 5), QPointF(9, 13));
    painter.drawLine(QPointF(5, 9), QPointF(13, 9));
    return QIcon(pixmap);
}

// The program file the user picks in Qt's file dialog, or nothing. It opened with its columns cut off: it opens
// wide enough for them, each as wide as what it shows, the name's column taking what the others leave.
QString chooseProgramFile(QWidget* parent) {
    QFileDialog dialog(parent, phrase("Choose a Program…"), QStringLiteral("/usr/bin"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(dialogWidth, dialogHeight);
    // The columns are adjusted only when the dialog has a tree view of its own; without one,
    // `findChild` gives null and the dialog keeps its default columns.
    if (auto* view = dialog.findChild<QTreeView*>()) {
        auto* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        // The size, kind and date as wide as what they show, and never narrower than their titles.
        for (int column = 1; column < header->count(); ++column) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
    }
    // Cancelling, or accepting with nothing selected, gives an empty string, which the button's
    // handler takes as no choice.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().front();
}

} // namespace

std::vector<DiscoveredApplication> filteredApplications(const std::vector<DiscoveredApplication>& applications,
                                                        const QString& search, HalvernLanguage language) {
    // Returns a copy of the full list, so an empty search shows every candidate in its original
    // order.
    if (search.isEmpty()) {
        return applications;
    }
    std::vector<DiscoveredApplication> found;
    for (const auto& application : applications) {
        // Matches on the localised display name, so the same search can find different
        // applications in different languages.
        if (displayName(application, language).contains(search, Qt::CaseInsensitive)) {
            found.push_back(application);
        }
    }
    return found;
}

AddApplicationSheet::AddApplicationSheet(std::vector<DiscoveredApplication> candidates,
                                         std::function<void(const DiscoveredApplication&)> onAdd, QWidget* parent,
                                         ProgramApplication programApplication)
    : QDialog(parent), applications(std::move(candidates)), onAdd(std::move(onAdd)),
      programApplication(std::move(programApplication)) {
    // The window size is fixed, so the empty state and the list always fill the same space.
    setFixedSize(420, 480);
    setWindowTitle(phrase("Добавить приложение"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(phrase("Добавить приложение"), this);
    auto titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch(1);
    done = new QPushButton(phrase("Готово"), this);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(done);
    column->addLayout(header);

    search = new QLineEdit(this);
    search->setPlaceholderText(phrase("Название приложения"));
    search->setClearButtonEnabled(true);
    auto* searchSlot = new QHBoxLayout();
    searchSlot->setContentsMargins(20, 0, 20, 8);
    searchSlot->addWidget(search);
    column->addLayout(searchSlot);
    // Each text change rebuilds the list, including clearing it with the field's clear button.
    connect(search, &QLineEdit::textChanged, this, &AddApplicationSheet::filter);
    // Return closes the sheet without adding anything.
    connect(search, &QLineEdit::returnPressed, this, &QDialog::accept);

    auto* bodyHost = new QWidget(this);
    // Two pages: the list, and the empty-state message; `filter` chooses which one is visible.
    body = new QStackedLayout(bodyHost);
    listPage = new QWidget(bodyHost);
    auto* listLayout = new QVBoxLayout(listPage);
    // The icons line up with the title and the search field above them, on the list's own background.
    listLayout->setContentsMargins(12, 0, 0, 0);
    listPage->setBackgroundRole(QPalette::Base);
    listPage->setAutoFillBackground(true);
    rows = new QListWidget(listPage);
    rows->setIconSize(QSize(28, 28));
    rows->setFrameShape(QFrame::NoFrame);
    rows->setSpacing(2);
    // A double-click can send both signals. `choose` clears `onAdd` on the first call, so the
    // second does nothing.
    connect(rows, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(rows->row(item)); });
    connect(rows, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { choose(rows->row(item)); });
    listLayout->addWidget(rows);
    body->addWidget(listPage);

    empty = new QWidget(bodyHost);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    auto* glass = new QLabel(empty);
    glass->setPixmap(symbolIcon("magnifyingglass", secondaryColor(palette()), 26).pixmap(26, 26));
    glass->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(glass);
    auto* nothing = new QLabel(phrase("Ничего не найдено"), empty);
    nothing->setFont(titleFont);
    nothing->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(nothing);
    auto* hint = new QLabel(phrase("Поищите по названию программы."), empty);
    hint->setForegroundRole(QPalette::PlaceholderText);
    hint->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(hint);
    emptyColumn->addStretch(1);
    body->addWidget(empty);
    column->addWidget(bodyHost, 1);

    // Without a program lookup, the footer is never built, and `chooseProgram` and
    // `programProblem` keep their null initial values; later code checks for that.
    if (this->programApplication) {
        auto* footer = new QHBoxLayout();
        footer->setContentsMargins(20, 10, 20, 16);
        programProblem = new QLabel(this);
        programProblem->setTextFormat(Qt::PlainText);
        programProblem->setForegroundRole(QPalette::PlaceholderText);
        programProblem->hide();
        footer->addWidget(programProblem, 1);
        footer->addStretch(0);
        chooseProgram = new QPushButton(phrase("Choose a Program…"), this);
        // Keeps Return from pressing this button, so Return in the search field still only closes
        // the sheet.
        chooseProgram->setAutoDefault(false);
        connect(chooseProgram, &QPushButton::clicked, this, [this] {
            const auto file = chooseProgramFile(this);
            if (!file.isEmpty()) {
                addProgram(file.toStdString());
            }
        });
        footer->addWidget(chooseProgram);
        column->addLayout(footer);
    }
    // Fills the list once before the sheet is shown, with the empty search, i.e. every candidate.
    filter();
    // Typing searches at once: the search field, not the default button, has the keyboard when the sheet
    // opens, and Tab goes on to the list, the program button and Done.
    setTabOrder(search, rows);
    if (chooseProgram) {
        setTabOrder(rows, chooseProgram);
        setTabOrder(chooseProgram, done);
    } else {
        setTabOrder(rows, done);
    }
    search->setFocus();
}

bool AddApplicationSheet::addProgram(const std::filesystem::path& file) {
    // With no lookup given, or a file the lookup rejects, the result is the same "not a program"
    // message, and the sheet stays open.
    const auto application = programApplication ? programApplication(file) : std::nullopt;
    if (!application) {
        if (programProblem) {
            programProblem->setText(phrase("That file is not a program."));
            programProblem->show();
        }
        return false;
    }
    if (onAdd) {
        // The callback is moved out and cleared before it runs, so a re-entrant `choose` or
        // `addProgram` cannot add a second time.
        auto add = std::move(onAdd);
        onAdd = nullptr;
        add(*application);
    }
    accept();
    return true;
}

void AddApplicationSheet::filter() {
    const auto language = L10n::currentLanguage();
    // `shown` is kept in the same order as the list rows, so `choose` can index it by row number.
    shown = filteredApplications(applications, search->text(), language);
    rows->clear();
    // Built once for the whole pass in the current accent colour, then shared by every row.
    const auto plus = plusCircle(palette().color(QPalette::Highlight));
    for (const auto& application : shown) {
        // Names come from the bundles: list items show them as plain text.
        auto* item = new QListWidgetItem(applicationIcon(application, palette()), displayName(application, language));
        item->setToolTip(QString::fromStdString(application.url.string()).toHtmlEscaped());
        rows->addItem(item);
        // The plus sits in a widget laid over the row; both ignore the mouse, so clicks go through
        // to the list item and reach `choose`.
        auto* trailing = new QLabel();
        trailing->setPixmap(plus.pixmap(18, 18));
        trailing->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* holder = new QWidget();
        holder->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(0, 0, 12, 0);
        line->addStretch(1);
        line->addWidget(trailing);
        // Only the height matters here; the list stretches each row across its width.
        item->setSizeHint(QSize(0, 36));
        rows->setItemWidget(item, holder);
    }
    // With no matches, the empty-state page replaces the list.
    body->setCurrentWidget(shown.empty() ? empty : listPage);
}

void AddApplicationSheet::choose(int row) {
    // Out-of-range rows, and any call after an add has already happened, are ignored.
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size() || !onAdd) {
        return;
    }
    // At most once per sheet.
    auto add = std::move(onAdd);
    onAdd = nullptr;
    add(shown[static_cast<std::size_t>(row)]);
    accept();
}

} // namespace halvern
