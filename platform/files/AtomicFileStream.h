#pragma once

#include "platform/files/AtomicFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace halvern::files {

// Writes a file's new content piece by piece and puts it in place whole: a temporary file in the
// same folder is written, flushed to disk, renamed over the file, and the folder is flushed.
// Either the complete new file is in place or the old one is untouched. A new file gets mode 0644
// and a replaced one keeps its mode, unless a mode is given: the file then has exactly that one
// (a private file stays private whatever mode an older copy had). Content too large to hold twice
// in memory (a year of ledger) is written this way; writeAtomically is the same write for content
// held in one piece.
class AtomicFileStream {
public:
    explicit AtomicFileStream(std::filesystem::path file, std::optional<mode_t> mode = std::nullopt);
    // Without a commit, the temporary file is removed and the old file stays.
    ~AtomicFileStream();
    AtomicFileStream(const AtomicFileStream&) = delete;
    AtomicFileStream& operator=(const AtomicFileStream&) = delete;

    void append(std::string_view bytes);
    void append(std::span<const std::uint8_t> bytes) {
        append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Puts the new content in place; after a failure of any step the old file stays.
    FileResult commit();

private:
    void flush();
    void writeOut(std::string_view bytes);
    void fail(int error, const char* action);

    std::filesystem::path file;
    // The temporary file, named ".<name>.XXXXXX" beside the file; see removeTemporaryFiles().
    std::string temporary;
    int descriptor = -1;
    std::string buffer;
    // The first failure, reported by commit().
    std::optional<FileResult> failure;
};

} // namespace halvern::files
