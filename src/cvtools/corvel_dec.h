// Decoders: a Decoder turns the packets of one elementary stream into frames
// on a thread of its own, as a decoder node of the scheduler, and hands them
// to one or more outputs of that node.
//
// Two kinds exist. The input side creates the decoder of an input stream
// with decoder_create_for_stream when a stream is first used for decoding.
// The entry point creates one loopback decoder per -dec group
// (decoder_create_loopback); it decodes what an encoder of this same run
// produces and is opened with the first packet, from the parameters the
// encoder attaches to it. Filter graphs bind to decoder outputs through
// decoder_request_view / decoder_attach_filter_input. The input side frees
// stream decoders, the entry point the loopback decoders.
//
// The packet/frame metadata record (FrameMeta) and the signal marks live in
// corvel_dec_meta.h.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/hwcontext.h>
}

#include <cstdint>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/dec_meta_ring.h"
#include "cvtools/compat/side_data_list.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_sched.h"

struct FileOptions;

// DecoderSetup::flags.
enum : int {
    DECF_FIX_SUB_DURATION = 1 << 0,  // -fix_sub_duration
    DECF_NO_TIMESTAMPS = 1 << 1,     // the container has no reliable timestamps
    DECF_FORCED_RATE = 1 << 2,       // -r given for the input stream
    DECF_SEND_END_TS = 1 << 4,       // the end timestamp goes back to the demuxer on a flush
    DECF_BITEXACT = 1 << 5,
};

// DecoderSetup::hwaccel_id.
enum HWAccelID : int {
    HWDEC_NONE = 0,
    HWDEC_AUTO = 1,
    HWDEC_BY_TYPE = 2,
};

// Filled by the caller, read once by decoder_open. Pointers are borrowed for
// the call.
struct DecoderSetup {
    int flags = 0;
    const char* name = nullptr;  // "%d:%d" (file:stream) or "dec%d"; may be null
    void* log_parent = nullptr;  // logging context whose name prefixes the decoder's
    const AVCodec* codec = nullptr;
    const AVCodecParameters* par = nullptr;
    AVRational time_base{0, 1};  // packet time base
    AVRational framerate{0, 1};  // -r value or the stream's average frame rate
    int hwaccel_id = HWDEC_NONE;
    enum AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
    const char* hwaccel_device = nullptr;  // device name, or null
    enum AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
    // The container stream's global side data (AVStream.side_data); becomes
    // the decoder's global side data: put in the parameter frame and on every
    // decoded frame that lacks the type.
    const AVPacketSideData* coded_side_data = nullptr;
    int nb_coded_side_data = 0;
};

// One decoder. Fields up to nb_errors are read by other modules (after the
// thread was joined for the counters); the rest belongs to the decoder's
// thread once the scheduler runs (the set-up thread before that). The
// library's pixel-format hook runs on library threads; it reads the view
// requests and writes hwaccel_pix_fmt, which the decoder thread reads only
// for frames decoded after the hook ran.
struct Decoder {
    const AVClass* av_class = nullptr;
    enum AVMediaType type = AVMEDIA_TYPE_UNKNOWN;

    cv::AvMallocPtr<uint8_t> subtitle_header;  // NUL-terminated copy, or null
    int subtitle_header_size = 0;

    uint64_t nb_frames_out = 0;   // decoder thread; read after join
    uint64_t nb_samples_out = 0;  // decoder thread; read after join
    uint64_t nb_errors = 0;       // decoder thread; read after join

    // ---- private: the decoder's thread --------------------------------
    cv::CodecContextPtr dec_ctx;
    cv::FramePtr frame;
    cv::FramePtr frame_tmp_ref;  // spare frame for fan-out; allocated with several outputs
    cv::PacketPtr pkt;
    cv::FramePtr hw_frame;  // target of hardware downloads, reused

    AVRational sar_override{0, 1};
    AVRational framerate_in{0, 1};
    int flags = 0;
    int apply_cropping = 0;

    enum AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    int hwaccel_id = HWDEC_NONE;
    enum AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
    enum AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;

    // Timestamp state.
    int64_t prev_pts = AV_NOPTS_VALUE;
    int64_t prev_duration_guess = 0;
    AVRational prev_tb{1, 1};
    int64_t audio_rescale_state = AV_NOPTS_VALUE;
    int last_sample_rate = 0;

