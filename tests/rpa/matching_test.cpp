#include "rpa/image/matching.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_images.h"

namespace larkspire::rpa::matching {
namespace {

using test_images::At;
using test_images::Size;

ScoreMap correlate(Image const& haystack, Image const& needle, CorrelateOptions const& options = {})
{
    Haystack const cache(haystack);
    auto map = cross_correlate(cache, needle, options);
    if (!map)
        throw std::runtime_error(fmt::format("the correlation failed: {}", map.error().text));
    return *std::move(map);
}

CorrelateOptions threads(unsigned count)
{
    CorrelateOptions options;
    options.threads = count;
    return options;
}

float score_at(ScoreMap const& map, At at)
{
    return map.scores[at.y * map.width + at.x];
}

TEST(TileSize, FollowsTheNeedleAndTheHaystack)
{
    struct Case {
        Size haystack, needle;
        TileSize tile;
    };
    for (auto const& [haystack, needle, tile] : {
             Case { { 10, 10 }, { 7, 7 }, { 16, 15 } }, Case { { 1920, 1080 }, { 50, 50 }, { 200, 200 } },
             Case { { 1920, 1080 }, { 20, 20 }, { 128, 128 } }, Case { { 300, 1000 }, { 100, 30 }, { 300, 128 } },
             Case { { 1, 1 }, { 1, 1 }, { 2, 2 } },
             Case { { 1920, 1080 }, { 7, 1 }, { 128, 128 } }, // 128 down: the floor beats 4h.
         }) {
        SCOPED_TRACE(fmt::format("{}x{} in {}x{}", needle.width, needle.height, haystack.width, haystack.height));
        EXPECT_EQ(tile_size(haystack.width, haystack.height, needle.width, needle.height), tile);
    }
}

// Sizes of the benchmark's needles at an eighth of their size, in an eighth of a full-HD screen: several tiles
// each way, the last ones cut short, so tile borders and the haystack's edges are all compared.
TEST(CrossCorrelate, AgreesWithTheDirectSumEverywhere)
{
    auto const haystack_size = Size { 240, 135 };
    for (auto const needle_size : { Size { 2, 2 }, Size { 4, 4 }, Size { 8, 8 }, Size { 16, 16 }, Size { 32, 32 },
             Size { 13, 4 }, Size { 1, 9 } }) {
        for (std::uint64_t channels : { 3, 1 }) {
            SCOPED_TRACE(fmt::format("{}x{} needle, {} channels", needle_size.width, needle_size.height, channels));
            auto const haystack = test_images::noise(haystack_size, 11, channels);
            auto const needle = test_images::noise(needle_size, 12, channels);
            auto const map = correlate(haystack, needle, threads(4));
            ASSERT_EQ(map.width, haystack_size.width - needle_size.width + 1);
            ASSERT_EQ(map.height, haystack_size.height - needle_size.height + 1);
            double worst = 0;
            for (std::uint64_t y = 0; y < map.height; ++y)
                for (std::uint64_t x = 0; x < map.width; ++x)
                    worst = std::max(worst,
                        std::abs(score_at(map, { x, y }) - test_images::direct_score(haystack, needle, { x, y })));
            EXPECT_LT(worst, 1e-4);
        }
    }
}

TEST(CrossCorrelate, FindsTheNeedleAnywhereIncludingTheEdges)
{
    for (std::uint64_t channels : { 3, 1 }) {
        auto const needle = test_images::checkerboard({ 21, 9 }, 3, channels);
        for (At at : { At { 0, 0 }, At { 179, 0 }, At { 0, 91 }, At { 179, 91 }, At { 97, 43 } }) {
            SCOPED_TRACE(fmt::format("{} channels, needle at {},{}", channels, at.x, at.y));
            auto const haystack = test_images::with(test_images::noise({ 200, 100 }, 7, channels), needle, at);
            auto const best = best_match(correlate(haystack, needle));
            EXPECT_EQ(best.x, at.x);
            EXPECT_EQ(best.y, at.y);
            EXPECT_GE(best.score, 0.9999F);
        }
    }
}

TEST(CrossCorrelate, TheInvertedNeedleScoresMinusOneAndUniformWindowsZero)
{
    auto const needle = test_images::noise({ 12, 10 }, 3);
    auto haystack = test_images::with(test_images::noise({ 150, 90 }, 4), needle, { 30, 20 });
    haystack = test_images::with(haystack, test_images::inverted(needle), { 100, 60 });
    haystack = test_images::with(haystack, test_images::filled({ 40, 30 }, { 90, 160, 20 }), { 100, 0 });
    auto const map = correlate(haystack, needle);
    EXPECT_GE(score_at(map, { 30, 20 }), 0.9999F);
    EXPECT_LE(score_at(map, { 100, 60 }), -0.9999F);
    for (std::uint64_t y = 0; y + 10 <= 30; ++y)
        for (std::uint64_t x = 100; x + 12 <= 140; ++x)
            ASSERT_EQ(score_at(map, { x, y }), 0.0F) << x << "," << y;
}

TEST(CrossCorrelate, GivesTheSameMapWithAnyNumberOfThreads)
{
    auto const haystack = test_images::noise({ 400, 300 }, 5);
    auto const needle = test_images::noise({ 24, 17 }, 6);
    auto const one = correlate(haystack, needle, threads(1));
    for (unsigned count : { 3U, 16U }) {
        SCOPED_TRACE(fmt::format("{} threads", count));
        EXPECT_EQ(correlate(haystack, needle, threads(count)).scores, one.scores);
    }
}

TEST(CrossCorrelate, PlacesOnlyNeedlesThatFitWithTheHaystacksChannels)
{
    auto const haystack_image = test_images::noise({ 10, 10 }, 8);
    {
        Haystack const haystack(haystack_image);
        auto map = cross_correlate(haystack, test_images::cut(haystack_image, { 0, 0 }, { 7, 7 }));
        ASSERT_TRUE(map);
        EXPECT_EQ(map->width, 4U);
        EXPECT_EQ(map->height, 4U);
        map = cross_correlate(haystack, haystack_image);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->scores.size(), 1U);
        EXPECT_GE(map->scores[0], 0.9999F);
    }
    struct Case {
        char const* what;
        Image needle;
    };
    for (auto const& [what, needle] : {
             Case { "one wider", test_images::noise({ 11, 10 }, 1) },
             Case { "one taller", test_images::noise({ 10, 11 }, 1) },
             Case { "no columns", test_images::noise({ 0, 5 }, 1) },
             Case { "no rows", test_images::noise({ 5, 0 }, 1) },
             Case { "gray", test_images::noise({ 5, 5 }, 1, 1) },
         }) {
        SCOPED_TRACE(what);
        Haystack const haystack(haystack_image);
        auto const map = cross_correlate(haystack, needle);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error(), CorrelateError::needle_too_large());
        EXPECT_FALSE(haystack.has_tables());
    }
}

