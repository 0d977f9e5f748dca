// Stand-ins for the option handlers that live outside the option framework
// (listings, log level, report, stream maps, devices, ...). The fuzz drivers
// link these instead of the real ones so that no input prints listings,
// opens files or devices, or changes process limits. A value starting with
// '!' makes a handler fail, so the error paths are reached too.
extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt_handlers.h"
#include "cvtools/opt_common.h"

namespace {
int stub_result(const char* arg) { return arg && arg[0] == '!' ? AVERROR(EINVAL) : 0; }
}  // namespace

#define CMD_FUZZ_STUB(name) \
    int name(void*, const char*, const char* arg) { return stub_result(arg); }

CMD_FUZZ_STUB(show_license)
CMD_FUZZ_STUB(show_help)
CMD_FUZZ_STUB(show_version)
CMD_FUZZ_STUB(show_buildconf)
CMD_FUZZ_STUB(show_formats)
CMD_FUZZ_STUB(show_muxers)
CMD_FUZZ_STUB(show_demuxers)
CMD_FUZZ_STUB(show_devices)
CMD_FUZZ_STUB(show_codecs)
CMD_FUZZ_STUB(show_decoders)
CMD_FUZZ_STUB(show_encoders)
CMD_FUZZ_STUB(show_bsfs)
CMD_FUZZ_STUB(show_protocols)
CMD_FUZZ_STUB(show_filters)
CMD_FUZZ_STUB(show_pix_fmts)
CMD_FUZZ_STUB(show_layouts)
CMD_FUZZ_STUB(show_sample_fmts)
CMD_FUZZ_STUB(show_dispositions)
CMD_FUZZ_STUB(show_colors)
CMD_FUZZ_STUB(opt_loglevel)
CMD_FUZZ_STUB(opt_report)
CMD_FUZZ_STUB(opt_max_alloc)
CMD_FUZZ_STUB(opt_cpuflags)
CMD_FUZZ_STUB(opt_cpucount)
CMD_FUZZ_STUB(opt_map)
CMD_FUZZ_STUB(opt_target)
CMD_FUZZ_STUB(opt_preset)
CMD_FUZZ_STUB(opt_recording_timestamp)
CMD_FUZZ_STUB(opt_timecode)
CMD_FUZZ_STUB(opt_streamid)
CMD_FUZZ_STUB(opt_filter_threads)
CMD_FUZZ_STUB(opt_progress)
CMD_FUZZ_STUB(opt_stats_period)
CMD_FUZZ_STUB(opt_timelimit)
CMD_FUZZ_STUB(opt_abort_on)
CMD_FUZZ_STUB(opt_vstats)
CMD_FUZZ_STUB(opt_vstats_file)
CMD_FUZZ_STUB(opt_sdp_file)
CMD_FUZZ_STUB(show_hwaccels)
CMD_FUZZ_STUB(opt_init_hw_device)
CMD_FUZZ_STUB(opt_filter_hw_device)

// The banner setting lives with the listings.
int hide_banner = 0;

// Keeps the descriptions like the real handler, so their release is fuzzed.
int opt_filter_complex(void* optctx, const char*, const char* arg) {
    if (stub_result(arg) < 0)
        return stub_result(arg);
    auto* go = static_cast<GlobalOptions*>(optctx);
    char* copy = av_strdup(arg);
    if (!copy)
        return AVERROR(ENOMEM);
    int ret = array_grow(&go->filtergraphs, &go->nb_filtergraphs, go->nb_filtergraphs + 1);
    if (ret < 0) {
        av_free(copy);
        return ret;
    }
    go->filtergraphs[go->nb_filtergraphs - 1] = copy;
    return 0;
}

int init_report(const char*, FILE** file) {
    if (file)
        *file = nullptr;
    return 0;
}
