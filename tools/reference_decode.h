// The least work that turns one audio stream of a media file into 16-bit PCM:
// open, read, decode, convert with the resampler, nothing else (no threads
// of our own, no filter graph, no timestamps). The end-to-end tests compare
// corvel's WAV output with it, and the least_work_decode benchmark program
// measures corvel against it, so it must stay independent of corvel's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refdec {

struct Options {
    int out_rate = 0;             // 0: the stream's own rate
    int out_channels = 0;         // 0: the stream's own channel count (default layout otherwise)
    int stream = -1;              // audio stream index in the file; -1: the first audio stream
    int64_t seek_us = INT64_MIN;  // seek the file there first (microseconds from the file's start), as a player would
    // Samples whose timestamp (in samples, as frame_pts counts them) lies before
    // this are dropped before conversion, the way a trim ahead of the format
    // conversion drops them: a shortened frame is copied into a buffer of its own.
    int64_t trim_before = INT64_MIN;
    // With trim_before: at most this many samples are kept from the first kept
    // one, the last frame shortened the same way.
    int64_t trim_duration = INT64_MAX;
};

struct Pcm {
    int rate = 0;
    int channels = 0;
    std::string s16;                 // interleaved signed 16-bit little-endian samples
    int64_t frames_decoded = 0;      // codec frames the decoder returned
    int decode_errors = 0;           // packets the decoder refused (skipped, as a player would)
    int64_t first_pts = INT64_MIN;   // the first decoded frame's timestamp, in samples at the output rate
    std::vector<int> frame_samples;  // samples each decoded frame gave after conversion (without a sink)
    std::vector<int64_t> frame_pts;  // each decoded frame's timestamp in samples (rescaled with the carry
                                     // of the library's delta rescaling), without a sink
    int64_t samples() const { return channels ? static_cast<int64_t>(s16.size()) / (2 * channels) : 0; }
};

// Called with each block of converted samples (interleaved s16) as it is made.
using Sink = void (*)(void* opaque, const uint8_t* data, int64_t bytes);

// Decodes path into out (or, with a sink, hands the samples to it and keeps
// out->s16 empty). 0 on success, a negative library error code when the file
// cannot be opened, holds no audio stream, or the decoder/resampler cannot be
// set up. Packets the decoder refuses are counted and skipped; a read error
// other than the end of the file ends the decode with what was read.
[[nodiscard]] int decode_to_s16(const char* path, const Options& opt, Pcm* out, Sink sink = nullptr,
                                void* opaque = nullptr);

// A canonical 44-byte WAV header for data_bytes of s16 PCM.
std::string wav_header(int rate, int channels, uint32_t data_bytes);

}  // namespace refdec
