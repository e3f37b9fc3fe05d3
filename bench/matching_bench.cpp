// Template matching and needle resizing beside OpenCV, which is what a user would reach for: cv::matchTemplate
// with TM_CCOEFF_NORMED and cv::resize with INTER_LANCZOS4, on the same images with the same number of
// threads (Debian's OpenCV matches on one thread, so with more each thread matches a band of the rows). Each
// haystack is fresh per iteration, so our time includes its integral tables as OpenCV's does. Every case runs
// five times and counts its median run. After the runs a table gives both times, the ratio, and whether both
// agree on the best position and on every score, checked before the timed runs. Run: build/<dir>/bench/matching_bench
// [--benchmark_filter=...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "rpa/image/lanczos_resize.h"
#include "rpa/image/matching.h"
#include "support/test_images.h"

namespace {

using namespace larkspire;
using rpa::matching::Image;

struct MatchCase {
    test_images::Size haystack;
    test_images::Size needle;
    std::uint64_t channels;
    unsigned threads;
    std::string name() const
    {
        return fmt::format("{}x{}/{}x{}/{}/{}t", haystack.width, haystack.height, needle.width, needle.height,
            channels == 3 ? "colour" : "gray", threads);
    }
};

struct MatchImages {
    Image haystack;
    Image needle;
    test_images::At at;
};

MatchImages images_of(MatchCase const& c)
{
    auto needle = test_images::noise(c.needle, 2, c.channels);
    test_images::At const at { (c.haystack.width - c.needle.width) * 2 / 3, (c.haystack.height - c.needle.height) / 3 };
    auto haystack = test_images::with(test_images::noise(c.haystack, 1, c.channels), needle, at);
    return { std::move(haystack), std::move(needle), at };
}

cv::Mat mat_of(Image const& image)
{
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width),
        CV_8UC(static_cast<int>(image.channels)), const_cast<std::uint8_t*>(image.samples.data()));
}

rpa::matching::ScoreMap ours(Image const& haystack, Image const& needle, unsigned threads)
{
    rpa::matching::Haystack const cache(haystack);
    rpa::matching::CorrelateOptions options;
    options.threads = threads;
    auto map = rpa::matching::cross_correlate(cache, needle, options);
    if (!map)
        throw std::runtime_error(map.error().text);
    return *std::move(map);
}

// Debian's OpenCV runs matchTemplate on one thread whatever cv::setNumThreads says, so with more threads each
// one correlates a band of the result's rows (its haystack rows overlap by the needle's height): the scores are
// the same as one call's, since each depends on its own window alone.
void theirs_into(cv::Mat const& haystack, cv::Mat const& needle, unsigned threads, cv::Mat& result)
{
    cv::setNumThreads(1);
    if (threads <= 1) {
        cv::matchTemplate(haystack, needle, result, cv::TM_CCOEFF_NORMED);
        return;
    }
    int const rows = haystack.rows - needle.rows + 1;
    result.create(rows, haystack.cols - needle.cols + 1, CV_32F);
    int const bands = std::min(static_cast<int>(threads), rows);
    std::vector<std::thread> workers;
    for (int band = 0; band < bands; ++band) {
        int const first = rows * band / bands;
        int const last = rows * (band + 1) / bands;
        workers.emplace_back([&, first, last] {
            cv::Mat part = result.rowRange(first, last);
            cv::Mat out;
            cv::matchTemplate(haystack.rowRange(first, last + needle.rows - 1), needle, out, cv::TM_CCOEFF_NORMED);
            out.copyTo(part);
        });
    }
    for (auto& worker : workers)
        worker.join();
}

cv::Mat theirs(Image const& haystack, Image const& needle, unsigned threads)
{
    cv::Mat result;
    theirs_into(mat_of(haystack), mat_of(needle), threads, result);
    return result;
}

// What the table shows beside the times, filled by the agreement check before the timed runs.
struct Agreement {
    bool same_best = false;
    double worst_difference = 0;
    std::string best;
};
std::map<std::string, Agreement>& agreements()
{
    static std::map<std::string, Agreement> entries;
    return entries;
}

