/*
 * Gives assistive technology a tree for the application list view. A factory gives each
 * ApplicationRowsView a list interface, whose rows and each row's parts are created on demand and
 * registered with QAccessible by id. Every interface reads its text, state and geometry from the
 * view's ApplicationListModel and ApplicationRowDelegate at each query rather than caching them,
 * and acts through the delegate's callbacks. Rows are keyed by index, so the list deletes every
 * registered row, and each row its parts, when the model resets or gains or loses rows.
 */
#include "app/shell/panel-content/ApplicationListAccessibility.h"

#include "app/catalogue/ApplicationAvailability.h"
#include "app/localization/L10n.h"
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/ApplicationRowDelegate.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <map>
#include <memory>

namespace halvern {
namespace {

// This order is the key order of each row's part map; the order in which children are reported
// comes from partsOf.
enum class Part { accessSwitch, report, details };

// Null when the view is gone (its QPointer cleared) or its model is of another type; callers then
// treat the interface as invalid.
ApplicationListModel* listModel(const QListView* view) {
    return view ? qobject_cast<ApplicationListModel*>(view->model()) : nullptr;
}

ApplicationRowDelegate* rowDelegate(const QListView* view) {
    return view ? qobject_cast<ApplicationRowDelegate*>(view->itemDelegate()) : nullptr;
}

QString phraseText(std::string_view wording) {
    return QString::fromStdString(L10n::text(wording));
}

// The parts a row shows assistive technology: its switch only while it is drawn as one.
std::vector<Part> partsOf(const ApplicationListModel& model, int row) {
    // Worked: with the filter on and a switch offered, a row has three parts (switch 0, report 1,
    // details 2); otherwise two (report 0, details 1). A part's position therefore depends on the
    // model's state at the time of the query.
    std::vector<Part> parts;
    if (model.filterEnabled() && ApplicationRowDelegate::offersSwitch(model.row(row).application)) {
        parts.push_back(Part::accessSwitch);
    }
    parts.push_back(Part::report);
    parts.push_back(Part::details);
    return parts;
}

// visualRect is in viewport coordinates while assistive technology expects screen coordinates, so
// only the corner is mapped and the size is kept.
QRect onScreen(const QListView* view, const QRect& rect) {
    return QRect(view->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

class RowAccessible;

// One part of one row.
class PartAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // The row pointer is not owned; the row deletes this part's registered id when it forgets its
    // parts.
    PartAccessible(QListView* view, RowAccessible* row, int index, Part part)
        : view(view), rowInterface(row), index(index), part(part) {}

    bool isValid() const override {
        const auto* model = listModel(view);
        // Only the upper bound is checked: the index is fixed at creation, so a model that shrank
        // below it makes this part invalid.
        return model != nullptr && index < model->rowCount();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view ? view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}

    QAccessible::Role role() const override {
        return part == Part::accessSwitch ? QAccessible::CheckBox : QAccessible::Button;
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        // Only the switch is checkable; report and details parts carry an empty state.
        if (part == Part::accessSwitch && isValid()) {
            state.checkable = true;
            state.checked = listModel(view)->row(index).application.isAllowed;
        }
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        if (!isValid()) {
            return {};
        }
        const auto* model = listModel(view);
        const auto& row = model->row(index);
        switch (part) {
        case Part::accessSwitch:
            if (kind == QAccessible::Name) {
                return ApplicationRowDelegate::switchLabel(row);
            }
            if (kind == QAccessible::Value) {
                return ApplicationRowDelegate::switchValue(row, model->decisionsInForce());
            }
            if (kind == QAccessible::Description) {
                return ApplicationRowDelegate::switchHelp(row, model->decisionsInForce());
            }
            break;
        case Part::report:
            if (kind == QAccessible::Name) {
                // The phrase is looked up alone and the name follows it.
                return phraseText("Открыть отчёт: ") + row.displayName;
            }
            if (kind == QAccessible::Value) {
                // In private mode no byte count is given, as the painted row shows dots instead of
                // a figure.
                return model->isPrivateMode() ? QString() : QString::fromStdString(L10n::formatByteCount(row.displayedBytes));
            }
            if (kind == QAccessible::Description) {
                // Rows whose availability has no label get no description.
                const auto note = label(row.application.availability);
                return note ? QString::fromStdString(*note) : QString();
            }
            break;
        case Part::details:
            if (kind == QAccessible::Name) {
                // The name is passed as a localized argument so that the translation decides where
                // it goes in the phrase.
                return QString::fromStdString(L10n::Phrase()
                                                  .appendLiteral("Подробности: ")
                                                  .appendLocalizedArgument(row.displayName.toStdString())
                                                  .text());
            }
            break;
        }
        return {};
    }

    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        // The report part covers the whole row, while the switch and details take their boxes from
        // the delegate, so the reported geometry matches what is painted.
        const auto row = view->visualRect(view->model()->index(index, 0));
        switch (part) {
        case Part::accessSwitch: return onScreen(view, ApplicationRowDelegate::switchRect(row));
        case Part::details: return onScreen(view, ApplicationRowDelegate::detailsRect(row));
        case Part::report: break;
        }
        return onScreen(view, row);
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override {
        // One action per part: toggle for the switch, press for the buttons.
        return {part == Part::accessSwitch ? toggleAction() : pressAction()};
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    void doAction(const QString& action) override {
        auto* delegate = rowDelegate(view);
        // Any action name other than the part's own is refused, as is a part whose row has gone.
        if (!isValid() || delegate == nullptr || !actionNames().contains(action)) {
            return;
        }
        // A copy: the callbacks may refresh the model.
        const MonitoredApplication application = listModel(view)->row(index).application;
        if (part == Part::accessSwitch) {
            if (delegate->onSetAccess) {
                // Passes the inverse of the stored isAllowed, as a click on the checkbox does.
                delegate->onSetAccess(application, !application.isAllowed);
            }
        } else if (delegate->onOpenDetails) {
            // Report and details both open details, matching the delegate, where any click outside
            // the switch opens details.
            delegate->onOpenDetails(application);
        }
    }

private:
    QPointer<QListView> view;
    RowAccessible* rowInterface;
    int index;
    Part part;
};

// One row: a list item named after the application, holding its parts.
class RowAccessible : public QAccessibleInterface {
public:
    RowAccessible(QListView* view, int index) : view(view), index(index) {}
    // Deleting a row also deletes its parts' registered interfaces, so a forgotten row leaves no
    // parts behind.
    ~RowAccessible() override { forgetParts(); }

    bool isValid() const override {
        const auto* model = listModel(view);
        return model != nullptr && index < model->rowCount();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view ? view->window()->windowHandle() : nullptr; }
    // The parent is looked up rather than stored: QAccessible returns the list interface the
    // factory made for the view.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view.data()); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override { return {}; }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name && isValid() ? listModel(view)->row(index).displayName : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        return isValid() ? onScreen(view, view->visualRect(view->model()->index(index, 0))) : QRect();
    }
    // Hit-testing skips the report part, since its rectangle is the whole row and would hide the
    // switch and chevron. A point on neither falls back to child(childCount() - 2), which is
    // always the report part because report and details are always the last two parts.
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            if (auto* part = child(i); part->rect().contains(x, y) && partAt(i) != Part::report) {
                return part;
            }
        }
        return childCount() > 0 ? child(childCount() - 2) : nullptr;
    }
    int childCount() const override { return isValid() ? static_cast<int>(partsOf(*listModel(view), index).size()) : 0; }
    QAccessibleInterface* child(int at) const override {
        if (at < 0 || at >= childCount()) {
            return nullptr;
        }
        const auto part = partAt(at);
        // Ids are cached per part kind, not per position, so a part keeps one id even when its
        // position shifts.
        auto& id = parts[part];
        if (id == 0) {
            // Once registered, the interface is freed by deleteAccessibleInterface in forgetParts.
            id = QAccessible::registerAccessibleInterface(
                new PartAccessible(view, const_cast<RowAccessible*>(this), index, part));
        }
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i) {
            if (this->child(i) == child) {
                return i;
            }
        }
        return -1;
    }

private:
    // Recomputes partsOf on each call, so positions follow the filter and switch state at the
    // moment of the query.
    Part partAt(int at) const { return partsOf(*listModel(view), index)[static_cast<std::size_t>(at)]; }
    void forgetParts() {
        for (const auto& [part, id] : parts) {
            QAccessible::deleteAccessibleInterface(id);
        }
        parts.clear();
    }

