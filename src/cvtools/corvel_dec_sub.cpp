// Subtitle decoding: subtitle records wrapped into frames, the display-time
// fix of -fix_sub_duration (each subtitle is held until the next one tells
// how long it may stay) and the heartbeat packets that keep it moving.
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_opt.h"

namespace {

void subtitle_free(void*, uint8_t* data) {
    auto* sub = reinterpret_cast<AVSubtitle*>(data);
    avsubtitle_free(sub);
    av_free(sub);
}

AVSubtitle* subtitle_of(const AVFrame* frame) {
    return frame && frame->buf[0] ? reinterpret_cast<AVSubtitle*>(frame->buf[0]->data) : nullptr;
}

uint8_t* dup_bytes(const uint8_t* src, size_t size) {
    auto* dst = static_cast<uint8_t*>(av_malloc(size ? size : 1));
    if (dst && size)
        memcpy(dst, src, size);
    return dst;
}

// Deep copy of src into the zeroed dst; on failure dst holds what was
// copied so far (freed by the caller with avsubtitle_free).
int copy_subtitle(AVSubtitle* dst, const AVSubtitle* src) {
    dst->format = src->format;
    dst->start_display_time = src->start_display_time;
    dst->end_display_time = src->end_display_time;
    dst->pts = src->pts;
    if (!src->num_rects)
        return 0;
    dst->rects = static_cast<AVSubtitleRect**>(av_calloc(src->num_rects, sizeof(*dst->rects)));
    if (!dst->rects)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < src->num_rects; i++) {
        const AVSubtitleRect* rs = src->rects[i];
        auto* rd = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        if (!rd)
            return AVERROR(ENOMEM);
        dst->rects[i] = rd;
        dst->num_rects = i + 1;
        rd->type = rs->type;
        rd->flags = rs->flags;
        rd->x = rs->x;
        rd->y = rs->y;
        rd->w = rs->w;
        rd->h = rs->h;
        rd->nb_colors = rs->nb_colors;
        if (rs->text && !(rd->text = av_strdup(rs->text)))
            return AVERROR(ENOMEM);
        if (rs->ass && !(rd->ass = av_strdup(rs->ass)))
            return AVERROR(ENOMEM);
        for (int j = 0; j < 4; j++) {
            if (!rs->data[j])
                continue;
            // Plane 1 of a bitmap is its palette, always of full size.
            const size_t size = (j == 1 && rs->type == SUBTITLE_BITMAP)
                                    ? static_cast<size_t>(AVPALETTE_SIZE)
                                    : static_cast<size_t>(rs->linesize[j]) * static_cast<size_t>(rs->h);
            rd->data[j] = dup_bytes(rs->data[j], size);
            if (!rd->data[j])
                return AVERROR(ENOMEM);
            rd->linesize[j] = rs->linesize[j];
        }
    }
    return 0;
}

int send_to_output0(Decoder* dp, AVFrame* frame) {
    const int ret = cv::decoder_put(dp->sch, dp->sch_idx, 0, frame);
    if (ret < 0) {
        av_frame_unref(frame);
        return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
    }
    return 0;
}

// Sends frame (holding subtitle S), or with the duration fix holds it back
// and sends the previously held subtitle, its display time cut to end where
// S starts.
int process_subtitle(Decoder* dp, AVFrame* frame) {
    if (!(dp->flags & DECF_FIX_SUB_DURATION))
        return send_to_output0(dp, frame);

    const AVSubtitle* sub = subtitle_of(frame);
    AVSubtitle* prev = subtitle_of(dp->sub_prev[0].get());
    int64_t end = 1;
    if (prev) {
        end = av_rescale(sub->pts - prev->pts, 1000, AV_TIME_BASE);
        if (end < static_cast<int64_t>(prev->end_display_time)) {
            av_log(dp, AV_LOG_DEBUG, "Subtitle duration reduced from %d to %d%s\n",
                   static_cast<int>(prev->end_display_time), static_cast<int>(end), end <= 0 ? ", dropping it" : "");
            prev->end_display_time = static_cast<uint32_t>(end > 0 ? end : 0);
        }
    }

    av_frame_unref(dp->sub_prev[1].get());
    av_frame_move_ref(dp->sub_prev[1].get(), frame);
    std::swap(dp->sub_prev[0], dp->sub_prev[1]);

    if (!prev || end <= 0) {
        av_frame_unref(dp->sub_prev[1].get());
        return 0;
    }
    return send_to_output0(dp, dp->sub_prev[1].get());
}

