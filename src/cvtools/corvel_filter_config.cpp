// Filter graph configuration: the library graph built around the user's
// description, with the buffer sources and sinks and the conversion, trim,
// crop and rotation filters the tool inserts on its own.
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/compat/graph_parse.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_opt.h"

namespace {

// Appends a filter named filter_name (instance name the same) after
// *last / *pad and makes it the new last filter.
int insert_filter(AVFilterGraph* graph, AVFilterContext** last, int* pad, const char* filter_name, const char* args) {
    const AVFilter* f = avfilter_get_by_name(filter_name);
    if (!f)
        return AVERROR_BUG;
    AVFilterContext* ctx = nullptr;
    int ret = avfilter_graph_create_filter(&ctx, f, filter_name, args, nullptr, graph);
    if (ret < 0)
        return ret;
    ret = avfilter_link(*last, static_cast<unsigned>(*pad), ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

int insert_trim(void* logctx, AVFilterGraph* graph, int64_t start_time, int64_t duration, AVFilterContext** last,
                int* pad, const char* filter_name) {
    // INT64_MAX stands for no duration limit and AV_NOPTS_VALUE for no start. With both, no filter
    // is added and the chain stays as it was.
    if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE)
        return 0;
    // The media type is read from the pad at the end of the chain, so one function serves audio
    // and video, inputs and outputs.
    const enum AVMediaType type = avfilter_pad_get_type((*last)->output_pads, *pad);
    const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const AVFilter* trim = avfilter_get_by_name(name);
    if (!trim) {
        av_log(logctx, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
        return AVERROR_FILTER_NOT_FOUND;
    }
    // The filter is allocated without being initialised, because its options must be set before
    // avfilter_init_str. They live in the filter's private context, which is why the search has to
    // include children.
    AVFilterContext* ctx = avfilter_graph_alloc_filter(graph, trim, filter_name);
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = 0;
    if (duration != INT64_MAX)
        ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start_time != AV_NOPTS_VALUE)
        ret = av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", name);
        return ret;
    }
    ret = avfilter_init_str(ctx, nullptr);
    if (ret < 0)
        return ret;
    ret = avfilter_link(*last, static_cast<unsigned>(*pad), ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

int insert_crop(AVFilterGraph* graph, AVFilterContext** last, int* pad, unsigned top, unsigned bottom, unsigned left,
                unsigned right) {
    char args[256];
    // For a 1920x1080 picture with top 10, bottom 20, left 4 and right 6 this gives
    // "w=iw-4-6:h=ih-10-20:x=4:y=10", a picture of 1910x1050. Sizes are written relative to iw and
    // ih, so the input size need not be known here.
    snprintf(args, sizeof(args), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", left, right, top, bottom, left, top);
    return insert_filter(graph, last, pad, "crop", args);
}

// The rotation/flip filters that apply a display matrix.
int insert_rotation(AVFilterGraph* graph, AVFilterContext** last, int* pad, const int32_t* m) {
    const double theta = display_rotation_degrees(m);
    int ret = 0;
    if (fabs(theta - 90) < 1.0) {
        ret = insert_filter(graph, last, pad, "transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (fabs(theta - 180) < 1.0) {
        // A true half turn has both entries negative and gets both flips. If only one is negative,
        // the picture is mirrored and gets only that flip. The ret test keeps an error from hflip
        // from being overwritten.
        if (m[0] < 0)
            ret = insert_filter(graph, last, pad, "hflip", nullptr);
        if (ret >= 0 && m[4] < 0)
            ret = insert_filter(graph, last, pad, "vflip", nullptr);
    } else if (fabs(theta - 270) < 1.0) {
        ret = insert_filter(graph, last, pad, "transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (fabs(theta) > 1.0) {
        char rotate_buf[64];
        // The rotate filter expects radians, so 45 degrees is passed as the expression
        // "45.000000*PI/180".
        snprintf(rotate_buf, sizeof(rotate_buf), "%f*PI/180", theta);
        ret = insert_filter(graph, last, pad, "rotate", rotate_buf);
    } else if (fabs(theta) < 1.0) {
        // There is no turn to undo here, but a negative m[4] still means the picture is upside
        // down. An identity matrix adds no filter.
        if (m[4] < 0)
            ret = insert_filter(graph, last, pad, "vflip", nullptr);
    }
    return ret;
}

// Writes pairs as "key=value" with pair_sep between them but not at the end, for example
// "flags=bicubic:threads=1". An empty or null dictionary writes nothing.
void join_dict(AVBPrint* bp, const AVDictionary* d, const char* pair_sep) {
    const AVDictionaryEntry* e = nullptr;
    bool first = true;
    while ((e = cv_dict_iterate(d, e))) {
        av_bprintf(bp, "%s%s=%s", first ? "" : pair_sep, e->key, e->value);
        first = false;
    }
}

// A text built in a bprint buffer, released at scope end.
struct BPrint {
    AVBPrint bp;
    // With no size limit, an incomplete buffer can only mean that memory ran out. That is why the
    // users of this type turn it into ENOMEM.
    BPrint() { av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED); }
    ~BPrint() { av_bprint_finalize(&bp, nullptr); }
    // Copying is forbidden because a short text lies inside the AVBPrint itself: a copied str
    // would still point into the source object.
    BPrint(const BPrint&) = delete;
    BPrint& operator=(const BPrint&) = delete;
};

// "key=" with the fixed value, or the list joined by "|", then ":".
template <typename T, typename Name>
void choose_values(AVBPrint* bp, const char* key, bool have_fixed, T fixed, const std::vector<T>& list, Name name) {
    if (!have_fixed && list.empty())
        return;
    av_bprintf(bp, "%s=", key);
    if (have_fixed) {
        name(bp, fixed);
    } else {
        for (size_t i = 0; i < list.size(); i++) {
            if (i)
                av_bprint_chars(bp, '|', 1);
            name(bp, list[i]);
        }
    }
    av_bprint_chars(bp, ':', 1);
}

// Builds buffer source, optional trim, then the open pad of the parsed description. The input's
// format must be known by now, as its name goes into the arguments.
int configure_input_audio(FilterGraph* fg, AVFilterGraph* graph, FilterInput* ifp, AVFilterInOut* in) {
    FilterInputPriv* ip = ifp_priv(ifp);
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    if (!abuffer)
        return AVERROR_FILTER_NOT_FOUND;
    BPrint args;
    av_bprintf(&args.bp, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ip->time_base.num, ip->time_base.den,
               ip->sample_rate, av_get_sample_fmt_name(static_cast<AVSampleFormat>(ip->format)));
    // A stereo input adds ":channel_layout=stereo". A layout that is invalid or of unspecified
    // order has no usable description, so only its channel count is passed on.
    if (av_channel_layout_check(&ip->ch_layout) && ip->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_bprintf(&args.bp, ":channel_layout=");
        av_channel_layout_describe_bprint(&ip->ch_layout, &args.bp);
    } else {
        av_bprintf(&args.bp, ":channels=%d", ip->ch_layout.nb_channels);
    }
    if (!av_bprint_is_complete(&args.bp))
        return AVERROR(ENOMEM);
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->opts.name ? ifp->opts.name.get() : "");
    // ip->filter only borrows the context: the graph owns it, and filtergraph_cleanup sets the
    // pointer to null before the graph goes away.
    int ret = avfilter_graph_create_filter(&ip->filter, abuffer, name, args.bp.str, nullptr, graph);
    if (ret < 0)
        return ret;

    AVFilterContext* last = ip->filter;
    int pad = 0;
    snprintf(name, sizeof(name), "trim for input stream %s", ifp->opts.name ? ifp->opts.name.get() : "");
    ret = insert_trim(fg, graph, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, static_cast<unsigned>(pad), in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

// Chains buffer source, crop, rotation and trim, then links to the description's open pad.
// Cropping comes before rotation, so the crop margins refer to the picture as it was decoded.
int configure_input_video(FilterGraph* fg, AVFilterGraph* graph, FilterInput* ifp, AVFilterInOut* in) {
    FilterInputPriv* ip = ifp_priv(ifp);
    if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        // A new graph has not seen any subtitle picture, so the timing state starts again at each
        // configuration.
        ip->sub2video_last_pts = INT64_MIN;
        ip->sub2video_end_pts = INT64_MIN;
        ip->sub2video_initialize = 1;
    }
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    if (!buffer)
        return AVERROR_FILTER_NOT_FOUND;
    char name[255];
    snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index,
             ifp->opts.name ? ifp->opts.name.get() : "");
    ip->filter = avfilter_graph_alloc_filter(graph, buffer, name);
    if (!ip->filter)
        return AVERROR(ENOMEM);

    // The parameters must be set between allocation and initialisation, since the buffer source
    // needs its size and format when it is initialised. av_free releases just the struct; the
    // hardware frames reference in it remains the input's.
    std::unique_ptr<AVBufferSrcParameters, void (*)(void*)> par(av_buffersrc_parameters_alloc(), av_free);
    if (!par)
        return AVERROR(ENOMEM);
    par->format = ip->format;
    par->time_base = ip->time_base;
    par->frame_rate = ifp->opts.framerate;
    par->width = ip->width;
    par->height = ip->height;
    // A denominator of zero would not be a valid ratio, so it is replaced by 0/1, which means an
    // unknown aspect ratio.
    par->sample_aspect_ratio = ip->sample_aspect_ratio.den > 0 ? ip->sample_aspect_ratio : AVRational{0, 1};
    par->hw_frames_ctx = ip->hw_frames_ctx.get();
    int ret = av_buffersrc_parameters_set(ip->filter, par.get());
    if (ret < 0)
        return ret;
    ret = avfilter_init_str(ip->filter, nullptr);
    if (ret < 0)
        return ret;

    AVFilterContext* last = ip->filter;
    int pad = 0;
    if (ifp->opts.flags & FIN_CROP) {
        ret = insert_crop(graph, &last, &pad, ifp->opts.crop_top, ifp->opts.crop_bottom, ifp->opts.crop_left,
                          ifp->opts.crop_right);
        if (ret < 0)
            return ret;
    }

    ip->displaymatrix_applied = 0;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ip->format));
    // The rotation filters work on pixels in system memory, so hardware frames are not rotated
    // here and keep their display matrix.
    if ((ifp->opts.flags & FIN_ROTATE) && !(desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL))) {
        if (ip->displaymatrix_present) {
            ret = insert_rotation(graph, &last, &pad, ip->displaymatrix);
            if (ret < 0)
                return ret;
        }
        // Set even when no matrix is present. replay_frame reads it and strips the matrix from
        // queued frames, so that a rotation is not applied a second time further on.
        ip->displaymatrix_applied = 1;
    }

    snprintf(name, sizeof(name), "trim_in_%s", ifp->opts.name ? ifp->opts.name.get() : "");
    ret = insert_trim(fg, graph, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, static_cast<unsigned>(pad), in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

void describe_layout(AVBPrint* bp, const AVChannelLayout& l) { av_channel_layout_describe_bprint(&l, bp); }

// The output's buffer sink ("abuffersink" or "buffersink"), named after the output.
int create_output_sink(AVFilterGraph* graph, OutputFilter* ofp, const char* sink_name) {
    const AVFilter* sink = avfilter_get_by_name(sink_name);
    if (!sink)
        return AVERROR_FILTER_NOT_FOUND;
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->output_name ? ofp->output_name : "");
    return avfilter_graph_create_filter(&ofp_priv(ofp)->filter, sink, name, nullptr, nullptr, graph);
}

// Chains format, padding and trim between the description's output and the sink. Trim must follow
// apad, which can add silence without end, so that the duration limit also covers the padding.
int configure_output_audio(FilterGraph* fg, AVFilterGraph* graph, OutputFilter* ofp, AVFilterInOut* out) {
    OutputFilterPriv* op = ofp_priv(ofp);
    int ret = create_output_sink(graph, ofp, "abuffersink");
    if (ret < 0)
        return ret;
    char name[255];

    AVFilterContext* last = out->filter_ctx;
    int pad = out->pad_idx;

    BPrint args;
    const OutputFilterOptions& o = op->opts;
    // A fixed format is recognised by being at least 0, a fixed rate by being above 0. This
    // matches the values with which output_filter_bind_encoder marks an open choice and fills the
    // lists.
    choose_values(&args.bp, "sample_fmts", o.format >= 0, o.format, op->formats, [](AVBPrint* bp, int f) {
        av_bprintf(bp, "%s", av_get_sample_fmt_name(static_cast<AVSampleFormat>(f)));
    });
    choose_values(&args.bp, "sample_rates", o.sample_rate > 0, o.sample_rate, op->sample_rates,
                  [](AVBPrint* bp, int r) { av_bprintf(bp, "%d", r); });
    // Channel layouts are written out by hand because the fixed one is recognised by a validity
    // check, and its value is a struct. The text has the same shape as that of choose_values.
    if (av_channel_layout_check(&o.ch_layout)) {
        av_bprintf(&args.bp, "channel_layouts=");
        describe_layout(&args.bp, o.ch_layout);
        av_bprint_chars(&args.bp, ':', 1);
    } else if (!op->ch_layouts.empty()) {
        av_bprintf(&args.bp, "channel_layouts=");
        for (size_t i = 0; i < op->ch_layouts.size(); i++) {
            if (i)
                av_bprint_chars(&args.bp, '|', 1);
            describe_layout(&args.bp, op->ch_layouts[i]);
        }
        av_bprint_chars(&args.bp, ':', 1);
    }
    if (!av_bprint_is_complete(&args.bp))
        return AVERROR(ENOMEM);

    // An empty text means the encoder accepts anything, so no aformat filter is added.
    if (args.bp.len) {
        const AVFilter* aformat = avfilter_get_by_name("aformat");
        if (!aformat)
            return AVERROR_FILTER_NOT_FOUND;
        AVFilterContext* format = nullptr;
        snprintf(name, sizeof(name), "format_out_%s", ofp->output_name ? ofp->output_name : "");
        ret = avfilter_graph_create_filter(&format, aformat, name, args.bp.str, nullptr, graph);
        if (ret < 0)
            return ret;
        ret = avfilter_link(last, static_cast<unsigned>(pad), format, 0);
        if (ret < 0)
            return ret;
        last = format;
        pad = 0;
    }

    if (ofp->apad) {
        av_log(fg, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n", ofp->apad);
        ret = insert_filter(graph, &last, &pad, "apad", ofp->apad);
        // insert_filter reports a missing filter as an internal error. Here a library built
        // without apad is the likelier cause, so the code is translated.
        if (ret == AVERROR_BUG)
            ret = AVERROR_FILTER_NOT_FOUND;
        if (ret < 0)
            return ret;
    }

    snprintf(name, sizeof(name), "trim for output %s", ofp->output_name ? ofp->output_name : "");
    ret = insert_trim(fg, graph, op->trim_start_us, op->trim_duration_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, static_cast<unsigned>(pad), op->filter, 0);
}

// Chains crop, rotation, scaling, pixel format and trim between the description's output and the
// sink. Scaling follows crop and rotation, so the requested size is that of the final picture.
int configure_output_video(FilterGraph* fg, AVFilterGraph* graph, OutputFilter* ofp, AVFilterInOut* out) {
    OutputFilterPriv* op = ofp_priv(ofp);
    int ret = create_output_sink(graph, ofp, "buffersink");
    if (ret < 0)
        return ret;
    char name[255];

    AVFilterContext* last = out->filter_ctx;
    int pad = out->pad_idx;
    const OutputFilterOptions& o = op->opts;

    if (op->flags & OFILTER_FLAG_CROP_OUTPUT) {
        ret = insert_crop(graph, &last, &pad, op->crop_top, op->crop_bottom, op->crop_left, op->crop_right);
        if (ret < 0)
            return ret;
    }
    if (op->flags & OFILTER_FLAG_ROTATE_OUTPUT) {
        ret = insert_rotation(graph, &last, &pad, op->displaymatrix);
        if (ret < 0)
            return ret;
        // The pixels are now upright, so a matrix left in the output's side data would make a
        // player turn them again. filtergraph_configure skips the inputs' matrices for the same
        // reason.
        op->side_data.remove(AV_FRAME_DATA_DISPLAYMATRIX);
    }

    const AVPixFmtDescriptor* desc =
        o.format >= 0 ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(o.format)) : nullptr;
    // One given dimension is enough: width 1280 with height 0 is passed as "1280:0", and scale
    // takes the input's height for the 0. The software scaler cannot handle hardware formats, so
    // those are left alone.
    if ((o.width || o.height) && (op->flags & OFILTER_FLAG_SCALE_TO_SIZE) &&
        !(desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL))) {
        char args[255];
        snprintf(args, sizeof(args), "%d:%d", o.width, o.height);
        const AVDictionaryEntry* e = nullptr;
        // The scaler options follow the size in the same argument string, for example
        // "1280:720:flags=bicubic".
        while ((e = cv_dict_iterate(op->sws_opts.get(), e)))
            av_strlcatf(args, sizeof(args), ":%s=%s", e->key, e->value);
        const AVFilter* scale = avfilter_get_by_name("scale");
        if (!scale)
            return AVERROR_FILTER_NOT_FOUND;
        AVFilterContext* filter = nullptr;
        snprintf(name, sizeof(name), "scaler_out_%s", ofp->output_name ? ofp->output_name : "");
        ret = avfilter_graph_create_filter(&filter, scale, name, args, nullptr, graph);
        if (ret < 0)
            return ret;
        ret = avfilter_link(last, static_cast<unsigned>(pad), filter, 0);
        if (ret < 0)
            return ret;
        last = filter;
        pad = 0;
    }

    // With conversion disabled, a list of formats must not remain, because picking from it could
    // require a conversion. Either one format is fixed or there is no restriction.
    av_assert0(!(op->flags & OFILTER_FLAG_DISABLE_CONVERT) || o.format >= 0 || op->formats.empty());

    BPrint args;
    choose_values(&args.bp, "pix_fmts", o.format >= 0, o.format, op->formats, [](AVBPrint* bp, int f) {
        av_bprintf(bp, "%s", av_get_pix_fmt_name(static_cast<AVPixelFormat>(f)));
    });
    // The installed format filter negotiates no colour properties
    // (CV_HAVE_FILTER_COLOR_NEGOTIATION): they stay on the frames.
    if (!av_bprint_is_complete(&args.bp))
        return AVERROR(ENOMEM);
    if (args.bp.len) {
        ret = insert_filter(graph, &last, &pad, "format", args.bp.str);
        if (ret == AVERROR_BUG)
            ret = AVERROR_FILTER_NOT_FOUND;
        if (ret < 0)
            return ret;
    }

    snprintf(name, sizeof(name), "trim_out_%s", ofp->output_name ? ofp->output_name : "");
    ret = insert_trim(fg, graph, op->trim_start_us, op->trim_duration_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, static_cast<unsigned>(pad), op->filter, 0);
}

// True if each filter that has outputs, other than the buffer sources, is flagged as touching
// metadata only. Sinks have no outputs and do not count. Filters inserted by this tool or by the
// library do count, so a single scaler makes it false; hence the call after avfilter_graph_config.
bool graph_is_meta(const AVFilterGraph* graph) {
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const AVFilterContext* f = graph->filters[i];
        if (!(f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) && f->nb_outputs && strcmp(f->filter->name, "buffer") &&
            strcmp(f->filter->name, "abuffer"))
            return false;
    }
    return true;
}

