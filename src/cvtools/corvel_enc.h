// Encoders: the encoder record of an encoded output stream and its thread.
//
// Output stream creation allocates the record (encoder_alloc) and registers
// the scheduler's encoder node with encoder_thread as its task and
// encoder_open_callback as its open function (subtitle encoders have none and
// open when the thread starts); both receive the OutputStream as their task
// context. The library encoder opens lazily, from the first frame, because
// only then are the stream's real parameters known; the callback then
// completes the stream's muxer side (init_output_stream_muxing) and tells the
// scheduler the fixed frame size the encoder needs, if any. The thread encodes
// until its input ends, restarts the encoder when a frame carries -reinit_opts
// options, and hands packets to the muxer with their side records.
//
// Forced key frames are in corvel_enc_kf.h, the statistics files in
// corvel_enc_stats.h. Results: 0 or positive on success, a negative AVERROR
// code on failure; AVERROR_EOF from the encoder means its stream is complete.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdint>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/enc_meta_map.h"
#include "cvtools/corvel_enc_kf.h"
#include "cvtools/corvel_enc_stats.h"
#include "cvtools/corvel_sched.h"

struct OutputStream;

// Fields marked "set-up" are written by output stream creation (main thread,
// before launch) and read-only afterwards. "enc" fields belong to the
// encoder's thread, and to the thread that calls the open callback before the
// encoder thread sees the first frame (the scheduler hands the frame over
// through the encoder's queue, which orders the two).
struct Encoder {
    const AVClass* av_class = nullptr;
    cv::CodecContextPtr enc_ctx;  // enc; replaced at every restart
    cv::DictPtr encoder_opts;     // set-up: options applied at every opening
    // -reinit_opts schedule text (video and audio), handed to the filter
    // output binding, which parses it.
    cv::AvMallocPtr<char> reinit_opts;  // set-up
    uint32_t codec_tag = 0;             // set-up; 0 = the library's
    // The library's flags in the low half, flags2 in the high half; OR-ed
    // into the context at every opening.
    uint64_t codec_flags = 0;  // set-up
    int global_quality = 0;    // set-up; copied into the context at every opening
    // The installed libavcodec has no "fixed_frame_size" flags2 bit: this
    // flag stands for it wherever that bit is read.
    int fixed_frame_size = 0;  // set-up

    uint64_t nb_frames_in = 0;   // enc; read by the main thread after the run
    uint64_t nb_samples_in = 0;  // enc; likewise

    void* log_parent = nullptr;  // set-up: the output stream
    char log_name[32] = {};      // set-up: "enc:<encoder name>"

    uint64_t nb_bytes_out = 0;    // enc; read after the run
    uint64_t nb_packets_out = 0;  // enc; read after the run

    // The current library encoder's parameters have been accounted for in
    // the packets (extradata, loopback parameters).
    std::atomic<int> extradata_sent{0};  // atomic
    int is_open = 0;                     // enc
    int attach_params = 0;               // set-up: a loopback decoder takes the packets

    cv::Scheduler* sch = nullptr;  // set-up
    unsigned sch_idx = 0;          // set-up: the encoder node

    cv::EncMetaMap meta_map;  // enc: frame records waiting for their packets
};

// Allocates the record and a codec context for codec. log_parent is the
// output stream whose name prefixes the encoder's messages. 0 or
// AVERROR(ENOMEM).
[[nodiscard]] int encoder_alloc(Encoder** penc, const AVCodec* codec, cv::Scheduler* sch, unsigned sch_idx,
                                OutputStream* log_parent);
// Frees the record (pass-2 statistics text, context, options); accepts a null
// *penc, sets it null.
void encoder_free(Encoder** penc);

// The scheduler's open function (task context: the OutputStream). Opens the
// encoder from the first frame (frame null: subtitle and data encoders only)
// and completes the stream's muxer side. 0 once opened before or when frame
// sizes may vary; > 0 the number of samples per frame the encoder needs; a
// negative error (the library's AVERROR_EXPERIMENTAL without a message).
int encoder_open_callback(void* ost, const AVFrame* frame);

// Opens the library encoder of ost from frame F (null: subtitles and data),
// applying the stream's encoder options and then extra (may be null) on top.
// Leaves the muxer side alone. 0 or a negative error.
[[nodiscard]] int encoder_open(OutputStream* ost, const AVFrame* frame, const AVDictionary* extra);

// The number of samples per frame the open audio encoder needs (the
// scheduler's sync queue cuts frames to it), 0 when any size goes.
int encoder_required_frame_size(const OutputStream* ost);

// Marks the encoder as feeding a loopback decoder (its first packet carries
// the encoder's parameters) and returns its scheduler node index.
int encoder_mark_loopback(Encoder* enc);

// The encoder node's task (task context: the OutputStream). 0 at the normal
// end (input ended or the stream reached its limit), or a negative error.
int encoder_thread(void* ost);
