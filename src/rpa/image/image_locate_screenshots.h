// Screenshots for image location, createScreenshot and the error screenshot: a named capture of an area, logged
// and, when asked, queued for upload; the screenshot of one monitor or of the part of the search area on it. Also
// what these reach in the rest of the agent through seams: the window cover's check before the screen is read,
// and the upload queue. Called on the execution thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/geometry.h"
#include "rpa/engine/context.h"
#include "rpa/engine/host_call.h"
#include "rpa/image/screen.h"

namespace larkspire::rpa::image_locate {

// One screenshot as the upload queue takes it (kind Screenshots, named "Screenshot {id}", no retries).
struct QueuedScreenshot {
    std::string execution_id;
    std::string screenshot_id;                      // A UUID v4, lower-case and hyphenated.
    std::chrono::system_clock::time_point taken_at; // Sent as the local time of this instant with its offset.
    std::shared_ptr<screen::Capture const> capture; // Shared with whoever searches it.
};

// The parts of the agent that image location uses and that come with other work; the execution carries them in its
// context. Called on the execution thread.
class ImageLocateSeams : public ContextSeams {
public:
    // The window cover's check before the screen is looked at: moves what covers the script's target application
    // out of its way. True when it changed the desktop; its error ends the operation as it is.
    virtual api::HostResult<bool> uncover_target(RpaContext&) = 0;
    // Hands the screenshot to the upload queue; never blocks for the upload, never fails.
    virtual void queue_screenshot(RpaContext&, QueuedScreenshot) = 0;
};

// Until the window cover and the upload queue exist: no cover, which changes nothing as the real one does
// without a target application; and each screenshot to transmit is logged at debug level and dropped.
ImageLocateSeams& standing_in_seams();

// The execution's seams, or the stand-ins when it was given none (or seams of another kind).
ImageLocateSeams& seams_of(RpaContext const&);

// Captures `rect` (a width or height below 2 counts as 1, the part off the screen is left out) under a new
// screenshot id: logs "Screenshot {} of area {} taken in {} ms", or at error level "Screenshot {} of area {}
// failed: {}" and then fails with InternalError "Schermafbeelding maken is mislukt: {}". With `transmit` the
// capture is queued for upload as the execution's.
api::HostResult<std::shared_ptr<screen::Capture const>> take_screenshot(RpaContext&, Box rect, bool transmit);

struct MonitorScreenshot {
    Box rect; // What was asked of the screen.
    std::shared_ptr<screen::Capture const> capture;
    double factor = 1; // Screenshot pixels per screen pixel: capture width over rectangle width.
};

// The screenshot (transmitted) of the part of `area` on the monitor, or else of the execution's default area,
// or else of the whole monitor. None when the area does not reach into the monitor: nothing is captured then.
api::HostResult<std::optional<MonitorScreenshot>> screenshot_monitor_area(
    RpaContext&, Box monitor, std::optional<Box> area);

} // namespace larkspire::rpa::image_locate
