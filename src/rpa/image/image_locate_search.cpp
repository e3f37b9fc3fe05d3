#include "rpa/image/image_locate_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "logs/log.h"
#include "rpa/api/positions.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"
#include "rpa/image/image_locate_screenshots.h"
#include "rpa/image/lanczos_resize.h"
#include "rpa/image/matching.h"
#include "rpa/image/needle_png.h"

namespace larkspire::rpa::image_locate {

namespace {

using namespace std::chrono_literals;
using ResultBox = BoxWithCenterConfidenceAndText;

constexpr std::string_view log_target = "rpa";
constexpr auto pass_length = 100ms;
constexpr auto settle_time = 100ms; // After the window cover changed the desktop.
constexpr double resized_confidence_allowance = 0.15;

// A needle image as searched. A resize that would be larger than every monitor keeps only the size it would
// have had, so that it is reported as not searched instead of taking memory for nothing.
struct NeedleImage {
    std::optional<matching::Image> image;
    matching::PixelSize size;
};

struct PreparedNeedle {
    std::string name;
    std::vector<std::int64_t> percents; // Of the variants, first seen first.
    // By scale percent; also receives the lists made for a monitor's percent during the search.
    std::map<std::int64_t, std::vector<NeedleImage>> images;
    std::set<std::int64_t> resized; // Percents whose lists were made by resizing.
};

struct ChosenImages {
    std::vector<NeedleImage> const* images = nullptr; // None: no images for this percent.
    bool resized = false;
};

// A debug line of a monitor's pass, logged in its place among the searched images' lines.
struct DebugLine {
    std::string text;
};

// One image of a needle as a monitor's pass searches it.
struct SearchedImage {
    PreparedNeedle const* needle;
    std::size_t position;
    NeedleImage const* image;
    bool resized;
    double threshold;
    std::size_t correlation = 0; // Index among the pass's correlations, if it has an image.
};

using Step = std::variant<DebugLine, SearchedImage>;

std::string percent_text(std::int64_t percent)
{
    return display_number(static_cast<double>(percent) / 100);
}

api::HostResult<std::vector<PreparedNeedle>> prepare(std::span<Needle const> needles, bool grayscale)
{
    std::vector<PreparedNeedle> prepared;
    for (auto const& needle : needles) {
        if (needle.variants.empty()) {
            LOG_WARNING(log_target, "No scale data for needle {}, skipping", needle.name);
            continue;
        }
        PreparedNeedle ready { .name = needle.name, .percents = {}, .images = {}, .resized = {} };
        for (auto const& variant : needle.variants) {
            std::int64_t const percent = scale_percent(variant.scale);
            if (std::ranges::find(ready.percents, percent) == ready.percents.end())
                ready.percents.push_back(percent);
            auto& list = ready.images[percent];
            for (auto const& file : variant.images) {
                auto decoded = matching::decode_png_rgb(
                    std::span(reinterpret_cast<std::uint8_t const*>(file.data()), file.size()), grayscale);
                if (!decoded) {
                    return api::internal_error(
                        fmt::format("Needle image {} is invalid: {}", needle.name, decoded.error().message));
                }
                if (decoded->has_colour_profile) {
                    LOG_WARNING(
                        log_target, "Needle {} has a color profile, which is ignored: needles are sRGB", needle.name);
                }
                matching::PixelSize const size { decoded->image.width, decoded->image.height };
                list.push_back(NeedleImage { std::move(decoded->image), size });
            }
        }
        prepared.push_back(std::move(ready));
    }
    return prepared;
}

NeedleImage resized(NeedleImage const& source, double ratio, matching::PixelSize limit)
{
    auto made = matching::resize_lanczos4(*source.image, ratio, limit);
    if (!made)
        return NeedleImage { std::nullopt, matching::resized_size(*source.image, ratio) };
    matching::PixelSize const size { made->width, made->height };
    return NeedleImage { std::move(*made), size };
}

// The images of the needle for a monitor at `percent`; may resize them once and keep them for later passes. Its
// debug lines go to steps.
ChosenImages choose_images(PreparedNeedle& needle, std::int64_t percent, SearchOptions const& options,
    matching::PixelSize limit, std::vector<Step>& steps)
{
    auto const found = needle.images.find(percent);
    if (options.exact_scale_only)
        return found == needle.images.end() ? ChosenImages {} : ChosenImages { &found->second, false };

    if (!options.scale_needle) {
        // The closest percent, the larger of two equally close ones; never resized, never stored.
        std::int64_t const closest
            = needle.percents.empty() ? 100 : std::ranges::min(needle.percents, {}, [&](std::int64_t candidate) {
                  return std::pair(
                      std::fabs(static_cast<double>(candidate) - static_cast<double>(percent)), ~candidate);
              });
        auto const list = needle.images.find(closest);
        return list == needle.images.end() ? ChosenImages {} : ChosenImages { &list->second, false };
    }

    if (found != needle.images.end())
        return ChosenImages { &found->second, needle.resized.contains(percent) };

    // The source: the smallest percent at least as large, else the largest.
    std::int64_t const source
        = needle.percents.empty() ? 100 : std::ranges::min(needle.percents, {}, [&](std::int64_t candidate) {
              return candidate >= percent ? std::pair(0, candidate) : std::pair(1, ~candidate);
          });
    auto const source_images = needle.images.find(source);
    if (source_images == needle.images.end())
        return {};
    double const ratio = std::round(static_cast<double>(percent) / static_cast<double>(source) * 100) / 100;
    if (ratio >= 0.99 && ratio <= 1.01) {
        steps.push_back(DebugLine { fmt::format("Resizing needle {} with {} skipped (scale={} from {} to {})",
            needle.name, display_number(ratio), display_number(ratio), percent_text(source), percent_text(percent)) });
        auto const& kept = needle.images[percent] = source_images->second;
        return ChosenImages { &kept, false };
    }
    steps.push_back(DebugLine { fmt::format("Resizing needle {} with {} (from {} to {})", needle.name,
        display_number(ratio), percent_text(source), percent_text(percent)) });
    std::vector<NeedleImage> made;
    made.reserve(source_images->second.size());
    for (auto const& image : source_images->second)
        made.push_back(resized(image, ratio, limit));
    needle.resized.insert(percent);
    auto const& kept = needle.images[percent] = std::move(made);
    return ChosenImages { &kept, true };
}

// recycled: the samples of an earlier haystack, whose memory is reused.
matching::Image haystack_image(screen::Capture const& capture, bool grayscale, std::vector<std::uint8_t> recycled)
{
    std::uint64_t const pixels = capture.width * capture.height;
    matching::Image image { std::move(recycled), capture.width, capture.height, grayscale ? 1u : 3u };
    image.samples.resize(pixels * image.channels);
    std::uint8_t const* bgra = capture.pixels.data();
    std::uint8_t* out = image.samples.data();
    if (grayscale) {
        for (std::uint64_t index = 0; index < pixels; ++index, bgra += 4)
            out[index]
                = static_cast<std::uint8_t>((bgra[0] * 3735u + bgra[1] * 19235u + bgra[2] * 9798u + 16384u) >> 15);
    } else {
        for (std::uint64_t index = 0; index < pixels; ++index, bgra += 4, out += 3) {
            out[0] = bgra[2];
            out[1] = bgra[1];
            out[2] = bgra[0];
        }
    }
    return image;
}

// What one monitor of one pass searches with.
struct MonitorPass {
    std::size_t index = 0;
    std::int64_t percent = 0;
    MonitorScreenshot const& shot;
};

// A position or size of the screenshot in pixels of the virtual screen.
std::int32_t on_screen(double pixels, double factor)
{
    return api::truncated_coordinate(pixels / factor);
}

// The memory of the last search, kept for the next one, so that a script that searches again and again neither
// allocates nor faults in its tables, score maps and tile buffers each time. A search that starts while another
// holds it makes memory of its own.
struct SearchMemory {
    matching::Workspace workspace;
    std::vector<matching::HaystackMemory> monitors; // By monitor index.
};

std::mutex& kept_lock()
{
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SearchMemory>& kept()
{
    static std::unique_ptr<SearchMemory> memory;
    return memory;
}

class KeptMemory {
public:
    KeptMemory()
    {
        std::lock_guard lock(kept_lock());
        m_memory = std::move(kept());
        if (!m_memory)
            m_memory = std::make_unique<SearchMemory>();
    }
    KeptMemory(KeptMemory const&) = delete;
    KeptMemory& operator=(KeptMemory const&) = delete;
    ~KeptMemory()
    {
        std::lock_guard lock(kept_lock());
        kept() = std::move(m_memory);
    }
    SearchMemory& operator*() const { return *m_memory; }
    SearchMemory* operator->() const { return m_memory.get(); }

private:
    std::unique_ptr<SearchMemory> m_memory;
};

// What a worker found in an image's score map once it was complete.
struct Found {
    std::vector<matching::Match> matches;
    matching::Match best;
};

api::HostResult<> report_image(SearchedImage const& searched, std::optional<matching::Correlation> correlation,
    Found const& found, std::chrono::steady_clock::time_point start, MonitorPass const& pass,
    matching::Workspace& workspace, std::vector<ResultBox>& results)
{
    auto const& [needle, position, image, resized, threshold, index] = searched;
    std::string const label = fmt::format("{}[{}]@{}{} on monitor {}", needle->name, position,
        percent_text(pass.percent), resized ? " (resized)" : "", pass.index);
    auto const not_searched = [&] {
        LOG_INFO(log_target, "{}: not searched, needle {}x{} is larger than the screenshot", label, image->size.width,
            image->size.height);
    };
    if (!correlation) {
        not_searched();
        return {};
    }
    auto& map = correlation->map;
    if (!map) {
        if (map.error().kind == matching::CorrelateError::Kind::NeedleTooLarge) {
            not_searched();
            return {};
        }
        return api::internal_error(fmt::format("Searching image {} failed: {}", label, map.error().text));
    }
    auto const& [matches, best] = found;
    workspace.recycle(std::move(*map));

    Box const& rect = pass.shot.rect;
    double const factor = pass.shot.factor;
    std::int32_t const width = on_screen(static_cast<double>(image->size.width), factor);
    std::int32_t const height = on_screen(static_cast<double>(image->size.height), factor);
    std::vector<ResultBox> boxes;
    boxes.reserve(matches.size());
    for (auto const& match : matches) {
        std::int32_t const x = api::clamped_sum(rect.x, on_screen(static_cast<double>(match.x), factor));
        std::int32_t const y = api::clamped_sum(rect.y, on_screen(static_cast<double>(match.y), factor));
        boxes.push_back(ResultBox { x, y, width, height, api::clamped_sum(x, width / 2),
            api::clamped_sum(y, height / 2), static_cast<double>(match.score), std::nullopt });
    }
    // Until its own map was read: the correlations of all images ran at once.
    auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(correlation->done - start).count();
    Box const best_at { api::clamped_sum(rect.x, on_screen(static_cast<double>(best.x), factor)),
        api::clamped_sum(rect.y, on_screen(static_cast<double>(best.y), factor)), width, height };
    if (boxes.empty()) {
        LOG_DEBUG(log_target, "{}: no match, best {:.4f} at {}, needed {:.4f}, in {} ms", label, best.score, best_at,
            threshold, milliseconds);
    } else {
        LOG_DEBUG(log_target, "{}: {}, next best {:.4f} at {}, needed {:.4f}, in {} ms", label, format_boxes(boxes),
            best.score, best_at, threshold, milliseconds);
    }
    results.insert(results.end(), boxes.begin(), boxes.end());
    return {};
}

// Everything found on one monitor in one pass, in the order found. Every image of every needle is correlated at
// once; the lines are logged afterwards in the order of needles and images.
api::HostResult<> search_monitor(RpaContext& context, std::vector<PreparedNeedle>& needles, std::size_t index,
    Box monitor, SearchOptions const& options, matching::PixelSize limit, SearchMemory& memory,
    std::vector<ResultBox>& results)
{
    auto const shot = TRY(screenshot_monitor_area(context, monitor, options.area));
    if (!shot) {
        LOG_DEBUG(log_target, "No intersection between area and monitor {}, skipping", index);
        return {};
    }
    auto const scale = screen::scaling_factor(context.screen(), context, index);
    if (!scale)
        return api::internal_error(scale.error().message);
    std::int64_t const percent = scale_percent(*scale * shot->factor);

    std::vector<Step> steps;
    std::vector<matching::Image const*> images;
    std::vector<SearchedImage const*> searched_images; // By correlation.
    for (auto& needle : needles) {
        auto const chosen = choose_images(needle, percent, options, limit, steps);
        if (!chosen.images || chosen.images->empty()) {
            steps.push_back(DebugLine { fmt::format(
                "{}@{} on monitor {}: not searched, no images", needle.name, percent_text(percent), index) });
            continue;
        }
        double const threshold
            = chosen.resized ? std::max(options.confidence - resized_confidence_allowance, 0.0) : options.confidence;
        for (std::size_t position = 0; position < chosen.images->size(); ++position) {
            auto const& image = (*chosen.images)[position];
            steps.push_back(SearchedImage { &needle, position, &image, chosen.resized, threshold, images.size() });
            if (image.image)
                images.push_back(&*image.image);
        }
    }

    // One haystack per monitor and pass, made only when a needle has images, in the memory of the last one.
    std::optional<matching::Haystack> haystack;
    std::vector<matching::Correlation> correlations;
    std::vector<Found> found(images.size());
    auto const start = std::chrono::steady_clock::now();
    if (memory.monitors.size() <= index)
        memory.monitors.resize(index + 1);
    auto& kept = memory.monitors[index];
    if (std::ranges::any_of(steps, [](Step const& step) { return std::holds_alternative<SearchedImage>(step); })) {
        haystack.emplace(
            haystack_image(*shot->capture, options.grayscale, std::move(kept.samples)), std::move(kept.tables));
        for (auto const& step : steps)
            if (auto const* searched = std::get_if<SearchedImage>(&step); searched && searched->image->image)
                searched_images.push_back(searched);
        matching::CorrelateOptions correlate;
        correlate.after_needle = [&](std::size_t correlation, matching::ScoreMap& map) {
            auto const& searched = *searched_images[correlation];
            auto const size = searched.image->size;
            auto& into = found[correlation];
            into.matches = matching::find_matches(map, std::max(searched.threshold, 0.0), size.width, size.height);
            into.best = matching::best_match(map);
        };
        correlations = matching::cross_correlate_each(*haystack, images, memory.workspace, correlate);
    }
    MonitorPass const pass { index, percent, *shot };
    api::HostResult<> outcome;
    for (auto& step : steps) {
        if (auto const* line = std::get_if<DebugLine>(&step)) {
            LOG_DEBUG(log_target, "{}", line->text);
            continue;
        }
        auto const& searched = std::get<SearchedImage>(step);
        std::optional<matching::Correlation> correlation;
        if (searched.image->image)
            correlation = std::move(correlations[searched.correlation]);
        outcome = report_image(searched, std::move(correlation),
            searched.image->image ? found[searched.correlation] : Found {}, start, pass, memory.workspace, results);
        if (!outcome)
            break;
    }
    if (haystack)
        kept = std::move(*haystack).release();
    return outcome;
}

// The largest width and height among the monitors: no screenshot is larger.
matching::PixelSize largest_monitor(std::vector<Box> const& monitors)
{
    matching::PixelSize size;
    for (auto const& monitor : monitors) {
        size.width = std::max<std::uint64_t>(size.width, static_cast<std::uint64_t>(std::max(monitor.width, 0)));
        size.height = std::max<std::uint64_t>(size.height, static_cast<std::uint64_t>(std::max(monitor.height, 0)));
    }
    return size;
}

} // namespace

api::HostResult<std::vector<ResultBox>> search(
    RpaContext& context, std::span<Needle const> needles, SearchOptions const& options)
{
    if (!(options.confidence >= 0 && options.confidence <= 1)) {
        return api::type_error(
            fmt::format("The confidence must be between 0 and 1, not {}", display_number(options.confidence)));
    }
    auto prepared = TRY(prepare(needles, options.grayscale));
    auto const monitors = image_locate::monitors(context.screen(), context);
    auto const limit = largest_monitor(monitors);
    auto const start = context.clock().elapsed();
    KeptMemory const memory;

    while (true) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        auto const pass_start = context.clock().elapsed();
        bool const changed = TRY(seams_of(context).uncover_target(context));
        if (changed)
            TRY(api::from_stop(context.stop_signal().sleep(settle_time)));

        std::vector<ResultBox> results;
        for (std::size_t index = 0; index < monitors.size(); ++index)
            TRY(search_monitor(context, prepared, index, monitors[index], options, limit, *memory, results));
        results = sort_results(remove_overlaps(std::move(results)), options.sort);

        if (results.size() >= options.stop_count)
            return results;
        auto const now = context.clock().elapsed();
        double const searched = std::max(std::chrono::duration<double>(now - start).count(), 0.0);
        // A time-out of 0 is one pass, also when the clock has not moved on during it.
        if (searched > options.timeout || options.timeout <= 0)
            return results;
        auto const pass = now - pass_start;
        TRY(api::from_stop(context.stop_signal().sleep(pass <= pass_length ? pass_length - pass : 0ns)));
    }
}

void release_search_memory()
{
    std::unique_ptr<SearchMemory> released;
    {
        std::lock_guard lock(kept_lock());
        released = std::move(kept());
    }
    if (!released)
        return;
    released.reset();
    return_free_memory();
}

bool search_memory_kept()
{
    std::lock_guard lock(kept_lock());
    return kept() != nullptr;
}

} // namespace larkspire::rpa::image_locate
