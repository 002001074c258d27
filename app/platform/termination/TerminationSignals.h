#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvern::app {

// Ends the application as the user's Quit does when the process gets SIGTERM (the desktop session
// ending it) or SIGINT (Ctrl-C in a terminal): the signal only wakes the event loop, which then quits,
// so that the termination sequence runs instead of the process dying with the signal. One per process;
// make it after the application object, on the GUI thread. Its end restores the signals' defaults.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Whether a signal arrived, also after the event loop ended: what the process does after its loop (run
    // its upgraded program) gives way to the request to end.
    static bool anyReceived();

Q_SIGNALS:
    // The signal arrived; the event loop quits after this.
    void received(int signal);

private:
    void readSignal();

    QSocketNotifier* notifier = nullptr;
};

} // namespace halvern::app
