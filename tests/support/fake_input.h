// A platform::Input on a timeline of its own: sleeps move its clock, every event is stamped with the time it
// went out, and the cursor goes where it was moved unless a test makes it snap back or drift. Characters come
// from a US layout unless a test gives keys of another. For core tests of the mouse and keyboard actions and the
// desktop operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"

namespace larkspire::test {

class FakeInput final : public platform::Input {
public:
    using Time = std::chrono::nanoseconds;

    struct Event {
        Time at {};
        std::string what; // "move 10,20", "down left", "up right", "scroll 120", "key down 0x41", "text ..."
        friend bool operator==(Event const&, Event const&) = default;
    };

    Result<> move_mouse(Point point) override
    {
        add(fmt::format("move {},{}", point.x, point.y));
        m_cursor = after_move ? after_move(point) : point;
        return {};
    }
    Result<> press_button(platform::MouseButton button, platform::Press press) override
    {
        constexpr char const* names[] = { "left", "middle", "right" };
        add(fmt::format("{} {}", press == platform::Press::Down ? "down" : "up", names[static_cast<int>(button)]));
        return {};
    }
    Result<> scroll(std::int32_t amount) override
    {
        add(fmt::format("scroll {}", amount));
        return {};
    }
    Result<> press_key(platform::KeyCode key, platform::Press press) override
    {
        add(fmt::format("key {} 0x{:02X}", press == platform::Press::Down ? "down" : "up", platform::value_of(key)));
        return {};
    }
    platform::StrokesSent type_strokes(std::span<platform::TextStroke const> strokes) override
    {
        std::string text = "strokes";
        for (auto const& stroke : strokes)
            text += stroke.return_key ? fmt::format(" return{}", stroke.press == platform::Press::Down ? "+" : "-")
                                      : fmt::format(" {:04X}{}", static_cast<unsigned>(stroke.unit),
                                          stroke.press == platform::Press::Down ? "+" : "-");
        add(text);
        std::size_t const sent = strokes_accepted ? std::min(*strokes_accepted, strokes.size()) : strokes.size();
        if (after_strokes)
            after_strokes();
        return { sent, sent < strokes.size() ? "the queue is full" : "" };
    }
    Result<Point> mouse_position() override
    {
        if (cursor_reads)
            m_cursor = cursor_reads(m_cursor);
        return m_cursor;
    }
    bool buttons_swapped() override { return swapped; }
    std::optional<platform::KeyStroke> key_for_character(char character) override
    {
        if (auto found = layout.find(character); found != layout.end())
            return found->second;
        if (character >= 'a' && character <= 'z')
            return platform::KeyStroke { .key = platform::key_code(static_cast<std::uint8_t>(character - 'a' + 0x41)) };
        if (character >= 'A' && character <= 'Z')
            return platform::KeyStroke { .key = platform::key_code(static_cast<std::uint8_t>(character)),
                .shift = true };
        if (character >= '0' && character <= '9')
            return platform::KeyStroke { .key = platform::key_code(static_cast<std::uint8_t>(character)) };
        std::string_view const shifted = ")!@#$%^&*(";
        if (auto at = shifted.find(character); at != std::string_view::npos)
            return platform::KeyStroke { .key = platform::key_code(static_cast<std::uint8_t>('0' + at)),
                .shift = true };
        switch (character) {
        case ' ':
            return platform::KeyStroke { .key = platform::KeyCode::Space };
        case '=':
            return platform::KeyStroke { .key = platform::key_code(0xBB) };
        case '+':
            return platform::KeyStroke { .key = platform::key_code(0xBB), .shift = true };
        case ';':
            return platform::KeyStroke { .key = platform::key_code(0xBA) };
        case ':':
            return platform::KeyStroke { .key = platform::key_code(0xBA), .shift = true };
        default:
            return std::nullopt;
        }
    }
    Result<Point> primary_screen_size() override { return screen_size; }
    void sleep(Time duration) override
    {
        m_now += std::max(duration, Time::zero());
        m_slept += std::max(duration, Time::zero());
        if (on_sleep)
            on_sleep(m_now);
    }

    Time now() const { return m_now; }
    Time slept() const { return m_slept; }
    std::vector<Event> const& events() const { return m_events; }
    std::vector<std::string> whats() const
    {
        std::vector<std::string> whats;
        for (auto const& event : m_events)
            whats.push_back(event.what);
        return whats;
    }
    void clear()
    {
        m_events.clear();
        m_now = {};
        m_slept = {};
    }
    void set_cursor(Point point) { m_cursor = point; }

    Point screen_size { 1920, 1080 };
    bool swapped = false;
    // Where a move leaves the cursor (the target by default); how a read finds it (where it is by default).
    std::function<Point(Point)> after_move;
    std::function<Point(Point)> cursor_reads;
    std::optional<std::size_t> strokes_accepted; // None: all.
    std::function<void(Time)> on_sleep;          // After each sleep, with the time reached.
    std::function<void()> after_strokes;         // After each call of type_strokes.
    // Characters of another layout, which come before the US ones.
    std::map<char, std::optional<platform::KeyStroke>> layout;

private:
    void add(std::string what) { m_events.push_back({ m_now, std::move(what) }); }

    Time m_now {};
    Time m_slept {};
    Point m_cursor {};
    std::vector<Event> m_events;
};

} // namespace larkspire::test
