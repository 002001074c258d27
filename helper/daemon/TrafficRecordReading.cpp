/*
 * Parses JSON text with a strict reader into accounting events, and into a ledger document whose
 * entries go one at a time to a sink. Each record reader walks an object's members and notes in a
 * Field what the last occurrence of each known member held, skipping unknown members. After the
 * object it settles the optional members and requires the required ones. Records and text buffers
 * are reused from record to record. Every member read here is either overwritten or reset before a
 * record counts as good, so no value from an earlier record can leak into it.
 */
#include "helper/daemon/TrafficRecordReading.h"

#include "helper/daemon/StrictJsonReader.h"

#include <cstdint>
#include <limits>
#include <string>

namespace halvern {
namespace {

using Kind = StrictJsonReader::Kind;

// What the last occurrence of a member held. Of duplicate members the last one counts, so an
// earlier member of the wrong type is no failure when a later one is good.
enum class Field : std::uint8_t { missing, null, present, invalid };

// Consumes a value that is not of the expected kind.
Field other(StrictJsonReader& reader, Kind kind) {
    // Null is consumed and reported apart from a wrong type, so an optional member may be null
    // while a required one still fails.
    if (kind == Kind::null) {
        reader.readNull();
        return Field::null;
    }
    reader.skipValue();
    return Field::invalid;
}

Field readText(StrictJsonReader& reader, std::string& out) {
    const auto kind = reader.peek();
    if (kind != Kind::string) {
        return other(reader, kind);
    }
    // A string the reader rejects counts as invalid, not as missing.
    return reader.readString(out) ? Field::present : Field::invalid;
}

Field readInteger(StrictJsonReader& reader, std::int64_t& out, std::int64_t minimum, std::int64_t maximum) {
    const auto kind = reader.peek();
    if (kind != Kind::number) {
        return other(reader, kind);
    }
    JsonNumber number;
    if (!reader.readNumber(number)) {
        return Field::invalid;
    }
    // When exactInteger gives no value within [minimum, maximum], out is left as it was and the
    // member is invalid.
    const auto value = number.exactInteger(minimum, maximum);
    if (!value) {
        return Field::invalid;
    }
    out = *value;
    return Field::present;
}

Field readCount(StrictJsonReader& reader, std::int64_t& out) {
    // The whole int64 range is accepted, so negative values pass this reader.
    return readInteger(reader, out, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
}

Field readProcessNumber(StrictJsonReader& reader, std::optional<std::uint32_t>& out) {
    std::int64_t value = 0;
    // The bound is what fits a uint32, so the cast below cannot wrap; 4294967296 is invalid.
    const auto field = readInteger(reader, value, 0, std::numeric_limits<std::uint32_t>::max());
    if (field == Field::present) {
        out = static_cast<std::uint32_t>(value);
    }
    return field;
}

Field readReal(StrictJsonReader& reader, double& out) {
    const auto kind = reader.peek();
    if (kind != Kind::number) {
        return other(reader, kind);
    }
    JsonNumber number;
    if (!reader.readNumber(number)) {
        return Field::invalid;
    }
    out = number.asDouble();
    return Field::present;
}

Field readScope(StrictJsonReader& reader, TrafficNetworkScope& out, std::string& scratch) {
    // scratch holds the name only long enough to map it, so all scope reads of a batch share one
    // buffer. A name the mapping does not know is invalid.
    const auto field = readText(reader, scratch);
    if (field != Field::present) {
        return field;
    }
    const auto scope = trafficNetworkScopeFromText(scratch);
    if (!scope) {
        return Field::invalid;
    }
    out = *scope;
    return Field::present;
}

// Reads into an optional text, reusing its storage.
Field readOptionalText(StrictJsonReader& reader, std::optional<std::string>& out) {
    // The optional is filled before reading so that readText has a string to write into, even when
    // the value turns out null or of the wrong type. settleOptional clears it afterwards in those
    // cases.
    if (!out) {
        out.emplace();
    }
    return readText(reader, *out);
}

// Settles an optional member once its object has been read: false when its last occurrence had
// the wrong type.
template <typename T>
bool settleOptional(Field field, std::optional<T>& value) {
    // Missing or null clears the value and is accepted; invalid clears it and fails. The last
    // occurrence decides: "ownerPath": 5 followed by "ownerPath": "x" is present and good, while a
    // string followed by null leaves the value cleared.
    if (field != Field::present) {
        value.reset();
    }
    return field != Field::invalid;
}

// The kind check shared by every record: an object, null, or something else.
Field openObject(StrictJsonReader& reader) {
    const auto kind = reader.peek();
    // A null record reads as null, which settleOptional treats like a missing optional record.
    if (kind != Kind::object) {
        return other(reader, kind);
    }
    reader.beginObject();
    return Field::present;
}

Field readEvidence(StrictJsonReader& reader, TrafficSourceEvidence& out) {
    if (const auto opened = openObject(reader); opened != Field::present) {
        return opened;
    }
    Field signing = Field::missing, owner = Field::missing, ownerPath = Field::missing,
          provenance = Field::missing, tokenKind = Field::missing, unresolved = Field::missing,
          classification = Field::missing, executable = Field::missing;
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key)) {
        if (key == "signingIdentifier") {
            signing = readOptionalText(reader, out.signingIdentifier);
        } else if (key == "ownerIdentifier") {
            owner = readOptionalText(reader, out.ownerIdentifier);
        } else if (key == "ownerPath") {
            ownerPath = readOptionalText(reader, out.ownerPath);
        } else if (key == "ownershipProvenance") {
            provenance = readOptionalText(reader, out.ownershipProvenance);
        } else if (key == "tokenKind") {
            tokenKind = readText(reader, out.tokenKind);
        } else if (key == "unresolvedReason") {
            unresolved = readOptionalText(reader, out.unresolvedReason);
        } else if (key == "classificationProvenance") {
            classification = readOptionalText(reader, out.classificationProvenance);
        } else if (key == "executablePath") {
            executable = readOptionalText(reader, out.executablePath);
        } else {
            reader.skipValue();
        }
    }
    // tokenKind is the one required member here. A tokenKind left from an earlier record cannot
    // pass, since this record must hold it too.
    bool good = reader.ok();
    good &= settleOptional(signing, out.signingIdentifier);
    good &= settleOptional(owner, out.ownerIdentifier);
    good &= settleOptional(ownerPath, out.ownerPath);
    good &= settleOptional(provenance, out.ownershipProvenance);
    good &= tokenKind == Field::present;
    good &= settleOptional(unresolved, out.unresolvedReason);
    good &= settleOptional(classification, out.classificationProvenance);
    good &= settleOptional(executable, out.executablePath);
    return good ? Field::present : Field::invalid;
}

Field readConnection(StrictJsonReader& reader, TrafficConnectionContext& out, std::string& scratch) {
    if (const auto opened = openObject(reader); opened != Field::present) {
        return opened;
    }
    Field hostname = Field::missing, scope = Field::missing, process = Field::missing,
          processGeneration = Field::missing, ownerProcess = Field::missing,
          ownerProcessGeneration = Field::missing, network = Field::missing;
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key)) {
        if (key == "hostname") {
            hostname = readOptionalText(reader, out.hostname);
        } else if (key == "scope") {
            scope = readScope(reader, out.scope, scratch);
        } else if (key == "processID") {
            process = readProcessNumber(reader, out.processID);
        } else if (key == "processGeneration") {
            processGeneration = readProcessNumber(reader, out.processGeneration);
        } else if (key == "ownerProcessID") {
            ownerProcess = readProcessNumber(reader, out.ownerProcessID);
        } else if (key == "ownerProcessGeneration") {
            ownerProcessGeneration = readProcessNumber(reader, out.ownerProcessGeneration);
        } else if (key == "networkID") {
            network = readOptionalText(reader, out.networkID);
        } else {
            reader.skipValue();
        }
    }
    bool good = reader.ok();
    good &= settleOptional(hostname, out.hostname);
    // scope is the connection's one required member; every other member may be missing or null.
    good &= scope == Field::present;
    good &= settleOptional(process, out.processID);
    good &= settleOptional(processGeneration, out.processGeneration);
    good &= settleOptional(ownerProcess, out.ownerProcessID);
    good &= settleOptional(ownerProcessGeneration, out.ownerProcessGeneration);
    good &= settleOptional(network, out.networkID);
    return good ? Field::present : Field::invalid;
}

