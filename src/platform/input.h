// Synthesised mouse and keyboard input, and the high-resolution sleeps that pace it. Points are virtual-desktop
// pixels; key codes are ours (platform/key_code.h), and each platform maps them to its own. Everything an Input
// sends is marked as this program's own, so that the input hooks (platform/input_hooks.h) tell it from the
// user's. Called on one thread at a time (the execution thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/geometry.h"
#include "base/result.h"
#include "platform/key_code.h"

namespace larkspire::platform {

enum class MouseButton { Left, Middle, Right };
enum class Press { Down, Up };

// The key that gives a character in the current keyboard layout, with the modifiers it needs. `level3` is the
// key that chooses the third level (AltGr), pressed as KeyCode::LevelThree.
struct KeyStroke {
    KeyCode key {};
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool level3 = false;
    friend bool operator==(KeyStroke const&, KeyStroke const&) = default;
};

// One half of a key stroke of typed text: a UTF-16 unit (a character beyond the Basic Multilingual Plane is its
// two surrogates, high first), or the Return key.
struct TextStroke {
    char16_t unit = 0;
    bool return_key = false;
    Press press = Press::Down;
    friend bool operator==(TextStroke const&, TextStroke const&) = default;
};

// How many strokes of a text went out; when not all, why.
struct StrokesSent {
    std::size_t count = 0;
    std::string error;
};

class Input {
public:
    virtual ~Input() = default;

    // Places the cursor at once, as a move of the pointer that applications see as motion.
    virtual Result<> move_mouse(Point) = 0;
    // A physical button: with swapped buttons, Left acts as the secondary one (see buttons_swapped()).
    virtual Result<> press_button(MouseButton, Press) = 0;
    // Turns the wheel by `amount`, 120 to a notch; positive turns it away from the user. A part of a notch is
    // sent where the platform can, and dropped where it can't.
    virtual Result<> scroll(std::int32_t amount) = 0;
    virtual Result<> press_key(KeyCode, Press) = 0;
    // Types the strokes in order, characters the layout has no key for included; a line feed is the Return key.
    virtual StrokesSent type_strokes(std::span<TextStroke const>) = 0;

    virtual Result<Point> mouse_position() = 0;
    // The position for checks made very often (the pause check of every host call): where the platform watches
    // the pointer, what it saw last, without asking the display server; else mouse_position().
    virtual Result<Point> watched_mouse_position() { return mouse_position(); }
    // Whether the user swapped the primary and secondary buttons.
    virtual bool buttons_swapped() = 0;
    // The key of an ASCII character on any level of the current layout; none when the layout has no key for it.
    virtual std::optional<KeyStroke> key_for_character(char) = 0;
    // Width and height of the primary screen.
    virtual Result<Point> primary_screen_size() = 0;

    // Sleeps at least `duration`, as precisely as the system can; a zero duration gives up the time slice.
    // Never cut short.
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

} // namespace larkspire::platform
