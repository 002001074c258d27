#pragma once

// The inbound and outbound byte counts of one identifier or of a whole period. The ledger, its
// replies and the application share the one shape.
#include "shared/records/TrafficDetailTotals.h"
