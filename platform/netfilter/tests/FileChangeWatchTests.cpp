/*
 * Checks that a FileChangeWatch calls its callback once when it begins and again after each kind
 * of change to the watched file, including changes to the two folders above it, which do not exist
 * when the watch starts. Each change runs in order against the same watch, so later steps also
 * test that the watch keeps working after its path has been removed and made again.
 */
#include "platform/files/AtomicFile.h"
#include "platform/netfilter/FileChangeWatch.h"
#include "tests/support/Eventually.h"
#include "tests/support/TemporaryRoot.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace halvern::netfilter {
namespace {

namespace fs = std::filesystem;

// Every way the file changes brings a call, also when its folder and the one above it did not exist when
// the watch began.
TEST(FileChangeWatch, CallsOnceAtTheStartAndAfterEveryChangeOfTheFileOrItsPath) {
    testing::TemporaryFolder root;
    const auto folder = root.path() / "state" / "halvern";
    const auto file = folder / "filter-configuration.json";
    // Atomic because the callback runs from the watch's queue while the test thread reads the
    // count.
    std::atomic<int> calls{0};
    FileChangeWatch watch(file, dispatch::Queue("file-change-watch-test"), 0.01, [&] { ++calls; });
    // The starting call is awaited first, so it is never taken as the answer to the first change.
    ASSERT_TRUE(testing::eventually([&] { return calls >= 1; }));

    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"folders made", [&] { fs::create_directories(folder); }},
        {"written in place", [&] { std::ofstream(file) << "{}"; }},
        {"replaced", [&] { ASSERT_TRUE(files::writeAtomically(file, "{\"enabled\":true}").succeeded()); }},
        {"removed", [&] { fs::remove(file); }},
        {"folder removed", [&] { fs::remove_all(root.path() / "state"); }},
        {"made again at once", [&] {
             // The folders and the file appear back to back, so the watch must find the file even
             // though it arose right after the folders it lives in.
             fs::create_directories(folder);
             std::ofstream(file) << "{}";
         }},
        {"written again", [&] { std::ofstream(file, std::ios::app) << " "; }},
    };
    for (const auto& [name, change] : changes) {
        // The count is taken before each change and only an increase is needed. A change that
        // brings several calls still passes, and a change that brings none fails under its name.
        const int before = calls;
        change();
        EXPECT_TRUE(testing::eventually([&] { return calls > before; }, 10)) << name;
    }
}

} // namespace
} // namespace halvern::netfilter
