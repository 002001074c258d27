#include "app/shell/hardening/GeneratedCode.h"

#include <sys/prctl.h>

// Debian 12's headers predate these.
#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN (1UL << 0)
#endif
#ifndef PR_MDWE_NO_INHERIT
#define PR_MDWE_NO_INHERIT (1UL << 1)
#endif

namespace halvern::app {

bool refuseGeneratedCode() {
    // A kernel without PR_MDWE_NO_INHERIT refuses the pair (EINVAL): the refusal alone would pass to every
    // program the app starts, so it is not asked for then.
    return ::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT, 0, 0, 0) == 0;
}

} // namespace halvern::app
