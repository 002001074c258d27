#include "app/platform/test-support/QtTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace halvern::testing {

bool processEventsUntil(const std::function<bool()>& condition, double seconds) {
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    // Wakes the wait below now and then, for conditions that no event announces.
    QTimer wake;
    wake.start(10);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace halvern::testing
