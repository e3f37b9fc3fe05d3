#include "rpa/image/needle_png.h"

#include <memory>
#include <vector>

#include <spng.h>

namespace larkspire::rpa::matching {

namespace {

struct FreeContext {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// Ancillary chunks (profiles, text) may not make the decoder hold more than this.
constexpr std::size_t chunk_limit = std::size_t { 64 } << 20;

std::unexpected<Error> decoder_error(int code)
{
    return error_text(spng_strerror(code));
}

} // namespace

Result<DecodedPng> decode_png_rgb(std::span<std::uint8_t const> png, bool grayscale)
{
    std::unique_ptr<spng_ctx, FreeContext> context(spng_ctx_new(0));
    if (!context)
        return decoder_error(SPNG_EMEM);
    auto* decoder = context.get();
    if (int code = spng_set_chunk_limits(decoder, chunk_limit, chunk_limit))
        return decoder_error(code);
    if (int code = spng_set_png_buffer(decoder, png.data(), png.size()))
        return decoder_error(code);
    spng_ihdr header {};
    if (int code = spng_get_ihdr(decoder, &header))
        return decoder_error(code);
    if (header.width > max_png_side || header.height > max_png_side)
        return error_text("The PNG is too large");
    // RGB8 expands palettes and low bit depths, keeps the high byte of 16-bit samples and drops alpha.
    std::size_t size = 0;
    if (int code = spng_decoded_image_size(decoder, SPNG_FMT_RGB8, &size))
        return decoder_error(code);
    if (size > max_png_bytes)
        return error_text("The PNG is too large");

    DecodedPng decoded;
    spng_iccp profile {};
    int const profile_code = spng_get_iccp(decoder, &profile);
    if (profile_code != 0 && profile_code != SPNG_ECHUNKAVAIL)
        return decoder_error(profile_code);
    decoded.has_colour_profile = profile_code == 0;

    std::vector<std::uint8_t> rgb(size);
    if (int code = spng_decode_image(decoder, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0))
        return decoder_error(code);

    auto& image = decoded.image;
    image.width = header.width;
    image.height = header.height;
    if (!grayscale) {
        image.channels = 3;
        image.samples = std::move(rgb);
        return decoded;
    }
    image.channels = 1;
    image.samples.resize(image.width * image.height);
    bool const gray_source
        = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE || header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    for (std::size_t pixel = 0; pixel < image.samples.size(); ++pixel) {
        std::uint32_t const r = rgb[3 * pixel];
        std::uint32_t const g = rgb[3 * pixel + 1];
        std::uint32_t const b = rgb[3 * pixel + 2];
        image.samples[pixel] = gray_source ? static_cast<std::uint8_t>(r)
                                           : static_cast<std::uint8_t>((9798 * r + 19235 * g + 3735 * b + 16384) >> 15);
    }
    return decoded;
}

} // namespace larkspire::rpa::matching
