// Placeholder of the encoders: no encoder is created yet.
#include "cvtools/corvel_enc.h"

FILE* vstats_file = nullptr;

void close_stats_files() {}

void encoder_free(Encoder** penc) {
    if (penc)
        *penc = nullptr;
}
