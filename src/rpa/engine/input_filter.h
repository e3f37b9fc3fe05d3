// The input filter of an execution: while it runs, the user's keyboard and mouse are held back so that they
// cannot disturb the input the agent sends, and each held-back key press, click or burst of mouse movement
// pauses the execution. The agent's own input always passes. The hooks that see (and where the platform can,
// hold) the events are platform::InputHooks; the decision and the state are here. One filter per process;
// every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/input_hooks.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::input_filter {

// One event as the decision sees it.
struct FilterEvent {
    platform::InputEvent::Kind kind = platform::InputEvent::Kind::Move;
    std::uint32_t code = 0; // A key, or a button (1 left, 2 right, 3 middle, 4 extra).
    double x = 0;
    double y = 0;
    double distance = 0; // Of a movement, at 96 DPI.
    bool own = false;
    bool held = false; // A key-down of a key that was down when the filter started.
};

// The pause window's area, half-open: left <= x < right, top <= y < bottom.
struct FilterRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};
// The whole plane, for a pause window whose place is unknown.
FilterRect whole_plane();

inline constexpr std::chrono::milliseconds late_hook { 250 };
inline constexpr double burst_pixels = 300.0; // Of movement within a second, at 96 DPI.

class InputFilter {
public:
    // `hooks` (borrowed, outlives the filter) may be null: the filter then fails as not installed.
    InputFilter(platform::InputHooks* hooks, Clock const& time = SystemClock::instance());
    InputFilter(InputFilter const&) = delete;
    InputFilter& operator=(InputFilter const&) = delete;
    ~InputFilter();

    // Switches the filter on for the execution and starts the hooks; failures are logged and kept as the
    // filter's failure, never returned.
    void start(std::shared_ptr<RpaContext> const&);
    // Whether to hold the event back; `lateness` is how late the hook saw it.
    bool decide(FilterEvent const&, std::chrono::milliseconds lateness = {});
    void pause_for_window(FilterRect);
    void resume_blocking();
    void note_cursor_moved();
    // Switches the filter off and logs its report once; a second report says nothing. With `only_for`, only
    // when the filter is on for that execution (a late stop of an ended one leaves the next one alone).
    void report(RpaContext const* only_for = nullptr);
    // On without a failure: any user input pauses the execution; otherwise only cursor movement does.
    bool pauses_on_input();

private:
    struct On {
        std::optional<FilterRect> paused; // None: blocking.
        std::vector<std::uint32_t> keys_down;
        std::vector<std::uint32_t> buttons_down;
        std::deque<std::pair<std::chrono::steady_clock::time_point, double>> recent_moves;
        double moves_sum = 0;
        std::optional<std::string> failure;
        std::chrono::steady_clock::time_point moves_from;
        std::shared_ptr<RpaContext> context;
        std::uint64_t discarded = 0;
    };
    bool decide_on(On&, FilterEvent const&, std::chrono::steady_clock::time_point now, bool& signal);
    bool handle(platform::InputEvent const&);

    platform::InputHooks* m_hooks;
    Clock const& m_time;
    std::mutex m_mutex;
    std::optional<On> m_state; // Guarded by m_mutex; none: off.
    std::mutex m_held_mutex;
    std::vector<std::uint32_t> m_held_keys; // Guarded by m_held_mutex.
    std::mutex m_end_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last_end; // Guarded by m_end_mutex.
    std::uint32_t m_dpi = 96;                                        // Set by start, before the hooks run.
};

} // namespace larkspire::rpa::input_filter
