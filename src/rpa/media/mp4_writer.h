// An MP4 file in memory with one H.264 video track (90 kHz time scale) and nothing else, muxed by libavformat
// from Annex B access units without re-encoding. Every box has its explicit size and moov follows mdat, so a box
// may be appended to the finished bytes. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace larkspire::rpa::video {

// Starts the writer's error texts: "{name}: …", "{name} write: …", "{name} finish: …".
inline constexpr char mp4_writer_name[] = "MP4 writer";

class Mp4Writer {
public:
    // Sides from 1 to 65535; `frame_rate` is the track's nominal rate, which also gives the last sample's length.
    static Result<std::unique_ptr<Mp4Writer>> create(std::uint32_t width, std::uint32_t height, double frame_rate);
    ~Mp4Writer();
    Mp4Writer(Mp4Writer const&) = delete;
    Mp4Writer& operator=(Mp4Writer const&) = delete;

    // One access unit with its start codes at `seconds` (kept as round(90000 x seconds)), later than the last.
    // The first must be a keyframe: its SPS and PPS become the track's codec configuration.
    Result<> add_sample(std::span<std::uint8_t const> annex_b, double seconds, bool keyframe);
    // The whole file; the writer takes no sample afterwards.
    Result<std::string> finish();

private:
    struct State;
    explicit Mp4Writer(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

} // namespace larkspire::rpa::video
