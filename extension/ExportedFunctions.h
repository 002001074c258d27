#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The functions the extension exports under their plain names and calls from its own code: its
// calls to the traffic bridge helper and the signing identifier of a platform binary. Each reply function
// is called exactly once, on an arbitrary thread, possibly after the call has returned; what it is given
// lives only for the duration of that call.
#ifdef __cplusplus
extern "C" {
#endif

// The helper's rules document; `document` is null when there is none (no reply, a nil reply, a time-out).
typedef void (*HalvernRulesReply)(void* context, const uint8_t* document, size_t length);

// The answer to a read that names the served revision held: `unchanged` when the helper still serves it (no
// document then); otherwise the document as for HalvernRulesReply.
typedef void (*HalvernRulesAnswerReply)(void* context, bool unchanged, const uint8_t* document,
                                        size_t length);

// Why a delivery failed.
typedef struct {
    const char* domain;
    int64_t code;
    const char* localizedDescription;
} HalvernTrafficBridgeError;

// Whether the helper recorded the events; on failure an error is always given.
typedef void (*HalvernDeliveryReply)(void* context, bool ok, const HalvernTrafficBridgeError* error);

void HalvernReadTrafficAccessRules(HalvernRulesReply reply, void* context);

// `revision` is the NUL-terminated served revision of the document held; null or empty: none.
void HalvernReadTrafficAccessRulesUnlessRevision(const char* revision, HalvernRulesAnswerReply reply,
                                                 void* context);

// `events` is the JSON array of accounting events, passed to the helper unchanged.
void HalvernDeliverTrafficLedgerEvents(const uint8_t* events, size_t length, HalvernDeliveryReply reply,
                                       void* context);

// The signing identifier of the valid platform binary the raw audit token names, as a NUL-terminated text
// the caller releases with free(); null otherwise.
char* HalvernCopyApplePlatformSigningIdentifier(const uint8_t* auditToken, size_t length);

#ifdef __cplusplus
}
#endif
