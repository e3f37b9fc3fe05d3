#include "platform/linux/x11_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "platform/linux/x11_desktop_dpi.h"
#include "platform/linux/x11_errors.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

namespace larkspire::platform::linux {

namespace {

// Rectangles in root-window coordinates, in 64 bits so that no sum of two 32-bit values overflows.
struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

Rect intersection(Rect const& a, Rect const& b)
{
    std::int64_t const x = std::max(a.x, b.x);
    std::int64_t const y = std::max(a.y, b.y);
    std::int64_t const right = std::min(a.x + a.width, b.x + b.width);
    std::int64_t const bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= x || bottom <= y)
        return {};
    return { x, y, right - x, bottom - y };
}

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct DestroyImage {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, DestroyImage>;
// A shared-memory image: its pixels belong to the segment, not to the image.
struct DetachedImage {
    void operator()(XImage* image) const
    {
        image->data = nullptr;
        XDestroyImage(image);
    }
};
struct FreeMonitors {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
struct FreeX {
    void operator()(void* data) const { XFree(data); }
};

// The channel masks that say how an image's pixel values hold red, green and blue.
struct ChannelMasks {
    unsigned long red = 0xff0000;
    unsigned long green = 0x00ff00;
    unsigned long blue = 0x0000ff;
};

std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0)
        return 0;
    int const shift = __builtin_ctzl(mask);
    unsigned long const value = (pixel & mask) >> shift;
    unsigned long const maximum = mask >> shift;
    return static_cast<std::uint8_t>(maximum == 255 ? value : (value * 255 + maximum / 2) / maximum);
}

// Where a capture's pixels go: the captured area in root coordinates and its BGRA rows.
struct Destination {
    Rect area;
    std::span<std::uint8_t> bgra;

    std::uint8_t* at(std::int64_t x, std::int64_t y) const
    {
        return bgra.data() + ((y - area.y) * area.width + (x - area.x)) * 4;
    }
};

// Copies `part` (root coordinates) from an image whose top-left pixel lies at `image_origin`.
void copy_pixels(XImage& image, std::int64_t origin_x, std::int64_t origin_y, ChannelMasks masks, Rect part,
    Destination const& destination)
{
    int const source_x = static_cast<int>(part.x - origin_x);
    int const source_y = static_cast<int>(part.y - origin_y);
    bool const bgrx = image.bits_per_pixel == 32 && image.byte_order == LSBFirst && masks.red == 0xff0000
        && masks.green == 0x00ff00 && masks.blue == 0x0000ff;
    for (std::int64_t row = 0; row < part.height; ++row) {
        std::uint8_t* out = destination.at(part.x, part.y + row);
        if (bgrx) {
            char const* in = image.data + static_cast<std::ptrdiff_t>(source_y + row) * image.bytes_per_line
                + static_cast<std::ptrdiff_t>(source_x) * 4;
            std::memcpy(out, in, static_cast<std::size_t>(part.width) * 4);
            continue;
        }
        for (std::int64_t column = 0; column < part.width; ++column, out += 4) {
            unsigned long const pixel
                = XGetPixel(&image, source_x + static_cast<int>(column), source_y + static_cast<int>(row));
            out[0] = channel(pixel, masks.blue);
            out[1] = channel(pixel, masks.green);
            out[2] = channel(pixel, masks.red);
            out[3] = 0xff;
        }
    }
}

} // namespace

struct X11Screen::Connection {
    std::mutex mutex; // Every use of the display.
    std::unique_ptr<Display, CloseDisplay> display;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    bool monitors_supported = false;  // XRandR 1.5
    bool composite_supported = false; // Composite 0.2, for window pixmaps
    bool shape_supported = false;
    Atom workarea_atom = 0;
    Atom current_desktop_atom = 0;
    Atom root_pixmap_atom = 0;

    // Shared memory for the root grab, kept between captures and grown when a capture needs more.
    bool shm_usable = false;
    std::optional<XShmSegmentInfo> shm;
    std::size_t shm_size = 0;

    int exclusion_holds = 0;
    X11ErrorRecord last_error; // Written by Xlib's error handler.

