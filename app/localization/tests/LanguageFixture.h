#pragma once

#include "app/localization/L10n.h"

namespace halvern::testing {

// Sets the process's interface language for one test and restores it afterwards.
class ScopedLanguage {
public:
    explicit ScopedLanguage(HalvernLanguage language) : previous(L10n::State::shared().language()) {
        L10n::State::shared().setLanguage(language);
    }
    ~ScopedLanguage() { L10n::State::shared().setLanguage(previous); }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    HalvernLanguage previous;
};

} // namespace halvern::testing
