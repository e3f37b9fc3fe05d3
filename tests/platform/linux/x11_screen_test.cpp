// The X11 screen on a private Xvfb of 1920x1080 per test process: these tests define monitors and look at exact
// pixels, which the session's display, shared with the x11 tests that ctest runs beside them, can't give.
#include "platform/linux/x11_screen.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "logs/log_fixture.h"
#include "platform/linux/x11_desktop_dpi.h"
#include "rpa/engine/context.h"
#include "rpa/image/screen.h"
#include "support/private_x_server.h"

namespace larkspire::platform::linux {
namespace {

using namespace std::chrono_literals;
using rpa::screen::Capture;

unsigned long rgb(int red, int green, int blue)
{
    return (red << 16) | (green << 8) | blue;
}

// A pattern that tells every pixel from its neighbours, so that an offset of one pixel shows.
unsigned long pattern(int x, int y)
{
    return rgb((x * 5) & 255, (y * 3) & 255, (x + 2 * y) & 255);
}

Pixmap pattern_pixmap(Display* display, int width, int height)
{
    Window const root = DefaultRootWindow(display);
    Pixmap const pixmap = XCreatePixmap(display, root, width, height, DefaultDepth(display, 0));
    XImage* image = XCreateImage(display, DefaultVisual(display, 0), DefaultDepth(display, 0), ZPixmap, 0,
        static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4)), width, height, 32, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            XPutPixel(image, x, y, pattern(x, y));
    }
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display, gc);
    XDestroyImage(image);
    return pixmap;
}

struct WindowLook {
    unsigned long colour = 0;
    Pixmap background = 0; // Tiled from the window's corner instead of the colour.
    int border = 0;
    unsigned long border_colour = rgb(255, 0, 255);
};

// An override-redirect window of the test's own (there is no window manager).
class TestWindow {
public:
    TestWindow(Display* display, Box rect, WindowLook look, Window parent = 0)
        : m_display(display)
    {
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = look.colour;
        attributes.border_pixel = look.border_colour;
        unsigned long mask = CWOverrideRedirect | CWBackPixel | CWBorderPixel;
        if (look.background != 0) {
            attributes.background_pixmap = look.background;
            mask |= CWBackPixmap;
        }
        m_id = XCreateWindow(display, parent ? parent : DefaultRootWindow(display), rect.x, rect.y, rect.width,
            rect.height, look.border, CopyFromParent, InputOutput, CopyFromParent, mask, &attributes);
    }
    ~TestWindow()
    {
        XDestroyWindow(m_display, m_id);
        XSync(m_display, False);
    }
    void map() const
    {
        XMapWindow(m_display, m_id);
        XSync(m_display, False);
    }
    void raise() const
    {
        XRaiseWindow(m_display, m_id);
        XSync(m_display, False);
    }
    Window id() const { return m_id; }

private:
    Display* m_display;
    Window m_id;
};

struct Pixel {
    int blue, green, red;
    friend bool operator==(Pixel, Pixel) = default;
};

Pixel pixel_at(Capture const& capture, std::int64_t x, std::int64_t y)
{
    auto const* p
        = &capture.pixels[static_cast<std::size_t>(((y - capture.top) * capture.width + (x - capture.left)) * 4)];
    return { p[0], p[1], p[2] };
}

Pixel pixel_of(unsigned long colour)
{
    return { static_cast<int>(colour & 255), static_cast<int>((colour >> 8) & 255), static_cast<int>(colour >> 16) };
}

// The first differing pixel, as a text for the failure message; empty when blue, green and red all agree.
std::string difference(Capture const& expected, Capture const& actual)
{
    if (expected.width != actual.width || expected.height != actual.height)
        return fmt::format("size {}x{} instead of {}x{}", actual.width, actual.height, expected.width, expected.height);
    for (std::uint64_t y = 0; y < expected.height; ++y) {
        for (std::uint64_t x = 0; x < expected.width; ++x) {
            auto const at_x = expected.left + static_cast<std::int64_t>(x);
            auto const at_y = expected.top + static_cast<std::int64_t>(y);
            Pixel const want = pixel_at(expected, at_x, at_y);
            Pixel const got = pixel_at(actual, at_x, at_y);
            if (want != got) {
                return fmt::format("at ({}, {}): BGR {} {} {} instead of {} {} {}", at_x, at_y, got.blue, got.green,
                    got.red, want.blue, want.green, want.red);
            }
        }
    }
    return {};
}

