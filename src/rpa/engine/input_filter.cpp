#include "rpa/engine/input_filter.h"

#include <algorithm>
#include <limits>
#include <source_location>

#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::input_filter {

using Kind = platform::InputEvent::Kind;
using std::chrono::seconds;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::rpa::input_filter";
constexpr std::string_view sys_target = "larkspire_app_lib::rpa::input_filter::sys";

bool contains(std::vector<std::uint32_t> const& list, std::uint32_t value)
{
    return std::ranges::find(list, value) != list.end();
}
void remove(std::vector<std::uint32_t>& list, std::uint32_t value)
{
    std::erase(list, value);
}

} // namespace

FilterRect whole_plane()
{
    double const low = std::numeric_limits<double>::lowest();
    double const high = std::numeric_limits<double>::max();
    return { low, low, high, high };
}

InputFilter::InputFilter(platform::InputHooks* hooks, Clock const& time)
    : m_hooks(hooks)
    , m_time(time)
{
}

InputFilter::~InputFilter()
{
    if (m_hooks != nullptr)
        m_hooks->stop();
}

void InputFilter::start(std::shared_ptr<RpaContext> const& context)
{
    auto const now = m_time.steady_now();
    std::chrono::steady_clock::time_point moves_from;
    {
        std::lock_guard lock(m_end_mutex);
        moves_from = m_last_end && now - *m_last_end <= seconds(5) ? now : now + seconds(1);
    }
    {
        std::lock_guard lock(m_mutex);
        m_state.emplace();
        m_state->moves_from = moves_from;
        m_state->context = context;
    }
    bool const remote = m_hooks != nullptr && m_hooks->remote_session();
    m_dpi = m_hooks != nullptr ? m_hooks->dpi() : 96;
    LOG_DEBUG(sys_target, "Input filter starts, remote session: {}, DPI {}", remote, m_dpi);
    {
        auto held = m_hooks != nullptr ? m_hooks->keys_down() : std::vector<std::uint32_t> {};
        std::lock_guard lock(m_held_mutex);
        m_held_keys = std::move(held);
    }
    context->set_cursor_moved_note([this] { note_cursor_moved(); });
    context->set_input_filter_off([this, of = context.get()] { report(of); });

    std::string failure;
    if (m_hooks == nullptr) {
        failure = "there are no input hooks on this display";
    } else if (auto started = m_hooks->start([this](platform::InputEvent const& event) { return handle(event); });
               !started) {
        failure = started.error().message;
    } else {
        failure = started->blocking_failure;
    }
    if (failure.empty())
        return;
    logs::log_throttled(logs::sites::input_filter_execution, std::source_location::current(),
        "Failed to install the input filter:", failure);
    std::lock_guard lock(m_mutex);
    if (m_state && !m_state->failure)
        m_state->failure = "not installed";
}

bool InputFilter::handle(platform::InputEvent const& event)
{
    FilterEvent filtered { event.kind, event.code, event.x, event.y, 0, event.own, false };
    if (event.kind == Kind::Move && !event.own)
        filtered.distance = event.distance * 96.0 / std::max<std::uint32_t>(m_dpi, 1);
    if (!event.own && (event.kind == Kind::KeyDown || event.kind == Kind::KeyUp)) {
        std::lock_guard lock(m_held_mutex);
        if (event.kind == Kind::KeyDown)
            filtered.held = contains(m_held_keys, event.code);
        else
            remove(m_held_keys, event.code);
    }
    return decide(filtered);
}

bool InputFilter::decide(FilterEvent const& event, std::chrono::milliseconds lateness)
{
    bool signal = false;
    bool discard = false;
    std::shared_ptr<RpaContext> context;
    {
        std::lock_guard lock(m_mutex);
        if (!m_state)
            return false;
        if (lateness >= late_hook && !m_state->failure)
            m_state->failure = fmt::format("the hook answered {} ms late", lateness.count());
        if (event.own)
            return false;
        discard = decide_on(*m_state, event, m_time.steady_now(), signal);
        if (discard)
            m_state->discarded += 1;
        if (signal)
            context = m_state->context;
    }
    // The clock's input flag and wake word take no lock of the clock.
    if (context)
        context->clock().note_input();
    return discard;
}

bool InputFilter::decide_on(
    On& state, FilterEvent const& event, std::chrono::steady_clock::time_point now, bool& signal)
{
    switch (event.kind) {
    case Kind::KeyDown:
        if (event.held && !contains(state.keys_down, event.code))
            return false; // Held since the start: it repeats until released.
        if (!contains(state.keys_down, event.code))
            state.keys_down.push_back(event.code);
        signal = true;
        return true;
    case Kind::KeyUp:
        if (!contains(state.keys_down, event.code))
            return false;
        remove(state.keys_down, event.code);
        return true;
    case Kind::ButtonDown:
        if (state.paused && event.x >= state.paused->left && event.x < state.paused->right
            && event.y >= state.paused->top && event.y < state.paused->bottom)
            return false; // On the pause window.
        if (!contains(state.buttons_down, event.code))
            state.buttons_down.push_back(event.code);
        signal = true;
        return true;
    case Kind::ButtonUp:
        if (!contains(state.buttons_down, event.code))
            return false;
        remove(state.buttons_down, event.code);
        return true;
    case Kind::Move:
        if (state.paused)
            return false;
        if (now >= state.moves_from) {
            while (!state.recent_moves.empty() && now - state.recent_moves.front().first > seconds(1)) {
                state.moves_sum -= state.recent_moves.front().second;
                state.recent_moves.pop_front();
            }
            state.recent_moves.emplace_back(now, event.distance);
            state.moves_sum += event.distance;
            if (state.moves_sum >= burst_pixels) {
                state.recent_moves.clear();
                state.moves_sum = 0;
                signal = true;
            }
        }
        return true;
    case Kind::Wheel:
        return true;
    }
    return false;
}

void InputFilter::pause_for_window(FilterRect rect)
{
    std::lock_guard lock(m_mutex);
    if (m_state)
        m_state->paused = rect;
}

void InputFilter::resume_blocking()
{
    std::lock_guard lock(m_mutex);
    if (!m_state)
        return;
    m_state->paused.reset();
    m_state->recent_moves.clear();
    m_state->moves_sum = 0;
}

void InputFilter::note_cursor_moved()
{
    std::lock_guard lock(m_mutex);
    if (m_state && !m_state->paused && !m_state->failure)
        m_state->failure = "the cursor moved while the mouse was blocked";
}

void InputFilter::report(RpaContext const* only_for)
{
    std::optional<On> state;
    {
        std::lock_guard lock(m_mutex);
        if (only_for != nullptr && (!m_state || m_state->context.get() != only_for))
            return;
        state = std::exchange(m_state, std::nullopt);
    }
    if (!state)
        return;
    {
        std::lock_guard lock(m_end_mutex);
        m_last_end = m_time.steady_now();
    }
    // Lets go of every device held; the hooks call nothing after it.
    if (m_hooks != nullptr)
        m_hooks->stop();
    state->context->set_cursor_moved_note(nullptr);
    state->context->set_input_filter_off(nullptr);
    std::string status = "working";
    if (state->failure) {
        logs::log_throttled(logs::sites::input_filter_report, std::source_location::current(),
            "The input filter didn't block all input of the user during an execution");
        status = fmt::format("failed ({})", *state->failure);
    }
    LOG_INFO(log_target, "Input filter {}, {} events discarded", status, state->discarded);
}

bool InputFilter::pauses_on_input()
{
    std::lock_guard lock(m_mutex);
    return m_state && !m_state->failure;
}

} // namespace larkspire::rpa::input_filter
