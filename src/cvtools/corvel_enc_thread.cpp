// The encoder thread: takes frames from the scheduler, encodes them (audio,
// video, subtitles), restarts the encoder for -reinit_opts, flushes at the
// end and hands the packets on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avassert.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/time.h>
}

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"

namespace {

// Runs one encoder from its first frame to its last packet. The thread's loop takes a frame,
// restarts the encoder first if the frame asks for it, and encodes it; audio and video packets
// pass through a common step that adds side records and statistics, while subtitle packets are
// built and sent directly. AVERROR_EOF travels upwards as a normal end, either because the
// duration limit was reached or because the encoder is drained. Counters in the encoder record
// outlive a restart, and their order relative to the statistics lines decides what those lines
// show.
constexpr int kSubtitleBufSize = 1024 * 1024;

// The library returns null for a type it does not know, and the result goes straight into %s
// formats.
const char* type_name(enum AVMediaType t) {
    const char* s = av_get_media_type_string(t);
    return s ? s : "unknown";
}

// Quality, picture type and PSNR of a video packet from its statistics.
void video_packet_stats(OutputStream* ost, const AVCodecContext* ctx, const AVPacket* pkt, int* quality, int* pict_type,
                        double* psnr) {
    size_t sd_size = 0;
    // The size checks follow the bytes read: five for the quality and picture type, sixteen for
    // the first error sum at offset 8. Without them the quality is -1 and the picture type none.
    const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size);
    *quality = sd && sd_size >= 5 ? static_cast<int>(AV_RL32(sd)) : -1;
    *pict_type = sd && sd_size >= 5 ? static_cast<int>(sd[4]) : static_cast<int>(AV_PICTURE_TYPE_NONE);
    *psnr = -1;
    ost->quality.store(*quality);
    if ((ctx->flags & AV_CODEC_FLAG_PSNR) && sd && sd_size >= 16 && sd[5] > 0) {
        const double error = static_cast<double>(AV_RL64(sd + 8));
        // The largest possible squared error of an 8-bit plane, so p is the error as a share of
        // it: p = 0.001 gives -10 * log10(0.001) = 30 dB.
        const double scale = static_cast<double>(ctx->width) * ctx->height * 255.0 * 255.0;
        const double p = error / scale;
        // A ratio outside 0 to 1 leaves psnr at -1, which vstats_write takes as unknown and leaves
        // out.
        if (p >= 0 && p <= 1)
            *psnr = -10.0 * std::log10(p);
    }
}

