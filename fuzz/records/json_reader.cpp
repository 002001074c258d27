// The pull reader accepts exactly the texts the reference parser accepts, and reads the same
// values from them. The reference parser here is nlohmann::json, which also keeps the last of
// duplicate members; NUL bytes are refused on both sides (the plain reference parser would take
// one for the end of the text).
#include "foundation/JsonDocument.h"
#include "foundation/JsonReader.h"

#include <cstdlib>
#include <string>

using namespace halvern;

namespace {

// The value the pull reader reads, as a document; nothing when the reader refuses it.
std::optional<json::Value> readValue(json::Reader& reader) {
    using Kind = json::Reader::Kind;
    switch (reader.peek()) {
    case Kind::object: {
        reader.beginObject();
        json::Value object = json::Value::object();
        bool first = true;
        std::string_view key;
        while (reader.nextMember(first, key)) {
            const std::string name(key);
            auto member = readValue(reader);
            if (!member) {
                return std::nullopt;
            }
            object[name] = std::move(*member);
        }
        return reader.ok() ? std::optional<json::Value>(std::move(object)) : std::nullopt;
    }
    case Kind::array: {
        reader.beginArray();
        json::Value array = json::Value::array();
        bool first = true;
        while (reader.nextElement(first)) {
            auto element = readValue(reader);
            if (!element) {
                return std::nullopt;
            }
            array.push_back(std::move(*element));
        }
        return reader.ok() ? std::optional<json::Value>(std::move(array)) : std::nullopt;
    }
    case Kind::string: {
        std::string text;
        return reader.readString(text) ? std::optional<json::Value>(text) : std::nullopt;
    }
    case Kind::number: {
        json::Number number;
        if (!reader.readNumber(number)) {
            return std::nullopt;
        }
        switch (number.kind) {
        case json::Number::Kind::unsignedInteger:
            return json::Value(number.unsignedValue);
        case json::Number::Kind::signedInteger:
            return json::Value(number.signedValue);
        case json::Number::Kind::floating:
            return json::Value(number.floatingValue);
        }
        return std::nullopt;
    }
    case Kind::boolean: {
        bool value = false;
        return reader.readBoolean(value) ? std::optional<json::Value>(value) : std::nullopt;
    }
    case Kind::null:
        return reader.readNull() ? std::optional<json::Value>(nullptr) : std::nullopt;
    case Kind::invalid:
        return std::nullopt;
    }
    return std::nullopt;
}

// Same type and value; numbers of different kinds compare by value, as the records read them.
bool sameDocument(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) {
        return a == b && a.is_number_float() == b.is_number_float();
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameDocument(it.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameDocument(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reference = json::parse(text);

    json::Reader skipping(text);
    const bool skipped = skipping.skipValue() && skipping.finish();
    json::Reader capturing(text);
    std::string_view captured;
    const bool captures = capturing.captureValue(captured) && capturing.finish();
    json::Reader reading(text);
    auto read = readValue(reading);
    if (read && !reading.finish()) {
        read.reset();
    }

    if (skipped != reference.has_value() || captures != skipped || read.has_value() != skipped) {
        std::abort();
    }
    if (read && !sameDocument(*read, *reference)) {
        std::abort();
    }
    if (captures) {
        // The captured text is the value without the whitespace around it.
        json::Reader again(captured);
        if (!again.skipValue() || !again.finish() || captured.empty() || captured.front() == ' ' ||
            captured.back() == ' ') {
            std::abort();
        }
    }
    return 0;
}