// A one-colour needle matches only where the screen shows that very colour, not everywhere.
TEST(CrossCorrelate, AFlatNeedleMatchesOnlyWindowsOfItsOwnColour)
{
    auto const red = test_images::filled({ 7, 7 }, { 255, 0, 0 }); // Its double-precision variance is 7e-12.
    auto haystack = test_images::filled({ 60, 50 }, { 0, 0, 255 });
    haystack = test_images::with(haystack, test_images::filled({ 10, 10 }, { 255, 0, 0 }), { 20, 30 });
    haystack = test_images::with(haystack, test_images::filled({ 8, 8 }, { 254, 0, 0 }), { 0, 0 });
    auto patchy = test_images::filled({ 8, 8 }, { 255, 0, 0 });
    for (std::size_t index = 0; index < patchy.samples.size(); index += 6)
        patchy.samples[index] = 254;
    haystack = test_images::with(haystack, patchy, { 40, 0 }); // Red within 0.5 on average, but not flat.

    Haystack const cache(haystack);
    auto const map = cross_correlate(cache, red);
    ASSERT_TRUE(map);
    for (std::uint64_t y = 0; y < map->height; ++y)
        for (std::uint64_t x = 0; x < map->width; ++x) {
            bool const inside = x >= 20 && x <= 23 && y >= 30 && y <= 33;
            ASSERT_EQ(score_at(*map, { x, y }), inside ? 1.0F : 0.0F) << x << "," << y;
        }
    EXPECT_TRUE(cache.has_tables());

    auto const gray = correlate(test_images::filled({ 9, 9 }, { 77 }), test_images::filled({ 3, 2 }, { 77 }));
    EXPECT_EQ(gray.scores, UninitialisedVector<float>(7 * 8, 1.0F));
}