// What happens to one received packet before it is handed over.
int packet_out(OutputStream* ost, AVPacket* pkt) {
    Encoder* e = ost->encoder;
    AVCodecContext* ctx = e->enc_ctx.get();

    // Stays 0 unless the record map supplies a duration; a duration set by the encoder takes
    // precedence.
    int64_t frame_duration = 0;
    (void)e->meta_map.attach(pkt, &frame_duration);
    if (!pkt->duration && frame_duration > 0)
        pkt->duration = frame_duration;

    // The latency stamp and the loopback parameters both need a record, so failing to get one ends
    // the encoding.
    FrameMeta* fm = packet_meta_get(pkt);
    if (!fm)
        return AVERROR(ENOMEM);
    fm->latency_stamps[PROBE_ENC_OUT] = av_gettime_relative();

    // After a restart the new encoder's global header travels in band.
    if (!e->extradata_sent.load() && e->nb_packets_out > 0 && ctx->extradata_size > 0) {
        // Reached only after a restart: the first packet of the run marks the header as sent
        // further down, and apply_reinit_opts clears that mark without resetting nb_packets_out.
        uint8_t* sd = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, ctx->extradata_size);
        if (!sd)
            return AVERROR(ENOMEM);
        memcpy(sd, ctx->extradata, ctx->extradata_size);
        e->extradata_sent.store(1);
    }

    // Drops whatever the record held, so that parameters leave with the very first packet only,
    // and only when a loopback decoder wants them.
    fm->enc_params.reset();
    if (e->nb_packets_out == 0) {
        if (e->attach_params) {
            fm->enc_params.reset(avcodec_parameters_alloc());
            if (!fm->enc_params)
                return AVERROR(ENOMEM);
            int ret = avcodec_parameters_from_context(fm->enc_params.get(), ctx);
            if (ret < 0)
                return ret;
        }
        // Set even when no parameters were attached: it keeps the in-band header above switched
        // off until a restart clears it.
        e->extradata_sent.store(1);
    }

    pkt->flags |= AV_PKT_FLAG_TRUSTED;

    if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        int quality, pict_type;
        double psnr;
        video_packet_stats(ost, ctx, pkt, &quality, &pict_type, &psnr);
        // The line is written before the counters below go up, as vstats_write numbers packets
        // from 0.
        if (vstats_filename) {
            int ret = vstats_write(ost, pkt, quality, pict_type, psnr);
            if (ret < 0)
                return ret;
        }
    }

    stats_line_write(ost, &ost->stats_post_enc, nullptr, pkt, e->nb_packets_out);

    if (debug_ts)
        av_log(e, AV_LOG_INFO,
               "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
               "duration_time:%s\n",
               type_name(ctx->codec_type), cv_ts2str(pkt->pts), cv_ts2timestr(pkt->pts, &ctx->time_base),
               cv_ts2str(pkt->dts), cv_ts2timestr(pkt->dts, &ctx->time_base), cv_ts2str(pkt->duration),
               cv_ts2timestr(pkt->duration, &ctx->time_base));

    // Raised after the statistics lines, which show the state before this packet, and before the
    // packet is handed over, while its size is still at hand.
    e->nb_bytes_out += static_cast<uint64_t>(pkt->size);
    e->nb_packets_out++;
    return cv::encoder_put(e->sch, e->sch_idx, pkt);
}

