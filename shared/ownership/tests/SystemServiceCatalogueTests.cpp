/*
 * Tests the system service catalogue. systemServiceOwner maps a signing identifier to a group or
 * service identifier, and for some entries the answer depends on whether an application owner is
 * given. Its data comes from an embedded tab-separated table with "pair" rows and fixed-list rows.
 * Other tests cover isSystemServiceIdentifier, how preferredAuditToken chooses between two tokens,
 * and how isDedicatedICloudEndpoint matches host names.
 */
#include "shared/ownership/EmbeddedData.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace halvern {
namespace {

const ApplicationOwner someOwner{"com.example.editor", "/Applications/Editor.app"};

TEST(SystemServiceCatalogue, AnswersFromThePairTableAndTheFixedList) {
    struct Case {
        const char* signingIdentifier;
        std::optional<std::string_view> withoutOwner;
        std::optional<std::string_view> withOwner;
    };
    // Most identifiers give the same answer with or without an owner, but com.apple.nsurlsessiond
    // answers only without one. Lookups are exact: a different case, an extra suffix, a bare short
    // name or the empty string finds nothing.
    const Case cases[] = {
        {"com.apple.trustd", "com.tovesmark.halvern.system.security",
         "com.tovesmark.halvern.system.security"},
        {"com.apple.softwareupdated", "com.tovesmark.halvern.system.software-update",
         "com.tovesmark.halvern.system.software-update"},
        {"com.apple.wifi.WiFiAgent", "com.apple.wifi.WiFiAgent", "com.apple.wifi.WiFiAgent"},
        {"com.apple.wifivelocityd", "com.apple.wifi.WiFiAgent", "com.apple.wifi.WiFiAgent"},
        {"com.apple.airport.airportd", "com.apple.wifi.WiFiAgent", "com.apple.wifi.WiFiAgent"},
        {"com.apple.nsurlsessiond", "com.tovesmark.halvern.system.cloud-sync", std::nullopt},
        {"com.tovesmark.halvern.diagnostic.filter-audit", "com.tovesmark.halvern", "com.tovesmark.halvern"},
        {"com.apple.Family-Settings.extension", "com.apple.familycircled", "com.apple.familycircled"},
        {"com.apple.WalletSettingsExtension", "com.halvern.service.wallet", "com.halvern.service.wallet"},
        {"com.adobe.CCXProcess", "com.tovesmark.halvern.category.adobe-creative-cloud-services",
         "com.tovesmark.halvern.category.adobe-creative-cloud-services"},
        {"com.apple.rapportd", "com.tovesmark.halvern.system.network-shares-continuity",
         "com.tovesmark.halvern.system.network-shares-continuity"},
        {"COM.APPLE.TRUSTD", std::nullopt, std::nullopt},
        {"com.apple.trustd.helper", std::nullopt, std::nullopt},
        {"trustd", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemServiceOwner(c.signingIdentifier), c.withoutOwner) << c.signingIdentifier;
        EXPECT_EQ(systemServiceOwner(c.signingIdentifier, someOwner), c.withOwner) << c.signingIdentifier;
    }
}

TEST(SystemServiceCatalogue, HoldsItsFullTables) {
    // Lookups rely on every signing identifier being listed once, in one of the two pieces.
    std::set<std::string> identifiers;
    std::size_t pairs = 0, list = 0;
    // The table is read line by line, skipping blank lines and lines starting with '#'. The first
    // tab-separated column is the kind and the second is the signing identifier. Any kind other
    // than "pair" counts toward the list.
    std::istringstream rows{std::string(embedded::systemServiceCatalogue)};
    for (std::string row; std::getline(rows, row);) {
        if (row.empty() || row.front() == '#') {
            continue;
        }
        std::istringstream columns(row);
        std::string kind, identifier;
        std::getline(columns, kind, '\t');
        std::getline(columns, identifier, '\t');
        (kind == "pair" ? pairs : list) += 1;
        identifiers.insert(identifier);
    }
    EXPECT_EQ(pairs, 45u);
    EXPECT_EQ(list, 113u);
    // 45 pairs plus 113 list rows gives 158 rows, and 158 distinct identifiers shows no identifier
    // is listed twice.
    EXPECT_EQ(identifiers.size(), 158u);

    EXPECT_EQ(systemServiceOwnerPairs().size(), 45u);
    EXPECT_EQ(systemServiceOwnerPairs().at("com.adobe.AdobeIPCBroker"),
              "com.tovesmark.halvern.category.adobe-creative-cloud-services");

    // Collects the groups named by pair values under the system prefix, then adds one member's
    // group for each list group; together they must come to 21.
    std::set<std::string> groups;
    for (const auto& [member, group] : systemServiceOwnerPairs()) {
        if (group.starts_with("com.tovesmark.halvern.system.")) {
            groups.insert(group);
        }
    }
    // Each of the list's groups by one member; together with the pairs they make all 21 groups.
    for (const char* member :
         {"com.apple.rtcreportingd", "com.apple.transparencyd", "com.apple.ssh",
          "com.apple.WebKit.Networking", "com.apple.privatecloudcomputed", "com.apple.netbiosd",
          "com.apple.replicatord", "com.apple.findmy", "com.apple.Notes", "com.apple.akd",
          "com.apple.commerce", "com.apple.nsurlsessiond", "com.apple.accessoryupdaterd"}) {
        const auto group = systemServiceOwner(member);
        ASSERT_TRUE(group) << member;
        groups.insert(std::string(*group));
    }
    EXPECT_EQ(groups.size(), 21u);
}

// The application groups and publishes by the same list the extension files processes by.
TEST(SystemServiceCatalogue, ListsItsFixedListInOrderAndKnowsItsServiceIdentifiers) {
    const auto& list = systemServiceOwnerList();
    ASSERT_EQ(list.size(), 113u);
    EXPECT_EQ(list.front().signingIdentifier, "com.apple.wifi.WiFiAgent");
    EXPECT_EQ(list.back().signingIdentifier, "com.adobe.CCXProcess");
    for (const auto& entry : list) {
        // The single entry flagged onlyWithoutOwner must answer nullopt when an owner is given,
        // and every other entry returns its own service identifier.
        const auto expected = entry.onlyWithoutOwner ? std::nullopt : std::optional(entry.serviceIdentifier);
        EXPECT_EQ(systemServiceOwner(entry.signingIdentifier, ApplicationOwner{"com.example.owner", "/A.app"}),
                  expected)
            << entry.signingIdentifier;
        EXPECT_TRUE(isSystemServiceIdentifier(entry.serviceIdentifier)) << entry.serviceIdentifier;
    }
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& entry) { return entry.onlyWithoutOwner; }), 1);
    EXPECT_TRUE(isSystemServiceIdentifier("com.halvern.service.wallet"));
    EXPECT_TRUE(isSystemServiceIdentifier("com.tovesmark.halvern"));
    // A signing identifier is not a service identifier, and a name shaped like one but absent from
    // the catalogue is rejected.
    EXPECT_FALSE(isSystemServiceIdentifier("com.apple.trustd"));
    EXPECT_FALSE(isSystemServiceIdentifier("com.halvern.service.cloud-sync"));
}

