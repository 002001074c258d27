/*
 * Names a history file's journal, builds its opening and change lines, and replays it. replay
 * reads the journal in 1 MiB pieces and splits out whole lines. It checks that the first line
 * names the expected file, then passes each later line to `apply`, counting the bytes used.
 */
#include "helper/daemon/HistoryJournal.h"

#include "foundation/Json.h"
#include "foundation/Uuid.h"

namespace halvern::journal {
namespace {

// The first line: the name of the file the journal follows.
struct Opening {
    std::string follows;
};

} // namespace
} // namespace halvern::journal

namespace halvern::json {

template <>
struct Coding<journal::Opening> : RecordCoding<journal::Opening> {
    static constexpr auto fields = json::fields(required("follows", &journal::Opening::follows));
};

} // namespace halvern::json

namespace halvern::journal {

std::filesystem::path of(const std::filesystem::path& file) {
    auto journal = file;
    journal += ".journal";
    return journal;
}

std::string newName() {
    return Uuid::random().text();
}

std::string opening(std::string_view name) {
    return line(json::encode(Opening{std::string(name)}).value_or("{}"));
}

std::string line(std::string_view changes) {
    std::string text(changes);
    text.push_back('\n');
    return text;
}

Replayed replay(TrafficLedgerStore& store, const std::filesystem::path& file, std::uint64_t maximumBytes,
                std::string_view name, const std::function<bool(std::string_view)>& apply) {
    Replayed replayed;
    auto opened = store.open(of(file), maximumBytes);
    // A missing journal is no problem; the result is simply not appendable.
    if (!opened.input) {
        if (!opened.missing) {
            replayed.problem = opened.problem;
        }
        return replayed;
    }
    std::string piece(std::size_t{1} << 20, '\0');
    // What is read and not yet used: the start of a line.
    std::string pending;
    bool opening = true;
    std::uint64_t length = 0;
    for (;;) {
        const auto count = opened.input->read(piece.data(), piece.size());
        if (!count) {
            replayed.problem = opened.input->problem();
            return replayed;
        }
        if (*count == 0) {
            break;
        }
        pending.append(piece.data(), *count);
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            const std::string_view line(pending.data() + start, end - start);
            if (opening) {
                const auto decoded = json::decode<Opening>(line);
                // A journal that follows another file is ignored: nothing is applied, no problem
                // is reported, and it is not appendable.
                if (!decoded || decoded->follows != name) {
                    return replayed;
                }
                opening = false;
            } else if (!apply(line)) {
                replayed.problem = "a change at byte " + std::to_string(length) + " does not read";
                return replayed;
            }
            // Counts each used line with its break: after lines of 10 and 20 bytes, length is 32.
            length += end + 1 - start;
            start = end + 1;
        }
        // Keeps only the unfinished tail, so memory holds at most a piece plus a partial line.
        pending.erase(0, start);
    }
    // Bytes left without a line break at the end mean the last write was cut short.
    replayed.cutShort = !pending.empty();
    if (!opening) {
        // Only a journal whose opening line was read can be appended to, and only when no partial
        // line follows.
        replayed.appendable = !replayed.cutShort;
        replayed.length = length;
    }
    return replayed;
}

} // namespace halvern::journal
