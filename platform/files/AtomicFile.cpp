/*
 * Implements whole-buffer atomic writes by passing them to AtomicFileStream, and adds helpers
 * around them. One helper removes temporary files that interrupted writes left beside the target.
 * Another overwrites a regular file in place, and writeAll is a write loop that restarts after
 * interruptions. moveAside renames a file to a free ".unreadable" name and never replaces one
 * already there.
 */
#include "platform/files/AtomicFile.h"

#include "platform/files/AtomicFileStream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {

FileResult writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                           std::optional<mode_t> mode) {
    // Forwards the same bytes, viewed as characters, to the string_view overload.
    return writeAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                           mode);
}

FileResult writeAtomically(const std::filesystem::path& file, std::string_view bytes,
                           std::optional<mode_t> mode) {
    // A failure in creating the temporary or in appending is held by the stream, and commit
    // returns it. If commit never closes the temporary, the stream's destructor removes it.
    AtomicFileStream stream(file, mode);
    stream.append(bytes);
    return stream.commit();
}

std::size_t removeTemporaryFiles(const std::filesystem::path& file) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // For "dir/state.json" the prefix is ".state.json.", and a match is that prefix plus exactly
    // six letters or digits. This is the name AtomicFileStream's ".XXXXXX" template gives.
    std::string prefix(1, '.');
    prefix += file.filename().string();
    prefix += '.';
    // mkstemp's six characters.
    constexpr std::size_t uniqueLength = 6;
    auto isTemporaryName = [&](const std::string& name) {
        if (name.size() != prefix.size() + uniqueLength || name.compare(0, prefix.size(), prefix) != 0) {
            return false;
        }
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    std::error_code error;
    std::size_t removed = 0;
    // An error while listing the folder ends the loop quietly; the count then covers only the
    // files already removed.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code typeError;
        // The entry's own type: a link named like a temporary file is not followed or removed.
        if (isTemporaryName(name) && it->is_regular_file(typeError) && !it->is_symlink(typeError) &&
            ::unlink(it->path().c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

FileResult overwriteInPlace(const std::filesystem::path& file, std::string_view bytes) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_NONBLOCK keeps the open
    // from blocking on a FIFO, which fstat then rejects.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (descriptor < 0) {
        const int error = errno;
        return FileResult::failure(error, "cannot open " + file.string() + ": " + std::strerror(error));
    }
    struct stat status {};
    FileResult result = FileResult::success();
    // A failing fstat is also reported as EINVAL, with the same "not a regular file" text.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        result = FileResult::failure(EINVAL, file.string() + " is not a regular file");
    } else if (::ftruncate(descriptor, 0) != 0 || !writeAll(descriptor, bytes) || ::fsync(descriptor) != 0) {
        const int error = errno;
        result =
            FileResult::failure(error, "cannot overwrite " + file.string() + ": " + std::strerror(error));
    }
    ::close(descriptor);
    return result;
}

bool writeAll(int descriptor, std::string_view bytes) {
    const char* next = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const auto written = ::write(descriptor, next, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write advances past the bytes written and tries again with the rest.
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

FileResult moveAside(const std::filesystem::path& file, std::filesystem::path* aside) {
    constexpr int mostCopies = 1000;
    for (int copy = 1; copy <= mostCopies; ++copy) {
        auto candidate = file;
        if (copy > 1) {
            candidate += '.';
            candidate += std::to_string(copy);
        }
        candidate += ".unreadable";
        // RENAME_NOREPLACE makes the rename fail with EEXIST when the name is taken, so an earlier
        // copy is never overwritten, even by a concurrent rename.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            if (aside != nullptr) {
                *aside = std::move(candidate);
            }
            return FileResult::success();
        }
        // Any error other than a taken name, such as a missing source file, ends the search at
        // once.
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
