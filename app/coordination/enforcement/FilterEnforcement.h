#pragma once

#include <string>

namespace halvern {

// What really filters now, as the app last looked: whether the saved filter configuration enables the
// app's extension, whether a live extension says its filter runs, and whether the helper, which keeps
// the published rules and counts the traffic, takes connections.
struct FilterEnforcement {
    // False until the first look.
    bool checked = false;
    bool filterConfigured = false;
    bool extensionFiltering = false;
    bool helperRunning = false;

    // Everything that enforces the user's decisions and counts the traffic runs (or nothing was seen yet).
    bool isEnforced() const { return !checked || (filterConfigured && extensionFiltering && helperRunning); }

    // What the user is told while something does not run, in the interface language; empty while
    // everything runs. The filter comes first: without it nothing is blocked.
    std::string warning() const;

    friend bool operator==(const FilterEnforcement&, const FilterEnforcement&) = default;
};

} // namespace halvern
