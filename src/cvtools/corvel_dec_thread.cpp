// The decoder thread: takes packets from the scheduler, decodes them,
// stamps timestamps and durations on the frames and hands them on.
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_opt.h"

namespace {

// ---- Audio -----------------------------------------------------------------

// After a sample-rate change (and for the first frame): an internal time
// base that represents both the old and the new rate exactly, so that the
// timeline continues without gap or overlap.
void audio_samplerate_update(Decoder* dp, const AVFrame* frame) {
    const int rate = frame->sample_rate;
    if (rate == dp->last_sample_rate)
        return;

    // q times rate is the least common multiple of the old denominator and the new rate. Going
    // from 1/48000 to 44100 Hz, the gcd is 300, q is 160 and the new base is 1/7056000, in which a
    // sample of either rate lasts a whole number of ticks. The comparison with INT_MAX / rate
    // keeps that product within an int.
    const int prev = dp->prev_tb.den;
    const int64_t q = prev / av_gcd(prev, rate);
    AVRational tb_new;
    if (q < INT_MAX / rate) {
        tb_new = AVRational{1, static_cast<int>(q * rate)};
    } else {
        av_log(dp, AV_LOG_WARNING,
               "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
               dp->last_sample_rate, rate);
        // The least common multiple of 192000 and 44100: every common rate fits.
        tb_new = AVRational{1, 28224000};
    }
    // A frame time base that is a finer multiple is kept.
    if (frame->time_base.num == 1 && frame->time_base.den > tb_new.den && frame->time_base.den % tb_new.den == 0)
        tb_new = frame->time_base;

    // The stored position and duration are still in the old base, so both must be converted before
    // prev_tb is overwritten.
    if (dp->prev_pts != AV_NOPTS_VALUE)
        dp->prev_pts = av_rescale_q(dp->prev_pts, dp->prev_tb, tb_new);
    dp->prev_duration_guess = av_rescale_q(dp->prev_duration_guess, dp->prev_tb, tb_new);
    dp->prev_tb = tb_new;
    dp->last_sample_rate = rate;
}

void audio_ts_process(Decoder* dp, AVFrame* frame) {
    const AVRational tb_out{1, frame->sample_rate};

    dp->nb_samples_out += frame->nb_samples;
    audio_samplerate_update(dp, frame);

    // Where this frame should start if it follows the last one directly, in prev_tb units; 0 for
    // the first frame. It stands in for a missing pts, and a pts beyond it, rounded up to the
    // frame's own time base, counts as a gap. Rounding up keeps a coarse time base from faking
    // gaps: 1024 samples at 48 kHz end at 21.33 ms, so a pts of 22 ms still passes as continuous.
    const int64_t pts_pred = dp->prev_pts == AV_NOPTS_VALUE ? 0 : dp->prev_pts + dp->prev_duration_guess;
    if (frame->pts == AV_NOPTS_VALUE) {
        frame->pts = pts_pred;
        frame->time_base = dp->prev_tb;
    } else if (dp->prev_pts != AV_NOPTS_VALUE &&
               frame->pts > av_rescale_q_rnd(pts_pred, dp->prev_tb, frame->time_base, AV_ROUND_UP)) {
        // A gap: start a fresh rounding history.
        dp->audio_rescale_state = AV_NOPTS_VALUE;
    }

    // Rounding jitter of a coarse input base is removed by following the sample count kept in
    // audio_rescale_state. With millisecond input, 48 kHz, 1024-sample frames and prev_tb at
    // 1/48000, pts 0, 21, 43 become 0, 1024, 2048, where plain rescaling would give 0, 1008, 2064.
    frame->pts = av_rescale_delta(frame->time_base, frame->pts, tb_out, frame->nb_samples, &dp->audio_rescale_state,
                                  dp->prev_tb);
    dp->prev_pts = frame->pts;
    dp->prev_duration_guess = av_rescale_q(frame->nb_samples, tb_out, dp->prev_tb);

    // The frame leaves in units of one sample, while prev_pts stays in the finer prev_tb, so
    // rounding here does not build up in later predictions.
    frame->pts = av_rescale_q(frame->pts, dp->prev_tb, tb_out);
    cv_frame_set_duration(frame, frame->nb_samples);
    frame->time_base = tb_out;
}

// ---- Video -----------------------------------------------------------------

int64_t video_duration_estimate(const Decoder* dp, const AVFrame* frame) {
    const bool ts_unreliable = dp->flags & DECF_NO_TIMESTAMPS;
    const bool fr_forced = dp->flags & DECF_FORCED_RATE;
    const int64_t duration = cv_frame_duration(frame);
    // -1 stands for an unknown distance; it fails each of the diff tests below, just like a pts
    // that does not advance.
    const int64_t diff =
        (frame->pts != AV_NOPTS_VALUE && dp->prev_pts != AV_NOPTS_VALUE) ? frame->pts - dp->prev_pts : -1;

    // A duration of 1 followed by a larger jump is a container's guess.
    const bool duration_unreliable = duration == 1 && diff > 2;
    // With a forced rate the caller has already set the duration to one tick of that rate, so no
    // estimate may replace it.
    if (fr_forced || (duration > 0 && !ts_unreliable && !duration_unreliable))
        return duration;

    int64_t codec_duration = 0;
    const AVRational fr = dp->dec_ctx->framerate;
    if (fr.num && fr.den) {
        // Counted in fields because repeat_pict extends a frame by half-frame steps. At 25 fps and
        // a 1/90000 time base, repeat_pict 0 gives 2 fields of 1/50 s, or 3600 ticks; repeat_pict
        // 1 gives 3 fields, or 5400.
        const int fields = frame->repeat_pict + 2;
        const AVRational field_rate = av_mul_q(fr, AVRational{2, 1});
        codec_duration = av_rescale_q(fields, av_inv_q(field_rate), frame->time_base);
    }
    if (codec_duration > 0 && ts_unreliable)
        return codec_duration;
    // From here the fallbacks run from best to worst. A reported duration of 1 with a pts distance
    // of 40 ends here with 40; the doubtful 1 is used only if the distance is of no help.
    if (diff > 0)
        return diff;
    if (duration > 0)
        return duration;
    if (codec_duration > 0)
        return codec_duration;
    if (dp->framerate_in.num && dp->framerate_in.den) {
        const int64_t d = av_rescale_q(1, av_inv_q(dp->framerate_in), frame->time_base);
        if (d > 0)
            return d;
    }
    // At least 1, so that a predicted pts always moves past the previous one.
    return dp->prev_duration_guess > 1 ? dp->prev_duration_guess : 1;
}

int hwaccel_retrieve(Decoder* dp, AVFrame* frame) {
    if (!dp->hw_frame) {
        dp->hw_frame = cv::make_frame();
        if (!dp->hw_frame)
            return AVERROR(ENOMEM);
    }
    AVFrame* out = dp->hw_frame.get();
    av_frame_unref(out);
    // The format has to be set before the transfer, which allocates the picture buffers of an
    // empty destination according to it.
    out->format = dp->hwaccel_output_format;
    int ret = av_hwframe_transfer_data(out, frame, 0);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", ret);
        av_frame_unref(out);
        return ret;
    }
    // The transfer moves picture data only; timestamps, metadata and the opaque_ref record come
    // across with the properties.
    ret = av_frame_copy_props(out, frame);
    if (ret < 0) {
        av_frame_unref(out);
        return ret;
    }
    // av_frame_move_ref overwrites its destination without releasing it, so the hardware frame
    // must be dropped first.
    av_frame_unref(frame);
    av_frame_move_ref(frame, out);
    return 0;
}

