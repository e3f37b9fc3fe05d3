// The tray icon on a private D-Bus session of this test's own, where the test plays the desktop: it starts a
// StatusNotifierWatcher after the icon exists, sees the item register with it, reads the item's properties and its
// menu through com.canonical.dbusmenu, and clicks the icon and a menu item. The session is set up before the first
// D-Bus call of the process, since GLib keeps that connection.
#include "platform/linux/sni_tray_icon.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/spawned_process.h"

namespace larkspire::platform::linux {
namespace {

using namespace std::chrono_literals;

constexpr char watcher_xml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// What the desktop saw and what the icon reported, shared between the loop and the desktop's thread.
struct Seen {
    std::mutex mutex;
    std::optional<std::string> registered; // The service the item registered with the watcher.
    std::string registered_by;             // The bus name that called.
    std::vector<std::string> items;        // Menu items chosen.
    std::vector<std::string> events;       // Clicks on the icon.
};

std::string text_of(GVariant* value)
{
    gchar* printed = g_variant_print(value, FALSE);
    std::string text(printed);
    g_free(printed);
    return text;
}

// A synchronous call on the desktop's connection; the reply's text, or the error's.
std::string call(GDBusConnection* bus, std::string const& name, char const* path, char const* interface,
    char const* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::string const text = std::string("error: ") + error->message;
        g_error_free(error);
        return text;
    }
    std::string const text = text_of(reply);
    g_variant_unref(reply);
    return text;
}

std::string property(
    GDBusConnection* bus, std::string const& name, char const* path, char const* interface, char const* property_name)
{
    return call(
        bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property_name));
}

class SniTrayIconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto bus = test::PrivateBus::start();
        ASSERT_TRUE(bus) << bus.error().message;
        m_bus = std::move(*bus);
        m_address = m_bus->address();
    }

    std::unique_ptr<test::PrivateBus> m_bus;
    std::string m_address;
};

framework::Menu test_menu()
{
    using namespace framework;
    return Menu { {
        { MenuItem { "open_window", "Open venster", true, std::nullopt } },
        { MenuItem { "connection_status", "✗ Niet verbonden met server", false, std::nullopt } },
        { MenuSeparator {} },
        { Submenu { "&Voortgang_tonen", true,
            { { CheckMenuItem { "progress_top_right", "Rechts&boven", true, true } },
                { CheckMenuItem { "progress_off", "&Uit", true, false } } } } },
    } };
}

