#include "rpa/vision/vision_search.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/utf8.h"
#include "logs/log.h"
#include "rpa/api/positions.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"
#include "rpa/image/image_locate.h"
#include "rpa/image/image_locate_screenshots.h"
#include "rpa/image/needle_png.h"
#include "rpa/media/screenshot_encoding.h"

namespace larkspire::rpa::vision {

namespace {

using namespace std::chrono_literals;
using image_locate::display_number;

constexpr std::string_view log_target = "rpa";
constexpr auto settle_time = 100ms; // After the window cover changed the desktop.
constexpr auto pass_rest = 100ms;
constexpr std::chrono::nanoseconds first_round_after = 500ms;
constexpr std::chrono::nanoseconds round_interval = 2s;
constexpr std::chrono::milliseconds request_timeout = 30s;

double seconds_of(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return seconds_of(std::chrono::steady_clock::now() - start);
}

bool scale_matches(std::string_view scale_text, std::int64_t scale_percent)
{
    auto const scale = image_locate::parse_scale(scale_text);
    return scale && image_locate::scale_percent(*scale) == scale_percent;
}

// The result boxes that lie within the capture (a pixel of slack on every side); each other one is logged.
std::vector<RemoteResult> inside_capture(
    std::vector<RemoteResult> results, MonitorCapture const& capture, std::string_view request_id)
{
    auto const width = static_cast<double>(capture.capture->width);
    auto const height = static_cast<double>(capture.capture->height);
    std::vector<RemoteResult> kept;
    for (auto& result : results) {
        if (result.x >= -1 && result.y >= -1 && result.width > 0 && result.height > 0
            && result.x + result.width <= width + 1 && result.y + result.height <= height + 1) {
            kept.push_back(std::move(result));
            continue;
        }
        LOG_ERROR(log_target,
            "imgLocateVision request {} returned a box outside the capture of monitor {} ({}x{}): x={} y={} width={} "
            "height={}",
            request_id, capture.monitor_index, capture.capture->width, capture.capture->height,
            display_number(result.x), display_number(result.y), display_number(result.width),
            display_number(result.height));
    }
    return kept;
}

// Keeps the crops of the results that decode as PNG files, each once, under the key and the capture's scale.
// A crop that does not decode would fail every later local search of the key, so it is left out with a warning.
void store_crops(RpaContext& context, std::vector<RemoteResult> const& results, MonitorCapture const& capture,
    std::string const& key)
{
    std::vector<std::string> crops;
    for (auto const& result : results) {
        auto bytes = base64_decode(result.cropped_image_base64);
        if (!bytes) {
            LOG_WARNING(log_target, "A crop of imgLocateVision is not base64: {}", bytes.error().message);
            continue;
        }
        auto const image = matching::decode_png_rgb(
            std::span(reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size()), false);
        if (!image) {
            LOG_WARNING(log_target, "A crop of imgLocateVision is not a PNG image: {}", image.error().message);
            continue;
        }
        crops.push_back(std::move(*bytes));
    }
    auto images = context.images().lock();
    auto& stored = images->vision_images[key][scale_text(capture.scale_percent)];
    for (auto& crop : crops) {
        if (std::ranges::find(stored, crop) == stored.end())
            stored.push_back(std::move(crop));
    }
}

ResultBox on_screen(RemoteResult const& result, MonitorCapture const& capture)
{
    double const factor = capture.factor;
    std::int32_t const width = api::truncated_coordinate(result.width / factor);
    std::int32_t const height = api::truncated_coordinate(result.height / factor);
    std::int32_t const x = api::clamped_sum(capture.rect.x, api::truncated_coordinate(result.x / factor));
    std::int32_t const y = api::clamped_sum(capture.rect.y, api::truncated_coordinate(result.y / factor));
    return ResultBox { x, y, width, height, api::clamped_sum(x, width / 2), api::clamped_sum(y, height / 2),
        result.confidence, result.text };
}

// Asks the backend for every capture whose scale has no crops yet, all at once. True while crops are still
// missing for one of them.
api::HostResult<bool> remote_round(RpaContext& context, RemoteSearchRequest const& request, std::optional<Box> area)
{
    auto const captures = TRY(capture_monitors(context, area));
    std::vector<MonitorCapture const*> asked;
    for (auto const& capture : captures) {
        if (has_crops(context, request.key, capture.scale_percent))
            continue;
        asked.push_back(&capture);
        LOG_DEBUG(log_target, "Cache miss for {} at scale {} on monitor {}, requesting remote",
            debug_quoted(request.key), display_number(static_cast<double>(capture.scale_percent) / 100),
            capture.monitor_index);
    }

    // None: the thread ended without a result.
    std::vector<std::optional<api::HostResult<std::vector<ResultBox>>>> outcomes(asked.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < asked.size(); ++index) {
            try {
                threads.emplace_back([&, index] {
                    try {
                        outcomes[index] = remote_search(context, *asked[index], request);
                    } catch (std::exception const& error) {
                        LOG_ERROR(log_target, "A remote search of imgLocateVision failed: {}", error.what());
                    }
                });
            } catch (std::exception const& error) {
                LOG_ERROR(log_target, "A remote search of imgLocateVision could not start: {}", error.what());
            }
        }
    }
    for (auto& outcome : outcomes) {
        if (!outcome)
            return api::internal_error("imgLocateVision: a remote search stopped unexpectedly");
        if (!*outcome)
            return std::unexpected(std::move(*outcome).error());
    }
    return std::ranges::any_of(
        asked, [&](MonitorCapture const* capture) { return !has_crops(context, request.key, capture->scale_percent); });
}

// One pass of the image search over the key's crops at each monitor's own scale; none without crops.
api::HostResult<std::optional<std::vector<ResultBox>>> local_search(
    RpaContext& context, std::string const& key, image_locate::SearchOptions const& options)
{
    image_locate::Needle needle { key, {} };
    {
        auto const images = context.images().lock();
        if (auto const found = images->vision_images.find(key); found != images->vision_images.end()) {
            for (auto const& [text, crops] : found->second) {
                if (auto const scale = image_locate::parse_scale(text))
                    needle.variants.push_back(image_locate::NeedleVariant { *scale, crops });
            }
        }
    }
    if (std::ranges::none_of(needle.variants, [](auto const& variant) { return !variant.images.empty(); }))
        return std::nullopt;
    return TRY(image_locate::search(context, std::span(&needle, 1), options));
}

} // namespace

