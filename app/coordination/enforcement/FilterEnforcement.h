#pragma once

#include "app/coordination/enforcement/HelperRefusal.h"

#include <optional>
#include <string>

namespace halvern {

// What really filters now, as the app last looked: whether the saved filter configuration enables the
// app's extension, whether a live extension says its filter runs, whether the helper, which keeps
// the published rules and counts the traffic, takes connections, and, while it does, whether it refuses this
// running app, and why (it refuses without a word).
struct FilterEnforcement {
    // False until the first look.
    bool checked = false;
    bool filterConfigured = false;
    bool extensionFiltering = false;
    bool helperRunning = false;
    std::optional<HelperRefusal> refusal = std::nullopt;

    // Everything that enforces the user's decisions and counts the traffic runs, and serves this app (or
    // nothing was seen yet).
    bool isEnforced() const {
        return !checked || (filterConfigured && extensionFiltering && helperRunning && !refusal);
    }

    // What the user is told while something does not run, in the interface language; empty while
    // everything runs. A refused app comes first, since nothing the app does mends that (and a refused app
    // cannot see or mend the rest); then the filter: without it nothing is blocked.
    std::string warning() const;

    friend bool operator==(const FilterEnforcement&, const FilterEnforcement&) = default;
};

} // namespace halvern
