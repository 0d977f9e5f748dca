// Input side: opening input files, their streams, and the demuxing thread.
//
// The entry point calls open_input_file once per input group of the command
// line (in command-line order) and close_input_file for every file at the end
// of the program. This module is still a placeholder: open_input_file refuses
// with AVERROR(ENOSYS). The records hold the fields the entry point reads
// (start-time correction, -isync, stream mapping).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>

#include "cvtools/corvel_sched.h"

struct FileOptions;
struct Decoder;
struct FilterInput;
struct InputFile;

struct InputStream {
    const AVClass* av_class;
    InputFile* file;
    int index;           // stream index in the file
    AVStream* st;        // container stream
    const AVCodec* dec;  // decoder chosen at opening, or null
    Decoder* decoder;    // created on first decoding use, or null
    // AVDISCARD_NONE, AVDISCARD_ALL when disabled by -vn/-an/-sn/-dn, or the -discard level.
    int discard_set_by_user;
    // Filter inputs this stream feeds, in binding order (not owned).
    FilterInput** filters;
    int nb_filters;
};

struct InputFile {
    const AVClass* av_class;
    int index;                     // position in input_file_list
    AVFormatContext* ctx;          // the open container (owned)
    int64_t input_ts_offset;       // -itsoffset, µs
    int input_sync_ref;            // -isync, -1 none
    int64_t start_time_effective;  // set by the start-time correction; AV_NOPTS_VALUE before
    int64_t ts_offset;             // added to every timestamp read, µs
    int64_t start_time;            // -ss, AV_NOPTS_VALUE when none
    InputStream** streams;
    int nb_streams;
    char name[32];
};

// Opens one input group. 0 or a negative error code.
[[nodiscard]] int open_input_file(FileOptions* o, const char* url, cv::Scheduler* sch);
// Prints the file's statistics and frees it; accepts a null *pf, sets it null.
void close_input_file(InputFile** pf);
