// The mouse and keyboard actions on the fake input's timeline: paths, the position check, click timing, the key
// table, modifiers, combinations, typing, and how a stop ends repetitions.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/desktop/keyboard.h"
#include "rpa/desktop/mouse.h"
#include "support/fake_input.h"

namespace larkspire::rpa::input {
namespace {

using namespace std::chrono_literals;
using test::FakeInput;
using Event = FakeInput::Event;

class InputTest : public logs::test::LogTest {
protected:
    bool logged(std::string_view message) const
    {
        auto const all = messages();
        return std::ranges::find(all, message) != all.end();
    }
    FakeInput fake;
    Pacing pacing { fake };
};

TEST_F(InputTest, APathTakesStepsOfAboutFiftyMillisecondsAndAJumpIsOnePlacement)
{
    struct Case {
        std::chrono::nanoseconds duration;
        std::vector<Event> events;
    };
    fake.set_cursor({ 100, 100 });
    for (Case const& row : {
             Case { 0ns, { { 0ns, "move 200,300" } } },
             Case { 100ms, { { 0ns, "move 200,300" } } },
             // 0.1 s + 1 ns: the path of 2 steps of 50 ms.
             Case { 100ms + 1ns, { { 50ms, "move 100,100" }, { 100ms, "move 150,200" }, { 150ms, "move 200,300" } } },
             Case { 120ms, { { 60ms, "move 100,100" }, { 120ms, "move 150,200" }, { 180ms, "move 200,300" } } },
         }) {
        SCOPED_TRACE(row.duration.count());
        fake.clear();
        fake.set_cursor({ 100, 100 });
        ASSERT_TRUE(move_cursor(pacing, { 200, 300 }, row.duration));
        EXPECT_EQ(fake.events(), row.events);
    }

    // 1 s on 1920 x 1080: 20 steps of 50 ms, 21 placements from the start.
    fake.clear();
    fake.set_cursor({ 0, 0 });
    ASSERT_TRUE(move_cursor(pacing, { 2000, 0 }, 1s));
    ASSERT_EQ(fake.events().size(), 21u);
    EXPECT_EQ(fake.events().front(), (Event { 50ms, "move 0,0" }));
    EXPECT_EQ(fake.events()[10], (Event { 550ms, "move 1000,0" }));
    EXPECT_EQ(fake.events().back(), (Event { 1050ms, "move 2000,0" }));

    // A slow path on a small screen takes one step per pixel of the larger side.
    fake.clear();
    fake.screen_size = { 4, 3 };
    fake.set_cursor({ 0, 0 });
    ASSERT_TRUE(move_cursor(pacing, { 4, 0 }, 1s));
    EXPECT_EQ(fake.whats(), (std::vector<std::string> { "move 0,0", "move 1,0", "move 2,0", "move 3,0", "move 4,0" }));
    EXPECT_EQ(fake.now(), 1250ms);
}

TEST_F(InputTest, HalfPixelsRoundToEvenAndFarCoordinatesClamp)
{
    for (auto [value, rounded] : { std::pair { 2.5, 2 }, { 3.5, 4 }, { -2.5, -2 }, { 2.4999, 2 }, { 1e12, 2147483647 },
             { -1e12, -2147483647 - 1 }, { std::nan(""), 0 } }) {
        SCOPED_TRACE(value);
        EXPECT_EQ(rounded_half_even(value), rounded);
    }
    // A path across the whole 32-bit range does not wrap.
    fake.set_cursor({ -2147483647 - 1, 0 });
    fake.screen_size = { 2, 2 };
    ASSERT_TRUE(move_cursor(pacing, { 2147483647, 0 }, 200ms));
    EXPECT_EQ(fake.whats(), (std::vector<std::string> { "move -2147483648,0", "move 0,0", "move 2147483647,0" }));
}

TEST_F(InputTest, AClickLandsOnlyWhereTheCursorGotToWithinTwoPixels)
{
    // Two pixels off on both axes counts as there.
    fake.after_move = [](Point point) { return Point { point.x + 2, point.y - 2 }; };
    auto outcome = click(pacing, { 50, 50 }, 0ns, MouseButton::Primary, 1, 0ns, 0ns);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ClickOutcome::Kind::Clicked);
    EXPECT_EQ(fake.whats(), (std::vector<std::string> { "move 50,50", "down left", "up left" }));

