// A FIFO of frames or packets that moves objects in and out instead of
// copying them, with a pool of blank objects so that a queue in steady state
// allocates nothing. The installed libavutil has no container FIFO; this is
// the project's own, used by the stage queues and the sync queues.
//
// Not thread-safe: the owner serialises access.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cvtools/compat/av_owners.h"

namespace cv {

class ObjFifo {
    struct Key {};
    struct Ops {
        void* (*alloc)();
        void (*move_ref)(void* dst, void* src);
        void (*unref)(void* obj);
        void (*free)(void* obj);
    };

  public:
    enum class Kind { frames, packets };

    // Null when memory runs out.
    static std::unique_ptr<ObjFifo> alloc_frames();
    static std::unique_ptr<ObjFifo> alloc_packets();

    // Use alloc_frames() or alloc_packets().
    ObjFifo(Key, Kind kind, const Ops& ops, FifoPtr items, FifoPtr pool);
    ~ObjFifo();
    ObjFifo(const ObjFifo&) = delete;
    ObjFifo& operator=(const ObjFifo&) = delete;

    Kind kind() const { return kind_; }

    // Moves the content of obj (an AVFrame* or AVPacket* of this FIFO's kind)
    // in as the newest element; obj is left blank. 0, or AVERROR(ENOMEM) with
    // obj untouched.
    [[nodiscard]] int write(void* obj);
    // Moves the oldest element into the blank obj. 0, or AVERROR(EAGAIN)
    // when empty.
    [[nodiscard]] int read(void* obj);
    // The i-th oldest element, still owned by the FIFO (may be changed in
    // place); null when there are not that many.
    void* peek(size_t i = 0) const;
    // Releases the n oldest elements (n <= can_read()).
    void drain(size_t n);
    size_t can_read() const;

    // Blank objects ever allocated by this FIFO: constant in steady state.
    uint64_t objects_allocated() const { return objects_allocated_; }

  private:
    static std::unique_ptr<ObjFifo> alloc(Kind kind);
    void* take_blank();
    void give_blank(void* obj);

    Kind kind_;
    const Ops& ops_;
    FifoPtr items_;  // pointers to queued objects, owned by this FIFO
    FifoPtr pool_;   // pointers to blank objects, owned by this FIFO
    uint64_t objects_allocated_ = 0;
};

using ObjFifoPtr = std::unique_ptr<ObjFifo>;

}  // namespace cv
