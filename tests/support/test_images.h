// Images for matching tests: noise from a seed, checkerboards, one-colour fills, a needle pasted into a
// haystack, cut-outs and the direct-sum correlation coefficient that the FFT path must agree with.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "rpa/image/matching.h"

namespace larkspire::test_images {

using rpa::matching::Image;

struct Size {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct At {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
};

inline Image blank(Size size, std::uint64_t channels)
{
    return { std::vector<std::uint8_t>(size.width * size.height * channels), size.width, size.height, channels };
}

inline Image noise(Size size, std::uint32_t seed, std::uint64_t channels = 3)
{
    auto image = blank(size, channels);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(0, 255);
    for (auto& value : image.samples)
        value = static_cast<std::uint8_t>(sample(random));
    return image;
}

// Noise of cells of cell x cell pixels, blended bilinearly between their corners: many windows look alike, so
// a needle scores high at many places and a search finds matches of every strength.
inline Image smooth(Size size, std::uint32_t seed, std::uint64_t cell, std::uint64_t channels = 3)
{
    auto const corners = noise({ size.width / cell + 2, size.height / cell + 2 }, seed, channels);
    auto image = blank(size, channels);
    auto const corner = [&](std::uint64_t x, std::uint64_t y, std::uint64_t k) {
        return static_cast<double>(corners.samples[(y * corners.width + x) * channels + k]);
    };
    for (std::uint64_t y = 0; y < size.height; ++y)
        for (std::uint64_t x = 0; x < size.width; ++x)
            for (std::uint64_t k = 0; k < channels; ++k) {
                double const fx = static_cast<double>(x % cell) / static_cast<double>(cell);
                double const fy = static_cast<double>(y % cell) / static_cast<double>(cell);
                auto const cx = x / cell;
                auto const cy = y / cell;
                double const top = corner(cx, cy, k) * (1 - fx) + corner(cx + 1, cy, k) * fx;
                double const bottom = corner(cx, cy + 1, k) * (1 - fx) + corner(cx + 1, cy + 1, k) * fx;
                image.samples[(y * size.width + x) * channels + k]
                    = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
            }
    return image;
}

// One colour: as many values as channels.
inline Image filled(Size size, std::vector<std::uint8_t> const& colour)
{
    auto image = blank(size, colour.size());
    for (std::size_t index = 0; index < image.samples.size(); ++index)
        image.samples[index] = colour[index % colour.size()];
    return image;
}

inline Image checkerboard(Size size, std::uint64_t cell = 1, std::uint64_t channels = 3)
{
    auto image = blank(size, channels);
    for (std::uint64_t y = 0; y < size.height; ++y)
        for (std::uint64_t x = 0; x < size.width; ++x)
            for (std::uint64_t k = 0; k < channels; ++k)
                image.samples[(y * size.width + x) * channels + k] = ((x / cell + y / cell) % 2) != 0 ? 230 : 20;
    return image;
}

inline Image with(Image base, Image const& needle, At at)
{
    for (std::uint64_t y = 0; y < needle.height; ++y)
        for (std::uint64_t x = 0; x < needle.width * needle.channels; ++x)
            base.samples[((at.y + y) * base.width + at.x) * base.channels + x]
                = needle.samples[y * needle.width * needle.channels + x];
    return base;
}

inline Image cut(Image const& image, At at, Size size)
{
    auto part = blank(size, image.channels);
    for (std::uint64_t y = 0; y < size.height; ++y)
        for (std::uint64_t x = 0; x < size.width * image.channels; ++x)
            part.samples[y * size.width * image.channels + x]
                = image.samples[((at.y + y) * image.width + at.x) * image.channels + x];
    return part;
}

inline Image inverted(Image image)
{
    for (auto& value : image.samples)
        value = static_cast<std::uint8_t>(255 - value);
    return image;
}

// The correlation coefficient of needle and window at (x, y), summed directly over all channels together.
inline double direct_score(Image const& haystack, Image const& needle, At at)
{
    auto const channels = needle.channels;
    auto const area = static_cast<double>(needle.width * needle.height);
    std::vector<double> window_mean(channels), needle_mean(channels);
    for (std::uint64_t y = 0; y < needle.height; ++y)
        for (std::uint64_t x = 0; x < needle.width; ++x)
            for (std::uint64_t k = 0; k < channels; ++k) {
                window_mean[k] += haystack.samples[((at.y + y) * haystack.width + at.x + x) * channels + k] / area;
                needle_mean[k] += needle.samples[(y * needle.width + x) * channels + k] / area;
            }
    double cross = 0, window_square = 0, needle_square = 0;
    for (std::uint64_t y = 0; y < needle.height; ++y)
        for (std::uint64_t x = 0; x < needle.width; ++x)
            for (std::uint64_t k = 0; k < channels; ++k) {
                double const a
                    = haystack.samples[((at.y + y) * haystack.width + at.x + x) * channels + k] - window_mean[k];
                double const b = needle.samples[(y * needle.width + x) * channels + k] - needle_mean[k];
                cross += a * b;
                window_square += a * a;
                needle_square += b * b;
            }
    return cross / std::sqrt(window_square * needle_square);
}

} // namespace larkspire::test_images