class X11ScreenTest : public test::PrivateDisplaySuite<logs::test::LogTest> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PrivateDisplaySuite::SetUp());
        auto screen = X11Screen::open();
        ASSERT_TRUE(screen) << screen.error().message;
        m_screen = std::move(*screen);
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    std::shared_ptr<Capture const> capture(Box rect, std::vector<WindowId> const& leave_out = {})
    {
        auto capture = rpa::screen::capture_area(*m_screen, rect, leave_out);
        EXPECT_TRUE(capture) << capture.error().message;
        return capture ? *capture : nullptr;
    }

    // Waits until the screen shows `colour` at (x, y).
    bool shows(std::int32_t x, std::int32_t y, unsigned long colour)
    {
        return test::wait_until(
            [&] {
                auto taken = rpa::screen::capture_area(*m_screen, { x, y, 1, 1 });
                return taken && pixel_at(**taken, x, y) == pixel_of(colour);
            },
            5s);
    }

    std::shared_ptr<rpa::RpaContext> make_context()
    {
        rpa::RpaContext::Parts parts;
        parts.execution_id = "exec-1";
        return std::make_shared<rpa::RpaContext>(std::move(parts));
    }

    // Defines the monitors with the helper program, and waits until the screen reports them.
    std::unique_ptr<test::SpawnedProcess> hold_monitors(std::vector<std::string> monitors)
    {
        bool ready = false;
        auto holder = test::hold_monitors(LARKSPIRE_MONITOR_HOLDER, *m_screen, std::move(monitors), ready);
        EXPECT_TRUE(ready) << "the monitors did not appear";
        return holder;
    }

    std::unique_ptr<X11Screen> m_screen;
    Display* m_display = nullptr;
};

TEST_F(X11ScreenTest, CopiesPixelsAsBlueGreenRedFromTheRectangleAsked)
{
    TestWindow red(m_display, { 100, 100, 50, 40 }, { .colour = rgb(255, 0, 0) });
    red.map();
    ASSERT_TRUE(shows(100, 100, rgb(255, 0, 0)));

    auto whole = capture({ 100, 100, 50, 40 });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width, 50u);
    EXPECT_EQ(whole->height, 40u);
    ASSERT_EQ(whole->pixels.size(), 50u * 40u * 4u);
    for (std::size_t at = 0; at < whole->pixels.size(); at += 4) {
        ASSERT_EQ(whole->pixels[at], 0x00) << at;
        ASSERT_EQ(whole->pixels[at + 1], 0x00) << at;
        ASSERT_EQ(whole->pixels[at + 2], 0xff) << at;
    }

    // One pixel beyond each edge is not red: the rectangle is neither shifted nor grown.
    auto around = capture({ 99, 99, 52, 42 });
    ASSERT_TRUE(around);
    for (auto [x, y] : { std::pair { 99, 120 }, { 150, 120 }, { 120, 99 }, { 120, 140 } }) {
        SCOPED_TRACE(fmt::format("({}, {})", x, y));
        EXPECT_NE(pixel_at(*around, x, y), pixel_of(rgb(255, 0, 0)));
    }

    for (int width : { 0, -5, 1 }) {
        SCOPED_TRACE(fmt::format("width {}", width));
        auto narrow = capture({ 120, 110, width, 10 });
        ASSERT_TRUE(narrow);
        EXPECT_EQ(narrow->width, 1u);
        EXPECT_EQ(narrow->height, 10u);
        EXPECT_EQ(pixel_at(*narrow, 120, 119), pixel_of(rgb(255, 0, 0)));
    }
}

