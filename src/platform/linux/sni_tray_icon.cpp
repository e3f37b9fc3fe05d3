#include "platform/linux/sni_tray_icon.h"

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "base/try.h"
#include "logs/log.h"

namespace larkspire::platform::linux {

namespace {

constexpr auto log_target = "larkspire_app_lib::framework";
constexpr char watcher_name[] = "org.kde.StatusNotifierWatcher";
constexpr char watcher_path[] = "/StatusNotifierWatcher";
constexpr char item_interface[] = "org.kde.StatusNotifierItem";
constexpr char menu_interface[] = "com.canonical.dbusmenu";

constexpr char introspection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// One node of the exported menu; node 0 is the root.
struct Node {
    std::string item_id;                         // Empty for the root, separators and submenus.
    std::map<std::string, GVariant*> properties; // Floating references until the node is exported.
    std::vector<std::int32_t> children;
};

class Layout {
public:
    explicit Layout(framework::Menu const& menu)
    {
        m_nodes.emplace_back();
        m_nodes[0].properties["children-display"] = g_variant_new_string("submenu");
        add(0, menu.entries);
        for (auto& node : m_nodes) {
            for (auto& [name, value] : node.properties)
                g_variant_ref_sink(value);
        }
    }
    Layout(Layout const&) = delete;
    Layout& operator=(Layout const&) = delete;
    ~Layout()
    {
        for (auto& node : m_nodes) {
            for (auto& [name, value] : node.properties)
                g_variant_unref(value);
        }
    }

    bool has(std::int32_t id) const { return id >= 0 && std::size_t(id) < m_nodes.size(); }
    Node const& node(std::int32_t id) const { return m_nodes[std::size_t(id)]; }

    GVariant* properties(std::int32_t id, GVariant* names) const
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        for (auto const& [name, value] : node(id).properties) {
            if (wanted(names, name))
                g_variant_builder_add(&builder, "{sv}", name.c_str(), value);
        }
        return g_variant_builder_end(&builder);
    }

    GVariant* tree(std::int32_t id, int depth, GVariant* names) const
    {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (depth != 0) {
            for (std::int32_t child : node(id).children)
                g_variant_builder_add(&children, "v", tree(child, depth < 0 ? -1 : depth - 1, names));
        }
        return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
    }

private:
    static bool wanted(GVariant* names, std::string const& name)
    {
        if (names == nullptr || g_variant_n_children(names) == 0)
            return true;
        for (std::size_t index = 0; index < g_variant_n_children(names); ++index) {
            char const* asked = nullptr;
            g_variant_get_child(names, index, "&s", &asked);
            if (name == asked)
                return true;
        }
        return false;
    }

    std::int32_t append(std::int32_t parent, Node node)
    {
        auto const id = static_cast<std::int32_t>(m_nodes.size());
        m_nodes.push_back(std::move(node));
        m_nodes[std::size_t(parent)].children.push_back(id);
        return id;
    }

    void add(std::int32_t parent, std::vector<framework::MenuEntry> const& entries)
    {
        for (auto const& entry : entries) {
            Node node;
            if (auto const* item = std::get_if<framework::MenuItem>(&entry.value)) {
                node.item_id = item->id;
                node.properties["label"] = g_variant_new_string(framework::underscore_mnemonics(item->text).c_str());
                node.properties["enabled"] = g_variant_new_boolean(item->enabled);
                append(parent, std::move(node));
            } else if (auto const* check = std::get_if<framework::CheckMenuItem>(&entry.value)) {
                node.item_id = check->id;
                node.properties["label"] = g_variant_new_string(framework::underscore_mnemonics(check->text).c_str());
                node.properties["enabled"] = g_variant_new_boolean(check->enabled);
                node.properties["toggle-type"] = g_variant_new_string("checkmark");
                node.properties["toggle-state"] = g_variant_new_int32(check->checked ? 1 : 0);
                append(parent, std::move(node));
            } else if (std::holds_alternative<framework::MenuSeparator>(entry.value)) {
                node.properties["type"] = g_variant_new_string("separator");
                append(parent, std::move(node));
            } else if (auto const* submenu = std::get_if<framework::Submenu>(&entry.value)) {
                node.properties["label"] = g_variant_new_string(framework::underscore_mnemonics(submenu->text).c_str());
                node.properties["enabled"] = g_variant_new_boolean(submenu->enabled);
                node.properties["children-display"] = g_variant_new_string("submenu");
                auto const id = append(parent, std::move(node));
                add(id, submenu->entries);
            }
        }
    }

    std::vector<Node> m_nodes;
};

class SniTrayIcon final : public framework::TrayIcon, public std::enable_shared_from_this<SniTrayIcon> {
public:
    SniTrayIcon(std::shared_ptr<GtkEventLoop> loop, std::chrono::milliseconds deadline,
        framework::TrayIconOptions options, std::function<void(std::string const&)> on_menu_item)
        : m_loop(std::move(loop))
        , m_deadline(deadline)
        , m_options(std::move(options))
        , m_on_menu_item(std::move(on_menu_item))
        , m_layout(std::make_unique<Layout>(framework::Menu {}))
    {
    }

