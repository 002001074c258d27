#pragma once

#include "helper/daemon/TrafficLedgerStore.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The journal beside each of the helper's two history files: what changed since the file was last written
// whole, so that a write costs what changed rather than what the history holds. The file is written whole now
// and then, with a new name of its own (a member "journal" of its document, which earlier readers ignore),
// and a new journal begins with a first line naming it; each later write appends one line, a JSON object of
// the changes. A journal is used only after the file it names, so that neither an older journal nor one cut
// short by the end of the process changes a file written after it; a line cut short is not used, nor anything
// after a line that does not read.
namespace halvern::journal {

// The member of a history file's document that names it.
inline constexpr std::string_view nameMember = "journal";

// Where the journal of a history file lies: beside it, its name followed by ".journal".
std::filesystem::path of(const std::filesystem::path& file);

// A new name for a file written whole.
std::string newName();

// The first line of a journal that follows the file named `name`, line break included.
std::string opening(std::string_view name);

// A line of changes, line break included.
std::string line(std::string_view changes);

// What reading a file's journal back did.
struct Replayed {
    // Every line was used and nothing follows them: later writes may append to the journal. Not so when
    // there is none, or it follows another file.
    bool appendable = false;
    // Its length, when appendable.
    std::uint64_t length = 0;
    // A write was cut short at its end.
    bool cutShort = false;
    // Why it could not be read, or a line of it not used; empty when nothing went wrong.
    std::string problem;
};
// Reads the journal of the file named `name`, at most `maximumBytes` long, piece by piece, and hands each
// line's changes to `apply`, in order, until one does not read (`apply` answers false). Holds no more of it
// at once than a piece and a line.
Replayed replay(TrafficLedgerStore& store, const std::filesystem::path& file, std::uint64_t maximumBytes,
                std::string_view name, const std::function<bool(std::string_view)>& apply);

} // namespace halvern::journal
