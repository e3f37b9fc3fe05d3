// The clipboard functions of scripts, which the dispatcher serves itself: clipboardCopy, clipboardExpectCopy,
// clipboardGet, clipboardSet and clipboardPaste, over the desktop's clipboard and the execution's keyboard.
// Names are compared exactly; any other name is not this group's. Execution thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "rpa/api/operation_group.h"

namespace larkspire::rpa::clipboard {

struct ClipboardSeams {
    // The window cover's check before a copy or a paste; none: nothing covers anything.
    std::function<api::HostResult<>(RpaContext&)> uncover_target;
    // The foreground window's title for the log; none: empty.
    std::function<std::string()> foreground_title;
};

class ClipboardOperations final : public api::OperationGroup {
public:
    // A null clipboard (no display) fails every clipboard function.
    ClipboardOperations(std::shared_ptr<platform::Clipboard> clipboard, ClipboardSeams seams)
        : m_clipboard(std::move(clipboard))
        , m_seams(std::move(seams))
    {
    }
    api::GroupResult call_api(RpaContext&, api::HostCall const&) override;

private:
    std::shared_ptr<platform::Clipboard> m_clipboard;
    ClipboardSeams m_seams;
};

} // namespace larkspire::rpa::clipboard
