// The scheduler's records, shared by its source files only. Every field that
// more than one thread touches names its guard in a trailing comment:
// "flow" = Scheduler::flow_lock, "mux_start" = Scheduler::mux_start_lock,
// "end" = Scheduler::end_lock, "atomic", or the one thread that owns it.
// "set-up" fields are written only before launch and read-only afterwards.
#pragma once

extern "C" {
#include <libavutil/log.h>
#include <libavutil/threadmessage.h>
}

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/sched_assert.h"
#include "cvtools/corvel_sched.h"
#include "cvtools/sync_queue.h"
#include "cvtools/thread_queue.h"

namespace cv {

// First member of every node record: a logging context whose parent is the
// node's task context, so messages print with the owner's prefix.
struct NodeLog {
    const AVClass* av_class = nullptr;
    void* parent = nullptr;  // set-up: the task context
};

struct NodeTask {
    Scheduler* parent = nullptr;  // set-up; null: never registered or unregistered
    NodeRef node;                 // set-up
    TaskFunc func = nullptr;      // set-up
    void* func_arg = nullptr;     // set-up
    pthread_t thread{};           // thread that starts it / main thread after
    int thread_running = 0;       // see task_start(): written before the thread
                                  // starts, cleared by the joining main thread
};

struct ThrottleGate {
    std::mutex lock;
    std::condition_variable cond;   // with lock
    std::atomic<int> throttled{0};  // atomic; written under lock
};

// Destinations of one demuxer stream, decoder output or encoder.
struct DstLinks {
    std::vector<NodeRef> dst;           // set-up
    std::vector<uint8_t> dst_finished;  // the producing node's thread (sized by launch)
};
using DemuxStreamLinks = DstLinks;
using DecOutputLinks = DstLinks;

struct SchDemux {
    NodeLog log;
    std::vector<DemuxStreamLinks> streams;  // set-up (dst_finished: demuxer thread)
    NodeTask task;
    ThrottleGate gate;
    int was_throttled = 0;   // flow
    int want_throttled = 0;  // flow
    PacketPtr send_pkt;      // demuxer thread: copies for all but the last destination
    int exited = 0;          // flow
};

struct DecEndTs {
    int64_t ts;
    AVRational tb;
};

struct SchDec {
    NodeLog log;
    NodeRef src;                          // set-up
    std::vector<DecOutputLinks> outputs;  // set-up (dst_finished: decoder thread)
    NodeTask task;
    StageQueuePtr queue;                 // internally locked
    ThreadMessageQueuePtr end_ts_queue;  // internally locked
    int owe_end_ts = 0;                  // decoder thread
    FramePtr send_frame;                 // decoder thread
};

struct SchEnc {
    NodeLog log;
    NodeRef src;                    // set-up
    DstLinks links;                 // set-up (dst_finished: encoder thread)
    int sq_idx[2] = {-1, -1};       // set-up
    EncOpenFunc open_cb = nullptr;  // set-up
    int opened = 0;                 // the thread of the encoder's source
    NodeTask task;
    StageQueuePtr queue;   // internally locked
    int input_closed = 0;  // source thread; group mutex when in a sync group
    PacketPtr send_pkt;    // encoder thread
};

struct FilterInputSlot {
    NodeRef src;            // set-up
    int producer_done = 0;  // flow
    int consumer_done = 0;  // flow
};
struct FilterOutputSlot {
    NodeRef dst;  // set-up
};

struct SchFilterGraph {
    NodeLog log;
    std::vector<FilterInputSlot> inputs;    // set-up (flags: flow)
    unsigned nb_inputs_producer_done = 0;   // flow
    unsigned nb_inputs_consumer_done = 0;   // flow
    std::vector<FilterOutputSlot> outputs;  // set-up
    NodeTask task;
    StageQueuePtr queue;  // internally locked
    ThrottleGate gate;
    int was_throttled = 0;    // flow
    int want_throttled = 0;   // flow
    unsigned best_input = 0;  // flow (the graph's thread reads its own writes)
    int exited = 0;           // flow

