// Who serves each host call of a script, in a fixed order: "log", "now" and "logDeduplicated" at once, without
// a pause check; every other name first waits out a pause (and ends with ExecutionStopped once the execution is
// stopped, whatever the name), then goes to the execution's own operations, the desktop group, the image group
// and the dispatcher's own clipboard, vision and browser operations, the first answer standing. A name that
// none takes is InternalError "Unknown API function {}". Names are compared exactly.
#pragma once

#include <array>
#include <memory>

#include "rpa/api/data_operations.h"
#include "rpa/api/operation_group.h"
#include "rpa/engine/host_entry.h"

namespace larkspire::rpa::api {

struct DispatcherGroups {
    std::shared_ptr<OperationGroup> execution;    // rpa::api::call_api
    std::shared_ptr<OperationGroup> desktop;      // rpa::desktop::call_api
    std::shared_ptr<OperationGroup> image_locate; // rpa::image_locate::call_api
    // clipboardCopy, clipboardExpectCopy, clipboardGet, clipboardSet, clipboardPaste, imgLocateVision,
    // imgLocateVisionAll, browserStart, browserCode, browserPageHtml.
    std::shared_ptr<OperationGroup> clipboard_vision_browser;
};

class ExecutionDispatcher final : public Dispatcher {
public:
    // Every group must be set.
    explicit ExecutionDispatcher(DispatcherGroups groups)
        : m_groups(std::move(groups))
    {
    }
    CallResult dispatch(RpaContext&, HostCall const&) override;
    // Summarises what logDeduplicated still hides, then ends the execution in every group, in their order.
    void end_execution(RpaContext&) override;

private:
    std::array<OperationGroup*, 4> in_order() const;

    DispatcherGroups m_groups;
};

} // namespace larkspire::rpa::api