TEST_F(X11ScreenTest, ClipsTheRectangleToTheScreenAndFailsWhenNothingIsLeft)
{
    struct Case {
        Box asked;
        std::optional<Box> copied;
    };
    for (auto const& [asked, copied] : std::vector<Case> {
             { { 1900, 1060, 100, 100 }, Box { 1900, 1060, 20, 20 } },
             { { -50, -30, 100, 100 }, Box { 0, 0, 50, 70 } },
             { { 0, 0, INT_MAX, INT_MAX }, Box { 0, 0, 1920, 1080 } },
             { { INT_MIN, INT_MIN, INT_MAX, INT_MAX }, std::nullopt },
             { { 1920, 0, 10, 10 }, std::nullopt },
             { { 0, 1080, 10, 10 }, std::nullopt },
             { { 5000, 5000, 0, 0 }, std::nullopt },
         }) {
        SCOPED_TRACE(fmt::format("{}", asked));
        auto taken = rpa::screen::capture_area(*m_screen, asked);
        if (!copied) {
            ASSERT_FALSE(taken);
            EXPECT_TRUE(taken.error().message.starts_with("Schermafbeelding maken is mislukt: "))
                << taken.error().message;
            continue;
        }
        ASSERT_TRUE(taken) << taken.error().message;
        EXPECT_EQ((Box { (*taken)->left, (*taken)->top, static_cast<std::int32_t>((*taken)->width),
                      static_cast<std::int32_t>((*taken)->height) }),
            *copied);
    }
}

TEST_F(X11ScreenTest, ReportsTheScreenAsOneMonitorWithTheWorkAreaAWindowManagerSets)
{
    auto monitors = m_screen->monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    // Xvfb's screen is 508 mm wide: 96 DPI.
    EXPECT_EQ(*monitors,
        (std::vector<MonitorInfo> { { .bounds = { 0, 0, 1920, 1080 },
            .work_area = { 0, 0, 1920, 1080 },
            .primary = true,
            .dpi_x = 96,
            .dpi_y = 96 } }));

    // What a window manager with a 30-pixel panel at the top of the second desktop publishes.
    Window const root = DefaultRootWindow(m_display);
    long const areas[] = { 0, 0, 1920, 1080, 0, 30, 1920, 1050 };
    long const desktop = 1;
    XChangeProperty(m_display, root, XInternAtom(m_display, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<unsigned char const*>(areas), 8);
    XChangeProperty(m_display, root, XInternAtom(m_display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32,
        PropModeReplace, reinterpret_cast<unsigned char const*>(&desktop), 1);
    XSync(m_display, False);
    monitors = m_screen->monitors();
    XDeleteProperty(m_display, root, XInternAtom(m_display, "_NET_WORKAREA", False));
    XDeleteProperty(m_display, root, XInternAtom(m_display, "_NET_CURRENT_DESKTOP", False));
    XSync(m_display, False);
    ASSERT_TRUE(monitors) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitors->front().work_area, (Box { 0, 30, 1920, 1050 }));
}

TEST_F(X11ScreenTest, PutsThePrimaryMonitorAtTheOriginAndScalesEveryMonitorAsTheDesktopRenders)
{
    // The primary monitor on the right: everything left of it has negative coordinates. Its millimetres say
    // 144 DPI and the other's 96, but the desktop, which sets Xft.dpi after the screen was opened, renders both
    // at 150 %.
    auto holder = hold_monitors({ "960/254x1080/286+0+0", "*960/169x1080/191+960+0" });
    Window const root = DefaultRootWindow(m_display);
    std::string const resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    XChangeProperty(m_display, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
        reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
    XSync(m_display, False);
    auto monitors = m_screen->monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 2u);
    MonitorInfo const primary {
        .bounds = { 0, 0, 960, 1080 }, .work_area = { 0, 0, 960, 1080 }, .primary = true, .dpi_x = 144, .dpi_y = 144
    };
    MonitorInfo const left { .bounds = { -960, 0, 960, 1080 },
        .work_area = { -960, 0, 960, 1080 },
        .primary = false,
        .dpi_x = 144,
        .dpi_y = 144 };
    EXPECT_EQ(*monitors, (std::vector { primary, left })); // The server lists the primary first.
    auto whole = m_screen->virtual_screen();
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, (Box { -960, 0, 1920, 1080 }));

    // At (100, 100) of the X screen, which is (-860, 100) of the virtual screen.
    TestWindow red(m_display, { 100, 100, 50, 40 }, { .colour = rgb(255, 0, 0) });
    red.map();
    EXPECT_TRUE(shows(-860, 100, rgb(255, 0, 0)));
    auto clipped = capture({ -2000, 90, 1200, 100 });
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->left, -960);
    EXPECT_EQ(clipped->width, 1200u - 1040u);

    auto context = make_context();
    auto const first = rpa::image_locate::monitors(*m_screen, *context);
    auto const factor_primary = rpa::screen::scaling_factor(*m_screen, *context, 0);
    auto const factor_left = rpa::screen::scaling_factor(*m_screen, *context, 1);
    auto const missing = rpa::screen::scaling_factor(*m_screen, *context, 2);
    XDeleteProperty(m_display, root, XA_RESOURCE_MANAGER);
    XSync(m_display, False);
    ASSERT_TRUE(factor_primary) << factor_primary.error().message;
    ASSERT_TRUE(factor_left) << factor_left.error().message;
    EXPECT_EQ(*factor_primary, 1.5);
    EXPECT_EQ(*factor_left, 1.5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Monitor 2 no longer exists");
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Monitors = [{'left': -960, 'top': 0, 'width': 1920, 'height': 1080}, "
                                    "{'left': 0, 'top': 0, 'width': 960, 'height': 1080}, "
                                    "{'left': -960, 'top': 0, 'width': 960, 'height': 1080}]",
            "Scaling factor monitor 0: 1.5", "Scaling factor monitor 1: 1.5" }));

    // The monitors go; the execution keeps what it read, silently.
    holder->send_signal(SIGTERM);
    EXPECT_EQ(holder->wait_for_exit(5s), 0);
    ASSERT_TRUE(
        test::wait_until([&] { return m_screen->monitors().value_or(std::vector<MonitorInfo> {}).size() == 1; }, 5s));
    EXPECT_EQ(rpa::image_locate::monitors(*m_screen, *context), first);
    EXPECT_EQ(rpa::screen::scaling_factor(*m_screen, *context, 0), 1.5);
    EXPECT_EQ(messages().size(), 3u);
}

