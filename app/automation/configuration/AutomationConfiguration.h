#pragma once

#include "foundation/Record.h"
#include "foundation/Uuid.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// The user's automation wishes as one plain value: profiles of per-application rules with optional
// data quotas, weekly schedules, network-kind bindings, saved Wi-Fi networks and a few switches. It
// is copied, compared and replaced whole; nothing in it refers to live objects, so it may be read on
// any thread.
namespace halvern {

enum class AutomationQuotaCycle { day, week, month };
std::string_view toText(AutomationQuotaCycle cycle);
std::optional<AutomationQuotaCycle> quotaCycleFromText(std::string_view text);

// The state of the governing profile's quota. Not stored.
enum class AutomationQuotaState { none, warning, reached };
std::string_view toText(AutomationQuotaState state);

enum class AutomationNetworkKind { constrained, metered, wifi, ethernet };
std::string_view toText(AutomationNetworkKind kind);
std::optional<AutomationNetworkKind> networkKindFromText(std::string_view text);
// Every kind, in the order in which the decision tries them.
inline constexpr AutomationNetworkKind allNetworkKinds[] = {
    AutomationNetworkKind::constrained, AutomationNetworkKind::metered, AutomationNetworkKind::wifi,
    AutomationNetworkKind::ethernet};

// Limits of the configuration and of what the content filter can take.
inline constexpr std::size_t maximumProfiles = 32;
inline constexpr std::size_t maximumSchedules = 64;
inline constexpr std::size_t maximumNetworkBindings = 4;
inline constexpr std::size_t maximumSavedNetworks = 64;
inline constexpr std::size_t maximumProfileRules = 4095;
inline constexpr std::size_t maximumProfileNameCharacters = 60;
inline constexpr std::size_t maximumRuleKeyBytes = 1000;
inline constexpr std::size_t maximumSavedNetworkNameBytes = 128;
inline constexpr std::int64_t maximumQuotaBytes = 1'000'000'000'000'000;
inline constexpr std::int64_t lastMinuteOfDay = 1439;
// The stored document is never larger than this, and a larger one is not read.
inline constexpr std::size_t maximumConfigurationDocumentBytes = 2'000'000;

// The standard defaults key of the stored document (JSON as data).
inline constexpr const char* automationConfigurationKey = "halvern.automation.v1";

struct AutomationQuota {
    // The limit per cycle, 1 to 10^15.
    std::int64_t bytes = 0;
    AutomationQuotaCycle cycle = AutomationQuotaCycle::day;
    // When present the quota counts and applies only on this saved network.
    std::optional<Uuid> networkID;

    auto fields() const { return std::tie(bytes, cycle, networkID); }
    friend bool operator==(const AutomationQuota& a, const AutomationQuota& b) { return sameFields(a, b); }
};

struct AutomationProfile {
    Uuid id;
    // At most 60 characters as stored, not blank once trimmed.
    std::string name;
    // Whether applications the rules do not name are allowed; absent counts as allowed.
    std::optional<bool> allowsNewApplications;
    // Rule identifier to allowed (true) or blocked (false); at most 4,095 entries.
    std::map<std::string, bool> rules;
    std::optional<AutomationQuota> quota;

    // The rules of one profile alone: name, rules, quota limit (not the quota's network).
    bool isValid() const;

    auto fields() const { return std::tie(id, name, allowsNewApplications, rules, quota); }
    friend bool operator==(const AutomationProfile& a, const AutomationProfile& b) { return sameFields(a, b); }
};

struct AutomationSchedule {
    Uuid id;
    // A disabled schedule never matches but is still validated and stored.
    bool enabled = true;
    Uuid profileID;
    // Days on which the window starts: 1 Sunday ... 7 Saturday.
    std::set<std::int64_t> weekdays;
    // Minutes after midnight, 0 to 1,439; an end before the start runs over midnight.
    std::int64_t startMinute = 0;
    std::int64_t endMinute = 0;

    auto fields() const { return std::tie(id, enabled, profileID, weekdays, startMinute, endMinute); }
    friend bool operator==(const AutomationSchedule& a, const AutomationSchedule& b) { return sameFields(a, b); }
};

struct AutomationNetworkBinding {
    AutomationNetworkKind kind = AutomationNetworkKind::wifi;
    Uuid profileID;

    auto fields() const { return std::tie(kind, profileID); }
    friend bool operator==(const AutomationNetworkBinding& a, const AutomationNetworkBinding& b) {
        return sameFields(a, b);
    }
};

struct AutomationSavedNetwork {
    Uuid id;
    // 1 to 128 bytes of UTF-8.
    std::string name;
    // 64 lower-case hexadecimal digits: the SHA-256 of the network's SSID bytes.
    std::string fingerprint;
    std::optional<Uuid> profileID;
    // false: traffic control is off on this network; true or absent: normal.
    std::optional<bool> controlEnabled;

    auto fields() const { return std::tie(id, name, fingerprint, profileID, controlEnabled); }
    friend bool operator==(const AutomationSavedNetwork& a, const AutomationSavedNetwork& b) {
        return sameFields(a, b);
    }
};

struct AutomationConfiguration {
    std::int64_t version = 1;
    std::vector<AutomationProfile> profiles;
    // The first matching enabled schedule wins, so the order matters.
    std::vector<AutomationSchedule> schedules;
    std::vector<AutomationNetworkBinding> networks;
    bool automaticSelection = false;
    bool manualPaused = false;
    std::optional<Uuid> activeProfileID;
    // Absent is the same as empty, except to equality.
    std::optional<std::vector<AutomationSavedNetwork>> savedNetworks;
    std::optional<bool> remembersWiFi;
    std::optional<bool> disableOnUnassignedNetwork;

    // Every rule of the configuration and of its profiles, checked in linear time.
    bool isValid() const;

    // The first profile with the identifier; null when none has it or no identifier is given. The
    // pointer is good until the configuration changes.
    const AutomationProfile* profile(const std::optional<Uuid>& identifier) const;

    // The stored document read whole or not at all: the configuration when `data` decodes and is valid,
    // else the default configuration. Data over 2,000,000 bytes is not decoded.
    static AutomationConfiguration decodedOrDefault(const std::optional<std::vector<std::uint8_t>>& data);
    // The same, telling an unusable document (nothing) apart from a usable one.
    static std::optional<AutomationConfiguration> decoded(std::span<const std::uint8_t> data);
    // The JSON document; nothing when it cannot be written.
    std::optional<std::string> encoded() const;

    auto fields() const {
        return std::tie(version, profiles, schedules, networks, automaticSelection, manualPaused, activeProfileID,
                        savedNetworks, remembersWiFi, disableOnUnassignedNetwork);
    }
    friend bool operator==(const AutomationConfiguration& a, const AutomationConfiguration& b) {
        return sameFields(a, b);
    }
};

// Whether a text may be a profile's rule key: 1 to 1,000 bytes and not one of the markers of the
// published rule list.
bool isValidRuleKey(std::string_view key);

// A profile name as the editing operations store it: white space and line breaks trimmed from both ends.
std::string trimmedProfileName(std::string_view name);

} // namespace halvern
