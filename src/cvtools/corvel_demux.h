// Input side: opening input files, their streams, and the demuxing thread.
//
// The entry point calls open_input_file once per input group of the command
// line (in command-line order); it appends an InputFile to input_file_list,
// registers the file's demuxer with the scheduler and creates one
// InputStream per container stream. Streams stay inactive (never read) until
// a consumer asks for them with input_stream_use: output stream creation for
// stream copy or decoding, filter binding for decoding into a graph. The
// first decoding use creates the stream's decoder. Once the scheduler runs,
// each file's demuxing thread (demux_thread, the demuxer node's task) reads
// packets, repairs and offsets their timestamps, paces reading for
// -re/-readrate, runs the input bitstream filters and hands the packets to
// demuxer_put. close_input_file prints the per-file statistics at the end of
// the run and frees everything.
//
// Threads: every field is written on the main thread during set-up (before
// launch) unless its comment says otherwise. "demux thread" fields belong to
// the file's demuxing thread while the scheduler runs (the main thread reads
// them again only after shut_down). "set-up" fields are read-only once the
// scheduler runs.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_sched.h"

struct FileOptions;
struct FilterGraph;
struct FilterInput;
struct InputFile;
struct InputStreamGroup;
struct ViewSelector;

namespace cv {
using InputBsfPtr = BsfPtr;
using InputParamsPtr = CodecParametersPtr;
}  // namespace cv

// What input_stream_use is asked for.
enum InputStreamUse : int {
    INPUT_USE_STREAMCOPY = 0,
    INPUT_USE_DECODE_FOR_OUTPUT = 1,  // decoding_needed bit 1
    INPUT_USE_DECODE_FOR_FILTER = 2,  // decoding_needed bit 2
};

struct InputStream {
    const AVClass* av_class;  // "InputStream"
    InputFile* file = nullptr;
    int index = 0;           // stream index in the file
    AVStream* st = nullptr;  // container stream (owned by the file's ctx)
    // AVDISCARD_NONE, AVDISCARD_ALL when disabled by -vn/-an/-sn/-dn, or
    // the -discard level.
    int discard_set_by_user = AVDISCARD_NONE;
    cv::InputParamsPtr par;                         // parameters after the input bitstream filters
    Decoder* decoder = nullptr;                     // created on first decoding use (owned), or null
    const AVCodec* dec = nullptr;                   // decoder chosen at opening, or null
    AVRational framerate{0, 0};                     // -r for this input stream; 0/0 none
    int fix_sub_duration = 0;                       // -fix_sub_duration
    char name[32] = {};                             // logging name
    int sch_idx_stream = -1;                        // demuxer-stream index in the scheduler, -1 until used
    int sch_idx_dec = -1;                           // decoder node index, -1 until decoded
    double ts_scale = 1.0;                          // -itsscale
    int decoding_needed = 0;                        // INPUT_USE_DECODE_* bits
    int discard = 1;                                // 1 until first used; set-up only
    int finished = 0;                               // demux thread: every consumer is done
    int streamcopy_needed = 0;                      // copied to an output
    int wanted_heartbeat = 0;                       // set by filter binding, before launch
    int reinit_filters = -1;                        // -reinit_filter; -1 rebuild on change
    int autorotate = 1;                             // -autorotate
    int apply_cropping = 1;                         // -apply_cropping: 0 none, 1 all, 2 codec, 3 container
    int matrix_overridden = 0;                      // display matrix replaced from the command line
    int mastering_set = 0;                          // mastering display replaced
    int light_set = 0;                              // content light level replaced
    int drop_changed = 0;                           // -drop_changed
    int wrap_correction_done = 0;                   // demux thread
    int saw_first_ts = 0;                           // demux thread
    int64_t first_dts = AV_NOPTS_VALUE;             // demux thread, µs
    int64_t next_dts = AV_NOPTS_VALUE;              // demux thread, µs: predicted dts of the next packet
    int64_t dts = 0;                                // demux thread, µs: dts of the current packet
    const AVCodecDescriptor* codec_desc = nullptr;  // of par's codec
    cv::DictPtr decoder_opts;                       // decoder options selected for this stream
    // The decoder set-up: flags, time base and hardware choice at opening,
    // the rest on first decoding use. Its pointers point into this record.
    DecoderSetup setup;
    cv::AvMallocPtr<char> hwaccel_device;  // -hwaccel_device, or null (setup.hwaccel_device)
    char dec_name[16] = {};                // "%d:%d" file index, stream index
    cv::FramePtr decoded_params;           // decoder output parameters, first decoding use
    cv::InputBsfPtr bsf;                   // -bsf chain, or null; demux thread while running
    InputStreamGroup** groups = nullptr;   // LCEVC groups of this stream (not owned)
    int nb_groups = 0;
    uint64_t nb_packets = 0;  // demux thread: packets read
    uint64_t data_size = 0;   // demux thread: bytes read
    // Filter inputs this stream feeds, in binding order (not owned); filled
    // through input_stream_add_filter.
    FilterInput** filters = nullptr;
    int nb_filters = 0;

