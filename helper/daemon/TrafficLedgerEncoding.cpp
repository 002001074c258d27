#include "helper/daemon/TrafficLedgerEncoding.h"

#include <charconv>

namespace halvern {
namespace {

constexpr std::string_view entryOpening = "{\"minuteStart\":";
constexpr std::string_view totalsOpening = ",\"totals\":{\"inbound\":";
constexpr std::string_view outboundOpening = ",\"outbound\":";
constexpr std::string_view totalsClosing = "},";
constexpr std::string_view entryClosing = "}";

void appendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::size_t decimalLength(std::int64_t value) {
    std::size_t length = value < 0 ? 2 : 1;
    // The magnitude as unsigned, so that the smallest value has one too.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    while (magnitude >= 10) {
        magnitude /= 10;
        ++length;
    }
    return length;
}

} // namespace

std::string TrafficLedgerEncoding::encodeMetadataMembers(const Metadata& metadata) {
    // Metadata always encodes: it holds texts only.
    auto text = json::encode(metadata).value_or("{}");
    return text.substr(1, text.size() - 2);
}

void TrafficLedgerEncoding::encodeMinute(std::int64_t minute, std::span<const TrafficLedgerRow> rows,
                                         const EncodedMembers& members, std::string& out) {
    bool first = true;
    for (const auto& row : rows) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        out.append(entryOpening);
        appendInteger(out, minute);
        out.append(totalsOpening);
        appendInteger(out, row.totals.inbound);
        out.append(outboundOpening);
        appendInteger(out, row.totals.outbound);
        out.append(totalsClosing);
        out.append(*members[row.metadata]);
        out.append(entryClosing);
    }
}

std::size_t TrafficLedgerEncoding::encodedMinuteLength(std::int64_t minute,
                                                       std::span<const TrafficLedgerRow> rows,
                                                       const EncodedMembers& members) {
    if (rows.empty()) {
        return 0;
    }
    constexpr std::size_t fixed = entryOpening.size() + totalsOpening.size() + outboundOpening.size() +
                                  totalsClosing.size() + entryClosing.size();
    const std::size_t minuteLength = decimalLength(minute);
    std::size_t length = rows.size() - 1; // the commas
    for (const auto& row : rows) {
        length += fixed + minuteLength + decimalLength(row.totals.inbound) +
                  decimalLength(row.totals.outbound) + members[row.metadata]->size();
    }
    return length;
}

bool TrafficLedgerEncoding::encodeDetailMinute(const TrafficDetailRecords& records,
                                               std::span<const DetailItem> minute, std::string& out) {
    try {
        json::Writer writer;
        // Into `out`'s own storage when it is empty: a busy minute's text is megabytes.
        const bool inPlace = out.empty();
        if (inPlace) {
            writer.text().swap(out);
        }
        for (const auto& [key, counts] : minute) {
            records.encode(writer, *key, *counts);
        }
        if (inPlace) {
            out.swap(writer.text());
        } else {
            out.append(writer.text());
        }
        return true;
    } catch (const json::EncodingFailure&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace halvern
