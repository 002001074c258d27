/*
 * Serves the automation commands on the message bus. A call for a known method is moved to the GUI
 * thread, authorized for its sender, then dispatched by perform to the command layer, whose result
 * becomes a reply or a named error with a localized message. Traffic-control calls are answered
 * only once confirmStored sees the stored switch settle. A profile intent without arguments asks
 * the user through the chooser. Profile listings fall back to the stored configuration when the
 * controller is not started.
 */
#include "app/automation/scripting/AutomationScriptingService.h"

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/configuration/ProfileName.h"
#include "app/automation/controller/AutomationController.h"
#include "app/automation/controller/AutomationFirewall.h"
#include "app/automation/scripting/AutomationCommands.h"
#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/defaults/Defaults.h"

#include <QDBusMetaType>
#include <QTimer>

#include <chrono>

#include <set>

namespace halvern {

namespace {

namespace bus = scripting;

// An action's sentence on success, in the interface language like every other answer.
QString dialog(const char* phrase) {
    // Used for the intent methods, which return a sentence to show instead of an empty reply.
    return QString::fromStdString(L10n::text(phrase));
}

// The longest profile reference a command takes, in user-perceived characters.
constexpr std::size_t maximumReferenceLength = 60;

// How long a command that switches traffic control waits for the store to hold its value, and how often it looks.
constexpr auto storedControlPatience = std::chrono::seconds(15);
// Checks every 50 ms for at most 15 s, which is about 300 checks before a command gives up.
constexpr int storedControlPollMilliseconds = 50;

// Only these members are taken; handleMessage declines any other.
const std::set<QString> methods = {
    bus::setControl,    bus::applyProfile,       bus::resumeAutomation,       bus::listProfiles,
    bus::controlIntent, bus::applyProfileIntent, bus::resumeAutomationIntent, bus::profileEntities,
    bus::suggestedProfiles,
};

// Each command error has its own bus error name; a value outside the enumeration falls back to the
// unavailable name.
const char* errorName(AutomationCommandError error) {
    switch (error) {
    case AutomationCommandError::unavailable:
        return bus::unavailableError;
    case AutomationCommandError::setupRequired:
        return bus::setupRequiredError;
    case AutomationCommandError::profileMissing:
        return bus::profileMissingError;
    case AutomationCommandError::publicationRejected:
        return bus::publicationRejectedError;
    case AutomationCommandError::configurationRejected:
        return bus::configurationRejectedError;
    }
    return bus::unavailableError;
}

// Requires exactly one argument of exactly this type: a string sent where a boolean is expected is
// refused, not converted.
template <typename Value>
std::optional<Value> onlyArgument(const QDBusMessage& call) {
    const auto arguments = call.arguments();
    if (arguments.size() != 1 || arguments.constFirst().metaType() != QMetaType::fromType<Value>()) {
        return std::nullopt;
    }
    return arguments.constFirst().value<Value>();
}

// A string list may arrive already converted or still wrapped as a bus argument; the wrapped form
// is accepted only with the array-of-strings signature.
std::optional<QStringList> textListArgument(const QDBusMessage& call) {
    const auto arguments = call.arguments();
    if (arguments.size() != 1) {
        return std::nullopt;
    }
    const auto& argument = arguments.constFirst();
    if (argument.metaType() == QMetaType::fromType<QStringList>()) {
        return argument.toStringList();
    }
    if (argument.canConvert<QDBusArgument>()) {
        auto list = argument.value<QDBusArgument>();
        if (list.currentSignature() == QLatin1String("as")) {
            return qdbus_cast<QStringList>(list);
        }
    }
    return std::nullopt;
}

} // namespace

AutomationScriptingService::AutomationScriptingService(QDBusConnection bus, ScriptingAuthorization& authorization,
                                                       std::shared_ptr<defaults::Defaults> defaults,
                                                       StartedController startedController, QObject* parent)
    : QDBusVirtualObject(parent), bus(std::move(bus)), authorization(authorization), defaults(std::move(defaults)),
      startedController(std::move(startedController)) {
    // Registers the bus types before any message can be handled.
    scripting::registerTypes();
}

AutomationScriptingService::~AutomationScriptingService() {
    // Only a successful start registered anything, so only then is there something to undo.
    if (registered) {
        bus.unregisterService(bus::serviceName);
        bus.unregisterObject(bus::objectPath);
    }
}

bool AutomationScriptingService::start() {
    if (!bus.registerVirtualObject(bus::objectPath, this)) {
        return false;
    }
    // The object is registered before the name. When the name is taken, the object is removed
    // again, so a failed start leaves nothing behind.
    if (!bus.registerService(bus::serviceName)) {
        bus.unregisterObject(bus::objectPath);
        return false;
    }
    registered = true;
    return true;
}

bool AutomationScriptingService::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    // A call with no interface is accepted as long as its member is known.
    if (message.type() != QDBusMessage::MethodCallMessage ||
        (!message.interface().isEmpty() && message.interface() != QLatin1String(bus::interfaceName)) ||
        !methods.contains(message.member())) {
        return false;
    }
    // Delivery may come on the bus's own thread: everything else happens on the GUI thread.
    app::MainThread::post([service = QPointer<AutomationScriptingService>(this), message] {
        // The service may have been destroyed before the posted task runs.
        if (!service) {
            return;
        }
        // Authorization may answer later, for example after the consent dialog, so the service is
        // checked again in the callback.
        service->authorization.authorize(message, service->bus, [service, message](bool allowed) {
            if (!service) {
                return;
            }
            if (!allowed) {
                service->bus.send(message.createErrorReply(
                    bus::notHandledError,
                    QString::fromStdString(L10n::text("This program is not allowed to control Halvern."))));
                return;
            }
            service->perform(message);
        });
    });
    // Returning true claims the call; its reply is sent later from the GUI thread.
    return true;
}