    ~SniTrayIcon() override
    {
        if (m_watch != 0)
            g_bus_unwatch_name(m_watch);
        if (m_connection != nullptr) {
            for (guint id : m_registrations)
                g_dbus_connection_unregister_object(m_connection, id);
            if (m_owner != 0)
                g_bus_unown_name(m_owner);
            g_object_unref(m_connection);
        }
        if (m_node != nullptr)
            g_dbus_node_info_unref(m_node);
    }

    // Event-loop thread.
    Result<> start()
    {
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (m_connection == nullptr)
            return failure("add the tray icon", error_text(error));
        m_node = g_dbus_node_info_new_for_xml(introspection, &error);
        if (m_node == nullptr)
            return failure("add the tray icon", error_text(error));
        static GDBusInterfaceVTable const vtable { &SniTrayIcon::on_method, &SniTrayIcon::on_property, nullptr, {} };
        for (auto const& [path, interface] :
            { std::pair { item_path, item_interface }, std::pair { menu_path, menu_interface } }) {
            guint const id = g_dbus_connection_register_object(m_connection, path,
                g_dbus_node_info_lookup_interface(m_node, interface), &vtable, this, nullptr, &error);
            if (id == 0)
                return failure("add the tray icon", error_text(error));
            m_registrations.push_back(id);
        }
        static std::atomic<unsigned> counter { 0 };
        m_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
        m_owner = g_bus_own_name_on_connection(
            m_connection, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
        m_watch = g_bus_watch_name_on_connection(m_connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            &SniTrayIcon::on_watcher_appeared, &SniTrayIcon::on_watcher_vanished, this, nullptr);
        return {};
    }

    std::string const& id() const override { return m_options.id; }

    Result<> set_menu(framework::Menu menu) override
    {
        return m_loop->call<void>(
            [self = shared_from_this(), menu = std::move(menu)]() -> Result<> {
                self->m_layout = std::make_unique<Layout>(menu);
                ++self->m_revision;
                self->emit(menu_path, menu_interface, "LayoutUpdated", g_variant_new("(ui)", self->m_revision, 0));
                return {};
            },
            m_deadline);
    }

    Result<> set_tooltip(std::string tooltip) override
    {
        return m_loop->call<void>(
            [self = shared_from_this(), tooltip = std::move(tooltip)]() -> Result<> {
                self->m_options.tooltip = tooltip;
                self->emit(item_path, item_interface, "NewToolTip", nullptr);
                self->emit(item_path, item_interface, "NewTitle", nullptr);
                return {};
            },
            m_deadline);
    }

private:
    static std::string error_text(GError* error)
    {
        std::string text = error == nullptr ? std::string("unknown error") : std::string(error->message);
        g_clear_error(&error);
        return text;
    }

    void emit(char const* path, char const* interface, char const* signal, GVariant* parameters)
    {
        g_dbus_connection_emit_signal(m_connection, nullptr, path, interface, signal, parameters, nullptr);
    }

    void event(framework::TrayIconEvent const& event)
    {
        if (m_options.on_event)
            m_options.on_event(event);
    }

    static void on_watcher_appeared(GDBusConnection* connection, char const*, char const*, gpointer data)
    {
        auto* self = static_cast<SniTrayIcon*>(data);
        g_dbus_connection_call(
            connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
            g_variant_new("(s)", self->m_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (answer == nullptr)
                    LOG_WARNING(log_target, "The tray icon could not be registered: {}", error_text(error));
                else
                    g_variant_unref(answer);
            },
            nullptr);
    }

    static void on_watcher_vanished(GDBusConnection*, char const*, gpointer data)
    {
        auto* self = static_cast<SniTrayIcon*>(data);
        if (!self->m_told_no_watcher) {
            self->m_told_no_watcher = true;
            LOG_WARNING(log_target, "The desktop has no StatusNotifierWatcher: the tray icon shows once one starts");
        }
    }

    GVariant* item_property(char const* name) const
    {
        std::string const property(name);
        if (property == "Category")
            return g_variant_new_string("ApplicationStatus");
        if (property == "Id")
            return g_variant_new_string(m_options.id.c_str());
        if (property == "Title")
            return g_variant_new_string(m_options.tooltip.c_str());
        if (property == "Status")
            return g_variant_new_string("Active");
        if (property == "WindowId")
            return g_variant_new_int32(0);
        if (property == "IconName")
            return g_variant_new_string(m_options.icon_name.c_str());
        if (property == "IconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (property == "OverlayIconName" || property == "AttentionIconName")
            return g_variant_new_string("");
        if (property == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", m_options.icon_name.c_str(),
                g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), m_options.tooltip.c_str(), "");
        }
        if (property == "ItemIsMenu")
            return g_variant_new_boolean(m_options.menu_on_left_click);
        if (property == "Menu")
            return g_variant_new_object_path(menu_path);
        return nullptr;
    }

