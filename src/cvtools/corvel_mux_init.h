// Output side: opening output files, stream mapping, output stream creation
// and the per-stream output options.
//
// The entry point calls setup_output_file once per output group of the
// command line (in command-line order), after every input file and complex
// filter graph exists. It creates the file's muxer node in the scheduler,
// chooses the streams (explicit -map entries, unlabelled complex graph
// outputs, or automatic selection), creates every OutputStream with its
// Encoder and, for encoded streams that no complex graph feeds, its simple
// filter graph, then opens the destination and settles metadata, chapters,
// programs, dispositions and the sync queues of -shortest and -frames.
//
// The records below are shared with the other stages: the encoder reads the
// stream's settings (time limits, forced key frames, statistics files, pass
// log) and publishes its quality; the progress report reads packet_count,
// quality and current_size; the muxing thread (corvel_mux) owns the
// run-time muxing fields. Everything here runs on the main thread during
// set-up unless a field says otherwise.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/corvel_enc_kf.h"
#include "cvtools/corvel_enc_stats.h"
#include "cvtools/corvel_sched.h"
#include "cvtools/sync_queue.h"

struct FileOptions;
struct InputStream;
struct Encoder;
struct FilterGraph;
struct OutputFilter;
struct OutputFile;
struct OutputStream;
struct ViewSelector;

namespace cv {
using ParamsPremuxPtr = CodecParametersPtr;
}  // namespace cv

// ---------------------------------------------------------------------------
// Output streams

struct OutputStream {
    const AVClass* av_class;  // logs with log_label
    enum AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    OutputFile* owner_file = nullptr;
    int index = 0;                         // position in the file's streams = container stream index
    InputStream* source_stream = nullptr;  // null when fed by a complex graph or an attachment
    AVStream* container_stream = nullptr;  // owned by the file's format context
    Encoder* encoder = nullptr;            // owned (encoder_free); null: stream copy
    int bitexact = 0;
    int bits_per_raw_sample = 0;
    AVRational display_aspect{0, 0};        // -aspect
    KeyframeForceCtx kf;                    // set-up, then the encoder thread
    std::string passlog_prefix;             // -passlogfile
    FILE* passlog_file = nullptr;           // pass-1 log, written by the encoder thread; owned
    FilterGraph* own_graph = nullptr;       // owned (filtergraph_free): the simple graph, or null
    OutputFilter* filter_output = nullptr;  // graph output feeding the encoder, or null
    char* attach_path = nullptr;            // -attach file (owned), or null
    std::atomic<uint64_t> packet_count{0};  // atomic: packets handed to the container
    // atomic: the encoder's current quality (lambda scale, 118 = q 1), written by
    // the encoder thread, read by the progress report.
    std::atomic<int> quality{0};
    StatsOutputFile stats_pre_enc;   // encoder thread
    StatsOutputFile stats_post_enc;  // encoder thread
    int fix_sub_duration_heartbeat = 0;
    // Parameters as they enter the muxer side, before bitstream filters.
    // Complete after stream creation for copies, once the encoder opens
    // otherwise; then owned by the muxing thread.
    cv::ParamsPremuxPtr params_premux;
    char log_label[32] = {};
    cv::BsfPtr bsf_chain;             // -bsf, or null
    cv::PacketPtr bsf_out_packet;     // muxing thread
    cv::PacketPtr work_packet;        // muxing thread
    StatsOutputFile stats_pre_mux;    // muxing thread
    int sched_index = -1;             // stream of the file's muxer node; -1 for attachments
    int sched_index_enc = -1;         // encoder node; -1 for stream copy
    int sched_index_src = -1;         // node feeding the stream (demuxer or decoder), when it has an input stream
    int mux_queue_slot = -1;          // stream of the file's mux_sync_queue, -1 none
    int64_t frame_limit = INT64_MAX;  // -frames
    int64_t copy_start_us = 0;        // first timestamp kept when copying
    // Muxing thread from here on (set-up values before the run).
    int64_t prev_dts_written = INT64_MIN;
    int64_t duration_hint = 0;
    AVRational duration_hint_tb{0, 0};
    int64_t audio_rescale_state = 0;
    uint64_t bytes_written = 0;
    int keep_leading_nonkey = 0;  // -copyinkf
    int keep_before_start = -1;   // -copypriorss
    int copy_begun = 0;
    AVRational forced_rate{0, 0};  // -r (video)
    AVRational rate_limit{0, 0};   // -fpsmax (video)
    int force_fps = 0;
    const char* apad = nullptr;  // -apad value (not owned: the option record's, cleared at the end of opening)
    int stereo_layout_set = 0;
    int stereo_layout = 0;

    OutputStream();
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
};

// ---------------------------------------------------------------------------
// Output files

struct OutputFile {
    const AVClass* av_class;           // logs with log_label
    int index = 0;                     // position in output_file_list
    const char* url = nullptr;         // owned; set at the end of opening
    OutputStream** streams = nullptr;  // owned, container order
    int nb_streams = 0;
    int64_t duration_limit = INT64_MAX;  // -t, µs
    int64_t start_time = INT64_MIN;      // -ss, µs
    int bitexact = 0;
    char log_label[32] = {};
    AVFormatContext* format_ctx = nullptr;  // owned; the muxing thread's once the run starts
    cv::Scheduler* scheduler = nullptr;
    int sched_index = -1;                        // muxer node
    std::vector<int> sched_stream_map;           // set-up: muxer stream number -> stream index
    AVDictionary* muxer_options = nullptr;       // owned
    AVDictionary* codec_options_used = nullptr;  // owned; set-up only
    int64_t size_limit = INT64_MAX;              // -fs, bytes
    std::atomic<int64_t> current_size{0};        // atomic: written by the muxing thread
    // Written once by whichever thread writes the header (before the muxing
    // thread starts), read by the main thread after the run.
    int header_done = 0;
    cv::StreamSyncQueuePtr mux_sync_queue;  // muxing thread; null when not needed
    cv::PacketPtr mux_sync_packet;

    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
};

// Opens one output group (see the module comment). 0 or a negative error
// code; a partly built file stays in output_file_list and is freed at the
// end of the program.
[[nodiscard]] int setup_output_file(FileOptions* o, const char* filename, cv::Scheduler* sch);

// The overwrite and same-file checks for an output path. 0 to go ahead;
// AVERROR(EINVAL) for -y together with -n or an output that is an input;
// AVERROR(EEXIST) when the file exists and may not be overwritten.
[[nodiscard]] int check_output_overwrite(const char* path);

// Creates one stream of the file being opened. src: the input stream it is
// made from, or null; ofilter: the complex graph output that feeds it, or
// null (both null: an attachment); vs: the view of the map entry, or null.
// *post (may be null) receives the stream. 0 or a negative error code; a
// partly built stream stays in the file.
[[nodiscard]] int create_output_stream(OutputFile* of, const FileOptions* o, enum AVMediaType type, InputStream* src,
                                       OutputFilter* ofilter, const ViewSelector* vs, OutputStream** post);

// The "OutputStream" logging class (log_label as the item name).
extern const AVClass output_stream_class;
