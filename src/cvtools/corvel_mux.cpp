// Muxing thread: not built yet.
#include "cvtools/corvel_mux.h"

#include "cvtools/corvel_mux_init.h"
#include "cvtools/stub_log.h"

std::atomic<int> nb_output_dumped{0};

int mux_thread(void* arg) {
    (void)arg;
    return cv_not_built("The muxing thread (mux_thread)");
}

int write_header_if_ready(void* arg) {
    (void)arg;
    return cv_not_built("Writing the output header (write_header_if_ready)");
}

int init_output_stream_muxing(OutputFile* of, OutputStream* ost, const AVCodecContext* enc_ctx) {
    (void)of;
    (void)ost;
    (void)enc_ctx;
    return cv_not_built("Output stream muxing set-up (init_output_stream_muxing)");
}

int write_output_trailer(OutputFile* of) {
    (void)of;
    return cv_not_built("Writing the output trailer (write_output_trailer)");
}

int write_sdp(const char* path) {
    (void)path;
    return cv_not_built("Writing the SDP description (write_sdp)");
}
