/*
 * Checks SavedWiFiReader against FakeWiFiClient, whose interface, SSID bytes and status each test
 * sets directly. The tests cover the 1-to-32-byte rule, hex names for bytes that are no text, the
 * authorisation gate and the status texts in both languages. LanguageScope switches the shared
 * interface language and puts it back, so a language chosen in one case does not carry into later
 * ones.
 */
#include "app/automation/wifi/SavedWiFiReader.h"
#include "app/localization/L10n.h"
#include "app/platform/wifi/FakeWiFiClient.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvern {
namespace {

using app::FakeWiFiClient;
using app::LocationAuthorizationStatus;

// Each char of the text becomes one byte, so "Hotel" gives 5 bytes.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

class LanguageScope {
public:
    // Records the current language before switching; the destructor restores it.
    explicit LanguageScope(HalvernLanguage language) : previous(L10n::State::shared().language()) {
        L10n::State::shared().setLanguage(language);
    }
    ~LanguageScope() { L10n::State::shared().setLanguage(previous); }

private:
    HalvernLanguage previous;
};

TEST(SavedWiFiReader, ReadsNameAndFingerprintOfOneTo32Bytes) {
    auto client = std::make_shared<FakeWiFiClient>();
    SavedWiFiReader reader(client);

    // A reading right after associate shows that the fake's starting status already allows
    // reading.
    client->associate(bytesOf("Hotel"));
    auto reading = reader.currentNetwork();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->name, "Hotel");
    // This is the same digest the NetworkManager test expects for the same bytes.
    EXPECT_EQ(reading->fingerprint, "509b3c4e5dad347d7d5fa440fc03e800e196e15eed6f3aa884534b65e8da0c24");
    EXPECT_EQ(reader.currentNetwork(), reading) << "the same network reads the same";

    struct Case {
        std::size_t length;
        bool read;
    };
    // The lengths probe both ends: 1 and 32 are read, while 0 and 33 are not.
    for (auto [length, read] : {Case{1, true}, Case{32, true}, Case{33, false}, Case{0, false}}) {
        client->associate(std::vector<std::uint8_t>(length, 'x'));
        auto result = reader.currentNetwork();
        EXPECT_EQ(result.has_value(), read) << length;
        if (result) {
            // Only the fingerprint's form is checked here: 64 lowercase hexadecimal characters.
            EXPECT_EQ(result->fingerprint.size(), 64u);
            EXPECT_TRUE(std::all_of(result->fingerprint.begin(), result->fingerprint.end(),
                                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
        }
    }
}

TEST(SavedWiFiReader, NamesBytesThatAreNoTextInHexadecimal) {
    auto client = std::make_shared<FakeWiFiClient>();
    SavedWiFiReader reader(client);
    client->associate({0xff, 0xfe, 'a', 'b'});

    auto reading = reader.currentNetwork();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->name, "fffe6162");
    EXPECT_EQ(reading->fingerprint, "637b9be23c81d48d8aec78833e49e60df23c082c0b48c80b419edc68ad89787d");
}

TEST(SavedWiFiReader, ReadsNothingWithoutInterfaceSsidOrAuthorisationAlways) {
    auto client = std::make_shared<FakeWiFiClient>();
    SavedWiFiReader reader(client);
    EXPECT_FALSE(reader.currentNetwork()) << "no interface";

    // An interface with no SSID bytes counts as not associated.
    client->setInterface(app::WiFiInterface{});
    EXPECT_FALSE(reader.currentNetwork()) << "not associated";

    client->associate(bytesOf("Hotel"));
    // Every status but authorizedAlways, authorizedWhenInUse included, hides the network even
    // while associated.
    for (auto status : {LocationAuthorizationStatus::notDetermined, LocationAuthorizationStatus::restricted,
                        LocationAuthorizationStatus::denied, LocationAuthorizationStatus::authorizedWhenInUse}) {
        client->setAuthorizationStatus(status);
        EXPECT_FALSE(reader.currentNetwork()) << static_cast<int>(status);
    }
}

TEST(SavedWiFiReader, AuthorisationTextsFollowTheLanguage) {
    struct Case {
        LocationAuthorizationStatus status;
        const char* english;
        const char* russian;
    };
    // restricted and denied share one text. authorizedWhenInUse has no case of its own in the
    // reader, so it gets the fallback text.
    const Case cases[] = {
        {LocationAuthorizationStatus::restricted, "The Wi-Fi name is unavailable (NetworkManager does not answer); selection by network type is available",
         "Имя Wi-Fi недоступно (NetworkManager не отвечает); выбор по типам сети доступен"},
        {LocationAuthorizationStatus::denied, "The Wi-Fi name is unavailable (NetworkManager does not answer); selection by network type is available",
         "Имя Wi-Fi недоступно (NetworkManager не отвечает); выбор по типам сети доступен"},
        {LocationAuthorizationStatus::notDetermined, "The Wi-Fi name will be read from NetworkManager",
         "Имя Wi-Fi будет прочитано из NetworkManager"},
        {LocationAuthorizationStatus::authorizedAlways, "Wi-Fi recognition permission granted",
         "Разрешение на распознавание Wi-Fi получено"},
        {LocationAuthorizationStatus::authorizedWhenInUse, "Wi-Fi name unavailable", "Имя Wi-Fi недоступно"},
    };
    auto client = std::make_shared<FakeWiFiClient>();
    SavedWiFiReader reader(client);
    for (const auto& testCase : cases) {
        client->setAuthorizationStatus(testCase.status);
        {
            LanguageScope english(HalvernLanguage::english);
            EXPECT_EQ(reader.authorizationStatusText(), testCase.english);
        }
        LanguageScope russian(HalvernLanguage::russian);
        EXPECT_EQ(reader.authorizationStatusText(), testCase.russian);
    }
}

} // namespace
} // namespace halvern
