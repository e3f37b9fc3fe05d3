#include "rpa/media/screenshot_uploads.h"

#include <fmt/format.h>

#include "logs/log_entry.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::upload {

ScreenshotUploads::ScreenshotUploads(std::shared_ptr<image_locate::ImageLocateSeams> cover, UploadQueues* queues)
    : m_cover(std::move(cover))
    , m_queues(queues != nullptr ? *queues : UploadQueues::process())
{
}

api::HostResult<bool> ScreenshotUploads::uncover_target(RpaContext& context)
{
    return m_cover ? m_cover->uncover_target(context) : image_locate::standing_in_seams().uncover_target(context);
}

void ScreenshotUploads::queue_screenshot(RpaContext& context, image_locate::QueuedScreenshot screenshot)
{
    std::string name = fmt::format("Screenshot {}", screenshot.screenshot_id);
    m_queues.queue_upload(context.backend(), UploadKind::Screenshots,
        CapturedScreenshot { std::move(screenshot.execution_id), std::move(screenshot.screenshot_id),
            logs::format_timestamp(screenshot.taken_at), std::move(screenshot.capture) },
        std::move(name), 0);
}

} // namespace larkspire::rpa::upload