    // A cursor that snaps back to one spot: Stays after three moves, waits of 50, 50 and 250 ms, no click.
    fake.clear();
    fake.after_move = [](Point) { return Point { 7, 9 }; };
    outcome = click(pacing, { 50, 50 }, 0ns, MouseButton::Primary, 1, 0ns, 0ns);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (ClickOutcome { ClickOutcome::Kind::Stays, { 7, 9 } }));
    EXPECT_EQ(
        fake.events(), (std::vector<Event> { { 0ms, "move 50,50" }, { 50ms, "move 50,50" }, { 100ms, "move 50,50" } }));
    EXPECT_EQ(fake.now(), 350ms);
    EXPECT_TRUE(logged("The cursor is at Point(x=7, y=9) instead of Point(x=50, y=50) after move 1, moving again"));
    EXPECT_TRUE(logged("The cursor stays at Point(x=7, y=9) instead of Point(x=50, y=50) after 3 moves, not clicking"));

    // Three pixels off on one axis is not there; a drifting cursor is moved away, without the 250 ms.
    fake.clear();
    int drift = 0;
    fake.after_move = [&](Point point) { return Point { point.x + 3 + 10 * drift++, point.y }; };
    outcome = click(pacing, { 50, 50 }, 0ns, MouseButton::Primary, 1, 0ns, 0ns);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ClickOutcome::Kind::MovedAway);
    EXPECT_EQ(fake.now(), 100ms);
    EXPECT_TRUE(logged("The cursor is moved away from Point(x=50, y=50) during 3 moves, not clicking"));
}

TEST_F(InputTest, ClickTimingFollowsThePressDurationAndSwappedButtonsExchangeTheirEvents)
{
    struct Case {
        std::chrono::nanoseconds press;
        bool swapped;
        MouseButton button;
        std::vector<Event> events;
        std::chrono::nanoseconds end;
    };
    for (Case const& row : {
             Case { 0ns, false, MouseButton::Primary,
                 { { 0ms, "move 5,5" }, { 0ms, "down left" }, { 0ms, "up left" }, { 100ms, "down left" },
                     { 100ms, "up left" } },
                 300ms },
             Case { 50ms, false, MouseButton::Primary,
                 { { 0ms, "move 5,5" }, { 0ms, "down left" }, { 50ms, "up left" }, { 150ms, "down left" },
                     { 200ms, "up left" } },
                 300ms },
             Case { 0ns, true, MouseButton::Primary,
                 { { 0ms, "move 5,5" }, { 0ms, "down right" }, { 0ms, "up right" }, { 100ms, "down right" },
                     { 100ms, "up right" } },
                 300ms },
             Case { 0ns, true, MouseButton::Secondary,
                 { { 0ms, "move 5,5" }, { 0ms, "down left" }, { 0ms, "up left" }, { 100ms, "down left" },
                     { 100ms, "up left" } },
                 300ms },
             Case { 0ns, true, MouseButton::Middle,
                 { { 0ms, "move 5,5" }, { 0ms, "down middle" }, { 0ms, "up middle" }, { 100ms, "down middle" },
                     { 100ms, "up middle" } },
                 300ms },
         }) {
        SCOPED_TRACE(testing::Message() << row.press.count() << " " << row.swapped << " " << name_of(row.button));
        fake.clear();
        fake.swapped = row.swapped;
        auto const outcome = click(pacing, { 5, 5 }, 0ns, row.button, 2, 100ms, row.press);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(fake.events(), row.events);
        EXPECT_EQ(fake.now(), row.end);
    }
    // Zero clicks: moved, nothing sent, still Clicked after 100 ms.
    fake.clear();
    auto const none = click(pacing, { 5, 5 }, 0ns, MouseButton::Primary, 0, 1s, 0ns);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ClickOutcome::Kind::Clicked);
    EXPECT_EQ(fake.whats(), (std::vector<std::string> { "move 5,5" }));
    EXPECT_EQ(fake.now(), 100ms);
}

