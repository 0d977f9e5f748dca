// StageQueue: the bounded multi-stream queue between the pipeline stages
// (see thread_queue.h).
#include "cvtools/thread_queue.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <new>

#include "cvtools/compat/sched_assert.h"

namespace cv {

namespace {

// The wake-ups one thread holds back (see hold_wakeups). A handful suffice:
// a thread feeds few queues, and when the list is full a wake-up is simply
// delivered at once.
struct HeldWakeups {
    static constexpr unsigned kMax = 8;
    std::condition_variable* conds[kMax] = {};
    unsigned n = 0;
    bool enabled = false;

    // False when the wake-up could not be held and must be delivered now.
    bool hold(std::condition_variable* c) {
        if (!enabled)
            return false;
        for (unsigned i = 0; i < n; i++)
            if (conds[i] == c)
                return true;
        if (n == kMax)
            return false;
        conds[n++] = c;
        return true;
    }
    void deliver() {
        for (unsigned i = 0; i < n; i++) conds[i]->notify_all();
        n = 0;
    }
};

thread_local HeldWakeups held_wakeups;

}  // namespace

void hold_wakeups(bool on) {
    if (!on)
        held_wakeups.deliver();
    held_wakeups.enabled = on;
}

void deliver_held_wakeups() { held_wakeups.deliver(); }

StageQueue::StageQueue(Key, unsigned nb_streams, unsigned queue_size, int kind)
    : nb_streams_(nb_streams), queue_size_(queue_size), kind_(kind) {}

StageQueuePtr StageQueue::create(unsigned nb_streams, unsigned queue_size, int kind) {
    av_assert0(queue_size);
    av_assert0(kind == TQ_FRAMES || kind == TQ_PACKETS);
    if (static_cast<uint64_t>(nb_streams) * queue_size > UINT32_MAX)
        return nullptr;

    StageQueuePtr tq;
    try {
        tq = std::make_unique<StageQueue>(Key{}, nb_streams, queue_size, kind);
        tq->cond_stream_ = std::make_unique<std::condition_variable[]>(nb_streams);
        tq->flags_ = std::make_unique<unsigned[]>(nb_streams);
        tq->queued_ = std::make_unique<unsigned[]>(nb_streams);
        tq->producers_waiting_ = std::make_unique<unsigned[]>(nb_streams);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    tq->items_ = kind == TQ_FRAMES ? ObjFifo::alloc_frames() : ObjFifo::alloc_packets();
    if (!tq->items_)
        return nullptr;
    // Fixed at its maximum size: no growth while running.
    // (A queue without streams, such as that of a muxer with no streams, still
    // gets a valid FIFO.)
    tq->index_fifo_.reset(
        av_fifo_alloc2(std::max<size_t>(1, static_cast<size_t>(nb_streams) * queue_size), sizeof(unsigned), 0));
    if (!tq->index_fifo_)
        return nullptr;
    return tq;
}

uint64_t StageQueue::pool_allocations() const {
    std::lock_guard<std::mutex> lk(lock_);
    return items_->objects_allocated();
}

int StageQueue::put(unsigned stream_idx, AVFrame* frame) {
    av_assert0(kind_ == TQ_FRAMES);
    return put_obj(stream_idx, frame, nullptr);
}
int StageQueue::put(unsigned stream_idx, AVPacket* pkt) {
    av_assert0(kind_ == TQ_PACKETS);
    return put_obj(stream_idx, pkt, nullptr);
}
int StageQueue::put_until(unsigned stream_idx, AVPacket* pkt, std::chrono::steady_clock::time_point deadline) {
    av_assert0(kind_ == TQ_PACKETS);
    return put_obj(stream_idx, pkt, &deadline);
}
int StageQueue::take(int* stream_idx, AVFrame* frame, unsigned flags) {
    av_assert0(kind_ == TQ_FRAMES);
    return take_obj(stream_idx, frame, flags);
}
int StageQueue::take(int* stream_idx, AVPacket* pkt, unsigned flags) {
    av_assert0(kind_ == TQ_PACKETS);
    return take_obj(stream_idx, pkt, flags);
}

// deadline null: wait as long as the stream is full. Otherwise this is a put
// from outside the stream's producers: it gives up at the deadline and
// leaves the producer side open.
int StageQueue::put_obj(unsigned stream_idx, void* obj, const std::chrono::steady_clock::time_point* deadline) {
    cv_assert_named(stream_idx < nb_streams_, "stream_idx < tq->nb_streams");

    std::unique_lock<std::mutex> lk(lock_);
    if (flags_[stream_idx] & PRODUCER_DONE)
        return AVERROR(EINVAL);
    for (;;) {
        if (flags_[stream_idx] & CONSUMER_DONE) {
            if (!deadline)
                flags_[stream_idx] |= PRODUCER_DONE;
            return AVERROR_EOF;
        }
        if (queued_[stream_idx] < queue_size_)
            break;
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return AVERROR(EAGAIN);
        if (held_wakeups.n) {
            // Nothing held back may wait with this thread.
            lk.unlock();
            held_wakeups.deliver();
            lk.lock();
            continue;
        }
        producers_waiting_[stream_idx]++;
        if (deadline)
            (void)cond_stream_[stream_idx].wait_until(lk, *deadline);
        else
            cond_stream_[stream_idx].wait(lk);
        producers_waiting_[stream_idx]--;
    }
    // The item goes first: only its FIFO can fail (out of memory), and the
    // index FIFO, sized for every possible item, then always has room, so the
    // two never get out of step.
    int ret = items_->write(obj);
    if (ret < 0)
        return ret;
    ret = av_fifo_write(index_fifo_.get(), &stream_idx, 1);
    av_assert0(ret >= 0);
    queued_[stream_idx]++;
    // Only a waiting consumer needs the wake-up, and it comes after the lock is
    // released so that the woken thread does not block on it at once.
    // Unless the stream is now full, a pipeline thread may hold it back.
    const bool wake = consumer_waiting_ != 0;
    const bool full = queued_[stream_idx] == queue_size_;
    lk.unlock();
    if (wake && (full || !held_wakeups.hold(&cond_consumer_)))
        cond_consumer_.notify_one();
    return 0;
}

void StageQueue::release_obj(void* obj) {
    if (kind_ == TQ_FRAMES)
        av_frame_unref(static_cast<AVFrame*>(obj));
    else
        av_packet_unref(static_cast<AVPacket*>(obj));
}

int StageQueue::take_locked(int* stream_idx, void* obj, int* wake_stream, bool* wake_now) {
    while (items_->can_read()) {
        unsigned s = 0;
        (void)items_->read(obj);
        (void)av_fifo_read(index_fifo_.get(), &s, 1);
        const bool wake = queued_[s]-- == queue_size_ && producers_waiting_[s];
        if (flags_[s] & CONSUMER_DONE) {
            // Dropped items are rare (a consumer that ended one stream): their
            // producers are woken at once.
            if (wake)
                cond_stream_[s].notify_all();
            release_obj(obj);
            continue;
        }
        if (wake) {
            *wake_stream = static_cast<int>(s);
            *wake_now = queued_[s] == 0;
        }
        *stream_idx = static_cast<int>(s);
        return 0;
    }

    unsigned nb_done = 0;
    for (unsigned i = 0; i < nb_streams_; i++) {
        if (flags_[i] & CONSUMER_DONE) {
            nb_done++;
            continue;
        }
        if (flags_[i] & PRODUCER_DONE) {
            flags_[i] |= CONSUMER_DONE;
            *stream_idx = static_cast<int>(i);
            return AVERROR_EOF;
        }
    }
    return nb_done == nb_streams_ ? AVERROR_EOF : AVERROR(EAGAIN);
}

int StageQueue::take_obj(int* stream_idx, void* obj, unsigned flags) {
    *stream_idx = -1;
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        int wake_stream = -1;
        bool wake_now = false;
        int ret = throttled_ ? AVERROR(EAGAIN) : take_locked(stream_idx, obj, &wake_stream, &wake_now);
        if ((flags & TQ_NONBLOCK) || ret != AVERROR(EAGAIN)) {
            // A producer waiting for room is woken once the lock is released,
            // and, unless the stream is now empty, a pipeline thread may hold
            // the wake-up back.
            lk.unlock();
            if (wake_stream >= 0 && (wake_now || !held_wakeups.hold(&cond_stream_[wake_stream])))
                cond_stream_[wake_stream].notify_all();
            return ret;
        }
        if (held_wakeups.n) {
            lk.unlock();
            held_wakeups.deliver();
            lk.lock();
            continue;
        }
        consumer_waiting_++;
        cond_consumer_.wait(lk);
        consumer_waiting_--;
    }
}

void StageQueue::producer_done(unsigned stream_idx) {
    cv_assert_named(stream_idx < nb_streams_, "stream_idx < tq->nb_streams");
    std::lock_guard<std::mutex> lk(lock_);
    flags_[stream_idx] |= PRODUCER_DONE;
    // The end must be seen even by a throttled consumer.
    throttled_ = 0;
    cond_consumer_.notify_all();
}

void StageQueue::consumer_done(unsigned stream_idx) {
    cv_assert_named(stream_idx < nb_streams_, "stream_idx < tq->nb_streams");
    std::lock_guard<std::mutex> lk(lock_);
    flags_[stream_idx] |= CONSUMER_DONE;
    cond_stream_[stream_idx].notify_all();
}

void StageQueue::set_throttled(int on) {
    std::lock_guard<std::mutex> lk(lock_);
    on = !!on;
    if (throttled_ != on) {
        throttled_ = on;
        cond_consumer_.notify_all();
    }
}

}  // namespace cv
