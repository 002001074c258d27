#include "app/platform/termination/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::app {
namespace {

// The pair the handler writes the signal's number to; the notifier reads the other end.
int wakeDescriptors[2] = {-1, -1};

constexpr int handledSignals[] = {SIGTERM, SIGINT};

volatile std::sig_atomic_t signalled = 0;

// Async-signal-safe: a flag and one write, errno kept.
void wake(int signal) {
    const int saved = errno;
    signalled = 1;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(wakeDescriptors[0], &number, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeDescriptors) != 0) {
        return;
    }
    notifier = new QSocketNotifier(wakeDescriptors[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
    struct sigaction action {};
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : handledSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    for (const int signal : handledSignals) {
        ::signal(signal, SIG_DFL);
    }
    delete notifier;
    for (auto& descriptor : wakeDescriptors) {
        if (descriptor >= 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
}

bool TerminationSignals::anyReceived() {
    return signalled != 0;
}

void TerminationSignals::readSignal() {
    unsigned char number = 0;
    while (::read(wakeDescriptors[1], &number, 1) == 1) {
        Q_EMIT received(number);
        // Not quit(), which windows that only hide when closed would refuse.
        QCoreApplication::exit(0);
    }
}

} // namespace halvern::app