    static GVariant* on_property(GDBusConnection*, char const*, char const*, char const* interface, char const* name,
        GError** error, gpointer data)
    {
        auto const* self = static_cast<SniTrayIcon*>(data);
        GVariant* value = nullptr;
        if (std::string_view(interface) == item_interface) {
            value = self->item_property(name);
        } else {
            std::string_view const property(name);
            if (property == "Version")
                value = g_variant_new_uint32(3);
            else if (property == "TextDirection")
                value = g_variant_new_string("ltr");
            else if (property == "Status")
                value = g_variant_new_string("normal");
            else if (property == "IconThemePath")
                value = g_variant_new_strv(nullptr, 0);
        }
        if (value == nullptr)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return value;
    }

    static void on_method(GDBusConnection*, char const*, char const*, char const* interface, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<SniTrayIcon*>(data);
        std::string_view const name(method);
        if (std::string_view(interface) == item_interface) {
            // The host shows the menu itself on ContextMenu; the clicks are the icon's events.
            if (name == "Activate")
                self->event(framework::TrayClick { framework::MouseButton::Left, framework::ButtonState::Up });
            else if (name == "SecondaryActivate")
                self->event(framework::TrayClick { framework::MouseButton::Middle, framework::ButtonState::Up });
            else if (name == "ContextMenu")
                self->event(framework::TrayClick { framework::MouseButton::Right, framework::ButtonState::Up });
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        Layout const& layout = *self->m_layout;
        if (name == "GetLayout") {
            std::int32_t parent = 0;
            std::int32_t depth = -1;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            if (!layout.has(parent)) {
                g_variant_unref(names);
                g_dbus_method_invocation_return_error(
                    invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item %d", parent);
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", self->m_revision, layout.tree(parent, depth, names)));
            g_variant_unref(names);
        } else if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
            for (std::size_t index = 0; index < g_variant_n_children(ids); ++index) {
                std::int32_t id = 0;
                g_variant_get_child(ids, index, "i", &id);
                if (layout.has(id))
                    g_variant_builder_add(&builder, "(i@a{sv})", id, layout.properties(id, names));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
            g_variant_unref(ids);
            g_variant_unref(names);
        } else if (name == "GetProperty") {
            std::int32_t id = 0;
            char const* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            auto const* node = layout.has(id) ? &layout.node(id) : nullptr;
            auto const found = node ? node->properties.find(property) : decltype(node->properties.end()) {};
            if (node == nullptr || found == node->properties.end()) {
                g_dbus_method_invocation_return_error(
                    invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No property %s of %d", property, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", found->second));
        } else if (name == "Event") {
            std::int32_t id = 0;
            char const* kind = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
            self->menu_event(id, kind);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::int32_t id = 0;
            char const* kind = nullptr;
            while (g_variant_iter_loop(events, "(i&svu)", &id, &kind, nullptr, nullptr)) {
                if (!self->m_layout->has(id))
                    g_variant_builder_add(&errors, "i", id);
                else
                    self->menu_event(id, kind);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        } else if (name == "AboutToShow") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
        } else {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
        }
    }

    // The item's identifier goes out after the bus call has been answered: the handler may take long.
    void menu_event(std::int32_t id, std::string_view kind)
    {
        if (kind != "clicked" || !m_layout->has(id))
            return;
        std::string item = m_layout->node(id).item_id;
        if (item.empty() || !m_on_menu_item)
            return;
        m_loop->post([handler = m_on_menu_item, item = std::move(item)] { handler(item); });
    }

    std::shared_ptr<GtkEventLoop> m_loop;
    std::chrono::milliseconds m_deadline;
    framework::TrayIconOptions m_options;
    std::function<void(std::string const&)> m_on_menu_item;
    // Event-loop thread only.
    std::unique_ptr<Layout> m_layout;
    std::uint32_t m_revision = 1;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    std::vector<guint> m_registrations;
    std::string m_name;
    guint m_owner = 0;
    guint m_watch = 0;
    bool m_told_no_watcher = false;
};

} // namespace

Result<std::shared_ptr<framework::TrayIcon>> create_sni_tray_icon(std::shared_ptr<GtkEventLoop> loop,
    std::chrono::milliseconds call_deadline, framework::TrayIconOptions options,
    std::function<void(std::string const& item_id)> on_menu_item)
{
    auto icon
        = std::make_shared<SniTrayIcon>(std::move(loop), call_deadline, std::move(options), std::move(on_menu_item));
    TRY(icon->start());
    return std::shared_ptr<framework::TrayIcon>(std::move(icon));
}

} // namespace larkspire::platform::linux
