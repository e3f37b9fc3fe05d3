#include "rpa/media/screenshot_encoding.h"

#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

#include "base/encoding.h"
#include "base/try.h"
#include "logs/log.h"
#include "rpa/engine/backend.h"

namespace larkspire::rpa::upload {

namespace {

constexpr char log_target[] = "larkspire_app_lib::rpa::upload";
constexpr char too_large[] = "number too large to fit in target type";

void put_u16(char*& out, std::uint32_t value)
{
    *out++ = static_cast<char>(value >> 8);
    *out++ = static_cast<char>(value);
}

Result<std::string> compress(std::string const& blob)
{
    uLongf length = compressBound(static_cast<uLong>(blob.size()));
    std::string compressed(length, '\0');
    int const code = compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
        reinterpret_cast<Bytef const*>(blob.data()), static_cast<uLong>(blob.size()), 4);
    if (code != Z_OK)
        return error_text(zError(code));
    compressed.resize(length);
    return compressed;
}

std::string optional_text(std::optional<std::string> const& text)
{
    return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

} // namespace

Result<std::string> encode_png(screen::Capture const& capture, PngEffort effort)
{
    if (capture.width > std::numeric_limits<std::int32_t>::max()
        || capture.height > std::numeric_limits<std::int32_t>::max()
        || capture.pixels.size() < 4 * capture.width * capture.height)
        return error_text("the capture's size does not fit a PNG image");
    std::vector<std::uint8_t> rgb(3 * capture.width * capture.height);
    for (std::size_t i = 0, n = capture.width * capture.height; i < n; ++i) {
        rgb[3 * i] = capture.pixels[4 * i + 2];
        rgb[3 * i + 1] = capture.pixels[4 * i + 1];
        rgb[3 * i + 2] = capture.pixels[4 * i];
    }
    spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
    if (context == nullptr)
        return error_text("out of memory");
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> owned(context, spng_ctx_free);
    spng_set_option(context, SPNG_ENCODE_TO_BUFFER, 1);
    // Fast: deflate level 1 and one filter, the row above, which suits screens (trying every filter on every
    // row took half as long again and gave larger files of desktop pictures). Medium: zlib's default level.
    spng_set_option(context, SPNG_IMG_COMPRESSION_LEVEL, effort == PngEffort::Fast ? 1 : 6);
    spng_set_option(context, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    spng_ihdr header {};
    header.width = static_cast<std::uint32_t>(capture.width);
    header.height = static_cast<std::uint32_t>(capture.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    if (int const code = spng_set_ihdr(context, &header); code != 0)
        return error_text(spng_strerror(code));
    if (int const code = spng_encode_image(context, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
        code != 0)
        return error_text(spng_strerror(code));
    std::size_t length = 0;
    int code = 0;
    void* buffer = spng_get_png_buffer(context, &length, &code);
    if (buffer == nullptr)
        return error_text(spng_strerror(code));
    std::string png(static_cast<char const*>(buffer), length);
    std::free(buffer);
    return png;
}

Result<std::string> delta_blob(screen::Capture const& keyframe, screen::Capture const& capture)
{
    std::size_t const n = std::min(keyframe.width * keyframe.height, capture.width * capture.height);
    std::vector<std::uint8_t> changed(n);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        changed[i] = pixel_changed(&keyframe.pixels[4 * i], &capture.pixels[4 * i]) ? 1 : 0;
        count += changed[i];
    }
    if (count > std::numeric_limits<std::uint32_t>::max())
        return error_text(too_large);
    std::string blob(4 + 7 * count, '\0');
    char* out = blob.data();
    put_u16(out, static_cast<std::uint32_t>(count >> 16));
    put_u16(out, static_cast<std::uint32_t>(count & 0xffff));
    for (std::size_t i = 0; i < n; ++i) {
        if (!changed[i])
            continue;
        std::uint64_t const x = i % capture.width;
        std::uint64_t const y = i / capture.width;
        if (x > 65535 || y > 65535)
            return error_text(too_large);
        put_u16(out, static_cast<std::uint32_t>(x));
        put_u16(out, static_cast<std::uint32_t>(y));
        *out++ = static_cast<char>(capture.pixels[4 * i + 2]);
        *out++ = static_cast<char>(capture.pixels[4 * i + 1]);
        *out++ = static_cast<char>(capture.pixels[4 * i]);
    }
    return blob;
}

bool delta_is_small_enough(std::size_t compressed, std::size_t png)
{
    double const ratio = png == 0 ? static_cast<double>(compressed) : static_cast<double>(compressed) / png;
    return ratio < 0.7;
}

std::string screenshot_path(std::string_view execution_id, std::string_view screenshot_id,
    std::optional<std::string_view> keyframe_id, std::string_view created_at)
{
    // The ids come from the backend's execution and could hold a "/", "?" or ".." that would change the request.
    std::string path = fmt::format("computerapp/screenshot/{}/{}?type={}", backend::path_segment(execution_id),
        backend::path_segment(screenshot_id), keyframe_id ? "delta" : "full");
    if (keyframe_id)
        path += fmt::format("&prev={}", backend::path_segment(*keyframe_id));
    path += fmt::format("&createdAt={}", percent_encode(created_at, "/"));
    return path;
}

Result<EncodedScreenshot> encode_screenshot(KeyframeState& state, CapturedScreenshot const& shot)
{
    screen::Capture const& capture = *shot.capture;
    std::string png = TRY(encode_png(capture));
    std::string_view const id = shot.screenshot_id;
    auto keyframe = [&] {
        state.keyframe_id = shot.screenshot_id;
        state.keyframe = shot.capture;
        state.deltas_since_keyframe = 0;
        return EncodedScreenshot { screenshot_path(shot.execution_id, id, std::nullopt, shot.created_at),
            std::move(png), false };
    };

    if (state.execution_id != shot.execution_id) {
        LOG_DEBUG(log_target, "Execution changed from {} to {}, resetting keyframe", optional_text(state.execution_id),
            shot.execution_id);
        state.reset();
        state.execution_id = shot.execution_id;
        LOG_DEBUG(log_target, "Screenshot {} sending as keyframe", id);
        return keyframe();
    }
    // A retried keyframe goes out whole again: the backend may never have received it, and a delta against
    // itself could not be rebuilt.
    if (!state.keyframe || state.deltas_since_keyframe > 9 || state.keyframe->width != capture.width
        || state.keyframe->height != capture.height || state.keyframe_id == shot.screenshot_id) {
        LOG_DEBUG(log_target, "Screenshot {} sending as keyframe", id);
        return keyframe();
    }

    LOG_DEBUG(log_target, "Screenshot {} computing delta from keyframe {}", id, *state.keyframe_id);
    std::string const blob = TRY(delta_blob(*state.keyframe, capture));
    std::size_t const n = std::min(state.keyframe->width * state.keyframe->height, capture.width * capture.height);
    std::uint64_t const changed = (blob.size() - 4) / 7;
    double const ratio = static_cast<double>(changed) / static_cast<double>(n == 0 ? 1 : n);
    LOG_DEBUG(log_target, "Screenshot {} finished computing delta, changed pixels: {:.2f}%", id, ratio * 100);
    if (ratio > 0.5) {
        LOG_DEBUG(log_target,
            "Screenshot {} change percentage {:.2f}% too high, skipping encoding and sending as new keyframe", id,
            ratio * 100);
        return keyframe();
    }
    std::string compressed = TRY(compress(blob));
    double const size_ratio = png.empty() ? static_cast<double>(compressed.size())
                                          : static_cast<double>(compressed.size()) / static_cast<double>(png.size());
    LOG_DEBUG(
        log_target, "Screenshot {} delta size ratio: {:.2f} ({} / {})", id, size_ratio, compressed.size(), png.size());
    if (!delta_is_small_enough(compressed.size(), png.size())) {
        LOG_DEBUG(log_target, "Screenshot {} delta size too large, sending as new keyframe", id);
        return keyframe();
    }
    ++state.deltas_since_keyframe;
    LOG_INFO(log_target, "Screenshot {} sending as delta (saved {:.1f}%)", id, (1 - size_ratio) * 100);
    return EncodedScreenshot { screenshot_path(shot.execution_id, id, *state.keyframe_id, shot.created_at),
        std::move(compressed), true };
}

} // namespace larkspire::rpa::upload
