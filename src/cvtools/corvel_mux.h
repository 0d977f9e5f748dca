// Muxing: the muxing thread of each output file and the operations around
// it: completing a stream's muxer side once its codec parameters are known,
// writing the header when every stream is ready, the SDP description, the
// trailer with the final statistics, the size written so far, and freeing a
// file.
//
// Callers: the output file opener (init_output_stream_muxing for copies and
// attachments, and registration of mux_thread / write_header_if_ready with
// the scheduler); the encoder when it opens (init_output_stream_muxing); the
// scheduler (write_header_if_ready, write_sdp); the entry point
// (write_output_trailer after the scheduler stopped, output_file_size for
// the progress report, free_output_file at the end).
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct OutputFile;
struct OutputStream;

// Output files whose header was written and described; read by the progress
// report, which waits for every file to be described.
extern std::atomic<int> nb_output_dumped;  // atomic

// Thread function of the file's muxer node (argument: the OutputFile). 0
// when every stream ended or the file reached -fs; a negative error code.
int mux_thread(void* arg);
// Scheduler callback once every stream of the file is ready (argument: the
// OutputFile): writes the header. 0 or the header error.
int write_header_if_ready(void* arg);
// Completes the muxer side of a stream whose codec parameters are now known
// (enc_ctx: the opened encoder, or null for copies and attachments): time
// base, parameters, bitstream filters, duration hint, then reports the
// stream ready. 0 or a negative error code (the error of the header when
// this made the file ready and writing it failed).
[[nodiscard]] int init_output_stream_muxing(OutputFile* of, OutputStream* ost, const AVCodecContext* enc_ctx);

// Writes the trailer, closes the output and logs the final statistics.
// 0; AVERROR(EINVAL) when no header was written or an empty output must
// abort (-abort_on); the write or close error.
[[nodiscard]] int write_output_trailer(OutputFile* of);
// Bytes written to the file so far; negative when unknown.
int64_t output_file_size(const OutputFile* of);
// Frees a file and everything it owns; accepts a null *pof, sets it null.
void free_output_file(OutputFile** pof);
// Writes the SDP description of every "rtp" output to path (standard output
// when path is null); the scheduler calls it once all muxers are initialised.
// 0; AVERROR(EINVAL) when no output is rtp; the library's error.
[[nodiscard]] int write_sdp(const char* path);
