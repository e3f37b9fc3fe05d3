// Saving the main window's place when it is hidden, and putting it back at the next start.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/fake_main_window.h"

namespace larkspire::settings {
namespace {

using test::FakeMainWindow;
using test::SettingsFile;

constexpr char const* stored_geometry
    = R"({"mainWindow": {"x": 100.0, "y": 50.0, "width": 640.0, "height": 480.0, "isMaximized": false}})";

TEST(SaveMainWindowGeometry, StoresTheOuterPositionAndTheLogicalInnerSizeAsFloats)
{
    SettingsFile file;
    SettingsStore store(file.path());
    FakeMainWindow window;
    window.position = { -8, 20 };
    window.physical_size = { 1500, 900 };
    window.scale = 1.5;
    save_main_window_geometry(store, &window, /* cloud_mode */ false);

    auto const json = file.json()["mainWindow"];
    EXPECT_EQ(json.dump(), R"({"x":-8.0,"y":20.0,"width":1000.0,"height":600.0,"isMaximized":false})");
    SettingsStore reloaded(file.path());
    EXPECT_EQ(read_main_window_geometry(reloaded), (WindowGeometry { -8, 20, 1000, 600, false }));
}

TEST(SaveMainWindowGeometry, LeavesTheStoredPlaceAloneWhenThereIsNothingToTrust)
{
    struct Case {
        char const* name;
        std::function<void(FakeMainWindow&)> prepare;
        bool cloud_mode = false;
        bool no_window = false;
    };
    Case const cases[] = {
        { "minimised", [](FakeMainWindow& window) { window.minimized = true; } },
        { "cloud mode", [](FakeMainWindow&) {}, /* cloud_mode */ true },
        { "no main window", [](FakeMainWindow&) {}, false, /* no_window */ true },
        { "minimised unknown", [](FakeMainWindow& window) { window.failing.insert("is_minimized"); } },
        { "scale unknown", [](FakeMainWindow& window) { window.failing.insert("scale_factor"); } },
        { "position unknown", [](FakeMainWindow& window) { window.failing.insert("outer_position"); } },
        { "size unknown", [](FakeMainWindow& window) { window.failing.insert("inner_size"); } },
        { "scale zero", [](FakeMainWindow& window) { window.scale = 0; } },
        { "scale NaN", [](FakeMainWindow& window) { window.scale = std::nan(""); } },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SettingsFile file;
        file.write(stored_geometry);
        auto const before = file.inode();
        SettingsStore store(file.path());
        FakeMainWindow window;
        window.position = { 300, 300 };
        test_case.prepare(window);
        save_main_window_geometry(store, test_case.no_window ? nullptr : &window, test_case.cloud_mode);
        EXPECT_EQ(file.inode(), before);
        EXPECT_EQ(read_main_window_geometry(store), (WindowGeometry { 100, 50, 640, 480, false }));
    }
}

TEST(SaveMainWindowGeometry, AMaximisedWindowKeepsTheStoredPlaceAndWritesNothingWithoutOne)
{
    FakeMainWindow window;
    window.maximized = true;
    window.position = { 0, 0 };
    window.physical_size = { 1920, 1040 };
    {
        SettingsFile file;
        SettingsStore store(file.path());
        save_main_window_geometry(store, &window, false);
        EXPECT_TRUE(file.entries().empty());
    }
    SettingsFile file;
    file.write(stored_geometry);
    SettingsStore store(file.path());
    save_main_window_geometry(store, &window, false);
    SettingsStore reloaded(file.path());
    EXPECT_EQ(read_main_window_geometry(reloaded), (WindowGeometry { 100, 50, 640, 480, true }));
}

TEST(SaveMainWindowGeometry, AWindowThatCannotSayWhetherItIsMaximisedCountsAsNotMaximised)
{
    SettingsFile file;
    file.write(stored_geometry);
    SettingsStore store(file.path());
    FakeMainWindow window;
    window.maximized = true;
    window.failing.insert("is_maximized");
    window.position = { 10, 10 };
    save_main_window_geometry(store, &window, false);
    EXPECT_EQ(read_main_window_geometry(store), (WindowGeometry { 10, 10, 800, 600, false }));
}

TEST(SaveMainWindowGeometry, HidingTwiceInTheSamePlaceWritesTheFileOnce)
{
    SettingsFile file;
    SettingsStore store(file.path());
    FakeMainWindow window;
    window.position = { 40, 30 };
    window.scale = 1.25;
    save_main_window_geometry(store, &window, false);
    auto const first = file.inode();
    ASSERT_NE(first, 0u);
    save_main_window_geometry(store, &window, false);
    EXPECT_EQ(file.inode(), first);

    window.position = { 41, 30 };
    save_main_window_geometry(store, &window, false);
    EXPECT_NE(file.inode(), first);
}

TEST(RestoreMainWindow, WithNothingStoredTheWindowStaysAsBuilt)
{
    SettingsFile file;
    SettingsStore store(file.path());
    FakeMainWindow window;
    window.position = { 7, 7 };
    window.monitor_areas = { { { 0, 0 }, { 1920, 1080 } } };
    windows::restore_main_window(store, window);
    EXPECT_EQ(window.position, (PhysicalPosition { 7, 7 }));
    EXPECT_EQ(window.logical_size, std::nullopt);
    EXPECT_FALSE(window.centered);
}

TEST(RestoreMainWindow, PutsAVisiblePlaceBackAndCentresOneThatIsOffEveryMonitor)
{
    double const nan = std::nan("");
    std::vector<MonitorArea> const two_monitors {
        { { 0, 0 }, { 1920, 1080 } },
        { { -1280, 100 }, { 1280, 1024 } },
    };
    // A monitor that reaches past the 32-bit range, so that a far-out stored place counts as visible.
    std::vector<MonitorArea> const huge_monitor { { { std::numeric_limits<std::int32_t>::max() - 1000, 0 },
        { std::numeric_limits<std::int32_t>::max(), 1080 } } };
    struct Case {
        char const* name;
        WindowGeometry geometry;
        std::vector<MonitorArea> monitors;
        std::optional<PhysicalPosition> position; // nullopt: centred.
    };
    Case const cases[] = {
        { "on the first monitor", { 100, 50, 640, 480, false }, two_monitors, PhysicalPosition { 100, 50 } },
        { "on the left monitor", { -1000, 200, 640, 480, false }, two_monitors, PhysicalPosition { -1000, 200 } },
        { "left edge just on", { -50, 0, 640, 480, false }, two_monitors, PhysicalPosition { -50, 0 } },
        { "top edge just on", { 0, -15, 640, 480, false }, two_monitors, PhysicalPosition { 0, -15 } },
        { "top edge just off", { 0, -16, 640, 480, false }, two_monitors, std::nullopt },
        { "right edge just on", { 1869, 0, 640, 480, false }, two_monitors, PhysicalPosition { 1869, 0 } },
        { "right edge just off", { 1870, 0, 640, 480, false }, two_monitors, std::nullopt },
        { "below the left monitor", { -1000, 1110, 640, 480, false }, two_monitors, std::nullopt },
        { "on an unplugged monitor", { 2500, 200, 640, 480, false }, two_monitors, std::nullopt },
        { "no monitors", { 100, 50, 640, 480, false }, {}, std::nullopt },
        { "rounded", { 100.5, -0.6, 640, 480, false }, two_monitors, PhysicalPosition { 101, -1 } },
        { "NaN", { nan, nan, 640, 480, false }, two_monitors, std::nullopt },
        { "past 32 bits", { 3e9, 10, 640, 480, false }, huge_monitor,
            PhysicalPosition { std::numeric_limits<std::int32_t>::max(), 10 } },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        FakeMainWindow window;
        window.position = { 7, 7 };
        window.monitor_areas = test_case.monitors;
        windows::restore_main_window(test_case.geometry, window);
        EXPECT_EQ(window.logical_size, (LogicalSize { test_case.geometry.width, test_case.geometry.height }));
        EXPECT_EQ(window.centered, !test_case.position);
        EXPECT_EQ(window.position, test_case.position.value_or(PhysicalPosition { 7, 7 }));
        EXPECT_FALSE(window.maximized);
    }
}

TEST(RestoreMainWindow, MaximisesLastAndCentresWhenTheMonitorsAreUnknown)
{
    SettingsFile file;
    file.write(R"({"mainWindow": {"x": 100, "y": 50, "width": 640.5, "height": 480, "isMaximized": true}})");
    SettingsStore store(file.path());
    FakeMainWindow window;
    window.failing.insert("monitors");
    windows::restore_main_window(store, window);
    EXPECT_EQ(window.logical_size, (LogicalSize { 640.5, 480 }));
    EXPECT_TRUE(window.centered);
    EXPECT_TRUE(window.maximized);
}

TEST(RestoreMainWindow, TheFirstFailingStepEndsTheRestore)
{
    WindowGeometry const geometry { 100, 50, 640, 480, true };
    std::vector<MonitorArea> const monitor { { { 0, 0 }, { 1920, 1080 } } };
    {
        FakeMainWindow window;
        window.monitor_areas = monitor;
        window.failing.insert("set_outer_position");
        windows::restore_main_window(geometry, window);
        EXPECT_EQ(window.logical_size, std::nullopt);
        EXPECT_FALSE(window.maximized);
    }
    FakeMainWindow window;
    window.monitor_areas = monitor;
    window.failing.insert("set_inner_size");
    windows::restore_main_window(geometry, window);
    EXPECT_EQ(window.position, (PhysicalPosition { 100, 50 }));
    EXPECT_FALSE(window.maximized);
}

} // namespace
} // namespace larkspire::settings
