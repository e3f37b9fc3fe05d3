// Our key codes: the 8-bit virtual-key numbers that scripts' key names map to (the key table of the desktop
// operations speaks them), whatever the platform. Each platform's input backend maps them to its own keys;
// letters and digits are their upper-case ASCII codes, the punctuation keys those of a US layout.
#pragma once

#include <cstdint>

namespace larkspire::platform {

enum class KeyCode : std::uint8_t {
    Backspace = 0x08,
    Tab = 0x09,
    Return = 0x0D,
    Shift = 0x10,
    Control = 0x11,
    Alt = 0x12,
    Space = 0x20,
    // The key that chooses a layout's third level (AltGr). No key name gives it: Windows reaches that level with
    // Ctrl+Alt and has no code of its own for it, so ours is one that Windows leaves unassigned.
    LevelThree = 0xE8,
};

constexpr KeyCode key_code(std::uint8_t value)
{
    return static_cast<KeyCode>(value);
}
constexpr std::uint8_t value_of(KeyCode key)
{
    return static_cast<std::uint8_t>(key);
}

} // namespace larkspire::platform
