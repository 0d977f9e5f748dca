// Containers with hand-made streams for specifier and lookup tests: no file
// is read, the streams carry just the fields the matching looks at.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "cvtools/compat/av_owners.h"

namespace cmdtest {

struct StreamSetup {
    AVMediaType type;
    int id;
    int disposition;
    const char* language;  // metadata "language", or null
    const char* title;     // metadata "title", or null
    bool usable;           // the fields that make a video/audio stream usable are set
};

inline AVStream* add_stream(AVFormatContext* s, const StreamSetup& c) {
    AVStream* st = avformat_new_stream(s, nullptr);
    if (!st)
        return nullptr;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = c.type;
    st->id = c.id;
    st->disposition = c.disposition;
    if (c.language)
        av_dict_set(&st->metadata, "language", c.language, 0);
    if (c.title)
        av_dict_set(&st->metadata, "title", c.title, 0);
    if (c.type == AVMEDIA_TYPE_VIDEO) {
        par->format = c.usable ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NONE;
        par->width = c.usable ? 320 : 0;
        par->height = c.usable ? 240 : 0;
    } else if (c.type == AVMEDIA_TYPE_AUDIO) {
        par->format = c.usable ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_NONE;
        par->sample_rate = c.usable ? 44100 : 0;
        if (c.usable)
            av_channel_layout_default(&par->ch_layout, 2);
    }
    return st;
}

// An empty container; output containers get a muxer so that option helpers
// see the encoding direction.
inline cv::OutputFormatContextPtr make_container(bool output) {
    cv::OutputFormatContextPtr s(avformat_alloc_context());
    if (s && output)
        s->oformat = av_guess_format("wav", nullptr, nullptr);
    return s;
}

}  // namespace cmdtest
