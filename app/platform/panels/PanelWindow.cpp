#include "app/platform/panels/PanelWindow.h"

#include "app/platform/panels/WindowTranslucency.h"

#include <QtGlobal>

namespace halvern::app {
namespace {

constexpr Qt::WindowFlags floatingFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;

} // namespace

PanelWindow::PanelWindow(QWidget* parent) : QWidget(parent, floatingFlags) {
    setAttribute(Qt::WA_TranslucentBackground, windowsCanBeTranslucent());
    // Tool windows would otherwise quit the app when they are the last to close.
    setAttribute(Qt::WA_QuitOnClose, false);
}

void PanelWindow::setOrdinaryWindow(bool makeOrdinary) {
    if (makeOrdinary == ordinary) {
        return;
    }
    ordinary = makeOrdinary;
    // An ordinary window is opaque. The attribute takes effect as the window is made again, which
    // the change of flags does.
    setAttribute(Qt::WA_TranslucentBackground, !ordinary && windowsCanBeTranslucent());
    setWindowFlags(ordinary ? Qt::WindowFlags(Qt::Window) : floatingFlags);
}

void chooseWindowPlatform() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qEnvironmentVariableIsEmpty("DISPLAY")) {
        return;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
}

} // namespace halvern::app
