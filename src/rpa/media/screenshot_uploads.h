// The screenshot seam of image location filled by the upload queue: every screenshot to transmit is queued as
// the execution's (kind Screenshots, named "Screenshot {id}", no retries). The window cover's check is handed on.
#pragma once

#include <memory>

#include "rpa/image/image_locate_screenshots.h"
#include "rpa/media/upload_queue.h"

namespace larkspire::rpa::upload {

class ScreenshotUploads final : public image_locate::ImageLocateSeams {
public:
    // `cover` does the window cover's check; none: the stand-in's. `queues` outlives this; none: the process's.
    explicit ScreenshotUploads(
        std::shared_ptr<image_locate::ImageLocateSeams> cover = nullptr, UploadQueues* queues = nullptr);

    api::HostResult<bool> uncover_target(RpaContext&) override;
    void queue_screenshot(RpaContext&, image_locate::QueuedScreenshot) override;

private:
    std::shared_ptr<image_locate::ImageLocateSeams> const m_cover;
    UploadQueues& m_queues;
};

} // namespace larkspire::rpa::upload
