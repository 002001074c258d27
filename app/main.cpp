// Halvern, the menu-bar application: one instance per user; a later launch reopens the running one,
// and a launch with --disable-network-filter turns the network filter off and quits.
#include "app/composition/AppServices.h"
#include "app/platform/panels/PanelWindow.h"
#include "app/platform/termination/TerminationSignals.h"
#include "app/shell/delegate/LaunchOptions.h"
#include "app/shell/delegate/SingleInstance.h"
#include "app/shell/hardening/ProcessHardening.h"
#include "platform/log/Logger.h"

#include <QApplication>

#include <memory>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    using namespace halvern;
    // Before anything else reads the environment, loads code or takes a connection.
    app::hardenProcess(argc, argv);
    app::chooseWindowPlatform();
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
    // Without a tray the panel opens as an ordinary window at once.
    return QApplication::exec();
}
