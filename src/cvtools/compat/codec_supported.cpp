/*
 * Answers what an encoder accepts by handing out the codec record's own array for the requested
 * kind, without copying it. The switch pairs each array with the end test that suits its element
 * type, and count_until applies that test to get the length. Both outputs are reset before any
 * check, so an error leaves a null list and a count of 0.
 */
#include "cvtools/compat/codec_supported.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

// A null list counts as 0. Any other must contain its end marker, since nothing else bounds the
// loop: {48000, 44100, 0} gives 2.
template <typename T, typename IsEnd>
int count_until(const T* list, IsEnd is_end) {
    int n = 0;
    if (list)
        while (!is_end(list[n])) n++;
    return n;
}

}  // namespace

int cv_codec_supported(const AVCodecContext* avctx, const AVCodec* codec, CvCodecConfig config,
                       const void** out_configs, int* out_num) {
    *out_configs = nullptr;
    if (out_num)
        *out_num = 0;
    // An explicit codec takes precedence over the one in the context.
    if (!codec && avctx)
        codec = avctx->codec;
    if (!codec || !av_codec_is_encoder(codec))
        return AVERROR(EINVAL);

    int n = 0;
    switch (config) {
    case CV_CODEC_CONFIG_PIX_FORMAT:
        *out_configs = codec->pix_fmts;
        n = count_until(codec->pix_fmts, [](AVPixelFormat f) { return f == AV_PIX_FMT_NONE; });
        break;
    case CV_CODEC_CONFIG_FRAME_RATE:
        *out_configs = codec->supported_framerates;
        n = count_until(codec->supported_framerates, [](AVRational r) { return r.num == 0 && r.den == 0; });
        break;
    case CV_CODEC_CONFIG_SAMPLE_RATE:
        *out_configs = codec->supported_samplerates;
        n = count_until(codec->supported_samplerates, [](int r) { return r == 0; });
        break;
    case CV_CODEC_CONFIG_SAMPLE_FORMAT:
        *out_configs = codec->sample_fmts;
        n = count_until(codec->sample_fmts, [](AVSampleFormat f) { return f == AV_SAMPLE_FMT_NONE; });
        break;
    case CV_CODEC_CONFIG_CHANNEL_LAYOUT:
        *out_configs = codec->ch_layouts;
        n = count_until(codec->ch_layouts, [](const AVChannelLayout& l) { return l.nb_channels == 0; });
        break;
    case CV_CODEC_CONFIG_COLOR_RANGE:
    case CV_CODEC_CONFIG_COLOR_SPACE:
    case CV_CODEC_CONFIG_ALPHA_MODE:
    case CV_CODEC_CONFIG_CHROMA_LOCATION:
        // Not known to the installed libavcodec: anything.
        break;
    default: return AVERROR(EINVAL);
    }
    if (out_num)
        *out_num = *out_configs ? n : 0;
    return 0;
}
