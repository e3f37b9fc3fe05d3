// Keys and typing for scripts: the key table that turns key names into our key codes, the single characters
// that the keyboard layout gives, pressing one key with the modifiers it needs, key combinations, and typing
// text as Unicode. Called on the execution thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpa/desktop/input_pacing.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa::input {

// Modifier bits of a key code, as a character's key needs them.
inline constexpr std::uint8_t shift_bit = 1;
inline constexpr std::uint8_t ctrl_bit = 2;
inline constexpr std::uint8_t alt_bit = 4;
// The key that chooses the layout's third level (AltGr), where the platform has one apart from ctrl and alt.
inline constexpr std::uint8_t level3_bit = 8;

struct KeyCode {
    std::uint8_t code = 0;      // Our key code (platform/key_code.h).
    std::uint8_t modifiers = 0; // shift_bit, ctrl_bit, alt_bit, level3_bit.
    friend bool operator==(KeyCode const&, KeyCode const&) = default;
};

struct KeyTableRow {
    std::string_view name;
    std::uint8_t code;
};
// The 121 names of keys that are not characters, and the four single characters among them (backspace, tab,
// line feed for Enter, space).
std::span<KeyTableRow const> key_table();

// Lower case (full Unicode rules) when the name has more than one character; else the name as given.
std::string normalise_key(std::string_view name);
// A normalised name: the table's code; else a single character from U+0020 to U+007F on any level of the
// layout, with the modifiers of that level; else none.
std::optional<KeyCode> key_code(platform::Input&, std::string_view name);
// Sends one transition of the key with the modifiers its level needs around it (alt, ctrl, the third-level key,
// shift); an unknown name sends nothing.
void press_key(platform::Input&, std::string_view name, bool down);
// Checks every name (InternalError "Unknown key \"{}\"" with the name as given; "hotkey() requires at least one
// key" for none) before anything is sent; then presses them in order, releases them in reverse, rests 100 ms.
api::HostResult<> hotkey(Pacing const&, std::span<std::string const> names);
// Types the text as Unicode (a line feed as the Enter key) in chunks, with the stop checked before each, and
// waits 0.1 s + 0.03 s per UTF-16 unit, a wait that a stop ends. Fails with "Typen van tekst is mislukt" when
// not every stroke of a chunk went out.
api::HostResult<> type_text(Pacing const&, std::string_view text);

} // namespace larkspire::rpa::input
