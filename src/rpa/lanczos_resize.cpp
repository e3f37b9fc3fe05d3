#include "rpa/lanczos_resize.h"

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

} // namespace

ResizeTap lanczos4_weights(std::uint64_t output_index, double inverse_scale, std::uint64_t source_length)
{
    constexpr double pi = std::numbers::pi;
    constexpr double r = 0.7071067811865476;
    // (cos, sin) of 5 i pi / 4: sin(pi (d - i) / 4) for tap i in terms of sin and cos of the first tap's angle.
    constexpr std::array<std::array<double, 2>, 8> rotations { { { 1, 0 }, { -r, -r }, { 0, 1 }, { r, -r },
        { -1, 0 }, { r, r }, { 0, -1 }, { -r, r } } };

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
    std::vector<std::int32_t> horizontal(size.width * image.height * channels);
    for (std::uint64_t y = 0; y < image.height; ++y) {
        auto const* source = image.samples.data() + y * image.width * channels;
        auto* target = horizontal.data() + y * size.width * channels;
        for (std::uint64_t x = 0; x < size.width; ++x) {
            auto const& tap = columns[x];
            for (std::uint64_t k = 0; k < channels; ++k) {
                std::int32_t sum = 0;
                for (int i = 0; i < 8; ++i)
                    sum += static_cast<std::int32_t>(source[tap.indices[i] * channels + k]) * tap.weights[i];
                target[x * channels + k] = sum;
            }
        }
    }

    Image result { std::vector<std::uint8_t>(size.width * size.height * channels), size.width, size.height, channels };
    std::uint64_t const row_length = size.width * channels;
    for (std::uint64_t y = 0; y < size.height; ++y) {
        auto const& tap = rows[y];
        auto* target = result.samples.data() + y * row_length;
        for (std::uint64_t index = 0; index < row_length; ++index) {
            std::int64_t sum = 0;
            for (int i = 0; i < 8; ++i)
                sum += static_cast<std::int64_t>(horizontal[tap.indices[i] * row_length + index]) * tap.weights[i];
            target[index] = static_cast<std::uint8_t>(std::clamp<std::int64_t>((sum + (1 << 21)) >> 22, 0, 255));
        }
    }
    return result;
}

} // namespace larkspire::rpa::matching
