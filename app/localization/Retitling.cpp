/*
 * Walks every top-level widget and replaces its window title and the texts of its menu actions
 * with what the phrase lookup returns for each. Menus are reached through the menu bar of a main
 * window or as top-level menus. One set of visited menus is shared across the whole walk, so each
 * menu's items are walked once, even when a submenu is also listed as a top-level widget.
 */
#include "app/localization/Retitling.h"

#include "app/localization/L10n.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <set>

namespace halvern {

namespace {

QString lookedUp(const QString& title) {
    return QString::fromStdString(L10n::lookup(title.toStdString()));
}

// Each menu once: a submenu may also be a window of its own.
void retitleItems(const QList<QAction*>& items, std::set<const QMenu*>& walked) {
    for (auto* item : items) {
        if (item->isSeparator()) {
            continue;
        }
        const auto title = lookedUp(item->text());
        if (title != item->text()) {
            item->setText(title);
        }
        // insert(...).second is false for a menu already walked, so each menu's actions are
        // visited once in the walk.
        if (auto* submenu = item->menu(); submenu != nullptr && walked.insert(submenu).second) {
            retitleItems(submenu->actions(), walked);
        }
    }
}

} // namespace

void retitleWindowsAndMenus() {
    // Top-level widgets exist only under a QApplication, so under a bare QCoreApplication the
    // function returns at once.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    std::set<const QMenu*> walked;
    for (auto* window : QApplication::topLevelWidgets()) {
        const auto title = lookedUp(window->windowTitle());
        if (title != window->windowTitle()) {
            window->setWindowTitle(title);
        }
        if (auto* mainWindow = qobject_cast<QMainWindow*>(window)) {
            if (auto* bar = qobject_cast<QMenuBar*>(mainWindow->menuWidget())) {
                retitleItems(bar->actions(), walked);
            }
        } else if (auto* menu = qobject_cast<QMenu*>(window); menu != nullptr && walked.insert(menu).second) {
            retitleItems(menu->actions(), walked);
        }
    }
}

} // namespace halvern
