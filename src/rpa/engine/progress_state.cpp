#include "rpa/engine/progress_state.h"

namespace larkspire::rpa {

namespace {

char const* mark_name(Mark mark)
{
    switch (mark) {
    case Mark::Done:
        return "done";
    case Mark::Neutral:
        return "neutral";
    case Mark::Open:
        return "open";
    }
    return "open";
}

} // namespace

OrderedJson ProgressState::to_json() const
{
    OrderedJson state = OrderedJson::object();
    if (title)
        state["title"] = *title;
    OrderedJson listed = OrderedJson::array();
    for (auto const& item : items)
        listed.push_back({ { "key", item.key }, { "label", item.label }, { "mark", mark_name(item.mark) } });
    state["items"] = std::move(listed);
    if (last_done)
        state["lastDone"] = *last_done;
    if (text)
        state["text"] = *text;
    state["startedAtMs"] = started_at_ms;
    state["isPaused"] = is_paused;
    if (paused_at_ms)
        state["pausedAtMs"] = *paused_at_ms;
    state["pausesOn"] = pauses_on == PausesOn::Input ? "input" : "movement";
    state["isAtBottom"] = is_at_bottom;
    return state;
}

} // namespace larkspire::rpa
