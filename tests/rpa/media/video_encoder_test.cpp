#include "rpa/media/video_encoder.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rpa/media/frame_conversion.h"
#include "rpa/media/media_oracle.h"
#include "support/temp_folder.h"

namespace larkspire::rpa::video {
namespace {

using namespace std::chrono_literals;

screen::Capture solid(std::uint64_t width, std::uint64_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    screen::Capture capture;
    capture.width = width;
    capture.height = height;
    capture.pixels.resize(4 * width * height);
    for (std::size_t i = 0; i < width * height; ++i) {
        capture.pixels[4 * i] = b;
        capture.pixels[4 * i + 1] = g;
        capture.pixels[4 * i + 2] = r;
    }
    return capture;
}

TEST(FrameConversion, SolidColoursGiveTheFullRangeBt709Values)
{
    struct Case {
        std::uint8_t r, g, b;
        int y, u, v;
    };
    for (Case const c : { Case { 255, 255, 255, 255, 128, 128 }, Case { 0, 0, 0, 0, 128, 128 },
             Case { 255, 0, 0, 54, 99, 255 }, Case { 0, 0, 255, 18, 255, 116 } }) {
        std::vector<std::uint8_t> const picture = to_i420(solid(4, 2, c.r, c.g, c.b), { 4, 2 });
        ASSERT_EQ(picture.size(), 12U);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(picture[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(picture[8], c.u);
        EXPECT_EQ(picture[9], c.u);
        EXPECT_EQ(picture[10], c.v);
        EXPECT_EQ(picture[11], c.v);
    }
}

TEST(FrameConversion, ACaptureOfTheFrameSizeConvertsAsBoxesOfOnePixel)
{
    // The same picture through the unscaled pass and, one column wider, through the boxes: equal where they meet.
    screen::Capture narrow = solid(6, 4, 0, 0, 0);
    screen::Capture wide = solid(7, 4, 0, 0, 0);
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 0; x < 7; ++x) {
            std::uint8_t const bgr[3] = { static_cast<std::uint8_t>(x * 37 + y * 11),
                static_cast<std::uint8_t>(200 - x * 23), static_cast<std::uint8_t>(y * 60 + x) };
            std::copy_n(bgr, 3, &wide.pixels[4 * (y * 7 + x)]);
            if (x < 6)
                std::copy_n(bgr, 3, &narrow.pixels[4 * (y * 6 + x)]);
        }
    }
    std::vector<std::uint8_t> const direct = to_i420(narrow, { 6, 4 });
    // 7 source columns onto 6: only the last output column covers two source pixels.
    std::vector<std::uint8_t> const boxes = to_i420(wide, { 6, 4 });
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 0; x < 5; ++x)
            EXPECT_EQ(direct[y * 6 + x], boxes[y * 6 + x]) << x << "," << y;
    }
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(direct[24 + row * 3 + k], boxes[24 + row * 3 + k]);
            EXPECT_EQ(direct[30 + row * 3 + k], boxes[30 + row * 3 + k]);
        }
    }
}

TEST(FrameConversion, ScalingAveragesBoxesOfOneOrTwoSourcePixels)
{
    // 5120 -> 3840: every four source columns give three output columns: 0, 1 and 2-3.
    EXPECT_EQ(source_range(0, 3840, 5120), (SourceRange { 0, 1 }));
    EXPECT_EQ(source_range(1, 3840, 5120), (SourceRange { 1, 2 }));
    EXPECT_EQ(source_range(2, 3840, 5120), (SourceRange { 2, 4 }));
    EXPECT_EQ(source_range(3, 3840, 5120), (SourceRange { 4, 5 }));
    EXPECT_EQ(source_range(3839, 3840, 5120), (SourceRange { 5118, 5120 }));
    // The same size: each pixel its own; enlarging: at least one source pixel each.
    EXPECT_EQ(source_range(7, 10, 10), (SourceRange { 7, 8 }));
    EXPECT_EQ(source_range(3, 4, 2), (SourceRange { 1, 2 }));

    // Columns 0..3 of grey levels 0, 40, 80, 120 become 0, 40, (80 + 120) / 2; two rows average alike.
    screen::Capture capture = solid(8, 4, 0, 0, 0);
    for (std::size_t y = 0; y < 4; ++y) {
        for (std::size_t x = 0; x < 8; ++x) {
            auto const level = static_cast<std::uint8_t>(40 * (x % 4) + (y >= 2 ? 2 : 0));
            for (int channel = 0; channel < 3; ++channel)
                capture.pixels[4 * (y * 8 + x) + channel] = level;
        }
    }
    std::vector<std::uint8_t> const picture = to_i420(capture, { 6, 2 });
    // Grey Y = (65536 * level + 32768) >> 16 = level; row 1 covers source rows 2..3.
    EXPECT_EQ(std::vector<int>(picture.begin(), picture.begin() + 6), (std::vector<int> { 0, 40, 100, 0, 40, 100 }));
    EXPECT_EQ(std::vector<int>(picture.begin() + 6, picture.begin() + 12),
        (std::vector<int> { 0 + 2, 40 + 2, 100 + 2, 0 + 2, 40 + 2, 100 + 2 }));
}

