// Screenshots as the backend takes them: a full PNG (a keyframe), or the pixels that changed since the last
// keyframe as a zlib-compressed list (a delta) when few changed and the list is well below the PNG's size. The
// keyframe state is the screenshot queue's alone; its thread is the only caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rpa/image/screen.h"

namespace larkspire::rpa::upload {

struct CapturedScreenshot {
    std::string execution_id;
    std::string screenshot_id;
    std::string created_at; // Local RFC 3339 with six fractional digits and a numeric offset.
    std::shared_ptr<screen::Capture const> capture;
};

struct KeyframeState {
    std::optional<std::string> execution_id;
    std::optional<std::string> keyframe_id;
    std::shared_ptr<screen::Capture const> keyframe;
    std::uint32_t deltas_since_keyframe = 0;

    void reset() { *this = KeyframeState {}; }
};

// What is sent for one screenshot (content type "image/png" either way).
struct EncodedScreenshot {
    std::string path;
    std::string body;
    bool delta = false;
};

// How hard the encoder compresses: fast for the stream of screenshot uploads, medium for a single image that a
// search waits for.
enum class PngEffort { Fast, Medium };

// 8-bit RGB, not interlaced.
Result<std::string> encode_png(screen::Capture const&, PngEffort = PngEffort::Fast);

// Whether the weighted colour difference 0.299 |dR| + 0.587 |dG| + 0.114 |dB| reaches 2, exactly (in thousandths).
inline bool pixel_changed(std::uint8_t const* a, std::uint8_t const* b)
{
    auto diff = [](std::uint8_t x, std::uint8_t y) { return x > y ? x - y : y - x; };
    // BGRA: blue first.
    return 299 * diff(a[2], b[2]) + 587 * diff(a[1], b[1]) + 114 * diff(a[0], b[0]) >= 2000;
}

// The delta blob before compression: the count, then x, y, red, green, blue of each changed pixel, big-endian.
// "number too large to fit in target type" for a count of 2^32 or more or a coordinate above 65535.
Result<std::string> delta_blob(screen::Capture const& keyframe, screen::Capture const& capture);

// A delta is sent only when its size is below 0.7 of the PNG's.
bool delta_is_small_enough(std::size_t compressed, std::size_t png);

// "computerapp/screenshot/{exec}/{id}?type=full|delta[&prev={keyframe}]&createdAt={percent-encoded}", each id
// as one path segment (backend::path_segment). Every screenshot request is built here.
std::string screenshot_path(std::string_view execution_id, std::string_view screenshot_id,
    std::optional<std::string_view> keyframe_id, std::string_view created_at);

// Chooses keyframe or delta for the screenshot against `state` and updates it, logging each step. An error
// is the text for "{} could not be encoded: {}".
Result<EncodedScreenshot> encode_screenshot(KeyframeState& state, CapturedScreenshot const&);

} // namespace larkspire::rpa::upload