// Puts a frame queued before configuration into the input's buffer source.
int replay_frame(FilterInput* ifp, AVFrame* frame) {
    FilterInputPriv* ip = ifp_priv(ifp);
    // A queued subtitle entry with neither a buffer nor an opaque pointer carries no picture, and
    // is handed on as null.
    if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE)
        return sub2video_frame(ifp, frame->buf[0] || frame->opaque ? frame : nullptr, true);
    if (ip->displaymatrix_applied)
        av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // The buffer source was created with ip->time_base, so a frame in another base has to be
    // converted: pts 90000 in 1/90000 becomes 1000 in 1/1000. A frame without a valid time base is
    // passed on with its pts unchanged.
    if (frame->time_base.num > 0 && frame->time_base.den > 0 && av_cmp_q(frame->time_base, ip->time_base)) {
        frame->pts = av_rescale_q(frame->pts, frame->time_base, ip->time_base);
        cv_frame_set_duration(frame, av_rescale_q(cv_frame_duration(frame), frame->time_base, ip->time_base));
        frame->time_base = ip->time_base;
    }
    // On success the source takes over the frame's references and leaves the struct empty, so the
    // caller still has to free the struct.
    return av_buffersrc_add_frame(ip->filter, frame);
}

}  // namespace

// A negative format means that no parameters have arrived for that input. A graph without inputs
// is ready at once.
bool filtergraph_inputs_known(const FilterGraph* fg) {
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->priv->format < 0)
            return false;
    return true;
}

