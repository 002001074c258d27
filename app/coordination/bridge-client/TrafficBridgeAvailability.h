#pragma once

#include "platform/log/Logger.h"

#include <cstdint>
#include <string>

// The client's process-wide guard of publications and queries, on its serial queue
// "com.tovesmark.halvern.traffic-bridge-menu-availability": the publication generation, the end of the
// query back-off (on the queues' clock) and whether the current streak of failures was logged.
namespace halvern {

const Logger& bridgeClientLog();

// Whether queries may go to the helper now (no back-off in force).
bool isTrafficQueryAllowed();
// A usage or reset call's proxy reported `error`: queries back off for trafficQueryBackoffInterval, and
// the first failure of a streak is logged.
void noteTrafficQueryFailure(std::string kind, std::string error);
// A query was answered: the back-off ends.
void noteTrafficQuerySuccess();

// Takes the next publication generation.
std::int64_t nextPublicationGeneration();
// Whether no publication has started since the one of this generation.
bool isCurrentPublicationGeneration(std::int64_t generation);

} // namespace halvern
