#include "rpa/api/dispatcher.h"

#include <fmt/format.h>

#include "rpa/api/script_log.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::api {

CallResult ExecutionDispatcher::dispatch(RpaContext& context, HostCall const& call)
{
    if (call.name == "log")
        return log_line(call);
    if (call.name == "now")
        return script_now(context);
    if (call.name == "logDeduplicated")
        return log_deduplicated(context, call);

    TRY(from_stop(pause::wait_while_paused(context)));
    for (OperationGroup* group : in_order()) {
        if (auto answer = group->call_api(context, call))
            return std::move(*answer);
    }
    return internal_error(fmt::format("Unknown API function {}", call.name));
}

void ExecutionDispatcher::end_execution(RpaContext& context)
{
    end_deduplicated_log(context);
    for (OperationGroup* group : in_order())
        group->end_execution(context);
}

std::array<OperationGroup*, 4> ExecutionDispatcher::in_order() const
{
    return { m_groups.execution.get(), m_groups.desktop.get(), m_groups.image_locate.get(),
        m_groups.clipboard_vision_browser.get() };
}

} // namespace larkspire::rpa::api
