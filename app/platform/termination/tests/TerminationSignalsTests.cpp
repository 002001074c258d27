#include "app/platform/termination/TerminationSignals.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>

namespace halvern::app {
namespace {

// The signal does not end the process: the event loop quits and the code after it runs.
TEST(TerminationSignals, SigtermAndSigintQuitTheEventLoop) {
    for (const int signal : {SIGTERM, SIGINT}) {
        TerminationSignals termination;
        QSignalSpy received(&termination, &TerminationSignals::received);
        QTimer::singleShot(0, [signal] { ::raise(signal); });
        // A loop the signal fails to end would be ended by the guard, and the spy would be empty.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(30'000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        ASSERT_EQ(received.count(), 1);
        EXPECT_EQ(received.at(0).at(0).toInt(), signal);
    }
}

} // namespace
} // namespace halvern::app