std::string scale_text(std::int64_t scale_percent)
{
    return display_number(static_cast<double>(scale_percent) / 100);
}

bool has_crops(RpaContext& context, std::string_view key, std::int64_t scale_percent)
{
    auto const images = context.images().lock();
    auto const found = images->vision_images.find(std::string(key));
    if (found == images->vision_images.end())
        return false;
    return std::ranges::any_of(found->second,
        [&](auto const& entry) { return !entry.second.empty() && scale_matches(entry.first, scale_percent); });
}

api::HostResult<std::vector<MonitorCapture>> capture_monitors(RpaContext& context, std::optional<Box> area)
{
    auto const monitors = image_locate::monitors(context.screen(), context);
    std::vector<MonitorCapture> captures;
    for (std::size_t index = 0; index < monitors.size(); ++index) {
        auto const shot = TRY(image_locate::screenshot_monitor_area(context, monitors[index], area));
        if (!shot)
            continue;
        auto const scale = screen::scaling_factor(context.screen(), context, index);
        if (!scale)
            return api::internal_error(scale.error().message);
        captures.push_back(MonitorCapture {
            shot->capture, index, shot->rect, shot->factor, image_locate::scale_percent(*scale * shot->factor) });
    }
    return captures;
}

std::string remote_options(RemoteSearchRequest const& request, std::int64_t scale_percent)
{
    auto const& options = request.options;
    Json written = Json::object(); // Its members stand in ascending byte order of their names.
    written["caseInsensitive"] = options.case_insensitive.value_or(true);
    if (options.color_logic)
        written["colorLogic"] = json::name_of(*options.color_logic);
    if (options.colors)
        written["colors"] = colors_to_json(*options.colors);
    written["key"] = request.key;
    if (options.padding)
        written["padding"] = options.padding->to_json();
    written["regex"] = options.regex.value_or(false);
    bool const fits = scale_percent >= std::numeric_limits<std::int32_t>::min()
        && scale_percent <= std::numeric_limits<std::int32_t>::max();
    // A double, so that 100 % is written 1.0.
    written["scalingFactor"] = fits ? static_cast<double>(scale_percent) / 100 : 1.0;
    written["text"] = request.text;
    return json::dump(written);
}

api::HostResult<std::vector<ResultBox>> remote_search(
    RpaContext& context, MonitorCapture const& capture, RemoteSearchRequest const& request)
{
    std::string const id = uuid_v4();
    auto const start = std::chrono::steady_clock::now();
    auto png = upload::encode_png(*capture.capture, upload::PngEffort::Medium);
    if (!png) {
        LOG_ERROR(
            log_target, "imgLocateVision PNG for monitor {} failed: {}", capture.monitor_index, png.error().message);
        return std::vector<ResultBox> {};
    }
    auto const failed = [&](std::string const& text) {
        LOG_ERROR(log_target, "Error calling imgLocateVision: {}", text);
        LOG_WARNING(log_target, "imgLocateVision request {} failed for monitor {} after {:.2f}s: {}", id,
            capture.monitor_index, seconds_since(start), text);
        return std::vector<ResultBox> {};
    };
    auto const& backend = context.backend();
    if (!backend)
        return failed("the execution has no backend");

    std::string const path
        = fmt::format("computerapp/imglocatevision/{}/{}?options={}", backend::path_segment(context.execution_id()), id,
            percent_encode(remote_options(request, capture.scale_percent), "/"));
    std::size_t const png_bytes = png->size();
    auto const answer = backend->request_with_body("POST", path,
        RequestBody { .content_type = "image/png", .bytes = std::move(*png), .priority = true }, request_timeout);
    if (!answer)
        return failed(answer.error().text);
    if (answer->status == 400) {
        return api::internal_error(fmt::format("imgLocateVision: the backend rejected the search for {}: {}",
            debug_quoted(request.text), to_utf8_lossy(answer->body)));
    }
    if (answer->status < 200 || answer->status > 299)
        return failed(fmt::format("status {}: {}", answer->status, to_utf8_lossy(answer->body)));
    auto response = json::read_text<RemoteResponse>(answer->body);
    if (!response)
        return failed(response.error().message);

    auto const kept = inside_capture(std::move(response->results), capture, id);
    LOG_DEBUG(log_target, "imgLocateVision remote result {} for monitor {} ({} bytes in {:.2f}s): {} results", id,
        capture.monitor_index, png_bytes, seconds_since(start), kept.size());
    store_crops(context, kept, capture, request.key);
    std::vector<ResultBox> boxes;
    boxes.reserve(kept.size());
    for (auto const& result : kept)
        boxes.push_back(on_screen(result, capture));
    return boxes;
}

