/*
 * Builds the widgets of the inspector page's detail sections from the current state of a
 * TrafficInspectorModel: network scopes, sources grouped by kind, destinations, process runs and
 * the connection-history settings. Each function makes a new widget tree on every call and returns
 * it with no parent, so the caller's layout takes it over. The only state carried from one build
 * to the next is the `expanded` set, which each DisclosureGroup reads and writes under its id. Ids
 * are prefixed by kind ("source:", "destination:"), so a source and a destination with the same id
 * keep separate states. Only historySection writes back: its controls call applyHistoryPolicy on
 * the model, and its clear button runs the caller's callback.
 */
#include "app/inspector/page/InspectorSections.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/inspector/model/InspectorDate.h"
#include "app/inspector/model/TrafficInspectorModel.h"
#include "app/inspector/page/InspectorPieces.h"
#include "app/localization/L10n.h"
#include "foundation/Saturating.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <unordered_map>

namespace halvern::inspector {
namespace {

// A scope missing from the model's map yields zero totals, so the scope section still shows its
// row for that scope.
TrafficDetailTotals scopeTotals(const TrafficInspectorModel& model, TrafficNetworkScope scope) {
    const auto found = model.scopes().find(scope);
    return found == model.scopes().end() ? TrafficDetailTotals{} : found->second;
}

// The short form is appended after " · " in destination titles. The unknown scope and any value
// outside the switch fall through to the last phrase.
QString shortScopeLabel(TrafficNetworkScope scope) {
    switch (scope) {
    case TrafficNetworkScope::internet:
        return localized("Интернет");
    case TrafficNetworkScope::local:
        return localized("частная сеть");
    case TrafficNetworkScope::unknown:
        break;
    }
    return localized("сеть не определена");
}

// The long form is a line of its own in a destination's expanded details, so it may spell the
// scope out more fully than the short form.
QString longScopeLabel(TrafficNetworkScope scope) {
    switch (scope) {
    case TrafficNetworkScope::internet:
        return localized("Интернет");
    case TrafficNetworkScope::local:
        return localized("Локальная / частная сеть");
    case TrafficNetworkScope::unknown:
        break;
    }
    return localized("Сеть не определена");
}

// The date text comes from formatInspectorDate and is joined to the localized prefix.
QString lastTransfer(double lastActivity) {
    return localized("Последняя передача: ") + fromUtf8(formatInspectorDate(lastActivity));
}

// The literals and the number go into one L10n::Phrase, which is translated as a whole: the test
// expects "1 more servers" for the literals "Ещё " and " серверов" with 1, so the number may sit
// elsewhere in the translated text.
QString phraseWithNumber(const char* literalBefore, std::int64_t number, const char* literalAfter = "") {
    L10n::Phrase phrase;
    phrase.appendLiteral(literalBefore).appendLocalizedArgument(number).appendLiteral(literalAfter);
    return fromUtf8(phrase.text());
}

// A selectable label, for texts the user may want to copy.
QLabel* selectable(QLabel* label) {
    // Only mouse selection is turned on; the label keeps plain text and opens no links.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// The section always has three rows, even when their totals are zero. The third row joins the
// unknown scope with the connections the model has no scope data for.
QWidget* scopeSection(const TrafficInspectorModel& model) {
    auto* section = new QWidget;
    auto* layout = column(section, 8);
    layout->addWidget(sectionTitle(localized("Где прошёл трафик"), section));
    const auto internet = scopeTotals(model, TrafficNetworkScope::internet);
    const auto local = scopeTotals(model, TrafficNetworkScope::local);
    const auto unknown = scopeTotals(model, TrafficNetworkScope::unknown);
    const auto& uncovered = model.uncoveredConnections();
    layout->addWidget(totalsRow(localized("Интернет"), internet.inbound, internet.outbound, section));
    layout->addWidget(totalsRow(localized("Локальная / частная сеть"), local.inbound, local.outbound, section));
    // saturatingAdd clamps at the int64 limit instead of wrapping when the two totals are very
    // large.
    layout->addWidget(totalsRow(localized("Без сведений о сети"), saturatingAdd(unknown.inbound, uncovered.inbound),
                                saturatingAdd(unknown.outbound, uncovered.outbound), section));
    // The footnote is made without a parent; addWidget gives it the section as its parent.
    auto* footnote =
        plainLabel(localized("По адресу назначения. Частная сеть может работать через VPN."), 10, Tone::secondary);
    footnote->setWordWrap(true);
    layout->addWidget(footnote);
    return section;
}

// The outer loop walks the five kinds in the fixed order of `kinds`, and the inner loop scans
// every source for each kind. Sections therefore follow that order, and within a kind the model's
// order is kept. The vector holds between zero and five sections.
std::vector<QWidget*> sourceSections(const TrafficInspectorModel& model, std::set<QString>& expanded) {
    using Kind = InspectorSource::Kind;
    const std::array<std::pair<Kind, const char*>, 5> kinds{{{Kind::application, "Собственные компоненты"},
                                                             {Kind::related, "Связанные программы"},
                                                             {Kind::service, "Службы"},
                                                             {Kind::unknown, "Неопознанные источники"},
                                                             {Kind::historical, "Без детализации"}}};
    // The language is read once, so every row of this build uses the same one.
    const auto language = L10n::currentLanguage();
    std::vector<QWidget*> sections;
    for (const auto& [kind, title] : kinds) {
        QWidget* section = nullptr;
        QVBoxLayout* layout = nullptr;
        for (const auto& source : model.sources()) {
            if (source.kind != kind) {
                continue;
            }
            // A section is created only when its kind's first source turns up, so a kind with no
            // sources leaves no empty title behind.
            if (section == nullptr) {
                section = new QWidget;
                // The object name joins "sources-" with toText(kind), so each kind's section can
                // be found by name.
                section->setObjectName(QStringLiteral("sources-") + QString::fromLatin1(toText(kind).data()));
                layout = column(section, 9);
                layout->addWidget(sectionTitle(localized(title), section));
            }
            // The display name is chosen from the source's name, its optional path and the
            // language.
            const auto name = fromUtf8(ApplicationDisplayName::displayName(source.name, source.path, language));
            // The row has no parent yet; the DisclosureGroup below receives it as its label.
            auto* label = totalsRow(name, source.totals.inbound, source.totals.outbound);
            auto* content = new QWidget;
            auto* contentLayout = column(content, 7, 7, 7);
            contentLayout->addWidget(directionLine(source.totals.inbound, source.totals.outbound, content));
            // The explanation is a key that L10n::lookup turns into text in the interface
            // language.
            auto* explanation = plainLabel(fromUtf8(L10n::lookup(source.explanation)), 11, Tone::secondary);
            explanation->setWordWrap(true);
            contentLayout->addWidget(explanation);
            // The path is optional. It is shown in the system's fixed-width font at the size
            // plainLabel already set (10 in design points). The lambda copies that point size
            // before the new font replaces the old one. The path is selectable so it can be
            // copied.
            if (source.path) {
                auto* path = selectable(plainLabel(fromUtf8(*source.path), 10, Tone::secondary));
                path->setFont([&] {
                    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
                    font.setPointSizeF(path->font().pointSizeF());
                    return font;
                }());
                path->setWordWrap(true);
                contentLayout->addWidget(path);
            }
            // The id "source:" plus the source's id keys this group's open state in `expanded`, so
            // the state survives a rebuild.
            layout->addWidget(new DisclosureGroup(QStringLiteral("source:") + fromUtf8(source.id), label, content,
                                                  expanded, section));
        }
        if (section != nullptr) {
            sections.push_back(section);
        }
    }
    return sections;
}

// Works in two passes over the same list. The first pass counts each host name. The second pass
// appends the short scope only to names counted more than once. For example, a.example under
// internet and under local becomes "a.example · Internet" and "a.example · private network", while
// a lone b.example stays as it is. Titles match destinations index for index.
std::vector<QString> destinationTitles(const std::vector<InspectorDestination>& destinations) {
    std::unordered_map<std::string, std::size_t> occurrences;
    for (const auto& destination : destinations) {
        ++occurrences[destination.hostname];
    }
    std::vector<QString> titles;
    titles.reserve(destinations.size());
    for (const auto& destination : destinations) {
        auto title = fromUtf8(destination.hostname);
        // Every host name was inserted by the first pass, so operator[] only reads here.
        if (occurrences[destination.hostname] > 1) {
            title += QStringLiteral(" · ") + shortScopeLabel(destination.scope);
        }
        titles.push_back(std::move(title));
    }
    return titles;
}

QWidget* destinationSection(const TrafficInspectorModel& model, std::set<QString>& expanded) {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("destinations"));
    auto* layout = column(section, 9);
    layout->addWidget(sectionTitle(localized("Серверы назначения"), section));
    const auto& destinations = model.destinations();
    const auto titles = destinationTitles(destinations);
    // Taking the minimum keeps the loop in range when there are fewer than destinationsWithDetails
    // destinations.
    const auto detailed = std::min(destinations.size(), destinationsWithDetails);
    for (std::size_t index = 0; index < detailed; ++index) {
        const auto& destination = destinations[index];
        auto* label = totalsRow(titles[index], destination.totals.inbound, destination.totals.outbound);
        auto* content = new QWidget;
        auto* contentLayout = column(content, 5, 5, 5);
        contentLayout->addWidget(directionLine(destination.totals.inbound, destination.totals.outbound, content));
        contentLayout->addWidget(plainLabel(longScopeLabel(destination.scope), 11, Tone::secondary));
        contentLayout->addWidget(plainLabel(lastTransfer(destination.lastActivity), 11, Tone::secondary));
        layout->addWidget(new DisclosureGroup(QStringLiteral("destination:") + fromUtf8(destination.id), label,
                                              content, expanded, section));
    }
    // With 21 destinations, `more` is 1 and index 20 goes into the folded group. With exactly 20,
    // there is no folded group. The same `titles` are indexed in both parts, so a repeated host
    // name keeps its scope suffix wherever it lands.
    if (destinations.size() > destinationsWithDetails) {
        // The difference is positive inside this branch; it is cast because phraseWithNumber takes
        // an int64.
        const auto more = static_cast<std::int64_t>(destinations.size() - destinationsWithDetails);
        auto* label = plainLabel(phraseWithNumber("Ещё ", more, " серверов"), 13);
        label->setObjectName(QStringLiteral("moreServers"));
        auto* content = new QWidget;
        auto* contentLayout = column(content, 6, 4, 4);
        // Folded destinations get only a totals row each, with no expanded details.
        for (std::size_t index = destinationsWithDetails; index < destinations.size(); ++index) {
            const auto& destination = destinations[index];
            contentLayout->addWidget(
                totalsRow(titles[index], destination.totals.inbound, destination.totals.outbound, content));
        }
        // The folded group has a fixed id, so its open state also survives a rebuild.
        layout->addWidget(
            new DisclosureGroup(QStringLiteral("destinations:more"), label, content, expanded, section));
    }
    // An empty list is explained by the policy. With recordsDomains on, no names have been
    // recorded for the period yet. With it off, recording is disabled.
    if (destinations.empty()) {
        auto* reason = plainLabel(model.policy().recordsDomains
                                      ? localized("Имена серверов за этот период пока не записаны.")
                                      : localized("Запись имён серверов выключена."),
                                  12, Tone::secondary);
        reason->setObjectName(QStringLiteral("noDestinations"));
        reason->setWordWrap(true);
        layout->addWidget(reason);
    }
    // The footnote is added in every case, after the destinations or after the reason.
    auto* footnote = plainLabel(
        localized("Серверы — другой разрез того же трафика. Их объём не прибавляется к источникам."), 10,
        Tone::secondary);
    footnote->setWordWrap(true);
    layout->addWidget(footnote);
    return section;
}

// Returns one DisclosureGroup whose label is the section title with the count of process runs.
// With no runs, the label reads "Process runs · 0" in English and the content holds a single
// explanatory line. Each run adds a totals row under "PID n", a source line, an optional owner PID
// line, an optional path, its last transfer and a divider.
QWidget* processGroup(const TrafficInspectorModel& model, std::set<QString>& expanded) {
    const auto& processes = model.processes();
    auto* label = sectionTitle(phraseWithNumber("Запуски процессов · ", static_cast<std::int64_t>(processes.size())));
    label->setObjectName(QStringLiteral("processCount"));
    auto* content = new QWidget;
    auto* layout = column(content, 0);
    if (processes.empty()) {
        auto* none = plainLabel(localized("За выбранный период отдельных запусков пока нет."), 12, Tone::secondary);
        none->setWordWrap(true);
        layout->addWidget(none);
    }
    for (const auto& process : processes) {
        auto* entry = new QWidget(content);
        auto* entryLayout = column(entry, 5, 8, 0);
        entryLayout->addWidget(totalsRow(QStringLiteral("PID ") + QString::number(process.processID),
                                         process.totals.inbound, process.totals.outbound, entry));
        // A run owns itself when it has no owner PID or its owner PID is its own. Otherwise the
        // line names the owner of the flow and the owner's PID follows. That PID is read only in
        // the branch where it is known to be set.
        const bool ownsItself = !process.ownerProcessID || process.ownerProcessID == process.processID;
        auto* source = selectable(plainLabel(
            (ownsItself ? localized("Источник: ") : localized("Владелец потока: ")) + fromUtf8(process.name), 11));
        source->setWordWrap(true);
        // The height is held to two lines plus 2 pixels, so a long name takes at most two lines.
        source->setMaximumHeight(source->fontMetrics().lineSpacing() * 2 + 2);
        entryLayout->addWidget(source);
        if (!ownsItself) {
            entryLayout->addWidget(
                plainLabel(phraseWithNumber("PID владельца: ", *process.ownerProcessID), 10, Tone::secondary));
        }
        if (process.path) {
            auto* path = plainLabel(fromUtf8(*process.path), 10, Tone::secondary);
            path->setWordWrap(true);
            // The path is held to three lines; the tooltip carries the whole path as plain text.
            path->setMaximumHeight(path->fontMetrics().lineSpacing() * 3 + 2);
            path->setToolTip(plainToolTip(fromUtf8(*process.path)));
            entryLayout->addWidget(path);
        }
        entryLayout->addWidget(plainLabel(lastTransfer(process.lastActivity), 10, Tone::secondary));
        entryLayout->addWidget(divider(entry));
        layout->addWidget(entry);
    }
    // The group has no parent and the fixed id "processes".
    auto* group = new DisclosureGroup(QStringLiteral("processes"), label, content, expanded);
    group->setObjectName(QStringLiteral("processes"));
    return group;
}

// Shows the pending policy while one is being applied, and the model's confirmed policy otherwise,
// so the controls show the user's choice while it is in flight. While the model is busy, every
// control is disabled and a progress row is shown. Below them comes the outcome of the last
// operation: an error or a message.
QWidget* historySection(TrafficInspectorModel& model, std::function<void()> confirmClear) {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("history"));
    auto* layout = column(section, 10);
    layout->addWidget(divider(section));
    layout->addWidget(sectionTitle(localized("История соединений"), section));
    const auto shown = model.pendingHistoryPolicy().value_or(model.policy());
    const bool busy = model.isBusy();

