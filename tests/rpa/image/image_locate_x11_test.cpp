// Image location on a real X server: a private Xvfb split into two monitors by the monitor holder, a desktop
// that renders at 150 % (Xft.dpi 144), windows of a test client showing a needle at that scale on each monitor
// and a red square, and a signed
// execution whose script finds them through the host operations, with the X11 screen handed to the run as the
// agent hands it over.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "base/encoding.h"
#include "logs/log_fixture.h"
#include "platform/linux/x11_screen.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/rpa_thread.h"
#include "rpa/image/lanczos_resize.h"
#include "support/execution_fakes.h"
#include "support/image_locate_fakes.h"
#include "support/private_x_server.h"
#include "support/temp_folder.h"
#include "support/test_images.h"
#include "support/test_signing.h"

// Last: Xlib's macros (None, Status, Success, ...) would break the declarations above.
#include "support/x11_image_window.h"

#include <X11/Xatom.h>

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;
using matching::Image;

class ImageLocateX11Test : public test::PrivateDisplaySuite<logs::test::LogTest> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PrivateDisplaySuite::SetUp());
        auto opened = platform::linux::X11Screen::open();
        ASSERT_TRUE(opened) << opened.error().message;
        screen = std::move(*opened);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        companions->thread = &thread;
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
    }

    // Waits until the screen shows the image's first pixel at (x, y).
    bool shows(std::int32_t x, std::int32_t y, Image const& image)
    {
        return test::wait_until(
            [&] {
                auto taken = screen::capture_area(*screen, { x, y, 1, 1 });
                return taken && (*taken)->pixels[2] == image.samples[0] && (*taken)->pixels[1] == image.samples[1]
                    && (*taken)->pixels[0] == image.samples[2];
            },
            5s);
    }

    // The outputs of one signed execution of `code` with the reference image logo made at 100 %.
    Json run_execution(std::string const& code, Image const& logo)
    {
        ExecutionEnvironment environment;
        environment.messages = sink;
        environment.make_backend = [this](http::TraceContext const&) { return backend; };
        environment.dispatcher = std::make_shared<api::ExecutionDispatcher>(app::host_operation_groups(nullptr));
        environment.prelude = prelude();
        environment.keys = signer.keys();
        environment.companions = companions;
        environment.recording_start_wait = 200ms;
        environment.recording_stop_delay = 50ms;
        environment.screen = screen;
        ExecutionRunner runner(std::move(environment));

        std::string const png = test::png_of(logo);
        Script const script = signer.script("main.js", code);
        Json const request { { "executionId", "x11-run" },
            { "scripts",
                Json::array(
                    { { { "path", script.path }, { "code", script.code }, { "signature", script.signature } } }) },
            { "scriptsToRun", { "main.js" } }, { "progressWindow", { { "title", "Beeld" } } },
            { "imagesLocate", { { "logo", { { "1", base64_encode(png) } } } } },
            { "imagesLocateSignatures", { { "logo", { { "1", signer.image_signature("logo", "1", png) } } } } } };
        runner.run(thread, request, http::TraceContext::create());

        std::lock_guard lock(backend->m_mutex);
        if (backend->messages.empty())
            return Json();
        Json const& completion = backend->messages.back().second;
        EXPECT_TRUE(completion.value("error", Json()).is_null()) << json::dump(completion);
        return completion.value("outputs", Json());
    }

    std::shared_ptr<platform::Screen> screen;
    Display* display = nullptr;
    test::TempFolder folder;
    test::Events events;
    std::shared_ptr<test::FakeCompanions> companions = std::make_shared<test::FakeCompanions>(events);
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>(events);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    RpaThread thread { RpaThreadOptions { .services = nullptr, .app_data_folder = folder.path() } };
    test::TestSigner signer;
};

TEST_F(ImageLocateX11Test, AScriptFindsTheNeedleOnBothMonitorsAtTheDesktopsScaleAndReadsAPixel)
{
    bool ready = false;
    // The millimetres say 96 and 144 DPI; the desktop's Xft.dpi is what counts.
    auto holder = test::hold_monitors(
        LARKSPIRE_MONITOR_HOLDER, *screen, { "*960/254x1080/286+0+0", "960/169x1080/191+960+0" }, ready);
    ASSERT_TRUE(ready) << "the monitors did not appear";
    std::string const resources = "Xft.dpi:\t144\n";
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
        reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
    XSync(display, False);
    auto const monitors = screen->monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 2u);
    ASSERT_EQ((*monitors)[0].dpi_x, 144u);
    ASSERT_EQ((*monitors)[1].dpi_x, 144u);
    ASSERT_EQ((*monitors)[1].bounds, (Box { 960, 0, 960, 1080 }));

    Image const logo = test_images::noise({ 40, 30 }, 21);
    auto const large = matching::resize_lanczos4(logo, 1.5, { 1000, 1000 });
    ASSERT_TRUE(large);
    Image const red = test_images::filled({ 20, 20 }, { 255, 0, 0 });
    test::ImageWindow const at_left(display, 100, 100, *large);
    test::ImageWindow const at_150(display, 1160, 300, *large);
    test::ImageWindow const square(display, 50, 600, red);
    ASSERT_TRUE(shows(100, 100, *large));
    ASSERT_TRUE(shows(1160, 300, *large));
    ASSERT_TRUE(shows(50, 600, red));

    Json const outputs = run_execution(R"(
        output("all", imgLocateAll("logo", {stopAtMatches: 2, timeout: 5}));
        output("second", imgLocate("logo", {returnIndex: 1}));
        output("missing", imgLocate({other: {"1": []}}, {timeout: 0, allowMissing: true}) === undefined);
        output("red", pixel({x: 55.7, y: 605.2}));
        output("corner", pixel({x: 50, y: 600, width: 100, height: 100}));
    )",
        logo);
    XDeleteProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER);
    XSync(display, False);
    ASSERT_TRUE(outputs.is_object()) << outputs;
    Json const all = outputs.value("all", Json());
    ASSERT_EQ(all.size(), 2u) << all;
    EXPECT_EQ(all[0]["x"], 100);
    EXPECT_EQ(all[0]["y"], 100);
    EXPECT_EQ(all[0]["width"], 60);
    EXPECT_EQ(all[0]["height"], 45);
    EXPECT_GT(all[0]["confidence"].get<double>(), 0.95);
    EXPECT_EQ(all[1]["x"], 1160);
    EXPECT_EQ(all[1]["y"], 300);
    EXPECT_EQ(all[1]["width"], 60);
    EXPECT_EQ(all[1]["height"], 45);
    EXPECT_GT(all[1]["confidence"].get<double>(), 0.95);
    EXPECT_EQ(outputs["second"], all[1]);
    EXPECT_EQ(outputs["missing"], true);
    EXPECT_EQ(json::dump(outputs["red"]), R"({"b":0,"g":0,"r":255})");
    EXPECT_EQ(json::dump(outputs["corner"]), R"({"b":0,"g":0,"r":255})");
}

} // namespace
} // namespace larkspire::rpa