TEST(SystemServiceCatalogue, PreferredAuditTokenTakesTheFirstOfExactly32Bytes) {
    const std::vector<std::uint8_t> a(32, 1), p(32, 2), short_(31, 3), long_(33, 4), none;
    using Token = std::optional<std::vector<std::uint8_t>>;
    // The first argument wins when it is exactly 32 bytes; otherwise the second is used if it is
    // exactly 32 bytes.
    EXPECT_EQ(preferredAuditToken(a, p), a);
    EXPECT_EQ(preferredAuditToken(short_, p), p);
    EXPECT_EQ(preferredAuditToken(std::nullopt, p), p);
    // A first argument of the wrong length with a second that is empty or of the wrong length
    // gives no token; neither is cut down or padded.
    EXPECT_EQ(preferredAuditToken(long_, none), Token());
    EXPECT_EQ(preferredAuditToken(none, long_), Token());
    EXPECT_EQ(preferredAuditToken(std::nullopt, std::nullopt), Token());
}

TEST(SystemServiceCatalogue, DedicatedCloudEndpoints) {
    struct Case {
        std::optional<std::string> host;
        bool endpoint;
    };
    // Matching ignores case and allows one trailing dot but not two. It rejects empty labels,
    // underscores, spaces, and hosts that only share the suffix inside a label or put it before
    // another domain. Some names under the domain, such as gateway, mask and metrics, are left
    // out, while gateway2 is not. Storage hosts need the icl- prefix, an accepted region code and
    // exactly five digits. A 300-character label is accepted, but extra characters after the
    // storage suffix are not.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {".", false},
        {"icloud.com", true},
        {"p42-content.icloud.com", true},
        {"cvws.icloud-content.com", true},
        {"CVWS.ICLOUD-CONTENT.COM", true},
        {"cvws.icloud-content.com.", true},
        {"cvws.icloud-content.com..", false},
        {".icloud.com", false},
        {"a..icloud.com", false},
        {"www.icloud.com.cn", true},
        {"icloud.apple.com", true},
        {"api.apple-cloudkit.com", true},
        {"myicloud.com", false},
        {"icloud.com.evil.example", false},
        {"apple.com", false},
        {"gateway.icloud.com", false},
        {"mask.icloud.com", false},
        {"metrics.icloud.com", false},
        {"gateway2.icloud.com", true},
        {"icl-eu-00042.upload.storage.googleapis.com", true},
        {"icl-ap-12345.download.storage.googleapis.com", true},
        {"ICL-US-12345.DOWNLOAD.STORAGE.GOOGLEAPIS.COM", true},
        {"icl-us-1234.download.storage.googleapis.com", false},
        {"icl-us-123456.download.storage.googleapis.com", false},
        {"icl-sa-12345.download.storage.googleapis.com", false},
        {"icl-us-12345.download.storage.googleapis.com.evil.example", false},
        {"x.icl-us-12345.download.storage.googleapis.com", false},
        {"bucket.storage.googleapis.com", false},
        {"my_host.icloud.com", false},
        {"my host.icloud.com", false},
        {"caf\xC3\xA9.icloud.com", false},
        {"\xE2\x84\xAA.icloud.com", true}, // KELVIN SIGN lower-cases to "k"
        {std::string(300, 'a') + ".icloud.com", true},
        {"icl-us-12345.download.storage.googleapis.com" + std::string(300, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isDedicatedICloudEndpoint(c.host), c.endpoint) << c.host.value_or("(none)");
    }
}

} // namespace
} // namespace halvern
