// The window functions of the scripts' desktop group: windowTitle, windowList, windowActivate,
// windowClearTargetApp, windowMoveAside, windowClearMoveAside, windowMaximize, windowBox, windowSetDefaultArea and
// windowLogDetails, over the window queries and the execution's window cover. Execution thread; the waits are
// plain sleeps that a stop does not cut short.
#pragma once

#include <memory>

#include "rpa/api/operation_group.h"
#include "rpa/desktop/windows.h"

namespace larkspire::rpa::desktop {

// The execution's own-input runner over its clock and input.
OwnInputRunner own_input_runner(RpaContext&);

// The execution's cover check (WindowCover::uncover_target) with the execution's stop, active time and own-input
// runner; false without a cover.
api::HostResult<bool> uncover_target(RpaContext&);

// One of the ten names, or not handled.
api::GroupResult window_api(Windows&, RpaContext&, api::HostCall const&);

class WindowOperations final : public api::OperationGroup {
public:
    explicit WindowOperations(std::shared_ptr<Windows> windows)
        : m_windows(std::move(windows))
    {
    }
    api::GroupResult call_api(RpaContext& context, api::HostCall const& call) override
    {
        return window_api(*m_windows, context, call);
    }

private:
    std::shared_ptr<Windows> m_windows;
};

} // namespace larkspire::rpa::desktop
