#pragma once

#include <filesystem>
#include <optional>
#include <sys/stat.h>

// The system's dynamic loaders run whichever program file their arguments name
// (`/lib64/ld-linux-x86-64.so.2 PROGRAM`): the kernel then records the loader as the process's executable, and
// nothing the process cannot rewrite (its mappings, its command line) says which program the loader mapped.
namespace halvern::codesign::detail {

// Whether the file with status `file`, which lies at `localPath` here when that is known (see LocalPath.h), is one
// of the system's dynamic loaders: the interpreter its programs ask for, or a loader of another of its ABIs (or of
// another C library) in its library folders. A file a path here names is judged by that path (a loader replaced
// by an update since is still one); a file none names, by whether it is a loader's file.
bool isDynamicLoader(const struct stat& file, const std::optional<std::filesystem::path>& localPath);

// The interpreter an ELF program asks for (its PT_INTERP); nothing for another kind of file or a program that
// needs none.
std::optional<std::filesystem::path> interpreterOf(const std::filesystem::path& program);

} // namespace halvern::codesign::detail
