// FrameMeta: the side record that travels with every packet and frame from
// the demuxer to the muxer (timestamps as decoded, latency stamps, the
// filter graph's frame rate, the encoder's parameters and reinit options).
// It hangs in the reference-counted opaque_ref slot of AVPacket and AVFrame,
// so references and property copies carry it along; the get accessors make
// it writable first (copy on write), so two frames never share a record one
// of them changes.
//
// Also here: the marks that signal frames and packets carry in their opaque
// field. Every stage uses this header: the demuxer stamps demux_dts_us, the
// decoder fills the decoded fields, filter graphs set the frame rate and
// side data, the encoder attaches its parameters, the muxer reads the
// latency stamps.
#pragma once

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include <array>
#include <cstdint>
#include <memory>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/side_data_list.h"

// Marks in AVFrame.opaque of frames that are signals rather than content.
// Decoded video frames carry their output mask there until they leave the
// decoder.
enum FrameOpaque : intptr_t {
    FRAME_OPAQUE_SUBTITLE_PULSE = 1,
    FRAME_OPAQUE_END_OF_STREAM = 2,
    FRAME_OPAQUE_SEND_COMMAND = 3,
};

// Marks in AVPacket.opaque of heartbeat packets (subtitle decoding).
enum PacketMark : intptr_t {
    PACKET_MARK_SUBTITLE_PULSE = 1,
    PACKET_MARK_DURATION_PULSE = 2,
};

// Indexes of FrameMeta::latency_stamps, in pipeline order.
enum LatencyProbe : int {
    PROBE_DEMUX = 0,
    PROBE_DEC_IN = 1,
    PROBE_DEC_OUT = 2,
    PROBE_FILTER_IN = 3,
    PROBE_FILTER_OUT = 4,
    PROBE_ENC_IN = 5,
    PROBE_ENC_OUT = 6,
    PROBE_NB = 7,
};

// One record per packet or frame (shared by references until written). The
// thread that holds the packet or frame owns it.
struct FrameMeta {
    int64_t demux_dts_us = AV_NOPTS_VALUE;  // demuxer's decoding-time estimate, µs
    uint64_t decoded_index = UINT64_MAX;    // decoder's 0-based frame count
    int64_t decoded_pts = AV_NOPTS_VALUE;   // pts as the decoder returned it
    AVRational decoded_tb{0, 1};            // time base of decoded_pts
    AVRational filter_frame_rate{0, 0};     // set by a filter graph output; 0/0 unknown
    int bits_per_raw_sample = 0;
    // Monotonic clock in µs at each probe; INT64_MIN when not passed.
    std::array<int64_t, PROBE_NB> latency_stamps{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN,
                                                 INT64_MIN, INT64_MIN, INT64_MIN};
    cv::CodecParametersPtr enc_params;  // encoder's parameters (first packet), or null
    cv::SideDataList side_data;         // global side data for the encoder
    cv::DictPtr reinit_opts;            // encoder options taking effect at this frame, or null

    FrameMeta() = default;
    FrameMeta(const FrameMeta&) = delete;
    FrameMeta& operator=(const FrameMeta&) = delete;
    // Deep copy into *this (parameters, side data list, dictionary). 0 or
    // AVERROR(ENOMEM).
    [[nodiscard]] int copy_from(const FrameMeta& src);
};

// The writable record of the frame or packet: created with the initial
// values when the slot is empty; replaced by a deep copy when the record is
// shared with another frame or packet. Null only when memory runs out (the
// slot is then unchanged).
FrameMeta* frame_meta_get(AVFrame* frame);
FrameMeta* packet_meta_get(AVPacket* pkt);
// The record as it is, for reading (it may be shared); a new one when the
// slot is empty. Null only when memory runs out.
const FrameMeta* frame_meta_peek(AVFrame* frame);
const FrameMeta* packet_meta_peek(AVPacket* pkt);
// The record of a const frame or packet, or null when it has none. Never
// allocates.
const FrameMeta* frame_meta_find(const AVFrame* frame);
const FrameMeta* packet_meta_find(const AVPacket* pkt);

// A new buffer holding a fresh FrameMeta with the initial values; null on
// allocation failure. For code that fills a record before it has a frame.
AVBufferRef* frame_meta_alloc_buffer();
// The record held by a buffer made by the accessors above.
inline FrameMeta* frame_meta_of(AVBufferRef* buf) { return reinterpret_cast<FrameMeta*>(buf->data); }
