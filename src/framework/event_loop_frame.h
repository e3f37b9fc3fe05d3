// A frame without windows: the frame of web_frame.h over an event loop of posted tasks on the main thread. It ends
// on request_exit (unless the run-event handler prevents it) and on the system's termination signals, which reach
// the handler as an Exit without an earlier request and end the process with code 0. Building a window fails; a
// second start is not looked for; dialogs are not shown.
#pragma once

#include "framework/web_frame.h"

namespace larkspire::framework {

class EventLoopFrame final : public WebFrame {
public:
    EventLoopFrame();
    // Without a display there is no dialog to wait for.
    bool show_dialog_and_wait(MessageDialog) override { return false; }
};

} // namespace larkspire::framework
