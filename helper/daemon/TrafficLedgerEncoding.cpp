/*
 * Writes the numeric head of each ledger entry: the opening brace, the minute, the inbound and
 * outbound totals, and the comma before the key's members. It also computes that head's exact
 * length without writing it, so encodedMinuteLength can size a minute's text before encodeMinute
 * appends the same bytes. The metadata members are encoded through the JSON coding with the
 * object's braces cut off, so a row can reuse one encoded string.
 */
#include "helper/daemon/TrafficLedgerEncoding.h"

#include <charconv>

namespace halvern {
namespace {

constexpr std::string_view entryOpening = "{\"minuteStart\":";
constexpr std::string_view totalsOpening = ",\"totals\":{\"inbound\":";
constexpr std::string_view outboundOpening = ",\"outbound\":";
// Leaves the entry's object open: encodeMinute appends the members and the closing brace after it.
constexpr std::string_view totalsClosing = "},";

void appendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::size_t decimalLength(std::int64_t value) {
    // Counts the digits plus a sign, matching what to_chars writes: -1234 gives 1 for the sign and
    // 4 digits, so 5.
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
    // Drops the first and last byte, the object's braces; an encoding of "{}" leaves an empty
    // string.
    return text.substr(1, text.size() - 2);
}

void TrafficLedgerEncoding::appendEntryNumbers(std::int64_t minute, const TrafficByteTotals& totals,
                                               std::string& out) {
    out.append(entryOpening);
    appendInteger(out, minute);
    out.append(totalsOpening);
    appendInteger(out, totals.inbound);
    out.append(outboundOpening);
    appendInteger(out, totals.outbound);
    out.append(totalsClosing);
}

std::size_t TrafficLedgerEncoding::entryNumbersLength(std::int64_t minute, const TrafficByteTotals& totals) {
    constexpr std::size_t fixed =
        entryOpening.size() + totalsOpening.size() + outboundOpening.size() + totalsClosing.size();
    return fixed + decimalLength(minute) + decimalLength(totals.inbound) + decimalLength(totals.outbound);
}

} // namespace halvern
