/*
 * AtomicFileStream writes content into a hidden temporary beside the target file, holding up to 1
 * MiB in memory between writes. commit writes out the buffer, syncs and closes the temporary,
 * renames it over the target, then syncs the folder. The first failure is kept in `failure`. Every
 * later append skips work once it is set, and commit returns it. While `descriptor` is still open,
 * the destructor closes it and removes the temporary, which covers any stream that did not
 * complete commit.
 */
#include "platform/files/AtomicFileStream.h"

#include "platform/files/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::files {
namespace {

constexpr std::size_t bufferSize = 1 << 20;

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

} // namespace

AtomicFileStream::AtomicFileStream(std::filesystem::path file, std::optional<mode_t> mode)
    : file(std::move(file)) {
    std::string hidden = ".";
    hidden += this->file.filename().string();
    hidden += ".XXXXXX";
    temporary = (folderOf(this->file) / hidden).string();
    // mkostemp rewrites the XXXXXX in `temporary`'s own buffer, so `temporary` holds the real name
    // afterwards. If creation fails, the descriptor stays negative and the destructor does
    // nothing.
    descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        fail(errno, "cannot create a temporary file for");
        return;
    }
    // Unless told, a new file is readable by all and a replaced one keeps its mode.
    if (!mode) {
        struct stat existing {};
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
        // bits. A stat failure, as for a missing file, gives 0644.
        mode = ::stat(this->file.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    }
    if (::fchmod(descriptor, *mode) != 0) {
        fail(errno, "cannot set the mode of");
    }
}

AtomicFileStream::~AtomicFileStream() {
    if (descriptor >= 0) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
    }
}

void AtomicFileStream::fail(int error, const char* action) {
    // Only the first failure is kept, so its message names the step that first went wrong.
    if (!failure) {
        failure = FileResult::failure(error, std::string(action) + " " + file.string() + ": " +
                                                 std::strerror(error));
    }
}

void AtomicFileStream::writeOut(std::string_view bytes) {
    if (!failure && !writeAll(descriptor, bytes)) {
        fail(errno, "cannot write");
    }
}

void AtomicFileStream::flush() {
    writeOut(buffer);
    buffer.clear();
}

void AtomicFileStream::append(std::string_view bytes) {
    if (failure) {
        return;
    }
    // Traced: with 900 KiB buffered, appending 200 KiB would pass 1 MiB, so the 900 KiB are
    // written first and the 200 KiB buffered. The flush comes before any direct write, so the
    // bytes keep their order.
    if (buffer.size() + bytes.size() > bufferSize) {
        flush();
    }
    // A piece of 1 MiB or more skips the buffer, which is empty by now.
    if (bytes.size() >= bufferSize) {
        writeOut(bytes);
        return;
    }
    buffer.append(bytes);
}

FileResult AtomicFileStream::commit() {
    flush();
    if (!failure && ::fsync(descriptor) != 0) {
        fail(errno, "cannot flush");
    }
    // On failure the temporary stays open, and the destructor closes and removes it.
    if (failure) {
        return *failure;
    }
    const int closed = ::close(descriptor);
    // Marked closed before the result is checked, so the destructor neither closes again nor
    // removes the renamed file. The failure paths below remove the temporary themselves.
    descriptor = -1;
    if (closed != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(error, "cannot write");
        return *failure;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(error, "cannot replace");
        return *failure;
    }
    // The new file is in place; flushing the folder makes the rename durable. Its failure is not
    // reported: the caller would take it for the old content still being there.
    const int folder = ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return FileResult::success();
}

} // namespace halvern::files