    auto* recording = new QCheckBox(localized("Записывать имена серверов"), section);
    recording->setObjectName(QStringLiteral("recording"));
    setFont(recording, 12);
    recording->setChecked(shown.recordsDomains);
    recording->setEnabled(!busy);
    // The handler is connected after setChecked, so setting the starting state applies no policy.
    // The model is the connection's context, so the connection ends with the model. The new
    // recording choice is paired with the confirmed retention.
    QObject::connect(recording, &QCheckBox::toggled, &model, [&model](bool on) {
        model.applyHistoryPolicy(on, model.policy().retentionDays);
    });
    layout->addWidget(recording);

    auto* retentionRow = new QWidget(section);
    auto* retentionLayout = new QHBoxLayout(retentionRow);
    retentionLayout->setContentsMargins(0, 0, 0, 0);
    retentionLayout->setSpacing(8);
    retentionLayout->addWidget(plainLabel(localized("Хранить"), 12, Tone::primary, QFont::Normal, retentionRow));
    auto* retention = new QComboBox(retentionRow);
    retention->setObjectName(QStringLiteral("retention"));
    setFont(retention, 12);
    // Each item's data holds its day count, which the handler below reads back.
    const std::array<std::pair<const char*, int>, 3> choices{{{"1 день", 1}, {"7 дней", 7}, {"30 дней", 30}}};
    for (const auto& [title, days] : choices) {
        retention->addItem(localized(title), days);
        if (days == shown.retentionDays) {
            retention->setCurrentIndex(retention->count() - 1);
        }
    }
    // QComboBox makes the first added item current, so without this a retention outside the
    // choices, such as 14 days, would show as 1 day. With it, no item is selected.
    if (retention->findData(static_cast<int>(shown.retentionDays)) < 0) {
        retention->setCurrentIndex(-1);
    }
    retention->setEnabled(!busy);
    // activated fires only on a choice made by the user, not on the setCurrentIndex calls above,
    // so building the box applies nothing. The new retention is paired with the confirmed
    // recording setting.
    QObject::connect(retention, &QComboBox::activated, &model, [&model, retention](int index) {
        model.applyHistoryPolicy(model.policy().recordsDomains, retention->itemData(index).toInt());
    });
    retentionLayout->addWidget(retention);
    retentionLayout->addStretch(1);
    layout->addWidget(retentionRow);

