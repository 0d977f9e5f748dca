// Handlers of the conversion options that do more than store a value: stream
// maps, targets, preset files, the progress output, process limits, graph
// descriptions and hardware device options; plus the frame-rate mode parser,
// the view selector parser and the codec lookup by name that other modules
// call with option values.
//
// Every handler has the option table's signature: (option context, key as
// typed, value text) -> 0 or a negative AVERROR code. Per-file options get a
// FileOptions record as context, global ones the GlobalOptions record. The
// framework adds "Failed to set value ..." to a failure.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
}

#include <cstdint>

// ViewSelector, the ABORT_ON_FLAG_* bits and the settings the handlers write
// (stats_period, progress_avio, abort_on_flags, filter_threads,
// vstats_filename) are declared with the other settings in corvel_opt.h.
#include "cvtools/corvel_opt.h"

// Frame-rate modes of video outputs (the values parse_fps_mode returns).
enum FpsMode {
    FPS_MODE_AUTO = -1,
    FPS_MODE_PASSTHROUGH = 0,
    FPS_MODE_CFR = 1,
    FPS_MODE_VFR = 2,
};

// Parses an optional view selector at *cursor and advances the cursor past
// it. Text that is no selector gives kind VIEW_SELECTOR_NONE and leaves the cursor.
// AVERROR(EINVAL) for a selector with a bad number or position.
[[nodiscard]] int parse_view_selector(const char** cursor, ViewSelector* out);

// "cfr", "vfr", "passthrough", "auto" (any letter case) -> FpsMode in *out.
// Anything else: fatal message naming #file_idx:stream_idx, AVERROR(EINVAL).
[[nodiscard]] int parse_fps_mode(const char* text, int* out, int file_idx, int stream_idx);

// Looks up an encoder (encoder true) or decoder by implementation name, then
// by codec name (taking the codec's default implementation). Errors:
// AVERROR_ENCODER_NOT_FOUND / AVERROR_DECODER_NOT_FOUND, AVERROR(EINVAL) for
// a codec of another media type unless -recast_media is set.
[[nodiscard]] int find_codec_by_name(void* logctx, const char* name, enum AVMediaType type, bool encoder,
                                     const AVCodec** out);

[[nodiscard]] int opt_map(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_target(void* optctx, const char* opt, const char* arg);
// -apre, -vpre, -spre, -fpre (the key's first letter selects the kind).
[[nodiscard]] int opt_preset(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_recording_timestamp(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_timecode(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_streamid(void* optctx, const char* opt, const char* arg);
// -filter_complex and -lavfi.
[[nodiscard]] int opt_filter_complex(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_filter_threads(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_progress(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_stats_period(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_timelimit(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_abort_on(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_vstats(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_vstats_file(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_sdp_file(void* optctx, const char* opt, const char* arg);
// -h, -?, -help, --help: the help topics (decoder=, encoder=, demuxer=, muxer=,
// protocol=, filter=, bsf=), else the conversion options by category (long,
// full: more of them).
[[nodiscard]] int show_help(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_hwaccels(void* optctx, const char* opt, const char* arg);
// "list" prints the device types and returns AVERROR_EXIT (no error line).
[[nodiscard]] int opt_init_hw_device(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_filter_hw_device(void* optctx, const char* opt, const char* arg);
