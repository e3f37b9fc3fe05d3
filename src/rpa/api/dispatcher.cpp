#include "rpa/api/dispatcher.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "rpa/api/script_log.h"
#include "rpa/desktop/desktop_operations.h"
#include "rpa/engine/pause.h"
#include "rpa/image/image_locate.h"

namespace larkspire::rpa::api {

namespace {

// A group whose work this build does not have yet: it takes its names so that the order of the groups stays
// what it will be, and answers them as unavailable.
class StandInGroup final : public OperationGroup {
public:
    explicit StandInGroup(std::span<std::string_view const> names)
        : m_names(names)
    {
    }
    GroupResult call_api(RpaContext&, HostCall const& call) override
    {
        if (std::ranges::find(m_names, call.name) == m_names.end())
            return not_handled;
        return CallResult(not_available(call.name));
    }

private:
    std::span<std::string_view const> m_names;
};

constexpr std::array<std::string_view, 10> clipboard_vision_browser_names { "imgLocateVision", "imgLocateVisionAll",
    "clipboardCopy", "clipboardGet", "clipboardExpectCopy", "clipboardSet", "clipboardPaste", "browserStart",
    "browserCode", "browserPageHtml" };

} // namespace

DispatcherGroups default_groups(std::shared_ptr<ProgressDisplay> progress, desktop::DesktopSeams desktop)
{
    if (!desktop.window_api)
        desktop.window_api = std::make_shared<StandInGroup>(desktop::window_names);
    return DispatcherGroups {
        .execution = std::make_shared<ExecutionOperations>(std::move(progress)),
        .desktop = std::make_shared<desktop::DesktopOperations>(std::move(desktop)),
        .image_locate = std::make_shared<image_locate::ImageLocateOperations>(),
        .clipboard_vision_browser = std::make_shared<StandInGroup>(clipboard_vision_browser_names),
    };
}

CallResult ExecutionDispatcher::dispatch(RpaContext& context, HostCall const& call)
{
    if (call.name == "log")
        return log_line(call);
    if (call.name == "now")
        return script_now(context);
    if (call.name == "logDeduplicated")
        return log_deduplicated(context, call);

    TRY(from_stop(pause::wait_while_paused(context)));
    for (auto const* group :
        { &m_groups.execution, &m_groups.desktop, &m_groups.image_locate, &m_groups.clipboard_vision_browser }) {
        if (auto answer = (*group)->call_api(context, call))
            return std::move(*answer);
    }
    return internal_error(fmt::format("Unknown API function {}", call.name));
}

} // namespace larkspire::rpa::api
