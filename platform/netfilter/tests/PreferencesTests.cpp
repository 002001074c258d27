/*
 * Checks how FilterManager and TransparentProxyManager save to and load from their files in the
 * state folder under a temporary root. The tests use blocking waits on the managers' completion
 * callbacks.
 */
#include "platform/netfilter/FilterManager.h"
#include "platform/netfilter/TransparentProxyManager.h"
#include "platform/paths/Paths.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

namespace halvern::netfilter {
namespace {

namespace fs = std::filesystem;

// Turns a call that finishes through a completion into a blocking one. The promise receives the
// completion's error, and the test waits for it, up to 30 seconds before flagging a failure.
std::optional<PreferencesError> wait(const std::function<void(PreferencesCompletion)>& operation) {
    std::promise<std::optional<PreferencesError>> done;
    operation([&](std::optional<PreferencesError> error) { done.set_value(std::move(error)); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(FilterManagerPreferences, LoadsWhatWasSavedAndReportsAFileItCannotRead) {
    testing::TemporaryRoot root;
    FilterManager manager;
    // Nothing saved yet: no configuration, and no error.
    EXPECT_FALSE(wait([&](auto done) { manager.loadFromPreferences(done); }));
    // With no file, loading keeps the default values.
    EXPECT_EQ(manager.values(), FilterManagerValues{});

    FilterManagerValues values;
    values.providerConfiguration = FilterProviderConfiguration{"com.example.filter", true, false, {{"k", 1}}};
    values.localizedDescription = "Example";
    values.enabled = true;
    manager.setValues(values);
    // A second, fresh manager loads what the first one saved, so the values must come back equal
    // after a trip through the file.
    EXPECT_FALSE(wait([&](auto done) { manager.saveToPreferences(done); }));
    FilterManager other;
    EXPECT_FALSE(wait([&](auto done) { other.loadFromPreferences(done); }));
    EXPECT_EQ(other.values(), values);

    // Unparseable text makes the load report an error, and the manager keeps the values it loaded
    // before.
    write(paths::filterConfigurationFile(), "{not json");
    EXPECT_TRUE(wait([&](auto done) { other.loadFromPreferences(done); }));
    EXPECT_EQ(other.values(), values);
}

TEST(TransparentProxyPreferences, ListsTheSavedConfigurationsAndSavesOnlyTheEnabledFlagOfOne) {
    testing::TemporaryRoot root;
    const auto file = paths::stateFolder() / "transparent-proxy-configurations.json";
    const auto load = [] {
        std::promise<std::pair<std::vector<std::shared_ptr<TransparentProxyManager>>, bool>> done;
        TransparentProxyManager::loadAllFromPreferences([&](auto managers, auto error) {
            done.set_value({std::move(managers), error.has_value()});
        });
        return done.get_future().get();
    };
    EXPECT_EQ(load().first.size(), 0u);
    EXPECT_FALSE(load().second);
    // A JSON object, an array holding a non-object, and text that is not JSON are each reported as
    // a load error.
    for (const std::string text : {"{}", "[1]", "not json"}) {
        write(file, text);
        EXPECT_TRUE(load().second) << text;
    }
    // The unknown key "other" and the second entry, which has no description, must survive the
    // save. That entry reads back with an empty description.
    write(file, R"([{"localizedDescription":"A","enabled":true,"other":[1]},{"enabled":true}])");
    const auto [managers, failed] = load();
    ASSERT_EQ(managers.size(), 2u);
    EXPECT_EQ(managers[0]->localizedDescription(), "A");
    EXPECT_TRUE(managers[0]->isEnabled());
    EXPECT_EQ(managers[1]->localizedDescription(), "");
    managers[0]->setEnabled(false);
    EXPECT_FALSE(wait([&](auto done) { managers[0]->saveToPreferences(done); }));
    // Comparing parsed JSON ignores formatting and key order. It shows that the save changed only
    // the first entry's enabled flag and kept every other value.
    std::ifstream in(file);
    EXPECT_EQ(json::parse(std::string(std::istreambuf_iterator<char>(in), {})),
              json::parse(R"([{"localizedDescription":"A","enabled":false,"other":[1]},{"enabled":true}])"));
    // A configuration that is no longer where it was is not overwritten.
    write(file, R"([{"localizedDescription":"B","enabled":true}])");
    EXPECT_TRUE(wait([&](auto done) { managers[0]->saveToPreferences(done); }));
}

} // namespace
} // namespace halvern::netfilter
