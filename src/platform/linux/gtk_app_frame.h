// The application frame of the Linux desktop: the frame with web-view windows over GTK 3 and WebKitGTK 4.1.
#pragma once

#include <memory>

#include "base/result.h"
#include "framework/app_frame.h"
#include "framework/web_frame.h"

namespace larkspire::platform::linux {

// Main thread; the frame's event loop runs on it. Fails when no display can be opened.
Result<std::unique_ptr<framework::AppFrame>> open_gtk_app_frame(framework::FrameOptions);

} // namespace larkspire::platform::linux
