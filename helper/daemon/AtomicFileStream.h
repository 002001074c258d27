#pragma once

#include "platform/files/AtomicFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// Writes a file's new content piece by piece and puts it in place whole, as files::writeAtomically
// does with content held in one piece: a temporary file in the same folder, flushed to disk,
// renamed over the file, the folder flushed. Either the complete new file is in place or the old
// one is untouched. A year of ledger is written this way without holding its text twice in memory.
class AtomicFileStream {
public:
    explicit AtomicFileStream(std::filesystem::path file);
    ~AtomicFileStream();
    AtomicFileStream(const AtomicFileStream&) = delete;
    AtomicFileStream& operator=(const AtomicFileStream&) = delete;

    void append(std::string_view bytes);
    // Puts the new content in place; after a failure of any step the old file stays.
    files::FileResult commit();

private:
    void flush();
    void writeOut(std::string_view bytes);
    void fail(int error, const char* action);

    std::filesystem::path file;
    std::string temporary;
    int descriptor = -1;
    std::string buffer;
    // The first failure, reported by commit().
    std::optional<files::FileResult> failure;
};

} // namespace halvern
