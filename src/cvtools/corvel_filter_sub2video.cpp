// sub2video: bitmap subtitles rendered onto a canvas that feeds a video
// input of a graph, kept alive by heartbeats between subtitles.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_filter_internal.h"

namespace {

// Gives ip a cleared canvas in a new buffer rather than wiping the old one, because the graph may
// still hold the previous canvas after a KEEP_REF push. The size is read from ip, so a change of
// size takes effect with the next canvas.
int sub2video_get_blank_frame(FilterInput* ifp) {
    FilterInputPriv* ip = ifp_priv(ifp);
    AVFrame* frame = ip->sub2video_frame.get();
    av_frame_unref(frame);
    frame->width = ip->width;
    frame->height = ip->height;
    frame->format = ip->format;
    frame->colorspace = static_cast<AVColorSpace>(ip->color_space);
    frame->color_range = static_cast<AVColorRange>(ip->color_range);
    int ret = av_frame_get_buffer(frame, 0);
    if (ret < 0)
        return ret;
    // linesize rather than width is used, so row padding is cleared as well.
    memset(frame->data[0], 0, static_cast<size_t>(frame->height) * static_cast<size_t>(frame->linesize[0]));
    return 0;
}

// Draws one bitmap rectangle, each source byte indexing the 32-bit colours in data[1]. A rectangle
// that does not fit is skipped, not clipped: on a canvas 720 wide, x 700 with w 40 reaches 740 and
// is not drawn.
void sub2video_copy_rect(uint8_t* dst, int dst_linesize, int w, int h, const AVSubtitleRect* r) {
    if (r->type != SUBTITLE_BITMAP) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
        return;
    }
    if (r->x < 0 || r->x + r->w > w || r->y < 0 || r->y + r->h > h) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x, r->y, r->w,
               r->h, w, h);
        return;
    }
    // Four bytes per pixel: with a linesize of 2880, x 10 and y 2 start at byte 5800.
    dst += r->y * dst_linesize + r->x * 4;
    const uint8_t* src = r->data[0];
    const auto* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
    for (int y = 0; y < r->h; y++) {
        auto* dst2 = reinterpret_cast<uint32_t*>(dst);
        const uint8_t* src2 = src;
        for (int x = 0; x < r->w; x++) *(dst2++) = pal[*(src2++)];
        dst += dst_linesize;
        src += r->linesize[0];
    }
}

// Sends the current canvas at pts. KEEP_REF leaves the frame with ip so that later heartbeats can
// repeat it. Failures are logged, not returned.
void sub2video_push_ref(FilterInput* ifp, int64_t pts) {
    FilterInputPriv* ip = ifp_priv(ifp);
    AVFrame* frame = ip->sub2video_frame.get();
    frame->pts = pts;
    frame->time_base = ip->time_base;
    ip->sub2video_last_pts = pts;
    const int ret =
        av_buffersrc_add_frame_flags(ip->filter, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (ret != AVERROR_EOF && ret < 0)
        av_log(ifp->graph, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", cv_err2str(ret));
}

// Starts a new canvas, drawn from sub or left blank when sub is null, and notes when it expires. A
// blank one starts where the last subtitle ended; heartbeat_pts counts only while
// sub2video_initialize is set. Its end of INT64_MAX makes it last until the next subtitle.
void sub2video_update(FilterInput* ifp, int64_t heartbeat_pts, const AVSubtitle* sub) {
    FilterInputPriv* ip = ifp_priv(ifp);
    AVFrame* frame = ip->sub2video_frame.get();
    int64_t pts = 0;
    int64_t end_pts = 0;
    int num_rects = 0;
    if (sub) {
        // Display times are milliseconds on top of a pts in microseconds: 5000000 with a start of
        // 500 gives 5500000, or 5500 in a 1/1000 time base.
        pts = av_rescale_q(sub->pts + sub->start_display_time * 1000LL, AV_TIME_BASE_Q, ip->time_base);
        end_pts = av_rescale_q(sub->pts + sub->end_display_time * 1000LL, AV_TIME_BASE_Q, ip->time_base);
        num_rects = static_cast<int>(sub->num_rects);
    } else {
        pts = ip->sub2video_initialize ? heartbeat_pts : ip->sub2video_end_pts;
        end_pts = INT64_MAX;
    }
    if (sub2video_get_blank_frame(ifp) < 0) {
        av_log(ifp->graph, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    for (int i = 0; i < num_rects; i++)
        sub2video_copy_rect(frame->data[0], frame->linesize[0], frame->width, frame->height, sub->rects[i]);
    sub2video_push_ref(ifp, pts);
    ip->sub2video_end_pts = end_pts;
    ip->sub2video_initialize = 0;
}

}  // namespace

// Takes one item of a subtitle-fed input: null is the end, a pulse is a heartbeat, and the rest
// carry an AVSubtitle in buf[0]. Before the graph exists, items are queued, with an empty frame
// standing for the end.
int sub2video_frame(FilterInput* ifp, AVFrame* frame, bool have_graph) {
    FilterInputPriv* ip = ifp_priv(ifp);
    if (!have_graph) {
        AVFrame* tmp = av_frame_alloc();
        if (!tmp)
            return AVERROR(ENOMEM);
        if (frame)
            av_frame_move_ref(tmp, frame);
        int ret = av_fifo_write(ip->frame_queue.get(), &tmp, 1);
        // The queue owns tmp only after a successful write.
        if (ret < 0)
            av_frame_free(&tmp);
        return ret;
    }

    if (!frame) {
        // A finite end means that a subtitle is still showing, so a blank canvas goes out before
        // the source is closed.
        if (ip->sub2video_end_pts < INT64_MAX)
            sub2video_update(ifp, INT64_MAX, nullptr);
        return av_buffersrc_add_frame(ip->filter, nullptr);
    }

    if (frame->opaque == reinterpret_cast<void*>(FRAME_OPAQUE_SUBTITLE_PULSE)) {
        // Heartbeats act one tick early. With the last push at 40 and the end at 100, a heartbeat
        // at 71 repeats the canvas at 70, while one at 101 becomes 100 and brings a blank canvas.
        const int64_t pts = av_rescale_q(frame->pts, frame->time_base, ip->time_base) - 1;
        if (pts <= ip->sub2video_last_pts)
            return 0;
        if (pts >= ip->sub2video_end_pts || ip->sub2video_initialize)
            sub2video_update(ifp, pts + 1, nullptr);
        else
            sub2video_push_ref(ifp, pts);
        return 0;
    }

    const auto* sub = reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data);
    if (frame->width > 0)
        ip->width = frame->width;
    if (frame->height > 0)
        ip->height = frame->height;
    sub2video_update(ifp, INT64_MIN, sub);
    return 0;
}
