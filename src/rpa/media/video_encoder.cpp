#include "rpa/media/video_encoder.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "base/try.h"

namespace larkspire::rpa::video {

namespace {

constexpr int bit_rate = 6'000'000;
constexpr float frame_rate = 10.0F;

std::unexpected<Error> encode_error(std::string_view text)
{
    return error_text(fmt::format("OpenH264 encode: {}", text));
}

} // namespace

struct H264Encoder::State {
    ISVCEncoder* encoder = nullptr;
    std::optional<FrameSize> initialised;

    ~State()
    {
        if (encoder == nullptr)
            return;
        if (initialised)
            encoder->Uninitialize();
        WelsDestroySVCEncoder(encoder);
    }

    Result<> initialise(FrameSize size)
    {
        if (std::max(size.width, size.height) > 3840 || std::min(size.width, size.height) > 2160)
            return encode_error(fmt::format("the frame {}x{} is larger than 3840x2160", size.width, size.height));
        SEncParamExt params {};
        if (int const code = encoder->GetDefaultParams(&params); code != 0)
            return encode_error(fmt::format("GetDefaultParams returned {}", code));
        params.iUsageType = SCREEN_CONTENT_REAL_TIME;
        params.iPicWidth = static_cast<int>(size.width);
        params.iPicHeight = static_cast<int>(size.height);
        params.iTargetBitrate = bit_rate;
        params.iRCMode = RC_BITRATE_MODE;
        params.fMaxFrameRate = frame_rate;
        params.iTemporalLayerNum = 1;
        params.iSpatialLayerNum = 1;
        SSpatialLayerConfig& layer = params.sSpatialLayers[0];
        layer.iVideoWidth = params.iPicWidth;
        layer.iVideoHeight = params.iPicHeight;
        layer.fFrameRate = frame_rate;
        layer.iSpatialBitrate = bit_rate;
        layer.iMaxSpatialBitrate = bit_rate;
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        layer.sSliceArgument.uiSliceNum = 1;
        layer.bVideoSignalTypePresent = true;
        layer.bFullRange = true;
        layer.bColorDescriptionPresent = true;
        layer.uiColorPrimaries = 1;
        layer.uiTransferCharacteristics = 1;
        layer.uiColorMatrix = 1;
        params.iComplexityMode = MEDIUM_COMPLEXITY;
        params.uiIntraPeriod = 0;
        params.eSpsPpsIdStrategy = CONSTANT_ID;
        params.bEnableFrameSkip = false;
        params.iMaxQp = 51;
        params.iMinQp = 0;
        params.bEnableLongTermReference = false;
        params.iLtrMarkPeriod = 30;
        params.iMultipleThreadIdc = 0;
        params.iLoopFilterDisableIdc = 0;
        params.bEnableDenoise = false;
        // OpenH264 warns that this does not suit screen content; the recording asks for it all the same.
        params.bEnableBackgroundDetection = true;
        params.bEnableAdaptiveQuant = true;
        params.bEnableSceneChangeDetect = true;
        if (int const code = encoder->InitializeExt(&params); code != 0)
            return encode_error(fmt::format("InitializeExt returned {}", code));
        initialised = size;
        int trace_level = 0;
        encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
        int format = videoFormatI420;
        encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        return {};
    }
};

H264Encoder::H264Encoder(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

H264Encoder::~H264Encoder() = default;

Result<std::unique_ptr<H264Encoder>> H264Encoder::create()
{
    auto state = std::make_unique<State>();
    if (int const code = WelsCreateSVCEncoder(&state->encoder); code != 0 || state->encoder == nullptr) {
        state->encoder = nullptr;
        return error_text(fmt::format("OpenH264: WelsCreateSVCEncoder returned {}", code));
    }
    return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(state)));
}

Result<H264Encoder::Output> H264Encoder::encode(
    std::vector<std::uint8_t> const& i420, FrameSize size, std::chrono::milliseconds time)
{
    State& s = *m_state;
    if (s.initialised != size) {
        if (s.initialised) {
            s.encoder->Uninitialize();
            s.initialised.reset();
        }
        TRY(s.initialise(size));
    }
    if (i420.size() < std::size_t { size.width } * size.height * 3 / 2)
        return encode_error("the picture is smaller than its frame");
    SSourcePicture picture {};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(size.width);
    picture.iPicHeight = static_cast<int>(size.height);
    picture.iStride[0] = static_cast<int>(size.width);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(size.width / 2);
    auto* planes = const_cast<unsigned char*>(i420.data()); // OpenH264 only reads the picture.
    picture.pData[0] = planes;
    picture.pData[1] = planes + std::size_t { size.width } * size.height;
    picture.pData[2] = picture.pData[1] + std::size_t { size.width / 2 } * (size.height / 2);
    picture.uiTimeStamp = time.count();
    SFrameBSInfo info {};
    if (int const code = s.encoder->EncodeFrame(&picture, &info); code != 0)
        return encode_error(fmt::format("EncodeFrame returned {}", code));

    Output output;
    switch (info.eFrameType) {
    case videoFrameTypeIDR:
    case videoFrameTypeI:
        output.keyframe = true;
        break;
    case videoFrameTypeP:
    case videoFrameTypeIPMixed:
        break;
    default:
        return output;
    }
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        SLayerBSInfo const& bits = info.sLayerInfo[layer];
        std::size_t length = 0;
        for (int nal = 0; nal < bits.iNalCount; ++nal)
            length += static_cast<std::size_t>(bits.pNalLengthInByte[nal]);
        output.annex_b.append(reinterpret_cast<char const*>(bits.pBsBuf), length);
    }
    return output;
}

Result<VideoEncoder> create_encoder(FrameSize size)
{
    auto writer = TRY(Mp4Writer::create(size.width, size.height, frame_rate));
    auto encoder = TRY(H264Encoder::create());
    return VideoEncoder { std::move(encoder), std::move(writer) };
}

Result<bool> encode_frame(
    VideoEncoder& video, screen::Capture const& capture, FrameSize size, std::chrono::nanoseconds time)
{
    std::vector<std::uint8_t> const picture = to_i420(capture, size);
    auto output
        = TRY(video.encoder->encode(picture, size, std::chrono::duration_cast<std::chrono::milliseconds>(time)));
    if (output.annex_b.empty())
        return false;
    auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(output.annex_b.data()), output.annex_b.size());
    TRY(video.writer->add_sample(bytes, std::chrono::duration<double>(time).count(), output.keyframe));
    return true;
}

Result<std::string> finish_file(VideoEncoder& video)
{
    return video.writer->finish();
}

} // namespace larkspire::rpa::video
