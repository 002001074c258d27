/*
 * Provides the C entry points declared in ExportedFunctions.h over the C++ traffic bridge. Each
 * one converts its C arguments, forwards the call to halvern::bridge, and captures reply and
 * context by value in a completion lambda. That lambda turns the C++ result into one call of the C
 * reply. Every pointer handed to a reply points into that lambda's locals.
 */
#include "extension/ExportedFunctions.h"

#include "extension/identity/PlatformSigningIdentifier.h"
#include "extension/provider/HelperBridge.h"

#include <cstdlib>
#include <cstring>

extern "C" void HalvernReadTrafficAccessRules(HalvernRulesReply reply, void* context) {
    halvern::bridge::readTrafficAccessRules(
        [reply, context](std::optional<std::vector<std::uint8_t>> document) {
            // A null reply only discards the answer; the bridge request has already been made.
            if (reply == nullptr) {
                return;
            }
            if (document) {
                reply(context, document->data(), document->size());
            } else {
                reply(context, nullptr, 0);
            }
        });
}

extern "C" void HalvernReadTrafficAccessRulesUnlessRevision(const char* revision,
                                                            HalvernRulesAnswerReply reply, void* context) {
    halvern::bridge::readTrafficAccessRulesUnlessRevision(
        revision != nullptr ? revision : "", [reply, context](halvern::bridge::RulesAnswer answer) {
            if (reply == nullptr) {
                return;
            }
            // When a document is present, `unchanged` is reported as false whatever the answer
            // said.
            if (answer.document) {
                reply(context, false, answer.document->data(), answer.document->size());
            } else {
                reply(context, answer.unchanged, nullptr, 0);
            }
        });
}

extern "C" void HalvernDeliverTrafficLedgerEvents(const uint8_t* events, size_t length,
                                                  HalvernDeliveryReply reply, void* context) {
    std::vector<std::uint8_t> data;
    // The bytes are copied because the bridge may finish after this function returns. Null events
    // are sent as an empty payload, whatever `length` says.
    if (events != nullptr) {
        data.assign(events, events + length);
    }
    halvern::bridge::deliverTrafficLedgerEvents(
        std::move(data), [reply, context](bool ok, std::optional<halvern::bridge::BridgeError> error) {
            if (reply == nullptr) {
                return;
            }
            if (ok) {
                reply(context, true, nullptr);
                return;
            }
            // A failure arriving without an error gets the helper-unavailable error, so the reply
            // always receives one.
            const auto failure = error.value_or(halvern::bridge::helperUnavailableError());
            // These c_str pointers point into `failure`, which lives only until the lambda
            // returns.
            const HalvernTrafficBridgeError given{failure.domain.c_str(), failure.code,
                                                  failure.localizedDescription.c_str()};
            reply(context, false, &given);
        });
}

extern "C" char* HalvernCopyApplePlatformSigningIdentifier(const uint8_t* auditToken, size_t length) {
    if (auditToken == nullptr) {
        return nullptr;
    }
    const auto identifier = halvern::copyApplePlatformSigningIdentifier(std::span(auditToken, length));
    if (!identifier) {
        return nullptr;
    }
    // Allocated with malloc so that the caller can release it with free(). The +1 copies the
    // terminating NUL; a failed allocation also yields null.
    char* copy = static_cast<char*>(std::malloc(identifier->size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, identifier->c_str(), identifier->size() + 1);
    }
    return copy;
}