// The XSETTINGS block of a manager that publishes one string, one colour and Xft/DPI, in either byte order.
std::vector<unsigned char> xsettings_block(std::int32_t dpi_1024ths, bool big_endian = false)
{
    std::vector<unsigned char> block;
    auto put32 = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            block.push_back(static_cast<unsigned char>(value >> (8 * (big_endian ? 3 - i : i))));
    };
    auto put_name = [&](unsigned char type, std::string_view name) {
        auto const length = static_cast<unsigned char>(name.size());
        block.insert(
            block.end(), { type, 0, big_endian ? std::uint8_t(0) : length, big_endian ? length : std::uint8_t(0) });
        block.insert(block.end(), name.begin(), name.end());
        block.resize((block.size() + 3) & ~std::size_t(3));
        put32(7); // Serial of the last change.
    };
    block.insert(block.end(), { static_cast<unsigned char>(big_endian ? 1 : 0), 0, 0, 0 }); // MSBFirst or LSBFirst
    put32(1);
    put32(3);
    put_name(1, "Net/ThemeName");
    put32(7);
    block.insert(block.end(), { 'A', 'd', 'w', 'a', 'i', 't', 'a', 0 });
    put_name(2, "Gtk/Colour");
    put32(0xffff0000);
    put32(0xffffffff);
    put_name(0, "Xft/DPI");
    put32(static_cast<std::uint32_t>(dpi_1024ths));
    return block;
}

// A stand-in XSETTINGS manager: it owns the screen's selection and keeps the settings on its window.
class XSettingsManager {
public:
    XSettingsManager(Display* display, std::vector<unsigned char> const& settings)
        : m_display(display)
        , m_window(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0))
    {
        Atom const property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(display, m_window, property, property, 8, PropModeReplace, settings.data(),
            static_cast<int>(settings.size()));
        XSetSelectionOwner(display, XInternAtom(display, "_XSETTINGS_S0", False), m_window, CurrentTime);
        XSync(display, False);
    }
    ~XSettingsManager()
    {
        XDestroyWindow(m_display, m_window);
        XSync(m_display, False);
    }

private:
    Display* m_display;
    Window m_window;
};