TEST_F(InputTest, AStopEndsRepeatedClicksAndPathsWithinFiftyMilliseconds)
{
    StopSignal stop;
    Pacing const stoppable(fake, &stop);
    fake.on_sleep = [&](auto now) {
        if (now >= 1s)
            (void)stop.stop();
    };
    auto const clicks = click(stoppable, { 5, 5 }, 0ns, MouseButton::Primary, 4294967295u, 300ms, 0ns);
    EXPECT_FALSE(clicks);
    EXPECT_LE(fake.events().back().at, 1s + 50ms);
    EXPECT_LE(fake.now(), 1s + 50ms);
    EXPECT_EQ(fake.events().back().what, "up left"); // Never a press without its release.

    StopSignal second;
    Pacing const path(fake, &second);
    fake.clear();
    fake.on_sleep = [&](auto now) {
        if (now >= 2s)
            (void)second.stop();
    };
    EXPECT_FALSE(move_cursor(path, { 1000, 1000 }, std::chrono::hours(10)));
    EXPECT_LE(fake.now(), 2s + 50ms);
}

// The key table as the key names' specification lists it, grouped by code: a group of several codes gives them
// to its names one by one.
struct Group {
    std::uint8_t first;
    std::uint8_t last;
    std::vector<std::string> names;
};
std::vector<Group> specified_groups()
{
    std::vector<std::string> f_keys, num_keys;
    for (int i = 1; i <= 24; ++i)
        f_keys.push_back("f" + std::to_string(i));
    for (int i = 0; i <= 9; ++i)
        num_keys.push_back("num" + std::to_string(i));
    return {
        { 0x08, 0x08, { "backspace", "\b" } },
        { 0x09, 0x09, { "tab", "\t" } },
        { 0x0C, 0x0C, { "clear" } },
        { 0x0D, 0x0D, { "enter", "\n", "return" } },
        { 0x10, 0x10, { "shift" } },
        { 0x11, 0x11, { "ctrl" } },
        { 0x12, 0x12, { "alt" } },
        { 0x13, 0x13, { "pause" } },
        { 0x14, 0x14, { "capslock" } },
        { 0x15, 0x15, { "kana", "hanguel", "hangul" } },
        { 0x17, 0x17, { "junja" } },
        { 0x18, 0x18, { "final" } },
        { 0x19, 0x19, { "hanja", "kanji" } },
        { 0x1B, 0x1B, { "esc", "escape" } },
        { 0x1C, 0x1C, { "convert" } },
        { 0x1D, 0x1D, { "nonconvert" } },
        { 0x1E, 0x1E, { "accept" } },
        { 0x1F, 0x1F, { "modechange" } },
        { 0x20, 0x20, { " ", "space" } },
        { 0x21, 0x21, { "pgup", "pageup" } },
        { 0x22, 0x22, { "pgdn", "pagedown" } },
        { 0x23, 0x28, { "end", "home", "left", "up", "right", "down" } },
        { 0x29, 0x2B, { "select", "print", "execute" } },
        { 0x2C, 0x2C, { "prtsc", "prtscr", "prntscrn", "printscreen" } },
        { 0x2D, 0x2D, { "insert" } },
        { 0x2E, 0x2E, { "del", "delete" } },
        { 0x2F, 0x2F, { "help" } },
        { 0x5B, 0x5B, { "super", "win", "winleft" } },
        { 0x5C, 0x5C, { "winright" } },
        { 0x5D, 0x5D, { "apps" } },
        { 0x5F, 0x5F, { "sleep" } },
        { 0x60, 0x69, num_keys },
        { 0x6A, 0x6F, { "multiply", "add", "separator", "subtract", "decimal", "divide" } },
        { 0x70, 0x87, f_keys },
        { 0x90, 0x90, { "numlock" } },
        { 0x91, 0x91, { "scrolllock" } },
        { 0xA0, 0xA5, { "shiftleft", "shiftright", "ctrlleft", "ctrlright", "altleft", "altright" } },
        { 0xA6, 0xAC,
            { "browserback", "browserforward", "browserrefresh", "browserstop", "browsersearch", "browserfavorites",
                "browserhome" } },
        { 0xAD, 0xAF, { "volumemute", "volumedown", "volumeup" } },
        { 0xB0, 0xB3, { "nexttrack", "prevtrack", "stop", "playpause" } },
        { 0xB4, 0xB7, { "launchmail", "launchmediaselect", "launchapp1", "launchapp2" } },
    };
}

