#include "app/shell/delegate/LaunchOptions.h"

#include <algorithm>

namespace halvern {

bool isRecoveryLaunch(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), disableNetworkFilterArgument) != arguments.end();
}

} // namespace halvern
