#include "app/progress.h"

#include <algorithm>
#include <utility>

#include "rpa/engine/progress_windows.h"

namespace larkspire::windows {

ProgressRecord::ProgressRecord(Clock const& clock)
    : m_clock(clock)
{
}

std::uint64_t ProgressRecord::now_ms() const
{
    auto const since_epoch = m_clock.system_now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t ProgressRecord::execution_started_at_ms(std::optional<std::string> const& attempt_id)
{
    std::lock_guard lock(m_attempt_mutex);
    if (attempt_id && attempt_id == m_attempt_id)
        return m_attempt_started_ms;
    m_attempt_id = attempt_id;
    m_attempt_started_ms = now_ms();
    return m_attempt_started_ms;
}

void ProgressRecord::end_pause(rpa::ProgressState& state, bool move_attempt)
{
    std::uint64_t span = 0;
    if (state.paused_at_ms) {
        std::uint64_t const now = now_ms();
        span = now > *state.paused_at_ms ? now - *state.paused_at_ms : 0;
    }
    state.is_paused = false;
    state.paused_at_ms.reset();
    state.started_at_ms += span;
    if (move_attempt && span > 0) {
        std::lock_guard lock(m_attempt_mutex);
        if (m_attempt_id)
            m_attempt_started_ms += span;
    }
}

void ProgressRecord::apply_items(rpa::ProgressState& state, rpa::ProgressWindowInfo const& info) const
{
    state.title = info.title;
    state.items = rpa::progress_items(info);
    if (state.last_done) {
        bool const still_done = std::ranges::any_of(state.items, [&](rpa::ProgressItem const& item) {
            return item.key == *state.last_done && item.mark == rpa::Mark::Done;
        });
        if (!still_done)
            state.last_done.reset();
    }
    state.text.reset();
}

std::pair<bool, rpa::ProgressState> ProgressRecord::show_execution(
    rpa::ProgressWindowInfo const& info, bool at_bottom, ProgressListener listener)
{
    std::lock_guard lock(m_mutex);
    bool const created = !m_state;
    if (created) {
        m_state.emplace();
        m_state->started_at_ms = execution_started_at_ms(info.attempt_id);
        m_state->is_at_bottom = at_bottom;
        m_listener = std::move(listener);
    } else if (info.attempt_id) {
        m_state->started_at_ms = execution_started_at_ms(info.attempt_id);
    }
    apply_items(*m_state, info);
    end_pause(*m_state, false);
    return { created, *m_state };
}

void ProgressRecord::clear()
{
    ProgressListener dropped;
    {
        std::lock_guard lock(m_mutex);
        m_state.reset();
        dropped = std::exchange(m_listener, {});
    }
}

void ProgressRecord::set_progress_items(rpa::ProgressWindowInfo const& info)
{
    std::lock_guard lock(m_mutex);
    if (!m_state)
        return;
    apply_items(*m_state, info);
    end_pause(*m_state, false);
}

std::optional<rpa::ProgressState> ProgressRecord::progress_snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void ProgressRecord::update(std::function<void(rpa::ProgressState&)> const& change)
{
    std::lock_guard lock(m_mutex);
    if (!m_state)
        return;
    rpa::ProgressState const before = *m_state;
    change(*m_state);
    if (*m_state != before && m_listener)
        m_listener(*m_state);
}

void ProgressRecord::set_progress_text(std::optional<std::string> text)
{
    update([&](rpa::ProgressState& state) { state.text = std::move(text); });
}

void ProgressRecord::set_pauses_on(bool input)
{
    update(
        [&](rpa::ProgressState& state) { state.pauses_on = input ? rpa::PausesOn::Input : rpa::PausesOn::Movement; });
}

void ProgressRecord::set_progress_paused(bool paused)
{
    update([&](rpa::ProgressState& state) {
        if (paused) {
            state.is_paused = true;
            if (!state.paused_at_ms)
                state.paused_at_ms = now_ms();
        } else {
            end_pause(state, true);
        }
    });
}

ProgressRecord& progress_record()
{
    static ProgressRecord record;
    return record;
}

namespace {

class RecordDisplay final : public rpa::api::ProgressDisplay {
public:
    explicit RecordDisplay(ProgressRecord& record)
        : m_record(record)
    {
    }
    void update(std::function<void(rpa::ProgressState&)> const& change) override { m_record.update(change); }

private:
    ProgressRecord& m_record;
};

} // namespace

std::shared_ptr<rpa::api::ProgressDisplay> progress_display(ProgressRecord& record)
{
    return std::make_shared<RecordDisplay>(record);
}

std::uint64_t execution_started_at_ms(std::optional<std::string> const& attempt_id)
{
    return progress_record().execution_started_at_ms(attempt_id);
}

void set_progress_items(rpa::ProgressWindowInfo const& info)
{
    progress_record().set_progress_items(info);
}

std::optional<rpa::ProgressState> progress_snapshot()
{
    return progress_record().progress_snapshot();
}

void set_progress_text(std::optional<std::string> text)
{
    progress_record().set_progress_text(std::move(text));
}

void set_progress_paused(bool paused)
{
    progress_record().set_progress_paused(paused);
}

void set_pauses_on(bool input)
{
    progress_record().set_pauses_on(input);
}

} // namespace larkspire::windows