// The filter pointers refer to contexts inside the graph, so they are cleared before it is freed.
// Calling this without a graph is harmless, as filtergraph_configure does on its first run.
void filtergraph_cleanup(FilterGraph* fg, FilterGraphThread* fgt) {
    for (int i = 0; i < fg->nb_inputs; i++) fg->inputs[i]->priv->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++) fg->outputs[i]->priv->filter = nullptr;
    fgt->graph.reset();
}

// Builds the graph anew, so it serves for the first configuration and for later changes of input
// parameters. The order is: options, parsing, inputs, outputs, negotiation, reading the results,
// queued frames, ends of streams. A failure after the graph is allocated tears it down through
// filtergraph_cleanup, so no half-built graph remains.
int filtergraph_configure(FilterGraph* fg, FilterGraphThread* fgt) {
    filtergraph_cleanup(fg, fgt);
    fgt->graph.reset(avfilter_graph_alloc());
    if (!fgt->graph)
        return AVERROR(ENOMEM);
    AVFilterGraph* graph = fgt->graph.get();

    int ret = 0;
    if (fg->is_simple) {
        // The global thread setting overrides the one of the graph. If neither is given, a
        // negative nb_threads leaves the library's default in place.
        if (filter_threads)
            ret = av_opt_set(graph, "threads", filter_threads, 0);
        else if (fg->nb_threads >= 0)
            ret = av_opt_set_int(graph, "threads", fg->nb_threads, 0);
        // A simple graph has exactly one output to take scaler and resampler options from, so they
        // can be set for the whole graph. This happens before parsing, so filters created from
        // then on can use them.
        OutputFilterPriv* op = fg->outputs[0]->priv.get();
        if (ret >= 0 && op->sws_opts) {
            BPrint bp;
            join_dict(&bp.bp, op->sws_opts.get(), ":");
            if (!av_bprint_is_complete(&bp.bp))
                ret = AVERROR(ENOMEM);
            else
                ret = av_opt_set(graph, "scale_sws_opts", bp.bp.str, 0);
        }
        if (ret >= 0 && op->swr_opts) {
            BPrint bp;
            join_dict(&bp.bp, op->swr_opts.get(), ":");
            if (!av_bprint_is_complete(&bp.bp))
                ret = AVERROR(ENOMEM);
            else
                ret = av_opt_set(graph, "aresample_swr_opts", bp.bp.str, 0);
        }
    } else {
        graph->nb_threads = filter_complex_threads;
    }
    if (ret >= 0 && filter_buffered_frames) {
        av_log(fg, AV_LOG_ERROR, "%s is not supported by the linked libraries\n", "-filter_buffered_frames");
        ret = AVERROR(ENOSYS);
    }

    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    if (ret >= 0)
        ret = cv_graph_parse(graph, fg->graph_desc, hw_device_for_filters(), &ins, &outs, fg);
    // The owners free both lists on each way out, including a failed parse. ins and outs stay
    // valid for the walks below.
    cv::FilterInOutPtr ins_owner(ins), outs_owner(outs);

    AVFilterInOut* cur = ins;
    // Inputs and open pads are paired by position, so the i-th input takes the i-th list entry.
    // The loop advances both together and stops at the first error.
    for (int i = 0; ret >= 0 && i < fg->nb_inputs; i++, cur = cur ? cur->next : nullptr) {
        if (!cur) {
            ret = AVERROR_BUG;  // the description changed its pads
            break;
        }
        FilterInput* ifp = fg->inputs[i];
        ret = ifp->type == AVMEDIA_TYPE_VIDEO ? configure_input_video(fg, graph, ifp, cur)
                                              : configure_input_audio(fg, graph, ifp, cur);
    }
    cur = outs;
    for (int i = 0; ret >= 0 && i < fg->nb_outputs; i++, cur = cur ? cur->next : nullptr) {
        if (!cur) {
            ret = AVERROR_BUG;
            break;
        }
        OutputFilter* ofp = fg->outputs[i];
        ret = ofp->type == AVMEDIA_TYPE_VIDEO ? configure_output_video(fg, graph, ofp, cur)
                                              : configure_output_audio(fg, graph, ofp, cur);
    }

    // Must precede avfilter_graph_config, which is the step that inserts the automatic converters.
    if (ret >= 0 && fg->disable_conversions)
        avfilter_graph_set_auto_convert(graph, AVFILTER_AUTO_CONVERT_NONE);
    if (ret >= 0)
        ret = avfilter_graph_config(graph, nullptr);
    if (ret < 0) {
        filtergraph_cleanup(fg, fgt);
        return ret;
    }

    fg->is_meta = graph_is_meta(graph);
    fg->priv->have_sources = 0;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const AVFilterContext* f = graph->filters[i];
        // A filter without inputs that is not a buffer source, such as a test pattern generator,
        // produces frames by itself, so the graph can deliver output without being fed.
        if (!f->nb_inputs && strcmp(f->filter->name, "buffer") && strcmp(f->filter->name, "abuffer"))
            fg->priv->have_sources = 1;
    }
    if (fg->priv->on_configured)
        fg->priv->on_configured(fg, graph);

    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter* ofp = fg->outputs[i];
        OutputFilterPriv* op = ofp->priv.get();
        AVFilterContext* sink = op->filter;
        // Only after negotiation do the sinks know the real format. Where the encoder left a list
        // open, this is the value that was picked from it.
        op->format = av_buffersink_get_format(sink);
        op->width = av_buffersink_get_w(sink);
        op->height = av_buffersink_get_h(sink);
        op->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
        op->sample_rate = av_buffersink_get_sample_rate(sink);
        // The layout may still hold storage from an earlier configuration, which has to be
        // released before it is written again.
        av_channel_layout_uninit(&op->ch_layout);
        ret = av_buffersink_get_ch_layout(sink, &op->ch_layout);
        if (ret < 0) {
            filtergraph_cleanup(fg, fgt);
            return ret;
        }
        // The installed sinks report no side data: the outputs carry the
        // global side data of the inputs.
        for (int j = 0; j < fg->nb_inputs; j++) {
            for (const AVFrameSideData* sd : fg->inputs[j]->priv->side_data.entries()) {
                if ((op->flags & OFILTER_FLAG_ROTATE_OUTPUT) && sd->type == AV_FRAME_DATA_DISPLAYMATRIX)
                    continue;
                ret = op->side_data.clone_entry(sd, cv::SD_FLAG_UNIQUE);
                if (ret < 0) {
                    filtergraph_cleanup(fg, fgt);
                    return ret;
                }
            }
        }
        // Once the time base is locked, a reconfiguration must not change it, because the
        // timestamps already sent out are counted in it.
        if (!op->tb_out_locked) {
            const AVRational fr = av_buffersink_get_frame_rate(sink);
            // A rate given at binding is kept. If it is unset as 0/0 and the sink reports
            // 30000/1001, the sink's rate is used.
            if (op->fps.framerate.num <= 0 && op->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
                op->fps.framerate = fr;
            op->tb_out = av_buffersink_get_time_base(sink);
        }
    }

    for (int i = 0; i < fg->nb_inputs; i++) {
        FilterInput* ifp = fg->inputs[i];
        AVFrame* frame = nullptr;
        // Frames that arrived before the graph existed go in first, oldest first, until the read
        // fails on an empty queue. AVERROR_EOF is accepted because a filter, a trim for instance,
        // may already have closed the input; the remaining frames are still taken out and freed.
        while (av_fifo_read(ifp->priv->frame_queue.get(), &frame, 1) >= 0) {
            ret = replay_frame(ifp, frame);
            av_frame_free(&frame);
            if (ret < 0 && ret != AVERROR_EOF) {
                filtergraph_cleanup(fg, fgt);
                return ret;
            }
        }
    }

    bool have_eof = false;
    for (int i = 0; i < fg->nb_inputs; i++) {
        // The input ended before the graph was ready. A null frame marks the end in the buffer
        // source and must come after the queued frames, which would otherwise be refused.
        if (fgt->eof_in[static_cast<size_t>(i)]) {
            FilterInputPriv* ip = fg->inputs[i]->priv.get();
            ret = av_buffersrc_add_frame(ip->filter, nullptr);
            if (ret < 0 && ret != AVERROR_EOF) {
                filtergraph_cleanup(fg, fgt);
                return ret;
            }
            have_eof = true;
        }
    }
    if (have_eof) {
        // Runs the graph once so that the end marks start to move through the filters. EAGAIN,
        // meaning that more input is needed, and AVERROR_EOF are both normal results here.
        ret = avfilter_graph_request_oldest(graph);
        if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) {
            filtergraph_cleanup(fg, fgt);
            return ret;
        }
    }
    return 0;
}