TEST_F(X11ScreenTest, TakesTheScaleFromXftDpiOfTheResourcesOrTheXSettingsManager)
{
    // Millimetres that say 192 DPI, which nothing renders at.
    auto holder = hold_monitors({ "*960/127x1080/143+0+0", "960/127x1080/143+960+0" });
    Window const root = DefaultRootWindow(m_display);
    struct Case {
        char const* name;
        std::optional<std::string> resources;
        std::optional<std::int32_t> xsettings_dpi; // In 1024ths.
        std::uint32_t dpi;
    };
    for (auto const& c : std::vector<Case> {
             { "nothing set", std::nullopt, std::nullopt, 96 },
             { "resources without Xft.dpi", "Xft.antialias:\t1\nXcursor.size:\t24", std::nullopt, 96 },
             { "Xft.dpi as the last line, no line end", "Xft.antialias:\t1\nXft.dpi:\t120", std::nullopt, 120 },
             { "a fractional Xft.dpi", "Xft.dpi: 143.8\n", std::nullopt, 144 },
             { "an unusable Xft.dpi", "Xft.dpi:\tlarge\n", std::nullopt, 96 },
             { "XSETTINGS alone", std::nullopt, 192 * 1024, 192 },
             { "XSETTINGS with its default", std::nullopt, -1, 96 },
             { "the resources before XSETTINGS", "Xft.dpi:\t144\n", 192 * 1024, 144 },
             { "XSETTINGS where the resources have no Xft.dpi", "Xcursor.size:\t24\n", 120 * 1024, 120 },
         }) {
        SCOPED_TRACE(c.name);
        if (c.resources) {
            XChangeProperty(m_display, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                reinterpret_cast<unsigned char const*>(c.resources->data()), static_cast<int>(c.resources->size()));
        }
        std::optional<XSettingsManager> manager;
        if (c.xsettings_dpi)
            manager.emplace(m_display, xsettings_block(*c.xsettings_dpi));
        XSync(m_display, False);
        auto const monitors = m_screen->monitors();
        XDeleteProperty(m_display, root, XA_RESOURCE_MANAGER);
        XSync(m_display, False);
        ASSERT_TRUE(monitors) << monitors.error().message;
        ASSERT_EQ(monitors->size(), 2u);
        for (auto const& monitor : *monitors) {
            EXPECT_EQ(monitor.dpi_x, c.dpi);
            EXPECT_EQ(monitor.dpi_y, c.dpi);
        }
    }
    holder->send_signal(SIGTERM);
    EXPECT_EQ(holder->wait_for_exit(5s), 0);
}

TEST(XSettingsInteger, ReadsOnlyAWholeIntegerSettingOfThatName)
{
    auto const block = xsettings_block(147456);
    EXPECT_EQ(xsettings_integer(block, "Xft/DPI"), 147456);
    EXPECT_EQ(xsettings_integer(block, "Net/ThemeName"), std::nullopt); // A string.
    EXPECT_EQ(xsettings_integer(block, "Xft/DP"), std::nullopt);
    for (std::size_t cut = 0; cut < block.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(xsettings_integer(std::span(block).first(cut), "Xft/DPI"), std::nullopt);
    }
    EXPECT_EQ(xsettings_integer(xsettings_block(147456, true), "Xft/DPI"), 147456);
}

