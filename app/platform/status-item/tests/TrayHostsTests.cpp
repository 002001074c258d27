// The status item where desktops show it: a panel that hosts StatusNotifierItems (a watcher on the session
// bus: KDE, GNOME with the AppIndicator extension) and an XEmbed tray (a manager owning the X selection
// _NET_SYSTEM_TRAY_S0), on an X server of the test's own (Xvfb) and a private session bus. Qt picks the kind
// of tray once per process, so each test runs in a process of its own (as CTest runs them).
#include "app/platform/status-item/SystemTrayStatusItem.h"

#include "tests/support/BusDaemon.h"
#include "tests/support/Eventually.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace halvern::app {
namespace {

// An Xvfb of the test's own, on a display number it picks itself.
class VirtualDisplay {
public:
    VirtualDisplay() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            return;
        }
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        server.emplace("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                                                 "1280x800x24"},
                       actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char text[16] = {};
        const auto length = ::read(ready[0], text, sizeof text - 1);
        ::close(ready[0]);
        if (length > 0) {
            number = std::atoi(text);
        }
    }

    std::optional<int> number;

private:
    std::optional<testing::ChildProcess> server;
};

VirtualDisplay* display = nullptr;

bool waitFor(const std::function<bool()>& condition) {
    return testing::eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    });
}

QIcon anIcon() {
    QPixmap picture(22, 22);
    picture.fill(Qt::black);
    return QIcon(picture);
}

class TrayHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display || !display->number) {
            GTEST_SKIP() << "needs Xvfb";
        }
    }
};

TEST_F(TrayHosts, AStatusNotifierHostShowsTheItemAndItsActivationReachesTheApp) {
    auto watcher = testing::startDBusMock(std::string(HALVERN_STATUS_ITEM_MOCKS) + "/status_notifier_watcher.py");
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(waitFor([&] { return bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher").value(); }));

    SystemTrayStatusItem item;
    EXPECT_TRUE(item.hasButton());
    int activations = 0;
    QObject::connect(&item, &StatusItem::activated, [&] { ++activations; });
    item.setImage(anIcon());
    item.setVisible(true);

    QStringList items;
    ASSERT_TRUE(waitFor([&] {
        const QDBusReply<QStringList> reply = bus.call(QDBusMessage::createMethodCall(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "Items"));
        items = reply.isValid() ? reply.value() : QStringList();
        return !items.isEmpty();
    }));
    // The panel's click on the item.
    auto click = QDBusMessage::createMethodCall(items.first(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                "Activate");
    click << 100 << 10;
    bus.call(click, QDBus::NoBlock);
    EXPECT_TRUE(waitFor([&] { return activations == 1; }));
    // A StatusNotifierItem has no place on screen the app can read: the panel opens at the pointer.
    EXPECT_FALSE(item.buttonGeometry());
}

// A tray manager as an XEmbed tray is one: the owner of the selection _NET_SYSTEM_TRAY_S0, which icons ask to
// be docked with a SYSTEM_TRAY_REQUEST_DOCK message.
class XEmbedTray {
public:
    XEmbedTray() : connection(::xcb_connect(nullptr, nullptr)) {
        auto* screen = ::xcb_setup_roots_iterator(::xcb_get_setup(connection)).data;
        window = ::xcb_generate_id(connection);
        ::xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const auto selection = atom("_NET_SYSTEM_TRAY_S0");
        opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
        ::xcb_set_selection_owner(connection, window, selection, XCB_CURRENT_TIME);
        // Tells the clients already running that a tray is there.
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = atom("MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window;
        ::xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                         reinterpret_cast<const char*>(&manager));
        ::xcb_flush(connection);
    }
    ~XEmbedTray() { ::xcb_disconnect(connection); }

    // Whether an icon has asked to be docked.
    bool dockRequested() {
        while (auto* event = ::xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                docked = docked || (message->type == opcode && message->data.data32[1] == 0);
            }
            std::free(event);
        }
        return docked;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = ::xcb_intern_atom_reply(connection, ::xcb_intern_atom(connection, 0, std::strlen(name), name),
                                             nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    xcb_connection_t* connection;
    xcb_window_t window = 0;
    xcb_atom_t opcode = XCB_ATOM_NONE;
    bool docked = false;
};

TEST_F(TrayHosts, AnXEmbedTrayDocksTheItemAndAClickOnItReachesTheApp) {
    XEmbedTray tray;
    SystemTrayStatusItem item;
    ASSERT_TRUE(waitFor([&] { return item.hasButton(); }));
    int activations = 0;
    QObject::connect(&item, &StatusItem::activated, [&] { ++activations; });
    item.setImage(anIcon());
    item.setVisible(true);
    ASSERT_TRUE(waitFor([&] { return tray.dockRequested(); }));

    QWidget* icon = nullptr;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys") {
            icon = widget;
        }
    }
    ASSERT_NE(icon, nullptr);
    QTest::mouseClick(icon, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return activations == 1; }));
}

TEST_F(TrayHosts, WithoutEitherThereIsNoButton) {
    SystemTrayStatusItem item;
    EXPECT_FALSE(item.hasButton());
}

} // namespace
} // namespace halvern::app

// The X server and the session bus come before the application, which connects to both.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    halvern::app::VirtualDisplay virtualDisplay;
    halvern::app::display = &virtualDisplay;
    if (virtualDisplay.number) {
        ::setenv("DISPLAY", (":" + std::to_string(*virtualDisplay.number)).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    halvern::testing::BusDaemon bus;
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
