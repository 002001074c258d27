/*
 * With a Recorder installed, so no browser starts, checks that open returns true and records the
 * address exactly once for https with a host, and refuses every other address.
 */
#include "app/platform/open-url/UrlOpener.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::app {
namespace {

TEST(UrlOpenerTest, OnlyHttpsAddressesWithAHostAreOpened) {
    std::vector<QUrl> opened;
    UrlOpener::Recorder recorder([&](const QUrl& url) { opened.push_back(url); });
    const struct {
        const char* address;
        bool opens;
    } cases[] = {
        {"https://example.org/help?x=1", true},
        {"HTTPS://example.org/", true},
        {"http://example.org/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///no-host", false},
        {"halvern-icon://wifi", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the count reflects only this address.
        opened.clear();
        EXPECT_EQ(UrlOpener::open(QUrl(QString::fromUtf8(c.address))), c.opens) << c.address;
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.address;
    }
}

} // namespace
} // namespace halvern::app
