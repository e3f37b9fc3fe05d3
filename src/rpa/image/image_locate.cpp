#include "rpa/image/image_locate.h"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/api/positions.h"
#include "rpa/engine/context.h"
#include "rpa/image/image_locate_screenshots.h"

namespace larkspire::rpa::image_locate {

namespace {

using namespace std::chrono_literals;
using ResultBox = BoxWithCenterConfidenceAndText;

constexpr std::string_view log_target = "rpa";
constexpr auto settle_time = 100ms; // After the window cover changed the desktop.

double seconds_since(RpaContext& context, std::chrono::nanoseconds start)
{
    return std::chrono::duration<double>(context.clock().elapsed() - start).count();
}

std::string joined(std::span<Needle const> needles)
{
    std::string text;
    for (auto const& needle : needles)
        text += (text.empty() ? "" : ", ") + needle.name;
    return text;
}

api::CallResult img_locate(RpaContext& context, api::HostCall const& call)
{
    auto const needles = TRY(needles_argument(call, 0));
    auto const options = TRY(api::options_argument<ImgLocateOptions>(call, 1));
    auto const resolved = TRY(resolve_needles(context, needles));
    SearchOptions const search_options {
        .timeout = options.timeout.value_or(5),
        .confidence = options.confidence.value_or(0.95),
        .stop_count = stop_count_for(options.return_index),
        .area = options.area,
        .grayscale = options.grayscale.value_or(false),
        .scale_needle = options.scale_needle.value_or(true),
        .exact_scale_only = false,
        .sort = options.sort_by.value_or(SortBy::YX),
    };
    bool const allow_missing = options.allow_missing.value_or(false);
    log_start("imgLocate", resolved.description, search_options,
        fmt::format(", allowMissing {}, returnIndex {}", allow_missing,
            options.return_index ? std::to_string(*options.return_index) : std::string("none")));
    auto const start = context.clock().elapsed();
    auto const results = TRY(search(context, resolved.needles, search_options));
    auto const picked = TRY(
        pick_result(fmt::format("imgLocate {}", resolved.description), fmt::format("image {}", resolved.description),
            results, allow_missing, options.return_index, seconds_since(context, start)));
    if (!picked)
        return std::nullopt;
    return box_to_json(*picked);
}

api::CallResult img_locate_all(RpaContext& context, api::HostCall const& call)
{
    auto const needles = TRY(needles_argument(call, 0));
    auto const options = TRY(api::options_argument<ImgLocateAllOptions>(call, 1));
    if (options.stop_at_matches == 0u)
        return api::type_error(fmt::format("{}: stopAtMatches must be at least 1", "imgLocateAll"));
    auto const resolved = TRY(resolve_needles(context, needles));
    SearchOptions const search_options {
        .timeout = options.timeout.value_or(0),
        .confidence = options.confidence.value_or(0.95),
        .stop_count = options.stop_at_matches.value_or(1),
        .area = options.area,
        .grayscale = options.grayscale.value_or(false),
        .scale_needle = options.scale_needle.value_or(true),
        .exact_scale_only = false,
        .sort = options.sort_by.value_or(SortBy::YX),
    };
    log_start("imgLocateAll", resolved.description, search_options, "");
    auto const start = context.clock().elapsed();
    auto const results = TRY(search(context, resolved.needles, search_options));
    LOG_INFO(log_target, "imgLocateAll {} results: {} after {:.2f} s", resolved.description, format_boxes(results),
        seconds_since(context, start));
    Json list = Json::array();
    for (auto const& box : results)
        list.push_back(box_to_json(box));
    return list;
}

api::CallResult create_screenshot(RpaContext& context, api::HostCall const& call)
{
    Json const& area = api::json_argument(call, 0);
    auto const options = TRY(api::options_argument<ScreenshotOptions>(call, 1));
    Box rect;
    if (!area.is_null()) {
        auto given = read_screenshot_area(area);
        if (!given)
            return api::argument_error(call, 0, given.error());
        rect = *given;
    } else if (auto const default_area = options.default_area.value_or(false) ? context.default_area() : std::nullopt) {
        rect = { default_area->x, default_area->y, default_area->width, default_area->height };
    } else {
        auto const whole = context.screen().virtual_screen();
        if (!whole)
            return api::internal_error(fmt::format("Schermafbeelding maken is mislukt: {}", whole.error().message));
        rect = *whole;
    }
    TRY(take_screenshot(context, rect, !options.no_transmit.value_or(false)));
    return std::nullopt;
}

// The pixel's own coordinates when the argument names them: a box gives its corner here, not its centre.
std::optional<Point> corner_of(Json const& value)
{
    if (value.is_object()) {
        auto const x = value.find("x");
        auto const y = value.find("y");
        if (x != value.end() && y != value.end() && x->is_number() && y->is_number())
            return Point { api::truncated_coordinate(x->get<double>()), api::truncated_coordinate(y->get<double>()) };
    }
    if (value.is_array() && value.size() >= 2 && value[0].is_number() && value[1].is_number())
        return Point { api::truncated_coordinate(value[0].get<double>()),
            api::truncated_coordinate(value[1].get<double>()) };
    return std::nullopt;
}

api::CallResult pixel(RpaContext& context, api::HostCall const& call)
{
    Json const& argument = api::json_argument(call, 0);
    if (TRY(seams_of(context).uncover_target(context)))
        TRY(api::from_stop(context.stop_signal().sleep(settle_time)));
    auto const position = TRY(api::position_argument(argument, "pixel"));
    auto point = corner_of(argument);
    if (!point)
        point = position;
    if (!point)
        return api::type_error("pixel: a position is required");
    auto const capture = TRY(take_screenshot(context, { point->x, point->y, 1, 1 }, false));
    if (capture->pixels.size() < 4)
        return api::internal_error("The capture is empty");
    Color const colour { capture->pixels[2], capture->pixels[1], capture->pixels[0] };
    LOG_DEBUG(log_target, "Pixel: ({}, {}) = {}", point->x, point->y, colour);
    return color_to_json(colour);
}

} // namespace

void ImageLocateOperations::end_execution(RpaContext&)
{
    release_search_memory();
}

api::GroupResult ImageLocateOperations::call_api(RpaContext& context, api::HostCall const& call)
{
    if (call.name == "imgLocate")
        return img_locate(context, call);
    if (call.name == "imgLocateAll")
        return img_locate_all(context, call);
    if (call.name == "createScreenshot")
        return create_screenshot(context, call);
    if (call.name == "pixel")
        return pixel(context, call);
    return api::not_handled;
}

api::HostResult<ResolvedNeedles> resolve_needles(RpaContext& context, Needles const& given)
{
    std::vector<Needle> needles;
    if (auto const* name = std::get_if<std::string>(&given.value)) {
        needles.push_back(Needle { *name, {} });
    } else if (auto const* names = std::get_if<std::vector<std::string>>(&given.value)) {
        for (auto const& each : *names)
            needles.push_back(Needle { each, {} });
    } else {
        auto decoded = decode_needle_images(std::get<NeedleImages>(given.value));
        if (!decoded)
            return api::internal_error(std::move(decoded).error().message);
        needles = std::move(*decoded);
    }

    {
        auto const images = context.images().lock();
        for (auto& needle : needles) {
            if (!needle.variants.empty())
                continue;
            auto const found = images->images.find(needle.name);
            if (found == images->images.end())
                continue;
            for (auto const& [key, bytes] : found->second) {
                auto const scale = parse_scale(key);
                if (!scale)
                    return api::internal_error(fmt::format("Invalid scale {}", key));
                needle.variants.push_back(NeedleVariant { *scale, { bytes } });
            }
        }
    }
    std::string description = joined(needles);
    return ResolvedNeedles { std::move(description), std::move(needles) };
}

void log_start(
    std::string_view function, std::string_view description, SearchOptions const& options, std::string_view extra)
{
    LOG_INFO(log_target, "Start {} {} (timeout {} s, confidence {}, grayscale {}, area {}{})", function, description,
        display_number(options.timeout), display_number(options.confidence), options.grayscale,
        options.area ? fmt::format("{}", *options.area) : std::string("none"), extra);
}

api::HostResult<std::optional<ResultBox>> pick_result(std::string_view log_description,
    std::string_view error_description, std::span<ResultBox const> results, bool allow_missing,
    std::optional<std::uint64_t> return_index, double elapsed_seconds)
{
    LOG_INFO(log_target, "{} results: {} after {:.2f} s", log_description, format_boxes(results), elapsed_seconds);
    if (return_index) {
        if (*return_index >= results.size()) {
            if (allow_missing)
                return std::optional<ResultBox>();
            return api::internal_error(fmt::format(
                "Could not find {} at index {} (found {})", error_description, *return_index, results.size()));
        }
        return std::optional(results[*return_index]);
    }
    if (results.empty()) {
        if (allow_missing)
            return std::optional<ResultBox>();
        return api::internal_error(fmt::format("Could not find {}", error_description));
    }
    if (results.size() > 1)
        return api::internal_error(fmt::format("Found {} results for {}", results.size(), error_description));
    return std::optional(results.front());
}

std::uint64_t stop_count_for(std::optional<std::uint64_t> return_index)
{
    if (!return_index)
        return 1;
    if (*return_index == std::numeric_limits<std::uint64_t>::max())
        return *return_index;
    return *return_index + 1;
}

} // namespace larkspire::rpa::image_locate
