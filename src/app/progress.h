// What the progress windows show, as the process keeps it: one ProgressState (absent while no execution shows
// progress) with its listener under one lock, and the start time of the last attempt under its own lock. The
// execution, the script host and the browser work change it through these operations; every change that makes
// the state differ reaches the listener, which sends it to the progress windows. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "rpa/api/data_operations.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/progress_state.h"

namespace larkspire::windows {

using ProgressListener = std::function<void(rpa::ProgressState const&)>;

class ProgressRecord {
public:
    explicit ProgressRecord(Clock const& clock = SystemClock::instance());

    // With the same attempt id as the last one, its stored start time; otherwise now, stored with the id (or none).
    std::uint64_t execution_started_at_ms(std::optional<std::string> const& attempt_id);

    // Without a state: makes one (start time of the attempt, not paused, pausing on movement, `at_bottom`), with
    // `listener` installed. With one: its start time from the attempt when the information has an attempt id.
    // Either way then replaces title and items as set_progress_items does. Gives whether the state is new and the
    // state as it is then; calls no listener.
    std::pair<bool, rpa::ProgressState> show_execution(
        rpa::ProgressWindowInfo const&, bool at_bottom, ProgressListener listener);
    // Drops the state and the listener.
    void clear();

    // Title and items from the information; the last done item only while it is still marked done; no text; any
    // running pause ended (its span added to the start time). Calls no listener.
    void set_progress_items(rpa::ProgressWindowInfo const&);
    std::optional<rpa::ProgressState> progress_snapshot() const;
    void set_progress_text(std::optional<std::string> text);
    // true: input pauses the execution; false: only movement does.
    void set_pauses_on(bool input);
    // Paused: the first pause's start stays. Resumed: the paused span moves the start time, and the attempt's.
    void set_progress_paused(bool paused);
    // While a state exists: `change` under the lock, then the listener when the state differs. Without one
    // nothing happens.
    void update(std::function<void(rpa::ProgressState&)> const& change);

private:
    std::uint64_t now_ms() const;
    void apply_items(rpa::ProgressState&, rpa::ProgressWindowInfo const&) const;
    void end_pause(rpa::ProgressState&, bool move_attempt);

    Clock const& m_clock;
    mutable std::mutex m_mutex; // Before m_attempt_mutex.
    std::optional<rpa::ProgressState> m_state;
    ProgressListener m_listener;

    std::mutex m_attempt_mutex;
    std::optional<std::string> m_attempt_id;
    std::uint64_t m_attempt_started_ms = 0;
};

// The process's record.
ProgressRecord& progress_record();
// The record as the script host's progress and checklist operations change it.
std::shared_ptr<rpa::api::ProgressDisplay> progress_display(ProgressRecord&);

// The operations on the process's record.
std::uint64_t execution_started_at_ms(std::optional<std::string> const& attempt_id);
void set_progress_items(rpa::ProgressWindowInfo const&);
std::optional<rpa::ProgressState> progress_snapshot();
void set_progress_text(std::optional<std::string> text);
void set_progress_paused(bool paused);
void set_pauses_on(bool input);

} // namespace larkspire::windows