    // Subtitles with DECF_FIX_SUB_DURATION: [0] the held subtitle, [1] scratch.
    cv::FramePtr sub_prev[2];
    cv::FramePtr sub_heartbeat;

    cv::Scheduler* sch = nullptr;
    unsigned sch_idx = 0;
    int index = -1;  // loopback number; -1 for stream decoders

    char log_name[32] = {};
    cv::AvMallocPtr<char> parent_name;  // "" when the setup had none
    void* log_parent = nullptr;

    // Views.
    int multiview_user_config = 0;  // "view_ids" set in the decoder options
    struct ViewRequest {
        ViewSelector vs;
        unsigned out_idx;
    };
    std::vector<ViewRequest> views_requested;  // at most 32

    // Loopback set-up, kept until the first packet.
    cv::DictPtr standalone_opts;
    const AVCodec* standalone_codec = nullptr;

    // Global side data of the decoder (from the container stream).
    cv::SideDataList global_side_data;
    cv::DecMetaRing meta_ring;

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

// Creates, registers (register_decoder) and opens the decoder of an input
// stream. *opts are the decoder options: consumed entries are removed, and
// any left over fails the open. param_out (may be null) receives the
// decoder's output parameters without data (format, size or rate and
// layout, global side data, time base). Returns the decoder's scheduler node
// index (>= 0), or a negative error after which nothing was created. The
// decoder is owned by the caller (decoder_free).
[[nodiscard]] int decoder_create_for_stream(cv::Scheduler* sch, const DecoderSetup& setup, AVDictionary** opts,
                                            Decoder** pdec, AVFrame* param_out);

// Handles one -dec group: arg names the encoded output stream ("file:stream"
// with any one separator). Appends the decoder to loopback_decoders. 0,
// AVERROR(EINVAL) for a bad index or an output without encoder, the
// decoder-not-found error for an unknown -c, AVERROR(ENOMEM).
[[nodiscard]] int decoder_create_loopback(FileOptions* o, const char* arg, cv::Scheduler* sch);

// Opens the decoder (the library codec context and the hardware device).
// opts: options for the codec context, consumed entries removed. 0 or the
// error (logged).
[[nodiscard]] int decoder_open(Decoder* dp, const DecoderSetup& setup, AVDictionary** opts, AVFrame* param_out);

// The decoder output carrying the requested view (vs null = the base view)
// into *src. 0; AVERROR(EINVAL) when views were chosen with -view_ids;
// AVERROR(ENOSYS) for any view beyond the base one (the linked libraries
// decode no multi-view video); AVERROR(ENOMEM).
[[nodiscard]] int decoder_request_view(Decoder* dp, const ViewSelector* vs, cv::NodeRef* src);

// For a filter graph input labelled "dec:N": sets *name (an av_malloc'ed
// string, the previous one freed) to "dec%d" and requests the view. Results
// as decoder_request_view.
[[nodiscard]] int decoder_attach_filter_input(Decoder* dp, char** name, const ViewSelector* vs, cv::NodeRef* src);

// Frees a decoder and everything it owns; accepts a null *pdec, sets it null.
void decoder_free(Decoder** pdec);

// The decoder node's thread (scheduler task function; arg is the Decoder).
// 0 at the normal end, a negative error, or ERROR_RATE_EXCEEDED when the
// share of decoding errors exceeded -max_error_rate.
[[nodiscard]] int decoder_thread(void* arg);

// ---- Subtitles (corvel_dec_sub.cpp) ----------------------------------------

// Decodes one subtitle packet (pkt null: end of input or flush), handles the
// heartbeat marks and the duration fix, and sends the results to output 0.
// 0; AVERROR_EOF when nothing more will come; AVERROR_EXIT when every
// consumer is gone; another error.
[[nodiscard]] int subtitle_packet(Decoder* dp, AVPacket* pkt);

// Puts the subtitle into frame's first buffer, which then owns it. Without
// copy the record is moved (sub is left cleared); with copy it is deep
// copied. 0 or AVERROR(ENOMEM) (nothing attached then).
[[nodiscard]] int wrap_subtitle(AVFrame* frame, AVSubtitle* sub, int copy);
