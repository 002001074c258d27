#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace halvern::files {

// The outcome of a file operation: success, or the system's error number and a description of the failure.
class [[nodiscard]] FileResult {
public:
    static FileResult success() { return FileResult(0, {}); }
    static FileResult failure(int errorCode, std::string description) {
        return FileResult(errorCode == 0 ? -1 : errorCode, std::move(description));
    }

    bool succeeded() const { return code == 0; }
    explicit operator bool() const { return succeeded(); }
    int errorCode() const { return code; }
    const std::string& errorDescription() const { return text; }

private:
    FileResult(int code, std::string text) : code(code), text(std::move(text)) {}
    int code;
    std::string text;
};

// Replaces the file with the bytes as a whole, as AtomicFileStream does with content written piece by piece:
// a temporary file in the same folder is written, flushed to disk, renamed over the file, and the folder is
// flushed. Either the complete new file is in place or the old one is untouched. A new file gets mode 0644
// and a replaced one keeps its mode, unless a mode is given. The folder must exist.
FileResult writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                           std::optional<mode_t> mode = std::nullopt);
FileResult writeAtomically(const std::filesystem::path& file, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// Removes what atomic writes of the file left behind when they were interrupted (the process
// ended between making their temporary file and renaming it): the regular files named as their
// temporary files are, ".<name>.XXXXXX" beside it. Nothing else is touched. Answers how many went.
std::size_t removeTemporaryFiles(const std::filesystem::path& file);

// Writes the file's new content over its old one in place (truncated first), for when it cannot be
// replaced or removed: a regular file only, never through a symbolic link, flushed to disk.
FileResult overwriteInPlace(const std::filesystem::path& file, std::string_view bytes);

// Writes all the bytes to the descriptor, going on after interruptions; false (errno set) on failure.
bool writeAll(int descriptor, std::string_view bytes);

// Moves a file aside under the same name followed by ".unreadable", so that a file that could not be read
// stays for inspection while a new one takes its place. An earlier file set aside is never replaced: the
// later one takes the first free name of "<name>.2.unreadable", "<name>.3.unreadable", … . `aside`, when
// given, receives the name used.
FileResult moveAside(const std::filesystem::path& file, std::filesystem::path* aside = nullptr);

} // namespace halvern::files
