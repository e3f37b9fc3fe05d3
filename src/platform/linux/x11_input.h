// platform::Input on X11: every event goes through XTest, so that applications receive it as they do the user's
// (a warp of the pointer would give no motion to the input hooks), and into the injection ledger, from which
// the input hooks (x11_input_hooks.h) learn which of the XTEST device's events are ours. Keys map to keysyms
// through the current layout, our punctuation key codes to the keys where a US keyboard has that punctuation;
// a character without a key in it is typed on a spare keycode bound to its keysym.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/input.h"

namespace larkspire::platform::linux {

// What this process injected lately, for the input hooks. The XTEST devices show only that some client
// injected an event (another client's xdotool arrives through the same device); an event of ours is the next
// raw event of its kind and detail within `max_age` of its injection. It also keeps where the pointer was last
// seen, so that the pause check of every host call needs no round trip to the server. Any thread.
class InjectionLedger {
public:
    enum class Kind : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
    static constexpr std::chrono::milliseconds max_age { 1000 };

    // `detail` is the keycode or the button; 0 for motion.
    void record(Kind, std::uint32_t detail);
    // Whether such an event was injected within max_age and not yet taken; takes it.
    bool take(Kind, std::uint32_t detail);

    // Each read of the pointer takes a ticket before it asks the server; its answer is kept only when no answer
    // to a later ticket is kept already, so that a slow answer never hides a newer position.
    std::uint64_t pointer_ticket() { return m_pointer_tickets.fetch_add(1, std::memory_order_relaxed) + 1; }
    void saw_pointer(std::uint64_t ticket, Point position)
    {
        std::lock_guard lock(m_pointer_mutex);
        if (ticket > m_pointer_ticket) {
            m_pointer_ticket = ticket;
            m_pointer = position;
        }
    }
    // While the input hooks watch (they read the pointer after every event and at least every 100 ms, which
    // catches a warp that no event reports): the last position seen. None while they don't.
    void watch_pointer(bool watching)
    {
        std::lock_guard lock(m_pointer_mutex);
        m_pointer_watched = watching;
    }
    std::optional<Point> watched_pointer()
    {
        std::lock_guard lock(m_pointer_mutex);
        if (!m_pointer_watched || m_pointer_ticket == 0)
            return std::nullopt;
        return m_pointer;
    }

private:
    struct Entry {
        Kind kind;
        std::uint32_t detail;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m_mutex;
    std::deque<Entry> m_entries; // Oldest first.

    std::atomic<std::uint64_t> m_pointer_tickets { 0 };
    std::mutex m_pointer_mutex; // Guards the three below.
    std::uint64_t m_pointer_ticket = 0;
    Point m_pointer;
    bool m_pointer_watched = false;
};

class X11Input final : public Input {
public:
    // Opens its own connection to the display named by DISPLAY; fails without one or without XTest.
    static Result<std::unique_ptr<X11Input>> open(std::shared_ptr<InjectionLedger>);
    ~X11Input() override;
    X11Input(X11Input const&) = delete;
    X11Input& operator=(X11Input const&) = delete;

    Result<> move_mouse(Point) override;
    Result<> press_button(MouseButton, Press) override;
    // Buttons 4 (away from the user) and 5, one click per whole notch: X11 knows no part of a notch.
    Result<> scroll(std::int32_t amount) override;
    Result<> press_key(KeyCode, Press) override;
    // A character beyond the layout is pressed on a spare keycode (one without keysyms) bound to its keysym;
    // the binding stays for at least 2 s (until the next call after them, or until every spare keycode is
    // taken), so that the receiving client reads the keysym before it reverts.
    StrokesSent type_strokes(std::span<TextStroke const>) override;
    Result<Point> mouse_position() override;
    // From the ledger while the input hooks watch the pointer; else mouse_position().
    Result<Point> watched_mouse_position() override;
    // From the pointer mapping: physical button 1 acting as button 3 and 3 as 1.
    bool buttons_swapped() override;
    // Levels 1 and 2 of the core map (columns 0 and 1), then levels 3 and 4 (columns 4 and 5) behind
    // ISO_Level3_Shift or, in a map without it, the second group (columns 2 and 3) behind Mode_switch.
    std::optional<KeyStroke> key_for_character(char) override;
    // The root window's size.
    Result<Point> primary_screen_size() override;
    void sleep(std::chrono::nanoseconds) override;

    struct Connection;

private:
    explicit X11Input(std::unique_ptr<Connection>);
    std::unique_ptr<Connection> m_connection;
};

} // namespace larkspire::platform::linux
