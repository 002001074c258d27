#include "app/platform/panels/WindowTranslucency.h"
#include "tests/support/Spawn.h"

#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <xcb/xcb.h>

namespace halvern::app {
namespace {

// An X server of the test's own, on a display it chose free itself, and a connection to it.
class XServer {
public:
    explicit XServer(const std::vector<std::string>& extraArguments) {
        int displayPipe[2];
        if (::pipe(displayPipe) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
        posix_spawn_file_actions_addclose(&actions, displayPipe[0]);
        auto arguments = std::vector<std::string>{"-displayfd", "3", "-nolisten", "tcp"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        server.emplace("/usr/bin/Xvfb", arguments, actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(displayPipe[1]);
        // The server writes its display's number once it takes connections.
        std::string number;
        char c = 0;
        while (::read(displayPipe[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(displayPipe[0]);
        if (!number.empty()) {
            auto* made = xcb_connect((":" + number).c_str(), nullptr);
            if (xcb_connection_has_error(made) == 0) {
                connection = made;
            } else {
                xcb_disconnect(made);
            }
        }
    }
    ~XServer() {
        if (connection != nullptr) {
            xcb_disconnect(connection);
        }
    }

    xcb_connection_t* connection = nullptr;

private:
    std::optional<testing::ChildProcess> server;
};

// Without the Composite extension an X server has no 32-bit visual: a translucent window could not get an
// alpha channel there, and its old texts would show through (seen under a window manager without one).
TEST(WindowTranslucency, OnlyAServerWithA32BitVisualLetsWindowsBeTranslucent) {
    XServer composing({});
    ASSERT_NE(composing.connection, nullptr);
    EXPECT_TRUE(hasArgbVisual(composing.connection));

    XServer plain({"-extension", "Composite"});
    ASSERT_NE(plain.connection, nullptr);
    EXPECT_FALSE(hasArgbVisual(plain.connection));

    EXPECT_FALSE(hasArgbVisual(nullptr));
}

} // namespace
} // namespace halvern::app
