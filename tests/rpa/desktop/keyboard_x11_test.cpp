// The keyboard actions through the real X11 input on a private Xvfb, received by a test client window: a German
// layout's characters on the third level, pressed with the key that chooses it; a US layout's as they were; and a
// long text that a stop ends.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/x11_input.h"
#include "rpa/desktop/keyboard.h"
#include "rpa/engine/stop_signal.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"

#include "support/x11_event_recorder.h" // Last: Xlib's macros.

namespace larkspire::rpa::input {
namespace {

using namespace std::chrono_literals;

class KeyboardX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto display = test::PrivateDisplay::start("800x600x24");
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        // Open before the layout changes: Xvfb goes back to its own keymap when its last client leaves.
        auto opened = platform::linux::X11Input::open(std::make_shared<platform::linux::InjectionLedger>());
        ASSERT_TRUE(opened) << opened.error().message;
        input = std::move(*opened);
    }

    static void load_layout(std::string const& layout)
    {
        test::SpawnOptions options;
        options.program = "/usr/bin/setxkbmap";
        options.argv = { "setxkbmap", layout };
        test::SpawnedProcess run(options);
        ASSERT_EQ(run.wait_for_exit(10s), 0);
    }

    // A column of the core map's row of the key whose first keysym this is (a column of `xmodmap -pke`).
    static KeySym column_of(KeySym first, int column)
    {
        Display* display = XOpenDisplay(nullptr);
        KeySym found = NoSymbol;
        int low = 0, high = 0, per = 0;
        XDisplayKeycodes(display, &low, &high);
        if (KeySym* map = XGetKeyboardMapping(display, static_cast<::KeyCode>(low), high - low + 1, &per)) {
            for (int row = 0; row <= high - low; ++row) {
                if (map[row * per] == first && column < per) {
                    found = map[row * per + column];
                    break;
                }
            }
            XFree(map);
        }
        XCloseDisplay(display);
        return found;
    }

    struct Case {
        std::string name;
        KeyCode code;
    };
    // Each name's key code, and what the window receives from a hotkey of each.
    void expect_keys(std::vector<Case> const& cases, std::string const& received)
    {
        for (Case const& row : cases) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(key_code(*input, row.name), row.code);
        }
        test::EventRecorder window(0, 0, 400, 300);
        Pacing const pacing(*input);
        for (Case const& row : cases) {
            std::vector<std::string> const keys { row.name };
            ASSERT_TRUE(hotkey(pacing, keys)) << row.name;
        }
        EXPECT_TRUE(window.wait_for([&](auto const& events) {
            std::size_t length = 0;
            for (auto const& event : events)
                length += event.text.size();
            return length >= received.size();
        }));
        EXPECT_EQ(window.text(), received);
    }

    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<platform::linux::X11Input> input;
};

TEST_F(KeyboardX11Test, AGermanLayoutsThirdLevelCharactersArePressedWithTheKeyThatChoosesIt)
{
    load_layout("de");
    ASSERT_EQ(column_of(XK_q, 4), XK_at) << "the German layout did not load";
    expect_keys(
        {
            { "@", { 0x51, level3_bit } },
            { "{", { 0x37, level3_bit } },
            { "[", { 0x38, level3_bit } },
            // On the keys where a US keyboard has - ] and <, whose codes they take.
            { "\\", { 0xBD, level3_bit } },
            { "~", { 0xDD, level3_bit } },
            { "|", { 0xE2, level3_bit } },
            { "+", { 0xDD, 0 } },
            { "?", { 0xBD, shift_bit } },
            { "#", { 0xDC, 0 } },
            { "z", { 0x5A, 0 } },
            { "Z", { 0x5A, shift_bit } },
        },
        "@{[\\~|+?#zZ");
    // Only a dead key gives ^ there.
    std::vector<std::string> const keys { "ctrl", "^" };
    EXPECT_EQ(hotkey(Pacing(*input), keys), api::internal_error("Unknown key \"^\""));
}

TEST_F(KeyboardX11Test, AUsLayoutKeepsItsKeysAndShift)
{
    load_layout("us");
    ASSERT_EQ(column_of(XK_q, 4), NoSymbol) << "the US layout did not load";
    expect_keys(
        {
            { "@", { 0x32, shift_bit } },
            { "\\", { 0xDC, 0 } },
            { "{", { 0xDB, shift_bit } },
            { "+", { 0xBB, shift_bit } },
            { "~", { 0xC0, shift_bit } },
            { "`", { 0xC0, 0 } },
            { "a", { 0x41, 0 } },
            { "A", { 0x41, shift_bit } },
        },
        "@\\{+~`aA");
}

TEST_F(KeyboardX11Test, AMapWithoutAThirdLevelKeyReachesTheSecondGroupThroughModeSwitch)
{
    // As xmodmap would: no ISO_Level3_Shift, @ only in the second group of Q, 2 with " as on a German keyboard.
    Display* display = XOpenDisplay(nullptr);
    auto const change = [&](KeySym on, std::vector<KeySym> keysyms) {
        int const keycode = XKeysymToKeycode(display, on);
        ASSERT_NE(keycode, 0);
        XChangeKeyboardMapping(display, keycode, static_cast<int>(keysyms.size()), keysyms.data(), 1);
    };
    change(XK_ISO_Level3_Shift, { NoSymbol });
    change(XK_q, { XK_q, XK_Q, XK_at, XK_at });
    change(XK_2, { XK_2, XK_quotedbl });
    XSync(display, False);
    XCloseDisplay(display);
    ASSERT_EQ(column_of(XK_q, 2), XK_at);
    expect_keys({ { "@", { 0x51, level3_bit } }, { "\"", { 0x32, shift_bit } }, { "q", { 0x51, 0 } } }, "@\"q");
}

TEST_F(KeyboardX11Test, AStopEndsAThirtyThousandCharacterTextWithinAHundredMilliseconds)
{
    test::EventRecorder window(0, 0, 400, 300);
    StopSignal stop;
    Pacing const pacing(*input, &stop);
    std::string text;
    for (int i = 0; i < 30000; ++i)
        text += static_cast<char>('a' + i % 26);
    api::HostResult<> typed;
    std::chrono::steady_clock::time_point ended;
    std::thread typing([&] {
        typed = type_text(pacing, text);
        ended = std::chrono::steady_clock::now();
    });
    // The stop comes once the window has seen the typing begin.
    bool const began = window.wait_for([](auto const& events) { return !events.empty(); }, 10s);
    auto const stopped = std::chrono::steady_clock::now();
    (void)stop.stop();
    typing.join();
    ASSERT_TRUE(began);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind, api::HostErrorKind::ExecutionStopped);
    // A bound on how long the typing goes on after a stop, not on its speed.
    EXPECT_LT(ended - stopped, 100ms);
}

} // namespace
} // namespace larkspire::rpa::input
