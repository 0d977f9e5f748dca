// Decoders: the decoder of an input stream and loopback decoders (-dec),
// which decode the packets an encoder of the same run produces.
//
// The entry point creates the loopback decoders (one per -dec group, in
// command-line order) and frees them at the end of the program. This module
// is still a placeholder: decoder_create_loopback refuses with
// AVERROR(ENOSYS).
#pragma once

extern "C" {
#include <libavutil/avutil.h>
}

#include "cvtools/corvel_sched.h"

struct FileOptions;

struct Decoder {
    const AVClass* av_class;
    enum AVMediaType type;
};

// Handles one -dec group: arg names the encoded output stream
// ("file:stream"). 0 or a negative error code.
[[nodiscard]] int decoder_create_loopback(FileOptions* o, const char* arg, cv::Scheduler* sch);
// Frees a decoder; accepts a null *pdec, sets it null.
void decoder_free(Decoder** pdec);
