#pragma once

#include "platform/files/AtomicFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace halvern {

// Where the helper keeps its three files: the application-group container, or in tests a stand-in
// that is slow or fails. The files are the helper's alone: each is opened without waiting, must be
// a regular file (a link, FIFO or device in its place is refused), is read under a bound, and is
// kept readable by root only.
class TrafficLedgerStore {
public:
    static constexpr mode_t fileMode = 0600;

    // A stored file open for reading.
    class Input {
    public:
        virtual ~Input() = default;
        // The next piece: how many bytes, 0 at the end; nothing when reading fails or the file
        // outgrows its bound (problem() then says why).
        virtual std::optional<std::size_t> read(char* into, std::size_t room) = 0;
        virtual std::string problem() const = 0;

        // For reading a large file in pieces on several threads at once: its size when opened (0 when
        // it cannot be read so), and the piece at `offset`, as read() gives it but without moving
        // read()'s position.
        virtual std::uint64_t size() const { return 0; }
        virtual std::optional<std::size_t> readAt(std::uint64_t offset, char* into, std::size_t room) {
            return std::nullopt;
        }
    };

    struct Opened {
        std::unique_ptr<Input> input;
        // The file is not there: nothing to read, nothing to report.
        bool missing = false;
        // Why a file that is there cannot be read.
        std::string problem;
    };

    // Receives the text of a file piece by piece.
    using Output = std::function<void(std::string_view)>;
    // Hands the new text of a file to its output; false to give the write up.
    using Content = std::function<bool(const Output&)>;

    virtual ~TrafficLedgerStore() = default;

    // Opens a file of at most `maximumBytes` bytes, narrowing its mode to the helper's own.
    virtual Opened open(const std::filesystem::path& file, std::uint64_t maximumBytes);
    // Replaces the file whole with the content, or leaves it as it was: when a step fails, or with
    // ECANCELED when the content gave the write up.
    virtual files::FileResult replace(const std::filesystem::path& file, const Content& content);
    // Adds the text at the end of the file, which must be there, and flushes it to disk. A failure may leave
    // part of the text written.
    virtual files::FileResult append(const std::filesystem::path& file, std::string_view text);
    // Removes the file; one that is not there counts as removed.
    virtual files::FileResult remove(const std::filesystem::path& file);

    struct Whole {
        std::optional<std::string> text;
        bool missing = false;
        std::string problem;
    };
    // The whole text of a file of at most `maximumBytes` bytes.
    Whole readWhole(const std::filesystem::path& file, std::uint64_t maximumBytes);
};

} // namespace halvern
