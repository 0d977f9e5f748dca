// Encoding statistics files: the per-frame and per-packet lines of
// -stats_enc_pre, -stats_enc_post and -stats_mux_pre, and the -vstats lines.
//
// Output stream creation parses each format with enc_stats_parse (one
// StatsOutputFile per option of a stream); every stream that names the same
// path shares one open file and its lock, so lines of different streams never
// mix. The encoder thread writes the pre- and post-encoding lines, the muxing
// thread the pre-muxing lines (stats_line_write), and encoder threads of
// video streams the -vstats lines (vstats_write). The entry point closes the
// files at the end of the program (close_stats_files, vstats_file).
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avio.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct OutputStream;

// Directive kinds; the numbers are those of the format grammar.
enum EncStatsKind : int {
    ENC_STATS_LITERAL = 0,
    ENC_STATS_FILE_IDX,      // fidx
    ENC_STATS_STREAM_IDX,    // sidx
    ENC_STATS_FRAME_NUM,     // n
    ENC_STATS_FRAME_NUM_IN,  // ni
    ENC_STATS_TIMEBASE,      // tb
    ENC_STATS_TIMEBASE_IN,   // tbi
    ENC_STATS_PTS,           // pts
    ENC_STATS_PTS_TIME,      // t
    ENC_STATS_PTS_IN,        // ptsi
    ENC_STATS_PTS_TIME_IN,   // ti
    ENC_STATS_DTS,           // dts
    ENC_STATS_DTS_TIME,      // dt
    ENC_STATS_SAMPLE_NUM,    // sn
    ENC_STATS_NB_SAMPLES,    // samp
    ENC_STATS_PKT_SIZE,      // size
    ENC_STATS_BITRATE,       // br
    ENC_STATS_AVG_BITRATE,   // abr
    ENC_STATS_KEYFRAME,      // key
};

struct EncStatsComponent {
    EncStatsKind type = ENC_STATS_LITERAL;
    std::string str;  // literal text (ENC_STATS_LITERAL only)
};

// One open statistics file, shared by every StatsOutputFile naming its path;
// owned by the process-wide table that close_stats_files empties.
struct StatsFileHandle;

struct StatsOutputFile {
    std::vector<EncStatsComponent> components;  // set-up
    StatsFileHandle* io = nullptr;              // set-up; null: not configured
    // The line being built, reused; belongs to the one thread that writes
    // this record's lines (encoder or muxer).
    std::string line;
};

// Parses format (the _fmt option, default "{fidx} {sidx} {n} {t}") into
// stats and opens path, or reuses the file another stream opened for the
// same path. pre: this is -stats_enc_pre (directives only available after
// encoding are refused; otherwise those only available before). Logs on ost.
// 0; AVERROR(EINVAL) for a malformed format (message logged); the open error
// ("Error opening stats file ..."); AVERROR(ENOMEM).
[[nodiscard]] int enc_stats_parse(StatsOutputFile* stats, OutputStream* ost, int pre, const char* path,
                                  const char* format);

// Writes one line for a frame (before encoding) or a packet (after encoding
// or before muxing); counter is the caller's count for {n}. Nothing when
// stats is not configured.
void stats_line_write(OutputStream* ost, StatsOutputFile* stats, const AVFrame* frame, const AVPacket* pkt,
                      uint64_t counter);

// Appends the -vstats line of an encoded video packet, opening the file
// named by -vstats/-vstats_file on first use. quality in lambda units
// (x118), psnr < 0 when unknown. 0, or the negated system error when the
// file cannot be opened (message on standard error).
[[nodiscard]] int vstats_write(OutputStream* ost, const AVPacket* pkt, int quality, int pict_type, double psnr);

// The -vstats file, opened by the first encoded video packet; null when not
// open. Closed by the entry point at the end of the program.
extern FILE* vstats_file;

// Closes every statistics file of -stats_enc_pre/-stats_enc_post/
// -stats_mux_pre and empties the table of shared files.
void close_stats_files();
