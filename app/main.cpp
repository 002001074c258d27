// Halvern, the menu-bar application: one instance per user; a later launch reopens the running one,
// a launch with --disable-network-filter turns the network filter off and quits, and one with --help or
// --version answers on its terminal and quits.
#include "app/composition/AppServices.h"
#include "app/platform/panels/PanelWindow.h"
#include "app/platform/termination/TerminationSignals.h"
#include "app/shell/delegate/LaunchOptions.h"
#include "app/shell/delegate/SingleInstance.h"
#include "app/shell/hardening/ProcessHardening.h"
#include "platform/launch/InstallationUnits.h"
#include "platform/launch/ProgramReplacement.h"
#include "platform/log/Logger.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace halvern;

#if HALVERN_INSTALLED
// The helper serves only a program whose file is still in place, so an app whose program a package upgrade
// replaced would be refused from then on: it ends as when the user quits, and runs the new program in its place.
void endWhenReplaced(launch::ProgramReplacementWatch& watch) {
    auto* check = new QTimer(qApp);
    QObject::connect(check, &QTimer::timeout, check, [&watch, check] {
        if (watch.checkReplaced()) {
            check->stop();
            Logger("com.tovesmark.halvern", "application").log("Halvern was updated: starting its new version");
            QCoreApplication::exit(0);
        }
    });
    check->start(2000);
}
#endif

int run(int argc, char** argv, launch::ProgramReplacementWatch& replacement) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern"));
    // The app lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // The desktop session ends the app with a signal: it ends as it does when the user quits.
    app::TerminationSignals termination;

    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.emplace_back(argv[index]);
    }

    // A recovery launch runs on its own, also beside a running instance; any other launch is the one
    // instance or hands over to it.
    std::unique_ptr<SingleInstance> instance;
    if (!isRecoveryLaunch(arguments)) {
        instance = SingleInstance::forCurrentUser();
        switch (instance->claim()) {
        case SingleInstance::Outcome::forwarded:
            return 0;
        case SingleInstance::Outcome::failed:
            Logger("", "").error("Halvern could not make sure it runs once: {}", instance->socketPath().toStdString());
            break;
        case SingleInstance::Outcome::primary:
            break;
        }
    }

    AppServices::Options options;
    options.arguments = arguments;
    AppServices services(std::move(options));
    if (instance) {
        QObject::connect(instance.get(), &SingleInstance::reopenRequested, &services.delegate,
                         &HalvernAppDelegate::handleReopen);
    }
    services.delegate.finishLaunching();
#if HALVERN_INSTALLED
    if (!isRecoveryLaunch(arguments)) {
        endWhenReplaced(replacement);
    }
#else
    (void)replacement;
#endif
    // Without a tray the panel opens as an ordinary window at once.
    const int status = QApplication::exec();
    // A recovery that could not turn the filter off fails the command that asked for it.
    return services.recoveryFailed() ? EXIT_FAILURE : status;
}

} // namespace

int main(int argc, char** argv) {
    // Among the arguments as given: the hardening keeps only those Qt may see.
    const auto question = terminalQuestion(std::vector<std::string>(argv + 1, argv + argc));
    // Before anything else reads the environment, loads code or takes a connection.
    app::hardenProcess(argc, argv);
    if (question) {
        // Answered before anything of the app starts: no window, no claim on the single instance.
        return answerOnTerminal(*question);
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (isRecoveryLaunch(arguments)) {
        // The terminal that ran the emergency exit is told in sentences; what is logged goes to the log.
        prepareRecoveryLaunch();
    } else {
        app::chooseWindowPlatform();
    }
    launch::ProgramReplacementWatch replacement(launch::programFolder() / "Halvern");
    const int status = run(argc, argv, replacement);
    if (app::TerminationSignals::anyReceived()) {
        replacement.endInstead();
    }
    if (const auto successor = replacement.successor()) {
        // Everything the app holds is put away by now; the new program starts in secure execution, as the
        // desktop started this one, with the options it was given.
        const auto failure = launch::runInPlace(*successor, arguments);
        Logger("com.tovesmark.halvern", "application").error("Halvern could not start its new version: {}", failure);
        return EXIT_FAILURE;
    }
    return status;
}
