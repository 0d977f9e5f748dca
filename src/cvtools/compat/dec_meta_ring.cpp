// Packet-to-frame metadata ring of the decoders.
#include "cvtools/compat/dec_meta_ring.h"

namespace cv {

int DecMetaRing::before_send(AVCodecContext* ctx, AVPacket* pkt) {
    // The packet's reference moves into the ring: the library, which cannot
    // carry it, has no use for it.
    BufferRefPtr ref;
    if (pkt) {
        ref.reset(pkt->opaque_ref);
        pkt->opaque_ref = nullptr;
    }
    const int64_t seq = ++seq_;
    Entry& e = ring_[static_cast<size_t>(seq % kSize)];
    e.seq = seq;
    e.meta = std::move(ref);
    ctx->reordered_opaque = seq;
    return 0;
}

int DecMetaRing::attach(AVFrame* frame) const {
    const int64_t seq = frame->reordered_opaque;
    if (seq <= 0 || seq > seq_ || seq <= seq_ - kSize)
        return 0;
    const Entry& e = ring_[static_cast<size_t>(seq % kSize)];
    if (e.seq != seq || !e.meta)
        return 0;
    if (frame->opaque_ref && frame->opaque_ref->buffer == e.meta->buffer)
        return 0;
    AVBufferRef* ref = av_buffer_ref(e.meta.get());
    if (!ref)
        return AVERROR(ENOMEM);
    av_buffer_unref(&frame->opaque_ref);
    frame->opaque_ref = ref;
    return 0;
}

void DecMetaRing::clear() {
    for (Entry& e : ring_) {
        e.seq = 0;
        e.meta.reset();
    }
}

}  // namespace cv