TEST_F(SniTrayIconTest, RegistersWithTheWatcherThatAppearsLaterAndExportsItsItemAndMenu)
{
    auto loop = std::make_shared<GtkEventLoop>();
    Seen seen;
    std::shared_ptr<framework::TrayIcon> icon;
    std::atomic<bool> icon_made { false }; // Set once `icon` is.
    std::string failure;

    std::thread desktop([&] {
        auto const fail = [&](std::string text) {
            failure = std::move(text);
            loop->post([&] { loop->quit(); });
        };
        // Waits for the icon to exist before the watcher starts, so that the icon meets a desktop without one.
        if (!test::wait_until([&] { return icon_made.load(); }, 10s))
            return fail("no icon");

        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr)
            return fail(error->message);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static GDBusInterfaceVTable const vtable { +[](GDBusConnection*, char const* sender, char const*, char const*,
                                                        char const*, GVariant* parameters,
                                                        GDBusMethodInvocation* invocation, gpointer data) {
                                                      auto& seen = *static_cast<Seen*>(data);
                                                      char const* service = nullptr;
                                                      g_variant_get(parameters, "(&s)", &service);
                                                      std::lock_guard lock(seen.mutex);
                                                      seen.registered = service;
                                                      seen.registered_by = sender;
                                                      g_dbus_method_invocation_return_value(invocation, nullptr);
                                                  },
            nullptr, nullptr, {} };
        g_dbus_connection_register_object(
            bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &seen, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr)
            g_variant_unref(owned);
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(context, FALSE);
            std::lock_guard lock(seen.mutex);
            if (seen.registered)
                break;
            std::this_thread::sleep_for(10ms);
        }
        std::string service;
        {
            std::lock_guard lock(seen.mutex);
            service = seen.registered.value_or("");
        }
        EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;

        // The item, as a desktop reads it.
        EXPECT_EQ(property(bus, service, item_path, "org.kde.StatusNotifierItem", "Id"), "(<'main'>,)");
        EXPECT_EQ(property(bus, service, item_path, "org.kde.StatusNotifierItem", "Status"), "(<'Active'>,)");
        EXPECT_EQ(property(bus, service, item_path, "org.kde.StatusNotifierItem", "IconName"),
            "(<'nl.larkspire.computerapp'>,)");
        EXPECT_EQ(property(bus, service, item_path, "org.kde.StatusNotifierItem", "ToolTip"),
            "(<('nl.larkspire.computerapp', @a(iiay) [], 'Klik om Larkspire te openen', '')>,)");
        EXPECT_EQ(property(bus, service, item_path, "org.kde.StatusNotifierItem", "ItemIsMenu"), "(<false>,)");
        EXPECT_EQ(
            property(bus, service, item_path, "org.kde.StatusNotifierItem", "Menu"), "(<objectpath '/MenuBar'>,)");
        EXPECT_EQ(property(bus, service, menu_path, "com.canonical.dbusmenu", "Version"), "(<uint32 3>,)");

        // The menu that the agent sets, as a desktop lays it out.
        EXPECT_TRUE(icon->set_menu(test_menu()));
        auto const layout = call(bus, service, menu_path, "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_EQ(layout,
            "(2, (0, {'children-display': <'submenu'>}, [<(1, {'enabled': <true>, 'label': <'Open venster'>}, @av "
            "[])>, "
            "<(2, {'enabled': <false>, 'label': <'✗ Niet verbonden met server'>}, @av [])>, <(3, {'type': "
            "<'separator'>}, @av [])>, <(4, {'children-display': <'submenu'>, 'enabled': <true>, 'label': "
            "<'_Voortgang__tonen'>}, [<(5, {'enabled': <true>, 'label': <'Rechts_boven'>, 'toggle-state': <1>, "
            "'toggle-type': <'checkmark'>}, @av [])>, <(6, {'enabled': <true>, 'label': <'_Uit'>, 'toggle-state': "
            "<0>, 'toggle-type': <'checkmark'>}, @av [])>])>]))");
        EXPECT_EQ(
            call(bus, service, menu_path, "com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", 5, "label")),
            "(<'Rechts_boven'>,)");

        // A chosen item reaches the menu handler by its identifier; an unknown node and other events don't.
        for (int id : { 6, 99 }) {
            call(bus, service, menu_path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        }
        call(bus, service, menu_path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u));
        // The clicks on the icon.
        call(bus, service, item_path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
        call(bus, service, item_path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 10, 10));
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(seen.mutex);
                return seen.items.size() == 1 && seen.events.size() == 2;
            },
            10s));

        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        loop->post([&] { loop->quit(); });
    });

    loop->post([&] {
        auto made = create_sni_tray_icon(loop, 5s,
            { .id = "main",
                .tooltip = "Klik om Larkspire te openen",
                .icon_name = "nl.larkspire.computerapp",
                .menu_on_left_click = false,
                .on_event =
                    [&](framework::TrayIconEvent const& event) {
                        std::lock_guard lock(seen.mutex);
                        auto const* click = std::get_if<framework::TrayClick>(&event);
                        seen.events.push_back(click && click->button == framework::MouseButton::Left ? "left"
                                : click && click->button == framework::MouseButton::Middle           ? "middle"
                                                                                                     : "other");
                    } },
            [&](std::string const& item) {
                std::lock_guard lock(seen.mutex);
                seen.items.push_back(item);
            });
        ASSERT_TRUE(made) << made.error().message;
        icon = std::move(*made);
        icon_made = true;
    });
    loop->run();
    desktop.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(seen.items, std::vector<std::string> { "progress_off" });
    EXPECT_EQ(seen.events, (std::vector<std::string> { "left", "middle" }));
    icon.reset();
}

} // namespace
} // namespace larkspire::platform::linux