api::HostResult<std::vector<ResultBox>> locate_text(RpaContext& context, std::string_view name, std::string const& text,
    VisionOptions const& options, double timeout_seconds)
{
    RemoteSearchRequest const request { text, options.key.value_or(text), options };
    double const confidence = options.confidence.value_or(0.95);
    if (!(confidence >= 0 && confidence <= 1)) {
        return api::type_error(
            fmt::format("The confidence must be between 0 and 1, not {}", display_number(confidence)));
    }
    auto const sort = options.sort_by.value_or(image_locate::SortBy::YX);
    LOG_INFO(log_target,
        "Start {} {} key={} (timeout {} s, confidence {}, regex {}, area {}, colors {}, allowMissing {}, "
        "returnIndex {})",
        name, debug_quoted(text), request.key, display_number(timeout_seconds), display_number(confidence),
        options.regex.value_or(false), options.area ? fmt::format("{}", *options.area) : std::string("none"),
        colors_display(options.colors), options.allow_missing.value_or(false),
        return_index_display(options.return_index));

    context.images().lock()->vision_images.try_emplace(request.key);
    bool missing = false;
    auto const monitors = image_locate::monitors(context.screen(), context);
    for (std::size_t index = 0; index < monitors.size(); ++index) {
        auto const scale = screen::scaling_factor(context.screen(), context, index);
        if (!scale)
            return api::internal_error(scale.error().message);
        if (!has_crops(context, request.key, image_locate::scale_percent(*scale)))
            missing = true;
    }
    std::uint64_t const stop_count
        = options.stop_at_matches ? *options.stop_at_matches : image_locate::stop_count_for(options.return_index);
    image_locate::SearchOptions const local {
        .timeout = 0,
        .confidence = confidence,
        .stop_count = 1,
        .area = options.area,
        .grayscale = false,
        .scale_needle = true,
        .exact_scale_only = true,
        .sort = sort,
    };

    auto const start = context.clock().elapsed();
    auto last_round = start;
    auto interval = first_round_after;
    bool noted = false;
    while (true) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        if (TRY(image_locate::seams_of(context).uncover_target(context)))
            TRY(api::from_stop(context.stop_signal().sleep(settle_time)));
        if (missing) {
            if (context.clock().elapsed() - last_round >= interval) {
                missing = TRY(remote_round(context, request, options.area));
                last_round = context.clock().elapsed();
                interval = round_interval;
            }
            if (context.clock().elapsed() - start < first_round_after) {
                TRY(api::from_stop(context.stop_signal().sleep(pass_rest)));
                continue;
            }
        }

        auto found = TRY(local_search(context, request.key, local));
        if (!found && !noted) {
            LOG_DEBUG(log_target, "No images for {} yet, waiting for the next remote search", request.key);
            noted = true;
        }
        auto results = found ? std::move(*found) : std::vector<ResultBox> {};
        if (results.size() >= stop_count)
            return results;
        if (seconds_of(context.clock().elapsed() - start) > timeout_seconds) {
            if (!options.final_remote_search.value_or(true))
                return results;
            LOG_DEBUG(log_target, "imgLocateVision timeout for {}, doing final remote search", debug_quoted(text));
            auto const captures = TRY(capture_monitors(context, options.area));
            for (auto const& capture : captures) {
                LOG_DEBUG(
                    log_target, "Final remote search for {} on monitor {}", debug_quoted(text), capture.monitor_index);
                auto const boxes = TRY(remote_search(context, capture, request));
                results.insert(results.end(), boxes.begin(), boxes.end());
            }
            return image_locate::sort_results(image_locate::remove_overlaps(std::move(results)), sort);
        }
        TRY(api::from_stop(context.stop_signal().sleep(pass_rest)));
    }
}

} // namespace larkspire::rpa::vision