    auto* clear = new QPushButton(localized("Очистить имена серверов…"), section);
    clear->setObjectName(QStringLiteral("clear"));
    setFont(clear, 12);
    clear->setEnabled(!busy);
    // The callback is moved into the connection, and the section is its context; clearing happens
    // only through that callback.
    QObject::connect(clear, &QPushButton::clicked, section, std::move(confirmClear));
    layout->addWidget(clear, 0, Qt::AlignLeft);

    if (busy) {
        auto* progressRow = new QWidget(section);
        progressRow->setObjectName(QStringLiteral("progress"));
        auto* progressLayout = new QHBoxLayout(progressRow);
        progressLayout->setContentsMargins(0, 0, 0, 0);
        auto* indicator = new QProgressBar(progressRow);
        // A range of 0 to 0 makes QProgressBar show an indeterminate busy indicator.
        indicator->setRange(0, 0);
        indicator->setTextVisible(false);
        indicator->setFixedSize(60, 8);
        progressLayout->addWidget(indicator);
        // The label tells a clearing apart from a settings change by asking isClearingHistory.
        progressLayout->addWidget(plainLabel(model.isClearingHistory() ? localized("Очищаю историю…")
                                                                       : localized("Применяю настройки…"),
                                             11, Tone::primary, QFont::Normal, progressRow));
        progressLayout->addStretch(1);
        layout->addWidget(progressRow);
    }

