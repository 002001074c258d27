#include "platform/files/AtomicFile.h"

#include "platform/files/AtomicFileStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

FileResult moveAside(const std::filesystem::path& file) {
    auto aside = file;
    aside += ".unreadable";
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        return FileResult::failure(error, "cannot move aside " + file.string() + ": " + std::strerror(error));
    }
    return FileResult::success();
}

} // namespace halvern::files
