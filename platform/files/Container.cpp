#include "platform/files/Container.h"

#include "platform/paths/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {

Container applicationGroupContainer() {
    Container container{paths::applicationGroupContainer(), ContainerStatus::missing};
    struct stat status {};
    if (::stat(container.location.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return container;
    }
    container.status = ::faccessat(AT_FDCWD, container.location.c_str(), W_OK | X_OK, AT_EACCESS) == 0
                           ? ContainerStatus::available
                           : ContainerStatus::notWritable;
    return container;
}

} // namespace halvern::files
