// platform::Input and platform::InputHooks on a private Xvfb: what a test client window receives, which device
// it came from, and what the hooks tell ours from another client's; the grabs of the physical devices.
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/x11_input.h"
#include "platform/linux/x11_input_hooks.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"

#include "support/x11_device_grab.h"
#include "support/x11_event_recorder.h"

#include <X11/extensions/XTest.h>

namespace larkspire {
namespace {

using platform::InputEvent;
using platform::KeyCode;
using platform::MouseButton;
using platform::Press;
using platform::TextStroke;
using platform::linux::InjectionLedger;
using platform::linux::X11Input;
using platform::linux::X11InputHooks;
using namespace std::chrono_literals;

class X11InputTest : public test::PrivateDisplaySuite<testing::Test, "1280x1024x24"> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PrivateDisplaySuite::SetUp());
        m_ledger = std::make_shared<InjectionLedger>();
        auto input = X11Input::open(m_ledger);
        ASSERT_TRUE(input) << input.error().message;
        m_input = std::move(*input);
    }

    // The strokes of a text as the keyboard code builds them: per UTF-16 unit a down and an up, Return for LF.
    static std::vector<TextStroke> strokes(std::u16string_view text)
    {
        std::vector<TextStroke> strokes;
        for (char16_t unit : text) {
            bool const return_key = unit == u'\n';
            strokes.push_back({ unit, return_key, Press::Down });
            strokes.push_back({ unit, return_key, Press::Up });
        }
        return strokes;
    }

    std::shared_ptr<InjectionLedger> m_ledger;
    std::unique_ptr<X11Input> m_input;
};

bool has(std::vector<test::RecordedEvent> const& events, int type, int detail)
{
    return std::ranges::any_of(
        events, [&](test::RecordedEvent const& event) { return event.type == type && event.detail == detail; });
}

TEST_F(X11InputTest, ButtonsArriveAtThePointerFromTheXtestDevice)
{
    test::EventRecorder window(100, 100, 400, 300);
    struct Case {
        MouseButton button;
        int x_button;
        Point at;
    };
    for (Case const& row : { Case { MouseButton::Left, 1, { 150, 120 } }, Case { MouseButton::Middle, 2, { 499, 399 } },
             Case { MouseButton::Right, 3, { 100, 100 } } }) {
        SCOPED_TRACE(row.x_button);
        window.clear();
        ASSERT_TRUE(m_input->move_mouse(row.at));
        ASSERT_TRUE(m_input->press_button(row.button, Press::Down));
        ASSERT_TRUE(m_input->press_button(row.button, Press::Up));
        ASSERT_TRUE(window.wait_for([&](auto const& events) { return has(events, XI_ButtonRelease, row.x_button); }));
        auto const position = m_input->mouse_position();
        ASSERT_TRUE(position);
        EXPECT_EQ(*position, row.at);
        for (auto const& event : window.events()) {
            if (event.type != XI_ButtonPress && event.type != XI_ButtonRelease)
                continue;
            EXPECT_EQ(event.detail, row.x_button);
            EXPECT_EQ(event.x, row.at.x);
            EXPECT_EQ(event.y, row.at.y);
            EXPECT_NE(event.device.find("XTEST"), std::string::npos) << event.device;
        }
    }
}

TEST_F(X11InputTest, AWheelNotchIsOneClickOfButtonFourOrFive)
{
    test::EventRecorder window(0, 0, 400, 300);
    ASSERT_TRUE(m_input->move_mouse({ 200, 150 }));
    ASSERT_TRUE(m_input->scroll(240));
    ASSERT_TRUE(m_input->scroll(60)); // Less than a notch: nothing on X11.
    ASSERT_TRUE(m_input->scroll(-120));
    ASSERT_TRUE(window.wait_for([](auto const& events) { return has(events, XI_ButtonRelease, 5); }));
    std::vector<int> presses;
    for (auto const& event : window.events()) {
        if (event.type == XI_ButtonPress)
            presses.push_back(event.detail);
    }
    EXPECT_EQ(presses, (std::vector<int> { 4, 4, 5 }));
}

TEST_F(X11InputTest, TypedTextArrivesAsItsCharactersWithReturnForTheLineBreak)
{
    test::EventRecorder window(0, 0, 400, 300);
    auto const sent = m_input->type_strokes(strokes(u"héllo 😀\nA~ж"));
    EXPECT_EQ(sent.count, 24u) << sent.error;
    ASSERT_TRUE(window.wait_for([](auto const& events) {
        return std::ranges::any_of(events, [](auto const& event) { return event.text == "ж"; });
    })) << window.text();
    std::string text;
    std::vector<KeySym> keysyms;
    for (auto const& event : window.events()) {
        if (event.type == XI_KeyPress && event.keysym != XK_Shift_L) {
            text += event.keysym == XK_Return ? std::string("<Return>") : event.text;
            keysyms.push_back(event.keysym);
        }
    }
    EXPECT_EQ(text, "héllo 😀<Return>A~ж");
}

