/*
 * Runs the standard-defaults service. Each admitted connection gets its own UserCalls, bound to
 * the peer's effective user, which forwards calls to the service's serial queue. There,
 * protectStandardDefaults builds the user's protected store through protection::makeStandard. The
 * three group selectors go through applyChange() to that user's suite, opened on first use and
 * kept in suites. Changes to defaults that are not protected are refused.
 */
#include "platform/defaults/StandardDefaultsService.h"

#include "platform/defaults/GroupDefaultsService.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/defaults/ValueCoding.h"
#include "platform/log/Logger.h"

#include <string_view>

namespace halvern::defaults {
namespace {

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "standard-defaults");
    return logger;
}

// The calls of one admitted connection, bound to the user of its peer.
class UserCalls final : public xpc::ExportedObject {
public:
    UserCalls(std::weak_ptr<StandardDefaultsService> service, uid_t user)
        : service(std::move(service)), user(user) {}

    // Once the service is gone the call is dropped without a reply; the weak pointer keeps
    // connections from holding the service alive.
    void receive(const std::string& selector, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        if (const auto live = service.lock()) {
            live->receive(user, selector, std::move(arguments), std::move(reply));
        }
    }

private:
    const std::weak_ptr<StandardDefaultsService> service;
    const uid_t user;
};

} // namespace

StandardDefaultsService::StandardDefaultsService(std::string peerRequirement, xpc::Callers callers)
    : peerRequirement(std::move(peerRequirement)), callers(std::move(callers)),
      interface(standardDefaultsInterface()) {}

std::shared_ptr<StandardDefaultsService> StandardDefaultsService::start(std::string peerRequirement,
                                                                        xpc::Callers callers) {
    auto service = std::make_shared<StandardDefaultsService>(std::move(peerRequirement), std::move(callers));
    service->listener = xpc::Listener::machService(standardDefaultsServiceName);
    if (!service->listener) {
        return nullptr;
    }
    service->listener->setDelegate(service);
    service->listener->resume();
    return service;
}

void StandardDefaultsService::invalidate() {
    listener->invalidate();
}

bool StandardDefaultsService::shouldAcceptNewConnection(xpc::Listener&,
                                                        const std::shared_ptr<xpc::Connection>& connection) {
    const auto user = connection->effectiveUserIdentifier();
    // A peer whose user cannot be told is refused, so no call ever runs without a user.
    if (user == static_cast<uid_t>(-1)) {
        return false;
    }
    connection->setCodeSigningRequirement(peerRequirement);
    connection->setCallers(callers);
    connection->setExportedInterface(interface);
    connection->setExportedObject(std::make_shared<UserCalls>(weak_from_this(), user));
    connection->resume();
    return true;
}

void StandardDefaultsService::receive(uid_t user, const std::string& selector,
                                      std::vector<xpc::Value> arguments, xpc::Reply reply) {
    queue.async([this, self = shared_from_this(), user, selector, arguments = std::move(arguments),
                 reply = std::move(reply)] {
        bool stored = false;
        if (selector == standardselectors::protectStandardDefaults) {
            // Only a coded dictionary is taken: nil, undecodable data or any other value kind
            // leaves stored false.
            const auto* data = arguments[0].asData();
            const auto values = data ? coding::decodeValue(std::string_view(
                                           reinterpret_cast<const char*>(data->data()), data->size()))
                                     : std::nullopt;
            const auto* dictionary = values ? values->dictionary() : nullptr;
            stored = dictionary && protection::makeStandard(user, *dictionary);
        } else if (const auto file = protection::standardFile(user); protection::isProtected(file)) {
            // operator[] adds an empty entry on a user's first change, filled just below; later
            // calls reuse the open Defaults.
            auto& suite = suites[user];
            if (!suite) {
                suite = std::make_shared<Defaults>(file, true);
            }
            stored = applyChange(*suite, selector, arguments);
        } else {
            log().debug("User {} changes standard defaults that are not protected", user);
        }
        // Every call is answered, true only when the change or the protection was stored.
        reply(xpc::Value::boolean(stored));
    });
}

} // namespace halvern::defaults