    unsigned nb_inputs() const { return static_cast<unsigned>(inputs.size()); }
};

// Packets of a muxer stream held until the muxer starts. capacity is the
// buffer's size in packets: it starts at kPreMuxInitialPackets and grows
// only as mux_queue_packet allows; the end of the stream is always last and
// needs no room.
struct PreMuxBuffer {
    ObjFifoPtr packets;         // mux_start
    size_t capacity = 0;        // mux_start
    int end_queued = 0;         // mux_start: the end follows the packets
    unsigned max_packets = 0;   // set-up
    uint64_t data_size = 0;     // mux_start
    size_t data_threshold = 0;  // set-up
};

struct MuxStreamSlot {
    NodeRef src;                              // set-up
    std::vector<unsigned> heartbeat_targets;  // set-up: decoder indices
    PreMuxBuffer pre_mux;
    int closed_early = 0;             // mux_start; read-only once the muxer's started is set
    int64_t end_ts = AV_NOPTS_VALUE;  // flow; microseconds
    int source_done = 0;              // flow
};

struct SchMux {
    NodeLog log;
    std::vector<MuxStreamSlot> streams;  // set-up
    unsigned nb_streams_ready = 0;       // mux_start
    MuxInitFunc init = nullptr;          // set-up
    NodeTask task;
    std::atomic<int> started{0};  // atomic; set under mux_start
    StageQueuePtr queue;          // internally locked; created by launch
    unsigned queue_size = 0;      // set-up
    PacketPtr heartbeat_pkt;      // muxer thread
};

struct EncSyncGroup {
    StreamSyncQueuePtr sq;  // lock
    FramePtr frame;         // lock
    std::mutex lock;
    std::vector<unsigned> enc_idx;  // set-up; member k is sync-queue stream k
};

// Records that own queues, FIFOs and packets: never copied.
static_assert(!std::is_copy_constructible_v<MuxStreamSlot> && std::is_move_constructible_v<MuxStreamSlot>);
static_assert(!std::is_copy_constructible_v<SchDec> && !std::is_copy_constructible_v<SchMux>);

enum SchedulerState : int { SCH_STATE_UNINIT = 0, SCH_STATE_ACTIVE = 1, SCH_STATE_HALTED = 2 };

struct Scheduler {
    const AVClass* av_class = nullptr;

    std::vector<std::unique_ptr<SchDemux>> demux;  // set-up
    std::vector<std::unique_ptr<SchMux>> mux;      // set-up

    unsigned nb_mux_initialised = 0;  // mux_start
    std::mutex mux_start_lock;

    unsigned nb_mux_done = 0;  // end
    int failed = 0;            // end
    std::mutex end_lock;
    std::condition_variable end_cond;  // with end_lock

    std::vector<std::unique_ptr<SchDec>> dec;              // set-up
    std::vector<std::unique_ptr<SchEnc>> enc;              // set-up
    std::vector<std::unique_ptr<EncSyncGroup>> sq_enc;     // set-up
    std::vector<std::unique_ptr<SchFilterGraph>> filters;  // set-up

    std::string sdp_path;               // set-up
    bool have_sdp_path = false;         // set-up
    SdpWriteFunc sdp_writer = nullptr;  // set-up
    int sdp_when_all = 1;               // set-up

    std::atomic<int> state{SCH_STATE_UNINIT};  // atomic; written by the main thread
    std::atomic<int> stopping{0};              // atomic

    std::mutex flow_lock;
    std::atomic<int64_t> output_ts{AV_NOPTS_VALUE};  // atomic; microseconds

    unsigned nb_demux() const { return static_cast<unsigned>(demux.size()); }
    unsigned nb_mux() const { return static_cast<unsigned>(mux.size()); }
    unsigned nb_dec() const { return static_cast<unsigned>(dec.size()); }
    unsigned nb_enc() const { return static_cast<unsigned>(enc.size()); }
    unsigned nb_filters() const { return static_cast<unsigned>(filters.size()); }
};

namespace sched_detail {

// Error merge: a real error is never replaced; AVERROR_EOF only by a real
// error.
[[nodiscard]] inline int err_merge(int a, int b) {
    if (a < 0 && a != AVERROR_EOF)
        return a;
    if (b < 0)
        return b;
    return a == AVERROR_EOF ? a : 0;
}

// corvel_sched.cpp
[[nodiscard]] int task_start(NodeTask* task);

// corvel_sched_flow.cpp
void throttle_update_locked(Scheduler* sch);
[[nodiscard]] int mux_start(Scheduler* sch, SchMux* mux);
// Delivers an item (or the end, item null) to every destination of a list:
// new references for all but the last. AVERROR_EOF when every destination
// has ended. flags: DEMUX_PUT_STREAMCOPY_EOF (packets only).
[[nodiscard]] int deliver_to_dsts(Scheduler* sch, DstLinks& links, AVPacket* pkt, AVPacket* spare, unsigned flags);
[[nodiscard]] int deliver_to_dsts(Scheduler* sch, DstLinks& links, AVFrame* frame, AVFrame* spare);
[[nodiscard]] int send_to_enc(Scheduler* sch, SchEnc* enc, AVFrame* frame);
[[nodiscard]] int close_filter_input(Scheduler* sch, SchFilterGraph* fg, unsigned in_idx);
void gate_set(ThrottleGate& gate, int throttled);
void demux_queue_throttle(Scheduler* sch, SchDemux* d, int throttled);

}  // namespace sched_detail
}  // namespace cv
