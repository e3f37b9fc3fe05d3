#include "rpa/media/frame_conversion.h"

#include <algorithm>
#include <array>

namespace larkspire::rpa::video {

namespace {

struct Sums {
    std::int32_t red = 0;
    std::int32_t green = 0;
    std::int32_t blue = 0;
};

std::uint8_t luma(Sums const& pixel)
{
    std::int32_t const y = (13933 * pixel.red + 46871 * pixel.green + 4732 * pixel.blue + 32768) >> 16;
    return static_cast<std::uint8_t>(std::min(y, 255));
}

// Right shifts of negative values floor on every compiler this builds with (C++20 defines it).
std::uint8_t chroma(std::int32_t scaled)
{
    return static_cast<std::uint8_t>(std::clamp(scaled >> 16, -128, 127) + 128);
}

// A capture of the frame's own size: every box is one pixel, so the averages are the pixels themselves.
void convert_unscaled(screen::Capture const& capture, std::size_t w, std::size_t h, std::uint8_t* y_plane,
    std::uint8_t* u_plane, std::uint8_t* v_plane)
{
    std::size_t const stride = 4 * w;
    for (std::size_t y = 0; y < h; y += 2) {
        std::uint8_t const* const top = capture.pixels.data() + y * stride;
        std::uint8_t const* const bottom = top + stride;
        std::uint8_t* const luma_top = y_plane + y * w;
        std::uint8_t* const luma_bottom = luma_top + w;
        for (std::size_t x = 0; x < w; ++x) {
            luma_top[x] = luma({ top[4 * x + 2], top[4 * x + 1], top[4 * x] });
            luma_bottom[x] = luma({ bottom[4 * x + 2], bottom[4 * x + 1], bottom[4 * x] });
        }
        std::uint8_t* const u_row = u_plane + (y / 2) * (w / 2);
        std::uint8_t* const v_row = v_plane + (y / 2) * (w / 2);
        for (std::size_t k = 0; k < w / 2; ++k) {
            std::uint8_t const* const a = top + 8 * k;
            std::uint8_t const* const c = bottom + 8 * k;
            std::int32_t const b = (a[0] + a[4] + c[0] + c[4]) / 4;
            std::int32_t const g = (a[1] + a[5] + c[1] + c[5]) / 4;
            std::int32_t const r = (a[2] + a[6] + c[2] + c[6]) / 4;
            u_row[k] = chroma(32768 * b - 7509 * r - 25259 * g + 32768);
            v_row[k] = chroma(32768 * r - 29763 * g - 3005 * b + 32768);
        }
    }
}

} // namespace

SourceRange source_range(std::uint64_t i, std::uint64_t n, std::uint64_t s)
{
    std::uint64_t const l = i * s / n;
    std::uint64_t const m = (i + 1) * s / n;
    return { std::min(s - 1, l), std::min(s, std::max(l + 1, m)) };
}

std::vector<std::uint8_t> to_i420(screen::Capture const& capture, FrameSize size)
{
    std::size_t const w = size.width;
    std::size_t const h = size.height;
    std::vector<std::uint8_t> picture(w * h * 3 / 2, 0);
    if (w == 0 || h == 0 || capture.width == 0 || capture.height == 0)
        return picture;
    std::uint8_t* const y_plane = picture.data();
    std::uint8_t* const u_plane = y_plane + w * h;
    std::uint8_t* const v_plane = u_plane + (w / 2) * (h / 2);

    if (capture.width == w && capture.height == h && w % 2 == 0 && h % 2 == 0 && capture.pixels.size() >= 4 * w * h) {
        convert_unscaled(capture, w, h, y_plane, u_plane, v_plane);
        return picture;
    }

    std::vector<SourceRange> columns(w);
    for (std::size_t x = 0; x < w; ++x)
        columns[x] = source_range(x, w, capture.width);
    std::array<std::vector<Sums>, 2> rows { std::vector<Sums>(w), std::vector<Sums>(w) };
    std::size_t const stride = 4 * capture.width;

    for (std::size_t y = 0; y < h; ++y) {
        std::vector<Sums>& row = rows[y % 2];
        std::ranges::fill(row, Sums {});
        SourceRange const source_rows = source_range(y, h, capture.height);
        for (std::uint64_t sy = source_rows.first; sy < source_rows.end; ++sy) {
            std::uint8_t const* const line = capture.pixels.data() + sy * stride;
            for (std::size_t x = 0; x < w; ++x) {
                Sums& sums = row[x];
                for (std::uint64_t sx = columns[x].first; sx < columns[x].end; ++sx) {
                    std::uint8_t const* const pixel = line + 4 * sx;
                    sums.blue += pixel[0];
                    sums.green += pixel[1];
                    sums.red += pixel[2];
                }
            }
        }
        std::uint64_t const box_rows = source_rows.end - source_rows.first;
        for (std::size_t x = 0; x < w; ++x) {
            auto const count = static_cast<std::int32_t>(box_rows * (columns[x].end - columns[x].first));
            Sums& sums = row[x];
            if (count > 1)
                sums = { sums.red / count, sums.green / count, sums.blue / count };
            y_plane[y * w + x] = luma(sums);
        }
        if (y % 2 == 0)
            continue;
        std::size_t const chroma_row = y / 2;
        for (std::size_t k = 0; k < w / 2; ++k) {
            Sums const& a = rows[0][2 * k];
            Sums const& b = rows[0][2 * k + 1];
            Sums const& c = rows[1][2 * k];
            Sums const& d = rows[1][2 * k + 1];
            std::int32_t const r = (a.red + b.red + c.red + d.red) / 4;
            std::int32_t const g = (a.green + b.green + c.green + d.green) / 4;
            std::int32_t const bl = (a.blue + b.blue + c.blue + d.blue) / 4;
            u_plane[chroma_row * (w / 2) + k] = chroma(32768 * bl - 7509 * r - 25259 * g + 32768);
            v_plane[chroma_row * (w / 2) + k] = chroma(32768 * r - 29763 * g - 3005 * bl + 32768);
        }
    }
    return picture;
}

} // namespace larkspire::rpa::video
