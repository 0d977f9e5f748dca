// Encoders: the encoder record of an encoded output stream, its thread, and
// the statistics files written while encoding (-vstats, -stats_enc_*).
//
// The entry point closes the -vstats file and the encoder statistics files in
// the final clean-up. This module is still a placeholder: no encoder is ever
// created, and nothing is open to close.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdio>

struct Encoder {
    const AVClass* av_class;
    AVCodecContext* enc_ctx;  // owned
};

// The -vstats file, opened by the first encoded video packet; null when not open.
extern FILE* vstats_file;

// Closes every statistics file of -stats_enc_pre/-stats_enc_post/-stats_mux_pre.
void close_stats_files();
// Frees an encoder; accepts a null *penc, sets it null.
void encoder_free(Encoder** penc);
