#pragma once

#include "helper/daemon/TrafficLedgerEntry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// Reads a ledger file's text (a TrafficLedgerDocument) piece by piece as it comes from its source,
// handing each entry to the sink in file order, so that a year of ledger is never held as text:
// beyond the piece being read it keeps at most one entry's (or one other member's) text. It takes
// exactly the documents that decoding the whole text takes, with the same entries.
class TrafficLedgerDocumentReader {
public:
    // Puts the next piece of the text into `into` (at most `room` bytes): how many, 0 at the end;
    // nothing when reading fails.
    using Source = std::function<std::optional<std::size_t>(char* into, std::size_t room)>;

    // The largest single value (an entry, or another member's value) read; a longer one makes the
    // text unreadable. No entry the helper writes comes near it.
    static constexpr std::size_t maximumValueBytes = 64 << 20;

    TrafficLedgerDocumentReader(Source source, TrafficLedgerEntrySink& sink,
                                std::size_t pieceBytes = 1 << 20);

    // False when the text does not decode as a whole, or cannot be read; what the sink received
    // is then void.
    bool read();

    // Reading a large text in two pieces at once, by two readers. This one, reading from the start,
    // hands over when it reaches an entry that starts at `offset` (counted from the start of the
    // text): `handOver` answers the offset just after the entries' closing bracket, up to where the
    // other reader has read, from where this reader's source then goes on; or nothing, to read on
    // from `offset` as if there were no other reader.
    using HandOver = std::function<std::optional<std::uint64_t>()>;
    void handOverAt(std::uint64_t offset, HandOver handOver);
    // The other reader: its source gives the text from `offset` on, the start of an entry in the
    // middle of the entries. Reads every entry up to the end of the array: the offset just after
    // its closing bracket; nothing when the text there is malformed or an entry is not one.
    std::optional<std::uint64_t> readEntriesFrom(std::uint64_t offset);

private:
    enum class Presence { missing, null, present, invalid };
    enum class Decoded { value, wrongType, malformed };

    bool more();
    int peek();
    bool skipWhitespace();
    bool expect(char c);
    // From the first byte of a value to just after its end; the value's text is then marked().
    bool scanValue();
    bool scanString();
    // From the opening bracket of an object or array to just after its end.
    bool scanContainer();
    // Opens or closes a bracket; false when it closes another than the last opened.
    bool bracket(char c);
    std::string_view marked() const { return std::string_view(buffer.data() + mark, pos - mark); }
    bool readEntries(Presence& presence);
    // From the first entry of an array to just after its closing bracket; `valid` becomes false at
    // an entry that is not a ledger entry.
    bool readArrayEntries(bool& valid);
    // One entry of the array, from its first byte to just after its end.
    bool readArrayEntry(bool& valid);
    // Decodes the entry whose text is marked() and hands it to the sink.
    Decoded readEntry();
    // At the start of an entry written as the helper writes it, of a key already read: hands it to
    // the sink without scanning it first and moves past it. False, having read nothing, otherwise.
    bool readKnownEntryInPlace();
    Decoded checkSyntax(std::string_view text);

    Source source;
    TrafficLedgerEntrySink& sink;
    std::string buffer;
    // The text from `mark` to `end` is in the buffer; `pos` is the next byte to read.
    std::size_t mark = 0;
    std::size_t pos = 0;
    std::size_t end = 0;
    // The offset in the text of the buffer's first byte.
    std::uint64_t bufferOffset = 0;
    std::uint64_t handOverOffset = 0;
    HandOver handOver;
    bool atEnd = false;
    bool broken = false;
    std::vector<char> open;
    TrafficLedgerEntry entry;

    // The rows of a year repeat a few thousand keys, each written as the same text after the row's
    // minute and totals: an entry whose text after them is one already decoded is not decoded again.
    // Within bounds, so that a ledger of ever new keys costs little memory.
    static constexpr std::size_t maximumRepeatedKeys = 16'384;
    static constexpr std::size_t maximumRepeatedKeyBytes = 8 << 20;
    // The number of the repeated key whose text this is.
    std::optional<std::size_t> findRepeatedKey(std::string_view text, std::uint64_t hash) const;
    void addRepeatedKey(std::string_view text, std::uint64_t hash);
    // Open addressing over the keys' hashes, never more than half full, small enough to stay in the
    // processor's nearer caches; the texts one after another.
    struct RepeatedKeySlot {
        std::uint32_t hash = 0;
        // The key's number plus one, 0 in an empty slot.
        std::uint32_t key = 0;
    };
    struct RepeatedKeyText {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    std::vector<RepeatedKeySlot> repeatedKeySlots;
    std::vector<RepeatedKeyText> repeatedKeyPlaces;
    // Each key's whole hash, for placing it again when the slots grow.
    std::vector<std::uint64_t> repeatedKeyHashes;
    std::string repeatedKeyTexts;
    std::size_t longestRepeatedKeyText = 0;
    // The longest minute and totals before an entry's key, as the helper writes them.
    static constexpr std::size_t maximumWrittenPrefix = 128;
    // The entry decoded for each repeated key, its minute and totals set anew for every row.
    std::vector<TrafficLedgerEntry> repeatedKeyEntries;
};

// A source over text held whole.
TrafficLedgerDocumentReader::Source textSource(std::string_view text);

} // namespace halvern