    QPointer<QListView> view;
    int index;
    mutable std::map<Part, QAccessible::Id> parts;
};

QAccessibleInterface* PartAccessible::parent() const {
    return rowInterface;
}

// The list: its rows, made when first asked for and forgotten whenever the rows change.
class ListAccessible : public QAccessibleWidget {
public:
    // The connections use the view as context, so they end when the view is destroyed.
    explicit ListAccessible(QListView* view) : QAccessibleWidget(view, QAccessible::List), view(view) {
        if (auto* model = view->model()) {
            const auto forget = [this] { forgetRows(); };
            // Rows are cached by index, and after a reset, insertion or removal an index may name
            // another application, so every cached row is dropped and rebuilt on demand.
            // dataChanged alone keeps them, because rows read their data at each query.
            QObject::connect(model, &QAbstractItemModel::modelReset, view, forget);
            QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, forget);
            QObject::connect(model, &QAbstractItemModel::rowsInserted, view, forget);
        }
    }
    ~ListAccessible() override { forgetRows(); }

    int childCount() const override {
        const auto* model = listModel(view);
        return model ? model->rowCount() : 0;
    }
    QAccessibleInterface* child(int at) const override {
        if (at < 0 || at >= childCount()) {
            return nullptr;
        }
        // Row interfaces are made lazily, so a list of hundreds of rows registers only those that
        // assistive technology asks for.
        auto& id = rows[at];
        if (id == 0) {
            id = QAccessible::registerAccessibleInterface(new RowAccessible(view, at));
        }
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Searches only cached rows: a row not yet created cannot be the interface asked about.
        for (const auto& [at, id] : rows) {
            if (QAccessible::accessibleInterface(id) == child) {
                return at;
            }
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // QAccessible passes screen coordinates, while indexAt takes viewport coordinates.
        const auto index = view->indexAt(view->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    void forgetRows() {
        for (const auto& [at, id] : rows) {
            QAccessible::deleteAccessibleInterface(id);
        }
        rows.clear();
    }

    QPointer<QListView> view;
    mutable std::map<int, QAccessible::Id> rows;
};

QAccessibleInterface* applicationListFactory(const QString&, QObject* object) {
    // Returning null for any other object lets QAccessible use its other factories or its default
    // interfaces.
    if (auto* view = qobject_cast<ApplicationRowsView*>(object)) {
        return new ListAccessible(view);
    }
    return nullptr;
}

} // namespace

void installApplicationListAccessibility() {
    // A function-local static runs its initializer once, so repeated calls install the factory
    // only once.
    static const bool installed = [] {
        QAccessible::installFactory(applicationListFactory);
        return true;
    }();
    (void)installed;
}

} // namespace halvern