    // The retention in this text is the confirmed one, not a pending one.
    L10n::Phrase explanation;
    explanation
        .appendLiteral("Настройки общие для всех приложений. Выключение записи удаляет сохранённые имена. "
                       "Подробности соединений хранятся ")
        .appendLocalizedArgument(model.policy().retentionDays)
        .appendLiteral(" дн.; старый объём может быть без детализации.");
    auto* explanationLabel = plainLabel(fromUtf8(explanation.text()), 10, Tone::secondary);
    explanationLabel->setObjectName(QStringLiteral("explanation"));
    explanationLabel->setWordWrap(true);
    layout->addWidget(explanationLabel);

    // An error takes precedence, so at most one outcome is shown. An error is a key looked up in
    // the interface language, while a message is shown as given.
    if (model.operationError()) {
        auto* error = plainLabel(fromUtf8(L10n::lookup(*model.operationError())), 11);
        error->setObjectName(QStringLiteral("outcomeError"));
        QPalette palette = error->palette();
        palette.setColor(QPalette::WindowText, QColor(0xd7, 0x2c, 0x2c));
        error->setPalette(palette);
        error->setWordWrap(true);
        layout->addWidget(error);
    } else if (model.operationMessage()) {
        auto* message = plainLabel(fromUtf8(*model.operationMessage()), 11, Tone::secondary);
        message->setObjectName(QStringLiteral("outcomeMessage"));
        message->setWordWrap(true);
        layout->addWidget(message);
    }
    return section;
}

} // namespace halvern::inspector
