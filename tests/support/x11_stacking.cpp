#include "support/x11_stacking.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include <xcb/xcb.h>

namespace larkspire::test {

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

class Connection {
public:
    Connection()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
    }
    ~Connection() { xcb_disconnect(m_connection); }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    bool works() const { return xcb_connection_has_error(m_connection) == 0; }
    xcb_connection_t* get() const { return m_connection; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root; }

private:
    xcb_connection_t* m_connection;
};

struct Area {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool overlaps(Area const& other) const
    {
        return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
    }
};

// The root's children, bottom first; empty when the tree can't be read.
std::vector<xcb_window_t> top_levels(Connection const& x)
{
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree)
        return {};
    std::span<xcb_window_t const> children(
        xcb_query_tree_children(tree.get()), static_cast<std::size_t>(xcb_query_tree_children_length(tree.get())));
    return { children.begin(), children.end() };
}

// The child of the root that holds the window: under a reparenting window manager, its frame.
std::optional<xcb_window_t> top_level_of(Connection const& x, xcb_window_t window)
{
    for (xcb_window_t at = window;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), at), nullptr));
        if (!tree || tree->parent == XCB_NONE)
            return std::nullopt;
        if (tree->parent == x.root())
            return at;
        at = tree->parent;
    }
}

bool is_viewable(Connection const& x, xcb_window_t window)
{
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE
        && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
}

// A top-level's outer rectangle on the screen, borders included.
std::optional<Area> area_of(Connection const& x, xcb_window_t window)
{
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
    if (!geometry)
        return std::nullopt;
    int const border = 2 * geometry->border_width;
    return Area { geometry->x, geometry->y, geometry->x + geometry->width + border,
        geometry->y + geometry->height + border };
}

xcb_atom_t atom(Connection const& x, std::string_view name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        x.get(), xcb_intern_atom(x.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

Reply<xcb_get_property_reply_t> property(Connection const& x, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(x.get(), xcb_get_property(x.get(), 0, window, name, type, 0, 1024), nullptr));
}

} // namespace

bool raise_window(std::uint64_t window)
{
    Connection x;
    if (!x.works())
        return false;
    auto const top = top_level_of(x, static_cast<xcb_window_t>(window));
    if (!top)
        return false;
    std::uint32_t const above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x.get(), *top, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // A round trip: the server has restacked before this returns.
    Reply<xcb_get_input_focus_reply_t> done(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    return done != nullptr;
}

bool is_uncovered(std::uint64_t window)
{
    Connection x;
    if (!x.works())
        return false;
    auto const top = top_level_of(x, static_cast<xcb_window_t>(window));
    if (!top || !is_viewable(x, *top))
        return false;
    auto const mine = area_of(x, *top);
    if (!mine)
        return false;
    bool above = false;
    for (xcb_window_t const other : top_levels(x)) {
        if (other == *top) {
            above = true;
            continue;
        }
        if (!above || !is_viewable(x, other))
            continue;
        if (auto const area = area_of(x, other); area && area->overlaps(*mine))
            return false;
    }
    return above;
}

std::vector<std::string> window_titles_of(pid_t process)
{
    Connection x;
    if (!x.works())
        return {};
    auto const pid_atom = atom(x, "_NET_WM_PID");
    auto const name_atom = atom(x, "_NET_WM_NAME");
    auto const utf8 = atom(x, "UTF8_STRING");
    std::vector<std::string> titles;
    for (xcb_window_t const window : top_levels(x)) {
        if (!is_viewable(x, window))
            continue;
        auto const pid = property(x, window, pid_atom, XCB_ATOM_CARDINAL);
        if (!pid || xcb_get_property_value_length(pid.get()) != 4
            || *static_cast<std::uint32_t const*>(xcb_get_property_value(pid.get()))
                != static_cast<std::uint32_t>(process))
            continue;
        auto const name = property(x, window, name_atom, utf8);
        if (!name)
            continue;
        titles.emplace_back(static_cast<char const*>(xcb_get_property_value(name.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    }
    return titles;
}

} // namespace larkspire::test
