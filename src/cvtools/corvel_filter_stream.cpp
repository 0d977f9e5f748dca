// Binding graph inputs to input streams (decoded for the graph) and to
// loopback decoders, and the options a graph input takes from its stream.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_opt.h"

namespace {

// Fills the options of a graph input from its input stream and gives the
// decoder output that will feed it.
int stream_filter_options(InputStream* ist, FilterInput* ifp, int is_simple, const ViewSelector* vs,
                          FilterInputOptions* opts, cv::NodeRef* src) {
    InputFile* f = ist->file;
    int ret = input_stream_use(ist, is_simple ? INPUT_USE_DECODE_FOR_OUTPUT : INPUT_USE_DECODE_FOR_FILTER, vs, src);
    if (ret < 0)
        return ret;
    ret = input_stream_add_filter(ist, ifp);
    if (ret < 0)
        return ret;

    // Parameters held by the InputStream itself win over the container stream's; the latter serve
    // when ist->par is unset.
    const AVCodecParameters* par = ist->par ? ist->par.get() : ist->st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        opts->sub2video_width = par->width;
        opts->sub2video_height = par->height;
        // A subtitle stream without both dimensions borrows a canvas size from the file's video
        // streams. Width and height are maximised separately, so videos of 1920x800 and 1440x1080
        // give 1920x1080, a size neither of them has.
        if (!(opts->sub2video_width && opts->sub2video_height)) {
            for (int j = 0; j < f->nb_streams; j++) {
                const AVCodecParameters* p = f->streams[j]->st->codecpar;
                if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
                    opts->sub2video_width = FFMAX(opts->sub2video_width, p->width);
                    opts->sub2video_height = FFMAX(opts->sub2video_height, p->height);
                }
            }
        }
        // If a dimension is still missing, 720x576 is the floor for both: a stream with width 1000
        // and height 0 in a file without video ends up at 1000x576.
        if (!(opts->sub2video_width && opts->sub2video_height)) {
            opts->sub2video_width = FFMAX(opts->sub2video_width, 720);
            opts->sub2video_height = FFMAX(opts->sub2video_height, 576);
        }
        // One heartbeat packet serves the whole file, so it is allocated for the first subtitle
        // stream bound and then reused.
        if (!f->heartbeat_pkt) {
            f->heartbeat_pkt = cv::make_packet();
            if (!f->heartbeat_pkt)
                return AVERROR(ENOMEM);
        }
        ist->wanted_heartbeat = 1;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A rate set on the stream carries FIN_FORCED_RATE, which makes parameters_from_frame use
        // its inverse as the time base (25/1 gives 1/25). A guessed rate sets no flag, so the
        // frames' own time base is kept.
        if (ist->framerate.num) {
            opts->framerate = ist->framerate;
            opts->flags |= FIN_FORCED_RATE;
        } else {
            opts->framerate = av_guess_frame_rate(f->ctx.get(), ist->st, nullptr);
        }
        // Container cropping side data is not exported by the installed
        // libraries: FIN_CROP is never set.
    }

    // The fallback frame lets send_eof set up an input that ends before it has delivered a frame.
    // Without decoded_params it stays unset, and such an input fails there with
    // AVERROR_INVALIDDATA.
    if (ist->decoded_params) {
        opts->fallback = cv::make_frame();
        if (!opts->fallback)
            return AVERROR(ENOMEM);
        // The parameter frame has no data: copy its properties, never its
        // (absent) buffers.
        ret = av_frame_copy_props(opts->fallback.get(), ist->decoded_params.get());
        if (ret < 0)
            return ret;
        AVFrame* fb = opts->fallback.get();
        const AVFrame* dp = ist->decoded_params.get();
        // av_frame_copy_props leaves out format, dimensions and channel layout, so they are copied
        // field by field.
        fb->format = dp->format;
        fb->width = dp->width;
        fb->height = dp->height;
        fb->sample_rate = dp->sample_rate;
        ret = av_channel_layout_copy(&fb->ch_layout, &dp->ch_layout);
        if (ret < 0)
            return ret;
    }

    // The offset is zero unless copyts keeps the input timestamps. Then it is the file's
    // start_time plus, without start_at_zero, the container's own start: 10 s on a container
    // starting at 1.4 s gives 11400000 us.
    int64_t tsoffset = 0;
    if (copyts) {
        tsoffset = f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time;
        if (!start_at_zero && f->ctx->start_time != AV_NOPTS_VALUE)
            tsoffset += f->ctx->start_time;
    }
    // AV_NOPTS_VALUE stands for no trimming at the start, used when no start time was given or the
    // seek need not be accurate.
    opts->trim_start_us = f->start_time != AV_NOPTS_VALUE && f->accurate_seek ? tsoffset : AV_NOPTS_VALUE;
    opts->trim_end_us = f->recording_time;

    char name[16];
    // The name is "file:stream", such as 1:0, and is duplicated because opts outlives the local
    // buffer.
    snprintf(name, sizeof(name), "%d:%d", f->index, ist->index);
    opts->name.reset(av_strdup(name));
    if (!opts->name)
        return AVERROR(ENOMEM);
    if (ist->autorotate)
        opts->flags |= FIN_ROTATE;
    if (ist->reinit_filters)
        opts->flags |= FIN_REINIT;
    if (ist->drop_changed)
        opts->flags |= FIN_DROP_CHANGED;
    return 0;
}