// Encodes one audio or video frame, or flushes with frame null. 0; AVERROR_EOF
// when the stream is complete; another error.
int encode_frame(OutputStream* ost, AVFrame* frame, AVPacket* pkt) {
    Encoder* e = ost->encoder;
    AVCodecContext* ctx = e->enc_ctx.get();
    const OutputFile* of = ost->owner_file;
    const char* tname = type_name(ctx->codec_type);

    if (frame) {
        // The limit itself is already outside: with 10 s and a time base of 1/25, pts 249 is
        // encoded and pts 250 ends the stream. The encoder is not flushed here; encoder_thread
        // does that when it sees the AVERROR_EOF.
        if (of->duration_limit != INT64_MAX && frame->pts != AV_NOPTS_VALUE &&
            av_compare_ts(frame->pts, frame->time_base, of->duration_limit, AV_TIME_BASE_Q) >= 0)
            return AVERROR_EOF;
        if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            frame->quality = ctx->global_quality;
            // Picture type none also wipes the type the frame brought from its source, which the
            // encoder could otherwise take as a request.
            frame->pict_type =
                forced_keyframe_decision(ost, frame, frame->time_base) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        } else if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
            // Such a frame is dropped before anything is counted, and returning 0 lets the stream
            // go on with the next one.
            if (!(ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
                ctx->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
                av_log(e, AV_LOG_ERROR, "Audio channel count changed and encoder does not support parameter changes\n");
                return 0;
            }
        }

        FrameMeta* fm = frame_meta_get(frame);
        if (!fm)
            return AVERROR(ENOMEM);
        fm->latency_stamps[PROBE_ENC_IN] = av_gettime_relative();

        // Comes before both counters are raised, so {n} starts at 0 and {sn} is the position of
        // the frame's first sample.
        stats_line_write(ost, &ost->stats_pre_enc, frame, nullptr, e->nb_frames_in);
        e->nb_frames_in++;
        e->nb_samples_in += static_cast<uint64_t>(frame->nb_samples);

        if (debug_ts)
            av_log(e, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", tname,
                   cv_ts2str(frame->pts), cv_ts2timestr(frame->pts, &ctx->time_base), ctx->time_base.num,
                   ctx->time_base.den);

        // The frame's aspect ratio is followed only while the stream has no display aspect of its
        // own.
        if (frame->sample_aspect_ratio.num && !ost->display_aspect.num)
            ctx->sample_aspect_ratio = frame->sample_aspect_ratio;

        // Has to happen before the frame is sent: the receive loop below may already return its
        // packet, and packet_out then looks for the record.
        int ret = e->meta_map.push(frame);
        if (ret < 0)
            return ret;
    }

    benchmark_checkpoint(nullptr);
    int ret = avcodec_send_frame(ctx, frame);
    // Flushing an encoder that has already been drained gives AVERROR_EOF, which is no error here;
    // the receive loop then reports the same end.
    if (ret < 0 && !(ret == AVERROR_EOF && !frame)) {
        av_log(e, AV_LOG_ERROR, "Error submitting %s frame to the encoder\n", tname);
        return ret;
    }
    // The library keeps its own reference: dropping ours leaves the frame's
    // record to the map alone, so its packet can write it without a copy.
    const bool flushing = !frame;
    if (frame)
        av_frame_unref(frame);

    for (;;) {
        av_packet_unref(pkt);
        ret = avcodec_receive_packet(ctx, pkt);
        benchmark_checkpoint("%s_%s %d.%d", flushing ? "flush" : "encode", tname, of->index, ost->index);
        // Set before packet_out, because the statistics lines convert timestamps with the packet's
        // own time base.
        pkt->time_base = ctx->time_base;

        // The pass-1 log takes the statistics of every finished packet and
        // the final summary, never the state of a call that only wants input.
        if (ost->passlog_file && ctx->stats_out && (ret >= 0 || ret == AVERROR_EOF))
            fprintf(ost->passlog_file, "%s", ctx->stats_out);

        if (ret == AVERROR(EAGAIN)) {
            // Once flushing has begun, the library returns packets or the end, never a request for
            // more input.
            av_assert0(!flushing);
            return 0;
        }
        if (ret == AVERROR_EOF) {
            // Frames that never became a packet leave their records behind; they are dropped here.
            e->meta_map.clear();
            return ret;
        }
        if (ret < 0) {
            av_log(e, AV_LOG_ERROR, "%s encoding failed\n", tname);
            return ret;
        }

        // The loop goes on until the library wants input, since one frame may yield no packet, one
        // or several.
        ret = packet_out(ost, pkt);
        if (ret < 0)
            return ret;
    }
}

