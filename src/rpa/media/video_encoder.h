// The recording's frames as H.264 samples of an MP4 file in memory: each capture scaled and converted
// (frame_conversion.h), encoded by OpenH264 for screen content at 6 Mbit/s in one layer and one slice, and the
// access unit written with its time and keyframe flag. Runs on the thread "rpa video".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "rpa/image/screen.h"
#include "rpa/media/frame_conversion.h"
#include "rpa/media/mp4_writer.h"

namespace larkspire::rpa::video {

// One OpenH264 encoder, initialised at its first frame.
class H264Encoder {
public:
    // "OpenH264: {}" when no encoder can be made.
    static Result<std::unique_ptr<H264Encoder>> create();
    ~H264Encoder();
    H264Encoder(H264Encoder const&) = delete;
    H264Encoder& operator=(H264Encoder const&) = delete;

    struct Output {
        std::string annex_b; // Empty: the encoder skipped the frame.
        bool keyframe = false;
    };
    // "OpenH264 encode: {}" on failure (also for a frame larger than 3840 x 2160 either way round).
    Result<Output> encode(std::vector<std::uint8_t> const& i420, FrameSize, std::chrono::milliseconds time);

private:
    struct State;
    explicit H264Encoder(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

struct VideoEncoder {
    std::unique_ptr<H264Encoder> encoder;
    std::unique_ptr<Mp4Writer> writer;
};

// The encoder and the MP4 writer of one recording at a nominal 10 frames per second.
Result<VideoEncoder> create_encoder(FrameSize);
// True when a sample went into the file; false when the encoder gave nothing for this frame.
Result<bool> encode_frame(VideoEncoder&, screen::Capture const&, FrameSize, std::chrono::nanoseconds time);
Result<std::string> finish_file(VideoEncoder&);

} // namespace larkspire::rpa::video