// The first stream of file that suits a graph input of type and matches the
// specifier.
InputStream* first_matching_stream(InputFile* f, enum AVMediaType type, const StreamSpec* spec) {
    // Streams are tried in file order, and a subtitle stream qualifies for a video input because
    // sub2video can render it. A subtitle stream placed before the video therefore wins when the
    // specifier matches both.
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream* ist = f->streams[i];
        const enum AVMediaType st_type = ist->st->codecpar->codec_type;
        if (st_type != type && !(type == AVMEDIA_TYPE_VIDEO && st_type == AVMEDIA_TYPE_SUBTITLE))
            continue;
        // Only exactly 1 is a match; 0 and negative error codes both move on to the next stream.
        if (stream_spec_match(spec, f->ctx.get(), ist->st, nullptr) == 1)
            return ist;
    }
    return nullptr;
}

}  // namespace

// Checks the media types, lets stream_filter_options attach the stream and fill the options, then
// hands the result to filter_input_bind_source. Labeled and unlabeled inputs both end here. An
// input is bound once: a second attempt trips the assertion.
int filter_input_bind_stream(FilterInput* ifp, InputStream* ist, const ViewSelector* vs) {
    FilterGraph* fg = ifp->graph;
    av_assert0(!ifp->bound);
    // Set before the checks, so a failed attempt uses up the input's single binding too.
    ifp->bound = 1;
    const enum AVMediaType st_type = ist->st->codecpar->codec_type;
    if (ifp->type != st_type && !(ifp->type == AVMEDIA_TYPE_VIDEO && st_type == AVMEDIA_TYPE_SUBTITLE)) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n",
               av_get_media_type_string(st_type), av_get_media_type_string(ifp->type));
        return AVERROR(EINVAL);
    }
    FilterInputOptions opts;
    cv::NodeRef src{};
    int ret = stream_filter_options(ist, ifp, fg->is_simple, vs, &opts, &src);
    if (ret < 0)
        return ret;
    // opts is moved, so its name and fallback frame change owner. The stream's type is passed
    // rather than ifp->type, as the two differ when subtitles feed a video input.
    return filter_input_bind_source(ifp, src, st_type, std::move(opts));
}

// Returns the first stream of exactly this type that is still marked discard, unless the user
// asked to discard it entirely (AVDISCARD_ALL). Subtitles are not offered for a video input here,
// unlike in first_matching_stream. Null when none is left.
InputStream* find_unused_input_stream(enum AVMediaType type) {
    for (InputStream* ist = next_input_stream(nullptr); ist; ist = next_input_stream(ist)) {
        if (ist->st->codecpar->codec_type != type)
            continue;
        if (ist->discard && ist->discard_set_by_user != AVDISCARD_ALL)
            return ist;
    }
    return nullptr;
}

