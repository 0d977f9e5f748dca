// Pieces of the output side shared by its source files and exercised by the
// tests directly: the packet checks of the muxing thread, the metadata
// specifiers, the mapping and selection rules, and the option steps of
// stream creation.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstdint>

struct FileOptions;
struct OutputFile;
struct OutputStream;
struct InputStream;
struct Encoder;

// ---- Muxing thread (corvel_mux.cpp) ---------------------------------------

// Verdicts of mux_copy_prepare.
enum : int {
    MUX_COPY_KEEP = 0,  // keep (timestamps shifted to the output's timeline)
    MUX_COPY_DROP = 1,  // drop this packet (before the first key frame or -ss)
    MUX_COPY_END = 2,   // the stream reached the recording time
};
// Stream-copy handling of one packet in the packet's time base.
int mux_copy_prepare(OutputFile* of, OutputStream* ost, AVPacket* pkt);
// Rescales pkt into the container stream's time base and repairs timestamps
// the container would reject. 0, or AVERROR(EINVAL) under -xerror.
[[nodiscard]] int mux_fix_timestamps(OutputFile* of, OutputStream* ost, AVPacket* pkt);

// ---- Metadata (corvel_mux_init_meta.cpp) -----------------------------------

struct MetaSpec {
    char type = 'g';               // 'g', 'c', 'p', 's'
    int index = 0;                 // chapter or program
    const char* stream_spec = "";  // 's': the stream specifier (points into the parsed text)
};
// Parses a metadata specifier ("", "g", "c:N", "p:N", "s:spec"). 0 or
// AVERROR(EINVAL) (logged).
[[nodiscard]] int parse_meta_spec(void* logctx, const char* text, MetaSpec* out);
// 1 when the specifier applies to st (or to the file when st is null), 0
// when not or when it does not parse; a negative error of stream matching.
int meta_spec_matches(const AVFormatContext* s, const AVStream* st, const char* spec);
// Removes the tags that describe the input encoding from *m (see the table
// in corvel_mux_init_meta.cpp). word: "format" or "stream"; mask: media
// types re-encoded (bit = type number).
void filter_reencode_tags(OutputFile* of, const FileOptions* o, AVDictionary** m, const AVStream* st, const char* word,
                          unsigned mask);
// Step 19 (map-metadata, chapters, automatic copies, re-encoding filter).
[[nodiscard]] int mux_setup_metadata_chapters(OutputFile* of, const FileOptions* o);
// Step 21 (-metadata and dispositions).
[[nodiscard]] int mux_setup_metadata_dispositions(OutputFile* of, const FileOptions* o);
// Step 20 (-stream_group, -program).
[[nodiscard]] int mux_setup_groups_programs(OutputFile* of, const FileOptions* o);

// ---- Selection (corvel_mux_init.cpp) ---------------------------------------

// ---- Stream options (corvel_mux_init_opts.cpp) -----------------------------

// Steps 10-14 of stream creation for ost (enc may be null: stream copy).
// Fills the values the data-flow set-up reads.
struct StreamSetupValues {
    AVRational enc_time_base{0, 0};
    int fps_mode = -1;
    int keep_pix_fmt = 0;
    int autoscale = 1;
    int threads_given = 0;
};
[[nodiscard]] int mux_stream_options(OutputFile* of, const FileOptions* o, OutputStream* ost,
                                     AVDictionary** encoder_opts, StreamSetupValues* sv);
// A C integer literal (decimal, 0 octal, 0x hex) spanning the whole text.
bool parse_c_integer(const char* text, long long* out);

// Applies a -disposition text (names joined by '+'/'-', or a number; a
// leading '+'/'-' changes the current value) to st. 0 or the parse error.
[[nodiscard]] int apply_disposition_text(AVStream* st, const char* text);
