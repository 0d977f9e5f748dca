// StreamSyncQueue: keeping the streams of one output in step, -shortest,
// frame limits and the cutting of audio into fixed-size frames (see
// sync_queue.h).
#include "cvtools/sync_queue.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <climits>
#include <new>

#include "cvtools/compat/compat.h"
#include "cvtools/compat/sched_assert.h"

namespace cv {
namespace {

// Holds the packets or frames of several streams in one FIFO per stream and releases an item once
// its end time is no later than the time reached by the slowest limiting stream. submit stores an
// item, advances its stream's newest time and may finish streams. fetch takes items out and, when
// nothing can go, may move lagging streams forward. lead_stream_ names the limiting stream with
// the earliest newest time, first_done_stream_ the finished limiting stream with the earliest one,
// and both are negative until known. Nothing here takes a lock, so calls must not overlap.
int64_t samples_to_tb(int64_t nb_samples, int sample_rate, AVRational tb) {
    return av_rescale_q(nb_samples, AVRational{1, sample_rate}, tb);
}

}  // namespace

StreamSyncQueue::StreamSyncQueue(Key, int type, int64_t window_us, void* logctx)
    : type_(type), logctx_(logctx), window_us_(window_us) {}

// A wrong type stops the program through the assertion, while running out of memory gives a null
// pointer that the caller has to test.
StreamSyncQueuePtr StreamSyncQueue::create(int type, int64_t window_us, void* logctx) {
    av_assert0(type == SYNC_QUEUE_PKTS || type == SYNC_QUEUE_FRAMES);
    try {
        return std::make_unique<StreamSyncQueue>(Key{}, type, window_us, logctx);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int StreamSyncQueue::add_stream(int is_limiting) {
    SyncStream st;
    st.fifo = type_ == SYNC_QUEUE_FRAMES ? ObjFifo::alloc_frames() : ObjFifo::alloc_packets();
    if (!st.fifo)
        return AVERROR(ENOMEM);
    // Marks that no time has arrived yet. Zero would be a real time and would let
    // queue_head_update choose a lead stream before this stream has received anything.
    st.newest_ts = AV_NOPTS_VALUE;
    st.is_limiting = !!is_limiting;
    try {
        streams_.push_back(std::move(st));
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    // Set after the stream is stored, so a failed call leaves it unchanged. While no stream is
    // limiting, receive_for_stream releases items without comparing times.
    have_limiting_ |= !!is_limiting;
    return static_cast<int>(streams_.size() - 1);
}

void StreamSyncQueue::limit_frames(unsigned stream_idx, uint64_t max_frames) {
    cv_assert_named(stream_idx < streams_.size(), "stream_idx < sq->nb_streams");
    SyncStream& st = streams_[stream_idx];
    st.frames_max = max_frames;
    // The limit may be set after items have arrived, so it is checked at once. A limit of 0
    // finishes the stream before its first item.
    if (st.nb_frames_in >= st.frames_max)
        finish_stream(stream_idx);
}

void StreamSyncQueue::set_frame_samples(unsigned stream_idx, int frame_samples) {
    cv_assert_named(type_ == SYNC_QUEUE_FRAMES, "sq->type == SYNC_QUEUE_FRAMES");
    cv_assert_named(stream_idx < streams_.size(), "stream_idx < sq->nb_streams");
    streams_[stream_idx].chunk_samples = frame_samples;
    // The alignment is a power of two, so subtracting one gives a mask of its low bits: 32 becomes
    // 31. frame_aligned asserts that the mask is set, so this call must precede the release of
    // audio in chunks.
    align_mask_ = static_cast<unsigned>(av_cpu_max_align() - 1);
}

// Packets count as 0 samples, which lets submit and receive_for_stream run the same bookkeeping
// for both queue types.
int StreamSyncQueue::item_samples(SyncQueueItem item) const {
    return type_ == SYNC_QUEUE_FRAMES ? item.f->nb_samples : 0;
}

// End time of an item; with nb_samples > 0, of that many samples cut from
// the start of an audio frame.
int64_t StreamSyncQueue::item_end_ts(SyncQueueItem item, int nb_samples) const {
    if (type_ == SYNC_QUEUE_PKTS) {
        const AVPacket* p = item.p;
        return p->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : p->pts + p->duration;
    }
    const AVFrame* f = item.f;
    if (f->pts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    // The requested count may exceed the frame's own samples when a chunk spans several frames.
    // The end is then projected from the first frame's start: 1024 samples at 48000 Hz in a 1/1000
    // time base add 21.
    if (nb_samples > 0)
        return f->pts + samples_to_tb(nb_samples, f->sample_rate, f->time_base);
    return f->pts + cv_frame_duration(f);
}

void StreamSyncQueue::finish_stream(unsigned stream_idx) {
    SyncStream& st = streams_[stream_idx];
    if (!st.finished)
        av_log(logctx_, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", stream_idx, cv_ts2timestr(st.newest_ts, &st.tb));
    st.finished = 1;

    // A stream that is not limiting, or that ended before it had a time, sets no end for the
    // others. Among limiting streams the earliest end wins, whatever the order in which they
    // finish.
    if (st.is_limiting && st.newest_ts != AV_NOPTS_VALUE) {
        if (first_done_stream_ < 0) {
            first_done_stream_ = static_cast<int>(stream_idx);
        } else {
            const SyncStream& hfs = streams_[first_done_stream_];
            if (av_compare_ts(st.newest_ts, st.tb, hfs.newest_ts, hfs.tb) < 0)
                first_done_stream_ = static_cast<int>(stream_idx);
        }
        // Nothing may pass the end of the output: every stream that has
        // already reached it is finished too.
        const SyncStream& hfs = streams_[first_done_stream_];
        // If limiting audio ends at 10.0 s, a stream at 10.2 s is finished here. One at 9.8 s
        // stays open and is finished by stream_update_ts when it reaches 10.0 s.
        for (unsigned i = 0; i < streams_.size(); i++) {
            SyncStream& other = streams_[i];
            if (i == stream_idx || other.newest_ts == AV_NOPTS_VALUE)
                continue;
            if (av_compare_ts(other.newest_ts, other.tb, hfs.newest_ts, hfs.tb) >= 0) {
                if (!other.finished)
                    av_log(logctx_, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                           cv_ts2timestr(other.newest_ts, &other.tb));
                other.finished = 1;
            }
        }
    }

    // The queue as a whole is finished when no stream is open. receive_for_stream relies on this
    // flag to report the end even if held-back items remain.
    for (const SyncStream& s : streams_)
        if (!s.finished)
            return;
    finished_ = 1;
    av_log(logctx_, AV_LOG_DEBUG, "sq: finish queue\n");
}

void StreamSyncQueue::queue_head_update() {
    cv_assert_named(have_limiting_, "sq->have_limiting");
    // Runs until a lead has been found once. Until then lead_stream_ stays negative, and in a
    // queue with limiting streams timed items wait.
    if (lead_stream_ < 0) {
        unsigned first_limiting = UINT_MAX;
        // The head is only known once every limiting stream has a time.
        for (unsigned i = 0; i < streams_.size(); i++) {
            if (!streams_[i].is_limiting)
                continue;
            if (streams_[i].newest_ts == AV_NOPTS_VALUE)
                return;
            if (first_limiting == UINT_MAX)
                first_limiting = i;
        }
        cv_assert_named(first_limiting < UINT_MAX, "first_limiting < (2147483647 *2U +1U)");
        lead_stream_ = static_cast<int>(first_limiting);
    }
    // Moves the lead to the limiting stream with the smallest newest time. The head is fetched
    // again in each turn because lead_stream_ may just have changed. On a tie the current lead
    // stays.
    for (unsigned i = 0; i < streams_.size(); i++) {
        const SyncStream& st = streams_[i];
        const SyncStream& head = streams_[lead_stream_];
        if (st.is_limiting && av_compare_ts(st.newest_ts, st.tb, head.newest_ts, head.tb) < 0)
            lead_stream_ = static_cast<int>(i);
    }
}

void StreamSyncQueue::stream_update_ts(unsigned stream_idx, int64_t ts) {
    SyncStream& st = streams_[stream_idx];
    // Newest times never move backwards. An item without a time, or one that ends before an
    // earlier item did, is still queued by submit but changes nothing here.
    if (ts == AV_NOPTS_VALUE || (st.newest_ts != AV_NOPTS_VALUE && st.newest_ts >= ts))
        return;
    st.newest_ts = ts;

    // A finished stream gets no new times, since submit rejects it and overflow_heartbeat skips
    // it. The end time can therefore be compared safely with each new time, and reaching it
    // exactly is enough to finish.
    if (first_done_stream_ >= 0) {
        const SyncStream& hfs = streams_[first_done_stream_];
        if (av_compare_ts(hfs.newest_ts, hfs.tb, ts, st.tb) <= 0)
            finish_stream(stream_idx);
    }
    // Streams other than the lead are already at or beyond its time and can only advance, so their
    // updates cannot change which one is slowest. Skipping them saves a scan over the streams.
    if (st.is_limiting && (lead_stream_ < 0 || lead_stream_ == static_cast<int>(stream_idx)))
        queue_head_update();
}

int StreamSyncQueue::submit(unsigned stream_idx, SyncQueueItem item) {
    cv_assert_named(stream_idx < streams_.size(), "stream_idx < sq->nb_streams");
    SyncStream& st = streams_[stream_idx];
    if (st.finished)
        return AVERROR_EOF;

    // An empty item means end of stream. Items already queued stay in the FIFO and can still be
    // fetched.
    if (!item.obj) {
        av_log(logctx_, AV_LOG_DEBUG, "sq: %u EOF\n", stream_idx);
        finish_stream(stream_idx);
        return 0;
    }

    AVRational tb = type_ == SYNC_QUEUE_FRAMES ? item.f->time_base : item.p->time_base;
    av_assert0(tb.num > 0 && tb.den > 0);
    // Queued items are compared using the stream's single time base, so it may change only while
    // the FIFO is empty. The newest time is converted to keep its meaning: 1000 in 1/1000 becomes
    // 48000 in 1/48000.
    if (av_cmp_q(tb, st.tb)) {
        cv_assert_named(!st.fifo->can_read(), "!av_container_fifo_can_read(st->fifo)");
        if (st.newest_ts != AV_NOPTS_VALUE)
            st.newest_ts = av_rescale_q(st.newest_ts, st.tb, tb);
        st.tb = tb;
    }

    // For audio the duration is derived from the sample count, replacing what the frame carried,
    // so that end times agree with the times computed when frames are cut.
    if (type_ == SYNC_QUEUE_FRAMES && item.f->nb_samples) {
        cv_assert_named(item.f->sample_rate > 0, "frame.f->sample_rate > 0");
        cv_frame_set_duration(item.f, samples_to_tb(item.f->nb_samples, item.f->sample_rate, tb));
    }

    // Time and sample count are taken before the item goes into the FIFO, and the code after the
    // write works with these copies.
    const int64_t ts = item_end_ts(item, 0);
    const int nb_samples = item_samples(item);
    av_log(logctx_, AV_LOG_DEBUG, "sq: send %u ts %s\n", stream_idx, cv_ts2timestr(ts, &tb));

    int ret = st.fifo->write(item.obj);
    if (ret < 0)
        return ret;

    stream_update_ts(stream_idx, ts);

    st.samples_queued += nb_samples;
    st.nb_samples_in += nb_samples;
    // With a chunk size set, the limit counts output chunks rather than input frames: 2500 samples
    // at 1024 per chunk count as 2. The quotient is taken from the running total, so remainders of
    // single frames are not lost.
    if (st.chunk_samples)
        st.nb_frames_in = st.nb_samples_in / st.chunk_samples;
    else
        st.nb_frames_in++;

    if (st.nb_frames_in >= st.frames_max) {
        av_log(logctx_, AV_LOG_DEBUG, "sq: %u frames_max %llu reached\n", stream_idx,
               static_cast<unsigned long long>(st.frames_max));
        finish_stream(stream_idx);
    }
    return 0;
}

// Decides whether a stream has buffered more than window_us_ of time, and if so advances the
// others artificially. True means that times were examined for moving and fetch should try again,
// false that waiting for more input is right.
bool StreamSyncQueue::overflow_heartbeat(int stream_idx) {
    if (stream_idx < 0) {
        // The stream that is furthest ahead.
        for (unsigned i = 0; i < streams_.size(); i++) {
            const SyncStream& st = streams_[i];
            if (st.newest_ts == AV_NOPTS_VALUE)
                continue;
            if (stream_idx < 0) {
                stream_idx = static_cast<int>(i);
                continue;
            }
            const SyncStream& best = streams_[stream_idx];
            if (av_compare_ts(st.newest_ts, st.tb, best.newest_ts, best.tb) > 0)
                stream_idx = static_cast<int>(i);
        }
        if (stream_idx < 0)
            return false;
    }
    const SyncStream& st = streams_[stream_idx];
    if (st.newest_ts == AV_NOPTS_VALUE)
        return false;

    int64_t tail = AV_NOPTS_VALUE;
    for (size_t i = 0; i < st.fifo->can_read(); i++) {
        SyncQueueItem it;
        it.obj = st.fifo->peek(i);
        int n = 0;
        // When the first item is shorter than a chunk, receive_for_stream compares the end of the
        // whole chunk, so the same end has to be used here. Otherwise the others could be moved
        // too little to release it.
        if (type_ == SYNC_QUEUE_FRAMES && st.chunk_samples && it.f->nb_samples < st.chunk_samples)
            n = st.chunk_samples;
        int64_t ts = item_end_ts(it, n);
        if (ts != AV_NOPTS_VALUE) {
            tail = ts;
            break;
        }
    }
    if (tail == AV_NOPTS_VALUE)
        return false;
    // With a 1/1000 time base, a newest time of 5000 and a tail of 3000 are 2000000 microseconds
    // apart, which triggers for a window of 1000000. A tail at or beyond the newest time means
    // there is no backlog.
    if (tail >= st.newest_ts || av_rescale_q(st.newest_ts - tail, st.tb, AV_TIME_BASE_Q) < window_us_)
        return false;

    // The oldest waiting item is too far behind its stream's newest time:
    // move the lagging streams on so that it can be released.
    const int64_t t = tail + 1;
    const AVRational t_tb = st.tb;
    for (unsigned i = 0; i < streams_.size(); i++) {
        SyncStream& other = streams_[i];
        if (static_cast<int>(i) == stream_idx || other.finished)
            continue;
        if (other.newest_ts != AV_NOPTS_VALUE && av_compare_ts(other.newest_ts, other.tb, t, t_tb) >= 0)
            continue;
        int64_t new_ts = av_rescale_q(t, t_tb, other.tb);
        // Rounding to a coarser time base can lose the step. A target of 3001 in 1/1000 becomes 75
        // in 1/25, and a stream already at 75 would have its update ignored by stream_update_ts,
        // so it is moved to 76.
        if (other.newest_ts != AV_NOPTS_VALUE && new_ts <= other.newest_ts)
            new_ts = other.newest_ts + 1;
        av_log(logctx_, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
               cv_ts2timestr(other.newest_ts, &other.tb), cv_ts2timestr(new_ts, &other.tb));
        stream_update_ts(i, new_ts);
    }
    return true;
}

bool StreamSyncQueue::frame_aligned(const AVFrame* frame) const {
    cv_assert_named(frame->nb_samples > 0, "frame->nb_samples > 0");
    cv_assert_named(align_mask_, "sq->align_mask");
    // Testing the first plane is enough for audio, because advance_frame shifts the planes by the
    // same offset. The line size must also be a multiple of the alignment and hold at least one
    // full aligned block.
    const auto addr = reinterpret_cast<uintptr_t>(frame->data[0]);
    const auto line = static_cast<unsigned>(frame->linesize[0]);
    return !(addr & align_mask_) && !(line & align_mask_) && line > align_mask_;
}

void StreamSyncQueue::advance_frame(AVFrame* f, int nb_samples) const {
    cv_assert_named(nb_samples < f->nb_samples, "nb_samples < f->nb_samples");
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
    const int bps = av_get_bytes_per_sample(fmt);
    cv_assert_named(bps > 0, "bps > 0");
    const int planar = av_sample_fmt_is_planar(fmt);
    const int channels = f->ch_layout.nb_channels;
    const int planes = planar ? channels : 1;
    // Bytes to skip in each plane. Packed samples hold the channels side by side, so 1024 stereo
    // samples of 2 bytes take 4096 bytes in the single plane. Planar data counts one channel per
    // plane.
    const ptrdiff_t offset = static_cast<ptrdiff_t>(nb_samples) * bps * (planar ? 1 : channels);

    for (int i = 0; i < planes; i++) {
        f->extended_data[i] += offset;
        if (i < AV_NUM_DATA_POINTERS)
            f->data[i] = f->extended_data[i];
    }
    // The remaining line size, sample count, duration and start time must change together with the
    // pointers, as the next frame_aligned and item_end_ts calls read them from this frame.
    f->linesize[0] -= static_cast<int>(offset);
    f->nb_samples -= nb_samples;
    cv_frame_set_duration(f, samples_to_tb(f->nb_samples, f->sample_rate, f->time_base));
    f->pts += samples_to_tb(nb_samples, f->sample_rate, f->time_base);
}

// Gives dst (format, layout and nb_samples set) its planes from the stream's
// pool, sized for chunk_samples, so that cutting allocates no payload in
// steady state. Frames too large for the pool or with more planes than data
// pointers get buffers of their own.
int StreamSyncQueue::get_chunk_buffers(SyncStream& st, AVFrame* dst) {
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(dst->format);
    const int channels = dst->ch_layout.nb_channels;
    const int planes = av_sample_fmt_is_planar(fmt) ? channels : 1;
    int linesize = 0;
    // The size is computed for a full chunk even if dst is shorter, so the last, partial chunk of
    // a stream fits the same pool.
    if (planes > AV_NUM_DATA_POINTERS || dst->nb_samples > st.chunk_samples ||
        av_samples_get_buffer_size(&linesize, channels, st.chunk_samples, fmt, 0) < 0) {
        buffers_allocated_ += static_cast<unsigned>(planes);
        return av_frame_get_buffer(dst, 0);
    }

    if (!st.pool || st.pool_size != linesize) {
        // Runs when the pool has no returned buffer to hand out, so the counter records real
        // allocations. The pool keeps this pointer for the callback, so the queue object must stay
        // at its address while the pool is in use.
        auto count = [](void* opaque, size_t size) -> AVBufferRef* {
            static_cast<StreamSyncQueue*>(opaque)->buffers_allocated_++;
            return av_buffer_alloc(size);
        };
        st.pool.reset(av_buffer_pool_init2(static_cast<size_t>(linesize), this, count, nullptr));
        if (!st.pool)
            return AVERROR(ENOMEM);
        st.pool_size = linesize;
    }
    for (int i = 0; i < planes; i++) {
        dst->buf[i] = av_buffer_pool_get(st.pool.get());
        if (!dst->buf[i])
            return AVERROR(ENOMEM);
        dst->data[i] = dst->buf[i]->data;
    }
    dst->extended_data = dst->data;
    dst->linesize[0] = linesize;
    return 0;
}

int StreamSyncQueue::receive_samples(SyncStream& st, AVFrame* dst, int nb_samples) {
    cv_assert_named(st.samples_queued >= nb_samples, "st->samples_queued >= nb_samples");
    AVFrame* src = static_cast<AVFrame*>(st.fifo->peek(0));
    int ret;

    // Strictly less, because advance_frame requires samples to remain. Cutting this way copies no
    // audio, since both frames refer to the same memory. An unaligned start falls through to the
    // copying path, which delivers an aligned chunk.
    if (nb_samples < src->nb_samples && frame_aligned(src)) {
        // Cut in place: a new reference to the first samples, the queued
        // frame starts after them.
        ret = av_frame_ref(dst, src);
        if (ret < 0)
            return ret;
        dst->nb_samples = nb_samples;
        cv_frame_set_duration(dst, samples_to_tb(nb_samples, dst->sample_rate, dst->time_base));
        advance_frame(src, nb_samples);
        st.samples_queued -= nb_samples;
        return 0;
    }

    dst->format = src->format;
    dst->nb_samples = nb_samples;
    ret = av_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret >= 0)
        ret = get_chunk_buffers(st, dst);
    // Taken before the copy loop, while src still has its original start time, so the chunk begins
    // at the time of its first sample.
    if (ret >= 0)
        ret = av_frame_copy_props(dst, src);
    if (ret < 0) {
        av_frame_unref(dst);
        return ret;
    }
    dst->sample_rate = src->sample_rate;
    dst->time_base = src->time_base;
    // The full count was needed to choose the buffers. From here the field serves as the write
    // position and grows back to nb_samples in the loop.
    dst->nb_samples = 0;

    while (dst->nb_samples < nb_samples) {
        src = static_cast<AVFrame*>(st.fifo->peek(0));
        // With frames of 600 and 700 samples queued and a chunk of 1024, the first turn copies 600
        // and drains that frame. The second copies 424 and leaves 276 at the head. The assertion
        // on samples_queued ensures the FIFO does not run empty here.
        const int to_copy = FFMIN(nb_samples - dst->nb_samples, src->nb_samples);
        av_samples_copy(dst->extended_data, src->extended_data, dst->nb_samples, 0, to_copy, src->ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(src->format));
        if (to_copy < src->nb_samples)
            advance_frame(src, to_copy);
        else
            st.fifo->drain(1);
        dst->nb_samples += to_copy;
    }
    st.samples_queued -= nb_samples;
    cv_frame_set_duration(dst, samples_to_tb(nb_samples, dst->sample_rate, dst->time_base));
    return 0;
}

int StreamSyncQueue::receive_for_stream(unsigned stream_idx, SyncQueueItem item) {
    SyncStream& st = streams_[stream_idx];

    if (st.fifo->can_read()) {
        int n = st.chunk_samples;
        bool ready = true;
        // A chunk waits until enough samples are queued. After the stream has finished no more
        // will come, so the rest goes out as one shorter chunk.
        if (n && st.samples_queued < n) {
            if (st.finished)
                n = static_cast<int>(st.samples_queued);
            else
                ready = false;
        }
        if (ready) {
            SyncQueueItem head;
            head.obj = st.fifo->peek(0);
            const int64_t ts = item_end_ts(head, n);
            // Items without a time cannot be ordered and pass at once. Otherwise the end must not
            // lie beyond the lead: with the lead at 2.00 s, a frame ending at 2.00 s goes out and
            // one ending at 2.04 s waits.
            const bool release = ts == AV_NOPTS_VALUE || !have_limiting_ ||
                                 (lead_stream_ >= 0 && av_compare_ts(ts, st.tb, streams_[lead_stream_].newest_ts,
                                                                     streams_[lead_stream_].tb) <= 0);
            if (release) {
                // A frame that already has the chunk size and good alignment is passed on whole.
                // In a packet queue n is 0, so the test ends before the item is read as a frame.
                if (!n || (n == head.f->nb_samples && frame_aligned(head.f))) {
                    const int samples = item_samples(head);
                    cv_assert_named(st.samples_queued >= samples, "st->samples_queued >= frame_samples(sq, frame)");
                    (void)st.fifo->read(item.obj);
                    st.samples_queued -= samples;
                } else {
                    int ret = receive_samples(st, item.f, n);
                    if (ret < 0)
                        return ret;
                }
                if (lead_stream_ >= 0) {
                    const SyncStream& h = streams_[lead_stream_];
                    av_log(logctx_, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", stream_idx,
                           cv_ts2timestr(ts, &st.tb), lead_stream_, cv_ts2timestr(h.newest_ts, &h.tb));
                } else {
                    av_log(logctx_, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", stream_idx,
                           cv_ts2timestr(ts, &st.tb), lead_stream_, "N/A");
                }
                // Success is the stream index, which may be 0, so callers must test for negative
                // values to detect errors.
                return static_cast<int>(stream_idx);
            }
        }
    }
    // Once the whole queue is finished no time can advance, so an item still held back lies past
    // the end and is not delivered. A stream that finished alone reports the end after its FIFO
    // has been emptied.
    return finished_ || (st.finished && !st.fifo->can_read()) ? AVERROR_EOF : AVERROR(EAGAIN);
}

int StreamSyncQueue::receive_internal(int stream_idx, SyncQueueItem item) {
    if (stream_idx >= 0)
        return receive_for_stream(static_cast<unsigned>(stream_idx), item);
    // A negative index means whichever stream is ready, tried in index order. A stream that has
    // ended or must wait does not stop the search, but another error does.
    unsigned nb_eof = 0;
    for (unsigned i = 0; i < streams_.size(); i++) {
        int ret = receive_for_stream(i, item);
        if (ret == AVERROR_EOF) {
            nb_eof++;
            continue;
        }
        if (ret != AVERROR(EAGAIN))
            return ret;
    }
    // The end is reported when every stream has ended. One stream that is still waiting makes the
    // answer AVERROR(EAGAIN).
    return nb_eof == streams_.size() ? AVERROR_EOF : AVERROR(EAGAIN);
}

int StreamSyncQueue::fetch(int stream_idx, SyncQueueItem item) {
    // The cast keeps the comparison signed. Against the unsigned size a negative index would
    // become a huge number and fail the check.
    cv_assert_named(stream_idx < static_cast<int>(streams_.size()), "stream_idx < sq->nb_streams");
    int ret = receive_internal(stream_idx, item);
    // Nothing can go: perhaps a stream raced too far ahead of the others.
    if (ret == AVERROR(EAGAIN) && overflow_heartbeat(stream_idx))
        ret = receive_internal(stream_idx, item);
    return ret;
}

}  // namespace cv
