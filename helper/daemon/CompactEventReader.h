#pragma once

#include "helper/daemon/TrafficEventBatchDecoder.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::compactevents {

// The scales of the fractions read here, exact as doubles.
inline constexpr double exactPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};

// Reads an event written as the extension writes it: compact, its members in the order of the
// table, texts of plain ASCII and numbers of few digits. Such text reads to the same event as
// through the coding, without its layers. At anything else it gives up, and the coding reads the
// event.
class CompactEventReader {
public:
    using Event = TrafficEventBatchDecoder::Event;

    CompactEventReader(std::string_view text, const TrafficEventBatchDecoder& decoder)
        : start(text.data()), p(text.data()), end(text.data() + text.size()), decoder(decoder) {}

    // The length of the event's text, or nothing when it is not written so.
    std::optional<std::size_t> read(Event& event) {
        if (!take('{') || !member(R"("timestamp":)") || !number(event.timestamp) ||
            !member(R"(,"bundleIdentifier":)") || !string(event.bundleIdentifier) ||
            !member(R"(,"inbound":)") || !integer(event.inbound) || !member(R"(,"outbound":)") ||
            !integer(event.outbound)) {
            return std::nullopt;
        }
        event.source.reset();
        if (member(R"(,"source":)")) {
            // A source read before in the batch; the coding reads a new one.
            const auto known = decoder.knownSource(rest());
            if (!known) {
                return std::nullopt;
            }
            event.source = *known;
            p += decoder.sourceTextSize(*known);
        }
        if (member(R"(,"connection":)")) {
            if (!event.connection) {
                event.connection.emplace();
            }
            if (!connection(*event.connection)) {
                return std::nullopt;
            }
        } else {
            event.connection.reset();
        }
        event.firstTimestamp.reset();
        if (member(R"(,"firstTimestamp":)")) {
            double first = 0;
            if (!number(first)) {
                return std::nullopt;
            }
            event.firstTimestamp = first;
        }
        if (!take('}')) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(p - start);
    }

private:
    bool connection(TrafficConnectionContext& out) {
        if (!take('{')) {
            return false;
        }
        const bool hasHostname = member(R"("hostname":)");
        if (hasHostname) {
            if (!out.hostname) {
                out.hostname.emplace();
            }
            if (!string(*out.hostname)) {
                return false;
            }
        } else {
            out.hostname.reset();
        }
        if (!member(hasHostname ? R"(,"scope":)" : R"("scope":)") || !scope(out.scope)) {
            return false;
        }
        return optionalInteger(R"(,"processID":)", out.processID) &&
               optionalInteger(R"(,"processGeneration":)", out.processGeneration) &&
               optionalInteger(R"(,"ownerProcessID":)", out.ownerProcessID) &&
               optionalInteger(R"(,"ownerProcessGeneration":)", out.ownerProcessGeneration) &&
               optionalString(R"(,"networkID":)", out.networkID) && take('}');
    }

    std::string_view rest() const { return {p, static_cast<std::size_t>(end - p)}; }

    bool take(char c) {
        if (p == end || *p != c) {
            return false;
        }
        ++p;
        return true;
    }
    bool member(std::string_view name) {
        if (!rest().starts_with(name)) {
            return false;
        }
        p += name.size();
        return true;
    }
    // A text without escapes, of printable ASCII.
    bool plainText(std::string_view& out) {
        if (!take('"')) {
            return false;
        }
        const char* first = p;
        p = json::skipPlainText(p, end);
        if (p == end || *p != '"') {
            return false;
        }
        out = std::string_view(first, static_cast<std::size_t>(p - first));
        ++p;
        return true;
    }
    bool string(std::string& out) {
        std::string_view text;
        if (!plainText(text)) {
            return false;
        }
        out.assign(text);
        return true;
    }
    bool optionalString(std::string_view name, std::optional<std::string>& out) {
        if (!member(name)) {
            out.reset();
            return true;
        }
        if (!out) {
            out.emplace();
        }
        return string(*out);
    }
    bool scope(TrafficNetworkScope& out) {
        std::string_view text;
        if (!plainText(text)) {
            return false;
        }
        const auto parsed = trafficNetworkScopeFromText(text);
        if (!parsed) {
            return false;
        }
        out = *parsed;
        return true;
    }
    // Digits with neither a leading zero nor more than fifteen of them, which no fraction,
    // exponent or digit follows.
    bool digits(std::uint64_t& value, int& count) {
        value = 0;
        count = 0;
        if (p == end || *p < '0' || *p > '9') {
            return false;
        }
        if (*p == '0') {
            ++p;
            count = 1;
            return true;
        }
        for (; p != end && *p >= '0' && *p <= '9'; ++p, ++count) {
            value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        return count <= 15;
    }
    bool integerEnds() const { return p != end && *p != '.' && *p != 'e' && *p != 'E'; }
    template <typename I>
    bool integer(I& out) {
        std::uint64_t value = 0;
        int count = 0;
        if (!digits(value, count) || !integerEnds() || value > std::uint64_t{std::numeric_limits<I>::max()}) {
            return false;
        }
        out = static_cast<I>(value);
        return true;
    }
    bool optionalInteger(std::string_view name, std::optional<std::uint32_t>& out) {
        if (!member(name)) {
            out.reset();
            return true;
        }
        std::uint32_t value = 0;
        if (!integer(value)) {
            return false;
        }
        out = value;
        return true;
    }
    // A number with at most fifteen digits before and six after its point, computed as the
    // reader computes it.
    bool number(double& out) {
        std::uint64_t whole = 0;
        int count = 0;
        if (!digits(whole, count)) {
            return false;
        }
        if (p == end || *p == 'e' || *p == 'E') {
            return false;
        }
        if (*p != '.') {
            out = static_cast<double>(whole);
            return true;
        }
        ++p;
        std::uint64_t fraction = 0;
        int fractionCount = 0;
        for (; p != end && *p >= '0' && *p <= '9' && fractionCount <= 6; ++p, ++fractionCount) {
            fraction = fraction * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        if (fractionCount == 0 || fractionCount > 6 || count + fractionCount > 16 || p == end || *p == 'e' ||
            *p == 'E' || (*p >= '0' && *p <= '9')) {
            return false;
        }
        const auto significand =
            whole * static_cast<std::uint64_t>(exactPowersOfTen[fractionCount]) + fraction;
        if (significand > (std::uint64_t{1} << 53)) {
            return false;
        }
        out = static_cast<double>(significand) / exactPowersOfTen[fractionCount];
        return true;
    }

    const char* start;
    const char* p;
    const char* end;
    const TrafficEventBatchDecoder& decoder;
};

} // namespace halvern::compactevents