Field readTotals(StrictJsonReader& reader, TrafficByteTotals& out) {
    if (const auto opened = openObject(reader); opened != Field::present) {
        return opened;
    }
    Field inbound = Field::missing, outbound = Field::missing;
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key)) {
        if (key == "inbound") {
            inbound = readCount(reader, out.inbound);
        } else if (key == "outbound") {
            outbound = readCount(reader, out.outbound);
        } else {
            reader.skipValue();
        }
    }
    // Both counts are required, so an object that lacks either one or holds null for it is
    // invalid.
    return reader.ok() && inbound == Field::present && outbound == Field::present ? Field::present
                                                                                  : Field::invalid;
}

// Reads an optional nested record into its optional, reusing the storage.
template <typename T, typename Read>
Field readOptionalRecord(std::optional<T>& out, Read&& read) {
    if (!out) {
        out.emplace();
    }
    // As with texts, the record is created before reading, and settleOptional clears it afterwards
    // unless it was read whole.
    return read(*out);
}

Field readEvent(StrictJsonReader& reader, TrafficAccountingEvent& out, std::string& scratch) {
    if (const auto opened = openObject(reader); opened != Field::present) {
        return opened;
    }
    Field timestamp = Field::missing, identifier = Field::missing, inbound = Field::missing,
          outbound = Field::missing, source = Field::missing, connection = Field::missing,
          firstTimestamp = Field::missing;
    double first = 0;
    bool firstMember = true;
    std::string_view key;
    while (reader.nextMember(firstMember, key)) {
        if (key == "timestamp") {
            timestamp = readReal(reader, out.timestamp);
        } else if (key == "bundleIdentifier") {
            identifier = readText(reader, out.bundleIdentifier);
        } else if (key == "inbound") {
            inbound = readCount(reader, out.inbound);
        } else if (key == "outbound") {
            outbound = readCount(reader, out.outbound);
        } else if (key == "source") {
            source = readOptionalRecord(out.source, [&](auto& value) { return readEvidence(reader, value); });
        } else if (key == "connection") {
            connection = readOptionalRecord(
                out.connection, [&](auto& value) { return readConnection(reader, value, scratch); });
        } else if (key == "firstTimestamp") {
            firstTimestamp = readReal(reader, first);
        } else {
            reader.skipValue();
        }
    }
    // readReal writes a plain double, so the value goes through a local and into the optional only
    // when its last occurrence was a number; otherwise settleOptional clears it.
    if (firstTimestamp == Field::present) {
        out.firstTimestamp = first;
    }
    bool good = reader.ok();
    good &= timestamp == Field::present && identifier == Field::present && inbound == Field::present &&
            outbound == Field::present;
    good &= settleOptional(source, out.source);
    good &= settleOptional(connection, out.connection);
    good &= settleOptional(firstTimestamp, out.firstTimestamp);
    return good ? Field::present : Field::invalid;
}