// A duration heartbeat at signal_pts (µs): the held subtitle ends there, and
// a copy of it stamped with that time becomes the held one.
int fix_sub_duration_heartbeat(Decoder* dp, int64_t signal_pts) {
    if (!(dp->flags & DECF_FIX_SUB_DURATION))
        return 0;
    const AVSubtitle* prev = subtitle_of(dp->sub_prev[0].get());
    if (!prev || !prev->num_rects || signal_pts <= prev->pts)
        return 0;

    AVFrame* hb = dp->sub_heartbeat.get();
    av_frame_unref(hb);
    AVSubtitle copy_src = *prev;  // shallow: wrap_subtitle copies deeply
    int ret = wrap_subtitle(hb, &copy_src, 1);
    if (ret < 0)
        return ret;
    subtitle_of(hb)->pts = signal_pts;
    return process_subtitle(dp, hb);
}

// End of input: the held subtitle goes out with its own display time (it
// has no successor to shorten it).
int flush_held_subtitle(Decoder* dp) {
    if (!(dp->flags & DECF_FIX_SUB_DURATION) || !subtitle_of(dp->sub_prev[0].get()))
        return 0;
    return send_to_output0(dp, dp->sub_prev[0].get());
}

}  // namespace

int wrap_subtitle(AVFrame* frame, AVSubtitle* sub, int copy) {
    auto* s = static_cast<AVSubtitle*>(av_mallocz(sizeof(AVSubtitle)));
    if (!s)
        return AVERROR(ENOMEM);
    if (copy) {
        const int ret = copy_subtitle(s, sub);
        if (ret < 0) {
            avsubtitle_free(s);
            av_free(s);
            return ret;
        }
    } else {
        *s = *sub;
        memset(sub, 0, sizeof(*sub));
    }
    AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(s), sizeof(*s), subtitle_free, nullptr, 0);
    if (!buf) {
        if (!copy) {
            // Give the record back rather than lose it.
            *sub = *s;
            av_free(s);
        } else {
            avsubtitle_free(s);
            av_free(s);
        }
        return AVERROR(ENOMEM);
    }
    frame->buf[0] = buf;
    return 0;
}

int subtitle_packet(Decoder* dp, AVPacket* pkt) {
    AVFrame* frame = dp->frame.get();
    const auto mark = pkt ? reinterpret_cast<intptr_t>(pkt->opaque) : 0;

    if (mark == PACKET_MARK_SUBTITLE_PULSE) {
        av_frame_unref(frame);
        frame->pts = pkt->pts;
        frame->time_base = pkt->time_base;
        frame->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(FRAME_OPAQUE_SUBTITLE_PULSE));
        return send_to_output0(dp, frame);
    }
    if (mark == PACKET_MARK_DURATION_PULSE)
        return fix_sub_duration_heartbeat(dp, av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q));

    cv::PacketPtr drain;
    if (!pkt) {
        drain = cv::make_packet();
        if (!drain)
            return AVERROR(ENOMEM);
    }
    AVSubtitle sub;
    memset(&sub, 0, sizeof(sub));
    int got = 0;
    int ret = avcodec_decode_subtitle2(dp->dec_ctx.get(), &sub, &got, pkt ? pkt : drain.get());
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error decoding subtitles: %s\n", cv_err2str(ret));
        dp->nb_errors++;
        return xerror ? ret : 0;
    }
    if (!got) {
        if (pkt)
            return 0;
        ret = flush_held_subtitle(dp);
        return ret < 0 ? ret : AVERROR_EOF;
    }

    dp->nb_frames_out++;
    av_frame_unref(frame);
    ret = wrap_subtitle(frame, &sub, 0);
    if (ret < 0) {
        avsubtitle_free(&sub);
        return ret;
    }
    frame->width = dp->dec_ctx->width;
    frame->height = dp->dec_ctx->height;
    return process_subtitle(dp, frame);
}