TEST_F(X11InputTest, KeysAreTheLayoutsAndCharactersFindTheirKeyAndShift)
{
    struct Case {
        char character;
        std::optional<platform::KeyStroke> stroke;
    };
    for (Case const& row : {
             Case { 'a', platform::KeyStroke { .key = platform::key_code(0x41) } },
             Case { 'A', platform::KeyStroke { .key = platform::key_code(0x41), .shift = true } },
             Case { '1', platform::KeyStroke { .key = platform::key_code(0x31) } },
             Case { '!', platform::KeyStroke { .key = platform::key_code(0x31), .shift = true } },
             Case { ' ', platform::KeyStroke { .key = KeyCode::Space } },
             Case { ';', platform::KeyStroke { .key = platform::key_code(0xBA) } },
             Case { '"', platform::KeyStroke { .key = platform::key_code(0xDE), .shift = true } },
             Case { '\x7f', std::nullopt },
         }) {
        SCOPED_TRACE(std::string(1, row.character));
        EXPECT_EQ(m_input->key_for_character(row.character), row.stroke);
    }

    test::EventRecorder window(0, 0, 400, 300);
    std::pair<std::uint8_t, Press> const presses[] = { { 0x10, Press::Down }, { 0x41, Press::Down },
        { 0x41, Press::Up }, { 0x10, Press::Up }, { 0x74, Press::Down }, { 0x74, Press::Up }, { 0x0D, Press::Down },
        { 0x0D, Press::Up }, { 0xB3, Press::Down }, { 0xB3, Press::Up } };
    for (auto const& [key, press] : presses)
        ASSERT_TRUE(m_input->press_key(platform::key_code(key), press));
    ASSERT_TRUE(window.wait_for(
        [](auto const& events) { return std::ranges::count(events, XI_KeyPress, &test::RecordedEvent::type) >= 5; }));
    std::vector<KeySym> pressed;
    for (auto const& event : window.events()) {
        if (event.type == XI_KeyPress)
            pressed.push_back(event.keysym);
    }
    // Shift held over the A key gives the capital; the play key has no keycode on Xvfb and gets a spare one.
    EXPECT_EQ(pressed, (std::vector<KeySym> { XK_Shift_L, XK_A, XK_F5, XK_Return, 0x1008FF14 }));
}

TEST_F(X11InputTest, SwappedButtonsAreReadFromThePointerMapping)
{
    Display* display = XOpenDisplay(nullptr);
    unsigned char map[256] = {};
    int const buttons = XGetPointerMapping(display, map, sizeof map);
    ASSERT_GE(buttons, 3);
    std::swap(map[0], map[2]);
    ASSERT_EQ(XSetPointerMapping(display, map, buttons), MappingSuccess);
    XSync(display, False);
    EXPECT_TRUE(m_input->buttons_swapped());
    std::swap(map[0], map[2]);
    ASSERT_EQ(XSetPointerMapping(display, map, buttons), MappingSuccess);
    XSync(display, False);
    EXPECT_FALSE(m_input->buttons_swapped());
    XCloseDisplay(display);
}

