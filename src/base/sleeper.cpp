#include "base/sleeper.h"

#include "base/runtime.h"

namespace larkspire {

namespace {

class TimerSleeper final : public Sleeper {
public:
    boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) override
    {
        co_await larkspire::sleep_for(duration);
    }
};

} // namespace

Sleeper& timer_sleeper()
{
    static TimerSleeper sleeper;
    return sleeper;
}

} // namespace larkspire
