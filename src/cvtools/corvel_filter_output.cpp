// Output timing: frames pulled from the sinks, the output time base chosen on
// the first frame, timestamps converted into it, and for video the frame-rate
// conversion (duplicating and dropping frames) before the frames go to the
// encoders.
#include <cinttypes>
#include <cmath>

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_opt.h"

namespace {

// Clamping c between the smaller and the larger of a and b gives the median without sorting: for
// 0, 2, 1 it is max(0, min(2, 1)) = 1.
int64_t median3(int64_t a, int64_t b, int64_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Runs once per output, on its first frame: output_sink_frame calls it while tb_out_locked is 0,
// and each successful path sets that flag. The order of preference is the requested time base,
// then the inverse frame rate (video) or sample rate (audio), then for video the frame's own time
// base.
int choose_out_timebase(OutputFilter* ofp, AVFrame* frame) {
    OutputFilterPriv* op = ofp_priv(ofp);
    FpsConvContext* fps = &op->fps;
    AVRational tb{0, 0};
    const FrameMeta* fm = frame_meta_find(frame);

    // The two symbolic choices are recognised by their num together with a den of 0, so they must
    // be tested before the plain num > 0 case. If no branch matches, tb stays 0/0, which the code
    // below treats as not chosen.
    if (op->enc_timebase.num == OUTPUT_TB_DEMUX.num && op->enc_timebase.den == 0) {
        if (!fm || fm->decoded_tb.num <= 0 || fm->decoded_tb.den <= 0) {
            av_log(ofp, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
            return AVERROR(EINVAL);
        }
        tb = fm->decoded_tb;
    } else if (op->enc_timebase.num == OUTPUT_TB_FILTER.num && op->enc_timebase.den == 0) {
        tb = frame->time_base;
    } else if (op->enc_timebase.num > 0) {
        tb = op->enc_timebase;
    }

    if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        // With 1/sample_rate one tick is one sample, so durations computed from nb_samples are
        // exact.
        op->tb_out = tb.num > 0 && tb.den > 0 ? tb : AVRational{1, frame->sample_rate};
        op->tb_out_locked = 1;
        return 0;
    }

    AVRational fr = fps->framerate;
    if (!fr.num) {
        const AVRational fr_sink = av_buffersink_get_frame_rate(op->filter);
        if (fr_sink.num > 0 && fr_sink.den > 0)
            fr = fr_sink;
    }
    // Constant-rate modes need a rate to fill, hence the 25 fps fallback. The fallback is skipped
    // when framerate_max is set, because an unknown rate (den 0) then takes the maximum itself; a
    // known rate is only lowered to it.
    if (fps->fps_mode == FPS_MODE_CFR || fps->fps_mode == FPS_MODE_VSCFR) {
        if (!fr.num && !fps->framerate_max.num) {
            fr = AVRational{25, 1};
            av_log(ofp, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a default value of "
                   "25fps. Use the -r option if you want a different framerate.\n");
        }
        if (fps->framerate_max.num && (!fr.den || av_q2d(fr) > av_q2d(fps->framerate_max)))
            fr = fps->framerate_max;
    }
    if (fr.num > 0 && fr.den > 0) {
        if (!fps->framerate_supported.empty()) {
            std::vector<AVRational> list = fps->framerate_supported;
            // av_find_nearest_q_idx reads up to a 0/0 entry, so the terminator goes on a copy and
            // the stored list stays free of it.
            list.push_back(AVRational{0, 0});
            fr = list[static_cast<size_t>(av_find_nearest_q_idx(fr, list.data()))];
        }
        // Done after the choice from the supported list, so the clip has the last word: av_reduce
        // approximates the rate with both terms at most framerate_clip.
        if (fps->framerate_clip)
            av_reduce(&fr.num, &fr.den, fr.num, fr.den, fps->framerate_clip);
    }
    // At 25/1 this gives 1/25, one tick per frame, which suits output_frame advancing next_pts by
    // one for each frame sent.
    if (!(tb.num > 0 && tb.den > 0) && fr.num > 0 && fr.den > 0)
        tb = av_inv_q(fr);
    if (!(tb.num > 0 && tb.den > 0))
        tb = frame->time_base;
    fps->framerate = fr;
    op->tb_out = tb;
    op->tb_out_locked = 1;
    return 0;
}

// The frame's pts in the output time base, with extra precision; the frame
// is converted too.
double adjust_frame_pts(OutputFilter* ofp, AVFrame* frame) {
    OutputFilterPriv* op = ofp_priv(ofp);
    double float_pts = static_cast<double>(AV_NOPTS_VALUE);
    const AVRational tb_dst = op->tb_out;
    const AVRational filter_tb = frame->time_base;
    if (frame->pts != AV_NOPTS_VALUE) {
        AVRational tb = tb_dst;
        // Adds as many fractional bits as keep the denominator below 2^30, at most 16. For 1/25,
        // av_log2 is 4 and 25 is clipped to 16; for 1/90000, av_log2 is 16 and 13 bits are added.
        const int extra_bits = av_clip(29 - av_log2(static_cast<unsigned>(tb.den)), 0, 16);
        tb.den <<= extra_bits;
        float_pts = static_cast<double>(av_rescale_q(frame->pts, filter_tb, tb) -
                                        av_rescale_q(op->ts_offset, AV_TIME_BASE_Q, tb));
        float_pts /= static_cast<double>(1 << extra_bits);
        // A fractional value is moved away from zero by 1/131072, half the finest step of 1/65536.
        // This keeps it off exact midpoints such as 2.5, where later rounding could go either way;
        // whole values stay exact.
        if (float_pts != static_cast<double>(llrint(float_pts)))
            float_pts += FFSIGN(float_pts) * 1.0 / (1 << 17);
        // The integer pts is rescaled from the original value, not from float_pts, so it doesn't
        // pick up the nudge. The time base changes with it; a frame without a pts keeps both as
        // they were.
        frame->pts = av_rescale_q(frame->pts, filter_tb, tb_dst) - av_rescale_q(op->ts_offset, AV_TIME_BASE_Q, tb_dst);
        frame->time_base = tb_dst;
    }
    if (debug_ts)
        av_log(ofp, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n", cv_ts2str(frame->pts),
               cv_ts2timestr(frame->pts, &tb_dst), float_pts, tb_dst.num, tb_dst.den);
    return float_pts;
}

// Decides how many times to send something for this call: the first *nb_frames_prev sends repeat
// the held last_frame, the rest up to *nb_frames use the new frame. It sends nothing itself;
// output_frame carries out the counts and then holds the new frame.
void video_sync_process(OutputFilter* ofp, FilterGraphThread* fgt, AVFrame* frame, int64_t* nb_frames,
                        int64_t* nb_frames_prev) {
    OutputFilterPriv* op = ofp_priv(ofp);
    FpsConvContext* fps = &op->fps;

    if (!frame) {
        if (!fgt->sent_any) {
            *nb_frames = *nb_frames_prev = 0;
        } else {
            *nb_frames = *nb_frames_prev =
                median3(fps->frames_prev_hist[0], fps->frames_prev_hist[1], fps->frames_prev_hist[2]);
            if (!*nb_frames && fps->last_dropped) {
                ofp->frames_dropped.fetch_add(1);
                fps->last_dropped++;
            }
        }
    } else {
        // Must come before adjust_frame_pts, which overwrites frame->time_base. A duration of 512
        // in 1/12800 with an output time base of 1/25 becomes 1.0.
        double duration = static_cast<double>(cv_frame_duration(frame)) * av_q2d(frame->time_base) / av_q2d(op->tb_out);
        double sync_ipts = adjust_frame_pts(ofp, frame);
        // delta0 is how far the frame starts after the next free output tick and delta is how far
        // it ends after it, both in output ticks; negative values mean the frame is late.
        double delta0 = sync_ipts - static_cast<double>(op->next_pts);
        double delta = delta0 + duration;
        *nb_frames_prev = 0;
        *nb_frames = 1;

        // A frame that starts too early but still reaches past next_pts is trimmed at the front.
        // With next_pts 10, start 9.7 and duration 1, delta0 is -0.3 and delta 0.7; afterwards the
        // start is 10, the duration 0.7 and delta0 0, while delta remains correct.
        if (delta0 < 0 && delta > 0 && fps->fps_mode != FPS_MODE_PASSTHROUGH) {
            if (delta0 < -0.6)
                av_log(ofp, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
            else
                av_log(ofp, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
            sync_ipts = static_cast<double>(op->next_pts);
            duration += delta0;
            delta0 = 0;
        }

        switch (fps->fps_mode) {
        case FPS_MODE_VSCFR:
            // A late first frame moves the start of the output instead of being preceded by
            // copies. Starting at 5 with next_pts 0, next_pts becomes 5 and delta falls back to
            // the duration, so the constant-rate case below sees a frame exactly on time.
            if (fps->frame_number == 0 && delta0 >= 0.5) {
                av_log(ofp, AV_LOG_DEBUG, "Not duplicating %d initial frames\n",
                       static_cast<int>(lrintf(static_cast<float>(delta0))));
                delta = duration;
                delta0 = 0;
                op->next_pts = llrint(sync_ipts);
            }
            [[fallthrough]];
        case FPS_MODE_CFR:
            // Between -1.1 and 1.1 one frame is sent, which absorbs timestamp jitter. With
            // duration 1 and delta0 2.0, delta is 3.0: three frames are sent, of which llrint(1.4)
            // = 1 repeats the held frame and two use the new one. The frame_number test keeps the
            // threshold from dropping the very first frame.
            if (frame_drop_threshold != 0 && delta < frame_drop_threshold && fps->frame_number)
                *nb_frames = 0;
            else if (delta < -1.1)
                *nb_frames = 0;
            else if (delta > 1.1) {
                *nb_frames = llrintf(static_cast<float>(delta));
                if (delta0 > 1.1)
                    *nb_frames_prev = llrint(delta0 - 0.6);
            }
            cv_frame_set_duration(frame, 1);
            break;
        case FPS_MODE_VFR:
            // A frame ending well before the next tick is dropped and one ending after it takes
            // its own timestamp. In between, next_pts is left alone and the frame goes to the next
            // free tick, so timestamps keep rising.
            if (delta <= -0.6)
                *nb_frames = 0;
            else if (delta > 0.6)
                op->next_pts = llrint(sync_ipts);
            cv_frame_set_duration(frame, llrint(duration));
            break;
        case FPS_MODE_PASSTHROUGH:
            op->next_pts = llrint(sync_ipts);
            cv_frame_set_duration(frame, llrint(duration));
            break;
        default: av_assert0(0);
        }
    }

    fps->frames_prev_hist[2] = fps->frames_prev_hist[1];
    fps->frames_prev_hist[1] = fps->frames_prev_hist[0];
    fps->frames_prev_hist[0] = *nb_frames_prev;

    if (*nb_frames_prev == 0 && fps->last_dropped) {
        ofp->frames_dropped.fetch_add(1);
        av_log(ofp, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", fps->frame_number,
               fps->last_frame->pts);
    }
    // Counts the sends that are not duplicates: the first use of a held frame that was skipped
    // earlier, and the first use of the new frame. For three sends with one repeat, extra is 1 and
    // two duplicates are counted, or 2 and one if the held frame had been skipped.
    const int64_t extra = (*nb_frames_prev && fps->last_dropped ? 1 : 0) + (*nb_frames > *nb_frames_prev ? 1 : 0);
    if (*nb_frames > extra) {
        // Guards against a timestamp jump turning into a flood of copies: with a threshold of 10,
        // more than 300 sends are refused. Nothing is sent, so next_pts doesn't advance for this
        // frame.
        if (static_cast<double>(*nb_frames) > dts_error_threshold * 30.0) {
            av_log(ofp, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", *nb_frames - 1);
            ofp->frames_dropped.fetch_add(1);
            *nb_frames = 0;
            return;
        }
        const uint64_t before = ofp->frames_duplicated.fetch_add(static_cast<uint64_t>(*nb_frames - extra));
        av_log(ofp, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", *nb_frames - 1);
        // Compares the total before this addition, and raises the limit tenfold after each warning
        // so that the log isn't flooded.
        if (before > fps->dup_warning) {
            av_log(ofp, AV_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", fps->dup_warning);
            fps->dup_warning *= 10;
        }
    }
    // Equal counts mean that the new frame itself is not sent now. It is still held by
    // output_frame, so a later call may send it as the previous frame.
    fps->last_dropped = *nb_frames == *nb_frames_prev && frame;
    fps->dropped_keyframe |= fps->last_dropped && frame->key_frame;
}

// Safe to repeat: eof_out makes each output count once in nb_outputs_done, which pull_outputs
// compares for equality with nb_outputs. A failed send and the end of the stream can both lead
// here.
void mark_output_done(OutputFilter* ofp, FilterGraphThread* fgt) {
    if (fgt->eof_out[static_cast<size_t>(ofp->index)])
        return;
    fgt->eof_out[static_cast<size_t>(ofp->index)] = 1;
    ofp->graph->nb_outputs_done++;
}

// The parameter frame of an output that produced nothing: the encoder still
// opens with it.
int send_parameter_frame(OutputFilter* ofp) {
    FilterGraph* fg = ofp->graph;
    OutputFilterPriv* op = ofp_priv(ofp);
    // This frame is shared by the graph's outputs, so it is emptied first and again on each
    // failure. It carries parameters only, with no data buffer, and the opaque marker set below
    // tells the receiver so.
    AVFrame* frame = fg->priv->frame.get();
    av_frame_unref(frame);
    av_assert0(!frame->buf[0]);
    av_log(ofp, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    frame->time_base = op->tb_out;
    frame->format = op->format;
    frame->width = op->width;
    frame->height = op->height;
    frame->sample_aspect_ratio = op->sample_aspect_ratio;
    frame->sample_rate = op->sample_rate;
    int ret = 0;
    if (op->ch_layout.nb_channels)
        ret = av_channel_layout_copy(&frame->ch_layout, &op->ch_layout);
    FrameMeta* fm = ret < 0 ? nullptr : frame_meta_get(frame);
    if (!fm) {
        av_frame_unref(frame);
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    ret = fm->side_data.clone_from(op->side_data);
    if (ret < 0) {
        av_frame_unref(frame);
        return ret;
    }
    fm->filter_frame_rate = op->fps.framerate;
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_END_OF_STREAM);
    ret = cv::filter_put(fg->sch, fg->sch_idx, static_cast<unsigned>(ofp->index), frame);
    if (ret < 0)
        av_frame_unref(frame);
    return ret;
}

}  // namespace

// The video path sends references to the new or held frame, the audio path sends the frame itself.
// A null frame first flushes the video repeats, then sends the parameter frame if the graph has
// sent nothing, then closes the output.
int output_frame(OutputFilter* ofp, FilterGraphThread* fgt, AVFrame* frame) {
    FilterGraph* fg = ofp->graph;
    OutputFilterPriv* op = ofp_priv(ofp);
    FpsConvContext* fps = &op->fps;
    AVFrame* frame_prev = fps->last_frame.get();
    int64_t nb_frames = frame ? 1 : 0;
    int64_t nb_frames_prev = 0;

    // At the end of a graph that sent nothing, this is skipped and nb_frames stays 0, so the loop
    // is passed over and the parameter frame is used.
    if (ofp->type == AVMEDIA_TYPE_VIDEO && (frame || fgt->sent_any))
        video_sync_process(ofp, fgt, frame, &nb_frames, &nb_frames_prev);

    for (int64_t i = 0; i < nb_frames; i++) {
        AVFrame* frame_out = nullptr;
        if (ofp->type == AVMEDIA_TYPE_VIDEO) {
            // Before the first frame is held, last_frame has no buffer and the new frame stands in
            // for it. At a flush there is no new frame either, hence the null check that follows.
            AVFrame* frame_in = i < nb_frames_prev && frame_prev->buf[0] ? frame_prev : frame;
            if (!frame_in)
                break;
            frame_out = fg->priv->frame_enc.get();
            // A new reference is taken because the same frame may be sent several times and must
            // survive to be held afterwards.
            int ret = av_frame_ref(frame_out, frame_in);
            if (ret < 0)
                return ret;
            frame_out->pts = op->next_pts;
            // The key mark of a skipped frame passes to the next frame sent, so the request for a
            // key frame isn't lost with it.
            if (fps->dropped_keyframe) {
                frame_out->key_frame = 1;
                fps->dropped_keyframe = 0;
            }
        } else {
            frame_out = frame;
            if (frame->pts != AV_NOPTS_VALUE)
                frame->pts = av_rescale_q(frame->pts, frame->time_base, op->tb_out) -
                             av_rescale_q(op->ts_offset, AV_TIME_BASE_Q, op->tb_out);
            else
                frame->pts = op->next_pts;
            // Set only after the pts has been rescaled, since that step reads the old time base.
            frame->time_base = op->tb_out;
            cv_frame_set_duration(frame,
                                  av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, op->tb_out));
            // Predicts where the next audio frame starts, for use if it arrives without a pts.
            // With 1024 samples and a time base of 1/48000, a frame at 2048 leaves next_pts at
            // 3072.
            op->next_pts = frame->pts + cv_frame_duration(frame);
        }

        int ret = cv::filter_put(fg->sch, fg->sch_idx, static_cast<unsigned>(ofp->index), frame_out);
        // AVERROR_EOF means the receiver wants no more, which ends this output but is no error for
        // the graph. Once marked done, pull_outputs discards its later frames.
        if (ret < 0) {
            av_frame_unref(frame_out);
            mark_output_done(ofp, fgt);
            return ret == AVERROR_EOF ? 0 : ret;
        }

        if (ofp->type == AVMEDIA_TYPE_VIDEO) {
            fps->frame_number++;
            op->next_pts++;
            // After the first send of the new frame its key mark is cleared, so that neither
            // further copies nor later repeats from last_frame become key frames.
            if (i == nb_frames_prev && frame)
                frame->key_frame = 0;
        }
        fgt->sent_any = 1;
    }

    // Skipped frames are held too, since the next call may repeat them and logs their pts. The
    // move leaves the caller's frame empty.
    if (frame && ofp->type == AVMEDIA_TYPE_VIDEO) {
        av_frame_unref(frame_prev);
        av_frame_move_ref(frame_prev, frame);
    }

    if (!frame) {
        if (!fgt->sent_any) {
            int ret = send_parameter_frame(ofp);
            if (ret < 0)
                return ret;
        }
        mark_output_done(ofp, fgt);
        int ret = cv::filter_put(fg->sch, fg->sch_idx, static_cast<unsigned>(ofp->index), nullptr);
        if (ret < 0 && ret != AVERROR_EOF)
            return ret;
    }
    return 0;
}

int output_sink_frame(OutputFilter* ofp, FilterGraphThread* fgt, AVFrame* frame) {
    FilterGraph* fg = ofp->graph;
    OutputFilterPriv* op = ofp_priv(ofp);
    AVFilterContext* sink = op->filter;
    frame->time_base = av_buffersink_get_time_base(sink);
    if (debug_ts)
        av_log(ofp, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", cv_ts2str(frame->pts),
               cv_ts2timestr(frame->pts, &frame->time_base), frame->time_base.num, frame->time_base.den);

    // Needs the frame's time base set just above, and must precede output_frame, which converts
    // timestamps into tb_out.
    if (!op->tb_out_locked) {
        int ret = choose_out_timebase(ofp, frame);
        if (ret < 0) {
            av_log(ofp, AV_LOG_ERROR, "Could not choose an output time base\n");
            av_frame_unref(frame);
            return ret;
        }
    }

    FrameMeta* fm = frame_meta_get(frame);
    if (!fm)
        return AVERROR(ENOMEM);
    // The stream-wide side data travels in the metadata only until the graph has sent its first
    // frame; later frames have it cleared.
    fm->side_data.clear();
    if (!fgt->sent_any) {
        int ret = fm->side_data.clone_from(op->side_data);
        if (ret < 0)
            return ret;
    }
    if (fg->is_internal) {
        // Entries of the same types are removed first, so that the output's values replace those
        // already on the frame.
        for (const AVFrameSideData* sd : op->side_data.entries()) av_frame_remove_side_data(frame, sd->type);
        int ret = op->side_data.copy_to_frame(frame, false);
        if (ret < 0)
            return ret;
    }
    fm->latency_stamps[PROBE_FILTER_OUT] = av_gettime_relative();
    if (!fg->is_meta)
        fm->bits_per_raw_sample = 0;
    if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        // video_sync_process needs a duration to find the frame's end, so a missing one is taken
        // from the sink's rate: 25 fps in 1/12800 gives 512.
        if (!cv_frame_duration(frame)) {
            const AVRational fr = av_buffersink_get_frame_rate(sink);
            if (fr.num > 0 && fr.den > 0)
                cv_frame_set_duration(frame, av_rescale_q(1, av_inv_q(fr), frame->time_base));
        }
        fm->filter_frame_rate = op->fps.framerate;
    }
    return output_frame(ofp, fgt, frame);
}

int pull_outputs(FilterGraph* fg, FilterGraphThread* fgt, AVFrame* frame) {
    // Nothing can be pulled before configuration, so the scheduler is asked for the first open
    // input whose format is still unknown. The assertion holds the rule that an unconfigured graph
    // has such an input.
    if (!fgt->graph) {
        int found = -1;
        for (int i = 0; i < fg->nb_inputs && found < 0; i++)
            if (fg->inputs[i]->priv->format < 0 && !fgt->eof_in[static_cast<size_t>(i)])
                found = i;
        av_assert0(found >= 0);
        fgt->next_in = static_cast<unsigned>(found);
        return 0;
    }
    for (;;) {
        if (fg->nb_outputs_done == fg->nb_outputs)
            return AVERROR_EOF;

        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter* ofp = fg->outputs[i];
            AVFilterContext* sink = ofp_priv(ofp)->filter;
            for (;;) {
                // AV_BUFFERSINK_FLAG_NO_REQUEST takes only frames already waiting in the sink.
                // Driving the graph is left to avfilter_graph_request_oldest below, after every
                // sink has been drained.
                int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
                if (ret == AVERROR(EAGAIN))
                    break;
                if (ret == AVERROR_EOF) {
                    if (!fgt->eof_out[static_cast<size_t>(i)]) {
                        ret = output_frame(ofp, fgt, nullptr);
                        if (ret < 0)
                            return ret;
                    }
                    break;
                }
                if (ret < 0) {
                    av_log(fg, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
                           cv_err2str(ret));
                    return ret;
                }
                // A closed output is still drained, but its frames are thrown away.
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

        const int ret = avfilter_graph_request_oldest(fgt->graph.get());
        // EAGAIN means that the graph is short of input. The first open input is taken even with
        // no failed requests, and only a higher count replaces it: counts 0, 3, 3 pick index 1. If
        // none is open, best stays nb_inputs, which means any input.
        if (ret == AVERROR(EAGAIN)) {
            // The open input whose source the graph asked most often.
            unsigned best = static_cast<unsigned>(fg->nb_inputs);
            unsigned best_failed = 0;
            for (int i = 0; i < fg->nb_inputs; i++) {
                FilterInputPriv* ip = fg->inputs[i]->priv.get();
                if (fgt->eof_in[static_cast<size_t>(i)] || ip->eof || !ip->filter)
                    continue;
                const unsigned failed = av_buffersrc_get_nb_failed_requests(ip->filter);
                if (best == static_cast<unsigned>(fg->nb_inputs) || failed > best_failed) {
                    best = static_cast<unsigned>(i);
                    best_failed = failed;
                }
            }
            fgt->next_in = best;
            return 0;
        }
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
            return AVERROR_EOF;
        }
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", cv_err2str(ret));
            return ret;
        }
        fgt->next_in = static_cast<unsigned>(fg->nb_inputs);
        // Graphs with sources of their own return after one step, so that the
        // scheduler can pace them; the others run until they need input.
        if (fg->priv->have_sources)
            return 0;
    }
}
