#include "cvtools/corvel_sched.h"

extern "C" {
#include <libavutil/error.h>
}

namespace cv {

struct Scheduler {
    int dummy = 0;
};

Scheduler* scheduler_create() { return nullptr; }
void scheduler_destroy(Scheduler** psch) { *psch = nullptr; }
int launch(Scheduler*) { return AVERROR(ENOSYS); }
int wait_for_end(Scheduler*, int64_t, int64_t*) { return 1; }
int shut_down(Scheduler*, int64_t*) { return 0; }
int register_demuxer(Scheduler*, TaskFunc, void*) { return AVERROR(ENOSYS); }
int register_demuxer_stream(Scheduler*, unsigned) { return AVERROR(ENOSYS); }
int register_decoder(Scheduler*, TaskFunc, void*, int) { return AVERROR(ENOSYS); }
int register_decoder_output(Scheduler*, unsigned) { return AVERROR(ENOSYS); }
int register_filter_graph(Scheduler*, unsigned, unsigned, TaskFunc, void*) { return AVERROR(ENOSYS); }
void unregister_filter_graph(Scheduler*, unsigned) {}
int register_encoder(Scheduler*, TaskFunc, void*, EncOpenFunc) { return AVERROR(ENOSYS); }
int register_muxer(Scheduler*, TaskFunc, MuxInitFunc, void*, int, unsigned) { return AVERROR(ENOSYS); }
int register_muxer_stream(Scheduler*, unsigned) { return AVERROR(ENOSYS); }
int register_sync_group(Scheduler*, int64_t, void*) { return AVERROR(ENOSYS); }
int join_sync_group(Scheduler*, unsigned, unsigned, int, int64_t) { return AVERROR(ENOSYS); }
int link(Scheduler*, NodeRef, NodeRef) { return AVERROR(ENOSYS); }
void set_premux_limits(Scheduler*, unsigned, unsigned, size_t, unsigned) {}
int muxer_stream_ready(Scheduler*, unsigned, unsigned) { return AVERROR(ENOSYS); }
int add_heartbeat_target(Scheduler*, unsigned, unsigned, unsigned) { return AVERROR(ENOSYS); }
int set_sdp_path(Scheduler*, const char*) { return AVERROR(ENOSYS); }
void set_sdp_writer(Scheduler*, SdpWriteFunc) {}
int demuxer_put(Scheduler*, unsigned, AVPacket*, unsigned) { return AVERROR(ENOSYS); }
int decoder_take(Scheduler*, unsigned, AVPacket*) { return AVERROR(ENOSYS); }
int decoder_put(Scheduler*, unsigned, unsigned, AVFrame*) { return AVERROR(ENOSYS); }
int filter_take(Scheduler*, unsigned, unsigned*, AVFrame*) { return AVERROR(ENOSYS); }
void filter_input_closed(Scheduler*, unsigned, unsigned) {}
int filter_put(Scheduler*, unsigned, unsigned, AVFrame*) { return AVERROR(ENOSYS); }
int filter_put_command(Scheduler*, unsigned, AVFrame*) { return AVERROR(ENOSYS); }
void filter_want_no_input(Scheduler*, unsigned) {}
int encoder_take(Scheduler*, unsigned, AVFrame*) { return AVERROR(ENOSYS); }
int encoder_put(Scheduler*, unsigned, AVPacket*) { return AVERROR(ENOSYS); }
int muxer_take(Scheduler*, unsigned, AVPacket*) { return AVERROR(ENOSYS); }
void muxer_stream_closed(Scheduler*, unsigned, unsigned) {}
int muxer_heartbeat(Scheduler*, unsigned, unsigned, const AVPacket*) { return AVERROR(ENOSYS); }

}  // namespace cv
