#pragma once

#include "platform/files/FileIdentity.h"

namespace halvern::codesign {

// An executable file as the kernel names it (see files::FileIdentity). An audit token names a process's
// executable by inode number alone, which a file on another file system can share; one who saw the process act
// knows the device too.
using ExecutableFile = files::FileIdentity;

} // namespace halvern::codesign
