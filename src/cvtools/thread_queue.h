// StageQueue: the bounded multi-stream queue that carries frames or packets
// from producer threads to the one consumer thread of a pipeline stage.
//
// A queue has a fixed number of streams (one per input of the consuming
// stage), each with its own capacity. The consumer takes items of all
// streams in the order they were put; each stream can be closed from the
// producing side (producer_done) and from the consuming side (consumer_done).
// A throttle flag makes the consumer see nothing although items are queued.
// The scheduler creates these queues and is their only user.
//
// Any number of threads may put, one thread takes. Items are moved in and
// out; nothing is allocated per item in steady state.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/objfifo.h"

namespace cv {

// Item kinds.
enum : int { TQ_FRAMES = 0, TQ_PACKETS = 1 };
// take() flags.
enum : unsigned { TQ_NONBLOCK = 1u << 0 };
// Per-stream flag bits; once set they are never cleared.
enum : unsigned { PRODUCER_DONE = 1u << 0, CONSUMER_DONE = 1u << 1 };

class StageQueue;
// The owner of a queue; destroying it frees every item still queued.
using StageQueuePtr = std::unique_ptr<StageQueue>;

// Held wake-ups. A pipeline thread that puts an item for a sleeping consumer
// (or takes one that makes room for a sleeping producer) need not wake it at
// once: while the thread keeps running it may hold the wake-up back, so that
// the sleeper wakes once for a full queue (or an empty one) instead of once
// per item. Every held wake-up is delivered before the thread waits for
// anything: a full or empty queue of its own, a throttle gate, input that can
// block, a sleep, and the end of its task. Only threads that turned holding on
// hold anything; all others wake at once.
//
// Turns holding on or off for the calling thread (off delivers what is held).
void hold_wakeups(bool on);
// Delivers every wake-up the calling thread holds.
void deliver_held_wakeups();

class StageQueue {
    struct Key {};

  public:
    // Use create().
    StageQueue(Key, unsigned nb_streams, unsigned queue_size, int kind);
    // Null when memory runs out or nb_streams * queue_size does not fit in
    // 32 bits. queue_size 0 is a programming error.
    static StageQueuePtr create(unsigned nb_streams, unsigned queue_size, int kind);

    // Moves the content of obj into the queue on stream_idx, blocking while
    // that stream is full.
    //  0               queued; obj is blank
    //  AVERROR(EINVAL) the stream's producer side already ended
    //  AVERROR_EOF     the consumer closed the stream (the producer side is
    //                  then marked done as well)
    //  other <0        out of memory
    // On any error obj is untouched and still owned by the caller.
    [[nodiscard]] int put(unsigned stream_idx, AVFrame* frame);
    [[nodiscard]] int put(unsigned stream_idx, AVPacket* pkt);
    // A put from outside the stream's producers (heartbeats): as put(), but
    // it waits for room only until deadline, AVERROR(EAGAIN) if the stream
    // is still full then, and on a stream the consumer closed it answers
    // AVERROR_EOF without ending the producer side, which stays with the
    // real producer. The caller keeps its object on any error.
    [[nodiscard]] int put_until(unsigned stream_idx, AVPacket* pkt, std::chrono::steady_clock::time_point deadline);

    // Moves the oldest item into the blank obj; *stream_idx is -1 on entry.
    //  0                          an item of stream *stream_idx
    //  AVERROR_EOF, *stream_idx>=0  that stream ended (reported once, after
    //                             every item queued before it)
    //  AVERROR_EOF, *stream_idx=-1  every stream ended
    //  AVERROR(EAGAIN)            only with TQ_NONBLOCK: nothing available
    [[nodiscard]] int take(int* stream_idx, AVFrame* frame, unsigned flags = 0);
    [[nodiscard]] int take(int* stream_idx, AVPacket* pkt, unsigned flags = 0);

    // Nothing more will be put on the stream; also clears the throttle.
    void producer_done(unsigned stream_idx);
    // Nothing more will be taken from the stream; blocked producers of it
    // return AVERROR_EOF and its queued items are dropped.
    void consumer_done(unsigned stream_idx);
    void set_throttled(int on);

    unsigned nb_streams() const { return nb_streams_; }
    int kind() const { return kind_; }
    // Blank objects allocated by the item FIFO's pool so far.
    uint64_t pool_allocations() const;

    ~StageQueue() = default;
    StageQueue(const StageQueue&) = delete;
    StageQueue& operator=(const StageQueue&) = delete;

  private:
    [[nodiscard]] int put_obj(unsigned stream_idx, void* obj, const std::chrono::steady_clock::time_point* deadline);
    [[nodiscard]] int take_obj(int* stream_idx, void* obj, unsigned flags);
    // *wake_stream is set to a stream whose waiting producers the caller must
    // wake once it has released the lock (it is left alone otherwise), and
    // *wake_now tells whether that stream is now empty.
    [[nodiscard]] int take_locked(int* stream_idx, void* obj, int* wake_stream, bool* wake_now);
    void release_obj(void* obj);

    const unsigned nb_streams_;
    const unsigned queue_size_;
    const int kind_;

    mutable std::mutex lock_;
    std::condition_variable cond_consumer_;                   // with lock_
    std::unique_ptr<std::condition_variable[]> cond_stream_;  // with lock_
    int throttled_ = 0;                                       // lock_
    std::unique_ptr<unsigned[]> flags_;                       // lock_
    std::unique_ptr<unsigned[]> queued_;                      // lock_
    std::unique_ptr<unsigned[]> producers_waiting_;           // lock_: blocked in put, per stream
    unsigned consumer_waiting_ = 0;                           // lock_: blocked in take
    ObjFifoPtr items_;                                        // lock_
    FifoPtr index_fifo_;                                      // lock_
};

}  // namespace cv
