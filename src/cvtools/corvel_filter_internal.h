// State of the filter graphs shared by the files of the filter module:
// construction and binding (corvel_filter.cpp, corvel_filter_bind.cpp),
// configuration (corvel_filter_config.cpp), the filter thread
// (corvel_filter_thread.cpp) and output timing (corvel_filter_output.cpp).
// Nothing outside this module includes it, except the module's tests.
//
// Ownership: the records are built on the main thread before launch; from
// launch until the scheduler has joined the graph's thread, every field here
// belongs to that thread alone (the two atomic counters of OutputFilter
// excepted).
#pragma once

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/downmix_info.h>
#include <libavutil/fifo.h>
#include <libavutil/opt.h>
}

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/side_data_list.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_filter.h"

// Input parameter-change bits.
enum ChangeReason : unsigned {
    CHANGE_VIDEO_PARAMS = 1u << 0,
    CHANGE_AUDIO_PARAMS = 1u << 1,
    CHANGE_DISPLAYMATRIX = 1u << 2,
    CHANGE_DOWNMIX = 1u << 3,
    CHANGE_HWACCEL = 1u << 4,
};

// A frame FIFO that grows on demand (frames queued before configuration).
struct FrameFifoDeleter {
    void operator()(AVFifo* f) const noexcept;  // frees the queued frames too
};
using FrameFifoPtr = std::unique_ptr<AVFifo, FrameFifoDeleter>;

struct FilterInputPriv {
    AVFilterContext* filter = nullptr;  // buffer source of the configured graph, or null
    int eof = 0;
    FrameFifoPtr frame_queue;  // AVFrame* received before configuration
    int64_t nb_dropped = 0;    // frames dropped by FIN_DROP_CHANGED

    // Current parameters; format -1 = not yet known.
    int format = -1;
    int width = 0;
    int height = 0;
    AVRational sample_aspect_ratio{0, 1};
    int color_space = AVCOL_SPC_UNSPECIFIED;
    int color_range = AVCOL_RANGE_UNSPECIFIED;
    int alpha_mode = 0;
    int chroma_location = AVCHROMA_LOC_UNSPECIFIED;
    int sample_rate = 0;
    AVChannelLayout ch_layout{};
    AVRational time_base{0, 1};
    cv::SideDataList side_data;  // global side data
    cv::BufferRefPtr hw_frames_ctx;

    int displaymatrix_present = 0;
    int displaymatrix_applied = 0;
    int32_t displaymatrix[9] = {};
    int downmixinfo_present = 0;
    AVDownmixInfo downmixinfo{};

    // sub2video (subtitle-fed video inputs)
    cv::FramePtr sub2video_frame;
    int64_t sub2video_last_pts = INT64_MIN;
    int64_t sub2video_end_pts = INT64_MIN;
    int sub2video_initialize = 1;

    ~FilterInputPriv() { av_channel_layout_uninit(&ch_layout); }
};

// The options an OutputFilter exposes by name (-reinit_opts): the requested
// parameters of the output. A libavutil options object.
struct OutputFilterOptions {
    const AVClass* av_class = nullptr;
    int width = 0;
    int height = 0;
    int format = -1;
    int color_space = AVCOL_SPC_UNSPECIFIED;
    int color_range = AVCOL_RANGE_UNSPECIFIED;
    int alpha_mode = 0;
    int chroma_location = AVCHROMA_LOC_UNSPECIFIED;
    int sample_rate = 0;
    AVChannelLayout ch_layout{};
};
extern const AVClass output_filter_options_class;

// Frame-rate conversion state of a video output.
struct FpsConvContext {
    cv::FramePtr last_frame;
    int64_t frame_number = 0;  // frames sent
    int64_t frames_prev_hist[3] = {};
    uint64_t dup_warning = 1000;
    int last_dropped = 0;
    int dropped_keyframe = 0;
    int fps_mode = FPS_MODE_AUTO;
    AVRational framerate{0, 0};
    AVRational framerate_max{0, 0};
    std::vector<AVRational> framerate_supported;  // empty: any
    int framerate_clip = 0;
};

struct ReinitEntry {
    int64_t pts_us = AV_NOPTS_VALUE;  // AV_NOPTS_VALUE: no entry
    cv::DictPtr opts;
};

struct OutputFilterPriv {
    char log_name[32] = {};
    unsigned state = 0;                 // bit 0 bound, bit 1 will be bound (final binding only)
    AVFilterContext* filter = nullptr;  // buffer sink of the configured graph, or null

    // Negotiated by the last configuration.
    int format = -1;
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    AVChannelLayout ch_layout{};
    int color_space = AVCOL_SPC_UNSPECIFIED;
    int color_range = AVCOL_RANGE_UNSPECIFIED;
    int alpha_mode = 0;
    int chroma_location = AVCHROMA_LOC_UNSPECIFIED;
    AVRational sample_aspect_ratio{0, 1};

    OutputFilterOptions opts;  // requested values
    // Allowed values; empty = any.
    std::vector<int> formats;
    std::vector<int> sample_rates;
    std::vector<AVChannelLayout> ch_layouts;  // each uninitialised at destruction
    std::vector<int> color_spaces;
    std::vector<int> color_ranges;
    std::vector<int> alpha_modes;
    std::vector<int> chroma_locations;