int video_frame_process(Decoder* dp, AVFrame* frame) {
    if (frame->format == dp->hwaccel_pix_fmt && dp->hwaccel_pix_fmt != AV_PIX_FMT_NONE &&
        frame->format != dp->hwaccel_output_format) {
        void* mask = frame->opaque;
        const int ret = hwaccel_retrieve(dp, frame);
        if (ret < 0)
            return ret;
        frame->opaque = mask;
    }

    // The steps below depend on their order: settle the pts, estimate the duration against the
    // previous frame, and only then store this frame as the previous one.
    frame->pts = frame->best_effort_timestamp;
    // With a forced rate the stream's timestamps are discarded. One tick is one frame and the
    // cleared pts is filled in by prediction, so frames are numbered 0, 1, 2 and so on.
    if (dp->flags & DECF_FORCED_RATE) {
        cv_frame_set_duration(frame, 1);
        frame->time_base = av_inv_q(dp->framerate_in);
        frame->pts = AV_NOPTS_VALUE;
    }
    if (frame->pts == AV_NOPTS_VALUE)
        frame->pts = dp->prev_pts == AV_NOPTS_VALUE ? 0 : dp->prev_pts + dp->prev_duration_guess;

    // Must run before prev_pts is updated, since the estimate measures the distance from it;
    // afterwards that distance would be 0.
    dp->prev_duration_guess = video_duration_estimate(dp, frame);
    cv_frame_set_duration(frame, dp->prev_duration_guess);
    dp->prev_pts = frame->pts;
    dp->prev_tb = frame->time_base;

    if (debug_ts) {
        av_log(dp, AV_LOG_INFO,
               "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s keyframe:%d "
               "frame_type:%d time_base:%d/%d\n",
               cv_ts2str(frame->pts), cv_ts2timestr(frame->pts, &frame->time_base), cv_ts2str(frame->pkt_dts),
               cv_ts2timestr(frame->pkt_dts, &frame->time_base), cv_ts2str(cv_frame_duration(frame)),
               cv_ts2timestr(cv_frame_duration(frame), &frame->time_base), frame->key_frame,
               static_cast<int>(frame->pict_type), frame->time_base.num, frame->time_base.den);
    }

    if (dp->sar_override.num)
        frame->sample_aspect_ratio = dp->sar_override;

    if (dp->apply_cropping) {
        // The unaligned flag crops exactly, even where the resulting data pointers lose their
        // alignment.
        const int ret = av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
        if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Error applying decoder cropping\n");
            return ret;
        }
    }
    return 0;
}

