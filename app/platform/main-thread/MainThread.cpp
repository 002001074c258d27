/*
 * Reports whether the caller is on the Qt application object's thread and queues callables onto
 * that thread's event loop; with no application object, isCurrent is false and post drops the
 * call.
 */
#include "app/platform/main-thread/MainThread.h"

#include <QCoreApplication>
#include <QThread>

namespace halvern::app {

bool MainThread::isCurrent() {
    const auto* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void MainThread::post(std::function<void()> call) {
    auto* application = QCoreApplication::instance();
    if (application == nullptr) {
        return;
    }
    // noexcept: an exception must not unwind through Qt's event loop.
    QMetaObject::invokeMethod(application, [call = std::move(call)]() noexcept { call(); }, Qt::QueuedConnection);
}

} // namespace halvern::app
