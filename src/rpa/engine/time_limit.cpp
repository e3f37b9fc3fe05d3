#include "rpa/engine/time_limit.h"

#include <stop_token>

#include "base/build_settings.h"
#include "base/json.h"
#include "logs/log.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa {

std::chrono::nanoseconds configured_time_limit(BuildSettings const& settings)
{
    return settings.duration_or("executionTimeLimitSeconds", execution_time_limit);
}

void time_limit(StopSignal const& cancel, RpaContext& context, std::chrono::nanoseconds limit)
{
    if (!cancel.sleep(limit))
        return;
    LOG_INFO("larkspire_app_lib::rpa", "Stopping execution {} after its time limit of {} seconds",
        context.execution_id(), json::shortest_double(std::chrono::duration<double>(limit).count()));
    context.stop(StopReason::TimeLimit);
}

Result<TimeLimit> TimeLimit::start(std::shared_ptr<RpaContext> context, std::chrono::nanoseconds limit)
{
    auto cancel = std::make_shared<StopSignal>();
    auto thread = TRY(
        NamedThread::start("rpa time limit", [cancel, context = std::move(context), limit](std::stop_token token) {
            // The owner going away cancels the limit, so that its join never waits out the limit.
            std::stop_callback on_stop(token, [&cancel] { cancel->stop(); });
            time_limit(*cancel, *context, limit);
        }));
    return TimeLimit(std::move(cancel), std::move(thread));
}

TimeLimit::TimeLimit(std::shared_ptr<StopSignal> cancel, NamedThread thread)
    : m_cancel(std::move(cancel))
    , m_thread(std::move(thread))
{
}

TimeLimit::~TimeLimit()
{
    cancel();
}

void TimeLimit::cancel()
{
    if (m_cancel)
        m_cancel->stop();
}

} // namespace larkspire::rpa
