#include "platform/files/BoundedRead.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {

std::optional<std::vector<std::uint8_t>> readAtMost(int descriptor, std::size_t limit) {
    // A regular file is read into room for one byte more than it holds, so that one that grew
    // meanwhile is seen growing without a second allocation; /proc files say they hold nothing.
    std::size_t room = 4096;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
        room = static_cast<std::size_t>(status.st_size) + 1;
    }
    std::vector<std::uint8_t> bytes(std::min(room, limit));
    std::size_t filled = 0;
    while (filled < limit) {
        if (filled == bytes.size()) {
            bytes.resize(std::min(limit, bytes.size() * 2));
        }
        const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readRegularFile(const std::filesystem::path& file,
                                                         std::size_t maximumBytes, RegularFile::Links links) {
    const auto opened = RegularFile::open(file, maximumBytes, links);
    if (!opened.isOpen()) {
        return std::nullopt;
    }
    // One byte past the bound tells a file that grew beyond it from one that ends there.
    auto bytes = readAtMost(opened.fileDescriptor(), maximumBytes + 1);
    if (!bytes || bytes->size() > maximumBytes) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace halvern::files
