// The filter thread: frames in from the scheduler, the decision to
// (re-)configure, feeding the library graph, commands, sub2video, and the end
// of every input.
#include <cinttypes>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/graph/graph_print.h"

namespace {

// The record a command frame carries in its first buffer.
struct FilterCommand {
    char* target = nullptr;
    char* command = nullptr;
    char* arg = nullptr;
    // Negative means at once; otherwise the graph time in seconds at which the command runs.
    double time = -1;
    // Zero stops at the first filter that takes the command. A timed command needs it nonzero.
    int all_filters = 0;
};

// Called when the last reference to the command's buffer goes. Null strings are accepted, so a
// half-filled record can be released this way.
void filter_command_free(void*, uint8_t* data) {
    auto* fc = reinterpret_cast<FilterCommand*>(data);
    av_freep(&fc->target);
    av_freep(&fc->command);
    av_freep(&fc->arg);
    av_free(data);
}

char type_letter(enum AVMediaType type) {
    const char* s = av_get_media_type_string(type);
    return s ? s[0] : '?';
}

// Runs a command on the configured graph, and drops it silently when there is none yet. A time of
// -1 sends it now and prints the reply; 5.5 with all_filters set queues it for 5.5 s.
void run_command(FilterGraph* fg, FilterGraphThread* fgt, const FilterCommand* fc) {
    AVFilterGraph* graph = fgt->graph.get();
    if (!graph)
        return;
    if (fc->time < 0) {
        char response[4096] = {};
        const int ret = avfilter_graph_send_command(graph, fc->target, fc->command, fc->arg, response, sizeof(response),
                                                    fc->all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, response);
    } else if (!fc->all_filters) {
        fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    } else {
        const int ret = avfilter_graph_queue_command(graph, fc->target, fc->command, fc->arg, 0, fc->time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", cv_err2str(ret));
    }
}

// ---- Input parameters -------------------------------------------------------

const AVFrameSideDataType kGlobalSideData[] = {
    AV_FRAME_DATA_STEREO3D,
    AV_FRAME_DATA_REPLAYGAIN,
    AV_FRAME_DATA_DISPLAYMATRIX,
    AV_FRAME_DATA_AUDIO_SERVICE_TYPE,
    AV_FRAME_DATA_MASTERING_DISPLAY_METADATA,
    AV_FRAME_DATA_CONTENT_LIGHT_LEVEL,
    AV_FRAME_DATA_SPHERICAL,
    AV_FRAME_DATA_ICC_PROFILE,
};

bool side_data_is_global(enum AVFrameSideDataType type) {
    for (AVFrameSideDataType t : kGlobalSideData)
        if (t == type)
            return true;
    return false;
}

// A format without a descriptor counts as a software format.
bool is_hw_format(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// Records the frame's properties in ip, both as the parameters to configure the input with and as
// the reference change_bits compares later frames against. An error can leave ip partly updated,
// so the caller must give up on failure.
int parameters_from_frame(FilterInput* ifp, const AVFrame* frame) {
    FilterInputPriv* ip = ifp_priv(ifp);
    if (frame->hw_frames_ctx) {
        // A reference of its own keeps the frames context alive after the frame is gone.
        ip->hw_frames_ctx.reset(av_buffer_ref(frame->hw_frames_ctx));
        if (!ip->hw_frames_ctx)
            return AVERROR(ENOMEM);
    } else {
        ip->hw_frames_ctx.reset();
    }

    // Audio counts in samples, so 48000 Hz gives 1/48000, and this wins over a forced rate. A
    // forced rate of 25/1 gives 1/25.
    if (ifp->type == AVMEDIA_TYPE_AUDIO && frame->sample_rate > 0)
        ip->time_base = AVRational{1, frame->sample_rate};
    else if (ifp->opts.flags & FIN_FORCED_RATE)
        ip->time_base = av_inv_q(ifp->opts.framerate);
    else
        ip->time_base = frame->time_base;

    ip->format = frame->format;
    ip->width = frame->width;
    ip->height = frame->height;
    ip->sample_aspect_ratio = frame->sample_aspect_ratio;
    ip->color_space = frame->colorspace;
    ip->color_range = frame->color_range;
    ip->alpha_mode = 0;  // not known to the installed libraries
    ip->chroma_location = frame->chroma_location;
    ip->sample_rate = frame->sample_rate;
    int ret = av_channel_layout_copy(&ip->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;

    // Cleared first, or entries from an earlier configuration would mix with the new ones.
    ip->side_data.clear();
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData* sd = frame->side_data[i];
        if (!side_data_is_global(sd->type))
            continue;
        ret = ip->side_data.clone_entry(sd, 0);
        if (ret < 0)
            return ret;
    }

    // The matrix is kept apart from side_data so that change_bits can still compare it after the
    // removal below. With FIN_ROTATE it is removed for software formats; hardware formats keep it.
    ip->displaymatrix_present = 0;
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
        sd && sd->size >= sizeof(ip->displaymatrix)) {
        ip->displaymatrix_present = 1;
        memcpy(ip->displaymatrix, sd->data, sizeof(ip->displaymatrix));
        if ((ifp->opts.flags & FIN_ROTATE) && !is_hw_format(frame->format))
            ip->side_data.remove(AV_FRAME_DATA_DISPLAYMATRIX);
    }
    ip->downmixinfo_present = 0;
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
        sd && sd->size >= sizeof(ip->downmixinfo)) {
        ip->downmixinfo_present = 1;
        memcpy(&ip->downmixinfo, sd->data, sizeof(ip->downmixinfo));
        // Downmix info is not in kGlobalSideData, so the loop above skipped it and it is added
        // here.
        ret = ip->side_data.clone_entry(sd, cv::SD_FLAG_UNIQUE);
        if (ret < 0)
            return ret;
    }

    // An input fed by another graph's output takes that output's rate if it has none of its own,
    // and its side data as well.
    if (OutputFilter* src = ifp->ofilter_src) {
        OutputFilterPriv* sp = ofp_priv(src);
        if (!ifp->opts.framerate.num) {
            ifp->opts.framerate = sp->fps.framerate;
            if (ifp->opts.framerate.num > 0 && ifp->opts.framerate.den > 0)
                ifp->opts.flags |= FIN_FORCED_RATE;
        }
        for (const AVFrameSideData* sd : sp->side_data.entries()) {
            ret = ip->side_data.clone_entry(sd, cv::SD_FLAG_UNIQUE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Compares the frame with the parameters recorded in ip and returns one bit for each kind of
// difference, 0 for none, without altering either. Format fields are compared by media type;
// display matrix and downmix info are checked whatever the type. Hardware contexts are left to
// hw_frames_differ.
unsigned change_bits(const FilterInput* ifp, const AVFrame* frame) {
    const FilterInputPriv* ip = ifp->priv.get();
    unsigned bits = 0;
    if (ifp->type == AVMEDIA_TYPE_AUDIO) {
        if (ip->format != frame->format || ip->sample_rate != frame->sample_rate ||
            av_channel_layout_compare(&ip->ch_layout, &frame->ch_layout))
            bits |= CHANGE_AUDIO_PARAMS;
    } else if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        if (ip->format != frame->format || ip->width != frame->width || ip->height != frame->height ||
            ip->color_space != frame->colorspace || ip->color_range != frame->color_range ||
            ip->chroma_location != frame->chroma_location)
            bits |= CHANGE_VIDEO_PARAMS;
    }
    const AVFrameSideData* dm = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // Appearing, vanishing and altered content all count as a change. The size test precedes
    // memcmp so that a short entry is not read past its end.
    if (dm) {
        if (!ip->displaymatrix_present || dm->size < sizeof(ip->displaymatrix) ||
            memcmp(dm->data, ip->displaymatrix, sizeof(ip->displaymatrix)))
            bits |= CHANGE_DISPLAYMATRIX;
    } else if (ip->displaymatrix_present) {
        bits |= CHANGE_DISPLAYMATRIX;
    }
    const AVFrameSideData* dmx = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    if (dmx) {
        if (!ip->downmixinfo_present || dmx->size < sizeof(ip->downmixinfo) ||
            memcmp(dmx->data, &ip->downmixinfo, sizeof(ip->downmixinfo)))
            bits |= CHANGE_DOWNMIX;
    } else if (ip->downmixinfo_present) {
        bits |= CHANGE_DOWNMIX;
    }
    return bits;
}

// Compares the contexts, not the references: two AVBufferRefs to one context share the same data
// pointer and count as equal.
bool hw_frames_differ(const FilterInput* ifp, const AVFrame* frame) {
    const AVBufferRef* cur = ifp->priv->hw_frames_ctx.get();
    if (!cur != !frame->hw_frames_ctx)
        return true;
    return cur && cur->data != frame->hw_frames_ctx->data;
}

const char* or_unknown(const char* s) { return s ? s : "unknown"; }

// Builds the text for the reconfiguration message. The values are read from ip, so
// parameters_from_frame must have run for them to be the new ones.
void describe_reasons(AVBPrint* bp, const FilterInput* ifp, unsigned bits, bool reinit_args) {
    const FilterInputPriv* ip = ifp->priv.get();
    if (bits & CHANGE_AUDIO_PARAMS) {
        av_bprintf(bp, "audio parameters changed to %d Hz, ", ip->sample_rate);
        av_channel_layout_describe_bprint(&ip->ch_layout, bp);
        av_bprintf(bp, ", %s, ", or_unknown(av_get_sample_fmt_name(static_cast<AVSampleFormat>(ip->format))));
    }
    if (bits & CHANGE_VIDEO_PARAMS)
        av_bprintf(bp, "video parameters changed to %s(%s, %s), %dx%d, %s alpha, %s chroma, ",
                   or_unknown(av_get_pix_fmt_name(static_cast<AVPixelFormat>(ip->format))),
                   or_unknown(av_color_range_name(static_cast<AVColorRange>(ip->color_range))),
                   or_unknown(av_color_space_name(static_cast<AVColorSpace>(ip->color_space))), ip->width, ip->height,
                   "unknown", or_unknown(av_chroma_location_name(static_cast<AVChromaLocation>(ip->chroma_location))));
    if (bits & CHANGE_DISPLAYMATRIX)
        av_bprintf(bp, "display matrix changed, ");
    if (bits & CHANGE_DOWNMIX)
        av_bprintf(bp, "downmix medatata changed, ");
    if (bits & CHANGE_HWACCEL)
        av_bprintf(bp, "hwaccel changed, ");
    if (reinit_args)
        av_bprintf(bp, "reinitialization arguments were provided, ");
    // Cuts the last ", ". A truncated text is left alone, because its len counts what would have
    // been written and could index past the buffer.
    if (bp->len >= 2 && av_bprint_is_complete(bp)) {
        bp->len -= 2;
        bp->str[bp->len] = '\0';
    }
}

// Applies the due -reinit_opts entries of every output to frame. True when
// at least one was applied.
int apply_reinit_opts(FilterGraph* fg, AVFrame* frame, bool* provided) {
    // Each output has a queue of entries and one pending entry; AV_NOPTS_VALUE as the pending time
    // marks that slot as empty.
    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter* ofp = fg->outputs[i];
        OutputFilterPriv* op = ofp_priv(ofp);
        if (op->reinit_pending.pts_us == AV_NOPTS_VALUE && !op->reinit_schedule.empty()) {
            op->reinit_pending = std::move(op->reinit_schedule.front());
            op->reinit_schedule.pop_front();
        }
        // A frame without a timestamp cannot be placed on the schedule, so the entry waits for a
        // later one.
        if (op->reinit_pending.pts_us == AV_NOPTS_VALUE || frame->pts == AV_NOPTS_VALUE)
            continue;
        const int64_t pts_us = av_rescale_q(frame->pts, frame->time_base, AV_TIME_BASE_Q);
        // At most one entry per output is applied to a frame. With entries due at 1 s and 2 s, a
        // frame at 2.5 s applies the first, and the frame after it the second.
        if (pts_us < op->reinit_pending.pts_us)
            continue;
        FrameMeta* fm = frame_meta_get(frame);
        if (!fm)
            return AVERROR(ENOMEM);
        AVDictionary* d = nullptr;
        // A failed copy can leave a partial dictionary behind, hence the free on that path.
        if (av_dict_copy(&d, op->reinit_pending.opts.get(), 0) < 0) {
            av_dict_free(&d);
            return AVERROR(ENOMEM);
        }
        fm->reinit_opts.reset(d);
        const AVDictionaryEntry* e = nullptr;
        // The options go two ways: the copy travels with the frame, and each is also tried on
        // op->opts. A name unknown there is passed over silently, while a bad value earns a
        // warning but does not stop the loop.
        while ((e = cv_dict_iterate(op->reinit_pending.opts.get(), e))) {
            const int ret = av_opt_set(&op->opts, e->key, e->value, 0);
            if (ret < 0 && ret != AVERROR_OPTION_NOT_FOUND)
                av_log(ofp, AV_LOG_WARNING, "Invalid value '%s' for '%s'\n", e->value, e->key);
        }
        op->reinit_pending = ReinitEntry{};
        if (!op->reinit_schedule.empty()) {
            op->reinit_pending = std::move(op->reinit_schedule.front());
            op->reinit_schedule.pop_front();
        }
        *provided = true;
    }
    return 0;
}

// Ends the old graph's inputs at pts and sends on every frame it still
// holds (the resampler's tail, for example), without ending the outputs.
int drain_graph(FilterGraph* fg, FilterGraphThread* fgt, int64_t pts, AVRational tb) {
    // Inputs with no buffer source or already at their end have nothing left to close.
    for (int i = 0; i < fg->nb_inputs; i++) {
        FilterInputPriv* ip = fg->inputs[i]->priv.get();
        if (!ip->filter || fgt->eof_in[static_cast<size_t>(i)])
            continue;
        const int64_t end = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pts, tb, ip->time_base);
        int ret = av_buffersrc_close(ip->filter, end, AV_BUFFERSRC_FLAG_PUSH);
        // AVERROR_EOF only says that the source was closed already.
        if (ret < 0 && ret != AVERROR_EOF)
            return ret;
    }
    AVFrame* frame = fgt->frame.get();
    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter* ofp = fg->outputs[i];
        AVFilterContext* sink = ofp_priv(ofp)->filter;
        for (;;) {
            // With flags 0 the sink asks the graph for frames, so the loop runs until the graph
            // has no more to give.
            int ret = av_buffersink_get_frame_flags(sink, frame, 0);
            if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN))
                break;
            if (ret < 0)
                return ret;
            // A finished output takes no more frames, yet its sink is still emptied.
            if (fgt->eof_out[static_cast<size_t>(i)]) {
                av_frame_unref(frame);
                continue;
            }
            ret = output_sink_frame(ofp, fgt, frame);
            av_frame_unref(frame);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// A frame with data on input ifp.
int send_frame(FilterGraph* fg, FilterGraphThread* fgt, FilterInput* ifp, AVFrame* frame) {
    // Applies due options, looks for changed parameters, configures the graph if needed and hands
    // the frame over. A frame that is dropped or queued instead also returns 0. AVERROR_EOF means
    // that the source accepts no more, and filtergraph_thread then closes the input.
    FilterInputPriv* ip = ifp_priv(ifp);
    bool reinit_args = false;
    int ret = apply_reinit_opts(fg, frame, &reinit_args);
    if (ret < 0)
        return ret;

    const unsigned bits = change_bits(ifp, frame);
    // Dropping needs a running graph: before that, a frame is what supplies the parameters. The
    // first drop is a warning, later ones go to debug level to keep the log short.
    if (fgt->graph && bits && (ifp->opts.flags & FIN_DROP_CHANGED)) {
        ip->nb_dropped++;
        av_log(fg, ip->nb_dropped == 1 ? AV_LOG_WARNING : AV_LOG_DEBUG,
               "Avoiding reinit; dropping frame pts: %s bound for %s\n", cv_ts2str(frame->pts), ifp->input_name);
        return 0;
    }
    // While a graph runs without FIN_REINIT, changed parameters are ignored and the frame goes in
    // as it is. Without a graph, any difference counts. A different hardware frames context asks
    // for a rebuild whatever FIN_REINIT says.
    unsigned need_reinit = (ifp->opts.flags & FIN_REINIT) || !fgt->graph ? bits : 0;
    if (hw_frames_differ(ifp, frame))
        need_reinit |= CHANGE_HWACCEL;

    if (need_reinit) {
        // Done before the inputs-known test below, since this input's parameters may be the ones
        // still missing.
        ret = parameters_from_frame(ifp, frame);
        if (ret < 0)
            return ret;
    }

    if (need_reinit || reinit_args || !fgt->graph) {
        if (!filtergraph_inputs_known(fg)) {
            // The frame waits in the input's queue. Its contents move to a new AVFrame because the
            // caller reuses its own, and the queue owns tmp only once the write succeeds.
            AVFrame* tmp = av_frame_alloc();
            if (!tmp)
                return AVERROR(ENOMEM);
            av_frame_move_ref(tmp, frame);
            ret = av_fifo_write(ip->frame_queue.get(), &tmp, 1);
            if (ret < 0) {
                av_frame_free(&tmp);
                return ret;
            }
            return 0;
        }
        if (fgt->graph) {
            // The old graph is emptied before filtergraph_configure sets up the new one, so that
            // frames it still buffers are sent on.
            ret = drain_graph(fg, fgt, frame->pts, frame->time_base);
            if (ret < 0)
                return ret;
            AVBPrint reason;
            // This size limits the text to the buffer inside AVBPrint, which is why
            // describe_reasons tests for completeness.
            av_bprint_init(&reason, 0, AV_BPRINT_SIZE_AUTOMATIC);
            describe_reasons(&reason, ifp, need_reinit, reinit_args);
            av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph%s%s\n", reason.len ? " because " : "", reason.str);
            av_bprint_finalize(&reason, nullptr);
        } else {
            cv::filter_want_no_input(fg->sch, fg->sch_idx);
        }
        ret = filtergraph_configure(fg, fgt);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
            return ret;
        }
    }

    // The source works in ip->time_base, so pts and duration are converted: pts 90000 in 1/90000
    // becomes 48000 in 1/48000.
    frame->pts = av_rescale_q(frame->pts, frame->time_base, ip->time_base);
    cv_frame_set_duration(frame, av_rescale_q(cv_frame_duration(frame), frame->time_base, ip->time_base));
    frame->time_base = ip->time_base;
    // When the graph has applied the matrix itself, leaving it on the frame would make a consumer
    // apply it a second time.
    if (ip->displaymatrix_applied)
        av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    FrameMeta* fm = frame_meta_get(frame);
    if (!fm)
        return AVERROR(ENOMEM);
    fm->latency_stamps[PROBE_FILTER_IN] = av_gettime_relative();

    // Without KEEP_REF the source takes over the frame's references on success. On failure they
    // stay with the caller, hence the unref.
    ret = av_buffersrc_add_frame_flags(ip->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) {
        av_frame_unref(frame);
        if (ret != AVERROR_EOF)
            av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", cv_err2str(ret));
        return ret;
    }
    return 0;
}

// The end of input ifp at pts (in tb).
int send_eof(FilterGraph* fg, FilterGraphThread* fgt, FilterInput* ifp, int64_t pts, AVRational tb) {
    // Closes the buffer source if there is one. Otherwise the input ended before the graph was
    // configured; if it has no format yet, the fallback frame supplies the parameters, and the
    // graph can be built without a frame from this input.
    FilterInputPriv* ip = ifp_priv(ifp);
    fgt->eof_in[static_cast<size_t>(ifp->index)] = 1;

    if (ip->filter) {
        // Only real timestamps in a valid time base are rescaled; the special values pass
        // unchanged. The closing sweep in filtergraph_thread relies on this when it passes
        // AV_NOPTS_VALUE with 0/1.
        if (pts != AV_NOPTS_VALUE && pts != INT64_MIN && pts != INT64_MAX && tb.num > 0 && tb.den > 0)
            pts = av_rescale_q_rnd(pts, tb, ip->time_base, AV_ROUND_NEAR_INF);
        return av_buffersrc_close(ip->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
    }

    // A negative format means that no frame has set this input's parameters.
    if (ip->format < 0) {
        const AVFrame* fb = ifp->opts.fallback.get();
        if (fb) {
            ip->format = fb->format;
            ip->sample_rate = fb->sample_rate;
            ip->width = fb->width;
            ip->height = fb->height;
            ip->sample_aspect_ratio = fb->sample_aspect_ratio;
            ip->color_space = fb->colorspace;
            ip->color_range = fb->color_range;
            ip->chroma_location = fb->chroma_location;
            ip->time_base = fb->time_base;
            // An unusable time base on an audio fallback is replaced by one tick per sample,
            // 1/48000 at 48000 Hz.
            if (ifp->type == AVMEDIA_TYPE_AUDIO && fb->sample_rate > 0 &&
                (ip->time_base.num <= 0 || ip->time_base.den <= 0))
                ip->time_base = AVRational{1, fb->sample_rate};
            int ret = av_channel_layout_copy(&ip->ch_layout, &fb->ch_layout);
            if (ret < 0)
                return ret;
            ret = ip->side_data.clone_from_frame(fb);
            if (ret < 0)
                return ret;
            // This may have been the last input without parameters, so the graph is configured now
            // instead of waiting for a frame.
            if (filtergraph_inputs_known(fg)) {
                ret = filtergraph_configure(fg, fgt);
                if (ret < 0) {
                    av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
                    return ret;
                }
            }
        }
        if (ip->format < 0) {
            av_log(fg, AV_LOG_ERROR, "Cannot determine format of input %s after EOF\n", ifp->input_name);
            return AVERROR_INVALIDDATA;
        }
    }
    return 0;
}

}  // namespace

// Tells the scheduler that input i is done. ip->eof turns repeated calls into no-ops, and eof_in
// makes drain_graph and the closing sweep skip the input.
void close_input(FilterGraph* fg, FilterGraphThread* fgt, int i) {
    FilterInputPriv* ip = fg->inputs[i]->priv.get();
    if (ip->eof)
        return;
    ip->eof = 1;
    fgt->eof_in[static_cast<size_t>(i)] = 1;
    cv::filter_input_closed(fg->sch, fg->sch_idx, static_cast<unsigned>(i));
}

// Packs a command into a frame and sends it through the scheduler to the graph's thread, where
// run_command executes it; the graph itself is not touched here. Nothing is returned, so a command
// lost to a failed allocation goes unreported.
void filtergraph_send_command(FilterGraph* fg, double time, const char* target, const char* command, const char* arg,
                              int all_filters) {
    cv::FramePtr frame = cv::make_frame();
    auto* fc = static_cast<FilterCommand*>(av_mallocz(sizeof(FilterCommand)));
    if (!frame || !fc) {
        // Until av_buffer_create succeeds the record has no owner and must be freed by hand;
        // av_free accepts null.
        av_free(fc);
        return;
    }
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(fc), sizeof(*fc), filter_command_free, nullptr, 0);
    if (!frame->buf[0]) {
        av_free(fc);
        return;
    }
    // av_mallocz left these pointers null, so filter_command_free can cope if one of the copies
    // fails.
    fc->target = av_strdup(target);
    fc->command = av_strdup(command);
    fc->arg = av_strdup(arg);
    fc->time = time;
    fc->all_filters = all_filters;
    if (!fc->target || !fc->command || !fc->arg)
        return;  // the frame's buffer frees the record
    frame->data[0] = frame->buf[0]->data;
    // filtergraph_thread asserts on this mark before it reads the record.
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_SEND_COMMAND);
    (void)cv::filter_put_command(fg->sch, fg->sch_idx, frame.get());
}