TEST_F(InputTest, TheKeyTableHasEverySpecifiedRowOnce)
{
    std::map<std::string, std::uint8_t> expected;
    for (Group const& group : specified_groups()) {
        for (std::size_t i = 0; i < group.names.size(); ++i) {
            std::uint8_t const code
                = group.first == group.last ? group.first : static_cast<std::uint8_t>(group.first + i);
            ASSERT_LE(code, group.last) << group.names[i];
            expected.emplace(group.names[i], code);
        }
    }
    ASSERT_EQ(expected.size(), 121u);
    std::map<std::string, std::uint8_t> table;
    for (KeyTableRow const& row : key_table())
        EXPECT_TRUE(table.emplace(std::string(row.name), row.code).second) << "twice: " << row.name;
    EXPECT_EQ(table, expected);
    for (auto const& [name, code] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(key_code(fake, normalise_key(name)), (KeyCode { code, 0 }));
    }
}

TEST_F(InputTest, KeyNamesNormaliseAndLookUp)
{
    struct Case {
        std::string name;
        std::optional<KeyCode> code;
    };
    for (Case const& row : {
             Case { "Enter", KeyCode { 0x0D, 0 } },
             Case { "ENTER", KeyCode { 0x0D, 0 } },
             Case { "enter", KeyCode { 0x0D, 0 } },
             Case { "F5", KeyCode { 0x74, 0 } },
             Case { "A", KeyCode { 0x41, shift_bit } },
             Case { "a", KeyCode { 0x41, 0 } },
             Case { " ", KeyCode { 0x20, 0 } },
             Case { "space", KeyCode { 0x20, 0 } },
             Case { "\n", KeyCode { 0x0D, 0 } },
             Case { "é", std::nullopt },
             Case { "ctrl+c", std::nullopt },
             Case { "", std::nullopt },
             Case { "~", std::nullopt }, // The fake's layout has no tilde.
             Case { "ÉSC", std::nullopt },
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(key_code(fake, normalise_key(row.name)), row.code);
    }
    EXPECT_EQ(normalise_key("A"), "A");
    EXPECT_EQ(normalise_key("ÉSCAPE"), "éscape");
    EXPECT_EQ(normalise_key("İx"), "i̇x"); // Full case mapping: one character becomes two.
}

TEST_F(InputTest, ModifiersWrapEachSingleTransition)
{
    struct Case {
        std::string name;
        bool down;
        std::vector<std::string> events;
    };
    for (Case const& row : {
             Case { "A", true, { "key down 0x10", "key down 0x41", "key up 0x10" } },
             Case { "A", false, { "key down 0x10", "key up 0x41", "key up 0x10" } },
             // The fake's + is on the = key with shift.
             Case { "+", true, { "key down 0x10", "key down 0xBB", "key up 0x10" } },
             Case { "a", true, { "key down 0x41" } },
             Case { "bogus", true, {} },
         }) {
        SCOPED_TRACE(row.name);
        fake.clear();
        press_key(fake, row.name, row.down);
        EXPECT_EQ(fake.whats(), row.events);
    }
}

TEST_F(InputTest, TheLevelOfTheCharacterInTheLayoutDecidesItsModifiers)
{
    // Where a German layout has them: @ on Q's third level, { on 7's, + unshifted on a key of its own, and no ^
    // (a dead key there).
    using platform::KeyStroke;
    fake.layout = {
        { '@', KeyStroke { .key = platform::key_code(0x51), .level3 = true } },
        { '{', KeyStroke { .key = platform::key_code(0x37), .level3 = true } },
        { '+', KeyStroke { .key = platform::key_code(0xDD) } },
        { '^', std::nullopt },
    };
    EXPECT_EQ(key_code(fake, "@"), (KeyCode { 0x51, level3_bit }));
    EXPECT_EQ(key_code(fake, "^"), std::nullopt);
    struct Case {
        std::string name;
        std::vector<std::string> events;
    };
    for (Case const& row : {
             Case { "@", { "key down 0xE8", "key down 0x51", "key up 0xE8" } },
             Case { "{", { "key down 0xE8", "key down 0x37", "key up 0xE8" } },
             Case { "+", { "key down 0xDD" } },
         }) {
        SCOPED_TRACE(row.name);
        fake.clear();
        press_key(fake, row.name, true);
        EXPECT_EQ(fake.whats(), row.events);
    }

    fake.clear();
    std::vector<std::string> const keys { "ctrl", "@" };
    ASSERT_TRUE(hotkey(pacing, keys));
    EXPECT_EQ(fake.whats(),
        (std::vector<std::string> { "key down 0x11", "key down 0xE8", "key down 0x51", "key up 0xE8", "key down 0xE8",
            "key up 0x51", "key up 0xE8", "key up 0x11" }));
    std::vector<std::string> const unknown { "^" };
    EXPECT_EQ(hotkey(pacing, unknown), api::internal_error("Unknown key \"^\""));
}

TEST_F(InputTest, AHotkeyPressesInOrderAndReleasesInReverseAfterCheckingEveryName)
{
    std::vector<std::string> const keys { "ctrl", "shift", "esc" };
    ASSERT_TRUE(hotkey(pacing, keys));
    EXPECT_EQ(fake.whats(),
        (std::vector<std::string> {
            "key down 0x11", "key down 0x10", "key down 0x1B", "key up 0x1B", "key up 0x10", "key up 0x11" }));
    EXPECT_EQ(fake.now(), 100ms);

    fake.clear();
    std::vector<std::string> const unknown { "ctrl", "Bogus" };
    EXPECT_EQ(hotkey(pacing, unknown), api::internal_error("Unknown key \"Bogus\""));
    EXPECT_EQ(hotkey(pacing, {}), api::internal_error("hotkey() requires at least one key"));
    EXPECT_TRUE(fake.events().empty());
}

TEST_F(InputTest, TypingSendsTwoStrokesPerUtf16UnitThenWaitsThirtyMillisecondsEach)
{
    struct Case {
        std::string text;
        std::string strokes;
        std::chrono::nanoseconds wait;
    };
    for (Case const& row : {
             Case { "a😀", "strokes 0061+ 0061- D83D+ D83D- DE00+ DE00-", 190ms },
             Case { "x\ny", "strokes 0078+ 0078- return+ return- 0079+ 0079-", 190ms },
             Case { "\r\t", "strokes 000D+ 000D- 0009+ 0009-", 160ms },
         }) {
        SCOPED_TRACE(row.text);
        fake.clear();
        ASSERT_TRUE(type_text(pacing, row.text));
        EXPECT_EQ(fake.whats(), std::vector { row.strokes });
        EXPECT_EQ(fake.now(), row.wait);
    }
    fake.clear();
    ASSERT_TRUE(type_text(pacing, ""));
    EXPECT_TRUE(fake.events().empty());
    EXPECT_EQ(fake.now(), 0ns);

    fake.strokes_accepted = 3;
    EXPECT_EQ(type_text(pacing, "abc"), api::internal_error("Typen van tekst is mislukt"));
    EXPECT_TRUE(logged("SendInput queued 3/6 events: the queue is full"));
}

// The number of strokes of each call of type_strokes.
std::vector<std::size_t> stroke_calls(FakeInput const& fake)
{
    std::vector<std::size_t> calls;
    for (auto const& what : fake.whats()) {
        if (what.starts_with("strokes"))
            calls.push_back(static_cast<std::size_t>(std::ranges::count(what, ' ')));
    }
    return calls;
}

TEST_F(InputTest, ALongTextGoesOutInChunksThatKeepACharactersSurrogatesTogetherAndEndAtAStop)
{
    // 255 units, a character of two, 300 units: the first chunk takes the character's low surrogate too.
    std::string const text = std::string(255, 'a') + "😀" + std::string(300, 'b');
    ASSERT_TRUE(type_text(pacing, text));
    EXPECT_EQ(stroke_calls(fake), (std::vector<std::size_t> { 514, 512, 88 }));
    EXPECT_EQ(fake.now(), 100ms + 30ms * 557);

    // A stop after the first chunk: nothing more goes out, and the typing ends at once with the stop.
    StopSignal stop;
    Pacing const stoppable(fake, &stop);
    fake.clear();
    fake.after_strokes = [&] { (void)stop.stop(); };
    auto const typed = type_text(stoppable, std::string(1000, 'x'));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind, api::HostErrorKind::ExecutionStopped);
    EXPECT_EQ(stroke_calls(fake), (std::vector<std::size_t> { 512 }));
    EXPECT_EQ(fake.now(), 0ns);
}

} // namespace
} // namespace larkspire::rpa::input
