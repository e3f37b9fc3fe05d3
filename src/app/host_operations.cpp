#include "app/host_operations.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/browser_operations.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/image/image_locate.h"
#include "rpa/vision/vision_operations.h"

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

// The dispatcher's own operations come from several modules: each part answers its names, in the order given.
class OwnOperations final : public rpa::api::OperationGroup {
public:
    explicit OwnOperations(std::vector<std::shared_ptr<rpa::api::OperationGroup>> parts)
        : m_parts(std::move(parts))
    {
    }
    rpa::api::GroupResult call_api(rpa::RpaContext& context, rpa::api::HostCall const& call) override
    {
        for (auto const& part : m_parts) {
            if (auto answer = part->call_api(context, call))
                return answer;
        }
        return rpa::api::not_handled;
    }
    void end_execution(rpa::RpaContext& context) override
    {
        for (auto const& part : m_parts)
            part->end_execution(context);
    }

private:
    std::vector<std::shared_ptr<rpa::api::OperationGroup>> m_parts;
};

} // namespace

rpa::api::DispatcherGroups host_operation_groups(std::shared_ptr<rpa::api::ProgressDisplay> progress,
    rpa::desktop::DesktopSeams desktop, std::shared_ptr<platform::Clipboard> clipboard,
    std::function<std::string()> foreground_title, std::shared_ptr<rpa::browser::BrowserEnvironment const> browser)
{
    if (!desktop.window_api)
        desktop.window_api = std::make_shared<StandInGroup>(rpa::desktop::window_names);
    if (!desktop.expect_copy && clipboard) {
        desktop.expect_copy = [clipboard](rpa::RpaContext& context) -> rpa::api::HostResult<> {
            rpa::clipboard::expect_copy(*clipboard, context);
            return {};
        };
    }
    auto clipboard_group = std::make_shared<rpa::clipboard::ClipboardOperations>(
        std::move(clipboard), rpa::clipboard::ClipboardSeams { desktop.uncover_target, std::move(foreground_title) });
    // One part per module; a part stands in for its names until its work exists.
    std::vector<std::shared_ptr<rpa::api::OperationGroup>> own;
    own.push_back(std::make_shared<rpa::vision::VisionOperations>());
    own.push_back(std::move(clipboard_group));
    if (browser)
        own.push_back(std::make_shared<rpa::browser::BrowserOperations>(std::move(browser)));
    else
        own.push_back(std::make_shared<StandInGroup>(rpa::browser::browser_names));
    return rpa::api::DispatcherGroups {
        .execution = std::make_shared<rpa::api::ExecutionOperations>(std::move(progress)),
        .desktop = std::make_shared<rpa::desktop::DesktopOperations>(std::move(desktop)),
        .image_locate = std::make_shared<rpa::image_locate::ImageLocateOperations>(),
        .clipboard_vision_browser = std::make_shared<OwnOperations>(std::move(own)),
    };
}

} // namespace larkspire::app