// Windows that must not appear: the exclusion rebuilds the pixels beneath them, exactly.
TEST_F(X11ScreenTest, LeavesExcludedWindowsOutPixelForPixel)
{
    Window const root = DefaultRootWindow(m_display);
    Pixmap const tile = pattern_pixmap(m_display, 1920, 1080);
    XSetWindowBackgroundPixmap(m_display, root, tile);
    XClearWindow(m_display, root);
    XSync(m_display, False);
    Pixmap const small_tile = pattern_pixmap(m_display, 64, 48);

    struct Case {
        char const* name;
        bool below;
        bool above;
        bool shaped_below;
        bool wallpaper_property; // The background from _XROOTPMAP_ID rather than the root's own.
        bool by_child;           // The window to leave out named by a child of it.
    };
    for (auto const& c : std::vector<Case> {
             { "alone over the background", false, false, false, false, false },
             { "alone, background from the wallpaper property", false, false, false, true, false },
             { "over a window", true, false, false, false, false },
             { "under a window", false, true, false, false, false },
             { "between windows, named by its child", true, true, false, false, true },
             { "over a shaped window", false, false, true, false, false },
         }) {
        SCOPED_TRACE(c.name);
        if (c.wallpaper_property) {
            XChangeProperty(m_display, root, XInternAtom(m_display, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                PropModeReplace, reinterpret_cast<unsigned char const*>(&tile), 1);
        }
        auto exclusion = m_screen->exclude_windows();
        ASSERT_TRUE(exclusion) << exclusion.error().message;

        std::optional<TestWindow> below, above;
        if (c.below || c.shaped_below) {
            below.emplace(m_display, Box { 300, 200, 200, 150 }, WindowLook { .background = small_tile, .border = 2 });
            if (c.shaped_below) {
                // A cross: two bars through the middle.
                XRectangle bars[] = { { 0, 60, 200, 30 }, { 80, -2, 40, 154 } };
                XShapeCombineRectangles(m_display, below->id(), ShapeBounding, 0, 0, bars, 2, ShapeSet, Unsorted);
            }
            below->map();
        }
        if (c.above) {
            above.emplace(m_display, Box { 470, 260, 60, 60 }, WindowLook { .colour = rgb(255, 255, 0), .border = 1 });
            above->map();
        }
        Box const around { 280, 180, 300, 220 };
        auto const expected = capture(around);
        ASSERT_TRUE(expected);

        TestWindow excluded(m_display, { 450, 250, 100, 80 }, { .colour = rgb(0, 255, 0), .border = 3 });
        TestWindow child(m_display, { 10, 10, 30, 30 }, { .colour = rgb(0, 0, 255) }, excluded.id());
        child.map();
        excluded.map();
        if (above)
            above->raise();
        ASSERT_TRUE(shows(540, 320, rgb(0, 255, 0)));

        WindowId const named = c.by_child ? child.id() : excluded.id();
        auto const left_out = capture(around, { named });
        ASSERT_TRUE(left_out);
        EXPECT_EQ(difference(*expected, *left_out), "");

        if (c.wallpaper_property)
            XDeleteProperty(m_display, root, XInternAtom(m_display, "_XROOTPMAP_ID", False));
    }
    XFreePixmap(m_display, small_tile);
    XSetWindowBackground(m_display, root, 0);
    XClearWindow(m_display, root);
    XFreePixmap(m_display, tile);
    XSync(m_display, False);
}

TEST_F(X11ScreenTest, RefusesToShowAWindowToLeaveOutWithoutAnExclusion)
{
    TestWindow excluded(m_display, { 450, 250, 100, 80 }, { .colour = rgb(0, 255, 0) });
    excluded.map();
    ASSERT_TRUE(shows(460, 260, rgb(0, 255, 0)));

    auto taken = rpa::screen::capture_area(*m_screen, { 400, 200, 200, 200 }, std::vector<WindowId> { excluded.id() });
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().message.starts_with("Schermafbeelding maken is mislukt: ")) << taken.error().message;

    // Windows that don't exist, or lie elsewhere, change nothing.
    EXPECT_TRUE(capture({ 0, 0, 100, 100 }, { excluded.id(), 0x7fffff0 }));
}

TEST_F(X11ScreenTest, SurvivesWindowsThatVanishDuringTheCapture)
{
    auto exclusion = m_screen->exclude_windows();
    ASSERT_TRUE(exclusion) << exclusion.error().message;
    TestWindow excluded(m_display, { 450, 250, 100, 80 }, { .colour = rgb(0, 255, 0) });
    excluded.map();

    std::atomic<bool> done = false;
    std::atomic<Window> latest = 0;
    std::thread churn([&] {
        Display* display = XOpenDisplay(nullptr);
        for (int round = 0; !done; ++round) {
            TestWindow window(display, { 400 + round % 100, 200 + round % 50, 120, 120 }, { .colour = rgb(255, 0, 0) });
            window.map();
            latest = window.id();
            if (round % 2)
                XUnmapWindow(display, window.id());
            XFlush(display);
        }
        XCloseDisplay(display);
    });
    int captured = 0;
    for (int round = 0; round < 200; ++round) {
        auto taken = rpa::screen::capture_area(
            *m_screen, { 380, 180, 300, 300 }, std::vector<WindowId> { excluded.id(), latest.load() });
        captured += taken.has_value();
    }
    done = true;
    churn.join();
    EXPECT_EQ(captured, 200);
}

} // namespace
} // namespace larkspire::platform::linux
