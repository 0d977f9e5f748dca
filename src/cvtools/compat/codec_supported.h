// The configurations an encoder accepts (pixel formats, frame rates, sample
// rates, sample formats, channel layouts, colour ranges, colour spaces, alpha
// modes, chroma locations), in the form newer libavcodec answers the query:
// a list terminated by its none value, or null when anything is accepted.
// The installed libavcodec keeps the first five in the codec record and
// knows nothing of the others, for which the answer is always "anything".
//
// Used by the output side to fill the lists of OutputFilterSetup.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

enum CvCodecConfig : int {
    CV_CODEC_CONFIG_PIX_FORMAT = 0,       // enum AVPixelFormat, terminated by AV_PIX_FMT_NONE
    CV_CODEC_CONFIG_FRAME_RATE = 1,       // AVRational, terminated by {0, 0}
    CV_CODEC_CONFIG_SAMPLE_RATE = 2,      // int, terminated by 0
    CV_CODEC_CONFIG_SAMPLE_FORMAT = 3,    // enum AVSampleFormat, terminated by AV_SAMPLE_FMT_NONE
    CV_CODEC_CONFIG_CHANNEL_LAYOUT = 4,   // AVChannelLayout, terminated by a zeroed layout
    CV_CODEC_CONFIG_COLOR_RANGE = 5,      // enum AVColorRange, terminated by AVCOL_RANGE_UNSPECIFIED
    CV_CODEC_CONFIG_COLOR_SPACE = 6,      // enum AVColorSpace, terminated by AVCOL_SPC_UNSPECIFIED
    CV_CODEC_CONFIG_ALPHA_MODE = 7,       // int, terminated by 0
    CV_CODEC_CONFIG_CHROMA_LOCATION = 8,  // enum AVChromaLocation, terminated by AVCHROMA_LOC_UNSPECIFIED
};

// *out_configs = the codec's list for that kind (static storage of the
// library, not to be freed) or null for "anything"; *out_num (may be null)
// = the number of entries before the terminator (0 with null). avctx may be
// null. 0; AVERROR(EINVAL) for a codec that is not an encoder or a kind out
// of range.
[[nodiscard]] int cv_codec_supported(const AVCodecContext* avctx, const AVCodec* codec, CvCodecConfig config,
                                     const void** out_configs, int* out_num);
