#include "rpa/media/mp4_writer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace larkspire::rpa::video {

namespace {

constexpr int time_scale = 90000;
constexpr int io_buffer_bytes = 1 << 16;

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::unexpected<Error> writer_error(std::string_view step, std::string_view text)
{
    return error_text(fmt::format("{}{}: {}", mp4_writer_name, step, text));
}

// The file grows in memory; the muxer seeks back to fill in sizes.
struct MemoryFile {
    std::string bytes;
    std::size_t position = 0;
};

int write_bytes(void* opaque, std::uint8_t* buffer, int size)
{
    auto& file = *static_cast<MemoryFile*>(opaque);
    std::size_t const end = file.position + static_cast<std::size_t>(size);
    if (end > file.bytes.size())
        file.bytes.resize(end);
    std::memcpy(file.bytes.data() + file.position, buffer, static_cast<std::size_t>(size));
    file.position = end;
    return size;
}

std::int64_t seek_bytes(void* opaque, std::int64_t offset, int whence)
{
    auto& file = *static_cast<MemoryFile*>(opaque);
    auto const size = static_cast<std::int64_t>(file.bytes.size());
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size;
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<std::int64_t>(file.position) + offset;
        break;
    case SEEK_END:
        target = size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    file.position = static_cast<std::size_t>(target);
    return target;
}

// The SPS and PPS NAL units of an Annex B access unit, each after a 4-byte start code.
std::vector<std::uint8_t> parameter_sets(std::span<std::uint8_t const> unit)
{
    std::vector<std::uint8_t> sets;
    std::size_t i = 0;
    auto next_start = [&](std::size_t from) {
        for (std::size_t k = from; k + 3 <= unit.size(); ++k) {
            if (unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 1)
                return k;
        }
        return unit.size();
    };
    i = next_start(0);
    while (i < unit.size()) {
        std::size_t const begin = i + 3;
        std::size_t end = next_start(begin);
        std::size_t const next = end;
        while (end > begin && unit[end - 1] == 0) // The zero before a 4-byte start code.
            --end;
        if (begin < end) {
            int const type = unit[begin] & 0x1f;
            if (type == 7 || type == 8) {
                sets.insert(sets.end(), { 0, 0, 0, 1 });
                sets.insert(sets.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
                    unit.begin() + static_cast<std::ptrdiff_t>(end));
            }
        }
        i = next;
    }
    return sets;
}

} // namespace

struct Mp4Writer::State {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t sample_ticks = 0; // The nominal length of a sample.
    MemoryFile file;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    bool header_written = false;
    bool finished = false;
    std::int64_t last_ticks = -1;

    ~State()
    {
        if (format == nullptr)
            return;
        if (format->pb != nullptr) {
            av_freep(&format->pb->buffer);
            avio_context_free(&format->pb);
        }
        avformat_free_context(format);
    }
};

Mp4Writer::Mp4Writer(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Mp4Writer::~Mp4Writer() = default;

Result<std::unique_ptr<Mp4Writer>> Mp4Writer::create(std::uint32_t width, std::uint32_t height, double frame_rate)
{
    if (width < 1 || width > 65535 || height < 1 || height > 65535)
        return writer_error("", fmt::format("the frame size {}x{} is outside 1 to 65535", width, height));
    if (!(frame_rate > 0))
        return writer_error("", "the frame rate must be above 0");
    auto state = std::make_unique<State>();
    state->width = width;
    state->height = height;
    state->sample_ticks = std::llround(time_scale / frame_rate);
    if (int const code = avformat_alloc_output_context2(&state->format, nullptr, "mp4", nullptr); code < 0)
        return writer_error("", av_text(code));
    state->format->flags |= AVFMT_FLAG_BITEXACT; // No library version in the file.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_bytes));
    if (buffer == nullptr)
        return writer_error("", "out of memory");
    state->format->pb = avio_alloc_context(buffer, io_buffer_bytes, 1, &state->file, nullptr, write_bytes, seek_bytes);
    if (state->format->pb == nullptr) {
        av_free(buffer);
        return writer_error("", "out of memory");
    }
    state->stream = avformat_new_stream(state->format, nullptr);
    if (state->stream == nullptr)
        return writer_error("", "out of memory");
    AVCodecParameters& codec = *state->stream->codecpar;
    codec.codec_type = AVMEDIA_TYPE_VIDEO;
    codec.codec_id = AV_CODEC_ID_H264;
    codec.width = static_cast<int>(width);
    codec.height = static_cast<int>(height);
    // What the stream's own VUI says: BT.709 in full range.
    codec.color_range = AVCOL_RANGE_JPEG;
    codec.color_primaries = AVCOL_PRI_BT709;
    codec.color_trc = AVCOL_TRC_BT709;
    codec.color_space = AVCOL_SPC_BT709;
    state->stream->time_base = AVRational { 1, time_scale };
    state->stream->avg_frame_rate = av_d2q(frame_rate, 1000);
    return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(state)));
}

