// FrameMeta records in the opaque_ref slot of packets and frames.
#include "cvtools/corvel_dec_meta.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <new>

namespace {

// Keeps a FrameMeta inside a reference-counted buffer, so that FFmpeg's own reference handling
// decides how long it lives. Writers go through a copy-on-write step that makes an empty or shared
// slot a private record; readers take whatever record is there, and the find calls never create
// one. The buffer's free callback runs the destructor before releasing the memory, since the
// record owns further allocations.
void meta_free(void*, uint8_t* data) {
    reinterpret_cast<FrameMeta*>(data)->~FrameMeta();
    av_free(data);
}

// Makes the record in *slot writable; creates one when the slot is empty.
FrameMeta* meta_get(AVBufferRef** slot) {
    if (*slot && av_buffer_is_writable(*slot))
        return frame_meta_of(*slot);
    // The replacement is built completely before the slot is touched, so a failed allocation or
    // copy leaves the old record in place and the fresh buffer frees itself.
    cv::BufferRefPtr fresh(frame_meta_alloc_buffer());
    if (!fresh)
        return nullptr;
    if (*slot && frame_meta_of(fresh.get())->copy_from(*frame_meta_of(*slot)) < 0)
        return nullptr;
    av_buffer_unref(slot);
    *slot = fresh.release();
    return frame_meta_of(*slot);
}

const FrameMeta* meta_peek(AVBufferRef** slot) {
    if (*slot)
        return frame_meta_of(*slot);
    return meta_get(slot);
}

}  // namespace

AVBufferRef* frame_meta_alloc_buffer() {
    void* mem = av_malloc(sizeof(FrameMeta));
    if (!mem)
        return nullptr;
    auto* meta = new (mem) FrameMeta();
    AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(meta), sizeof(FrameMeta), meta_free, nullptr, 0);
    // Without a buffer the free callback never runs, so the record is destroyed and freed by hand.
    if (!buf) {
        meta->~FrameMeta();
        av_free(mem);
    }
    return buf;
}

int FrameMeta::copy_from(const FrameMeta& src) {
    demux_dts_us = src.demux_dts_us;
    decoded_index = src.decoded_index;
    decoded_pts = src.decoded_pts;
    decoded_tb = src.decoded_tb;
    filter_frame_rate = src.filter_frame_rate;
    bits_per_raw_sample = src.bits_per_raw_sample;
    latency_stamps = src.latency_stamps;
    // Own data is dropped before src is read, so src must be another record.
    enc_params.reset();
    if (src.enc_params) {
        enc_params.reset(avcodec_parameters_alloc());
        if (!enc_params || avcodec_parameters_copy(enc_params.get(), src.enc_params.get()) < 0)
            return AVERROR(ENOMEM);
    }
    if (side_data.clone_from(src.side_data) < 0)
        return AVERROR(ENOMEM);
    reinit_opts.reset();
    if (src.reinit_opts) {
        AVDictionary* d = nullptr;
        const int ret = av_dict_copy(&d, src.reinit_opts.get(), 0);
        // Ownership is taken before ret is checked, so that a partly copied dictionary is still
        // freed.
        reinit_opts.reset(d);
        if (ret < 0)
            return ret;
    }
    return 0;
}

FrameMeta* frame_meta_get(AVFrame* frame) { return meta_get(&frame->opaque_ref); }
FrameMeta* packet_meta_get(AVPacket* pkt) { return meta_get(&pkt->opaque_ref); }
const FrameMeta* frame_meta_peek(AVFrame* frame) { return meta_peek(&frame->opaque_ref); }
const FrameMeta* packet_meta_peek(AVPacket* pkt) { return meta_peek(&pkt->opaque_ref); }
const FrameMeta* frame_meta_find(const AVFrame* frame) {
    return frame->opaque_ref ? frame_meta_of(frame->opaque_ref) : nullptr;
}
const FrameMeta* packet_meta_find(const AVPacket* pkt) {
    return pkt->opaque_ref ? frame_meta_of(pkt->opaque_ref) : nullptr;
}
