// Placeholder of the input side: no file can be opened yet.
#include "cvtools/corvel_demux.h"

#include "cvtools/stub_log.h"

int open_input_file(FileOptions* o, const char* url, cv::Scheduler* sch) {
    (void)o;
    (void)url;
    (void)sch;
    return cv_not_built("The input file opener (open_input_file)");
}

void close_input_file(InputFile** pf) {
    // Nothing can have been opened; only records built by hand (tests) get here.
    if (pf)
        *pf = nullptr;
}
