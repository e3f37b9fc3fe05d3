#include "app/host_operations.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "rpa/image/image_locate.h"

namespace larkspire::app {

namespace {

// A group whose work this build does not have yet: it takes its names so that the order of the groups stays
// what it will be, and answers them as unavailable.
class StandInGroup final : public rpa::api::OperationGroup {
public:
    explicit StandInGroup(std::span<std::string_view const> names)
        : m_names(names)
    {
    }
    rpa::api::GroupResult call_api(rpa::RpaContext&, rpa::api::HostCall const& call) override
    {
        if (std::ranges::find(m_names, call.name) == m_names.end())
            return rpa::api::not_handled;
        return rpa::api::CallResult(rpa::api::not_available(call.name));
    }

private:
    std::span<std::string_view const> m_names;
};

constexpr std::array<std::string_view, 10> clipboard_vision_browser_names { "imgLocateVision", "imgLocateVisionAll",
    "clipboardCopy", "clipboardGet", "clipboardExpectCopy", "clipboardSet", "clipboardPaste", "browserStart",
    "browserCode", "browserPageHtml" };

} // namespace

rpa::api::DispatcherGroups host_operation_groups(
    std::shared_ptr<rpa::api::ProgressDisplay> progress, rpa::desktop::DesktopSeams desktop)
{
    if (!desktop.window_api)
        desktop.window_api = std::make_shared<StandInGroup>(rpa::desktop::window_names);
    return rpa::api::DispatcherGroups {
        .execution = std::make_shared<rpa::api::ExecutionOperations>(std::move(progress)),
        .desktop = std::make_shared<rpa::desktop::DesktopOperations>(std::move(desktop)),
        .image_locate = std::make_shared<rpa::image_locate::ImageLocateOperations>(),
        .clipboard_vision_browser = std::make_shared<StandInGroup>(clipboard_vision_browser_names),
    };
}

} // namespace larkspire::app
