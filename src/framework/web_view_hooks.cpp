#include "framework/web_view_hooks.h"

#include <atomic>
#include <utility>

namespace larkspire::framework {

struct NavigationDecision::State {
    std::function<void(bool)> answer;
    std::atomic<bool> answered { false };

    ~State()
    {
        if (!answered.exchange(true))
            answer(false);
    }
};

NavigationDecision::NavigationDecision(std::function<void(bool allow)> answer)
    : m_state(std::make_shared<State>(std::move(answer)))
{
}

void NavigationDecision::answer(bool allow) const
{
    if (!m_state->answered.exchange(true))
        m_state->answer(allow);
}

} // namespace larkspire::framework