// ---- Submission ------------------------------------------------------------

// Sends frame to every output in its mask; the last output takes the frame
// itself, the others new references. The scheduler's result (AVERROR_EOF
// when the consumers of an output are gone).
int send_frames(Decoder* dp, AVFrame* frame, unsigned mask) {
    while (mask) {
        // Takes the lowest set bit as the output index, then clears it. Mask 5 sends a reference
        // to output 0, leaving 4, then the frame itself to output 2, leaving 0.
        const unsigned out = static_cast<unsigned>(__builtin_ctz(mask));
        mask &= mask - 1;
        AVFrame* to_send = frame;
        if (mask) {
            if (!dp->frame_tmp_ref) {
                dp->frame_tmp_ref = cv::make_frame();
                if (!dp->frame_tmp_ref)
                    return AVERROR(ENOMEM);
            }
            const int ret = av_frame_ref(dp->frame_tmp_ref.get(), frame);
            if (ret < 0)
                return ret;
            to_send = dp->frame_tmp_ref.get();
        }
        const int ret = cv::decoder_put(dp->sch, dp->sch_idx, out, to_send);
        if (ret < 0) {
            // Releases only what failed to go out. If that was the extra reference, the caller
            // still holds the frame and has to unref it.
            av_frame_unref(to_send);
            return ret;
        }
    }
    return 0;
}

