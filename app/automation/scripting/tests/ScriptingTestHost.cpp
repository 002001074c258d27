// Stands in for the application where a test needs the bus to start it: serves the automation service
// on the session bus, with no automation controller started and no one to ask for consent, until the
// bus goes.

#include "app/automation/scripting/AutomationScriptingService.h"
#include "platform/defaults/Defaults.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

class NoOneToAsk : public halvern::ScriptingConsentAsker {
public:
    void ask(const halvern::ScriptingQuestion&, std::function<void(std::optional<bool>)> answer) override {
        answer(std::nullopt);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    auto standard = halvern::defaults::Defaults::standard();
    NoOneToAsk asker;
    halvern::ScriptingAuthorization authorization(halvern::ScriptingConsentStore(standard), asker);
    auto bus = QDBusConnection::sessionBus();
    halvern::AutomationScriptingService service(bus, authorization, standard, [] { return nullptr; });
    if (!service.start()) {
        return 1;
    }
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!QDBusConnection::sessionBus().isConnected()) {
            application.quit();
        }
    });
    watch.start(500);
    return application.exec();
}
