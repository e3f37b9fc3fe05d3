#include "app/view_logs.h"

#include <filesystem>
#include <system_error>

#include "base/build_settings.h"
#include "framework/app_frame.h"
#include "logs/log.h"
#include "logs/log_file.h"

namespace larkspire::app {

void view_logs(AppHandle const& app, platform::Folders const& folders)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return;
    auto const file = folders.app_data_folder() / log_upload::log_file_name;
    // A missing file, a folder in its place and an empty file alike: nothing to show.
    std::error_code unknown;
    auto const size = std::filesystem::file_size(file, unknown);
    if (!unknown && size > 0) {
        if (auto opened = frame->open_in_text_editor(file); !opened)
            LOG_ERROR("larkspire_app_lib::logs", "Failed to open the log file: {}", opened.error().message);
        return;
    }
    if (auto shown = frame->show_message_dialog({ .title = build_settings().product_name,
            .text = "Alle logs zijn verstuurd.",
            .kind = framework::DialogKind::Info });
        !shown)
        LOG_ERROR("larkspire_app_lib::logs", "{}", shown.error().message);
}

} // namespace larkspire::app