void check_agreement(MatchCase const& c, MatchImages const& images)
{
    auto const map = ours(images.haystack, images.needle, c.threads);
    auto const result = theirs(images.haystack, images.needle, c.threads);
    auto const best = rpa::matching::best_match(map);
    cv::Point their_best;
    double their_score = 0;
    cv::minMaxLoc(result, nullptr, &their_score, nullptr, &their_best);
    Agreement agreement;
    agreement.same_best = best.x == static_cast<std::uint64_t>(their_best.x)
        && best.y == static_cast<std::uint64_t>(their_best.y) && best.x == images.at.x && best.y == images.at.y;
    agreement.best = fmt::format("({},{}) {:.5f}", best.x, best.y, best.score);
    for (std::uint64_t y = 0; y < map.height; ++y) {
        auto const* row = result.ptr<float>(static_cast<int>(y));
        for (std::uint64_t x = 0; x < map.width; ++x)
            agreement.worst_difference
                = std::max(agreement.worst_difference, std::abs(double(map.scores[y * map.width + x]) - row[x]));
    }
    agreements()[c.name()] = agreement;
}

void bench_ours(benchmark::State& state, MatchCase c, std::shared_ptr<MatchImages> images)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto haystack = std::make_unique<rpa::matching::Haystack>(images->haystack);
        rpa::matching::CorrelateOptions options;
        options.threads = c.threads;
        state.ResumeTiming();
        auto map = rpa::matching::cross_correlate(*haystack, images->needle, options);
        benchmark::DoNotOptimize(map);
        state.PauseTiming();
        haystack.reset();
        map = {};
        state.ResumeTiming();
    }
}

void bench_theirs(benchmark::State& state, MatchCase c, std::shared_ptr<MatchImages> images)
{
    auto const haystack = mat_of(images->haystack);
    auto const needle = mat_of(images->needle);
    for (auto _ : state) {
        cv::Mat result;
        theirs_into(haystack, needle, c.threads, result);
        benchmark::DoNotOptimize(result.data);
    }
}

struct ResizeCase {
    test_images::Size size;
    double scale;
    std::uint64_t channels;
    std::string name() const
    {
        return fmt::format("{}x{}/x{}/{}", size.width, size.height, scale, channels == 3 ? "colour" : "gray");
    }
};

struct ResizeAgreement {
    int worst = 0;
    double differing = 0; // Share of samples that differ at all.
    bool same_size = false;
};
std::map<std::string, ResizeAgreement>& resize_agreements()
{
    static std::map<std::string, ResizeAgreement> entries;
    return entries;
}

void check_resize(ResizeCase const& c, Image const& image)
{
    cv::setNumThreads(1);
    auto const resized = rpa::matching::resize_lanczos4(image, c.scale, { 1U << 20, 1U << 20 });
    cv::Mat result;
    cv::resize(mat_of(image), result, cv::Size(), c.scale, c.scale, cv::INTER_LANCZOS4);
    ResizeAgreement agreement;
    agreement.same_size = resized && static_cast<int>(resized->width) == result.cols
        && static_cast<int>(resized->height) == result.rows;
    if (agreement.same_size) {
        std::size_t differing = 0;
        for (std::size_t index = 0; index < resized->samples.size(); ++index) {
            int const difference = std::abs(resized->samples[index] - result.data[index]);
            agreement.worst = std::max(agreement.worst, difference);
            differing += difference != 0;
        }
        agreement.differing = static_cast<double>(differing) / static_cast<double>(resized->samples.size());
    }
    resize_agreements()[c.name()] = agreement;
}

// Every run: wall-clock time (the work is on other threads), five repetitions, the median counts.
template <typename Body> void register_run(std::string const& name, benchmark::TimeUnit unit, Body body)
{
    benchmark::RegisterBenchmark(name.c_str(), std::move(body))
        ->Unit(unit)
        ->UseRealTime()
        ->MinTime(0.2)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
}