int frame_meta_fill(Decoder* dp, AVFrame* frame) {
    int ret = dp->meta_ring.attach(frame);
    if (ret < 0)
        return ret;
    FrameMeta* fd = frame_meta_get(frame);
    if (!fd)
        return AVERROR(ENOMEM);
    // Runs before the audio and video timestamp steps rewrite frame->pts, so the record keeps the
    // value and time base the decoder delivered.
    fd->decoded_pts = frame->pts;
    fd->decoded_tb = dp->dec_ctx->pkt_timebase;
    // frame_number already includes this frame, hence the minus one for a 0-based index.
    fd->decoded_index = static_cast<uint64_t>(dp->dec_ctx->frame_number) - 1;
    fd->bits_per_raw_sample = dp->dec_ctx->bits_per_raw_sample;
    fd->latency_stamps[PROBE_DEC_OUT] = av_gettime_relative();
    if (!dp->global_side_data.empty()) {
        ret = dp->global_side_data.copy_to_frame(frame, true);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Sends one packet (null: end of stream) and drains the frames that are
// ready. 0 when more input is wanted; AVERROR_EOF when the library has
// nothing more; AVERROR_EXIT when the consumers are gone; another error.
int packet_decode(Decoder* dp, AVPacket* pkt, AVFrame* frame) {
    AVCodecContext* ctx = dp->dec_ctx.get();
    const char* type_desc = av_get_media_type_string(ctx->codec_type);
    int ret;

    if (pkt) {
        if (dp->flags & DECF_NO_TIMESTAMPS)
            pkt->pts = pkt->dts = AV_NOPTS_VALUE;
        // A packet with nothing but side data gets this far. It must not be sent, because
        // avcodec_send_packet takes a packet without data as the end of the stream.
        if (!pkt->size)
            return 0;
        FrameMeta* fd = packet_meta_get(pkt);
        if (!fd)
            return AVERROR(ENOMEM);
        fd->latency_stamps[PROBE_DEC_IN] = av_gettime_relative();
    }

    ret = dp->meta_ring.before_send(ctx, pkt);
    if (ret < 0)
        return ret;
    ret = avcodec_send_packet(ctx, pkt);
    // A null packet sent to a decoder that is already draining returns AVERROR_EOF; that is
    // accepted, and the loop below collects whatever remains.
    if (ret < 0 && !(ret == AVERROR_EOF && !pkt)) {
        // For a packet, the loop below returns 0 only once the decoder asks for more input, so a
        // refusal of the next packet breaks the library's send and receive contract.
        if (ret == AVERROR(EAGAIN)) {
            av_log(dp, AV_LOG_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
            return AVERROR_BUG;
        }
        av_log(dp, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF", cv_err2str(ret));
        if (ret == AVERROR_EOF)
            return ret;
        // Unless xerror is set, a rejected packet is only counted, and frames the decoder already
        // has ready are still drained.
        dp->nb_errors++;
        if (xerror)
            return ret;
    }

    for (;;) {
        av_frame_unref(frame);
        benchmark_checkpoint(nullptr);
        ret = avcodec_receive_frame(ctx, frame);
        benchmark_checkpoint("decode_%s %s", type_desc, dp->parent_name.get());

        if (ret == AVERROR(EAGAIN)) {
            // Only an end-of-stream send can leave nothing to drain but EOF.
            return pkt ? 0 : AVERROR_EOF;
        }
        if (ret == AVERROR_EOF)
            return ret;
        if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Decoding error: %s\n", cv_err2str(ret));
            dp->nb_errors++;
            if (xerror)
                return ret;
            continue;
        }

        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            av_log(dp, xerror ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt decoded frame\n");
            if (xerror)
                return AVERROR_INVALIDDATA;
        }

        ret = frame_meta_fill(dp, frame);
        if (ret < 0)
            return ret;
        // Set before the timestamp steps, which rescale pts and durations from this base.
        frame->time_base = ctx->pkt_timebase;

        unsigned mask = 1;
        if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            // The output mask is read and cleared before the frame goes on, because later stages
            // read FrameOpaque marks in the same field: a leftover mask of 2 would look like
            // FRAME_OPAQUE_END_OF_STREAM. An empty mask means output 0.
            mask = static_cast<unsigned>(reinterpret_cast<uintptr_t>(frame->opaque));
            frame->opaque = nullptr;
            if (!mask)
                mask = 1;
            ret = video_frame_process(dp, frame);
        } else if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
            audio_ts_process(dp, frame);
        }
        if (ret < 0) {
            av_log(dp, AV_LOG_FATAL, "Error while processing the decoded data\n");
            return ret;
        }

        dp->nb_frames_out++;
        ret = send_frames(dp, frame, mask);
        if (ret < 0) {
            av_frame_unref(frame);
            // AVERROR_EOF is kept for a drained decoder, after which decoder_thread may reset and
            // carry on; consumers that are gone become AVERROR_EXIT, which always ends the thread.
            return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
        }
    }
}

// Opens a loopback decoder from the parameters its encoder put on the first
// packet.
int standalone_open(Decoder* dp, AVPacket* pkt) {
    const FrameMeta* fd = packet_meta_find(pkt);
    if (!fd || !fd->enc_params)
        return AVERROR_BUG;
    const AVCodecParameters* par = fd->enc_params.get();

    DecoderSetup setup;
    setup.codec = dp->standalone_codec ? dp->standalone_codec : avcodec_find_decoder(par->codec_id);
    if (!setup.codec) {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
        av_log(dp, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
        return AVERROR_DECODER_NOT_FOUND;
    }
    // Borrowed from the packet's record, so pkt must stay referenced until decoder_open returns.
    setup.par = par;
    setup.time_base = pkt->time_base;
    char name[16];
    std::snprintf(name, sizeof(name), "dec%d", dp->index);
    setup.name = name;
    setup.log_parent = dp->log_parent;

    // decoder_open works on the raw pointer and may replace the dictionary, so ownership is given
    // up for the call and whatever is left is taken back, on failure too.
    AVDictionary* opts = dp->standalone_opts.release();
    const int ret = decoder_open(dp, setup, &opts, nullptr);
    dp->standalone_opts.reset(opts);
    return ret;
}

// Heartbeats may carry neither data nor side data, so without this test decoder_thread would take
// them for a flush.
bool is_marked(const AVPacket* pkt) {
    const auto mark = reinterpret_cast<intptr_t>(pkt->opaque);
    return mark == PACKET_MARK_SUBTITLE_PULSE || mark == PACKET_MARK_DURATION_PULSE;
}

}  // namespace

int decoder_thread(void* arg) {
    auto* dp = static_cast<Decoder*>(arg);
    AVPacket* pkt = dp->pkt.get();
    AVFrame* frame = dp->frame.get();
    int ret = 0;
    int input_status = 0;

    {
        char name[32];
        if (dp->index >= 0)
            std::snprintf(name, sizeof(name), "dec%d", dp->index);
        else
            std::snprintf(name, sizeof(name), "dec%s", dp->parent_name ? dp->parent_name.get() : "");
        if (dp->dec_ctx)
            cv::set_thread_name("%s:%s", name, dp->dec_ctx->codec->name);
        else
            cv::set_thread_name("%s", name);
    }

    // A nonzero status does not skip the body: the last round runs with a null packet, so the
    // decoder is drained before the loop ends.
    while (!input_status) {
        input_status = cv::decoder_take(dp->sch, dp->sch_idx, pkt);
        // Three cases follow from this: a packet to decode, an empty packet that asks for a flush,
        // and a negative status for the end of input. The last two both reach the decoder as a
        // null packet and differ only in what happens after AVERROR_EOF.
        const bool have_data = input_status >= 0 && (pkt->data || pkt->side_data_elems || is_marked(pkt));
        const bool flush = input_status >= 0 && !have_data;
        if (!have_data)
            av_log(dp, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", flush ? "flush" : "EOF");

        // A standalone decoder is opened by its first real packet. A flush before that has nothing
        // to reset, and input that ends before it leaves no parameters to open with.
        if (!dp->dec_ctx) {
            if (flush)
                continue;
            if (input_status < 0) {
                av_log(dp, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
                ret = AVERROR(EINVAL);
                break;
            }
            ret = standalone_open(dp, pkt);
            if (ret < 0)
                break;
            cv::set_thread_name("dec%d:%s", dp->index, dp->dec_ctx->codec->name);
        }

        if (dp->type == AVMEDIA_TYPE_SUBTITLE)
            ret = subtitle_packet(dp, have_data ? pkt : nullptr);
        else
            ret = packet_decode(dp, have_data ? pkt : nullptr, frame);
        av_packet_unref(pkt);
        av_frame_unref(frame);

        if (ret == AVERROR_EOF || ret == AVERROR_EXIT) {
            // Consumers that are gone end the thread even on a flush.
            const bool resetting = flush && ret == AVERROR_EOF;
            av_log(dp, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", resetting ? "resetting" : "finishing");
            if (!resetting) {
                ret = AVERROR_EOF;
                break;
            }
            // The end time goes back to the demuxer with the next take.
            if (dp->type == AVMEDIA_TYPE_AUDIO) {
                // Written after av_packet_unref, which would have wiped it. prev_pts itself
                // survives the flush, so later frames without a pts continue from the same
                // timeline.
                pkt->pts = dp->prev_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : dp->prev_pts + dp->prev_duration_guess;
                pkt->time_base = dp->prev_tb;
            }
            // A drained decoder refuses further packets until its buffers are flushed.
            avcodec_flush_buffers(dp->dec_ctx.get());
            dp->meta_ring.clear();
            ret = 0;
        } else if (ret < 0) {
            av_log(dp, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", cv_err2str(ret));
            break;
        }
    }

    if (ret == AVERROR_EOF)
        ret = 0;
    // After a real error no end-of-stream frame is sent from here; the thread's return value alone
    // reports the failure.
    if (ret < 0)
        return ret;

    // The end-of-stream frame carries the end time of the last frame.
    av_frame_unref(frame);
    frame->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(FRAME_OPAQUE_END_OF_STREAM));
    frame->pts = dp->prev_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : dp->prev_pts + dp->prev_duration_guess;
    frame->time_base = dp->prev_tb;
    ret = cv::decoder_put(dp->sch, dp->sch_idx, 0, frame);
    // AVERROR_EOF only means that the receivers have already finished, so there is nobody left to
    // tell.
    if (ret < 0 && ret != AVERROR_EOF) {
        av_log(dp, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", cv_err2str(ret));
        return ret;
    }

    const uint64_t total = dp->nb_frames_out + dp->nb_errors;
    // Share of failures among all results: 95 frames and 5 errors give 0.05. The test for zero
    // avoids dividing by zero when nothing was decoded, and a rate exactly at the limit still
    // passes.
    const float err_rate = total ? static_cast<float>(dp->nb_errors) / static_cast<float>(total) : 0.0f;
    if (err_rate > max_error_rate) {
        av_log(dp, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", err_rate, max_error_rate);
        return ERROR_RATE_EXCEEDED;
    }
    if (err_rate)
        av_log(dp, AV_LOG_VERBOSE, "Decode error rate %g\n", err_rate);
    return 0;
}
