#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rpa/image/lanczos_resize.h"
#include "rpa/image/needle_png.h"
#include "support/png_writer.h"
#include "support/test_images.h"

namespace larkspire::rpa::matching {
namespace {

using Samples = std::vector<std::uint8_t>;

TEST(DecodePng, GivesRgbOrGrayOfEveryKindOfPng)
{
    struct Case {
        char const* what;
        test_png::Png png;
        Samples colour;
        Samples gray;
    };
    for (auto const& [what, png, colour, gray] : {
             Case { "RGB, BT.601 luma",
                 { 5, 1, 8, 2, { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 128, 128, 128 } },
                 { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 128, 128, 128 }, { 76, 150, 29, 255, 128 } },
             Case { "16-bit RGB: the high bytes", { 1, 1, 16, 2, { 0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF } },
                 { 0x12, 0xAB, 0x00 }, { 106 } },
             Case { "RGBA: alpha dropped", { 2, 1, 8, 6, { 10, 20, 30, 0, 40, 50, 60, 255 } },
                 { 10, 20, 30, 40, 50, 60 }, { 18, 48 } },
             Case { "gray keeps its values", { 3, 1, 8, 0, { 0, 77, 255 } }, { 0, 0, 0, 77, 77, 77, 255, 255, 255 },
                 { 0, 77, 255 } },
             Case { "1-bit gray", { 4, 1, 1, 0, { 0b1011'0000 } },
                 { 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255 }, { 255, 0, 255, 255 } },
             Case { "16-bit gray", { 1, 1, 16, 0, { 0x7F, 0x01 } }, { 0x7F, 0x7F, 0x7F }, { 0x7F } },
             Case { "gray and alpha", { 2, 1, 8, 4, { 77, 0, 200, 255 } }, { 77, 77, 77, 200, 200, 200 }, { 77, 200 } },
             Case { "palette with transparency", { 2, 1, 8, 3, { 1, 0 }, { 10, 20, 30, 200, 100, 50 }, { 0 } },
                 { 200, 100, 50, 10, 20, 30 }, { 124, 18 } },
         }) {
        SCOPED_TRACE(what);
        auto const bytes = test_png::encode(png);
        auto decoded = decode_png_rgb(bytes, false);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(decoded->image, (Image { colour, png.width, png.height, 3 }));
        EXPECT_FALSE(decoded->has_colour_profile);
        decoded = decode_png_rgb(bytes, true);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(decoded->image, (Image { gray, png.width, png.height, 1 }));
    }
}

TEST(DecodePng, ReportsAColourProfile)
{
    auto const decoded = decode_png_rgb(test_png::encode({ 1, 1, 8, 2, { 1, 2, 3 }, {}, {}, true }), false);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(decoded->has_colour_profile);
    EXPECT_EQ(decoded->image.samples, (Samples { 1, 2, 3 }));
}

TEST(DecodePng, RefusesBrokenAndOversizedFiles)
{
    auto const good = test_png::encode({ 4, 4, 8, 2, Samples(48, 9) });
    auto const truncated = std::vector(good.begin(), good.end() - 20);
    auto decoded = decode_png_rgb(truncated, false);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "end of stream");
    decoded = decode_png_rgb(Samples { 'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0 }, false);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().message.empty());

    // Small files that declare huge images: refused before their pixels are allocated.
    struct Case {
        std::uint32_t width, height;
        std::uint8_t bit_depth, colour_type;
    };
    for (auto const& [width, height, bit_depth, colour_type] : { Case { 16385, 1, 8, 2 }, Case { 1, 16385, 1, 0 },
             Case { 16384, 16384, 1, 0 }, Case { 10000, 10000, 8, 2 } }) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        decoded = decode_png_rgb(test_png::encode({ width, height, bit_depth, colour_type, Samples(height) }), false);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, "The PNG is too large");
    }
}

// The resize in doubles: the Lanczos kernel sinc(d) sinc(d / 4) over the same eight taps, rounded once.
Image direct_lanczos(Image const& image, double scale)
{
    auto kernel = [](double d) {
        if (std::abs(d) < 1e-9)
            return 1.0;
        double const a = std::numbers::pi * d;
        return 4 * std::sin(a) * std::sin(a / 4) / (a * a);
    };
    auto weights = [&](std::uint64_t output, std::uint64_t length, std::vector<std::uint64_t>& indices) {
        double const f = (output + 0.5) / scale - 0.5;
        auto const base = static_cast<std::int64_t>(std::floor(f));
        std::vector<double> result;
        double sum = 0;
        for (int i = 0; i < 8; ++i) {
            std::int64_t const source = base - 3 + i;
            indices.push_back(static_cast<std::uint64_t>(std::clamp<std::int64_t>(source, 0, length - 1)));
            result.push_back(kernel(f - static_cast<double>(source)));
            sum += result.back();
        }
        for (auto& weight : result)
            weight /= sum;
        return result;
    };
    auto const size = resized_size(image, scale);
    auto const channels = image.channels;
    std::vector<double> horizontal(size.width * image.height * channels);
    for (std::uint64_t x = 0; x < size.width; ++x) {
        std::vector<std::uint64_t> indices;
        auto const w = weights(x, image.width, indices);
        for (std::uint64_t y = 0; y < image.height; ++y)
            for (std::uint64_t k = 0; k < channels; ++k)
                for (int i = 0; i < 8; ++i)
                    horizontal[(y * size.width + x) * channels + k]
                        += w[i] * image.samples[(y * image.width + indices[i]) * channels + k];
    }
    auto result = test_images::blank({ size.width, size.height }, channels);
    for (std::uint64_t y = 0; y < size.height; ++y) {
        std::vector<std::uint64_t> indices;
        auto const w = weights(y, image.height, indices);
        for (std::uint64_t index = 0; index < size.width * channels; ++index) {
            double sum = 0;
            for (int i = 0; i < 8; ++i)
                sum += w[i] * horizontal[indices[i] * size.width * channels + index];
            result.samples[y * size.width * channels + index]
                = static_cast<std::uint8_t>(std::clamp(std::round(sum), 0.0, 255.0));
        }
    }
    return result;
}

constexpr PixelSize no_limit { 1U << 20, 1U << 20 };

TEST(ResizeLanczos4, AgreesWithTheKernelInDoublesWithinOne)
{
    struct Case {
        test_images::Size size;
        double scale;
        std::uint64_t channels;
    };
    for (auto const& [size, scale, channels] : { Case { { 37, 23 }, 1.5, 3 }, Case { { 64, 40 }, 0.75, 1 },
             Case { { 50, 30 }, 1.25, 3 }, Case { { 33, 17 }, 0.5, 3 }, Case { { 20, 20 }, 2.0, 1 },
             Case { { 100, 60 }, 0.83, 3 }, Case { { 9, 5 }, 3.3, 1 } }) {
        SCOPED_TRACE(fmt::format("{}x{} by {}, {} channels", size.width, size.height, scale, channels));
        auto const image = test_images::noise(size, 21, channels);
        auto const resized = resize_lanczos4(image, scale, no_limit);
        ASSERT_TRUE(resized);
        auto const expected = direct_lanczos(image, scale);
        ASSERT_EQ(resized->width, expected.width);
        ASSERT_EQ(resized->height, expected.height);
        ASSERT_EQ(resized->channels, channels);
        int worst = 0;
        for (std::size_t index = 0; index < expected.samples.size(); ++index)
            worst = std::max(worst, std::abs(resized->samples[index] - expected.samples[index]));
        EXPECT_LE(worst, 1);
    }
}

TEST(ResizeLanczos4, KeepsTheImageAtScaleOne)
{
    for (std::uint64_t channels : { 3, 1 }) {
        auto const image = test_images::noise({ 31, 17 }, 5, channels);
        auto const resized = resize_lanczos4(image, 1.0, no_limit);
        ASSERT_TRUE(resized);
        EXPECT_EQ(*resized, image);
    }
}

TEST(ResizeLanczos4, RoundsTheSizeHalfToEvenAndKeepsAtLeastOnePixel)
{
    auto const image = test_images::noise({ 5, 7 }, 1);
    EXPECT_EQ(resized_size(image, 0.5), (PixelSize { 2, 4 }));
    EXPECT_EQ(resized_size(image, 1e-9), (PixelSize { 1, 1 }));
    auto const tiny = resize_lanczos4(test_images::noise({ 100, 50 }, 2), 0.001, no_limit);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 1U);
    EXPECT_EQ(tiny->height, 1U);
    EXPECT_EQ(tiny->samples.size(), 3U);
}

// Every tap of every output column reads the only column; the columns differ at most by the rounding of
// weights that need not add up to exactly 2048.
TEST(ResizeLanczos4, RepeatsTheOnlyColumnOfANarrowImage)
{
    auto const image = test_images::noise({ 1, 6 }, 3);
    auto const resized = resize_lanczos4(image, 3.0, no_limit);
    ASSERT_TRUE(resized);
    ASSERT_EQ(resized->width, 3U);
    ASSERT_EQ(resized->height, 18U);
    for (std::uint64_t x = 0; x < 3; ++x)
        EXPECT_EQ(lanczos4_weights(x, 1 / 3.0, 1).indices, (std::array<std::uint64_t, 8> {})) << x;
    for (std::uint64_t y = 0; y < resized->height; ++y)
        for (std::uint64_t x = 1; x < resized->width; ++x)
            for (std::uint64_t k = 0; k < 3; ++k)
                EXPECT_LE(std::abs(resized->samples[(y * 3 + x) * 3 + k] - resized->samples[y * 9 + k]), 1);
}

TEST(Lanczos4Weights, CopiesASampleThatLiesOnATap)
{
    EXPECT_EQ(lanczos4_weights(5, 1.0, 20), (ResizeTap { { 2, 3, 4, 5, 6, 7, 8, 9 }, { 0, 0, 0, 2048, 0, 0, 0, 0 } }));
    EXPECT_EQ(lanczos4_weights(1, 1.0, 20).indices, (std::array<std::uint64_t, 8> { 0, 0, 0, 1, 2, 3, 4, 5 }));
    EXPECT_EQ(lanczos4_weights(19, 1.0, 20).indices, (std::array<std::uint64_t, 8> { 16, 17, 18, 19, 19, 19, 19, 19 }));
    // Half-way between two samples the kernel is symmetric.
    auto const half = lanczos4_weights(3, 2.0, 20);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(half.weights[i], half.weights[7 - i]) << i;
}

// A needle resized larger than the screenshot cannot be searched there: no image is made for it.
TEST(ResizeLanczos4, AnswersNeedleTooLargeForAResultLargerThanTheScreenshot)
{
    auto const image = test_images::noise({ 40, 20 }, 4);
    EXPECT_TRUE(resize_lanczos4(image, 2.0, { 80, 40 }));
    for (PixelSize limit : { PixelSize { 79, 40 }, PixelSize { 80, 39 } }) {
        auto const resized = resize_lanczos4(image, 2.0, limit);
        ASSERT_FALSE(resized);
        EXPECT_EQ(resized.error(), CorrelateError::needle_too_large());
    }
    for (double scale :
        { 1e300, std::numeric_limits<double>::infinity(), 0.0, -1.0, std::numeric_limits<double>::quiet_NaN() }) {
        SCOPED_TRACE(scale);
        auto const resized = resize_lanczos4(image, scale, { 1920, 1080 });
        ASSERT_FALSE(resized);
        EXPECT_EQ(resized.error(), CorrelateError::needle_too_large());
    }
    EXPECT_FALSE(resize_lanczos4(test_images::blank({ 0, 5 }, 3), 1.0, no_limit));
}

} // namespace
} // namespace larkspire::rpa::matching
