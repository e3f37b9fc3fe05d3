#include "rpa/image/lanczos_resize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace larkspire::rpa::matching {

namespace {

__extension__ typedef __int128 i128; // Tap indices beyond either end, before they are clamped.

// Saturating conversions; NaN gives 0.
std::uint64_t to_u64(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::int64_t to_i64(float value)
{
    if (std::isnan(value))
        return 0;
    if (value <= -9223372036854775808.0F)
        return std::numeric_limits<std::int64_t>::min();
    if (value >= 9223372036854775808.0F)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

std::int32_t fixed_weight(float weight)
{
    if (std::isnan(weight))
        return 0;
    return static_cast<std::int32_t>(std::clamp(std::nearbyint(weight), -32768.0F, 32767.0F));
}

std::vector<ResizeTap> taps(std::uint64_t count, double inverse_scale, std::uint64_t source_length)
{
    std::vector<ResizeTap> result;
    result.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index)
        result.push_back(lanczos4_weights(index, inverse_scale, source_length));
    return result;
}

// The horizontal pass over every source row; Channels is the image's channel count when known at compile time.
template <std::uint64_t Channels>
void resize_rows(
    Image const& image, std::vector<ResizeTap> const& columns, std::int32_t* target, std::uint64_t row_length)
{
    auto const channels = Channels != 0 ? Channels : image.channels;
    for (std::uint64_t y = 0; y < image.height; ++y) {
        auto const* source = image.samples.data() + y * image.width * channels;
        auto* row = target + y * row_length;
        for (std::uint64_t x = 0; x < columns.size(); ++x) {
            auto const& tap = columns[x];
            if constexpr (Channels != 0) {
                std::array<std::int32_t, Channels> sums {};
                for (int i = 0; i < 8; ++i) {
                    auto const* pixel = source + tap.indices[i] * Channels;
                    for (std::uint64_t k = 0; k < Channels; ++k)
                        sums[k] += static_cast<std::int32_t>(pixel[k]) * tap.weights[i];
                }
                std::copy(sums.begin(), sums.end(), row + x * Channels);
            } else {
                for (std::uint64_t k = 0; k < channels; ++k) {
                    std::int32_t sum = 0;
                    for (int i = 0; i < 8; ++i)
                        sum += static_cast<std::int32_t>(source[tap.indices[i] * channels + k]) * tap.weights[i];
                    row[x * channels + k] = sum;
                }
            }
        }
    }
}

// The largest sum of absolute weights of any tap: how much a pass can magnify a sample.
std::int64_t largest_gain(std::vector<ResizeTap> const& taps)
{
    std::int64_t largest = 0;
    for (auto const& tap : taps) {
        std::int64_t gain = 0;
        for (auto weight : tap.weights)
            gain += std::abs(static_cast<std::int64_t>(weight));
        largest = std::max(largest, gain);
    }
    return largest;
}

template <typename Sum>
void resize_columns(std::vector<std::int32_t> const& horizontal, std::vector<ResizeTap> const& rows,
    std::uint8_t* target, std::uint64_t row_length)
{
    std::vector<Sum> sums(row_length);
    for (std::uint64_t y = 0; y < rows.size(); ++y) {
        auto const& tap = rows[y];
        std::fill(sums.begin(), sums.end(), Sum { 1 } << 21);
        for (int i = 0; i < 8; ++i) {
            Sum const weight = tap.weights[i];
            if (weight == 0)
                continue;
            auto const* source = horizontal.data() + tap.indices[i] * row_length;
            for (std::uint64_t index = 0; index < row_length; ++index)
                sums[index] += source[index] * weight;
        }
        auto* row = target + y * row_length;
        for (std::uint64_t index = 0; index < row_length; ++index)
            row[index] = static_cast<std::uint8_t>(std::clamp<Sum>(sums[index] >> 22, 0, 255));
    }
}

} // namespace

ResizeTap lanczos4_weights(std::uint64_t output_index, double inverse_scale, std::uint64_t source_length)
{
    constexpr double pi = std::numbers::pi;
    constexpr double r = 0.7071067811865476;
    // (cos, sin) of 5 i pi / 4: sin(pi (d - i) / 4) for tap i in terms of sin and cos of the first tap's angle.
    constexpr std::array<std::array<double, 2>, 8> rotations { { { 1, 0 }, { -r, -r }, { 0, 1 }, { r, -r }, { -1, 0 },
        { r, r }, { 0, -1 }, { -r, r } } };

    float const f = static_cast<float>((static_cast<double>(output_index) + 0.5) * inverse_scale - 0.5);
    float const base = std::floor(f);
    float const frac = f - base;

    ResizeTap tap;
    std::int64_t const first = to_i64(base);
    auto const last = static_cast<i128>(source_length) - 1;
    for (int i = 0; i < 8; ++i) {
        auto const index = static_cast<i128>(first) - 3 + i;
        tap.indices[i] = static_cast<std::uint64_t>(std::clamp<i128>(index, 0, std::max<i128>(last, 0)));
    }

    double const y0 = (static_cast<double>(frac) + 3) * -pi * 0.25;
    double const s0 = std::sin(y0);
    double const c0 = std::cos(y0);
    std::array<float, 8> raw {};
    float sum = 0;
    for (int i = 0; i < 8; ++i) {
        float const d = (frac + 3.0F) - static_cast<float>(i);
        if (std::abs(d) < 1e-6F) {
            raw[i] = 1e30F;
        } else {
            double const y = static_cast<double>(d) * -pi * 0.25;
            raw[i] = static_cast<float>((rotations[i][0] * s0 + rotations[i][1] * c0) / (y * y));
        }
        sum += raw[i];
    }
    float const inv_sum = 1.0F / sum;
    for (int i = 0; i < 8; ++i)
        tap.weights[i] = fixed_weight(raw[i] * inv_sum * 2048.0F);
    return tap;
}

PixelSize resized_size(Image const& image, double scale)
{
    auto side = [scale](std::uint64_t length) {
        return std::max<std::uint64_t>(to_u64(std::nearbyint(static_cast<double>(length) * scale)), 1);
    };
    return { side(image.width), side(image.height) };
}

std::expected<Image, CorrelateError> resize_lanczos4(Image const& image, double scale, PixelSize limit)
{
    if (!(scale > 0) || !std::isfinite(scale) || image.width == 0 || image.height == 0)
        return std::unexpected(CorrelateError::needle_too_large());
    auto const size = resized_size(image, scale);
    if (size.width > limit.width || size.height > limit.height)
        return std::unexpected(CorrelateError::needle_too_large());

    double const inverse = 1.0 / scale;
    auto const columns = taps(size.width, inverse, image.width);
    auto const rows = taps(size.height, inverse, image.height);
    auto const channels = image.channels;

    // Horizontal pass, every source row: at most 8 x 255 x 32767 in magnitude, within 32 bits.
    std::uint64_t const row_length = size.width * channels;
    std::vector<std::int32_t> horizontal(row_length * image.height);
    switch (channels) {
    case 1:
        resize_rows<1>(image, columns, horizontal.data(), row_length);
        break;
    case 3:
        resize_rows<3>(image, columns, horizontal.data(), row_length);
        break;
    default:
        resize_rows<0>(image, columns, horizontal.data(), row_length);
    }

    // Vertical pass, tap by tap over whole rows; integer sums come out the same in any order, and in 32 bits
    // wherever the weights keep every sum below 2^31 (they do for all but extreme scales).
    Image result { std::vector<std::uint8_t>(row_length * size.height), size.width, size.height, channels };
    std::int64_t const bound = 255 * largest_gain(columns) * largest_gain(rows) + (std::int64_t { 1 } << 21);
    if (bound < std::numeric_limits<std::int32_t>::max())
        resize_columns<std::int32_t>(horizontal, rows, result.samples.data(), row_length);
    else
        resize_columns<std::int64_t>(horizontal, rows, result.samples.data(), row_length);
    return result;
}

} // namespace larkspire::rpa::matching