    cv::DictPtr sws_opts;
    cv::DictPtr swr_opts;

    int64_t trim_start_us = AV_NOPTS_VALUE;
    int64_t trim_duration_us = INT64_MAX;
    int64_t ts_offset = 0;

    AVRational enc_timebase{0, 0};  // the time base choice
    AVRational tb_out{0, 1};
    int tb_out_locked = 0;
    int64_t next_pts = 0;  // in tb_out

    unsigned crop_top = 0;
    unsigned crop_bottom = 0;
    unsigned crop_left = 0;
    unsigned crop_right = 0;

    int32_t displaymatrix[9] = {};
    cv::SideDataList side_data;

    FpsConvContext fps;

    std::deque<ReinitEntry> reinit_schedule;
    ReinitEntry reinit_pending;

    unsigned flags = 0;

    ~OutputFilterPriv();
};

// Thread state of a running graph.
struct FilterGraphThread {
    cv::FilterGraphPtr graph;  // null while unconfigured
    cv::FramePtr frame;        // working frame
    std::vector<uint8_t> eof_in;
    std::vector<uint8_t> eof_out;
    int sent_any = 0;
    unsigned next_in = 0;  // input wanted from the scheduler; nb_inputs = any
};

struct FilterGraphPriv {
    std::vector<std::unique_ptr<FilterInput>> inputs;
    std::vector<FilterInput*> input_ptrs;
    std::vector<std::unique_ptr<OutputFilter>> outputs;
    std::vector<OutputFilter*> output_ptrs;
    cv::FramePtr frame;      // the end-of-stream parameter frame
    cv::FramePtr frame_enc;  // the frame handed to the encoder
    // Called on the filter thread after every configuration (graph printing,
    // tests); may be empty.
    std::function<void(FilterGraph*, const AVFilterGraph*)> on_configured;
    int have_sources = 0;  // the configured graph has source filters of its own
};

inline FilterInputPriv* ifp_priv(FilterInput* ifp) { return ifp->priv.get(); }
inline OutputFilterPriv* ofp_priv(OutputFilter* ofp) { return ofp->priv.get(); }

// ---- Binding helpers ------------------------------------------------------

// Binds an unbound input to the source node src (a decoder output or another
// stage), taking its options: marks it bound, copies the name, links src ->
// this input, and for a subtitle source prepares the sub2video canvas.
// 0 or a negative error.
[[nodiscard]] int filter_input_bind_source(FilterInput* ifp, cv::NodeRef src, enum AVMediaType type_src,
                                           FilterInputOptions&& opts);

// ---- Configuration (corvel_filter_config.cpp) ------------------------------

// Builds and configures the library graph of fg into fgt->graph (replacing
// any previous one), replays the queued frames and closes inputs at their end.
// On failure the partial graph is freed and the filter pointers cleared.
[[nodiscard]] int filtergraph_configure(FilterGraph* fg, FilterGraphThread* fgt);
// Frees the library graph and clears every source and sink pointer.
void filtergraph_cleanup(FilterGraph* fg, FilterGraphThread* fgt);
// Whether every input knows its format.
bool filtergraph_inputs_known(const FilterGraph* fg);

// ---- Thread helpers (corvel_filter_thread.cpp) ------------------------------

// Passes a subtitle frame or heartbeat (frame), or the end of the stream
// (frame null), of a subtitle-fed input through sub2video. 0 or an error.
[[nodiscard]] int sub2video_frame(FilterInput* ifp, AVFrame* frame, bool have_graph);

// ---- Output timing (corvel_filter_output.cpp) --------------------------------

// Pulls every frame the configured graph can produce now and sends it on.
// 0; AVERROR_EOF when every output is done; another error.
[[nodiscard]] int pull_outputs(FilterGraph* fg, FilterGraphThread* fgt, AVFrame* frame);
// Sends one filtered frame of ofp (frame null: the end of that output).
[[nodiscard]] int output_frame(OutputFilter* ofp, FilterGraphThread* fgt, AVFrame* frame);
// Closes input i once (scheduler and state).
void close_input(FilterGraph* fg, FilterGraphThread* fgt, int i);

// ---- Binding to input streams and decoders (corvel_filter_stream.cpp) ------

// The binding pass's cases that take a source outside the graphs: a "dec:N"
// label, a label naming an input stream, an unlabelled input fed by an unused
// stream. Not committing, only what must happen in both passes is done.
// 0 or a negative error (logged).
[[nodiscard]] int bind_input_to_decoder(FilterGraph* fg, FilterInput* ifp);
[[nodiscard]] int bind_input_to_stream_label(FilterGraph* fg, FilterInput* ifp, bool commit);
[[nodiscard]] int bind_input_to_unused_stream(FilterGraph* fg, FilterInput* ifp, bool commit);
// Handles one frame taken from ofp's sink (time base, output time base
// choice, metadata) and sends it on with output_frame. 0 or an error.
[[nodiscard]] int output_sink_frame(OutputFilter* ofp, FilterGraphThread* fgt, AVFrame* frame);
