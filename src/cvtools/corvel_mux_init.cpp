// Output file opener: not built yet.
#include "cvtools/corvel_mux_init.h"

#include "cvtools/stub_log.h"

int setup_output_file(FileOptions* o, const char* filename, cv::Scheduler* sch) {
    (void)o;
    (void)filename;
    (void)sch;
    return cv_not_built("The output file opener (setup_output_file)");
}

int check_output_overwrite(const char* path) {
    (void)path;
    return cv_not_built("The overwrite check (check_output_overwrite)");
}

int create_output_stream(OutputFile* of, const FileOptions* o, enum AVMediaType type, InputStream* src,
                         OutputFilter* ofilter, const ViewSelector* vs, OutputStream** post) {
    (void)of;
    (void)o;
    (void)type;
    (void)src;
    (void)ofilter;
    (void)vs;
    (void)post;
    return cv_not_built("Output stream creation (create_output_stream)");
}
