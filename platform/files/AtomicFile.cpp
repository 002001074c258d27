#include "platform/files/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {
namespace {

FileResult failure(int error, const std::string& action, const std::filesystem::path& path) {
    return FileResult::failure(error, action + " " + path.string() + ": " + std::strerror(error));
}

bool writeAll(int descriptor, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(descriptor, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

FileResult writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string hidden = ".";
    hidden += file.filename().string();
    hidden += ".XXXXXX";
    std::string temporary = (folder / hidden).string();
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        return failure(errno, "cannot create a temporary file for", file);
    }
    auto abandon = [&](int error, const char* action) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return failure(error, action, file);
    };

    struct stat existing {};
    const mode_t mode = ::stat(file.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(descriptor, mode) != 0) {
        return abandon(errno, "cannot set the mode of");
    }
    if (!writeAll(descriptor, bytes.data(), bytes.size())) {
        return abandon(errno, "cannot write");
    }
    if (::fsync(descriptor) != 0) {
        return abandon(errno, "cannot flush");
    }
    if (::close(descriptor) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(error, "cannot write", file);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(error, "cannot replace", file);
    }
    // The new file is in place now; flushing the folder makes the rename durable. Its failure is not
    // reported: the caller would take it for the old content still being there.
    const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        ::fsync(folderDescriptor);
        ::close(folderDescriptor);
    }
    return FileResult::success();
}

FileResult writeAtomically(const std::filesystem::path& file, std::string_view bytes) {
    return writeAtomically(file,
                           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FileResult moveAside(const std::filesystem::path& file) {
    auto aside = file;
    aside += ".unreadable";
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        return failure(errno, "cannot move aside", file);
    }
    return FileResult::success();
}

} // namespace halvern::files
