// ObjFifo: the moving FIFO of frames or packets with its pool of blank
// objects (see objfifo.h).
#include "cvtools/compat/objfifo.h"

#include <new>
#include <utility>

extern "C" {
#include <libavutil/error.h>
}

namespace cv {
namespace {

void* frame_alloc() { return av_frame_alloc(); }
void frame_move_ref(void* dst, void* src) { av_frame_move_ref(static_cast<AVFrame*>(dst), static_cast<AVFrame*>(src)); }
void frame_unref(void* obj) { av_frame_unref(static_cast<AVFrame*>(obj)); }
void frame_free(void* obj) {
    AVFrame* f = static_cast<AVFrame*>(obj);
    av_frame_free(&f);
}

void* packet_alloc() { return av_packet_alloc(); }
void packet_move_ref(void* dst, void* src) {
    av_packet_move_ref(static_cast<AVPacket*>(dst), static_cast<AVPacket*>(src));
}
void packet_unref(void* obj) { av_packet_unref(static_cast<AVPacket*>(obj)); }
void packet_free(void* obj) {
    AVPacket* p = static_cast<AVPacket*>(obj);
    av_packet_free(&p);
}

}  // namespace

ObjFifo::ObjFifo(Key, Kind kind, const Ops& ops, FifoPtr items, FifoPtr pool)
    : kind_(kind), ops_(ops), items_(std::move(items)), pool_(std::move(pool)) {}

std::unique_ptr<ObjFifo> ObjFifo::alloc(Kind kind) {
    static constexpr Ops frame_ops{
        .alloc = frame_alloc, .move_ref = frame_move_ref, .unref = frame_unref, .free = frame_free};
    static constexpr Ops packet_ops{
        .alloc = packet_alloc, .move_ref = packet_move_ref, .unref = packet_unref, .free = packet_free};
    FifoPtr items(av_fifo_alloc2(1, sizeof(void*), AV_FIFO_FLAG_AUTO_GROW));
    FifoPtr pool(av_fifo_alloc2(1, sizeof(void*), AV_FIFO_FLAG_AUTO_GROW));
    if (!items || !pool)
        return nullptr;
    try {
        return std::make_unique<ObjFifo>(Key{}, kind, kind == Kind::frames ? frame_ops : packet_ops, std::move(items),
                                         std::move(pool));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<ObjFifo> ObjFifo::alloc_frames() { return alloc(Kind::frames); }
std::unique_ptr<ObjFifo> ObjFifo::alloc_packets() { return alloc(Kind::packets); }

// The FIFOs hold plain pointers to the objects this FIFO owns: those are freed
// here, before the members free the FIFOs themselves.
ObjFifo::~ObjFifo() {
    void* obj = nullptr;
    while (av_fifo_read(items_.get(), &obj, 1) >= 0) ops_.free(obj);
    while (av_fifo_read(pool_.get(), &obj, 1) >= 0) ops_.free(obj);
}

void* ObjFifo::take_blank() {
    void* obj = nullptr;
    if (av_fifo_read(pool_.get(), &obj, 1) >= 0)
        return obj;
    obj = ops_.alloc();
    if (obj)
        objects_allocated_++;
    return obj;
}

void ObjFifo::give_blank(void* obj) {
    // The pool only ever holds as many objects as were queued at once, so
    // growing it here is bounded; if even that fails, drop the object.
    if (av_fifo_write(pool_.get(), &obj, 1) < 0)
        ops_.free(obj);
}

int ObjFifo::write(void* obj) {
    void* dst = take_blank();
    if (!dst)
        return AVERROR(ENOMEM);
    // Make room first so that a failure leaves the caller's object intact.
    if (av_fifo_can_write(items_.get()) < 1) {
        int ret = av_fifo_grow2(items_.get(), av_fifo_can_read(items_.get()) + 1);
        if (ret < 0) {
            give_blank(dst);
            return ret;
        }
    }
    ops_.move_ref(dst, obj);
    int ret = av_fifo_write(items_.get(), &dst, 1);
    (void)ret;  // cannot fail: room was made above
    return 0;
}

int ObjFifo::read(void* obj) {
    void* src = nullptr;
    if (av_fifo_read(items_.get(), &src, 1) < 0)
        return AVERROR(EAGAIN);
    ops_.move_ref(obj, src);
    give_blank(src);
    return 0;
}

void* ObjFifo::peek(size_t i) const {
    void* obj = nullptr;
    if (av_fifo_peek(items_.get(), &obj, 1, i) < 0)
        return nullptr;
    return obj;
}

void ObjFifo::drain(size_t n) {
    for (size_t i = 0; i < n; i++) {
        void* obj = nullptr;
        if (av_fifo_read(items_.get(), &obj, 1) < 0)
            return;
        ops_.unref(obj);
        give_blank(obj);
    }
}

size_t ObjFifo::can_read() const { return av_fifo_can_read(items_.get()); }

}  // namespace cv
