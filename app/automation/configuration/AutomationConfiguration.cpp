/*
 * Turns the automation configuration to and from its stored JSON document and decides whether a
 * configuration may be kept. Reading goes through decoded, which applies a size cap, then
 * json::decode driven by the Coding specializations below, then AutomationConfiguration::isValid.
 * The Coding specializations map each record's JSON keys to its members.
 * AutomationConfiguration::isValid in turn calls AutomationProfile::isValid and isValidRuleKey.
 * decodedOrDefault turns any failure into the default configuration. Writing goes through encoded,
 * which reserves an estimated buffer and lets the same Coding specializations write the fields,
 * with the enum text functions serving both directions.
 */
#include "app/automation/configuration/AutomationConfiguration.h"

#include "app/automation/configuration/ProfileName.h"
#include "foundation/Json.h"

#include <string_view>
#include <unordered_set>

namespace halvern {

namespace {

// isValidRuleKey rejects any rule key equal to one of these two markers or starting with
// allowPrefix; the comparisons are exact and case-sensitive, so the prefix without its colon is
// still an allowed key.
constexpr std::string_view allTrafficPauseMarker = "com.tovesmark.halvern.all-traffic-pause";
constexpr std::string_view denyUnknownMarker = "com.tovesmark.halvern.deny-unknown";
constexpr std::string_view allowPrefix = "halvern.allow:";

// Accepts exactly 64 lower-case hexadecimal digits; another length, upper case or any other
// character fails, so 64 'A's is rejected.
bool isFingerprint(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// True when no two elements give the same key: the keys go into a hash set, which drops repeats,
// so a set smaller than the vector means a duplicate. An empty vector gives true, since the
// front() call sits inside decltype and is never evaluated. The key type needs a std::hash.
template <typename Element, typename Key>
bool allDistinct(const std::vector<Element>& elements, Key key) {
    std::unordered_set<std::decay_t<decltype(key(elements.front()))>> seen;
    seen.reserve(elements.size());
    for (const auto& element : elements) {
        seen.insert(key(element));
    }
    return seen.size() == elements.size();
}

} // namespace

// The return after the switch is reached only by a value outside the enumerators, which then reads
// as day; the two toText overloads below fall back the same way.
std::string_view toText(AutomationQuotaCycle cycle) {
    switch (cycle) {
    case AutomationQuotaCycle::day:
        return "day";
    case AutomationQuotaCycle::week:
        return "week";
    case AutomationQuotaCycle::month:
        return "month";
    }
    return "day";
}

// Exact, case-sensitive match; "Day" or " day" gives nothing, which makes decoding of the cycle
// fail.
std::optional<AutomationQuotaCycle> quotaCycleFromText(std::string_view text) {
    if (text == "day") {
        return AutomationQuotaCycle::day;
    }
    if (text == "week") {
        return AutomationQuotaCycle::week;
    }
    if (text == "month") {
        return AutomationQuotaCycle::month;
    }
    return std::nullopt;
}

std::string_view toText(AutomationQuotaState state) {
    switch (state) {
    case AutomationQuotaState::none:
        return "none";
    case AutomationQuotaState::warning:
        return "warning";
    case AutomationQuotaState::reached:
        return "reached";
    }
    return "none";
}

std::string_view toText(AutomationNetworkKind kind) {
    switch (kind) {
    case AutomationNetworkKind::constrained:
        return "constrained";
    case AutomationNetworkKind::metered:
        return "metered";
    case AutomationNetworkKind::wifi:
        return "wifi";
    case AutomationNetworkKind::ethernet:
        return "ethernet";
    }
    return "wifi";
}

// Compares the text with each kind's toText form in allNetworkKinds order, so the accepted words
// always follow toText; anything else, including another letter case, gives nothing.
std::optional<AutomationNetworkKind> networkKindFromText(std::string_view text) {
    for (const auto kind : allNetworkKinds) {
        if (toText(kind) == text) {
            return kind;
        }
    }
    return std::nullopt;
}

// The size limit counts bytes, not characters: 333 three-byte characters (999 bytes) pass and 334
// (1,002 bytes) fail.
bool isValidRuleKey(std::string_view key) {
    return !key.empty() && key.size() <= maximumRuleKeyBytes && key != allTrafficPauseMarker &&
           key != denyUnknownMarker && !key.starts_with(allowPrefix);
}

// Returns an owning copy because trimmedWhiteSpace returns a view into the argument's text.
std::string trimmedProfileName(std::string_view name) { return std::string(trimmedWhiteSpace(name)); }

// The name must hold something besides white space, yet its length is measured untrimmed. Only the
// quota's byte limit is checked here; its networkID is checked against the saved networks by
// AutomationConfiguration::isValid, because a profile alone cannot see them.
bool AutomationProfile::isValid() const {
    if (trimmedWhiteSpace(name).empty()) {
        return false;
    }
    // The limit counts the name as stored, surrounding blanks included.
    if (characterCountExceeds(name, maximumProfileNameCharacters)) {
        return false;
    }
    if (rules.size() > maximumProfileRules) {
        return false;
    }
    for (const auto& [key, allowed] : rules) {
        if (!isValidRuleKey(key)) {
            return false;
        }
    }
    // An absent quota passes; a present one needs 1 to 10^15 bytes, so 0 and negative values fail.
    if (quota && (quota->bytes < 1 || quota->bytes > maximumQuotaBytes)) {
        return false;
    }
    return true;
}

// Checks run from cheap counts to cross-references and return false at the first broken rule. The
// counts come first so every later loop runs over bounded lists. Profile identifiers are gathered
// once into a set that both proves them unique and serves every later reference check: schedules,
// bindings, the active profile and saved networks.
bool AutomationConfiguration::isValid() const {
    if (version != 1) {
        return false;
    }
    if (profiles.size() > maximumProfiles || schedules.size() > maximumSchedules ||
        networks.size() > maximumNetworkBindings) {
        return false;
    }
    std::unordered_set<Uuid> profileIDs;
    profileIDs.reserve(profiles.size());
    for (const auto& profile : profiles) {
        profileIDs.insert(profile.id);
    }
    if (profileIDs.size() != profiles.size()) {
        return false;
    }
    for (const auto& profile : profiles) {
        if (!profile.isValid()) {
            return false;
        }
    }
    // Schedule ids must be unique across all schedules, disabled ones included.
    if (!allDistinct(schedules, [](const AutomationSchedule& schedule) { return schedule.id; })) {
        return false;
    }
    for (const auto& schedule : schedules) {
        // weekdays is an ordered set, so begin is the smallest day and rbegin the largest;
        // checking those two bounds the whole set to 1 through 7. Disabled schedules are held to
        // the same rules.
        if (schedule.weekdays.empty() || *schedule.weekdays.begin() < 1 || *schedule.weekdays.rbegin() > 7) {
            return false;
        }
        // Start and end may come in either order, since an end before the start wraps past
        // midnight (1,439 to 0 is valid), but equal minutes are refused.
        if (schedule.startMinute < 0 || schedule.startMinute > lastMinuteOfDay || schedule.endMinute < 0 ||
            schedule.endMinute > lastMinuteOfDay || schedule.startMinute == schedule.endMinute) {
            return false;
        }
        if (!profileIDs.contains(schedule.profileID)) {
            return false;
        }
    }
    // At most one binding per network kind; the kind is cast to int so the hash set can hold it.
    if (!allDistinct(networks, [](const AutomationNetworkBinding& binding) { return static_cast<int>(binding.kind); })) {
        return false;
    }
    for (const auto& binding : networks) {
        if (!profileIDs.contains(binding.profileID)) {
            return false;
        }
    }
    // An absent active profile passes; a present one must name an existing profile.
    if (activeProfileID && !profileIDs.contains(*activeProfileID)) {
        return false;
    }
    // An absent list of saved networks is checked as an empty one through this shared empty
    // vector.
    static const std::vector<AutomationSavedNetwork> none;
    const auto& saved = savedNetworks ? *savedNetworks : none;
    if (saved.size() > maximumSavedNetworks) {
        return false;
    }
    // Saved networks must differ both in id and in fingerprint, so a second entry for one
    // fingerprint is refused even under a new id.
    std::unordered_set<Uuid> savedIDs;
    savedIDs.reserve(saved.size());
    for (const auto& network : saved) {
        savedIDs.insert(network.id);
    }
    if (savedIDs.size() != saved.size()) {
        return false;
    }
    if (!allDistinct(saved, [](const AutomationSavedNetwork& network) { return network.fingerprint; })) {
        return false;
    }
    for (const auto& network : saved) {
        // The name limit counts bytes, not characters.
        if (network.name.empty() || network.name.size() > maximumSavedNetworkNameBytes) {
            return false;
        }
        if (!isFingerprint(network.fingerprint)) {
            return false;
        }
        if (network.profileID && !profileIDs.contains(*network.profileID)) {
            return false;
        }
    }
    // Runs last because it needs savedIDs: a quota tied to a network is valid only if that network
    // is saved, so with savedNetworks absent any networkID fails.
    for (const auto& profile : profiles) {
        if (profile.quota && profile.quota->networkID && !savedIDs.contains(*profile.quota->networkID)) {
            return false;
        }
    }
    return true;
}

// Linear search returning the first match; in a valid configuration ids are unique, so at most one
// profile can match.
const AutomationProfile* AutomationConfiguration::profile(const std::optional<Uuid>& identifier) const {
    if (!identifier) {
        return nullptr;
    }
    for (const auto& candidate : profiles) {
        if (candidate.id == *identifier) {
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace halvern

namespace halvern::json {

// toText is overloaded, so the cast picks the overload for this enum to pass as a template
// argument.
template <>
struct Coding<AutomationQuotaCycle>
    : EnumerationCoding<AutomationQuotaCycle, quotaCycleFromText,
                        static_cast<std::string_view (*)(AutomationQuotaCycle)>(toText)> {};

template <>
struct Coding<AutomationNetworkKind>
    : EnumerationCoding<AutomationNetworkKind, networkKindFromText,
                        static_cast<std::string_view (*)(AutomationNetworkKind)>(toText)> {};

// A set of integers is an array whose order carries no meaning; repeated members count once.
struct IntegerSetCoding {
    // Decodes a plain array first and then builds the set, so [3,2,3] becomes {2,3}; the range of
    // each member is left to isValid.
    static bool decode(Reader& reader, std::set<std::int64_t>& out) {
        std::vector<std::int64_t> members;
        if (!Coding<std::vector<std::int64_t>>::decode(reader, members)) {
            return false;
        }
        out = std::set<std::int64_t>(members.begin(), members.end());
        return true;
    }
    // Writes members in ascending order, the set's own order, whatever order they were read in.
    static void encode(Writer& writer, const std::set<std::int64_t>& members) {
        writer.beginArray();
        for (const auto member : members) {
            writer.integer(member);
        }
        writer.endArray();
    }
};

// Each fields entry pairs a JSON key with a member. A required key missing from the document fails
// decoding, while a missing optional key leaves the member empty.
template <>
struct Coding<AutomationQuota> : RecordCoding<AutomationQuota> {
    static constexpr auto fields = json::fields(required("bytes", &AutomationQuota::bytes),
                                                required("cycle", &AutomationQuota::cycle),
                                                optional("networkID", &AutomationQuota::networkID));
};

template <>
struct Coding<AutomationProfile> : RecordCoding<AutomationProfile> {
    static constexpr auto fields =
        json::fields(required("id", &AutomationProfile::id), required("name", &AutomationProfile::name),
                     optional("allowsNewApplications", &AutomationProfile::allowsNewApplications),
                     required("rules", &AutomationProfile::rules), optional("quota", &AutomationProfile::quota));
};

template <>
struct Coding<AutomationSchedule> : RecordCoding<AutomationSchedule> {
    static constexpr auto fields = json::fields(
        required("id", &AutomationSchedule::id), required("enabled", &AutomationSchedule::enabled),
        required("profileID", &AutomationSchedule::profileID),
        required<IntegerSetCoding>("weekdays", &AutomationSchedule::weekdays),
        required("startMinute", &AutomationSchedule::startMinute),
        required("endMinute", &AutomationSchedule::endMinute));
};

template <>
struct Coding<AutomationNetworkBinding> : RecordCoding<AutomationNetworkBinding> {
    static constexpr auto fields = json::fields(required("kind", &AutomationNetworkBinding::kind),
                                                required("profileID", &AutomationNetworkBinding::profileID));
};

template <>
struct Coding<AutomationSavedNetwork> : RecordCoding<AutomationSavedNetwork> {
    static constexpr auto fields = json::fields(
        required("id", &AutomationSavedNetwork::id), required("name", &AutomationSavedNetwork::name),
        required("fingerprint", &AutomationSavedNetwork::fingerprint),
        optional("profileID", &AutomationSavedNetwork::profileID),
        optional("controlEnabled", &AutomationSavedNetwork::controlEnabled));
};

// automaticSelection and manualPaused are required, so a document lacking either is not read; the
// four optional keys may be absent and then stay empty rather than false.
template <>
struct Coding<AutomationConfiguration> : RecordCoding<AutomationConfiguration> {
    static constexpr auto fields = json::fields(
        required("version", &AutomationConfiguration::version),
        required("profiles", &AutomationConfiguration::profiles),
        required("schedules", &AutomationConfiguration::schedules),
        required("networks", &AutomationConfiguration::networks),
        required("automaticSelection", &AutomationConfiguration::automaticSelection),
        required("manualPaused", &AutomationConfiguration::manualPaused),
        optional("activeProfileID", &AutomationConfiguration::activeProfileID),
        optional("savedNetworks", &AutomationConfiguration::savedNetworks),
        optional("remembersWiFi", &AutomationConfiguration::remembersWiFi),
        optional("disableOnUnassignedNetwork", &AutomationConfiguration::disableOnUnassignedNetwork));
};

} // namespace halvern::json

namespace halvern {

// The size is checked before any parsing, so an oversized document is refused at once; exactly
// 2,000,000 bytes is still read. The bytes are viewed as characters without copying. A document
// that parses but breaks a rule of isValid is refused exactly like one that does not parse.
std::optional<AutomationConfiguration> AutomationConfiguration::decoded(std::span<const std::uint8_t> data) {
    if (data.size() > maximumConfigurationDocumentBytes) {
        return std::nullopt;
    }
    auto configuration = json::decode<AutomationConfiguration>(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!configuration || !configuration->isValid()) {
        return std::nullopt;
    }
    return configuration;
}

// Absent data and unusable data both give the default configuration, which itself passes isValid.
AutomationConfiguration
AutomationConfiguration::decodedOrDefault(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) {
        return {};
    }
    auto configuration = decoded(*data);
    return configuration ? std::move(*configuration) : AutomationConfiguration{};
}

// Returns nothing if writing throws, whether json::EncodingFailure or any other std::exception.
std::optional<std::string> AutomationConfiguration::encoded() const {
    // The rules are nearly all of a large document: room for them up front spares the text being moved
    // to a larger buffer again and again as it grows.
    std::size_t estimate = 4096 + 256 * (schedules.size() + (savedNetworks ? savedNetworks->size() : 0));
    for (const auto& profile : profiles) {
        estimate += 512;
        for (const auto& [key, allowed] : profile.rules) {
            // Per rule: the key plus two quotes, a colon, up to five letters for false and a
            // separator, 9 bytes in all; a profile of 100 rules with 20-byte keys adds 512 +
            // 2,900.
            estimate += key.size() + 9;
        }
    }
    try {
        json::Writer writer;
        // The estimate only sizes the buffer up front; too low or too high changes speed, not the
        // document.
        writer.text().reserve(estimate);
        writer.value(*this);
        return writer.take();
    } catch (const json::EncodingFailure&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace halvern
