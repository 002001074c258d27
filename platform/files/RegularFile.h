#pragma once

#include "platform/files/AtomicFile.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace halvern::files {

// A regular file open for reading, for files that other programs could put something else in the
// place of: it is opened without waiting (a FIFO cannot hold the reader), must be a regular file
// (not a device such as /dev/zero), and is read no further than a bound (a file that grows
// meanwhile is not read past it).
class RegularFile {
public:
    enum class Links {
        follow,
        // A symbolic link in the file's place is refused, not followed.
        refuse,
    };

    // Why a file could not be opened, with ENOENT for a file that is not there.
    static constexpr int notRegular = EINVAL;
    static constexpr int tooLarge = EFBIG;

    static RegularFile open(const std::filesystem::path& file, std::uint64_t maximumBytes,
                            Links links = Links::follow);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    bool isOpen() const { return descriptor >= 0; }
    bool isMissing() const { return status.errorCode() == ENOENT; }
    // Success while open; else the reason it is not, or the failure of the last read.
    const FileResult& result() const { return status; }
    int fileDescriptor() const { return descriptor; }
    // The size when it was opened.
    std::uint64_t size() const { return openedSize; }

    // Reads up to `room` bytes at the current position: how many, 0 at the end; nothing when the
    // read fails or the file has grown past its bound (result() then says why).
    std::optional<std::size_t> read(char* into, std::size_t room);

    // Narrows the file's permissions to `mode` when it grants more (for files that must stay
    // private, whoever made them).
    FileResult restrictMode(mode_t mode);

private:
    RegularFile(int descriptor, FileResult status, std::filesystem::path file, std::uint64_t size,
                std::uint64_t maximumBytes);

    int descriptor = -1;
    FileResult status;
    std::filesystem::path file;
    std::uint64_t openedSize = 0;
    std::uint64_t maximumBytes = 0;
    std::uint64_t consumed = 0;
};

} // namespace halvern::files