// What the hooks saw, from their thread.
struct Seen {
    std::mutex mutex;
    std::vector<InputEvent> events;
    void add(InputEvent const& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<InputEvent> copy()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST_F(X11InputTest, HooksTellOurInputFromAnotherClientsAndHoldThePhysicalDevices)
{
    auto hooks = X11InputHooks::open(m_ledger);
    ASSERT_TRUE(hooks) << hooks.error().message;
    Seen seen;
    auto started = (*hooks)->start([&](InputEvent const& event) {
        seen.add(event);
        return !event.own;
    });
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->blocking_failure, "");
    for (char const* device : { "Xvfb keyboard", "Xvfb mouse" })
        EXPECT_EQ(test::grab_status(device), AlreadyGrabbed) << device;

    // Ours, while the physical devices are held: it still reaches the window.
    test::EventRecorder window(0, 0, 400, 300);
    ASSERT_TRUE(m_input->move_mouse({ 30, 40 }));
    ASSERT_TRUE(m_input->press_key(platform::key_code(0x41), Press::Down));
    ASSERT_TRUE(m_input->press_key(platform::key_code(0x41), Press::Up));
    ASSERT_TRUE(window.wait_for([](auto const& events) { return has(events, XI_KeyRelease, 38); }));
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto const events = seen.copy();
            return std::ranges::count(events, InputEvent::Kind::KeyUp, &InputEvent::kind) >= 1;
        },
        5s));
    for (auto const& event : seen.copy())
        EXPECT_TRUE(event.own) << static_cast<int>(event.kind) << " " << event.code;

    // Another client's, through the same XTEST device: a key, a click (xdotool) and a move of 100 px (xdotool's
    // mousemove is a warp, which no input event reports).
    {
        std::lock_guard lock(seen.mutex);
        seen.events.clear();
    }
    test::SpawnOptions xdotool;
    xdotool.program = "/usr/bin/xdotool";
    xdotool.argv = { "xdotool", "key", "b", "click", "1" };
    test::SpawnedProcess run(xdotool);
    ASSERT_TRUE(test::wait_until(
        [&] { return std::ranges::count(seen.copy(), InputEvent::Kind::ButtonUp, &InputEvent::kind) >= 1; }, 5s));
    Display* other = XOpenDisplay(nullptr);
    XTestFakeMotionEvent(other, -1, 130, 40, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
    ASSERT_TRUE(test::wait_until(
        [&] { return std::ranges::count(seen.copy(), InputEvent::Kind::Move, &InputEvent::kind) >= 1; }, 5s));
    std::vector<InputEvent::Kind> kinds;
    for (auto const& event : seen.copy()) {
        EXPECT_FALSE(event.own);
        kinds.push_back(event.kind);
        if (event.kind == InputEvent::Kind::Move) {
            EXPECT_DOUBLE_EQ(event.distance, 100);
        }
        if (event.kind == InputEvent::Kind::ButtonDown) {
            EXPECT_EQ(event.code, 1u);
        }
    }
    EXPECT_EQ(kinds,
        (std::vector { InputEvent::Kind::KeyDown, InputEvent::Kind::KeyUp, InputEvent::Kind::ButtonDown,
            InputEvent::Kind::ButtonUp, InputEvent::Kind::Move }));

    (*hooks)->stop();
    for (char const* device : { "Xvfb keyboard", "Xvfb mouse" })
        EXPECT_EQ(test::grab_status(device), Success) << device;
}

// The pause check reads the pointer from the ledger while the hooks run: it must still see every move, even the
// warps that no input event reports, and where our own input left the pointer at once.
TEST_F(X11InputTest, TheWatchedPointerFollowsOwnInputOtherClientsAndWarps)
{
    auto const watched = [&] { return m_input->watched_mouse_position().value_or(Point { -1, -1 }); };
    auto const from_other_client = [](auto&& request) {
        Display* other = XOpenDisplay(nullptr);
        request(other);
        XSync(other, False);
        XCloseDisplay(other);
    };
    auto const warp = [&](int x, int y) {
        from_other_client(
            [&](Display* other) { XWarpPointer(other, None, DefaultRootWindow(other), 0, 0, 0, 0, x, y); });
    };
    // Without the hooks it asks the server.
    warp(20, 30);
    EXPECT_EQ(watched(), (Point { 20, 30 }));

    auto hooks = X11InputHooks::open(m_ledger);
    ASSERT_TRUE(hooks) << hooks.error().message;
    auto started = (*hooks)->start([](InputEvent const& event) { return !event.own; });
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(watched(), (Point { 20, 30 }));

    // Our own move, read back as the own-input bracket does: seen at once, before the hooks read its event.
    ASSERT_TRUE(m_input->move_mouse({ 50, 60 }));
    ASSERT_TRUE(m_input->mouse_position());
    EXPECT_EQ(watched(), (Point { 50, 60 }));

    // Another client's XTest motion comes as an event; a warp comes with none.
    from_other_client([](Display* other) { XTestFakeMotionEvent(other, -1, 300, 200, CurrentTime); });
    EXPECT_TRUE(test::wait_until([&] { return watched() == Point { 300, 200 }; }, 5s)) << watched().x;
    warp(500, 400);
    EXPECT_TRUE(test::wait_until([&] { return watched() == Point { 500, 400 }; }, 5s)) << watched().x;

    (*hooks)->stop();
    warp(70, 80);
    EXPECT_EQ(watched(), (Point { 70, 80 }));
}

TEST_F(X11InputTest, TheServerLetsGoOfTheDevicesWhenTheHoldingProcessDies)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto hooks = X11InputHooks::open(std::make_shared<InjectionLedger>());
        if (hooks && (*hooks)->start([](InputEvent const&) { return true; })) [[maybe_unused]]
            auto written = write(ready[1], "1", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    for (char const* device : { "Xvfb keyboard", "Xvfb mouse" })
        EXPECT_EQ(test::grab_status(device), AlreadyGrabbed) << device;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (char const* device : { "Xvfb keyboard", "Xvfb mouse" })
        EXPECT_TRUE(test::wait_until([&] { return test::grab_status(device) == Success; }, 5s)) << device;
}

} // namespace
} // namespace larkspire