Result<> Mp4Writer::add_sample(std::span<std::uint8_t const> annex_b, double seconds, bool keyframe)
{
    State& s = *m_state;
    if (s.finished)
        return writer_error(" write", "the file is finished");
    if (annex_b.empty())
        return writer_error(" write", "the sample is empty");
    if (!(seconds >= 0) || seconds > 1e9)
        return writer_error(" write", fmt::format("the time {} is out of range", seconds));
    auto const ticks = static_cast<std::int64_t>(std::floor(time_scale * seconds + 0.5));
    if (ticks <= s.last_ticks)
        return writer_error(" write", fmt::format("the time {} is not after the last sample's", seconds));
    if (!s.header_written) {
        if (!keyframe)
            return writer_error(" write", "the first sample is not a keyframe");
        std::vector<std::uint8_t> sets = parameter_sets(annex_b);
        if (sets.empty())
            return writer_error(" write", "the first keyframe has no SPS and PPS");
        AVCodecParameters& codec = *s.stream->codecpar;
        codec.extradata = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (codec.extradata == nullptr)
            return writer_error(" write", "out of memory");
        std::memcpy(codec.extradata, sets.data(), sets.size());
        codec.extradata_size = static_cast<int>(sets.size());
        if (int const code = avformat_write_header(s.format, nullptr); code < 0)
            return writer_error(" write", av_text(code));
        s.header_written = true;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr)
        return writer_error(" write", "out of memory");
    if (int const code = av_new_packet(packet, static_cast<int>(annex_b.size())); code < 0) {
        av_packet_free(&packet);
        return writer_error(" write", av_text(code));
    }
    std::memcpy(packet->data, annex_b.data(), annex_b.size());
    AVRational const ours { 1, time_scale };
    packet->pts = av_rescale_q(ticks, ours, s.stream->time_base);
    packet->dts = packet->pts;
    // Only the last sample's length stays in the file; the others run to the next sample.
    packet->duration = av_rescale_q(s.sample_ticks, ours, s.stream->time_base);
    packet->stream_index = s.stream->index;
    if (keyframe)
        packet->flags |= AV_PKT_FLAG_KEY;
    int const code = av_write_frame(s.format, packet);
    av_packet_free(&packet);
    if (code < 0)
        return writer_error(" write", av_text(code));
    s.last_ticks = ticks;
    return {};
}

Result<std::string> Mp4Writer::finish()
{
    State& s = *m_state;
    if (s.finished)
        return writer_error(" finish", "the file is finished already");
    if (!s.header_written)
        return writer_error(" finish", "the file has no sample");
    s.finished = true;
    if (int const code = av_write_trailer(s.format); code < 0)
        return writer_error(" finish", av_text(code));
    avio_flush(s.format->pb);
    if (s.format->pb->error < 0)
        return writer_error(" finish", av_text(s.format->pb->error));
    return std::move(s.file.bytes);
}

} // namespace larkspire::rpa::video
