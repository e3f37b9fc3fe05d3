// The text search on the screen through the backend's vision service: each monitor's screenshot goes to the
// backend, which answers the boxes where the text is, each with the text it read and a crop of the box. The crops
// are kept in the execution per search key and display scale (the context's vision images), so that later passes
// find the same places by matching the crops locally, without asking the backend. It is asked again only while a
// monitor's scale has no crops, and once more when the time runs out. Runs on the execution thread; the remote
// searches of one round run on one unnamed thread per monitor, joined before the round ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "base/json.h"
#include "rpa/engine/host_call.h"
#include "rpa/image/image_locate_results.h"
#include "rpa/image/screen.h"
#include "rpa/vision/vision_options.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::vision {

using ResultBox = image_locate::BoxWithCenterConfidenceAndText;

// What every remote search of one call shares.
struct RemoteSearchRequest {
    std::string text;
    std::string key; // The option `key`, else the text: the crops are kept under it.
    VisionOptions options;
};

// One monitor's screenshot of the search area.
struct MonitorCapture {
    std::shared_ptr<screen::Capture const> capture;
    std::size_t monitor_index = 0;
    Box rect;                       // What was asked of the screen.
    double factor = 1;              // Screenshot pixels per screen pixel.
    std::int64_t scale_percent = 0; // Of the monitor's scaling factor times `factor`.
};

// A reply of the backend's search, in pixels of the screenshot sent.
struct RemoteResult {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double confidence = 0;
    std::optional<std::string> text;
    std::string cropped_image_base64;
};
constexpr auto json_record(json::Tag<RemoteResult>)
{
    using R = RemoteResult;
    return json::record<R>("RemoteResult", json::required("x", &R::x), json::required("y", &R::y),
        json::required("width", &R::width), json::required("height", &R::height),
        json::required("confidence", &R::confidence), json::optional("text", &R::text),
        json::required("croppedImageBase64", &R::cropped_image_base64));
}

struct RemoteResponse {
    std::vector<RemoteResult> results;
};
constexpr auto json_record(json::Tag<RemoteResponse>)
{
    return json::record<RemoteResponse>("RemoteResponse", json::required("results", &RemoteResponse::results));
}

// The places of the text found until enough were found (the option stopAtMatches, else returnIndex + 1, else 1)
// or the time ran out, overlaps removed and in the asked order. `name` is the operation's, for the log lines.
// Fails with TypeError "The confidence must be between 0 and 1, not {}", InternalError "imgLocateVision: the
// backend rejected the search for {}: {}" (a status 400), "imgLocateVision: a remote search stopped
// unexpectedly", the errors of the captures, the scaling factors, the local search and the window cover, or
// ExecutionStopped. Other failures of a remote search are logged and only make it return nothing.
api::HostResult<std::vector<ResultBox>> locate_text(
    RpaContext&, std::string_view name, std::string const& text, VisionOptions const&, double timeout_seconds);

// The screenshot (queued for upload) of each monitor that the area (else the default area, else the whole
// monitor) reaches, in monitor order; the first error of a capture or a scaling factor ends it.
api::HostResult<std::vector<MonitorCapture>> capture_monitors(RpaContext&, std::optional<Box> area);

// Whether the vision images hold crops of the key under a scale text whose scale percent is `scale_percent`.
bool has_crops(RpaContext&, std::string_view key, std::int64_t scale_percent);

// One request to the backend with the capture as PNG: the boxes it found, in screen coordinates with the text it
// read, each crop that decodes stored under the key and the capture's scale. Only a status 400 is an error
// (InternalError "imgLocateVision: the backend rejected the search for {}: {}"); every other failure is logged and
// gives no boxes. Any thread.
api::HostResult<std::vector<ResultBox>> remote_search(RpaContext&, MonitorCapture const&, RemoteSearchRequest const&);

// The options that a remote search sends for a capture at `scale_percent`: compact JSON with sorted members.
std::string remote_options(RemoteSearchRequest const&, std::int64_t scale_percent);

// The scale text under which crops of a monitor at `scale_percent` are stored: "1", "1.25".
std::string scale_text(std::int64_t scale_percent);

} // namespace larkspire::rpa::vision
