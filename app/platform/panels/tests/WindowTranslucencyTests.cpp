#include "app/platform/panels/WindowTranslucency.h"
#include "tests/support/Spawn.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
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
            display = ":" + number;
            auto* made = xcb_connect(display.c_str(), nullptr);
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

    std::string display;
    xcb_connection_t* connection = nullptr;

private:
    std::optional<testing::ChildProcess> server;
};

// Takes the part of a compositing manager on the server's first screen: owns its _NET_WM_CM_S0 selection
// with a window of its own, as long as its connection lasts.
void claimCompositing(xcb_connection_t* connection) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const auto window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string selection = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(selection.size()), selection.c_str()), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(connection, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// Translucent only where the server gives windows an alpha channel (the Composite extension's 32-bit
// visual: without one, old texts showed through new ones) and a compositing manager blends them (without
// one, the panel's transparent corners showed black under a plain window manager).
TEST(WindowTranslucency, OnlyACompositingManagerWithA32BitVisualLetsWindowsBeTranslucent) {
    XServer composite({});
    ASSERT_NE(composite.connection, nullptr);
    EXPECT_FALSE(canBeTranslucent(composite.connection, 0)) << "no compositing manager runs";
    auto* manager = xcb_connect(composite.display.c_str(), nullptr);
    claimCompositing(manager);
    EXPECT_TRUE(canBeTranslucent(composite.connection, 0));
    EXPECT_FALSE(canBeTranslucent(composite.connection, 1)) << "a screen the server does not have";
    xcb_disconnect(manager);

    XServer plain({"-extension", "Composite"});
    ASSERT_NE(plain.connection, nullptr);
    auto* plainManager = xcb_connect(plain.display.c_str(), nullptr);
    claimCompositing(plainManager);
    EXPECT_FALSE(canBeTranslucent(plain.connection, 0)) << "no 32-bit visual";
    xcb_disconnect(plainManager);

    EXPECT_FALSE(canBeTranslucent(nullptr, 0));
}

} // namespace
} // namespace halvern::app
