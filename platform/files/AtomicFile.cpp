#include "platform/files/AtomicFile.h"

#include "platform/files/AtomicFileStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace halvern::files {

FileResult writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    return writeAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

FileResult writeAtomically(const std::filesystem::path& file, std::string_view bytes) {
    AtomicFileStream stream(file);
    stream.append(bytes);
    return stream.commit();
}

FileResult moveAside(const std::filesystem::path& file, std::filesystem::path* aside) {
    constexpr int mostCopies = 1000;
    for (int copy = 1; copy <= mostCopies; ++copy) {
        auto candidate = file;
        candidate += copy == 1 ? std::string(".unreadable")
                               : std::string(".").append(std::to_string(copy)) + ".unreadable";
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            if (aside != nullptr) {
                *aside = std::move(candidate);
            }
            return FileResult::success();
        }
        if (errno != EEXIST) {
            const int error = errno;
            return FileResult::failure(error,
                                       "cannot move aside " + file.string() + ": " + std::strerror(error));
        }
    }
    return FileResult::failure(EEXIST,
                               "cannot move aside " + file.string() + ": too many copies set aside already");
}

} // namespace halvern::files
