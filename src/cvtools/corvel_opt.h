// Conversion options of the media tool: the per-file option record that every
// input, output and loopback decoder group is applied to, the process-wide
// settings that global options set, and the option table that drives the
// option framework (cmdutils). The handlers with real logic live in
// corvel_opt_handlers (conversion) and opt_common (listings, log level,
// report); the ones here only forward to another option or to the group's
// codec dictionary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "cvtools/cmdutils.h"

struct AVIOContext;

// Which view of a multi-view stream a -map selects.
enum ViewSelectorKind {
    VIEW_SELECTOR_NONE = 0,
    VIEW_SELECTOR_IDX = 1,  // by view index
    VIEW_SELECTOR_ID = 2,   // by view id
    VIEW_SELECTOR_POS = 3,  // by position: value 1 left, 2 right
    VIEW_SELECTOR_ALL = 4,
};

struct ViewSelector {
    int kind;  // ViewSelectorKind
    int value;
};

// One -map result.
struct StreamMapEntry {
    int disabled;
    int file_index;
    int stream_index;
    int group_index;  // -1 none
    char* linklabel;  // owned, null when the map names input streams
    ViewSelector vs;
};

// The option record one file group is applied to. Plain data: initialise with
// file_options_init, release with file_options_release (or hold it in a
// FileOptionsOwner). Fields are named after the option that fills them.
struct FileOptions {
    ArgGroup* group;

    // input and output
    int64_t ss;     // INT64_MIN when not given
    int64_t sseof;  // INT64_MIN when not given
    int seek_timestamp;
    char* f;
    SpecValueList codec;
    SpecValueList channel_layout;
    SpecValueList ac;
    SpecValueList ar;
    SpecValueList r;
    SpecValueList fpsmax;
    SpecValueList s;
    SpecValueList pix_fmt;

    // input only
    int64_t itsoffset;
    int stream_loop;
    int re;
    float readrate;
    float readrate_catchup;
    double readrate_initial_burst;
    int accurate_seek;      // 1
    int thread_queue_size;  // accepted in output groups
    int isync;              // -1
    int find_stream_info;   // 1
    SpecValueList itsscale;
    SpecValueList dump_attachment;
    SpecValueList hwaccel;
    SpecValueList hwaccel_device;
    SpecValueList hwaccel_output_format;
    SpecValueList autorotate;
    SpecValueList apply_cropping;

    // output only
    StreamMapEntry* stream_maps;
    int nb_stream_maps;
    const char** attachments;  // owned strings
    int nb_attachments;
    int map_chapters;  // INT_MAX when not given
    int64_t t;         // INT64_MAX when not given
    int64_t to;        // INT64_MAX when not given
    int64_t fs;        // INT64_MAX when not given
    float muxpreload;
    float muxdelay;               // 0.7
    float shortest_buf_duration;  // 10.0
    int shortest;
    int bitexact;
    int vn;
    int an;
    int sn;
    int dn;
    AVDictionary* streamid;
    SpecValueList metadata;
    SpecValueList keep_metadata;
    SpecValueList frames;
    SpecValueList bsf;
    SpecValueList tag;
    SpecValueList sample_fmt;
    SpecValueList qscale;
    SpecValueList force_key_frames;
    SpecValueList fps_mode;
    SpecValueList force_fps;
    SpecValueList aspect;
    SpecValueList stereo3d;
    SpecValueList display_rotation;
    SpecValueList display_hflip;
    SpecValueList display_vflip;
    SpecValueList mastering_display;
    SpecValueList content_light;
    SpecValueList rc_override;
    SpecValueList intra_matrix;
    SpecValueList inter_matrix;
    SpecValueList chroma_intra_matrix;
    SpecValueList map_metadata;
    SpecValueList pre;
    SpecValueList copyinkf;
    SpecValueList copypriorss;
    SpecValueList filter;
    SpecValueList reinit_filter;
    SpecValueList drop_changed;
    SpecValueList fix_sub_duration;
    SpecValueList fix_sub_duration_heartbeat;
    SpecValueList canvas_size;
    SpecValueList pass;
    SpecValueList passlogfile;
    SpecValueList max_muxing_queue_size;
    SpecValueList muxing_queue_data_threshold;
    SpecValueList guess_layout_max;
    SpecValueList apad;
    SpecValueList discard;
    SpecValueList disposition;
    SpecValueList program;
    SpecValueList stream_group;
    SpecValueList time_base;
    SpecValueList enc_time_base;
    SpecValueList autoscale;
    SpecValueList bits_per_raw_sample;
    SpecValueList reinit_opts;
    SpecValueList stats_enc_pre;
    SpecValueList stats_enc_post;
    SpecValueList stats_mux_pre;
    SpecValueList stats_enc_pre_fmt;
    SpecValueList stats_enc_post_fmt;
    SpecValueList stats_mux_pre_fmt;

    int preset_depth;  // nesting of preset files being read
};

// Zeroes the record, points it at group and sets the defaults.
void file_options_init(FileOptions* o, ArgGroup* group);
// Frees every list, string, map entry, attachment name and the streamid
// dictionary; the record is left zeroed. Accepts a zeroed record.
void file_options_release(FileOptions* o);