TEST(CrossCorrelate, AWorkerThatDiesFailsTheCorrelation)
{
    auto const haystack = test_images::noise({ 600, 400 }, 9);
    Haystack const cache(haystack);
    auto const map = cross_correlate(
        cache, test_images::noise({ 20, 20 }, 10), { .threads = 3, .before_tile = [](std::size_t tile) {
                                                        if (tile == 4)
                                                            throw std::runtime_error("lost");
                                                    } });
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error(), CorrelateError::failed("A thread of the cross-correlation panicked"));
}

TEST(FindMatches, TakesTheBestFirstAndSuppressesTheirNeighbours)
{
    // 5 x 3 needle: matches suppress 2 columns and 1 row each way.
    ScoreMap map { UninitialisedVector<float>(10 * 6, 0.1F), 10, 6 };
    auto set = [&](At at, float score) { map.scores[at.y * map.width + at.x] = score; };
    set({ 7, 4 }, 0.95F); // Ties with the next one, at a higher index.
    set({ 1, 1 }, 0.95F);
    set({ 3, 1 }, 0.94F); // Two columns from (1, 1): suppressed.
    set({ 4, 2 }, 0.93F); // Three columns away: stays.
    set({ 1, 3 }, 0.92F); // Two rows away: stays.
    set({ 7, 5 }, 0.89F); // One row under (7, 4): suppressed.
    set({ 9, 0 }, 0.5F);  // The threshold itself is not above the threshold.
    auto const matches = find_matches(map, 0.5, 5, 3);
    EXPECT_EQ(matches, (std::vector<Match> { { 1, 1, 0.95F }, { 7, 4, 0.95F }, { 4, 2, 0.93F }, { 1, 3, 0.92F } }));
    EXPECT_EQ(map.scores[1 * map.width + 3], 0.0F);
    EXPECT_EQ(map.scores[0 * map.width + 0], 0.0F); // Windows reach up to the map's edges.
    EXPECT_EQ(map.scores[5 * map.width + 9], 0.0F);

    auto const rest = best_match(map);
    EXPECT_EQ(rest, (Match { 9, 0, 0.5F }));
    EXPECT_TRUE(find_matches(map, 0.96, 5, 3).empty());
}

TEST(BestMatch, GivesTheFirstOfTheHighestAndNeverNaN)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(best_match({ { 0.2F, 0.7F, 0.1F, 0.7F }, 2, 2 }), (Match { 1, 0, 0.7F }));
    EXPECT_EQ(best_match({ { nan, -0.5F, nan, 0.25F }, 2, 2 }), (Match { 1, 1, 0.25F }));
    auto const none = best_match({ { nan, nan }, 2, 1 });
    EXPECT_EQ(none.x, 0U);
    EXPECT_EQ(none.y, 0U);
    EXPECT_EQ(none.score, -3.4028235e38F);
}

} // namespace
} // namespace larkspire::rpa::matching
