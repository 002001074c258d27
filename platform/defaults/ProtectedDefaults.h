#pragma once

#include "platform/defaults/Defaults.h"

#include <filesystem>
#include <sys/types.h>

// The app's standard defaults of each user in the place only root writes:
//     <protected defaults folder>/<uid>/com.tovesmark.halvern.sqlite
// The folder above belongs to root (0755); each user's folder and the database's published copy to root and the
// user's primary group (0750 and 0640), so the user reads them directly and changes them only through the
// helper's standard-defaults service; the database itself is root's alone (a shared store, see Defaults.h). A
// program of the same user can then neither write, replace, link nor lock them.
namespace halvern::defaults::protection {

std::filesystem::path standardFile(uid_t user);

// Whether `databaseFile` is a protected database's published copy: a regular file owned by root in a folder
// owned by root, neither of them a link. Only root can have made such a thing in the protected folder.
bool isProtected(const std::filesystem::path& databaseFile);

// Root only: makes the protected standard defaults of `user` holding `values`, unless they exist. They are
// made whole in a staging folder and renamed into place, so that no reader ever meets them half made.
// True when they exist afterwards.
bool makeStandard(uid_t user, const Dictionary& values);

} // namespace halvern::defaults::protection
