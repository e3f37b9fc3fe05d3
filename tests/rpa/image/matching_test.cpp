#include "rpa/image/matching.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// The scans skip blocks of scores that cannot change their result: large maps with NaNs, ties across blocks, signed
// zeros and the best in the last partial block give what a plain look at every score gives.
TEST(BestMatch, LargeMapsGiveWhatEveryScoreInTurnGives)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    auto plain_best = [](ScoreMap const& map) {
        Match best { 0, 0, std::numeric_limits<float>::lowest() };
        std::size_t at = 0;
        for (std::size_t index = 0; index < map.scores.size(); ++index)
            if (map.scores[index] > best.score) {
                best.score = map.scores[index];
                at = index;
            }
        return Match { at % map.width, at / map.width, best.score };
    };
    // The greedy matches as every score in turn gives them.
    auto plain_matches = [](ScoreMap& map, double threshold, std::uint64_t reach) {
        std::vector<std::size_t> candidates;
        for (std::size_t index = 0; index < map.scores.size(); ++index)
            if (static_cast<double>(map.scores[index]) > threshold)
                candidates.push_back(index);
        std::stable_sort(candidates.begin(), candidates.end(),
            [&](std::size_t a, std::size_t b) { return map.scores[a] > map.scores[b]; });
        std::vector<Match> matches;
        for (std::size_t const index : candidates) {
            if (!(static_cast<double>(map.scores[index]) > threshold))
                continue;
            std::uint64_t const x = index % map.width;
            std::uint64_t const y = index / map.width;
            matches.push_back({ x, y, map.scores[index] });
            for (std::uint64_t row = y - std::min(y, reach); row <= std::min(y + reach, map.height - 1); ++row)
                for (std::uint64_t column = x - std::min(x, reach); column <= std::min(x + reach, map.width - 1);
                     ++column)
                    map.scores[row * map.width + column] = 0.0F;
        }
        return matches;
    };
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ScoreMap map { UninitialisedVector<float>(3001 * 7, 0.0F), 3001, 7 };
        for (auto& score : map.scores) {
            std::uint32_t const pick = next() % 100;
            score = pick < 5 ? nan : pick < 10 ? -0.0F : static_cast<float>(next() % 2000) / 1000.0F - 1.0F;
        }
        if (round % 3 == 1)
            map.scores[map.scores.size() - 3] = 1.0F; // In the last, partial block.
        if (round % 3 == 2) {
            map.scores[5] = 0.999F; // Ties in different blocks: the first one.
            map.scores[17000] = 0.999F;
        }
        if (round == 11) {
            std::ranges::fill(map.scores, nan);
            map.scores.back() = -0.0F;
        }
        EXPECT_EQ(best_match(map), plain_best(map));
        std::uint64_t const needle = 2 * (1 + round % 4);
        ScoreMap plain { UninitialisedVector<float>(map.scores.begin(), map.scores.end()), map.width, map.height };
        EXPECT_EQ(find_matches(map, 0.99, needle, needle), plain_matches(plain, 0.99, needle / 2));
        EXPECT_EQ(best_match(map), plain_best(plain));
    }
}

// What the correlation of each case gave when the table was written: a digest of the whole map, its best place and
// the first matches above a threshold. Any change to how scores are computed (tiling, summation order, precision)
// shows here, down to one float step at one position.
struct MapDigest {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double sum = 0;      // Of every score, in index order.
    double weighted = 0; // Of score * (index % 101 + 1), so that a score moved to another place shows too.
    Match best;
    std::vector<Match> first_matches; // The first few of find_matches(0.5).
};

MapDigest digest(ScoreMap map, std::uint64_t needle_width, std::uint64_t needle_height)
{
    MapDigest made { map.width, map.height, 0, 0, best_match(map), {} };
    for (std::size_t index = 0; index < map.scores.size(); ++index) {
        made.sum += map.scores[index];
        made.weighted += static_cast<double>(map.scores[index]) * static_cast<double>(index % 101 + 1);
    }
    auto matches = find_matches(map, 0.5, needle_width, needle_height);
    matches.resize(std::min<std::size_t>(matches.size(), 6));
    made.first_matches = matches;
    return made;
}

std::string table_row(MapDigest const& digest)
{
    std::string row = fmt::format("{{ {}, {}, {:.17g}, {:.17g}, {{ {}, {}, {:.9g}F }}, {{", digest.width, digest.height,
        digest.sum, digest.weighted, digest.best.x, digest.best.y, digest.best.score);
    for (auto const& match : digest.first_matches)
        row += fmt::format(" {{ {}, {}, {:.9g}F }},", match.x, match.y, match.score);
    return row + " } },";
}

