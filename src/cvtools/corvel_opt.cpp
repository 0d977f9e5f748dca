// Conversion options: first-commit stubs.
#include "cvtools/corvel_opt.h"

#include <climits>
#include <cstring>

int hide_banner = 0;
int file_overwrite = 0;
int no_file_overwrite = 0;
int ignore_unknown = 0;
int copy_unknown = 0;
int recast_media = 0;
int do_benchmark = 0;
int do_benchmark_all = 0;
int stdin_interaction = 1;
int do_pkt_dump = 0;
int do_hex_dump = 0;
float frame_drop_threshold = 0;
int copyts = 0;
int start_at_zero = 0;
int copytb = -1;
float dts_delta_threshold = 10;
float dts_error_threshold = 3600 * 30;
int xerror = 0;
int filter_buffered_frames = 0;
int filter_complex_threads = 0;
int print_graphs = 0;
char* print_graphs_file = nullptr;
char* print_graphs_format = nullptr;
int auto_conversion_filters = 1;
int print_stats = -1;
int debug_ts = 0;
float max_error_rate = 2.0 / 3;
int vstats_version = 2;
int64_t stats_period = 500000;
AVIOContext* progress_avio = nullptr;
int abort_on_flags = 0;
char* filter_threads = nullptr;
char* vstats_filename = nullptr;

const ArgGroupKind corvel_group_kinds[3] = {
    {"output url", nullptr, OPTF_OUTPUT},
    {"input url", "i", OPTF_INPUT},
    {"loopback decoder", "dec", OPTF_DECODER},
};

static const CmdOption options[] = {{}};

const CmdOption* corvel_option_table() { return options; }
int corvel_option_count() { return 0; }

void file_options_init(FileOptions* o, ArgGroup* group) {
    *o = FileOptions{};
    o->group = group;
}
void file_options_release(FileOptions* o) { *o = FileOptions{}; }
void release_global_settings() {}

int opt_video_codec(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_audio_codec(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_subtitle_codec(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_data_codec(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_video_frames(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_audio_frames(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_data_frames(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_video_filters(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_audio_filters(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_audio_qscale(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_old2new(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_qscale(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_profile(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_bitrate(void*, const char*, const char*) { return AVERROR(ENOSYS); }
int opt_attach(void*, const char*, const char*) { return AVERROR(ENOSYS); }