// Records the graph for -print_graphs / -print_graphs_file while its
// configured graph (if any) still exists.
static void print_graph_if_asked(FilterGraph* fg, const FilterGraphThread* fgt) {
    if (print_graphs || print_graphs_file)
        (void)graph_print_filtergraph(fg, fgt->graph.get());
}

// Runs one graph; arg is its FilterGraph. Each round takes an item from the scheduler, feeds it to
// its input or runs it as a command, then pulls the outputs, except after a command or a closed
// input. It ends on the scheduler's EOF, when the consumers are done or on an error, and returns
// AVERROR_EOF as 0.
int filtergraph_thread(void* arg) {
    auto* fg = static_cast<FilterGraph*>(arg);
    FilterGraphThread fgt;
    fgt.frame = cv::make_frame();
    fgt.eof_in.assign(static_cast<size_t>(fg->nb_inputs), 0);
    fgt.eof_out.assign(static_cast<size_t>(fg->nb_outputs), 0);
    fgt.next_in = 0;
    if (!fgt.frame)
        return AVERROR(ENOMEM);
    const auto nb_inputs = static_cast<unsigned>(fg->nb_inputs);

    if (fg->is_simple)
        cv::set_thread_name("%cf%s", type_letter(fg->outputs[0]->type),
                            fg->outputs[0]->output_name ? fg->outputs[0]->output_name : "");
    else
        cv::set_thread_name("fc%d", fg->index);

    AVFrame* frame = fgt.frame.get();
    int ret = 0;
    // If parameters are still missing, send_frame or send_eof configures the graph later.
    if (filtergraph_inputs_known(fg)) {
        ret = filtergraph_configure(fg, &fgt);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", cv_err2str(ret));
            print_graph_if_asked(fg, &fgt);
            filtergraph_cleanup(fg, &fgt);
            return ret;
        }
    }

    FilterInput* last_input = nullptr;
    for (;;) {
        // Goes in as the input named by next_in and comes back as the one the item belongs to.
        // nb_inputs, one past the last input, stands for a command or for no item.
        unsigned input_idx = fgt.next_in;
        ret = cv::filter_take(fg->sch, fg->sch_idx, &input_idx, frame);
        if (ret == AVERROR(EAGAIN)) {
            // No item this time, but control still reaches pull_outputs below.
            av_assert0(input_idx == nb_inputs);
        } else if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
            // Inputs whose producers ended without an end frame are closed
            // here, so that what the graph still holds reaches the outputs.
            if (fgt.graph) {
                for (int i = 0; i < fg->nb_inputs; i++) {
                    if (fgt.eof_in[static_cast<size_t>(i)])
                        continue;
                    ret = send_eof(fg, &fgt, fg->inputs[i], AV_NOPTS_VALUE, AVRational{0, 1});
                    if (ret < 0 && ret != AVERROR_EOF)
                        goto finish;
                }
                ret = pull_outputs(fg, &fgt, frame);
                if (ret < 0 && ret != AVERROR_EOF)
                    goto finish;
            }
            break;
        } else {
            av_assert0(ret >= 0);
            if (input_idx == nb_inputs) {
                av_assert0(frame->opaque == reinterpret_cast<void*>(FRAME_OPAQUE_SEND_COMMAND) && frame->buf[0]);
                run_command(fg, &fgt, reinterpret_cast<const FilterCommand*>(frame->buf[0]->data));
                av_frame_unref(frame);
                continue;
            }
            FilterInput* ifp = fg->inputs[input_idx];
            last_input = ifp;
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
                const bool pulse = frame->opaque == reinterpret_cast<void*>(FRAME_OPAQUE_SUBTITLE_PULSE);
                // A pulse may have no buffer either, so an empty buf[0] alone does not mark the
                // end; null is passed on only when both tests fail.
                ret = sub2video_frame(ifp, frame->buf[0] || pulse ? frame : nullptr, fgt.graph != nullptr);
                if (!frame->buf[0] && !pulse)
                    fgt.eof_in[input_idx] = 1;
            } else if (frame->buf[0]) {
                ret = send_frame(fg, &fgt, ifp, frame);
            } else {
                ret = send_eof(fg, &fgt, ifp, frame->pts, frame->time_base);
            }
            av_frame_unref(frame);
            // EOF concerns this input alone: it is closed, and the loop goes on serving the
            // others.
            if (ret == AVERROR_EOF) {
                av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", input_idx);
                close_input(fg, &fgt, static_cast<int>(input_idx));
                continue;
            }
            if (ret < 0)
                goto finish;
        }

        ret = pull_outputs(fg, &fgt, frame);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
            if (last_input && (last_input->opts.flags & FIN_DROP_CHANGED))
                av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %" PRId64 "\n",
                       last_input->priv->nb_dropped);
            break;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", cv_err2str(ret));
            goto finish;
        }
    }

    ret = 0;
    // A null frame ends each output that has not finished. Without a configured graph this step is
    // skipped.
    for (int i = 0; i < fg->nb_outputs; i++) {
        if (fgt.eof_out[static_cast<size_t>(i)] || !fgt.graph)
            continue;
        ret = output_frame(fg->outputs[i], &fgt, nullptr);
        if (ret < 0)
            goto finish;
    }

finish:
    print_graph_if_asked(fg, &fgt);
    filtergraph_cleanup(fg, &fgt);
    return ret == AVERROR_EOF ? 0 : ret;
}