void AutomationScriptingService::perform(const QDBusMessage& call) {
    const auto member = call.member();
    // These helpers capture by reference and are used only before perform returns.
    auto reply = [&](const QVariantList& values = {}) { bus.send(call.createReply(values)); };
    auto fail = [&](AutomationCommandError error) {
        bus.send(call.createErrorReply(errorName(error), QString::fromStdString(description(error))));
    };
    auto refuseParameter = [&](const char* phrase) {
        bus.send(call.createErrorReply(bus::invalidParameterError, QString::fromStdString(L10n::text(phrase))));
    };
    auto outcome = [&](AutomationCommandResult result, const QVariantList& values) {
        if (result) {
            fail(*result);
        } else {
            reply(values);
        }
    };
    // Read once; it is nothing when the controller is not started.
    auto* controller = startedController();

    // Each branch checks its arguments before the controller, so a malformed call is refused as an
    // invalid parameter even while the controller is not started.
    if (member == bus::setControl || member == bus::controlIntent) {
        auto on = onlyArgument<bool>(call);
        if (!on) {
            refuseParameter("Use true or false for traffic control.");
            return;
        }
        if (!controller) {
            fail(AutomationCommandError::unavailable);
            return;
        }
        if (auto error = AutomationCommands::setTrafficControl(*controller, *on)) {
            fail(*error);
            return;
        }
        // The reply waits for the stored switch. The intent variant answers with a sentence, and
        // the plain method answers with no values.
        confirmStored(call, *on,
                      member == bus::controlIntent ? QVariantList{dialog("Halvern traffic control request sent.")}
                                                   : QVariantList{});
        return;
    }
    if (member == bus::applyProfile) {
        auto reference = onlyArgument<QString>(call);
        // A missing or non-text argument becomes the empty text and is refused like an empty
        // reference; a text longer than 60 characters is refused too.
        const auto text = reference ? reference->toStdString() : std::string();
        if (text.empty() || characterCountExceeds(text, maximumReferenceLength)) {
            refuseParameter("Provide a profile UUID or a unique profile name.");
            return;
        }
        if (!controller) {
            fail(AutomationCommandError::unavailable);
            return;
        }
        outcome(AutomationCommands::applyProfile(*controller, std::string_view(text)), {});
        return;
    }
    // ApplyProfileIntent has two forms: with no arguments the user chooses the profile, and with
    // one text the caller names it.
    if (member == bus::applyProfileIntent && call.arguments().isEmpty()) {
        applyChosenProfile(call);
        return;
    }
    if (member == bus::applyProfileIntent) {
        auto identifier = onlyArgument<QString>(call);
        if (!identifier) {
            bus.send(call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Expected a profile UUID")));
            return;
        }
        if (!controller) {
            fail(AutomationCommandError::unavailable);
            return;
        }
        // An action is given a profile by its identifier; a text that is none names no profile.
        auto profileID = Uuid::parse(identifier->toStdString());
        if (!profileID) {
            fail(AutomationCommandError::profileMissing);
            return;
        }
        outcome(AutomationCommands::applyProfile(*controller, *profileID),
                {dialog("Halvern profile request sent.")});
        return;
    }
    if (member == bus::profileEntities) {
        // Works without a started controller, because the entities then come from the stored
        // configuration.
        auto identifiers = textListArgument(call);
        if (!identifiers) {
            bus.send(call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Expected a list of profile UUIDs")));
            return;
        }
        const auto all = allProfileEntities();
        QList<bus::ProfileEntity> entities;
        // Results follow the order of the request. Entries that do not parse or name no profile
        // are skipped, and a repeated identifier appears again.
        for (const auto& text : *identifiers) {
            auto identifier = Uuid::parse(text.toStdString());
            if (!identifier) {
                continue;
            }
            // Both sides are compared in the identifier's own text form, so a request written in
            // another letter case still matches.
            const auto wanted = QString::fromStdString(identifier->text());
            for (const auto& entity : all) {
                if (entity.id == wanted) {
                    entities.append(entity);
                    break;
                }
            }
        }
        reply({QVariant::fromValue(entities)});
        return;
    }
    // The rest take no arguments.
    if (!call.arguments().isEmpty()) {
        bus.send(call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Expected no arguments")));
        return;
    }
    // Suggestions also work while the controller is not started.
    if (member == bus::suggestedProfiles) {
        const auto all = allProfileEntities();
        reply({QVariant::fromValue(QList<bus::ProfileEntity>(all.begin(), all.end()))});
        return;
    }
    if (!controller) {
        fail(AutomationCommandError::unavailable);
        return;
    }
    if (member == bus::resumeAutomation || member == bus::resumeAutomationIntent) {
        outcome(AutomationCommands::resumeAutomation(*controller),
                member == bus::resumeAutomationIntent ? QVariantList{dialog("Halvern automation resumed.")}
                                                      : QVariantList{});
        return;
    }
    if (member == bus::listProfiles) {
        QStringList lines;
        for (const auto& profile : controller->configuration().profiles) {
            // Each line is the profile's identifier and name joined by a middle dot.
            lines.append(QString::fromStdString(profile.id.text() + " · " + profile.name));
        }
        reply({lines});
        return;
    }
}

// Polls until the stored switch equals the requested value, which sends the reply with the values.
// Otherwise it fails with configurationRejected once the coordinator has gone, or has stopped
// starting and holds the other value, or once the deadline passes.
void AutomationScriptingService::confirmStored(const QDBusMessage& call, bool on, const QVariantList& values) {
    // Turning on first begins a traffic session (the helper is asked), and the store may refuse a change: the
    // command is answered once the store holds what it asked for, or fails once the coordinator has settled
    // on something else, or after a while.
    const auto deadline = std::chrono::steady_clock::now() + storedControlPatience;
    // Parented to the service and connected with it as context, so no check runs after the service
    // is gone.
    auto* timer = new QTimer(this);
    timer->setInterval(storedControlPollMilliseconds);
    auto check = [this, timer, call, on, values, deadline] {
        // The settings write behind: the store holds the value once its queue has written it.
        const bool stored = defaults && defaults->boolean(AutomationFirewall::filterEnabledKey) == on;
        auto* controller = startedController();
        auto* firewall = controller ? controller->firewall() : nullptr;
        // With no firewall there is nothing left to wait for; while the firewall is still starting
        // traffic control, a differing filter state is not yet final.
        const bool settledElsewhere =
            !firewall || (!firewall->isStartingTrafficControl() && firewall->filterEnabled() != on);
        // Keeps polling while the store lags, the coordinator is undecided and time remains.
        if (!stored && !settledElsewhere && std::chrono::steady_clock::now() < deadline) {
            return;
        }
        // The timer is deleted only when control returns to the event loop, so stopping it here,
        // even from inside its own timeout, still acts on a live object.
        timer->deleteLater();
        timer->stop();
        // A stored value wins even when the coordinator has also settled differently in the same
        // check.
        if (stored) {
            bus.send(call.createReply(values));
        } else {
            bus.send(call.createErrorReply(errorName(AutomationCommandError::configurationRejected),
                                           QString::fromStdString(description(AutomationCommandError::configurationRejected))));
        }
    };
    connect(timer, &QTimer::timeout, this, check);
    timer->start();
    // An immediate check answers a value already stored without waiting for the first tick.
    check();
}

void AutomationScriptingService::applyChosenProfile(const QDBusMessage& call) {
    // Captures the call by value, because the chooser's callback also uses it after this method
    // has returned.
    auto fail = [this, call](AutomationCommandError error) {
        bus.send(call.createErrorReply(errorName(error), QString::fromStdString(description(error))));
    };
    if (!startedController()) {
        fail(AutomationCommandError::unavailable);
        return;
    }
    const auto profiles = allProfileEntities();
    // No profiles or no chooser leaves nothing to choose from, which is reported as a missing
    // profile.
    if (profiles.empty() || !profileChooser) {
        fail(AutomationCommandError::profileMissing);
        return;
    }
    profileChooser->choose(profiles, [service = QPointer<AutomationScriptingService>(this), call,
                                      fail](std::optional<QString> chosen) {
        if (!service) {
            return;
        }
        // The controller may have stopped while the user chose.
        auto* controller = service->startedController();
        if (!controller) {
            fail(AutomationCommandError::unavailable);
            return;
        }
        // No choice, or a text that is not an identifier, is reported as a missing profile.
        auto profileID = chosen ? Uuid::parse(chosen->toStdString()) : std::nullopt;
        if (!profileID) {
            fail(AutomationCommandError::profileMissing);
            return;
        }
        // Errors from the command layer are passed on as they are; the success sentence matches
        // that of the intent form with an argument.
        if (auto error = AutomationCommands::applyProfile(*controller, *profileID)) {
            fail(*error);
            return;
        }
        service->bus.send(call.createReply(QVariantList{dialog("Halvern profile request sent.")}));
    });
}

std::vector<scripting::ProfileEntity> AutomationScriptingService::allProfileEntities() const {
    // Holds a decoded configuration when the controller is not started, keeping it alive while the
    // configuration pointer refers to it.
    std::optional<AutomationConfiguration> stored;
    const AutomationConfiguration* configuration = nullptr;
    if (auto* controller = startedController()) {
        configuration = &controller->configuration();
    } else {
        std::optional<std::vector<std::uint8_t>> data;
        if (defaults) {
            if (auto value = defaults->object(automationConfigurationKey); value && value->data()) {
                data = *value->data();
            }
        }
        // Without defaults or stored data, the decoding gets nothing and yields its default
        // configuration.
        stored = AutomationConfiguration::decodedOrDefault(data);
        configuration = &*stored;
    }
    std::vector<scripting::ProfileEntity> entities;
    for (const auto& profile : configuration->profiles) {
        entities.push_back({QString::fromStdString(profile.id.text()), QString::fromStdString(profile.name)});
    }
    return entities;
}

// Lists ApplyProfileIntent twice, with and without the profile argument, matching the two forms
// that perform tells apart by argument count.
QString AutomationScriptingService::introspect(const QString&) const {
    return QStringLiteral(R"xml(<interface name="com.tovesmark.halvern.Automation1">
  <method name="SetControl"><arg name="enabled" type="b" direction="in"/></method>
  <method name="ApplyProfile"><arg name="reference" type="s" direction="in"/></method>
  <method name="ResumeAutomation"/>
  <method name="ListProfiles"><arg name="profiles" type="as" direction="out"/></method>
  <method name="ControlIntent"><arg name="enabled" type="b" direction="in"/><arg name="dialog" type="s" direction="out"/></method>
  <method name="ApplyProfileIntent"><arg name="profile" type="s" direction="in"/><arg name="dialog" type="s" direction="out"/></method>
  <method name="ApplyProfileIntent"><arg name="dialog" type="s" direction="out"/></method>
  <method name="ResumeAutomationIntent"><arg name="dialog" type="s" direction="out"/></method>
  <method name="ProfileEntities"><arg name="identifiers" type="as" direction="in"/><arg name="entities" type="a(ss)" direction="out"/></method>
  <method name="SuggestedProfiles"><arg name="entities" type="a(ss)" direction="out"/></method>
</interface>
)xml");
}

} // namespace halvern
