// The Scheduler: the object through which all stages of a corvel run meet.
//
// During set-up (main thread, before launch) every component registers as a
// node: demuxers (one per input file), decoders, filter graphs, encoders and
// muxers (one per output file), each with the task function that will run it
// on a thread of its own and the context that function receives. Set-up then
// links node endpoints (NodeRef). launch() checks the graph and starts the
// threads; from then on nodes exchange packets and frames only through the
// data operations below, which move them over bounded queues, carry end of
// stream and errors both ways and throttle demuxers and filter graphs so
// that all outputs advance together. The main thread calls wait_for_end()
// until the run is over, then shut_down().
//
// Results: 0 or a positive value on success, a negative AVERROR code on
// failure. From a put, AVERROR_EOF means the receiving side takes nothing
// more; from a take, that the input has ended; neither is a failure.
// AVERROR_EXIT from demuxer_put means the scheduler is stopping.
//
// Every task context passed at registration must be a logging context
// (its first member a const AVClass*, or null): node records log with the
// owner's prefix and "Starting thread..." is logged on the context itself.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cvtools/compat/owner.h"

namespace cv {

struct Scheduler;

enum NodeKind : int {
    NODE_NONE = 0,
    NODE_DEMUXER = 1,
    NODE_MUXER = 2,
    NODE_DECODER = 3,
    NODE_ENCODER = 4,
    NODE_FILTER_IN = 5,
    NODE_FILTER_OUT = 6,
};

// One endpoint of a link. idx is the node's index among the nodes of its
// kind; idx_stream the stream of a demuxer or muxer, the input or output of
// a filter graph, the output of a decoder (0 where there is only one).
// type NODE_NONE stands for no connection.
struct NodeRef {
    NodeKind type = NODE_NONE;
    unsigned idx = 0;
    unsigned idx_stream = 0;
};

inline NodeRef node_demux_stream(unsigned file, unsigned stream) { return {NODE_DEMUXER, file, stream}; }
inline NodeRef node_mux_stream(unsigned file, unsigned stream) { return {NODE_MUXER, file, stream}; }
inline NodeRef node_decoder(unsigned dec, unsigned out = 0) { return {NODE_DECODER, dec, out}; }
inline NodeRef node_encoder(unsigned enc) { return {NODE_ENCODER, enc, 0}; }
inline NodeRef node_filter_in(unsigned fg, unsigned in) { return {NODE_FILTER_IN, fg, in}; }
inline NodeRef node_filter_out(unsigned fg, unsigned out) { return {NODE_FILTER_OUT, fg, out}; }

// Runs a node on its own thread; returns 0 or AVERROR_EOF for a normal end,
// another negative code for failure.
using TaskFunc = int (*)(void* task_ctx);
// Called once with the muxer's task context when all its streams are ready
// (writes the header); >= 0 or a negative error.
using MuxInitFunc = int (*)(void* task_ctx);
// Opens an encoder with its first frame (which may carry no data: it then
// only serves to open). < 0 error; 0 opened; > 0 the number of samples per
// frame the encoder needs (the encoder must then be in a sync group).
using EncOpenFunc = int (*)(void* task_ctx, const AVFrame* frame);
// Writes the SDP description of all outputs to path (or standard output
// when path is null). Provided by the output side through set_sdp_writer.
using SdpWriteFunc = int (*)(const char* path);

// demuxer_put() flags.
enum : unsigned {
    // Close every muxer-stream destination of the packet's stream instead of
    // giving it the packet; decoders still get it.
    DEMUX_PUT_STREAMCOPY_EOF = 1u << 0,
};

// ---- Run control (main thread) -------------------------------------------

// Shuts down if needed and frees everything. Accepts null; sets *psch null.
// The owner below calls it; nothing else needs to.
void scheduler_destroy(Scheduler** psch);
// The owner of a scheduler.
using SchedulerPtr = Owner<Scheduler, scheduler_destroy>;

// A new scheduler, or null when memory runs out.
SchedulerPtr scheduler_create();

// Checks that every node is connected and the graph has no cycle (each
// failure logged, AVERROR(EINVAL), nothing started), then starts the node
// threads. A failure after threads were started shuts the run down again.
[[nodiscard]] int launch(Scheduler* sch);
// Waits at most timeout_us for the end of the run. 1 when every muxer has
// ended or some node thread failed, else 0. *transcode_ts (may be null)
// receives the current output time in microseconds (AV_NOPTS_VALUE if none).
[[nodiscard]] int wait_for_end(Scheduler* sch, int64_t timeout_us, int64_t* transcode_ts);
// Stops and joins every thread (demuxers, decoders, filter graphs, encoders,
// muxers). Returns the merged result of all node threads (0 on success; a
// real error is never hidden by end of stream). *finish_ts (may be null)
// receives the largest end time of any muxer stream. Does nothing and
// returns 0 unless the scheduler is running.
[[nodiscard]] int shut_down(Scheduler* sch, int64_t* finish_ts);

// ---- Building (set-up thread, before launch) -----------------------------
// Each returns the new index (>= 0) or AVERROR(ENOMEM). Index arguments out
// of range and invalid links are programming errors (fatal assertions).

[[nodiscard]] int register_demuxer(Scheduler* sch, TaskFunc func, void* ctx);
[[nodiscard]] int register_demuxer_stream(Scheduler* sch, unsigned demux_idx);
// send_end_ts: the decoder reports its end time after a flush request (for
// inputs that loop).
[[nodiscard]] int register_decoder(Scheduler* sch, TaskFunc func, void* ctx, int send_end_ts);
[[nodiscard]] int register_decoder_output(Scheduler* sch, unsigned dec_idx);
[[nodiscard]] int register_filter_graph(Scheduler* sch, unsigned nb_inputs, unsigned nb_outputs, TaskFunc func,
                                        void* ctx);
// For a graph whose thread never ran: it is never started nor joined and
// keeps its index.
void unregister_filter_graph(Scheduler* sch, unsigned fg_idx);
// open may be null.
[[nodiscard]] int register_encoder(Scheduler* sch, TaskFunc func, void* ctx, EncOpenFunc open);
// sdp_auto: this muxer wants an SDP description written once all muxers are
// initialised. queue_size: the muxer queue's capacity per stream (0 = 2).
[[nodiscard]] int register_muxer(Scheduler* sch, TaskFunc func, MuxInitFunc init, void* ctx, int sdp_auto,
                                 unsigned queue_size);
[[nodiscard]] int register_muxer_stream(Scheduler* sch, unsigned mux_idx);
// A group of encoders whose frames pass one sync queue (frames mode) with
// the buffering bound buf_duration_us; logctx for its messages.
[[nodiscard]] int register_sync_group(Scheduler* sch, int64_t buf_duration_us, void* logctx);
// max_frames INT64_MAX = no limit. 0 or AVERROR(ENOMEM).
[[nodiscard]] int join_sync_group(Scheduler* sch, unsigned sq_idx, unsigned enc_idx, int limiting, int64_t max_frames);
// Allowed: demuxer stream -> muxer stream | decoder; decoder output ->
// encoder | filter input; encoder -> muxer stream | decoder; filter output ->
// encoder | filter input. Every destination has one source; a filter output
// one destination. Returns 0.
[[nodiscard]] int link(Scheduler* sch, NodeRef src, NodeRef dst);
// Bounds of the buffer that holds a muxer stream's packets until the muxer
// starts: it doubles freely while the bytes ever buffered stay within
// data_threshold, and beyond that up to max_packets.
void set_premux_limits(Scheduler* sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                       unsigned max_packets);
// The muxer stream's parameters are known. When the last stream of a muxer
// becomes ready after launch, the muxer is initialised and started; the
// result of that is returned.
[[nodiscard]] int muxer_stream_ready(Scheduler* sch, unsigned mux_idx, unsigned stream_idx);
// The decoder receives heartbeat packets from this muxer stream (0 or
// AVERROR(ENOMEM)).
[[nodiscard]] int add_heartbeat_target(Scheduler* sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx);
// 0 or AVERROR(ENOMEM).
[[nodiscard]] int set_sdp_path(Scheduler* sch, const char* path);
// The function that writes the SDP description (the output side's
// write_sdp). Without one, a wanted SDP fails with AVERROR(ENOSYS).
void set_sdp_writer(Scheduler* sch, SdpWriteFunc writer);

// Names the calling thread (at most 15 characters are kept), for task
// functions.
void set_thread_name(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Data operations (node threads, after launch) -------------------------
// Frames and packets handed to a put are moved in (the caller's object is
// left blank, or released on failure); takes move into the caller's blank
// object.

// 0; AVERROR_EOF when every destination of the packet's stream has ended;
// AVERROR_EXIT when stopping; another error. A blank packet with stream
// index -1 is a flush request: every decoder fed by the demuxer is flushed
// and the packet comes back with pts/time_base = the latest decoder end
// time.
[[nodiscard]] int demuxer_put(Scheduler* sch, unsigned demux_idx, AVPacket* pkt, unsigned flags);
// 0 with a packet (a blank packet is a flush request); AVERROR_EOF at the
// end of input. After a flush request the decoder passes its end time in
// the pts/time_base of the packet it hands to the next call.
[[nodiscard]] int decoder_take(Scheduler* sch, unsigned dec_idx, AVPacket* pkt);
// 0; AVERROR_EOF when every destination of that output has ended; error.
// A null frame ends that output.
[[nodiscard]] int decoder_put(Scheduler* sch, unsigned dec_idx, unsigned out_idx, AVFrame* frame);
// *in_idx on entry: the input the graph wants data from, or nb_inputs for
// none in particular. 0 with a frame and *in_idx = its input (nb_inputs =
// the command stream); AVERROR_EOF when stopping, or (a particular input
// asked for) when all inputs have ended; AVERROR(EAGAIN) when no particular
// input was asked for and nothing is available.
[[nodiscard]] int filter_take(Scheduler* sch, unsigned fg_idx, unsigned* in_idx, AVFrame* frame);
// The graph takes nothing more from that input.
void filter_input_closed(Scheduler* sch, unsigned fg_idx, unsigned in_idx);
// frame null = end of that output. 0; AVERROR_EOF when the destination has
// ended; error.
[[nodiscard]] int filter_put(Scheduler* sch, unsigned fg_idx, unsigned out_idx, AVFrame* frame);
// Any thread: puts a frame carrying a command into the graph's command
// stream; the result of that put.
[[nodiscard]] int filter_put_command(Scheduler* sch, unsigned fg_idx, AVFrame* frame);
// The graph wants no input in particular (it may be throttled as a whole).
void filter_want_no_input(Scheduler* sch, unsigned fg_idx);
// 0 with a frame; AVERROR_EOF at the end of input.
[[nodiscard]] int encoder_take(Scheduler* sch, unsigned enc_idx, AVFrame* frame);
// 0 (also when destinations have ended); error.
[[nodiscard]] int encoder_put(Scheduler* sch, unsigned enc_idx, AVPacket* pkt);
// 0 with a packet whose stream_index is the muxer stream; AVERROR_EOF with
// stream_index = the stream that ended, or -1 when all streams ended.
[[nodiscard]] int muxer_take(Scheduler* sch, unsigned mux_idx, AVPacket* pkt);
// The muxer takes nothing more for that stream.
void muxer_stream_closed(Scheduler* sch, unsigned mux_idx, unsigned stream_idx);
// Gives the properties (not the data) of pkt to every heartbeat target
// decoder of the stream. 0, or an error copying the properties.
[[nodiscard]] int muxer_heartbeat(Scheduler* sch, unsigned mux_idx, unsigned stream_idx, const AVPacket* pkt);

}  // namespace cv
