// Placeholder of the muxing module: no output is ever written yet.
#include "cvtools/corvel_mux.h"

#include "cvtools/corvel_mux_init.h"
#include "cvtools/stub_log.h"

int write_output_trailer(OutputFile* of) {
    (void)of;
    return cv_not_built("Writing the output trailer (write_output_trailer)");
}

int64_t output_file_size(const OutputFile* of) { return of ? of->current_size.load() : -1; }

void free_output_file(OutputFile** pof) {
    if (pof)
        *pof = nullptr;
}

int write_sdp(const char* path) {
    (void)path;
    return cv_not_built("Writing the SDP description (write_sdp)");
}
