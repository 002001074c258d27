/*
 * Hosts the group-suite service. start() secures the container's files and listens; each admitted
 * connection exports this same object; receive() puts every call on one serial queue. There,
 * applyChange() turns the call's arguments into a single change of the shared suite and a Boolean
 * reply. The queue is the only place the suite is touched, so changes never interleave. The
 * standard-defaults service also runs applyChange(), against each user's protected suite.
 */
#include "platform/defaults/GroupDefaultsService.h"

#include "platform/defaults/ValueCoding.h"
#include "platform/files/Container.h"
#include "platform/log/Logger.h"

#include <cerrno>
#include <string_view>

namespace halvern::defaults {
namespace {

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "group-defaults");
    return logger;
}

// The published copy is readable by its group; the database and the files beside it are the
// owner's alone.
constexpr mode_t publishedMode = 0640;
constexpr mode_t privateMode = 0600;

// The value a data argument carries; none for nil or bytes that are not an encoded value.
std::optional<Value> valueOf(const xpc::Value& argument) {
    // Nil and every kind other than data give no pointer here; decodeValue then refuses bytes that
    // are not one tagged, storable value.
    const auto* data = argument.asData();
    if (data == nullptr) {
        return std::nullopt;
    }
    return coding::decodeValue(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

} // namespace

GroupDefaultsService::GroupDefaultsService(std::string peerRequirement, xpc::Callers callers)
    : peerRequirement(std::move(peerRequirement)), callers(std::move(callers)),
      interface(groupDefaultsInterface()),
      suite(std::make_shared<Defaults>(Defaults::groupSuiteFile(), true)) {}

std::shared_ptr<GroupDefaultsService> GroupDefaultsService::start(std::string peerRequirement,
                                                                  xpc::Callers callers) {
    // A missing container is the installation's to make, not the service's.
    if (const auto container = files::secureApplicationGroupContainer(); !container) {
        // Any failure other than a missing container is logged, and the service still goes on to
        // listen.
        if (container.errorCode() != ENOENT) {
            log().error("Cannot protect the application-group container: {}", container.errorDescription());
        }
    } else {
        // The group reads the published copy; the database is root's alone (an earlier version let the group
        // read the database, and lock its writers out).
        const auto published = Defaults::groupSuiteFile();
        const auto store = Defaults::privateFileOf(published).string();
        const std::pair<std::string, mode_t> modes[] = {{published.string(), publishedMode},
                                                        {store, privateMode},
                                                        {store + "-wal", privateMode},
                                                        {store + "-shm", privateMode},
                                                        {store + ".lock", privateMode}};
        // Each file is secured on its own, so one that is missing or fails does not stop the
        // others.
        for (const auto& [file, mode] : modes) {
            if (const auto secured = files::secureContainerFile(file, mode); !secured) {
                log().error("Cannot protect the group's defaults: {}", secured.errorDescription());
            }
        }
    }
    auto service = std::make_shared<GroupDefaultsService>(std::move(peerRequirement), std::move(callers));
    // The listener is made after construction because setDelegate takes a shared pointer to this
    // object.
    service->listener = xpc::Listener::machService(groupDefaultsServiceName);
    if (!service->listener) {
        return nullptr;
    }
    service->listener->setDelegate(service);
    service->listener->resume();
    return service;
}

void GroupDefaultsService::invalidate() {
    listener->invalidate();
}

bool GroupDefaultsService::shouldAcceptNewConnection(xpc::Listener&,
                                                     const std::shared_ptr<xpc::Connection>& connection) {
    // Every connection is accepted here. Admission rests on the signing requirement and callers
    // set on it before resume(), and all connections share this one exported object.
    connection->setCodeSigningRequirement(peerRequirement);
    connection->setCallers(callers);
    connection->setExportedInterface(interface);
    connection->setExportedObject(shared_from_this());
    connection->resume();
    return true;
}

void GroupDefaultsService::receive(const std::string& selector, std::vector<xpc::Value> arguments,
                                   xpc::Reply reply) {
    // self keeps the service alive until the queued block has run; the reply is sent once, from
    // the queue, and is false for any refused change.
    queue.async(
        [this, self = shared_from_this(), selector, arguments = std::move(arguments),
         reply = std::move(reply)] { reply(xpc::Value::boolean(applyChange(*suite, selector, arguments))); });
}

bool applyChange(Defaults& suite, const std::string& selector, const std::vector<xpc::Value>& arguments) {
    // A nil key or value is refused here.
    if (selector == groupselectors::setObject && arguments.size() == 2) {
        const auto value = valueOf(arguments[0]);
        const auto* key = arguments[1].asText();
        return value && key && suite.set(*value, *key);
    }
    if (selector == groupselectors::removeObject && arguments.size() == 1) {
        const auto* key = arguments[0].asText();
        return key && suite.removeObject(*key);
    }
    if (selector == groupselectors::replaceObject && arguments.size() == 3) {
        // Nil means the client expects no readable value. Data that fails to decode gives no
        // expected value and is refused, rather than matching an absent key.
        const bool expectsNothing = arguments[0].isNil();
        const auto expected = valueOf(arguments[0]);
        const auto value = valueOf(arguments[1]);
        const auto* key = arguments[2].asText();
        if ((expectsNothing || expected) && value && key) {
            // Leaves the key as it is when it holds something else than expected.
            return suite.update(*key, [&](const std::optional<Value>& current) {
                // Returning nothing leaves the key untouched. Example: expected nil and a key
                // holding nothing gives nullopt equal to nullopt, so value is stored; a key
                // holding integer 1 instead does not match, so nothing changes.
                return current == expected ? value : std::nullopt;
            });
        }
    }
    return false;
}

} // namespace halvern::defaults
