#include "cvtools/corvel_opt_handlers.h"

#include <cerrno>

#define STUB_HANDLER(name) \
    int name(void*, const char*, const char*) { return AVERROR(ENOSYS); }

int parse_view_selector(const char**, ViewSelector* out) {
    out->kind = VIEW_SELECTOR_NONE;
    out->value = 0;
    return 0;
}
int parse_fps_mode(const char*, int*, int, int) { return AVERROR(ENOSYS); }
int find_codec_by_name(void*, const char*, enum AVMediaType, bool, const AVCodec** out) {
    *out = nullptr;
    return AVERROR(ENOSYS);
}
STUB_HANDLER(opt_map)
STUB_HANDLER(opt_target)
STUB_HANDLER(opt_preset)
STUB_HANDLER(opt_recording_timestamp)
STUB_HANDLER(opt_timecode)
STUB_HANDLER(opt_streamid)
STUB_HANDLER(opt_filter_complex)
STUB_HANDLER(opt_filter_threads)
STUB_HANDLER(opt_progress)
STUB_HANDLER(opt_stats_period)
STUB_HANDLER(opt_timelimit)
STUB_HANDLER(opt_abort_on)
STUB_HANDLER(opt_vstats)
STUB_HANDLER(opt_vstats_file)
STUB_HANDLER(opt_sdp_file)
STUB_HANDLER(show_hwaccels)
STUB_HANDLER(opt_init_hw_device)
STUB_HANDLER(opt_filter_hw_device)
