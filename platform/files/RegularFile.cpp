/*
 * Opens a file for bounded reading and keeps the outcome in the object. open() checks each step:
 * open, fstat, regular file, size within maximumBytes. On any failure it closes the descriptor and
 * returns an object holding -1 and a status that names the cause. read() counts consumed bytes and
 * fails once the file has grown past the bound. restrictMode only ever clears mode bits. Moving an
 * object hands the descriptor over and leaves -1 behind, so exactly one object closes it.
 */
#include "platform/files/RegularFile.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace halvern::files {
namespace {

FileResult failure(int error, const std::string& action, const std::filesystem::path& file) {
    return FileResult::failure(error, action + " " + file.string() + ": " + std::strerror(error));
}

} // namespace

RegularFile::RegularFile(int descriptor, FileResult status, std::filesystem::path file, std::uint64_t size,
                         std::uint64_t maximumBytes)
    : descriptor(descriptor), status(std::move(status)), file(std::move(file)), openedSize(size),
      maximumBytes(maximumBytes) {}

RegularFile RegularFile::open(const std::filesystem::path& file, std::uint64_t maximumBytes, Links links) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; the fstat check below then
    // rejects it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int descriptor = ::open(file.c_str(), flags);
    if (descriptor < 0) {
        return RegularFile(-1, failure(errno, "cannot open", file), file, 0, maximumBytes);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // errno is saved because close may overwrite it.
        const int error = errno;
        ::close(descriptor);
        return RegularFile(-1, failure(error, "cannot examine", file), file, 0, maximumBytes);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return RegularFile(-1, FileResult::failure(notRegular, file.string() + " is not a regular file"),
                           file, 0, maximumBytes);
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > maximumBytes) {
        ::close(descriptor);
        // The measured size is kept even in this failure, so callers can tell how large the file
        // was.
        return RegularFile(-1,
                           FileResult::failure(tooLarge, file.string() + " holds more than " +
                                                             std::to_string(maximumBytes) + " bytes"),
                           file, size, maximumBytes);
    }
    return RegularFile(descriptor, FileResult::success(), file, size, maximumBytes);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)), status(std::move(other.status)),
      file(std::move(other.file)), openedSize(other.openedSize), maximumBytes(other.maximumBytes),
      consumed(other.consumed) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        // The descriptor this object already holds is closed before it takes the other one,
        // otherwise it would leak.
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        descriptor = std::exchange(other.descriptor, -1);
        status = std::move(other.status);
        file = std::move(other.file);
        openedSize = other.openedSize;
        maximumBytes = other.maximumBytes;
        consumed = other.consumed;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

std::optional<std::size_t> RegularFile::read(char* into, std::size_t room) {
    if (descriptor < 0) {
        return std::nullopt;
    }
    // One byte past the bound tells a file that grew beyond it from one that ends there.
    const std::uint64_t allowed = maximumBytes - consumed + 1;
    if (room > allowed) {
        room = static_cast<std::size_t>(allowed);
    }
    for (;;) {
        const ssize_t count = ::read(descriptor, into, room);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            status = failure(errno, "cannot read", file);
            return std::nullopt;
        }
        // A read of 0 at end of file leaves consumed unchanged and returns 0.
        consumed += static_cast<std::uint64_t>(count);
        if (consumed > maximumBytes) {
            status = FileResult::failure(tooLarge, file.string() + " grew past " +
                                                       std::to_string(maximumBytes) + " bytes");
            return std::nullopt;
        }
        return static_cast<std::size_t>(count);
    }
}

FileResult RegularFile::restrictMode(mode_t mode) {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
        // A closed object reports EBADF rather than an unrelated errno.
        return failure(descriptor < 0 ? EBADF : errno, "cannot examine", file);
    }
    // For example, a file with mode 0600 restricted to 0640 gives 0600 & ~0640 = 0, so it is left
    // alone; a file with 0644 restricted to 0600 gives 0044, so it is set to 0644 & 0600 = 0600.
    if ((status.st_mode & 07777 & ~mode) == 0) {
        return FileResult::success();
    }
    if (::fchmod(descriptor, status.st_mode & 07777 & mode) != 0) {
        return failure(errno, "cannot set the mode of", file);
    }
    return FileResult::success();
}

} // namespace halvern::files
