// Filter graphs: simple graphs (one per encoded output stream, from its
// -filter/-af/-vf text) and complex graphs (-filter_complex / -lavfi, and the
// internal graphs the input side builds for stream groups), their inputs
// (FilterInput) and outputs (OutputFilter).
//
// Callers:
// - the entry point creates one complex graph per description
//   (filtergraph_create without an out pointer), binds all of them once every
//   file is open (filtergraph_bind_all), sends console commands to them
//   (filtergraph_send_command) and frees them at the end of the program;
// - the output side creates a simple graph for each encoded stream that no
//   complex graph feeds (filtergraph_create_simple) and binds complex graph
//   outputs chosen by -map or automatic selection to encoders
//   (output_filter_bind_encoder), filling an OutputFilterSetup from the
//   encoder's accepted configurations;
// - the input side creates internal graphs for stream groups.
//
// Each graph runs on a filter thread of its own (registered with the
// scheduler at creation): it configures the library graph from the first
// frame of every input, re-configures it when the input parameters change,
// and hands filtered, retimed frames to the encoders.
//
// Every function returning int gives 0 (or a non-negative value) on success
// and a negative AVERROR code on failure; set-up failures are logged against
// the graph.
#pragma once

extern "C" {
#include <libavcodec/codec.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"
#include "cvtools/corvel_sched.h"

struct FilterGraph;
struct OutputFilter;
struct InputStream;
struct FilterInputPriv;
struct OutputFilterPriv;
struct FilterGraphPriv;
namespace cv {
class SideDataList;
}

// OutputFilterSetup / OutputFilter flags.
enum : unsigned {
    // No automatic conversion filters (sets the graph's disable_conversions).
    OFILTER_FLAG_DISABLE_CONVERT = 1u << 0,
    // Ask the resampler for 24-bit output (swr "output_sample_bits" = "24").
    OFILTER_FLAG_24BIT_SAMPLES = 1u << 1,
    // Insert a scaler to the requested size (-autoscale).
    OFILTER_FLAG_SCALE_TO_SIZE = 1u << 2,
    // Apply the output's display matrix with rotation/flip filters.
    OFILTER_FLAG_ROTATE_OUTPUT = 1u << 3,
    // Crop by the setup's crop values.
    OFILTER_FLAG_CROP_OUTPUT = 1u << 4,
};

// FilterInputOptions::flags.
enum : unsigned {
    FIN_ROTATE = 1u << 0,        // apply the display matrix (-autorotate)
    FIN_REINIT = 1u << 1,        // re-configure on parameter change (-reinit_filter)
    FIN_FORCED_RATE = 1u << 2,   // -r forced the rate: time base 1/frame rate
    FIN_CROP = 1u << 3,          // apply the container's cropping
    FIN_DROP_CHANGED = 1u << 4,  // drop changed frames instead (-drop_changed)
};

// FPS_MODE_VSCFR: constant rate after the first frame; chosen by the output
// side, no option spelling (the other modes are in corvel_opt_handlers.h).
inline constexpr int FPS_MODE_VSCFR = 3;

// Time base choices of OutputFilterSetup::output_tb besides an explicit
// rational: {-2, 0} the filter's, {-1, 0} the decoder's, {0, 0} by media type.
inline constexpr AVRational OUTPUT_TB_FILTER{-2, 0};
inline constexpr AVRational OUTPUT_TB_DEMUX{-1, 0};

// What the output side asks of a graph output bound to an encoder. Filled by
// the caller and read once by output_filter_bind_encoder (and, for internal
// graphs, by filtergraph_create); nothing here is owned: pointers must stay
// valid for the duration of that call only (everything is copied).
struct OutputFilterSetup {
    const char* name = nullptr;  // output name, "#%d:%d"
    const AVCodec* enc = nullptr;

    int64_t trim_start_us = AV_NOPTS_VALUE;  // AV_NOPTS_VALUE: none
    int64_t trim_duration_us = INT64_MAX;    // INT64_MAX: none
    int64_t ts_offset = 0;                   // subtracted from every pts, µs

    AVRational output_tb{0, 0};  // OUTPUT_TB_FILTER, OUTPUT_TB_DEMUX, {0, 0} or explicit

    const AVDictionary* sws_opts = nullptr;
    const AVDictionary* swr_opts = nullptr;

    int nb_threads = -1;  // negative: not set
    unsigned flags = 0;   // OFILTER_FLAG_*

    int format = -1;  // pixel or sample format, -1 any
    int width = 0;
    int height = 0;
    int color_space = AVCOL_SPC_UNSPECIFIED;
    int color_range = AVCOL_RANGE_UNSPECIFIED;
    int alpha_mode = 0;  // unspecified
    int chroma_location = AVCHROMA_LOC_UNSPECIFIED;

    int fps_mode = FPS_MODE_AUTO;
    AVRational frame_rate{0, 0};
    AVRational max_frame_rate{0, 0};

    int sample_rate = 0;          // 0 any
    AVChannelLayout ch_layout{};  // nb_channels 0: any

    // Allowed values, each terminated by its none value (-1 formats, 0 rates,
    // layouts with 0 channels, ranges, modes and locations,
    // AVCOL_SPC_UNSPECIFIED colour spaces, {0, 0} frame rates); null = any.
    const int* formats = nullptr;
    const int* sample_rates = nullptr;
    const AVChannelLayout* ch_layouts = nullptr;
    const AVRational* frame_rates = nullptr;
    const int* color_spaces = nullptr;
    const int* color_ranges = nullptr;
    const int* alpha_modes = nullptr;
    const int* chroma_locations = nullptr;

    unsigned crop_top = 0;
    unsigned crop_bottom = 0;
    unsigned crop_left = 0;
    unsigned crop_right = 0;

    const cv::SideDataList* side_data = nullptr;  // global side data, or null
    const char* reinit_opts = nullptr;            // -reinit_opts text, or null

    ViewSelector vs{};  // view of the source stream
};

// Filled at binding from the source of a graph input.
struct FilterInputOptions {
    int64_t trim_start_us = AV_NOPTS_VALUE;  // AV_NOPTS_VALUE: none
    int64_t trim_end_us = INT64_MAX;         // INT64_MAX: none
    cv::AvMallocPtr<char> name;              // "%d:%d", "dec%d", ...
    AVRational framerate{0, 0};
    unsigned crop_top = 0;
    unsigned crop_bottom = 0;
    unsigned crop_left = 0;
    unsigned crop_right = 0;
    int sub2video_width = 0;
    int sub2video_height = 0;
    unsigned flags = 0;  // FIN_*
    // A frame without data describing the source's parameters (the decoder's
    // parameter frame), used when no frame arrives before the end; null when
    // the source gives none.
    cv::FramePtr fallback;

    FilterInputOptions() = default;
    FilterInputOptions(const FilterInputOptions&) = delete;
    FilterInputOptions& operator=(const FilterInputOptions&) = delete;
    FilterInputOptions(FilterInputOptions&&) = default;
    FilterInputOptions& operator=(FilterInputOptions&&) = default;
};

// One graph input. Its strings are freed by filtergraph_free. Set up on the main thread; from launch on owned by the
// graph's filter thread (only the fields above `priv` are read elsewhere, and
// only before launch or after the threads are joined).
struct FilterInput {
    FilterGraph* graph = nullptr;
    char* name = nullptr;  // pad description (owned)
    int index = 0;
    enum AVMediaType type = AVMEDIA_TYPE_UNKNOWN;

    char* input_name = nullptr;  // "%d:%d", "dec%d", "fg:%d:%d" once bound (owned)
    char* linklabel = nullptr;   // label in the description, or null (owned)
    FilterInputOptions opts;
    int bound = 0;
    OutputFilter* ofilter_src = nullptr;  // source output when fed by another graph
    enum AVMediaType type_src = AVMEDIA_TYPE_UNKNOWN;

    std::unique_ptr<FilterInputPriv> priv;  // filter thread state (corvel_filter_internal.h)

    FilterInput();
    FilterInput(const FilterInput&) = delete;
    FilterInput& operator=(const FilterInput&) = delete;
    ~FilterInput();
};

// One graph output. Same ownership as FilterInput; frames_duplicated and
// frames_dropped are also read by the progress report during the run.
struct OutputFilter {
    const AVClass* av_class = nullptr;
    FilterGraph* graph = nullptr;
    char* name = nullptr;  // pad description (owned)
    int index = 0;
    enum AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    char* linklabel = nullptr;    // label in the description, or null (owned)
    char* output_name = nullptr;  // "#%d:%d" or "fg:%d:%d" once bound (owned)
    char* apad = nullptr;         // -apad value set by the output side, or null (owned, av_malloc)
    int bound = 0;
    // Log parent: the graph; none for the output of a simple graph, whose log
    // name already is the graph's.
    FilterGraph* log_parent = nullptr;

    std::atomic<uint64_t> frames_duplicated{0};  // atomic: written by the filter thread
    std::atomic<uint64_t> frames_dropped{0};     // atomic: written by the filter thread

    std::unique_ptr<OutputFilterPriv> priv;  // filter thread state (corvel_filter_internal.h)

    OutputFilter();
    OutputFilter(const OutputFilter&) = delete;
    OutputFilter& operator=(const OutputFilter&) = delete;
    ~OutputFilter();
};

struct FilterGraph {
    const AVClass* av_class = nullptr;
    int index = -1;  // position in filtergraph_list; -1 for a simple graph

    FilterInput** inputs = nullptr;  // points into priv's storage
    int nb_inputs = 0;
    OutputFilter** outputs = nullptr;
    int nb_outputs = 0;

    int is_internal = 0;         // built by the input side for a stream group
    char* graph_desc = nullptr;  // owned (av_malloc)
    char name[32] = {};          // "fc#%d", or "%cf%s" for a simple graph

    int is_simple = 0;
    int is_meta = 0;  // every filter only passes metadata (set by configuration)
    int disable_conversions = 0;
    int nb_outputs_done = 0;  // filter thread
    int nb_threads = -1;      // -1: not set

    cv::Scheduler* sch = nullptr;
    unsigned sch_idx = 0;

    std::unique_ptr<FilterGraphPriv> priv;  // storage and thread state (corvel_filter_internal.h)

    FilterGraph();
    FilterGraph(const FilterGraph&) = delete;
    FilterGraph& operator=(const FilterGraph&) = delete;
    ~FilterGraph();
};

// ---- Construction and binding (main thread, before launch) ----------------

// Creates a graph from desc (ownership taken: an av_malloc'ed string, freed on
// every path). With pfg the graph is a simple-graph candidate stored there;
// without, it is appended to filtergraph_list. setup (may be null) gives the
// flags, side data and crop values of every output (internal graphs).
// AVERROR(ENOSYS) for inputs that are neither audio nor video, or an output
// count of 0; the parser's error for a bad description.
[[nodiscard]] int filtergraph_create(FilterGraph** pfg, char* desc, cv::Scheduler* sch,
                                     const OutputFilterSetup* setup = nullptr);
// The simple graph of one encoded output stream: desc (ownership taken) must
// have exactly one input and one output of the stream's type (else
// AVERROR(EINVAL)); the input is bound to ist, the output to the encoder node
// enc_idx.
[[nodiscard]] int filtergraph_create_simple(FilterGraph** pfg, InputStream* ist, char* desc, cv::Scheduler* sch,
                                            unsigned enc_idx, const OutputFilterSetup* setup);
// Binds every complex graph's free inputs and checks that every output is
// connected (unconnected outputs of internal graphs remove the graph).
// AVERROR(EINVAL) with the reason logged.
[[nodiscard]] int filtergraph_bind_all();
// Binds an unbound output to the encoder node enc_idx with the setup's
// parameters. AVERROR(EINVAL) for a bad -reinit_opts text, AVERROR(ENOMEM).
[[nodiscard]] int output_filter_bind_encoder(OutputFilter* ofp, unsigned enc_idx, const OutputFilterSetup* setup);
// Binds an unbound input to an input stream (decoded for it). AVERROR(EINVAL)
// for a stream of another type, or the input side's error.
[[nodiscard]] int filter_input_bind_stream(FilterInput* ifp, InputStream* ist, const ViewSelector* vs);
// Binds an unbound input to output out_idx of graph fg. AVERROR(EINVAL) for
// a type mismatch.
[[nodiscard]] int filter_input_bind_graph_output(FilterGraph* fg, FilterInput* ifp, int out_idx);
// The first input stream of that type that no output uses yet and that the
// user did not disable; null when there is none.
InputStream* find_unused_input_stream(enum AVMediaType type);
// Frees a graph with its inputs and outputs; accepts a null *pfg, sets it null.
void filtergraph_free(FilterGraph** pfg);

// ---- During the run ---------------------------------------------------------

// Any thread: hands a command to the graph's thread (time in seconds,
// negative = now; all_filters: every matching filter, else the first one).
// Gives up silently when memory runs out.
void filtergraph_send_command(FilterGraph* fg, double time, const char* target, const char* command, const char* arg,
                              int all_filters);
// The graph's scheduler task function (registered at creation).
int filtergraph_thread(void* arg);
