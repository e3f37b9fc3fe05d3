#include "rpa/vision/vision_operations.h"

#include <chrono>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/engine/context.h"
#include "rpa/image/image_locate.h"
#include "rpa/vision/vision_search.h"

namespace larkspire::rpa::vision {

namespace {

constexpr std::string_view log_target = "rpa";

double seconds_since(RpaContext& context, std::chrono::nanoseconds start)
{
    return std::chrono::duration<double>(context.clock().elapsed() - start).count();
}

api::CallResult img_locate_vision(RpaContext& context, api::HostCall const& call)
{
    auto const text = TRY(api::string_argument(call, 0));
    auto const options = TRY(read_arguments(call));
    if (options.stop_at_matches)
        return api::type_error("imgLocateVision: stopAtMatches is only for imgLocateVisionAll");
    auto const start = context.clock().elapsed();
    auto const results = TRY(locate_text(context, "imgLocateVision", text, options, options.timeout.value_or(5)));
    auto const picked = TRY(image_locate::pick_result(fmt::format("imgLocateVision {}", debug_quoted(text)), text,
        results, options.allow_missing.value_or(false), options.return_index, seconds_since(context, start)));
    if (!picked)
        return std::nullopt;
    return image_locate::box_to_json(*picked);
}

api::CallResult img_locate_vision_all(RpaContext& context, api::HostCall const& call)
{
    auto const text = TRY(api::string_argument(call, 0));
    auto const options = TRY(read_arguments(call));
    if (options.allow_missing || options.return_index)
        return api::type_error("imgLocateVisionAll: allowMissing and returnIndex are only for imgLocateVision");
    if (options.stop_at_matches == 0u)
        return api::type_error(fmt::format("{}: stopAtMatches must be at least 1", "imgLocateVisionAll"));
    auto const start = context.clock().elapsed();
    auto const results = TRY(locate_text(context, "imgLocateVisionAll", text, options, options.timeout.value_or(0)));
    LOG_INFO(log_target, "imgLocateVisionAll {} results: {} after {:.2f} s", debug_quoted(text),
        image_locate::format_boxes(results), seconds_since(context, start));
    Json list = Json::array();
    for (auto const& box : results)
        list.push_back(image_locate::box_to_json(box));
    return list;
}

} // namespace

api::GroupResult VisionOperations::call_api(RpaContext& context, api::HostCall const& call)
{
    if (call.name == "imgLocateVision")
        return img_locate_vision(context, call);
    if (call.name == "imgLocateVisionAll")
        return img_locate_vision_all(context, call);
    return api::not_handled;
}

} // namespace larkspire::rpa::vision