// Feeds a graph input from the loopback decoder its label names: the number after a four-character
// prefix picks the decoder, and for video a view selector may follow. The caller must know that
// the label has the prefix, since those characters are skipped unread.
int bind_input_to_decoder(FilterGraph* fg, FilterInput* ifp) {
    const char* p = ifp->linklabel + 4;
    char* end = nullptr;
    const long idx = strtol(p, &end, 0);
    // end == p means that no digits were read, which strtol alone would report as index 0.
    if (end == p || idx < 0 || idx >= nb_loopback_decoders) {
        av_log(fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n", static_cast<int>(idx),
               fg->graph_desc);
        return AVERROR(EINVAL);
    }
    ViewSelector vs{};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        const char* c = end;
        if (*c == ':')
            c++;
        int ret = parse_view_selector(&c, &vs);
        if (ret < 0)
            return ret;
    }
    Decoder* dec = loopback_decoders[idx];
    // The types must be equal; the subtitle-to-video exception made for input streams does not
    // apply.
    if (dec->type != ifp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n",
               av_get_media_type_string(dec->type), av_get_media_type_string(ifp->type));
        return AVERROR(EINVAL);
    }
    char* name = nullptr;
    cv::NodeRef src{};
    int ret = decoder_attach_filter_input(dec, &name, &vs, &src);
    FilterInputOptions opts;
    // opts takes over name before ret is tested, so the string is freed on the error path too.
    opts.name.reset(name);
    if (ret < 0)
        return ret;
    return filter_input_bind_source(ifp, src, ifp->type, std::move(opts));
}

// Resolves a label of the form file:specifier and binds the stream it names: "1:v:0" is input file
// 1 with specifier v:0. With commit false the same lookups and checks run but nothing is bound, so
// a label can be validated beforehand.
int bind_input_to_stream_label(FilterGraph* fg, FilterInput* ifp, bool commit) {
    const char* label = ifp->linklabel;
    char* end = nullptr;
    const long file_idx = strtol(label, &end, 0);
    if (end == label || file_idx < 0 || file_idx >= nb_input_files) {
        av_log(fg, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n", static_cast<int>(file_idx),
               fg->graph_desc);
        return AVERROR(EINVAL);
    }
    InputFile* f = input_file_list[file_idx];
    const char* p = *end == ':' ? end + 1 : end;
    StreamSpec spec{};
    int ret = stream_spec_parse(&spec, p, 1, fg);
    if (ret < 0) {
        av_log(fg, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
        return ret;
    }
    ViewSelector vs{};
    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        const char* c = spec.remainder ? spec.remainder : "";
        ret = parse_view_selector(&c, &vs);
        if (ret < 0) {
            // The parsed specifier is released on this early exit as well as after the stream
            // lookup below.
            stream_spec_release(&spec);
            return ret;
        }
    }
    InputStream* ist = first_matching_stream(f, ifp->type, &spec);
    stream_spec_release(&spec);
    if (!ist) {
        av_log(fg, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", p,
               fg->graph_desc);
        return AVERROR(EINVAL);
    }
    if (!commit)
        return 0;
    av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label, ist->file->index,
           ist->index);
    ret = filter_input_bind_stream(ifp, ist, &vs);
    if (ret < 0)
        av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n", ifp->name);
    return ret;
}

// Feeds an unlabeled input from the first unused stream of its type. With commit false it only
// tells whether one exists; nothing is reserved, so two inputs checked this way can find the same
// stream.
int bind_input_to_unused_stream(FilterGraph* fg, FilterInput* ifp, bool commit) {
    InputStream* ist = find_unused_input_stream(ifp->type);
    if (!ist) {
        av_log(fg, AV_LOG_FATAL, "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
               av_get_media_type_string(ifp->type), ifp->name);
        return AVERROR(EINVAL);
    }
    if (!commit)
        return 0;
    av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->index, ist->file->index,
           ist->index);
    const ViewSelector vs{};
    return filter_input_bind_stream(ifp, ist, &vs);
}
