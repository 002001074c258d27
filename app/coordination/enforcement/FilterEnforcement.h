#pragma once

#include <string>

namespace halvern {

// What really filters now, as the app last looked: whether the saved filter configuration enables the
// app's extension, whether a live extension says its filter runs, whether the helper, which keeps
// the published rules and counts the traffic, takes connections, and whether the helper can still trust this
// running app (it refuses, without a word, a peer that runs code no signature covers).
struct FilterEnforcement {
    // False until the first look.
    bool checked = false;
    bool filterConfigured = false;
    bool extensionFiltering = false;
    bool helperRunning = false;
    bool appTrusted = true;

    // Everything that enforces the user's decisions and counts the traffic runs, and serves this app (or
    // nothing was seen yet).
    bool isEnforced() const {
        return !checked || (filterConfigured && extensionFiltering && helperRunning && appTrusted);
    }

    // What the user is told while something does not run, in the interface language; empty while
    // everything runs. A refused app comes first, since only a new start of it mends that (and it could not
    // mend the rest); then the filter: without it nothing is blocked.
    std::string warning() const;

    friend bool operator==(const FilterEnforcement&, const FilterEnforcement&) = default;
};

} // namespace halvern
