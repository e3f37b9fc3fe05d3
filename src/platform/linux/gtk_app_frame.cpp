#include "platform/linux/gtk_app_frame.h"

#include "base/try.h"
#include "platform/linux/gtk_window_system.h"

namespace larkspire::platform::linux {

Result<std::unique_ptr<framework::AppFrame>> open_gtk_app_frame(framework::FrameOptions options)
{
    auto system = TRY(GtkWindowSystem::open(options.call_deadline));
    return std::make_unique<framework::WebFrame>(std::move(system), std::move(options));
}

} // namespace larkspire::platform::linux
