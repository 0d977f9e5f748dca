#include "cvtools/opt_common.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#define STUB_HANDLER(name) \
    int name(void*, const char*, const char*) { return AVERROR(ENOSYS); }

void show_banner(int, char**, const CmdOption*) {}
void show_usage(void) {}
void log_callback_help(void*, int, const char* fmt, va_list vl) { std::vfprintf(stdout, fmt, vl); }
STUB_HANDLER(show_license)
STUB_HANDLER(show_help)
STUB_HANDLER(show_version)
STUB_HANDLER(show_buildconf)
STUB_HANDLER(show_formats)
STUB_HANDLER(show_muxers)
STUB_HANDLER(show_demuxers)
STUB_HANDLER(show_devices)
STUB_HANDLER(show_codecs)
STUB_HANDLER(show_decoders)
STUB_HANDLER(show_encoders)
STUB_HANDLER(show_bsfs)
STUB_HANDLER(show_protocols)
STUB_HANDLER(show_filters)
STUB_HANDLER(show_pix_fmts)
STUB_HANDLER(show_layouts)
STUB_HANDLER(show_sample_fmts)
STUB_HANDLER(show_dispositions)
STUB_HANDLER(show_colors)
STUB_HANDLER(opt_loglevel)
STUB_HANDLER(opt_report)
STUB_HANDLER(opt_max_alloc)
STUB_HANDLER(opt_cpuflags)
STUB_HANDLER(opt_cpucount)
int init_report(const char*, FILE** file) {
    if (file) *file = nullptr;
    return AVERROR(ENOSYS);
}
void report_close(void) {}
