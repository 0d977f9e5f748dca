// Output side: opening output files, stream mapping and output stream
// creation.
//
// The entry point calls setup_output_file once per output group of the
// command line (in command-line order). This module is still a placeholder:
// setup_output_file refuses with AVERROR(ENOSYS). The records hold the
// fields the entry point reads (stream mapping, trailers, progress).
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>

#include "cvtools/corvel_sched.h"

struct FileOptions;
struct InputStream;
struct Encoder;
struct FilterGraph;
struct OutputFilter;
struct OutputFile;

struct OutputStream {
    const AVClass* av_class;
    enum AVMediaType type;
    OutputFile* owner_file;
    int index;                   // position in the file's streams
    InputStream* source_stream;  // null when fed by a complex graph or an attachment
    AVStream* container_stream;
    Encoder* encoder;                    // null: stream copy
    FilterGraph* own_graph;              // simple graph of this stream, or null
    OutputFilter* filter_output;         // graph output feeding the encoder, or null
    char* attach_path;                   // -attach file name (owned), or null
    std::atomic<uint64_t> packet_count;  // atomic: packets handed to the container
};

struct OutputFile {
    const AVClass* av_class;
    int index;  // position in output_file_list
    const char* url;
    OutputStream** streams;
    int nb_streams;
    AVFormatContext* format_ctx;        // owned
    std::atomic<int64_t> current_size;  // atomic: bytes written so far
};

// Opens one output group. 0 or a negative error code; a partly built file
// stays in output_file_list and is freed at the end of the program.
[[nodiscard]] int setup_output_file(FileOptions* o, const char* filename, cv::Scheduler* sch);
