/*
 * Opens, reads, replaces, appends to and removes ledger files, all with the store's private mode.
 * An opened file is a FileInput that reads in sequence through RegularFile, or at any offset
 * through pread. Several threads may make positioned reads at once, so a positioned read's failure
 * is kept under a mutex and reported in place of the file's own error. readWhole builds on open to
 * gather a whole file in 64 KiB pieces, and replace commits its atomic stream only when the
 * content callback succeeds.
 */
#include "helper/daemon/TrafficLedgerStore.h"

#include "platform/files/AtomicFileStream.h"
#include "platform/files/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern {
namespace {

class FileInput final : public TrafficLedgerStore::Input {
public:
    FileInput(files::RegularFile file, std::uint64_t maximumBytes)
        : file(std::move(file)), maximumBytes(maximumBytes) {}
    std::optional<std::size_t> read(char* into, std::size_t room) override { return file.read(into, room); }
    std::string problem() const override {
        std::lock_guard lock(mutex);
        // A positioned read's failure, when there is one, takes precedence over the sequential
        // reader's result.
        return positionedProblem.empty() ? file.result().errorDescription() : positionedProblem;
    }

    std::uint64_t size() const override { return file.size(); }

    std::optional<std::size_t> readAt(std::uint64_t offset, char* into, std::size_t room) override {
        // As read(): one byte past the bound tells a file that grew beyond it from one that ends there.
        if (offset > maximumBytes) {
            return fail(tooLarge());
        }
        // Caps the read at one byte past the bound: with a bound of 100 and an offset of 90, room
        // is at most 11, so reading the byte at offset 100 exposes a file larger than the bound.
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, maximumBytes - offset + 1));
        for (;;) {
            const ssize_t count = ::pread(file.fileDescriptor(), into, room, static_cast<off_t>(offset));
            // A read interrupted by a signal is retried at the same offset, since pread does not
            // move the file position.
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                return fail(std::string("cannot read: ") + std::strerror(errno));
            }
            // Any byte read beyond the bound means the file grew past it; a count ending exactly
            // at the bound is still accepted.
            if (offset + static_cast<std::uint64_t>(count) > maximumBytes) {
                return fail(tooLarge());
            }
            return static_cast<std::size_t>(count);
        }
    }

private:
    std::string tooLarge() const { return "it grew past " + std::to_string(maximumBytes) + " bytes"; }
    // Returns nullopt so that a caller can return its result directly as a failed read.
    std::nullopt_t fail(const std::string& why) {
        std::lock_guard lock(mutex);
        positionedProblem = why;
        return std::nullopt;
    }

    files::RegularFile file;
    const std::uint64_t maximumBytes;
    // Set from any of the threads that read at once.
    mutable std::mutex mutex;
    std::string positionedProblem;
};

} // namespace

TrafficLedgerStore::Opened TrafficLedgerStore::open(const std::filesystem::path& file,
                                                    std::uint64_t maximumBytes) {
    auto opened = files::RegularFile::open(file, maximumBytes, files::RegularFile::Links::refuse);
    if (!opened.isOpen()) {
        // Missing is reported apart from other failures, so callers can tell an absent file from
        // one that could not be opened.
        return Opened{nullptr, opened.isMissing(), opened.result().errorDescription()};
    }
    // Files an older version wrote readable by all become private.
    if (const auto narrowed = opened.restrictMode(fileMode); !narrowed) {
        return Opened{nullptr, false, narrowed.errorDescription()};
    }
    return Opened{std::make_unique<FileInput>(std::move(opened), maximumBytes), false, {}};
}

files::FileResult TrafficLedgerStore::replace(const std::filesystem::path& file, const Content& content) {
    files::AtomicFileStream stream(file, fileMode);
    // Each piece goes straight into the stream; when content returns false, nothing is committed
    // and the write is reported as cancelled.
    if (!content([&](std::string_view piece) { stream.append(piece); })) {
        return files::FileResult::failure(ECANCELED, "the write of " + file.string() + " was given up");
    }
    return stream.commit();
}

files::FileResult TrafficLedgerStore::append(const std::filesystem::path& file, std::string_view text) {
    const auto failure = [&](const char* action) {
        const int error = errno;
        return files::FileResult::failure(error, "cannot " + std::string(action) + " " + file.string() +
                                                     ": " + std::strerror(error));
    };
    // Never through a link, nor waiting on what is not a regular file.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return failure("open");
    }
    struct stat status {};
    files::FileResult result = files::FileResult::success();
    if (::fstat(descriptor, &status) != 0) {
        result = failure("examine");
    } else if (!S_ISREG(status.st_mode)) {
        result =
            files::FileResult::failure(EINVAL, "cannot append to " + file.string() + ": not a regular file");
    } else if (!files::writeAll(descriptor, text)) {
        result = failure("write");
    } else if (::fdatasync(descriptor) != 0) {
        result = failure("flush");
    }
    ::close(descriptor);
    // The descriptor is closed on every path; failure captured errno before close could change it.
    return result;
}

files::FileResult TrafficLedgerStore::remove(const std::filesystem::path& file) {
    // A file that is already absent counts as removed.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) {
        return files::FileResult::success();
    }
    const int error = errno;
    return files::FileResult::failure(error, "cannot remove " + file.string() + ": " + std::strerror(error));
}

TrafficLedgerStore::Whole TrafficLedgerStore::readWhole(const std::filesystem::path& file,
                                                        std::uint64_t maximumBytes) {
    auto opened = open(file, maximumBytes);
    if (!opened.input) {
        return Whole{std::nullopt, opened.missing, std::move(opened.problem)};
    }
    std::string text;
    constexpr std::size_t piece = 1 << 16;
    for (;;) {
        const auto filled = text.size();
        // Grows the string by a full piece, reads into its tail, then trims it to the count
        // actually read.
        text.resize(filled + piece);
        const auto count = opened.input->read(text.data() + filled, piece);
        // A failed read gives no text at all, even for the part already read, together with the
        // input's problem.
        if (!count) {
            return Whole{std::nullopt, false, opened.input->problem()};
        }
        text.resize(filled + *count);
        // Only a zero count marks the end of the file; a short count keeps the loop reading.
        if (*count == 0) {
            return Whole{std::move(text), false, {}};
        }
    }
}

} // namespace halvern
