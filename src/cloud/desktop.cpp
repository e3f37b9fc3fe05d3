#include "cloud/desktop.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logs/log.h"

namespace larkspire::cloud {

namespace {

class RealWaits final : public ThreadWaits {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token const& stop) override
    {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        return !woken.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
    }
};

} // namespace

ThreadWaits& real_waits()
{
    static RealWaits waits;
    return waits;
}

namespace desktop {

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::cloud::desktop";

std::optional<platform::CpuTimes> sample(platform::CpuTimesSource& cpu)
{
    auto times = cpu.sample();
    return times ? std::optional(*times) : std::nullopt;
}

} // namespace

double cpu_use(std::optional<platform::CpuTimes> const& previous, std::optional<platform::CpuTimes> const& current)
{
    if (!previous || !current || previous->total >= current->total)
        return 100;
    double const busy = current->busy > previous->busy ? static_cast<double>(current->busy - previous->busy) : 0;
    return busy * 100 / static_cast<double>(current->total - previous->total);
}

std::string samples_text(std::vector<double> const& samples)
{
    std::string text = "[";
    for (std::size_t index = 0; index < samples.size(); ++index)
        text += fmt::format("{}{:.1f}", index == 0 ? "" : ", ", samples[index]);
    return text + "]";
}

void wait_until_ready(Desktop const& desktop, std::stop_token const& stop)
{
    auto const start = desktop.waits.now();
    auto previous = sample(desktop.cpu);
    std::vector<double> samples;
    std::optional<std::int64_t> taskbar_after;
    int quiet = 0;
    auto const taskbar_text = [&] {
        return taskbar_after ? fmt::format("taskbar after {} seconds", *taskbar_after) : std::string("no taskbar");
    };
    for (;;) {
        if (desktop.waits.now() - start >= desktop.limit) {
            LOG_WARNING(log_target,
                "Windows is still starting after {} seconds ({}), logging in anyway. CPU use per second: {}",
                desktop.limit.count(), taskbar_text(), samples_text(samples));
            return;
        }
        if (!desktop.waits.sleep_for(tick, stop))
            return;
        auto current = sample(desktop.cpu);
        double const use = std::round(cpu_use(previous, current));
        previous = current;
        samples.push_back(use);
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(desktop.waits.now() - start).count();
        if (!taskbar_after && desktop.taskbar_shown())
            taskbar_after = seconds;
        quiet = !taskbar_after ? 0 : use < quiet_percent ? quiet + 1 : 0;
        if (quiet >= quiet_ticks) {
            LOG_INFO(log_target, "Windows is ready after {} seconds ({}), CPU use per second: {}", seconds,
                taskbar_text(), samples_text(samples));
            return;
        }
    }
}

} // namespace desktop
} // namespace larkspire::cloud