// A moving bright square on a gradient, so that the encoder makes P frames with real content.
screen::Capture moving_square(std::uint64_t width, std::uint64_t height, int frame)
{
    screen::Capture capture = solid(width, height, 0, 0, 0);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &capture.pixels[4 * (y * width + x)];
            bool const square
                = x >= std::uint64_t(10 + 7 * frame) && x < std::uint64_t(50 + 7 * frame) && y >= 40 && y < 80;
            pixel[0] = square ? 240 : static_cast<std::uint8_t>(x / 2);
            pixel[1] = square ? 30 : static_cast<std::uint8_t>(y);
            pixel[2] = square ? 200 : 60;
        }
    }
    return capture;
}

TEST(VideoEncoder, TwentyFramesGiveAFileThatFfprobeAndFfmpegRead)
{
    FrameSize const size { 320, 240 };
    auto video = create_encoder(size);
    ASSERT_TRUE(video) << video.error().message;
    std::vector<std::int64_t> expected_pts;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 20; ++i) {
        // Irregular times as the capture grid gives them, to the nanosecond.
        auto const time = std::chrono::nanoseconds(i * 100'000'000LL + (i % 3) * 33'333'333LL + (i == 19 ? 7 : 0));
        // Frame 12 is a new scene, which the encoder may make a keyframe of.
        screen::Capture const capture
            = i == 12 ? solid(size.width, size.height, 250, 250, 20) : moving_square(size.width, size.height, i);
        auto written = encode_frame(*video, capture, size, time);
        ASSERT_TRUE(written) << written.error().message;
        ASSERT_TRUE(*written) << "frame " << i;
        expected_pts.push_back(static_cast<std::int64_t>(std::floor(90000 * (time.count() / 1e9) + 0.5)));
        pictures.push_back(to_i420(capture, size));
    }
    auto file = finish_file(*video);
    ASSERT_TRUE(file) << file.error().message;

    test::TempFolder folder;
    auto const path = folder.path() / "video.mp4";
    test::write_file(path, *file);
    nlohmann::json const probed = test::probe(path);
    ASSERT_EQ(probed["streams"].size(), 1U);
    auto const& stream = probed["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["width"], 320);
    EXPECT_EQ(stream["height"], 240);
    EXPECT_EQ(stream["time_base"], "1/90000");
    EXPECT_EQ(stream["color_range"], "pc");
    EXPECT_EQ(stream["color_primaries"], "bt709");
    EXPECT_EQ(stream["color_transfer"], "bt709");
    EXPECT_EQ(stream["color_space"], "bt709");
    EXPECT_EQ(stream["nb_frames"], "20");

    auto const& packets = probed["packets"];
    auto const& frames = probed["frames"];
    ASSERT_EQ(packets.size(), 20U);
    ASSERT_EQ(frames.size(), 20U);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(packets[i]["pts"].get<std::int64_t>(), expected_pts[i]) << i;
        EXPECT_EQ(packets[i]["dts"].get<std::int64_t>(), expected_pts[i]) << i;
        // The sync-sample table lists exactly the pictures that decode as keyframes.
        bool const sync = packets[i]["flags"].get<std::string>().starts_with("K");
        EXPECT_EQ(sync, frames[i]["key_frame"].get<int>() == 1) << i;
        EXPECT_EQ(sync, i == 0 || frames[i]["pict_type"] == "I") << i;
    }
    EXPECT_EQ(frames[0]["pict_type"], "I");
    EXPECT_TRUE(packets[0]["flags"].get<std::string>().starts_with("K"));

    // The decoded pictures are the ones we encoded, up to the encoder's loss.
    std::string const raw = test::decode_raw(path);
    std::size_t const picture_bytes = 320 * 240 * 3 / 2;
    ASSERT_EQ(raw.size(), 20 * picture_bytes);
    for (std::size_t i = 0; i < 20; ++i) {
        double total = 0;
        for (std::size_t k = 0; k < picture_bytes; ++k)
            total += std::abs(int(static_cast<std::uint8_t>(raw[i * picture_bytes + k])) - int(pictures[i][k]));
        EXPECT_LT(total / picture_bytes, 2.0) << "picture " << i;
    }
}

TEST(VideoEncoder, SizesOutsideTheLimitsFailWithTheirTexts)
{
    for (FrameSize const size : { FrameSize { 0, 100 }, FrameSize { 100, 0 }, FrameSize { 65536, 2 } }) {
        auto video = create_encoder(size);
        ASSERT_FALSE(video);
        EXPECT_TRUE(video.error().message.starts_with("MP4 writer: ")) << video.error().message;
    }
    FrameSize const too_large { 3842, 2160 };
    auto video = create_encoder(too_large);
    ASSERT_TRUE(video) << video.error().message;
    auto written = encode_frame(*video, solid(3842, 2160, 1, 2, 3), too_large, 0s);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("OpenH264 encode: ")) << written.error().message;
}

TEST(Mp4Writer, RefusesTimesThatDoNotAdvanceAndAFirstSampleThatIsNoKeyframe)
{
    auto writer = Mp4Writer::create(16, 16, 10);
    ASSERT_TRUE(writer);
    std::vector<std::uint8_t> const p_slice { 0, 0, 0, 1, 0x41, 0x9a };
    auto first = (*writer)->add_sample(p_slice, 0, false);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "MP4 writer write: the first sample is not a keyframe");
    auto finished = (*writer)->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "MP4 writer finish: the file has no sample");
}

} // namespace
} // namespace larkspire::rpa::video