    InputStream();
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
};

// A container stream group. The linked libraries have none
// (CV_HAVE_STREAM_GROUPS is 0), so a file's list stays empty; the record
// exists so that the consumers of groups can be written against it.
struct InputStreamGroup {
    const AVClass* av_class;  // "InputStreamGroup"
    InputFile* file = nullptr;
    int index = 0;                              // the container group's index
    const struct CvStreamGroup* stg = nullptr;  // the container group
    char name[32] = {};                         // "istg#%d:%d/%s"
    FilterGraph* fg = nullptr;                  // internal graph made of the group, or null
    int connected = 0;                          // LCEVC merge graph connected

    InputStreamGroup();
};

struct InputFile {
    const AVClass* av_class;                        // "InputFile"
    int index = 0;                                  // position in input_file_list; also the demuxer node index
    cv::InputFormatContextPtr ctx;                  // the open container
    int64_t input_ts_offset = 0;                    // -itsoffset, µs
    int input_sync_ref = -1;                        // -isync, -1 none
    int64_t start_time_effective = AV_NOPTS_VALUE;  // set by the start-time correction
    int64_t ts_offset = 0;                          // µs added to every timestamp read (set-up)
    int64_t start_time = AV_NOPTS_VALUE;            // -ss (or from -sseof), µs
    InputStream** streams = nullptr;                // one per container stream (owned)
    int nb_streams = 0;
    InputStreamGroup** stream_groups = nullptr;  // one per container group (owned)
    int nb_stream_groups = 0;
    char name[32] = {};                  // "in#%d", then "in#%d/<format>"
    int64_t wallclock_start = 0;         // demux thread: monotonic µs at thread start
    int64_t ts_offset_discont = 0;       // demux thread: discontinuity correction, µs
    int64_t last_ts = AV_NOPTS_VALUE;    // demux thread: dts of the last packet, µs
    int64_t recording_time = INT64_MAX;  // -t (or -to minus start), µs
    int accurate_seek = 1;               // -accurate_seek
    int loop = 0;                        // demux thread: extra passes left; -1 endless
    int have_audio_dec = 0;              // some audio stream is decoded
    int64_t loop_duration = 0;           // demux thread: length of one pass
    AVRational loop_duration_tb{1, 1};
    int64_t min_pts = AV_NOPTS_VALUE;  // demux thread: smallest pts seen
    AVRational min_pts_tb{1, 1};
    int64_t max_pts = AV_NOPTS_VALUE;  // demux thread: largest pts + duration seen
    AVRational max_pts_tb{1, 1};
    int nb_streams_warn = 0;            // demux thread: streams known so far
    float readrate = 0;                 // packets per real-time unit; 0 unlimited
    double readrate_initial_burst = 0;  // seconds
    float readrate_catchup = 0;
    int64_t resume_wc = 0;  // demux thread: catch-up state, µs
    int64_t resume_pts = 0;
    int64_t lag = 0;
    int lag_warned = 0;  // demux thread: catch-up warning given once
    cv::Scheduler* sch = nullptr;
    cv::PacketPtr heartbeat_pkt;  // allocated by filter binding when needed
    int read_started = 0;         // demux thread; read after shut_down
    int nb_streams_used = 0;      // set-up: active streams
    int nb_streams_finished = 0;  // demux thread

    InputFile();
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
};

// Opens one input group and appends the file to input_file_list: the
// demuxer is registered, options applied, the file opened, probed and
// positioned, its streams created and requested attachments dumped.
// 0; AVERROR(EINVAL) for option errors; AVERROR(ENOMEM); the library's code
// when opening fails; AVERROR_EXIT (silently) when the open was
// interrupted. A partly built file stays in the list and is freed by
// close_input_file.
[[nodiscard]] int open_input_file(FileOptions* o, const char* url, cv::Scheduler* sch);
// Logs the statistics at verbose level (only when the demuxing thread ran),
// then frees the file; accepts a null *pf, sets it null.
void close_input_file(InputFile** pf);

// Activates the stream for stream copy (kind INPUT_USE_STREAMCOPY) or
// decoding (INPUT_USE_DECODE_FOR_OUTPUT / _FOR_FILTER); vs selects a view of
// a multi-view video and may be null. *src receives the endpoint the
// consumer links to: the demuxer stream for stream copy, the decoder output
// otherwise. 0; AVERROR(EINVAL) for a stream disabled with -vn/-an/-sn/-dn
// or decoding without a decoder; AVERROR(ENOMEM); a decoder creation error.
[[nodiscard]] int input_stream_use(InputStream* ist, int kind, const ViewSelector* vs, cv::NodeRef* src);

// Remembers a filter input fed by this stream (filter binding). 0 or
// AVERROR(ENOMEM).
[[nodiscard]] int input_stream_add_filter(InputStream* ist, FilterInput* ifilter);

// The demuxer node's task (context: the InputFile). 0 at the end of input,
// when every consumer is done or when the scheduler stops; a negative error
// otherwise.
[[nodiscard]] int demux_thread(void* file);
