// The window cover keeps the script's target application in view: it knows the target (the application of the
// window the script activated), the titles of the target's windows that the script wants out of the way, and
// everything it changed on the desktop, so that restore() can put it all back. One cover exists in the process,
// shared by the execution thread, the stop handling and the exit; it reaches the desktop only through its
// WindowOps. Its state sits under one lock, never held across a changing window operation, a sleep or a
// per-window log line. All messages go under the target "rpa".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpa/desktop/window_ops.h"
#include "rpa/engine/execution_companions.h"
#include "rpa/engine/host_call.h"
#include "rpa/engine/stop_signal.h"
#include "settings/settings.h"

namespace larkspire::rpa::desktop {

enum class MoveAsideKind { Equals, Contains, StartsWith, EndsWith };

// One windowMoveAside of a script.
struct MoveAsideCondition {
    std::string text; // As the script gave it (lower-cased by the script API when ignoring case).
    MoveAsideKind kind = MoveAsideKind::Equals;
    bool ignore_case = false;
    friend bool operator==(MoveAsideCondition const&, MoveAsideCondition const&) = default;
};

// A window that the cover moved aside.
struct MovedWindow {
    std::string description; // When it was first moved.
    DesktopWindow hwnd = 0;
    std::uint32_t pid = 0;
    WindowPosition home;           // Of its outer rectangle before the cover first moved it.
    WindowPosition before_move;    // When the cover last moved it.
    WindowPosition moved_to;       // Where the cover last moved it.
    std::uint64_t stuck_count = 0; // Checks in a row after which it was still at before_move.
};

// A window kept on top by another application that the cover sent to the bottom.
struct CoveringWindow {
    std::string description;
    DesktopWindow hwnd = 0;
    std::uint32_t pid = 0;
    bool hidden = false;
};

struct FocusSteal {
    DesktopWindow hwnd = 0;
    std::chrono::nanoseconds at {}; // The execution's active time.
};

enum class TargetRelation { Target, Other, Ignore };

struct CoverState {
    std::vector<MoveAsideCondition> conditions;
    std::vector<MovedWindow> moved;
    std::vector<CoveringWindow> covering;
    std::vector<WindowRef> left_alone; // Given up on: no check moves them or sends them back.
    std::vector<FocusSteal> focus_steals;
    std::optional<ProcessInfo> target;
    std::uint32_t check_count = 0; // Saturating, as are the durations and the generation.
    std::chrono::nanoseconds check_time_total {};
    std::chrono::nanoseconds check_time_longest {};
    std::uint64_t generation = 0;
    bool restored = false; // While set, checks change nothing.
    settings::ProgressPlacement placement = settings::ProgressPlacement::TopRight;
};

class WindowCover final : public ExecutionCover {
public:
    explicit WindowCover(std::shared_ptr<WindowOps> ops);

    WindowOps& ops() const { return *m_ops; }
    // A copy of the state, for diagnostics and tests.
    CoverState state() const;

    // No target, no conditions, no focus steals, not restored, the placement; the next generation, which the
    // execution keeps. Windows still moved or sent back stay recorded.
    std::uint64_t begin_execution(settings::ProgressPlacement) override;
    // The checks so far, reset to zero.
    CoverStatistics take_check_stats() override;

    // The window's application becomes the target; a window without a known process leaves none.
    void set_target(DesktopWindow);
    void clear_target();
    // The target as a whole, to put back later (the browser search restores the one it started with).
    std::optional<ProcessInfo> target() const;
    void restore_target(std::optional<ProcessInfo>);
    void add_move_aside(MoveAsideCondition);
    // Empties the conditions and moves every moved window back.
    void clear_move_aside();
    bool should_move_aside(DesktopWindow);
    static bool title_matches(MoveAsideCondition const&, std::string_view title);
    TargetRelation relation(DesktopWindow, std::uint32_t pid, ProcessInfo const& target);
    // Records the steal at the active time and gives how many of this window's steals lie within 10 s.
    std::size_t note_focus_steal(DesktopWindow, std::chrono::nanoseconds at);

    // Undoes the cover's work. Without a generation, or with the current one, checks do nothing until the next
    // execution begins. Any thread.
    void restore(std::string_view reason, std::optional<std::uint64_t> generation = std::nullopt);
    void move_back(std::vector<MovedWindow> windows, std::string_view reason);

    // The check before an action: moves the target's windows to move aside out of the way, takes the focus
    // back for the target, sends windows of other applications kept on top over it to the bottom. True when it
    // changed the desktop. Execution thread.
    api::HostResult<bool> uncover_target(
        StopSignal const& stop, std::chrono::nanoseconds active_time, OwnInputRunner const& run_own_input);

private:
    struct Check;

    std::shared_ptr<WindowOps> const m_ops;
    mutable std::mutex m_mutex;
    CoverState m_state; // Under m_mutex.
};

// The execution's window cover; none without a display.
std::shared_ptr<WindowCover> window_cover_of(RpaContext const&);

} // namespace larkspire::rpa::desktop
