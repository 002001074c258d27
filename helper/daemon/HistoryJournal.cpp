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

Lines read(std::string_view text, std::string_view name) {
    Lines lines;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.cutShort = start < text.size();
            return lines;
        }
        const auto content = text.substr(start, end - start);
        if (first) {
            const auto opening = json::decode<Opening>(content);
            lines.follows = opening && opening->follows == name;
            if (!lines.follows) {
                return lines;
            }
        } else {
            lines.changes.push_back(content);
        }
        start = end + 1;
        lines.length = start;
    }
}

Replayed replay(TrafficLedgerStore& store, const std::filesystem::path& file, std::uint64_t maximumBytes,
                std::string_view name, const std::function<bool(std::string_view)>& apply) {
    Replayed replayed;
    const auto read = store.readWhole(of(file), maximumBytes);
    if (!read.text) {
        if (!read.missing) {
            replayed.problem = read.problem;
        }
        return replayed;
    }
    const auto lines = journal::read(*read.text, name);
    if (!lines.follows) {
        return replayed;
    }
    for (std::size_t index = 0; index < lines.changes.size(); ++index) {
        if (!apply(lines.changes[index])) {
            replayed.problem = "change " + std::to_string(index + 1) + " does not read";
            return replayed;
        }
    }
    replayed.cutShort = lines.cutShort;
    replayed.appendable = !lines.cutShort;
    replayed.length = lines.length;
    return replayed;
}

} // namespace halvern::journal