TEST(CrossCorrelate, GivesTheScoresOfTheGoldenTable)
{
    auto const colour = test_images::smooth({ 500, 300 }, 31, 9);
    auto const gray = test_images::smooth({ 333, 211 }, 32, 7, 1);
    auto const flat_patch = test_images::with(colour, test_images::filled({ 30, 20 }, { 40, 50, 60 }), { 200, 150 });
    auto const noisy = test_images::noise({ 640, 360 }, 33);
    struct Case {
        char const* what;
        Image const& haystack;
        Image needle;
        unsigned threads;
    };
    std::vector<Case> const cases {
        { "64x48 cut-out, colour", colour, test_images::cut(colour, { 100, 50 }, { 64, 48 }), 0 },
        { "100x30 cut-out at the far edge", colour, test_images::cut(colour, { 400, 270 }, { 100, 30 }), 0 },
        { "32x32 cut-out, 3 threads", colour, test_images::cut(colour, { 7, 250 }, { 32, 32 }), 3 },
        { "24x16 cut-out", colour, test_images::cut(colour, { 300, 10 }, { 24, 16 }), 0 },
        { "24x16 noise, the same tiles", colour, test_images::noise({ 24, 16 }, 34), 0 },
        { "24x16 inverted cut-out", colour, test_images::inverted(test_images::cut(colour, { 0, 0 }, { 24, 16 })), 1 },
        { "20x20 gray", gray, test_images::cut(gray, { 150, 100 }, { 20, 20 }), 0 },
        { "45x13 gray", gray, test_images::cut(gray, { 288, 198 }, { 45, 13 }), 5 },
        { "gray haystack whole", gray, gray, 0 },
        { "flat needle", flat_patch, test_images::filled({ 9, 7 }, { 40, 50, 60 }), 0 },
        { "150x45 in noise", noisy, test_images::cut(noisy, { 321, 123 }, { 150, 45 }), 0 },
        { "7x1 in noise", noisy, test_images::cut(noisy, { 633, 359 }, { 7, 1 }), 0 },
    };
    std::vector<MapDigest> const expected {
        { 437, 253, -206.74120015722531, -7969.7882495863741, { 100, 50, 1.0F },
            {
                { 100, 50, 1.0F },
            } }, // 64x48 cut-out, colour
        { 401, 271, -9.5745572509523953, 7573.6072696771953, { 400, 270, 1.0F },
            {
                { 400, 270, 1.0F },
            } }, // 100x30 cut-out at the far edge
        { 469, 269, 308.73314674149196, 16398.605033608164, { 7, 250, 1.0F },
            {
                { 7, 250, 1.0F },
                { 211, 134, 0.533340037F },
                { 320, 34, 0.529221475F },
                { 222, 80, 0.516174197F },
                { 245, 14, 0.516007543F },
            } }, // 32x32 cut-out, 3 threads
        { 477, 285, -375.16522283766744, -19191.952669931088, { 300, 10, 1.0F },
            {
                { 300, 10, 1.0F },
                { 66, 136, 0.648906946F },
                { 110, 217, 0.606840789F },
                { 425, 117, 0.599213243F },
                { 286, 278, 0.585876882F },
                { 165, 117, 0.582884967F },
            } }, // 24x16 cut-out
        { 477, 285, -39.703880900738881, -2216.7154860206688, { 407, 224, 0.118751414F },
            {} }, // 24x16 noise, the same tiles
        { 477, 285, -750.24246642036269, -38409.224525598256, { 333, 29, 0.725409985F },
            {
                { 333, 29, 0.725409985F },
                { 299, 124, 0.700103939F },
                { 450, 206, 0.683971584F },
                { 264, 191, 0.667806268F },
                { 42, 164, 0.657605529F },
                { 324, 97, 0.656068146F },
            } }, // 24x16 inverted cut-out
        { 314, 192, -26.728223382616477, 1723.7580590576945, { 150, 100, 1.0F },
            {
                { 150, 100, 1.0F },
                { 297, 2, 0.866208375F },
                { 241, 127, 0.860842824F },
                { 129, 63, 0.848409295F },
                { 109, 1, 0.813099027F },
                { 116, 35, 0.792007923F },
            } }, // 20x20 gray
        { 289, 199, 58.09481550225928, 3071.2937479847515, { 288, 198, 1.0F },
            {
                { 288, 198, 1.0F },
                { 231, 114, 0.697195053F },
                { 238, 85, 0.689528942F },
                { 281, 30, 0.681787193F },
                { 208, 106, 0.661809444F },
                { 267, 189, 0.656659961F },
            } }, // 45x13 gray
        { 1, 1, 1, 1, { 0, 0, 1.0F },
            {
                { 0, 0, 1.0F },
            } }, // gray haystack whole
        { 492, 294, 308, 15024, { 200, 150, 1.0F },
            {
                { 200, 150, 1.0F },
                { 205, 150, 1.0F },
                { 210, 150, 1.0F },
                { 215, 150, 1.0F },
                { 220, 150, 1.0F },
                { 200, 154, 1.0F },
            } }, // flat needle
        { 491, 316, 0.91409735207135823, 89.355774383647415, { 321, 123, 1.0F },
            {
                { 321, 123, 1.0F },
            } }, // 150x45 in noise
        { 634, 360, 2.8979510488406959, 1446.8585106175024, { 633, 359, 1.0F },
            {
                { 633, 359, 1.0F },
                { 420, 230, 0.841288567F },
                { 386, 96, 0.826631486F },
                { 283, 176, 0.821704268F },
                { 205, 89, 0.821532249F },
                { 43, 161, 0.814539015F },
            } }, // 7x1 in noise
    };
    ASSERT_EQ(expected.size(), cases.size());
    auto const check = [](MapDigest const& found, MapDigest const& want) {
        EXPECT_EQ(found.width, want.width);
        EXPECT_EQ(found.height, want.height);
        EXPECT_NEAR(found.sum, want.sum, 1e-9);
        EXPECT_NEAR(found.weighted, want.weighted, 1e-9);
        EXPECT_EQ(found.best.x, want.best.x);
        EXPECT_EQ(found.best.y, want.best.y);
        EXPECT_NEAR(found.best.score, want.best.score, 1e-9);
        ASSERT_EQ(found.first_matches.size(), want.first_matches.size());
        for (std::size_t at = 0; at < want.first_matches.size(); ++at) {
            EXPECT_EQ(found.first_matches[at].x, want.first_matches[at].x);
            EXPECT_EQ(found.first_matches[at].y, want.first_matches[at].y);
            EXPECT_NEAR(found.first_matches[at].score, want.first_matches[at].score, 1e-9);
        }
    };
    std::string table;
    // One needle at a time, with a haystack per image as a search keeps one per monitor for all its needles.
    std::map<Image const*, std::unique_ptr<Haystack>> haystacks;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto const& c = cases[index];
        SCOPED_TRACE(c.what);
        auto& haystack = haystacks[&c.haystack];
        if (!haystack)
            haystack = std::make_unique<Haystack>(c.haystack);
        auto map = cross_correlate(*haystack, c.needle, threads(c.threads));
        ASSERT_TRUE(map) << map.error().text;
        auto const found = digest(std::move(*map), c.needle.width, c.needle.height);
        table += "        " + table_row(found) + " // " + c.what + "\n";
        check(found, expected[index]);
    }

    // All needles of a haystack at once, twice in one workspace and in the memory of the haystack before, so
    // that the second pass reuses every buffer, map and table.
    Workspace workspace;
    HaystackMemory memory;
    for (int pass = 0; pass < 2; ++pass) {
        for (Image const* image : { &colour, &gray, &flat_patch, &noisy }) {
            SCOPED_TRACE(fmt::format("pass {}, {}x{} haystack", pass, image->width, image->height));
            std::vector<std::size_t> indices;
            std::vector<Image const*> needles;
            for (std::size_t index = 0; index < cases.size(); ++index) {
                if (&cases[index].haystack == image) {
                    indices.push_back(index);
                    needles.push_back(&cases[index].needle);
                }
            }
            Image copy { std::move(memory.samples), image->width, image->height, image->channels };
            copy.samples.assign(image->samples.begin(), image->samples.end());
            Haystack haystack(std::move(copy), std::move(memory.tables));
            auto results = cross_correlate_each(haystack, needles, workspace);
            ASSERT_EQ(results.size(), needles.size());
            for (std::size_t at = 0; at < results.size(); ++at) {
                auto const& c = cases[indices[at]];
                SCOPED_TRACE(c.what);
                ASSERT_TRUE(results[at].map) << results[at].map.error().text;
                check(digest(*results[at].map, c.needle.width, c.needle.height), expected[indices[at]]);
                workspace.recycle(std::move(*results[at].map));
            }
            memory = std::move(haystack).release();
        }
    }
    if (HasFailure())
        ADD_FAILURE() << "the table as computed now:\n" << table;
}

} // namespace
} // namespace larkspire::rpa::matching