// Encodes one subtitle frame (a frame whose first buffer holds the record).
int encode_subtitle(OutputStream* ost, const AVFrame* frame, AVPacket* pkt) {
    Encoder* e = ost->encoder;
    AVCodecContext* ctx = e->enc_ctx.get();
    const OutputFile* of = ost->owner_file;
    if (!frame->buf[0])
        return 0;
    const AVSubtitle* sub = reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data);
    if (!sub->num_rects)
        return 0;
    // Without a pts the subtitle cannot be placed in time, so it is dropped, or ends the encoding
    // when xerror is set.
    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(e, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        return xerror ? AVERROR(EINVAL) : 0;
    }
    if (of->start_time != INT64_MIN && sub->pts < of->start_time)
        return 0;

    int64_t pts = sub->pts;
    // Makes the time relative to the output's start: a subtitle at 7 s with a start time of 5 s
    // goes to 2 s. The duration limit below is compared with this shifted value.
    if (of->start_time != INT64_MIN)
        pts -= of->start_time;

    int nb;
    // The number of packets one subtitle becomes: DVB needs one to draw and one to clear, ASS one
    // for each rectangle, other codecs a single one.
    if (ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
        nb = 2;
    else if (ctx->codec_id == AV_CODEC_ID_ASS)
        nb = static_cast<int>(sub->num_rects);
    else
        nb = 1;

    for (int i = 0; i < nb; i++) {
        if (of->duration_limit != INT64_MAX && pts >= of->duration_limit)
            return AVERROR_EOF;
        av_packet_unref(pkt);
        // The encoded size is known only afterwards, so the packet starts at full size and is
        // shrunk to the bytes written.
        int ret = av_new_packet(pkt, kSubtitleBufSize);
        if (ret < 0)
            return AVERROR(ENOMEM);

        // A shallow copy: timing and rectangle count can be changed for each pass without touching
        // the record in the frame, which still owns the rectangles.
        AVSubtitle local = *sub;
        // Folds the display delay into the pts, leaving a start of 0: a subtitle shown from 500 ms
        // to 2500 ms gets 500000 µs added and an end time of 2000 ms.
        local.pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        local.end_display_time -= sub->start_display_time;
        local.start_display_time = 0;
        // A DVB subtitle without rectangles is what clears the screen.
        if (ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE && i == 1)
            local.num_rects = 0;
        else if (ctx->codec_id == AV_CODEC_ID_ASS) {
            local.num_rects = 1;
            local.rects = sub->rects + i;
        }

        e->nb_frames_in++;
        ret = avcodec_encode_subtitle(ctx, pkt->data, pkt->size, &local);
        if (ret < 0) {
            av_log(e, AV_LOG_FATAL, "Subtitle encoding failed\n");
            return ret;
        }
        av_shrink_packet(pkt, ret);
        pkt->time_base = AV_TIME_BASE_Q;
        pkt->pts = pts;
        pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, pkt->time_base);
        // With pts at 2 s and a display time from 0 to 3000 ms, the drawing packet gets 2000000
        // and the clearing one 5000000.
        if (ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
            // The drawing packet shows at the start, the clearing one at the end.
            if (i == 0)
                pkt->pts += av_rescale_q(sub->start_display_time, AVRational{1, 1000}, pkt->time_base);
            else
                pkt->pts += av_rescale_q(sub->end_display_time, AVRational{1, 1000}, pkt->time_base);
        }
        pkt->dts = pkt->pts;

        // These packets do not pass through packet_out, so the counters are kept here as well.
        e->nb_bytes_out += static_cast<uint64_t>(pkt->size);
        e->nb_packets_out++;
        ret = cv::encoder_put(e->sch, e->sch_idx, pkt);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// A null frame means flush. The subtitle encoder holds nothing back between calls, so its flush
// ends at once.
int encode_one(OutputStream* ost, AVFrame* frame, AVPacket* pkt) {
    if (ost->type == AVMEDIA_TYPE_SUBTITLE)
        return frame ? encode_subtitle(ost, frame, pkt) : AVERROR_EOF;
    return encode_frame(ost, frame, pkt);
}

// Restarts the encoder with the options the frame schedules (no reconfiguration
// of an open encoder exists in the installed libavcodec). 0 or an error.
int apply_reinit_opts(OutputStream* ost, AVFrame* frame, AVPacket* pkt) {
    const FrameMeta* fm = frame_meta_find(frame);
    if (!fm || !fm->reinit_opts)
        return 0;
    Encoder* e = ost->encoder;
    AVDictionary* d = nullptr;
    // Works on a private copy, as an entry is removed below and the frame's record must keep its
    // own dictionary.
    int ret = av_dict_copy(&d, fm->reinit_opts.get(), 0);
    cv::DictPtr opts(d);
    if (ret < 0)
        goto fail;
    // A null value deletes the entry. Removing the last one frees the dictionary and sets d to
    // null, so opts has to let go of its old pointer before it takes d, or it would free it a
    // second time.
    av_dict_set(&d, "force_reinit", nullptr, 0);
    opts.release();
    opts.reset(d);

    {
        // Drains the old encoder first, so its remaining packets go out ahead of the new
        // encoder's; AVERROR_EOF is the expected result.
        ret = encode_one(ost, nullptr, pkt);
        if (ret < 0 && ret != AVERROR_EOF)
            goto fail;

        // The pass-2 statistics text is detached so that it outlives the old context and can move
        // to the new one. The codec is read before the reset for the same reason.
        char* stats_in = e->enc_ctx->stats_in;
        e->enc_ctx->stats_in = nullptr;
        const AVCodec* codec = e->enc_ctx->codec;
        e->enc_ctx.reset();
        e->is_open = 0;
        // Makes packet_out attach the new encoder's header to its first packet, provided packets
        // have already gone out.
        e->extradata_sent.store(0);
        e->meta_map.clear();
        e->enc_ctx.reset(avcodec_alloc_context3(codec));
        if (!e->enc_ctx) {
            // At this point no context owns the text, so it has to be freed by hand.
            av_free(stats_in);
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        e->enc_ctx->stats_in = stats_in;
        av_log(e, AV_LOG_DEBUG, "Restarting encoder\n");
        // Opens from the frame that asked for the restart; encoder_thread then encodes that same
        // frame as the new encoder's first.
        ret = encoder_open(ost, frame, opts.get());
        if (ret < 0)
            goto fail;
    }
    return 0;
fail:
    av_log(e, AV_LOG_ERROR, "Error reconfiguring or restarting encoder: %s\n", cv_err2str(ret));
    return ret;
}

}  // namespace

// The task itself. Both ways out of the loop, end of input and a stream that reached its limit,
// lead to the final flush, while errors return at once without flushing.
int encoder_thread(void* arg) {
    auto* ost = static_cast<OutputStream*>(arg);
    Encoder* e = ost->encoder;
    cv::FramePtr frame = cv::make_frame();
    cv::PacketPtr pkt = cv::make_packet();
    if (!frame || !pkt)
        return AVERROR(ENOMEM);

    int ret = 0;
    // These types have no open function at the scheduler, so they are opened here, before any
    // frame is taken.
    if (ost->type == AVMEDIA_TYPE_SUBTITLE || ost->type == AVMEDIA_TYPE_DATA) {
        ret = encoder_open_callback(ost, nullptr);
        if (ret < 0)
            return ret;
    }

    bool named = false;
    for (;;) {
        ret = cv::encoder_take(e->sch, e->sch_idx, frame.get());
        if (ret == AVERROR_EOF) {
            av_log(e, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
            // Input that ends before an encoder was opened is an error, as there is nothing to
            // flush and no stream parameters were ever settled.
            if (e->is_open)
                break;
            av_log(e, AV_LOG_ERROR, "Could not open encoder before EOF\n");
            return AVERROR(EINVAL);
        }
        if (ret < 0) {
            av_log(e, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", cv_err2str(ret));
            return ret;
        }
        if (!named) {
            cv::set_thread_name("enc%d:%d:%s", ost->owner_file->index, ost->index, e->enc_ctx->codec->name);
            named = true;
        }

        // Must come before encoding, so that the frame carrying the options is already encoded
        // with them.
        ret = apply_reinit_opts(ost, frame.get(), pkt.get());
        if (ret < 0)
            return ret;

        ret = encode_one(ost, frame.get(), pkt.get());
        // encode_frame has released a frame it sent; this covers subtitles and frames that were
        // dropped or refused, so the next take starts with an empty frame.
        av_frame_unref(frame.get());
        if (ret == AVERROR_EOF) {
            av_log(e, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
            break;
        }
        if (ret < 0) {
            av_log(e, AV_LOG_ERROR, "Error encoding a frame: %s\n", cv_err2str(ret));
            return ret;
        }
    }

    // Collects the packets the encoder still holds back. AVERROR_EOF is the normal outcome and
    // becomes 0 for the scheduler.
    ret = encode_one(ost, nullptr, pkt.get());
    if (ret < 0 && ret != AVERROR_EOF) {
        av_log(e, AV_LOG_ERROR, "Error flushing encoder: %s\n", cv_err2str(ret));
        return ret;
    }
    return 0;
}