// Collects the median repetition of every run for the table printed at the end.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime(); // In the run's time unit.
    }
    double time(std::string const& name) const
    {
        auto found = m_times.find(name);
        return found == m_times.end() ? NAN : found->second;
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    unsigned const cores = std::max(std::thread::hardware_concurrency(), 1U);
    std::vector<MatchCase> match_cases;
    for (test_images::Size haystack : { test_images::Size { 1920, 1080 }, test_images::Size { 3840, 2160 } })
        for (test_images::Size needle :
            { test_images::Size { 16, 16 }, test_images::Size { 32, 32 }, test_images::Size { 64, 64 },
                test_images::Size { 128, 128 }, test_images::Size { 256, 256 }, test_images::Size { 100, 30 } })
            for (std::uint64_t channels : { 3, 1 })
                for (unsigned threads : { 1U, cores })
                    match_cases.push_back({ haystack, needle, channels, threads });
    std::vector<ResizeCase> resize_cases;
    for (std::uint64_t channels : { 3, 1 })
        for (auto const& [size, scale] : { std::pair { test_images::Size { 100, 100 }, 1.25 },
                 std::pair { test_images::Size { 100, 100 }, 1.5 }, std::pair { test_images::Size { 100, 100 }, 0.75 },
                 std::pair { test_images::Size { 100, 30 }, 2.0 }, std::pair { test_images::Size { 256, 256 }, 1.25 },
                 std::pair { test_images::Size { 256, 256 }, 0.83 } })
            resize_cases.push_back({ size, scale, channels });

    benchmark::Initialize(&argc, argv);
    // Images are made (and both sides checked) only for the cases the filter keeps, at their first run.
    for (auto const& c : match_cases) {
        auto shared = std::make_shared<MatchImages>();
        auto prepare = [c, shared] {
            if (shared->haystack.samples.empty()) {
                *shared = images_of(c);
                check_agreement(c, *shared);
            }
        };
        register_run("match/ours/" + c.name(), benchmark::kMillisecond, [c, shared, prepare](benchmark::State& state) {
            prepare();
            bench_ours(state, c, shared);
        });
        register_run(
            "match/opencv/" + c.name(), benchmark::kMillisecond, [c, shared, prepare](benchmark::State& state) {
                prepare();
                bench_theirs(state, c, shared);
            });
    }
    for (auto const& c : resize_cases) {
        auto image = std::make_shared<Image>(test_images::noise(c.size, 3, c.channels));
        check_resize(c, *image);
        register_run("resize/ours/" + c.name(), benchmark::kMicrosecond, [c, image](benchmark::State& state) {
            for (auto _ : state) {
                auto resized = rpa::matching::resize_lanczos4(*image, c.scale, { 1U << 20, 1U << 20 });
                benchmark::DoNotOptimize(resized);
            }
        });
        register_run("resize/opencv/" + c.name(), benchmark::kMicrosecond, [c, image](benchmark::State& state) {
            cv::setNumThreads(1);
            auto const source = mat_of(*image);
            for (auto _ : state) {
                cv::Mat result;
                cv::resize(source, result, cv::Size(), c.scale, c.scale, cv::INTER_LANCZOS4);
                benchmark::DoNotOptimize(result.data);
            }
        });
    }

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "\n| haystack | needle | kind | threads | ours ms | OpenCV ms | OpenCV / ours | same best | worst score "
        "difference |\n|---|---|---|---|---|---|---|---|---|\n");
    for (auto const& c : match_cases) {
        double const mine = reporter.time("match/ours/" + c.name());
        double const other = reporter.time("match/opencv/" + c.name());
        if (std::isnan(mine) && std::isnan(other))
            continue;
        auto const& agreement = agreements()[c.name()];
        std::printf("| %llux%llu | %llux%llu | %s | %u | %.1f | %.1f | %.2f | %s %s | %.1e |\n",
            static_cast<unsigned long long>(c.haystack.width), static_cast<unsigned long long>(c.haystack.height),
            static_cast<unsigned long long>(c.needle.width), static_cast<unsigned long long>(c.needle.height),
            c.channels == 3 ? "colour" : "gray", c.threads, mine, other, other / mine,
            agreement.same_best ? "yes" : "NO", agreement.best.c_str(), agreement.worst_difference);
    }
    std::printf("\n| needle | scale | kind | ours µs | OpenCV µs (1 thread) | OpenCV / ours | largest difference | "
                "samples differing |\n|---|---|---|---|---|---|---|---|\n");
    for (auto const& c : resize_cases) {
        double const mine = reporter.time("resize/ours/" + c.name());
        double const other = reporter.time("resize/opencv/" + c.name());
        if (std::isnan(mine) && std::isnan(other))
            continue;
        auto const& agreement = resize_agreements()[c.name()];
        std::printf("| %llux%llu | %g | %s | %.1f | %.1f | %.2f | %s | %.2f %% |\n",
            static_cast<unsigned long long>(c.size.width), static_cast<unsigned long long>(c.size.height), c.scale,
            c.channels == 3 ? "colour" : "gray", mine, other, other / mine,
            agreement.same_size ? std::to_string(agreement.worst).c_str() : "size differs", 100 * agreement.differing);
    }
    benchmark::Shutdown();
}
