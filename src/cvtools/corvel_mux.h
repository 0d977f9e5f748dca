// Muxing: the muxing thread of each output file, its trailer, its size so
// far, and freeing an output file.
//
// The entry point writes every output file's trailer after the scheduler has
// stopped, reads the size of output file 0 for the progress report and frees
// the files at the end of the program. This module is still a placeholder:
// write_output_trailer refuses with AVERROR(ENOSYS).
#pragma once

#include <cstdint>

struct OutputFile;

// Writes the trailer and the final statistics. 0 or a negative error code.
[[nodiscard]] int write_output_trailer(OutputFile* of);
// Bytes written to the file so far; negative when unknown.
int64_t output_file_size(const OutputFile* of);
// Frees a file and everything it owns; accepts a null *pof, sets it null.
void free_output_file(OutputFile** pof);
// Writes the SDP description of every "rtp" output to path (standard output
// when path is null); the scheduler calls it once all muxers are initialised.
// 0 or a negative error code.
[[nodiscard]] int write_sdp(const char* path);