Field readLedgerEntry(StrictJsonReader& reader, TrafficLedgerEntry& out, std::string& scratch) {
    if (const auto opened = openObject(reader); opened != Field::present) {
        return opened;
    }
    Field minute = Field::missing, identifier = Field::missing, totals = Field::missing,
          source = Field::missing, network = Field::missing, scope = Field::missing;
    TrafficNetworkScope scopeValue = TrafficNetworkScope::unknown;
    bool first = true;
    std::string_view key;
    while (reader.nextMember(first, key)) {
        if (key == "minuteStart") {
            minute = readCount(reader, out.minuteStart);
        } else if (key == "bundleIdentifier") {
            identifier = readText(reader, out.bundleIdentifier);
        } else if (key == "totals") {
            totals = readTotals(reader, out.totals);
        } else if (key == "source") {
            source = readOptionalRecord(out.source, [&](auto& value) { return readEvidence(reader, value); });
        } else if (key == "networkID") {
            network = readOptionalText(reader, out.networkID);
        } else if (key == "networkScope") {
            scope = readScope(reader, scopeValue, scratch);
        } else {
            reader.skipValue();
        }
    }
    // networkScope goes through scopeValue the same way: it is stored only when present and
    // cleared by settleOptional otherwise.
    if (scope == Field::present) {
        out.networkScope = scopeValue;
    }
    bool good = reader.ok();
    // A totals object that is null or lacks a count fails the whole entry.
    good &= minute == Field::present && identifier == Field::present && totals == Field::present;
    good &= settleOptional(source, out.source);
    good &= settleOptional(network, out.networkID);
    good &= settleOptional(scope, out.networkScope);
    return good ? Field::present : Field::invalid;
}

} // namespace