// Owner of one FileOptions record for the time its group is applied and its
// opener runs.
using FileOptionsOwner = cv::Scoped<FileOptions, file_options_release, file_options_init>;

// The option table (193 records and the terminating one). Its invariants are
// checked on the first call.
const CmdOption* corvel_option_table();
// Number of records before the terminating one.
int corvel_option_count();
// The three group kinds in GROUP_OUTFILE, GROUP_INFILE, GROUP_DECODER order.
extern const ArgGroupKind corvel_group_kinds[3];

// ---------------------------------------------------------------------------
// Help sections: the groups -h prints the table in, shared by the help and
// by the build-time generators of the manual page and the shell completion,
// so that all three list the same options under the same titles.

struct HelpSection {
    const char* title;
    int required;    // flags an option must all have
    int rejected;    // flags an option must have none of
    bool long_only;  // shown by -h long and -h full, not by -h
};

// The sections in the order the help prints them.
std::span<const HelpSection> corvel_help_sections();

// Whether the option is listed in the section.
bool option_in_help_section(const CmdOption* po, const HelpSection& s);

// The option as the help names it: name, "[:<stream_spec>]" or "[:<spec>]",
// then " <argname>" when it has one (no leading dash).
std::string option_help_label(const CmdOption* po);

// ---------------------------------------------------------------------------
// Process-wide settings. Written while the global group is applied (main
// thread, before any other thread exists), read-only afterwards.

extern int file_overwrite;           // -y
extern int no_file_overwrite;        // -n
extern int ignore_unknown;           // -ignore_unknown
extern int copy_unknown;             // -copy_unknown
extern int recast_media;             // -recast_media
extern int do_benchmark;             // -benchmark
extern int do_benchmark_all;         // -benchmark_all
extern int stdin_interaction;        // -stdin, default 1
extern int do_pkt_dump;              // -dump
extern int do_hex_dump;              // -hex
extern float frame_drop_threshold;   // -frame_drop_threshold
extern int copyts;                   // -copyts
extern int start_at_zero;            // -start_at_zero
extern int copytb;                   // -copytb, default -1
extern float dts_delta_threshold;    // -dts_delta_threshold, default 10
extern float dts_error_threshold;    // -dts_error_threshold, default 108000
extern int xerror;                   // -xerror
extern int filter_buffered_frames;   // -filter_buffered_frames
extern int filter_complex_threads;   // -filter_complex_threads
extern int print_graphs;             // -print_graphs
extern char* print_graphs_file;      // -print_graphs_file
extern char* print_graphs_format;    // -print_graphs_format
extern int auto_conversion_filters;  // -auto_conversion_filters, default 1
extern int print_stats;              // -stats, default -1
extern int debug_ts;                 // -debug_ts
extern float max_error_rate;         // -max_error_rate, default 2/3
extern int vstats_version;           // -vstats_version, default 2

// Settings written by the handlers of corvel_opt_handlers.
extern int64_t stats_period;        // -stats_period, µs, default 500000
extern AVIOContext* progress_avio;  // -progress output, null
extern int abort_on_flags;          // -abort_on, ABORT_ON_FLAG_* bits
extern char* filter_threads;        // -filter_threads text, null
extern char* vstats_filename;       // -vstats / -vstats_file, null

enum : int {
    ABORT_ON_FLAG_EMPTY_OUTPUT = 1 << 0,
    ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 1 << 1,
};

// Frees the string settings above (not the progress handle, which its user
// closes). Part of the final clean-up.
void release_global_settings();

// ---------------------------------------------------------------------------
// Handlers of the table that forward a value to the option it stands for
// (-vcodec to codec:v, ...) or store it specially. >= 0 on success, else a
// negative AVERROR code, which the framework reports.

[[nodiscard]] int opt_video_codec(void* optctx, const char* opt, const char* arg);     // -vcodec
[[nodiscard]] int opt_audio_codec(void* optctx, const char* opt, const char* arg);     // -acodec
[[nodiscard]] int opt_subtitle_codec(void* optctx, const char* opt, const char* arg);  // -scodec
[[nodiscard]] int opt_data_codec(void* optctx, const char* opt, const char* arg);      // -dcodec
[[nodiscard]] int opt_video_frames(void* optctx, const char* opt, const char* arg);    // -vframes
[[nodiscard]] int opt_audio_frames(void* optctx, const char* opt, const char* arg);    // -aframes
[[nodiscard]] int opt_data_frames(void* optctx, const char* opt, const char* arg);     // -dframes
[[nodiscard]] int opt_video_filters(void* optctx, const char* opt, const char* arg);   // -vf
[[nodiscard]] int opt_audio_filters(void* optctx, const char* opt, const char* arg);   // -af
[[nodiscard]] int opt_audio_qscale(void* optctx, const char* opt, const char* arg);    // -aq
[[nodiscard]] int opt_old2new(void* optctx, const char* opt, const char* arg);         // -vtag/-atag/-stag
[[nodiscard]] int opt_qscale(void* optctx, const char* opt, const char* arg);          // -qscale
[[nodiscard]] int opt_profile(void* optctx, const char* opt, const char* arg);         // -profile
[[nodiscard]] int opt_bitrate(void* optctx, const char* opt, const char* arg);         // -b, -ab
[[nodiscard]] int opt_attach(void* optctx, const char* opt, const char* arg);          // -attach
