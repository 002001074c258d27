#pragma once

#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/support/TemporaryRoot.h"

#include <memory>
#include <string>
#include <vector>

namespace halvern::testing {

// The helper serving a rule set of 4,000 identifiers (a rules document of about 160 kB, as the app publishes
// them, written to rules.json in the root) and the extension's kernel host filtering this process's network namespace, loopback included: what the
// benchmarks of the host at work and at rest measure. Enter a network namespace of the program's own first.
struct FilteringHost {
    explicit FilteringHost(const TemporaryRoot& root) : bridge(root) {}

    // Nothing, with the reason on standard error, when the helper or the host did not start. `blocked`: rule
    // identifiers published beside the 4,000.
    static std::unique_ptr<FilteringHost> start(const TemporaryRoot& root, const std::vector<std::string>& blocked = {});

    TrafficBridgeHarness bridge;
    std::unique_ptr<BackgroundProgram> extension;
};

} // namespace halvern::testing