// Reads into the existing elements of events before adding new ones, so a caller that passes the
// same vector again keeps their storage. The result is how many leading elements hold this batch:
// with 10 elements and a batch of 3, it returns 3 and the vector keeps size 10, with the last 7
// elements stale. On failure nothing is returned, and the elements read so far have been
// overwritten.
std::optional<std::size_t> readEventBatch(std::string_view text,
                                          std::vector<TrafficAccountingEvent>& events) {
    StrictJsonReader reader(text);
    if (!reader.beginArray()) {
        return std::nullopt;
    }
    std::size_t count = 0;
    std::string scratch;
    bool first = true;
    while (reader.nextElement(first)) {
        if (count == events.size()) {
            events.emplace_back();
        }
        if (readEvent(reader, events[count++], scratch) != Field::present) {
            return std::nullopt;
        }
    }
    if (!reader.finish()) {
        return std::nullopt;
    }
    return count;
}

std::optional<std::vector<TrafficAccountingEvent>> readEventBatch(std::string_view text) {
    // A fresh vector grows only as far as the count read, so every element belongs to this batch.
    std::vector<TrafficAccountingEvent> events;
    const auto count = readEventBatch(text, events);
    if (!count) {
        return std::nullopt;
    }
    events.resize(*count);
    return events;
}

// Both schemaVersion, as an integer, and an entries array must appear. Entries reach the sink as
// they are read, so a false result can come after entries were already delivered, and the sink's
// contents must then be set aside.
bool readLedgerDocument(std::string_view text, TrafficLedgerEntrySink& sink) {
    StrictJsonReader reader(text);
    if (!reader.beginObject()) {
        return false;
    }
    Field version = Field::missing, entries = Field::missing;
    std::int64_t versionValue = 0;
    // One entry object, reused so that its texts keep their storage from entry to entry.
    TrafficLedgerEntry entry;
    std::string scratch;
    bool firstMember = true;
    std::string_view key;
    while (reader.nextMember(firstMember, key)) {
        if (key == "schemaVersion") {
            version = readCount(reader, versionValue);
        } else if (key == "entries") {
            const auto kind = reader.peek();
            if (kind != Kind::array) {
                entries = other(reader, kind);
                continue;
            }
            reader.beginArray();
            // Each entries array restarts the sink, so with a duplicate member only the last
            // array's entries remain, matching the last-occurrence rule.
            sink.restart();
            entries = Field::present;
            bool first = true;
            while (reader.nextElement(first)) {
                // After the first bad entry the rest are skipped rather than parsed, and entries
                // stays invalid unless a later entries member starts over.
                if (entries != Field::present) {
                    reader.skipValue();
                } else if (readLedgerEntry(reader, entry, scratch) == Field::present) {
                    sink.entry(entry);
                } else {
                    entries = Field::invalid;
                }
            }
        } else {
            reader.skipValue();
        }
    }
    // A null entries member reads as null, not present, so it fails here too.
    return reader.ok() && reader.finish() && version == Field::present && entries == Field::present;
}

} // namespace halvern
