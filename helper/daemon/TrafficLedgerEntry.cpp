#include "helper/daemon/TrafficLedgerEntry.h"

namespace halvern {
namespace {

// The ledger file read as a TrafficLedgerDocument whose entries go to a sink as they are read:
// a year of ledger never stands in memory as records.
struct StreamedEntries {
    TrafficLedgerEntrySink* sink = nullptr;
};

struct StreamedLedgerDocument {
    std::int64_t schemaVersion = 0;
    StreamedEntries entries;
};

} // namespace

namespace json {

template <>
struct Coding<StreamedEntries> {
    static bool decode(Reader& reader, StreamedEntries& out) {
        if (reader.peek() != Reader::Kind::array) {
            return refuse(reader);
        }
        reader.beginArray();
        // A later `entries` member replaces an earlier one.
        out.sink->restart();
        // One entry, reused so that its texts keep their storage from entry to entry.
        TrafficLedgerEntry entry;
        bool valid = true;
        bool first = true;
        while (reader.nextElement(first)) {
            if (!valid) {
                reader.skipValue();
            } else if ((valid = Coding<TrafficLedgerEntry>::decode(reader, entry))) {
                out.sink->entry(entry);
            }
        }
        return valid && reader.ok();
    }
};

template <>
struct Coding<StreamedLedgerDocument> : RecordCoding<StreamedLedgerDocument> {
    static constexpr auto fields =
        json::fields(required("schemaVersion", &StreamedLedgerDocument::schemaVersion),
                     required("entries", &StreamedLedgerDocument::entries));
};

} // namespace json

bool readLedgerDocument(std::string_view text, TrafficLedgerEntrySink& sink) {
    StreamedLedgerDocument document;
    document.entries.sink = &sink;
    return json::decodeInto(text, document);
}

} // namespace halvern
