// Placeholder of the output file opener: no output can be opened yet.
#include "cvtools/corvel_mux_init.h"

#include "cvtools/stub_log.h"

int setup_output_file(FileOptions* o, const char* filename, cv::Scheduler* sch) {
    (void)o;
    (void)filename;
    (void)sch;
    return cv_not_built("The output file opener (setup_output_file)");
}