    ~Connection()
    {
        if (exclusion_holds > 0)
            XCompositeUnredirectSubwindows(display.get(), root, CompositeRedirectAutomatic);
        release_shm();
        unwatch_errors(display.get());
    }

    // Whether any request made since the trap was set failed. Errors come in order, so after a round trip
    // (a reply, or a sync) every error of an earlier request has been seen.
    class ErrorTrap {
    public:
        explicit ErrorTrap(Connection& connection)
            : m_connection(connection)
            , m_first_serial(NextRequest(connection.display.get()))
        {
        }
        bool failed_after_sync() const
        {
            XSync(m_connection.display.get(), False);
            return failed_after_reply();
        }
        bool failed_after_reply() const { return m_connection.last_error.serial >= m_first_serial; }

    private:
        Connection& m_connection;
        unsigned long m_first_serial;
    };

    ChannelMasks root_masks() const { return { visual->red_mask, visual->green_mask, visual->blue_mask }; }

    void release_shm()
    {
        if (!shm)
            return;
        XShmDetach(display.get(), &*shm);
        XSync(display.get(), False);
        shmdt(shm->shmaddr);
        shm.reset();
        shm_size = 0;
    }

    // A segment of at least `size` bytes attached to the server, or none when shared memory doesn't work here
    // (a remote display, or no segment to be had); then it isn't tried again.
    XShmSegmentInfo* shm_segment(std::size_t size)
    {
        if (!shm_usable)
            return nullptr;
        if (shm && shm_size >= size)
            return &*shm;
        release_shm();
        XShmSegmentInfo info {};
        info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            shm_usable = false;
            return nullptr;
        }
        info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        if (info.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(info.shmid, IPC_RMID, nullptr);
            shm_usable = false;
            return nullptr;
        }
        ErrorTrap trap(*this);
        Status const attached = XShmAttach(display.get(), &info);
        bool const failed = trap.failed_after_sync();
        // Marked for removal once attached: it goes when both sides have let go, also when this process dies.
        shmctl(info.shmid, IPC_RMID, nullptr);
        if (!attached || failed) {
            shmdt(info.shmaddr);
            shm_usable = false;
            return nullptr;
        }
        shm = info;
        shm_size = size;
        return &*shm;
    }

    // The root window's size, asked afresh (the Display's own copy changes only with events nobody reads here).
    Result<Rect> root_rect()
    {
        Window root_return;
        int x, y;
        unsigned width, height, border, depth_return;
        if (!XGetGeometry(display.get(), root, &root_return, &x, &y, &width, &height, &border, &depth_return))
            return failure("read the size of the screen", "the X server did not answer");
        return Rect { 0, 0, width, height };
    }

    // Up to `count` values of a root property of the given type and format 32; empty when it isn't set.
    std::vector<unsigned long> root_property(Atom property, Atom expected_type, long count)
    {
        Atom type;
        int format;
        unsigned long items, left;
        unsigned char* data = nullptr;
        if (count <= 0
            || XGetWindowProperty(
                   display.get(), root, property, 0, count, False, expected_type, &type, &format, &items, &left, &data)
                != Success) {
            return {};
        }
        std::unique_ptr<unsigned char, FreeX> owned(data);
        if (type != expected_type || format != 32 || data == nullptr)
            return {};
        auto const* values = reinterpret_cast<unsigned long const*>(data); // Format 32 comes as longs.
        return { values, values + items };
    }

    // The current desktop's work area, when a window manager sets one.
    std::optional<Rect> work_area()
    {
        unsigned long desktop = 0;
        if (auto current = root_property(current_desktop_atom, XA_CARDINAL, 1); current.size() == 1)
            desktop = current[0];
        if (desktop > 1024)
            return std::nullopt;
        auto const count = 4 * (desktop + 1);
        auto areas = root_property(workarea_atom, XA_CARDINAL, static_cast<long>(count));
        if (areas.size() < count)
            return std::nullopt;
        auto const* area = &areas[4 * desktop];
        // CARDINALs: x and y can only be 0 or more, as the root starts at 0.
        return Rect { static_cast<std::int64_t>(area[0]), static_cast<std::int64_t>(area[1]),
            static_cast<std::int64_t>(area[2]), static_cast<std::int64_t>(area[3]) };
    }

    static Box area_of(Rect const& rect)
    {
        return { static_cast<std::int32_t>(rect.x), static_cast<std::int32_t>(rect.y),
            static_cast<std::int32_t>(rect.width), static_cast<std::int32_t>(rect.height) };
    }

    static MonitorInfo monitor(Rect const& bounds, bool primary, std::uint32_t dpi)
    {
        return {
            .bounds = area_of(bounds), .work_area = area_of(bounds), .primary = primary, .dpi_x = dpi, .dpi_y = dpi
        };
    }

    struct Layout {
        std::vector<MonitorInfo> monitors; // In root coordinates.
        Rect root;
        std::int64_t origin_x = 0; // The primary monitor's corner in root coordinates.
        std::int64_t origin_y = 0;
    };

    // The work area and the scale cost more round trips: captures go without them.
    Result<Layout> layout(bool with_work_area = true)
    {
        Layout layout;
        layout.root = TRY(root_rect());
        std::uint32_t const dpi = with_work_area ? desktop_dpi(display.get()) : 96;
        if (!monitors_supported) {
            // The screen as one monitor, as before XRandR 1.5.
            layout.monitors.push_back(monitor(layout.root, true, dpi));
        } else {
            int count = 0;
            std::unique_ptr<XRRMonitorInfo, FreeMonitors> monitors(XRRGetMonitors(display.get(), root, True, &count));
            for (int index = 0; monitors && index < count; ++index) {
                auto const& info = monitors.get()[index];
                layout.monitors.push_back(
                    monitor(Rect { info.x, info.y, info.width, info.height }, info.primary != 0, dpi));
            }
        }
        // A server that marks no monitor primary: the first one is.
        auto primary = std::ranges::find_if(layout.monitors, [](MonitorInfo const& m) { return m.primary; });
        if (primary == layout.monitors.end() && !layout.monitors.empty()) {
            primary = layout.monitors.begin();
            primary->primary = true;
        }
        if (primary != layout.monitors.end()) {
            layout.origin_x = primary->bounds.x;
            layout.origin_y = primary->bounds.y;
        }
        if (auto const work = with_work_area ? work_area() : std::nullopt) {
            for (auto& monitor : layout.monitors) {
                Rect const bounds { monitor.bounds.x, monitor.bounds.y, monitor.bounds.width, monitor.bounds.height };
                // _NET_WORKAREA is one rectangle for the whole screen: each monitor gets its part of it.
                if (Rect const part = intersection(bounds, *work); !part.empty())
                    monitor.work_area = area_of(part);
            }
        }
        return layout;
    }

    // Copies `part` of the root window.
    Result<> grab_root(Rect const& part, Destination const& destination)
    {
        auto const width = static_cast<unsigned>(part.width);
        auto const height = static_cast<unsigned>(part.height);
        if (shm_usable) {
            XShmSegmentInfo placeholder {};
            std::unique_ptr<XImage, DetachedImage> image(XShmCreateImage(
                display.get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &placeholder, width, height));
            XShmSegmentInfo* segment
                = image ? shm_segment(static_cast<std::size_t>(image->bytes_per_line) * height) : nullptr;
            if (segment) {
                image->data = segment->shmaddr;
                image->obdata = reinterpret_cast<char*>(segment);
                ErrorTrap trap(*this);
                Status const copied = XShmGetImage(
                    display.get(), root, image.get(), static_cast<int>(part.x), static_cast<int>(part.y), AllPlanes);
                if (copied && !trap.failed_after_reply()) {
                    copy_pixels(*image, part.x, part.y, root_masks(), part, destination);
                    return {};
                }
            }
        }
        ErrorTrap trap(*this);
        ImagePtr image(XGetImage(display.get(), root, static_cast<int>(part.x), static_cast<int>(part.y), width, height,
            AllPlanes, ZPixmap));
        if (!image || trap.failed_after_reply())
            return failure("copy the screen", "the X server refused the copy");
        copy_pixels(*image, part.x, part.y, root_masks(), part, destination);
        return {};
    }

    struct TopLevel {
        Window id = 0;
        Rect outer; // Borders included.
        int border = 0;
        bool drawn = false; // Viewable and InputOutput.
        ChannelMasks masks;
    };

    // The root's children from the bottom up; those that vanish meanwhile are left out.
    std::vector<TopLevel> top_levels()
    {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display.get(), root, &root_return, &parent, &children, &count))
            return {};
        std::unique_ptr<Window, FreeX> owned(children);
        std::vector<TopLevel> windows;
        windows.reserve(count);
        for (unsigned index = 0; index < count; ++index) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display.get(), children[index], &attributes))
                continue;
            std::int64_t const outer_width = std::int64_t { attributes.width } + 2 * attributes.border_width;
            std::int64_t const outer_height = std::int64_t { attributes.height } + 2 * attributes.border_width;
            TopLevel window { .id = children[index],
                .outer = { attributes.x, attributes.y, outer_width, outer_height },
                .border = attributes.border_width,
                .drawn = attributes.map_state == IsViewable && attributes.c_class == InputOutput,
                .masks = {} };
            if (attributes.visual != nullptr)
                window.masks
                    = { attributes.visual->red_mask, attributes.visual->green_mask, attributes.visual->blue_mask };
            windows.push_back(window);
        }
        return windows;
    }

    // The root's child that holds `window` (itself, or the frame a window manager put around it).
    std::optional<Window> top_level_of(Window window)
    {
        for (int depth_walked = 0; depth_walked < 64; ++depth_walked) {
            Window root_return, parent;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display.get(), window, &root_return, &parent, &children, &count))
                return std::nullopt;
            if (children != nullptr)
                XFree(children);
            if (parent == root)
                return window;
            if (parent == 0)
                return std::nullopt; // The root itself.
            window = parent;
        }
        return std::nullopt;
    }

    // Paints the root's background into `part`: from the wallpaper pixmap that desktop tools publish, or else
    // through a short-lived window at the bottom of the stack whose background is the root's.
    void paint_background(Rect const& part, Destination const& destination)
    {
        if (auto pixmap = root_property(root_pixmap_atom, XA_PIXMAP, 1); pixmap.size() == 1 && pixmap[0] != 0) {
            ErrorTrap trap(*this);
            ImagePtr image(XGetImage(display.get(), pixmap[0], static_cast<int>(part.x), static_cast<int>(part.y),
                static_cast<unsigned>(part.width), static_cast<unsigned>(part.height), AllPlanes, ZPixmap));
            if (image && !trap.failed_after_reply()) {
                copy_pixels(*image, part.x, part.y, root_masks(), part, destination);
                return;
            }
        }
        ErrorTrap trap(*this);
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixmap = ParentRelative;
        Window const window = XCreateWindow(display.get(), root, static_cast<int>(part.x), static_cast<int>(part.y),
            static_cast<unsigned>(part.width), static_cast<unsigned>(part.height), 0, CopyFromParent, InputOutput,
            CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
        if (shape_supported) // Clicks go through it to what lies beneath.
            XShapeCombineRectangles(display.get(), window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        XLowerWindow(display.get(), window);
        XMapWindow(display.get(), window);
        Pixmap const pixmap = XCompositeNameWindowPixmap(display.get(), window);
        ImagePtr image(XGetImage(display.get(), pixmap, 0, 0, static_cast<unsigned>(part.width),
            static_cast<unsigned>(part.height), AllPlanes, ZPixmap));
        XFreePixmap(display.get(), pixmap);
        XDestroyWindow(display.get(), window);
        if (image && !trap.failed_after_reply()) {
            copy_pixels(*image, part.x, part.y, root_masks(), part, destination);
            return;
        }
        // Never the pixels of the window left out: black where the background can't be had.
        for (std::int64_t row = 0; row < part.height; ++row)
            std::memset(destination.at(part.x, part.y + row), 0, static_cast<std::size_t>(part.width) * 4);
    }

    // Paints `part` of a top-level window from its own pixels, as far as its shape reaches.
    // FIXME: a translucent (32-bit) window is painted as if opaque; what shows through it is lost.
    void paint_window(TopLevel const& window, Rect const& part, Destination const& destination)
    {
        ErrorTrap trap(*this);
        Pixmap const pixmap = XCompositeNameWindowPixmap(display.get(), window.id);
        ImagePtr image(XGetImage(display.get(), pixmap, static_cast<int>(part.x - window.outer.x),
            static_cast<int>(part.y - window.outer.y), static_cast<unsigned>(part.width),
            static_cast<unsigned>(part.height), AllPlanes, ZPixmap));
        XFreePixmap(display.get(), pixmap);
        if (!image || trap.failed_after_reply())
            return; // Gone meanwhile: what lies beneath shows.

        int bounding_shaped = 0, clip_shaped = 0;
        int x, y, clip_x, clip_y;
        unsigned width, height, clip_width, clip_height;
        if (!shape_supported
            || !XShapeQueryExtents(display.get(), window.id, &bounding_shaped, &x, &y, &width, &height, &clip_shaped,
                &clip_x, &clip_y, &clip_width, &clip_height)
            || !bounding_shaped) {
            copy_pixels(*image, part.x, part.y, window.masks, part, destination);
            return;
        }
        int count = 0, ordering = 0;
        std::unique_ptr<XRectangle, FreeX> rectangles(
            XShapeGetRectangles(display.get(), window.id, ShapeBounding, &count, &ordering));
        // The shape is relative to the window's inner corner, one border width into its outer rectangle.
        for (int index = 0; rectangles && index < count; ++index) {
            auto const& shape = rectangles.get()[index];
            Rect const in_root { window.outer.x + window.border + shape.x, window.outer.y + window.border + shape.y,
                shape.width, shape.height };
            if (Rect const piece = intersection(in_root, part); !piece.empty())
                copy_pixels(*image, part.x, part.y, window.masks, piece, destination);
        }
    }

    // Repaints where windows of `leave_out` lie from what they cover: the background, then every other window
    // from the bottom up, those above them included.
    Result<> leave_out_windows(std::span<WindowId const> leave_out, Destination const& destination)
    {
        auto const windows = top_levels();
        std::vector<Window> excluded;
        for (WindowId id : leave_out) {
            if (auto top = top_level_of(static_cast<Window>(id)))
                excluded.push_back(*top);
        }
        auto const is_excluded = [&](Window id) { return std::ranges::find(excluded, id) != excluded.end(); };
        std::vector<Rect> damaged;
        for (auto const& window : windows) {
            if (window.drawn && is_excluded(window.id)) {
                if (Rect const part = intersection(window.outer, destination.area); !part.empty())
                    damaged.push_back(part);
            }
        }
        if (damaged.empty())
            return {};
        if (exclusion_holds == 0)
            return failure("leave our windows out of the capture", "no exclusion is in force");
        for (auto const& part : damaged) {
            paint_background(part, destination);
            for (auto const& window : windows) {
                if (!window.drawn || is_excluded(window.id))
                    continue;
                if (Rect const piece = intersection(window.outer, part); !piece.empty())
                    paint_window(window, piece, destination);
            }
        }
        return {};
    }
};

namespace {

class ExclusionHold final : public CaptureExclusion {
public:
    explicit ExclusionHold(X11Screen::Connection& connection)
        : m_connection(connection)
    {
    }
    ~ExclusionHold() override
    {
        std::lock_guard lock(m_connection.mutex);
        if (--m_connection.exclusion_holds == 0) {
            XCompositeUnredirectSubwindows(m_connection.display.get(), m_connection.root, CompositeRedirectAutomatic);
            XFlush(m_connection.display.get());
        }
    }

private:
    X11Screen::Connection& m_connection;
};

} // namespace

Result<std::unique_ptr<X11Screen>> X11Screen::open()
{
    std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
    if (!display) {
        char const* name = std::getenv("DISPLAY");
        return failure(
            "open the X display", name ? fmt::format("cannot connect to \"{}\"", name) : "DISPLAY is not set");
    }
    auto connection = std::make_unique<Connection>();
    Display* const d = display.get();
    connection->display = std::move(display);
    int const screen = DefaultScreen(d);
    connection->root = RootWindow(d, screen);
    connection->visual = DefaultVisual(d, screen);
    connection->depth = DefaultDepth(d, screen);

    int event_base, error_base, major = 0, minor = 0;
    connection->monitors_supported = XRRQueryExtension(d, &event_base, &error_base)
        && XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    major = minor = 0;
    connection->composite_supported = XCompositeQueryExtension(d, &event_base, &error_base)
        && XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
    connection->shape_supported = XShapeQueryExtension(d, &event_base, &error_base);
    connection->shm_usable = XShmQueryExtension(d);
    connection->workarea_atom = XInternAtom(d, "_NET_WORKAREA", False);
    connection->current_desktop_atom = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    connection->root_pixmap_atom = XInternAtom(d, "_XROOTPMAP_ID", False);

    watch_errors(d, &connection->last_error);
    return std::unique_ptr<X11Screen>(new X11Screen(std::move(connection)));
}

X11Screen::X11Screen(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

X11Screen::~X11Screen() = default;

Result<std::vector<MonitorInfo>> X11Screen::monitors()
{
    std::lock_guard lock(m_connection->mutex);
    auto layout = TRY(context(m_connection->layout(), "list the monitors"));
    for (auto& monitor : layout.monitors) {
        for (Box* area : { &monitor.bounds, &monitor.work_area }) {
            area->x = static_cast<std::int32_t>(area->x - layout.origin_x);
            area->y = static_cast<std::int32_t>(area->y - layout.origin_y);
        }
    }
    return std::move(layout.monitors);
}

Result<Box> X11Screen::virtual_screen()
{
    std::lock_guard lock(m_connection->mutex);
    auto const layout = TRY(context(m_connection->layout(false), "read the virtual screen"));
    return Connection::area_of({ -layout.origin_x, -layout.origin_y, layout.root.width, layout.root.height });
}

Result<std::unique_ptr<CaptureExclusion>> X11Screen::exclude_windows()
{
    std::lock_guard lock(m_connection->mutex);
    if (!m_connection->composite_supported)
        return failure("leave windows out of captures", "the X server has no Composite extension 0.2");
    if (m_connection->exclusion_holds == 0) {
        Connection::ErrorTrap trap(*m_connection);
        XCompositeRedirectSubwindows(m_connection->display.get(), m_connection->root, CompositeRedirectAutomatic);
        if (trap.failed_after_sync())
            return failure("leave windows out of captures", "the X server refused to redirect its windows");
    }
    ++m_connection->exclusion_holds;
    return std::make_unique<ExclusionHold>(*m_connection);
}

Result<std::chrono::steady_clock::time_point> X11Screen::capture(
    Box area, std::span<WindowId const> leave_out, std::span<std::uint8_t> bgra)
{
    std::lock_guard lock(m_connection->mutex);
    auto const layout = TRY(context(m_connection->layout(false), "capture the screen"));
    Rect const part { area.x + layout.origin_x, area.y + layout.origin_y, area.width, area.height };
    if (part.empty() || intersection(part, layout.root).width != part.width
        || intersection(part, layout.root).height != part.height) {
        return failure("capture the screen",
            fmt::format("{}x{} at ({}, {}) is not within the screen", area.width, area.height, area.x, area.y));
    }
    if (bgra.size() != static_cast<std::size_t>(part.width * part.height * 4))
        return failure("capture the screen", "the buffer does not fit the area");
    Destination const destination { part, bgra };
    TRY(context(m_connection->grab_root(part, destination), "capture the screen"));
    auto const instant = std::chrono::steady_clock::now();
    if (!leave_out.empty())
        TRY(context(m_connection->leave_out_windows(leave_out, destination), "capture the screen"));
    return instant;
}

} // namespace larkspire::platform::linux
