// The desktop group of host operations: click, move, drag, position, scroll, press, write, hotkey and cmdctrl
// through the execution's input, and the ten window operations handed to the window group. Names are compared
// exactly; any other name is not this group's, and nothing of it is read.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rpa/api/operation_group.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa::desktop {

// The window operations, which the window group answers.
inline constexpr std::array<std::string_view, 10> window_names { "windowTitle", "windowList", "windowActivate",
    "windowClearTargetApp", "windowMoveAside", "windowClearMoveAside", "windowMaximize", "windowBox",
    "windowSetDefaultArea", "windowLogDetails" };

// What this group needs of the parts that come with their own work.
struct DesktopSeams {
    // Moves whatever covers the script's target application out of the way before an operation acts on what
    // the user sees (the window cover's uncover_target with the execution's stop signal, active time and
    // own-input runner). None: no windows, so nothing to move.
    std::function<api::HostResult<>(RpaContext&)> uncover_target;
    // Prepares the clipboard for a copy that Ctrl+C is about to make. None: no clipboard to prepare.
    std::function<api::HostResult<>(RpaContext&)> expect_copy;
    // windowTitle, windowList, windowActivate, windowClearTargetApp, windowMoveAside, windowClearMoveAside,
    // windowMaximize, windowBox, windowSetDefaultArea, windowLogDetails.
    std::shared_ptr<api::OperationGroup> window_api;
};

// CRLF becomes LF; then every other CR, NEL (U+0085), LINE SEPARATOR and PARAGRAPH SEPARATOR becomes LF.
std::string normalise_line_breaks(std::string_view text);

class DesktopOperations final : public api::OperationGroup {
public:
    explicit DesktopOperations(DesktopSeams seams)
        : m_seams(std::move(seams))
    {
    }
    api::GroupResult call_api(RpaContext&, api::HostCall const&) override;

private:
    DesktopSeams m_seams;
};

} // namespace larkspire::rpa::desktop
