// StreamSyncQueue: holds back frames or packets of the streams of one output
// so that they keep in step and end together.
//
// It implements -shortest (the output ends with its shortest "limiting"
// stream, and no stream gets data past that point), per-stream frame limits
// and the cutting of audio into fixed-size frames for encoders that need
// them. An item is released only when its end time does not pass the head
// of the queue, the smallest newest end time among the limiting streams. A
// buffering bound keeps a stream that races ahead from piling up data: the
// lagging streams are then given an artificial time.
//
// The scheduler keeps one (frames) per encoder sync group; an output file may
// keep one (packets) in front of its muxer. Not thread-safe: the caller
// serialises all access.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <memory>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/objfifo.h"

namespace cv {

enum SyncQueueType : int { SYNC_QUEUE_PKTS = 0, SYNC_QUEUE_FRAMES = 1 };

// One item handed to or taken from a sync queue: a frame in frames mode, a
// packet in packets mode. A null pointer stands for "no item" (end of stream
// when submitted).
union SyncQueueItem {
    AVFrame* f;
    AVPacket* p;
    void* obj;
};
inline SyncQueueItem sq_frame(AVFrame* f) {
    SyncQueueItem it;
    it.f = f;
    return it;
}
inline SyncQueueItem sq_packet(AVPacket* p) {
    SyncQueueItem it;
    it.p = p;
    return it;
}
inline SyncQueueItem sq_none() {
    SyncQueueItem it;
    it.obj = nullptr;
    return it;
}

class StreamSyncQueue;
// The owner of a sync queue; destroying it frees every item still queued.
using StreamSyncQueuePtr = std::unique_ptr<StreamSyncQueue>;

class StreamSyncQueue {
    struct Key {};

  public:
    // Use create().
    StreamSyncQueue(Key, int type, int64_t window_us, void* logctx);
    // Null when memory runs out. window_us is the buffering bound; logctx is
    // the logging context for the queue's debug messages.
    static StreamSyncQueuePtr create(int type, int64_t window_us, void* logctx);

    // New stream index, or AVERROR(ENOMEM).
    [[nodiscard]] int add_stream(int is_limiting);
    // Sets the frame limit; a stream that already reached it ends at once.
    void limit_frames(unsigned stream_idx, uint64_t max_frames);
    // Frames mode only: the stream's frames are released with exactly
    // frame_samples samples each (the last one may be shorter).
    void set_frame_samples(unsigned stream_idx, int frame_samples);

    // Moves the item in (sq_none() ends the stream).
    //  0            accepted (the caller's object is left blank)
    //  AVERROR_EOF  the stream is already done; the item was not taken
    //  other <0     out of memory
    [[nodiscard]] int submit(unsigned stream_idx, SyncQueueItem item);
    // Moves a releasable item of stream_idx (or of any stream with -1) into
    // the blank item.
    //  >=0             the stream index of the released item
    //  AVERROR(EAGAIN) nothing can be released yet
    //  AVERROR_EOF     the stream (or with -1 every stream) is finished and
    //                  drained
    [[nodiscard]] int fetch(int stream_idx, SyncQueueItem item);

    unsigned nb_streams() const { return static_cast<unsigned>(streams_.size()); }
    int type() const { return type_; }
    // Payload buffers allocated so far for frames made by copying samples:
    // constant in steady state.
    uint64_t buffers_allocated() const { return buffers_allocated_; }

    ~StreamSyncQueue() = default;
    StreamSyncQueue(const StreamSyncQueue&) = delete;
    StreamSyncQueue& operator=(const StreamSyncQueue&) = delete;

  private:
    struct SyncStream {
        ObjFifoPtr fifo;
        AVRational tb{1, 1};
        int64_t samples_queued = 0;
        int64_t newest_ts;
        int is_limiting = 0;
        int finished = 0;
        uint64_t nb_frames_in = 0;
        uint64_t nb_samples_in = 0;
        uint64_t frames_max = UINT64_MAX;
        int chunk_samples = 0;
        // Buffers of the frames made by copying samples across queued
        // frames, one per plane, each pool_size bytes.
        BufferPoolPtr pool;
        int pool_size = 0;
    };

    int64_t item_end_ts(SyncQueueItem item, int nb_samples) const;
    int item_samples(SyncQueueItem item) const;
    void finish_stream(unsigned stream_idx);
    void queue_head_update();
    void stream_update_ts(unsigned stream_idx, int64_t ts);
    bool overflow_heartbeat(int stream_idx);
    [[nodiscard]] int receive_for_stream(unsigned stream_idx, SyncQueueItem item);
    [[nodiscard]] int receive_internal(int stream_idx, SyncQueueItem item);
    [[nodiscard]] int receive_samples(SyncStream& st, AVFrame* dst, int nb_samples);
    [[nodiscard]] int get_chunk_buffers(SyncStream& st, AVFrame* dst);
    bool frame_aligned(const AVFrame* frame) const;
    void advance_frame(AVFrame* frame, int nb_samples) const;

    const int type_;
    void* const logctx_;
    int finished_ = 0;            // every stream is done
    int lead_stream_ = -1;        // the head: limiting stream with the smallest newest_ts
    int first_done_stream_ = -1;  // the limiting stream whose end ends the output
    const int64_t window_us_;
    std::vector<SyncStream> streams_;
    int have_limiting_ = 0;
    unsigned align_mask_ = 0;
    uint64_t buffers_allocated_ = 0;  // see buffers_allocated()
};

}  // namespace cv
