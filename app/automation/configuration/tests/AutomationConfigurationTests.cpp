/*
 * Exercises validation, lookup, equality and the stored form of the configuration with GoogleTest.
 * Most tests start from sample(), a small configuration whose parts refer to one another, and
 * change one thing. The table-driven tests apply each change to a fresh copy, so cases never
 * affect one another. The stored-form tests build JSON text by hand and check that a document is
 * either read whole or replaced by the default.
 */
#include "app/automation/configuration/AutomationConfiguration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace halvern {
namespace {

// Only the last two bytes are set, so each n up to 65,535 gives a distinct identifier; id(258)
// puts 1 in byte 14 and 2 in byte 15.
Uuid id(int n) {
    Uuid uuid;
    uuid.bytes[15] = static_cast<std::uint8_t>(n);
    uuid.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    return uuid;
}

// Concatenates piece times times; used to build multi-byte names and keys of exact lengths.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Only the last two digits vary with n, so fingerprint(3) and fingerprint(103) are equal; every
// result is valid since digits and 'a' are hexadecimal.
std::string fingerprint(int n) {
    std::string text(64, 'a');
    text[63] = static_cast<char>('0' + n % 10);
    text[62] = static_cast<char>('0' + n / 10 % 10);
    return text;
}

// One profile, one schedule, one binding and one saved network that refer to each other.
AutomationConfiguration sample() {
    AutomationConfiguration configuration;
    AutomationProfile profile;
    profile.id = id(1);
    profile.name = "Work";
    profile.rules = {{"com.example.browser", true}, {"com.example.game", false}};
    configuration.profiles.push_back(profile);
    // Days 2 and 3 from minute 540 to 1,020, a window that does not wrap past midnight.
    configuration.schedules.push_back({id(10), true, id(1), {2, 3}, 540, 1020});
    configuration.networks.push_back({AutomationNetworkKind::wifi, id(1)});
    configuration.savedNetworks = std::vector<AutomationSavedNetwork>{{id(20), "Hotel", fingerprint(0), id(1), {}}};
    configuration.activeProfileID = id(1);
    return configuration;
}

// change edits a copy of the sample; valid is the expected result of isValid afterwards.
struct ValidityCase {
    const char* name;
    std::function<void(AutomationConfiguration&)> change;
    bool valid;
};

TEST(AutomationConfigurationValidation, EveryLimitAtAndPastItsEdge) {
    // Adds profiles until there are count; ids start at 100 plus the index, away from the sample's
    // 1, 10 and 20, so only the count can fail. profiles(33) adds ids 101 to 132.
    const auto profiles = [](std::size_t count) {
        return [count](AutomationConfiguration& c) {
            for (std::size_t i = c.profiles.size(); i < count; ++i) {
                c.profiles.push_back({id(100 + static_cast<int>(i)), "P", {}, {}, {}});
            }
        };
    };
    // Replaces the first profile's rules with count distinct keys app.0, app.1 and so on, each
    // valid.
    const auto rules = [](std::size_t count) {
        return [count](AutomationConfiguration& c) {
            c.profiles[0].rules.clear();
            for (std::size_t i = 0; i < count; ++i) {
                c.profiles[0].rules["app." + std::to_string(i)] = true;
            }
        };
    };
    // Sets the first profile's name as given, untrimmed, so blanks count toward the length.
    const auto name = [](std::string text) { return [text](AutomationConfiguration& c) { c.profiles[0].name = text; }; };
    // Leaves the first profile with this one key as its only rule.
    const auto ruleKey = [](std::string key) {
        return [key](AutomationConfiguration& c) { c.profiles[0].rules = {{key, true}}; };
    };
    // A day-cycle quota with no network, so only the byte limit is tested.
    const auto quota = [](std::int64_t bytes) {
        return [bytes](AutomationConfiguration& c) {
            c.profiles[0].quota = AutomationQuota{bytes, AutomationQuotaCycle::day, {}};
        };
    };
    // Filler schedules are disabled, on day 1, from minute 0 to 1, so each is valid and only the
    // count and the ids matter.
    const auto schedules = [](std::size_t count) {
        return [count](AutomationConfiguration& c) {
            for (std::size_t i = c.schedules.size(); i < count; ++i) {
                c.schedules.push_back({id(300 + static_cast<int>(i)), false, id(1), {1}, 0, 1});
            }
        };
    };
    // Overwrites the sample's schedule in place, keeping id 10 and profile 1, so a case tests only
    // the window fields.
    const auto window = [](std::set<std::int64_t> weekdays, std::int64_t start, std::int64_t end, bool enabled) {
        return [=](AutomationConfiguration& c) { c.schedules[0] = {id(10), enabled, id(1), weekdays, start, end}; };
    };
    // Starts from the current size, 1 in the sample, so the fillers get fingerprint(1) onward; 65
    // networks use fingerprints 0 to 64, all different, and only the count fails.
    const auto savedNetworks = [](std::size_t count) {
        return [count](AutomationConfiguration& c) {
            for (std::size_t i = c.savedNetworks->size(); i < count; ++i) {
                c.savedNetworks->push_back({id(500 + static_cast<int>(i)), "N", fingerprint(static_cast<int>(i)), {}, {}});
            }
        };
    };
    // Edits the name of the sample's saved network, whose length limit is in bytes.
    const auto networkName = [](std::string text) {
        return [text](AutomationConfiguration& c) { (*c.savedNetworks)[0].name = text; };
    };
    // Replaces the sample's fingerprint to test its length and digits.
    const auto networkFingerprint = [](std::string text) {
        return [text](AutomationConfiguration& c) { (*c.savedNetworks)[0].fingerprint = text; };
    };
    const std::string emoji = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // a family: 5 code points

    // Each case names a rule and its edge. Names are measured as stored: two spaces plus 58
    // letters is 60 characters and passes, three spaces make 61 and fail. The CR LF case is 118
    // bytes but 60 characters, since each pair is one character. Rule keys are measured in bytes,
    // quotas run from 1 to 10^15, and the allow prefix is refused only with its colon.
    const ValidityCase cases[] = {
        {"the sample", [](AutomationConfiguration&) {}, true},
        {"the default", [](AutomationConfiguration& c) { c = {}; }, true},
        {"version 2", [](AutomationConfiguration& c) { c.version = 2; }, false},
        {"32 profiles", profiles(32), true},
        {"33 profiles", profiles(33), false},
        {"two profiles share an id", [](AutomationConfiguration& c) { c.profiles.push_back(c.profiles[0]); }, false},
        {"name of 60 characters", name(std::string(60, 'x')), true},
        {"name of 61 characters", name(std::string(61, 'x')), false},
        {"name of three spaces", name("   "), false},
        {"empty name", name(""), false},
        {"blank name of tabs, line breaks and separators", name("\t\n\xE2\x80\xA8\xC2\x85\xE3\x80\x80"), false},
        {"58 letters after two spaces", name("  " + std::string(58, 'x')), true},
        {"58 letters after three spaces", name("   " + std::string(58, 'x')), false},
        {"60 emoji of several code points", name(repeated(emoji, 60)), true},
        {"61 emoji of several code points", name(repeated(emoji, 61)), false},
        {"60 CR LF pairs are 60 characters", name("a" + repeated("\r\n", 58) + "b"), true},
        {"4,095 rules", rules(4095), true},
        {"4,096 rules", rules(4096), false},
        {"rule key of 1,000 ASCII bytes", ruleKey(std::string(1000, 'k')), true},
        {"rule key of 1,001 ASCII bytes", ruleKey(std::string(1001, 'k')), false},
        {"rule key of 334 three-byte characters", ruleKey(repeated("\xE2\x82\xAC", 334)), false},
        {"rule key of 333 three-byte characters", ruleKey(repeated("\xE2\x82\xAC", 333)), true},
        {"empty rule key", ruleKey(""), false},
        {"the all-traffic pause marker", ruleKey("com.tovesmark.halvern.all-traffic-pause"), false},
        {"the deny-unknown marker", ruleKey("com.tovesmark.halvern.deny-unknown"), false},
        {"the allow prefix alone", ruleKey("halvern.allow:"), false},
        {"a key after the allow prefix", ruleKey("halvern.allow:com.example"), false},
        {"the allow prefix without its colon", ruleKey("halvern.allow"), true},
        {"quota of 1 byte", quota(1), true},
        {"quota of 10^15 bytes", quota(1'000'000'000'000'000), true},
        {"quota of 10^15 + 1 bytes", quota(1'000'000'000'000'001), false},
        {"quota of 0 bytes", quota(0), false},
        {"negative quota", quota(-5), false},
        {"64 schedules", schedules(64), true},
        {"65 schedules", schedules(65), false},
        {"two schedules share an id",
         [](AutomationConfiguration& c) { c.schedules.push_back(c.schedules[0]); }, false},
        {"schedule from 1,439 to 0", window({1}, 1439, 0, true), true},
        {"schedule of equal start and end", window({1}, 600, 600, true), false},
        {"disabled schedule of equal start and end", window({1}, 600, 600, false), false},
        {"schedule ending at 1,440", window({1}, 0, 1440, true), false},
        {"schedule starting at -1", window({1}, -1, 10, true), false},
        {"weekdays {0}", window({0}, 0, 10, true), false},
        {"weekdays {8}", window({8}, 0, 10, true), false},
        {"no weekdays", window({}, 0, 10, true), false},
        {"weekdays 1 to 7", window({1, 2, 3, 4, 5, 6, 7}, 0, 10, true), true},
        {"disabled schedule of a deleted profile",
         [](AutomationConfiguration& c) {
             // A disabled schedule is still checked for its profile, so pointing it at a missing
             // one makes the configuration invalid.
             c.schedules[0].enabled = false;
             c.schedules[0].profileID = id(99);
         },
         false},
        {"four bindings of four kinds",
         [](AutomationConfiguration& c) {
             // Four bindings, one per kind, is the most allowed, since no two may share a kind.
             c.networks.clear();
             for (const auto kind : allNetworkKinds) {
                 c.networks.push_back({kind, id(1)});
             }
         },
         true},
        {"two bindings of one kind",
         [](AutomationConfiguration& c) { c.networks.push_back({AutomationNetworkKind::wifi, id(1)}); }, false},
        {"binding of a missing profile", [](AutomationConfiguration& c) { c.networks[0].profileID = id(99); }, false},
        {"active profile missing", [](AutomationConfiguration& c) { c.activeProfileID = id(99); }, false},
        {"64 saved networks", savedNetworks(64), true},
        {"65 saved networks", savedNetworks(65), false},
        {"two saved networks share an id",
         [](AutomationConfiguration& c) {
             // The copy gets a new fingerprint so that only the shared id can make it invalid.
             auto copy = (*c.savedNetworks)[0];
             copy.fingerprint = fingerprint(7);
             c.savedNetworks->push_back(copy);
         },
         false},
        {"two saved networks share a fingerprint",
         [](AutomationConfiguration& c) { c.savedNetworks->push_back({id(21), "Other", fingerprint(0), {}, {}}); },
         false},
        {"saved-network name of 128 bytes", networkName(std::string(128, 'n')), true},
        {"saved-network name of 129 bytes", networkName(std::string(129, 'n')), false},
        {"empty saved-network name", networkName(""), false},
        {"upper-case fingerprint", networkFingerprint(std::string(64, 'A')), false},
        {"fingerprint of 63 digits", networkFingerprint(std::string(63, 'a')), false},
        {"fingerprint of 65 digits", networkFingerprint(std::string(65, 'a')), false},
        {"fingerprint with a g", networkFingerprint(std::string(63, 'a') + "g"), false},
        {"saved network of a missing profile",
         [](AutomationConfiguration& c) { (*c.savedNetworks)[0].profileID = id(99); }, false},
        {"quota on a saved network",
         [](AutomationConfiguration& c) {
             // id(20) is the sample's saved network, so the quota's network reference resolves.
             c.profiles[0].quota = AutomationQuota{10, AutomationQuotaCycle::week, id(20)};
         },
         true},
        {"quota on a network while none are saved",
         [](AutomationConfiguration& c) {
             // With savedNetworks absent, no quota network id can resolve.
             c.savedNetworks.reset();
             c.profiles[0].quota = AutomationQuota{10, AutomationQuotaCycle::week, id(20)};
         },
         false},
        {"quota on a network not saved",
         [](AutomationConfiguration& c) {
             c.profiles[0].quota = AutomationQuota{10, AutomationQuotaCycle::week, id(21)};
         },
         false},
    };
    // Each case starts from a fresh sample; its name is printed on a mismatch.
    for (const auto& testCase : cases) {
        auto configuration = sample();
        testCase.change(configuration);
        EXPECT_EQ(configuration.isValid(), testCase.valid) << testCase.name;
    }
}

// The profile alone passes with a quota on network 9, which exists nowhere, because the profile
// check leaves that reference to the configuration check; its name with blanks on both ends also
// passes.
TEST(AutomationConfigurationValidation, ProfileAloneIgnoresItsQuotaNetwork) {
    AutomationProfile profile{id(1), "  Trimmed  ", std::nullopt, {}, AutomationQuota{5, AutomationQuotaCycle::day, id(9)}};
    EXPECT_TRUE(profile.isValid());
    EXPECT_EQ(trimmedProfileName("\t Hotel \n"), "Hotel");
}

TEST(AutomationConfigurationLookup, ProfileByIdentifier) {
    const auto configuration = sample();
    // No identifier and an unknown identifier both give null; only id(1) finds the sample's
    // profile.
    EXPECT_EQ(configuration.profile(std::nullopt), nullptr);
    EXPECT_EQ(configuration.profile(id(2)), nullptr);
    ASSERT_NE(configuration.profile(id(1)), nullptr);
    EXPECT_EQ(configuration.profile(id(1))->name, "Work");
}

// Equality compares every field: an absent optional differs from false, an absent list from an
// empty one, and the same schedules in another order differ. The absent and empty saved lists
// still agree on validity.
TEST(AutomationConfigurationEquality, AbsentDiffersFromEmptyAndFalseAndOrderCountsOnlyInLists) {
    auto a = sample();
    auto b = sample();
    EXPECT_EQ(a, b);
    b.remembersWiFi = false;
    EXPECT_NE(a, b);
    b = a;
    a.savedNetworks.reset();
    b.savedNetworks = std::vector<AutomationSavedNetwork>{};
    EXPECT_NE(a, b);
    EXPECT_EQ(a.isValid(), b.isValid());
    b = a;
    b.schedules.push_back({id(11), true, id(1), {4}, 0, 30});
    // a gets the new schedule first and b last: the same contents in a different order.
    a.schedules.insert(a.schedules.begin(), b.schedules[1]);
    EXPECT_NE(a, b);
    // A name in another normal form is the same name.
    a = sample();
    b = sample();
    a.profiles[0].name = "Caf\xC3\xA9";
    b.profiles[0].name = "Cafe\xCC\x81";
    EXPECT_EQ(a, b);
}

// Copies the text's characters as bytes for the decoding entry points.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(AutomationConfigurationStoredForm, RoundTripsAndWritesUpperCaseIdentifiers) {
    auto configuration = sample();
    configuration.profiles[0].quota = AutomationQuota{1000, AutomationQuotaCycle::month, id(20)};
    configuration.profiles[0].allowsNewApplications = false;
    configuration.remembersWiFi = true;
    configuration.disableOnUnassignedNetwork = false;
    (*configuration.savedNetworks)[0].controlEnabled = false;
    // Changing the profile id means every reference to it must be repointed; otherwise the decoded
    // document would fail isValid, decodedOrDefault would return the default, and the final
    // equality would fail.
    configuration.profiles[0].id.bytes[0] = 0xAB;
    configuration.schedules[0].profileID = configuration.profiles[0].id;
    configuration.networks[0].profileID = configuration.profiles[0].id;
    (*configuration.savedNetworks)[0].profileID = configuration.profiles[0].id;
    configuration.activeProfileID = configuration.profiles[0].id;
    const auto document = configuration.encoded();
    ASSERT_TRUE(document);
    // The id's first byte 0xAB must appear as upper-case AB in the written text.
    EXPECT_NE(document->find("AB000000-"), std::string::npos);
    EXPECT_NE(document->find("\"cycle\":\"month\""), std::string::npos);
    EXPECT_NE(document->find("\"kind\":\"wifi\""), std::string::npos);
    // Equal only if the document decodes, passes validation and brings back every field, optional
    // ones included.
    EXPECT_EQ(AutomationConfiguration::decodedOrDefault(bytes(*document)), configuration);
}

TEST(AutomationConfigurationStoredForm, DocumentsReadWholeOrNotAtAll) {
    // The profile id is written in lower-case hexadecimal, which the first case expects to decode.
    const std::string profile = R"({"id":"ab000000-0000-0000-0000-000000000001","name":"Work","rules":{"a":true}})";
    const auto document = [&](std::string members) {
        return R"({"version":1,"profiles":[)" + profile + R"(],"schedules":[],"networks":[])" + members + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // The replace cases edit the readable document. One puts a quota with cycle year before the
    // rules key. The other finds true followed by a brace, the rule value rather than
    // automaticSelection, and changes it to 1. Version 1.0 is expected readable, version 2 not.
    const Case cases[] = {
        {"without the four optional keys", document(R"(,"automaticSelection":true,"manualPaused":false)"), true},
        {"without automaticSelection", document(R"(,"manualPaused":false)"), false},
        {"without manualPaused", document(R"(,"automaticSelection":false)"), false},
        {"version 2", R"({"version":2,"profiles":[],"schedules":[],"networks":[],"automaticSelection":false,"manualPaused":false})", false},
        {"version 1.0", R"({"version":1.0,"profiles":[],"schedules":[],"networks":[],"automaticSelection":false,"manualPaused":false})", true},
        {"unknown cycle",
         document(R"(,"automaticSelection":true,"manualPaused":false)").replace(
             document(R"(,"automaticSelection":true,"manualPaused":false)").find(R"("rules")"), 7,
             R"("quota":{"bytes":5,"cycle":"year"},"rules")"),
         false},
        {"rule that is not a Boolean", document(R"(,"automaticSelection":true,"manualPaused":false)").replace(
                                           document(R"(,"automaticSelection":true,"manualPaused":false)").find("true}"),
                                           4, "1"),
         false},
        {"remembersWiFi of the wrong type", document(R"(,"automaticSelection":true,"manualPaused":false,"remembersWiFi":"yes")"), false},
        {"an active profile that does not exist",
         document(R"(,"automaticSelection":true,"manualPaused":false,"activeProfileID":"AB000000-0000-0000-0000-000000000002")"),
         false},
        {"not JSON", "{", false},
    };
    // Each unreadable document must also give exactly the default through decodedOrDefault.
    for (const auto& testCase : cases) {
        const auto data = bytes(testCase.text);
        EXPECT_EQ(AutomationConfiguration::decoded(data).has_value(), testCase.readable) << testCase.name;
        if (!testCase.readable) {
            EXPECT_EQ(AutomationConfiguration::decodedOrDefault(data), AutomationConfiguration{}) << testCase.name;
        }
    }
    // The first document omits every optional key, so each optional field reads as absent rather
    // than false.
    const auto read = AutomationConfiguration::decoded(bytes(cases[0].text));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->savedNetworks);
    EXPECT_FALSE(read->remembersWiFi);
    EXPECT_FALSE(read->disableOnUnassignedNetwork);
    EXPECT_FALSE(read->activeProfileID);
    EXPECT_EQ(AutomationConfiguration::decodedOrDefault(std::nullopt), AutomationConfiguration{});
}

// Pads a small valid document with trailing blanks to exactly the limit. That size is read, and
// one more blank makes decoded refuse it before parsing.
TEST(AutomationConfigurationStoredForm, DocumentOfTwoMillionBytesIsReadAndOneMoreIsNot) {
    const std::string head = R"({"version":1,"profiles":[],"schedules":[],"networks":[],"automaticSelection":true,"manualPaused":false})";
    // Padding of blanks after the document keeps it valid JSON.
    std::string text = head + std::string(maximumConfigurationDocumentBytes - head.size(), ' ');
    ASSERT_EQ(text.size(), 2'000'000u);
    const auto exact = AutomationConfiguration::decoded(bytes(text));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->automaticSelection);
    text.push_back(' ');
    EXPECT_FALSE(AutomationConfiguration::decoded(bytes(text)));
}

} // namespace
} // namespace halvern
