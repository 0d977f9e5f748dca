// Scheduler: node registration, linking, launch, node threads, waiting for
// the end and shutting down. The data operations and throttling are in
// corvel_sched_flow.cpp.
#include "cvtools/corvel_sched.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include <sys/prctl.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "cvtools/compat/compat.h"
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_sched_internal.h"

namespace cv {

using namespace sched_detail;

namespace {

// Used when a caller passes queue size 0. It equals the limit queue_alloc asserts for frame
// queues, so the default passes that check for both kinds of queue.
constexpr unsigned kDefaultQueueSize = 2;
// Starting capacity recorded for each muxer stream's pre-start buffer; set_premux_limits sets the
// bounds for its growth.
constexpr unsigned kPreMuxInitialPackets = 8;

// The scheduler has no parent; a node record logs under its owner.
const AVClass scheduler_class = make_log_class("Scheduler", 0);
// The offset counts from the start of a NodeLog, so messages must be logged on &node->log and not
// on the node record itself.
constexpr int kNodeParent = static_cast<int>(offsetof(NodeLog, parent));
const AVClass sch_demux_class = make_log_class("SchDemux", kNodeParent);
const AVClass sch_mux_class = make_log_class("SchMux", kNodeParent);
const AVClass sch_dec_class = make_log_class("SchDec", kNodeParent);
const AVClass sch_enc_class = make_log_class("SchEnc", kNodeParent);
const AVClass sch_fg_class = make_log_class("SchFilterGraph", kNodeParent);

// Only fills in the record; task_start creates the thread. A non-null parent also marks the task
// as registered: task_start and task_stop skip a task whose parent is null, which is how an
// unregistered filter graph drops out. The kind and index stored here decide which branch of
// task_cleanup runs for the node.
void task_init(Scheduler* sch, NodeTask* task, NodeKind kind, unsigned idx, TaskFunc func, void* ctx) {
    task->parent = sch;
    task->node.type = kind;
    task->node.idx = idx;
    task->node.idx_stream = 0;
    task->func = func;
    task->func_arg = ctx;
}

// A queue_size of 0 becomes 2. A frame queue asked for with more than 2 aborts, while packet
// queues may be of any size, such as the one given to register_muxer. The result is null when
// creation fails, and callers turn that into AVERROR(ENOMEM).
StageQueuePtr queue_alloc(unsigned nb_streams, unsigned queue_size, int kind) {
    if (!queue_size)
        queue_size = kDefaultQueueSize;
    // Frames are big: their queues stay short.
    if (kind == TQ_FRAMES)
        av_assert0(queue_size <= 2);
    return StageQueue::create(nb_streams, queue_size, kind);
}

// Appends one default element to an array of owned records; its index or
// AVERROR(ENOMEM).
template <typename T>
int append_new(std::vector<std::unique_ptr<T>>& v) {
    // The exception stops here because callers work with error codes. The records are held by
    // pointer, so they keep their address when the vector grows; the task pointer given to
    // pthread_create and the SchDemux* or SchDec* taken by callers depend on that. A failed
    // push_back leaves the vector as it was.
    try {
        v.push_back(std::make_unique<T>());
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    return static_cast<int>(v.size() - 1);
}

// Unlike append_new, the elements live in the vector itself. Growth can move them, so a pointer or
// reference to an element must not be kept across another append.
template <typename T>
int append_value(std::vector<T>& v, T value = T{}) {
    try {
        v.push_back(std::move(value));
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    return static_cast<int>(v.size() - 1);
}

// End-of-thread clean-up: closes the node's inputs and outputs so that its
// neighbours see the end, and updates the run state.
int task_cleanup(Scheduler* sch, NodeRef node) {
    int ret = 0;
    // Runs either at the end of task_wrapper on the node's own thread, or from task_stop for a
    // node whose thread never started. In both cases the neighbours depend on it to learn that
    // nothing more will come or be taken.
    switch (node.type) {
    case NODE_DEMUXER: {
        SchDemux* d = sch->demux[node.idx].get();
        for (DemuxStreamLinks& ds : d->streams) {
            // A null packet stands for the end of the stream. AVERROR_EOF only says that the
            // destinations had already finished, so it is not merged into the result.
            int err = deliver_to_dsts(sch, ds, nullptr, d->send_pkt.get(), 0);
            if (err != AVERROR_EOF)
                ret = err_merge(ret, err);
        }
        std::lock_guard<std::mutex> lk(sch->flow_lock);
        // Must be set before the update below, and under the same lock, so that throttling is
        // worked out again without this demuxer.
        d->exited = 1;
        throttle_update_locked(sch);
        break;
    }
    case NODE_MUXER: {
        SchMux* mux = sch->mux[node.idx].get();
        {
            // All streams are marked done before the single throttle update, so it sees the muxer
            // as wholly finished. The inner block releases flow_lock before end_lock is taken, so
            // the two are not held together here.
            std::lock_guard<std::mutex> lk(sch->flow_lock);
            for (unsigned i = 0; i < mux->streams.size(); i++) {
                mux->queue->consumer_done(i);
                mux->streams[i].source_done = 1;
            }
            throttle_update_locked(sch);
        }
        std::lock_guard<std::mutex> lk(sch->end_lock);
        cv_assert_named(sch->nb_mux_done < sch->nb_mux(), "sch->nb_mux_done < sch->nb_mux");
        // The count changes under end_lock, the lock wait_for_end holds while it compares the
        // count with nb_mux. The last muxer therefore cannot finish unnoticed between that
        // comparison and the start of the wait.
        sch->nb_mux_done++;
        sch->end_cond.notify_all();
        break;
    }
    case NODE_DECODER: {
        SchDec* dec = sch->dec[node.idx].get();
        dec->queue->consumer_done(0);
        // A demuxer waiting for this decoder's end time wakes with AVERROR_EOF.
        if (dec->end_ts_queue)
            av_thread_message_queue_set_err_recv(dec->end_ts_queue.get(), AVERROR_EOF);
        // Each output has its own list of destinations, so each is ended separately with a null
        // frame.
        for (DecOutputLinks& o : dec->outputs)
            ret = err_merge(ret, deliver_to_dsts(sch, o, nullptr, dec->send_frame.get()));
        break;
    }
    case NODE_ENCODER: {
        SchEnc* enc = sch->enc[node.idx].get();
        enc->queue->consumer_done(0);
        ret = deliver_to_dsts(sch, enc->links, nullptr, enc->send_pkt.get(), 0);
        break;
    }
    case NODE_FILTER_IN: {
        SchFilterGraph* fg = sch->filters[node.idx].get();
        // The bound is inclusive because the queue has one stream more than the graph has inputs:
        // the last one carries commands. A graph with 2 inputs closes streams 0, 1 and 2.
        for (unsigned i = 0; i <= fg->nb_inputs(); i++) fg->queue->consumer_done(i);
        for (const FilterOutputSlot& fo : fg->outputs) {
            int err;
            // link() lets a filter output feed only an encoder or a filter input, so the else
            // branch can take the destination for a filter input.
            if (fo.dst.type == NODE_ENCODER)
                err = send_to_enc(sch, sch->enc[fo.dst.idx].get(), nullptr);
            else
                err = close_filter_input(sch, sch->filters[fo.dst.idx].get(), fo.dst.idx_stream);
            ret = err_merge(ret, err);
        }
        std::lock_guard<std::mutex> lk(sch->flow_lock);
        fg->exited = 1;
        throttle_update_locked(sch);
        break;
    }
    default: cv_assert_named(0, "Invalid node type?");
    }
    return ret;
}

// Entry point of every node thread: runs the task function, then the clean-up, and hands the
// merged result to task_stop through pthread_join.
void* task_wrapper(void* arg) {
    NodeTask* task = static_cast<NodeTask*>(arg);
    Scheduler* sch = task->parent;

    // A pipeline thread may hold back the wake-ups it gives, as long as it
    // runs; the end of its task delivers them.
    hold_wakeups(true);
    int ret = task->func(task->func_arg);
    hold_wakeups(false);
    // AVERROR_EOF is a normal end.
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(task->func_arg, AV_LOG_ERROR, "Task finished with error: %s\n", cv_err2str(ret));

    // The clean-up runs even when the task failed, or neighbours could go on waiting for this
    // node. AVERROR_EOF is turned into 0 only after the merge, because the clean-up can yield it
    // as well.
    ret = err_merge(ret, task_cleanup(sch, task->node));
    if (ret == AVERROR_EOF)
        ret = 0;

    if (ret < 0) {
        {
            // wait_for_end reads the flag under the same lock. Setting it makes that function
            // return 1 although some muxers have not ended.
            std::lock_guard<std::mutex> lk(sch->end_lock);
            sch->failed = 1;
            sch->end_cond.notify_all();
        }
        av_log(task->func_arg, AV_LOG_ERROR, "Terminating thread with error: %s\n", cv_err2str(ret));
    } else {
        av_log(task->func_arg, AV_LOG_VERBOSE, "Terminating thread with success\n");
    }
    // The code travels inside the pointer value; going through intptr_t keeps its sign, and
    // task_stop casts it back the same way.
    return reinterpret_cast<void*>(static_cast<intptr_t>(ret));
}

// Joins the node's thread, or runs its clean-up when it never started.
int task_stop(Scheduler* sch, NodeTask* task) {
    // An unregistered filter graph has no queue any more, so its clean-up must not run either.
    if (!task->parent)
        return 0;
    // The clean-up is still needed here: nodes downstream may be running and waiting for an end
    // that no thread will send. For a muxer it also adds to nb_mux_done.
    if (!task->thread_running)
        return task_cleanup(sch, task->node);
    void* thread_ret = nullptr;
    int ret = pthread_join(task->thread, &thread_ret);
    av_assert0(ret == 0);
    task->thread_running = 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(thread_ret));
}

// Both callers, launch and muxer_stream_ready, hold mux_start_lock. This keeps the count of
// initialised muxers exact and lets only one thread at a time start muxers.
int mux_init(Scheduler* sch, SchMux* mux) {
    int ret = mux->init(mux->task.func_arg);
    if (ret < 0)
        return ret;
    sch->nb_mux_initialised++;

    // With no SDP wanted, each muxer starts as soon as its own streams are ready, without regard
    // to the others.
    if (!sch->have_sdp_path && !sch->sdp_when_all)
        return mux_start(sch, mux);

    // An SDP describes every output: wait until all muxers are ready.
    if (sch->nb_mux_initialised < sch->nb_mux())
        return 0;
    // Reached only by the last muxer to be initialised. With three muxers the first two return 0
    // above without being started; the third writes the SDP, and the loop below starts all three.
    // A null path is passed when none was set.
    ret = sch->sdp_writer ? sch->sdp_writer(sch->have_sdp_path ? sch->sdp_path.c_str() : nullptr) : AVERROR(ENOSYS);
    if (ret < 0) {
        av_log(sch, AV_LOG_ERROR, "Error writing the SDP.\n");
        return ret;
    }
    for (auto& m : sch->mux) {
        ret = mux_start(sch, m.get());
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Depth-first walk over the filter graphs, upstream through decoders and
// encoders: a graph met again on the current path closes a cycle.
int check_acyclic(Scheduler* sch) {
    const unsigned nb = sch->nb_filters();
    if (!nb)
        return 0;
    // Marks: 0 is not visited from this start, 1 is on the current path, 2 is finished. Only
    // meeting a 1 is a cycle; a graph marked 2 that is reached over a second branch is simply
    // walked again.
    std::vector<uint8_t> mark;
    std::vector<std::pair<unsigned, unsigned>> stack;
    try {
        mark.resize(nb);
        // The path cannot hold the same graph twice, so the stack never needs more than nb
        // entries. After this reserve the emplace_back below does not allocate, which is why it
        // stands outside the try block.
        stack.reserve(nb);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }

    for (unsigned start = 0; start < nb; start++) {
        std::fill(mark.begin(), mark.end(), 0);
        stack.clear();
        unsigned cur = start;
        unsigned in = 0;
        mark[cur] = 1;
        for (;;) {
            SchFilterGraph* fg = sch->filters[cur].get();
            if (in < fg->nb_inputs()) {
                NodeRef src = fg->inputs[in++].src;
                // Decoders and encoders have exactly one source, so they can be passed through
                // without a branch. check_and_prepare has already made sure that these sources are
                // set; an unset one would fail the assertion below.
                while (src.type == NODE_DECODER || src.type == NODE_ENCODER)
                    src = src.type == NODE_DECODER ? sch->dec[src.idx]->src : sch->enc[src.idx]->src;
                if (src.type == NODE_DEMUXER)
                    continue;
                cv_assert_named(src.type == NODE_FILTER_OUT, "Invalid source node type?");
                // Example: graph 0 reads from graph 1 and graph 1 from graph 0. Starting at 0,
                // mark[0] is 1 and (0, 1) is pushed; graph 1 becomes current, its source leads
                // back to graph 0, whose mark is still 1, and the launch fails with EINVAL.
                if (mark[src.idx] == 1) {
                    av_log(&sch->filters[start]->log, AV_LOG_ERROR, "Transcoding graph has a cycle\n");
                    return AVERROR(EINVAL);
                }
                // The input number was already advanced when the source was read, so coming back
                // to this graph continues with its next input.
                stack.emplace_back(cur, in);
                cur = src.idx;
                in = 0;
                mark[cur] = 1;
                continue;
            }
            // All inputs are done: the graph leaves the current path, and the walk returns to the
            // graph that reads from it, or ends if this was the start.
            mark[cur] = 2;
            if (stack.empty())
                break;
            cur = stack.back().first;
            in = stack.back().second;
            stack.pop_back();
        }
    }
    return 0;
}

// One flag per destination, all cleared. The size is taken from the links as they are now, so all
// linking must be complete before this runs.
int allocate_finished(DstLinks& links) {
    try {
        links.dst_finished.assign(links.dst.size(), 0);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Runs once per scheduler, from launch, when the graph is final. The tests for missing connections
// come first because check_acyclic follows the src fields without testing for unset ones.
int check_and_prepare(Scheduler* sch) {
    int ret;
    for (auto& d : sch->demux) {
        for (unsigned j = 0; j < d->streams.size(); j++) {
            if (d->streams[j].dst.empty()) {
                av_log(&d->log, AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", j);
                return AVERROR(EINVAL);
            }
            if ((ret = allocate_finished(d->streams[j])) < 0)
                return ret;
        }
    }
    for (auto& dec : sch->dec) {
        // This and the similar tests below rely on NODE_NONE being 0.
        if (!dec->src.type) {
            av_log(&dec->log, AV_LOG_ERROR, "Decoder not connected to a source\n");
            return AVERROR(EINVAL);
        }
        for (unsigned j = 0; j < dec->outputs.size(); j++) {
            if (dec->outputs[j].dst.empty()) {
                av_log(&dec->log, AV_LOG_ERROR, "Decoder output %u not connected to any sink\n", j);
                return AVERROR(EINVAL);
            }
            if ((ret = allocate_finished(dec->outputs[j])) < 0)
                return ret;
        }
    }
    for (auto& enc : sch->enc) {
        if (!enc->src.type) {
            av_log(&enc->log, AV_LOG_ERROR, "Encoder not connected to a source\n");
            return AVERROR(EINVAL);
        }
        if (enc->links.dst.empty()) {
            av_log(&enc->log, AV_LOG_ERROR, "Encoder not connected to any sink\n");
            return AVERROR(EINVAL);
        }
        if ((ret = allocate_finished(enc->links)) < 0)
            return ret;
    }
    for (auto& mux : sch->mux) {
        for (unsigned j = 0; j < mux->streams.size(); j++) {
            if (!mux->streams[j].src.type) {
                av_log(&mux->log, AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", j);
                return AVERROR(EINVAL);
            }
        }
        // Muxer queues are made only here because the number of streams is not known when the
        // muxer is registered. Decoders and encoders use one stream, and a filter graph is told
        // its inputs at registration, so their queues exist already.
        mux->queue = queue_alloc(static_cast<unsigned>(mux->streams.size()), mux->queue_size, TQ_PACKETS);
        if (!mux->queue)
            return AVERROR(ENOMEM);
    }
    // An unregistered graph has no inputs or outputs left and so passes both loops.
    for (unsigned i = 0; i < sch->nb_filters(); i++) {
        SchFilterGraph* fg = sch->filters[i].get();
        for (unsigned j = 0; j < fg->nb_inputs(); j++) {
            if (!fg->inputs[j].src.type) {
                av_log(&fg->log, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", j);
                return AVERROR(EINVAL);
            }
        }
        for (unsigned j = 0; j < fg->outputs.size(); j++) {
            if (!fg->outputs[j].dst.type) {
                av_log(&fg->log, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", i, j);
                return AVERROR(EINVAL);
            }
        }
    }
    return check_acyclic(sch);
}

// The slot lives inside the streams vector, so the pointer is good only until another stream is
// registered for this muxer.
MuxStreamSlot* mux_stream(Scheduler* sch, NodeRef ref) {
    cv_assert_named(ref.idx < sch->nb_mux(), "dst.idx < sch->nb_mux");
    SchMux* mux = sch->mux[ref.idx].get();
    cv_assert_named(ref.idx_stream < mux->streams.size(), "dst.idx_stream < mux->nb_streams");
    return &mux->streams[ref.idx_stream];
}

// Records src as the single source of dst; dst must be a kind src may feed.
void link_dst_source(Scheduler* sch, NodeRef src, NodeRef dst, bool to_mux, bool to_dec, bool to_enc, bool to_filter) {
    // The four flags say which destination kinds the source may feed; link() sets them for each
    // source kind. A destination that already has a source fails an assertion, and this keeps the
    // rule of one source per destination. Destination indexes are checked here, source indexes in
    // link().
    switch (dst.type) {
    case NODE_MUXER: {
        av_assert0(to_mux);
        MuxStreamSlot* ms = mux_stream(sch, dst);
        cv_assert_named(!ms->src.type, "!ms->src.type");
        ms->src = src;
        break;
    }
    case NODE_DECODER: {
        av_assert0(to_dec);
        cv_assert_named(dst.idx < sch->nb_dec(), "dst.idx < sch->nb_dec");
        SchDec* dec = sch->dec[dst.idx].get();
        cv_assert_named(!dec->src.type, "!dec->src.type");
        dec->src = src;
        break;
    }
    case NODE_ENCODER: {
        av_assert0(to_enc);
        cv_assert_named(dst.idx < sch->nb_enc(), "dst.idx < sch->nb_enc");
        SchEnc* enc = sch->enc[dst.idx].get();
        cv_assert_named(!enc->src.type, "!enc->src.type");
        enc->src = src;
        break;
    }
    case NODE_FILTER_IN: {
        av_assert0(to_filter);
        cv_assert_named(dst.idx < sch->nb_filters(), "dst.idx < sch->nb_filters");
        SchFilterGraph* fg = sch->filters[dst.idx].get();
        cv_assert_named(dst.idx_stream < fg->nb_inputs(), "dst.idx_stream < fg->nb_inputs");
        FilterInputSlot* fi = &fg->inputs[dst.idx_stream];
        cv_assert_named(!fi->src.type, "!fi->src.type");
        fi->src = src;
        break;
    }
    default: av_assert0(0);
    }
}

}  // namespace

void set_thread_name(const char* fmt, ...) {
    // Linux keeps 16 bytes for a thread name, the closing zero included. vsnprintf cuts longer
    // names and always terminates them.
    char name[16];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    prctl(PR_SET_NAME, name);
}

namespace sched_detail {

int task_start(NodeTask* task) {
    if (!task->parent)
        return 0;
    av_log(task->func_arg, AV_LOG_VERBOSE, "Starting thread...\n");
    // The new thread keeps using the task record, so the record must stay in place until task_stop
    // has joined the thread.
    int ret = pthread_create(&task->thread, nullptr, task_wrapper, task);
    // pthread functions return a positive error number and do not set errno, hence strerror(ret)
    // and AVERROR(ret).
    if (ret) {
        av_log(task->func_arg, AV_LOG_ERROR, "pthread_create() failed: %s\n", strerror(ret));
        return AVERROR(ret);
    }
    // Tells task_stop to join; without it the clean-up would run on the stopping thread while the
    // node's own thread is still working.
    task->thread_running = 1;
    return 0;
}

}  // namespace sched_detail

// ---- Run control ----------------------------------------------------------

SchedulerPtr scheduler_create() {
    try {
        auto sch = std::make_unique<Scheduler>();
        sch->av_class = &scheduler_class;
        return SchedulerPtr(sch.release());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void scheduler_destroy(Scheduler** psch) {
    // The caller's pointer is cleared at once, and the local owner frees the scheduler on return.
    // For one that was never launched, shut_down does nothing and only the freeing remains.
    std::unique_ptr<Scheduler> sch(*psch);
    *psch = nullptr;
    if (!sch)
        return;
    // The threads go first: they use every record. The records' owners
    // release the rest.
    (void)shut_down(sch.get(), nullptr);
}

int launch(Scheduler* sch) {
    // Checked first: preparing again would replace the queues and flags of
    // running nodes.
    cv_assert_named(sch->state == SCH_STATE_UNINIT, "sch->state == SCH_STATE_UNINIT");
    int ret = check_and_prepare(sch);
    if (ret < 0)
        return ret;

    // Set before anything starts because shut_down acts only in this state: a failure further down
    // could otherwise not stop the threads already running. From here on muxer_stream_ready also
    // initialises muxers itself.
    sch->state = SCH_STATE_ACTIVE;

    {
        std::lock_guard<std::mutex> lk(sch->mux_start_lock);
        for (auto& mux : sch->mux) {
            // Picks up the muxers whose streams all became ready during set-up. A muxer without
            // streams matches too (0 == 0), and this is its only chance, since no stream will ever
            // report ready for it. The others are initialised later through muxer_stream_ready.
            if (mux->nb_streams_ready == mux->streams.size()) {
                ret = mux_init(sch, mux.get());
                if (ret < 0)
                    break;
            }
        }
    }
    if (ret < 0)
        goto fail;

    // Threads start from the consuming end towards the demuxers, so data begins to flow only when
    // the nodes that take it have been started.
    for (auto& enc : sch->enc)
        if ((ret = task_start(&enc->task)) < 0)
            goto fail;
    for (auto& fg : sch->filters)
        if ((ret = task_start(&fg->task)) < 0)
            goto fail;
    for (auto& dec : sch->dec)
        if ((ret = task_start(&dec->task)) < 0)
            goto fail;
    for (auto& d : sch->demux) {
        if (d->streams.empty()) {
            // Never started: it must not be the one demuxer the throttling
            // keeps running.
            std::lock_guard<std::mutex> lk(sch->flow_lock);
            d->exited = 1;
            continue;
        }
        if ((ret = task_start(&d->task)) < 0)
            goto fail;
    }

    {
        // The throttling state is worked out once all demuxers are either started or marked as
        // exited.
        std::lock_guard<std::mutex> lk(sch->flow_lock);
        throttle_update_locked(sch);
    }
    return 0;

// The first error is the one returned; the result of shutting down is dropped. The state is then
// SCH_STATE_HALTED, so the same scheduler cannot be launched again.
fail:
    (void)shut_down(sch, nullptr);
    return ret;
}

int wait_for_end(Scheduler* sch, int64_t timeout_us, int64_t* transcode_ts) {
    int ret;
    {
        // av_gettime() counts microseconds of wall-clock time since the Unix epoch, which matches
        // the system_clock time point built from it below.
        const int64_t deadline = av_gettime() + timeout_us;
        std::unique_lock<std::mutex> lk(sch->end_lock);
        // One wait only: a spurious wake-up just ends this period early.
        if (sch->nb_mux_done < sch->nb_mux())
            sch->end_cond.wait_until(lk, std::chrono::system_clock::time_point(std::chrono::microseconds(deadline)));
        // Also 1 at once for a scheduler without muxers, where both counts are 0.
        ret = sch->nb_mux_done == sch->nb_mux() || sch->failed;
    }
    if (transcode_ts)
        *transcode_ts = sch->output_ts.load();
    return ret;
}

int shut_down(Scheduler* sch, int64_t* finish_ts) {
    // An early return leaves *finish_ts untouched, so a caller that may get here in another state
    // must give it a value beforehand.
    if (sch->state != SCH_STATE_ACTIVE)
        return 0;
    // Comes before the gates and queues are changed, so that a node thread which runs on because
    // of those changes already finds the stop request.
    sch->stopping = 1;

    {
        std::lock_guard<std::mutex> lk(sch->flow_lock);
        for (auto& fg : sch->filters) gate_set(fg->gate, 1);
        for (auto& d : sch->demux) {
            gate_set(d->gate, 1);
            demux_queue_throttle(sch, d.get(), 0);
        }
    }

    int ret = 0;
    // The order follows the data. If a decoder's thread never started, its task_stop runs the
    // clean-up that sends the end to its encoder; joining that encoder first could wait for an end
    // not yet sent. Every node is stopped even after an error, and the results are merged.
    for (auto& d : sch->demux) ret = err_merge(ret, task_stop(sch, &d->task));
    for (auto& dec : sch->dec) ret = err_merge(ret, task_stop(sch, &dec->task));
    for (auto& fg : sch->filters) ret = err_merge(ret, task_stop(sch, &fg->task));
    for (auto& enc : sch->enc) ret = err_merge(ret, task_stop(sch, &enc->task));
    for (auto& mux : sch->mux) ret = err_merge(ret, task_stop(sch, &mux->task));

    if (finish_ts) {
        // Computed after the joins, when the end times no longer change. Streams without an end
        // time are skipped: AV_NOPTS_VALUE, 4000000 and 3500000 give 4000000. If none has one, the
        // result is AV_NOPTS_VALUE.
        int64_t max_end = AV_NOPTS_VALUE;
        std::lock_guard<std::mutex> lk(sch->flow_lock);
        for (auto& mux : sch->mux)
            for (const MuxStreamSlot& ms : mux->streams)
                if (ms.end_ts != AV_NOPTS_VALUE && (max_end == AV_NOPTS_VALUE || ms.end_ts > max_end))
                    max_end = ms.end_ts;
        *finish_ts = max_end;
    }

    // Makes a second call return 0 at once, such as the one scheduler_destroy makes after an
    // explicit shutdown.
    sch->state = SCH_STATE_HALTED;
    return ret;
}

// ---- Building -------------------------------------------------------------

int register_demuxer(Scheduler* sch, TaskFunc func, void* ctx) {
    // As in the other register functions, a failure after this point leaves the new record in the
    // array, and it is freed with the scheduler. The caller gets an error instead of an index and
    // should give up the set-up.
    const int idx = append_new(sch->demux);
    if (idx < 0)
        return idx;
    SchDemux* d = sch->demux[idx].get();
    d->log.av_class = &sch_demux_class;
    d->log.parent = ctx;
    task_init(sch, &d->task, NODE_DEMUXER, idx, func, ctx);
    // task_cleanup uses this packet to deliver the end of each stream, so it must exist even if
    // the thread never starts.
    d->send_pkt = make_packet();
    if (!d->send_pkt)
        return AVERROR(ENOMEM);
    return idx;
}

int register_demuxer_stream(Scheduler* sch, unsigned demux_idx) {
    cv_assert_named(demux_idx < sch->nb_demux(), "demux_idx < sch->nb_demux");
    return append_value(sch->demux[demux_idx]->streams);
}

int register_decoder(Scheduler* sch, TaskFunc func, void* ctx, int send_end_ts) {
    const int idx = append_new(sch->dec);
    if (idx < 0)
        return idx;
    SchDec* dec = sch->dec[idx].get();
    dec->log.av_class = &sch_dec_class;
    dec->log.parent = ctx;
    task_init(sch, &dec->task, NODE_DECODER, idx, func, ctx);
    dec->send_frame = make_frame();
    if (!dec->send_frame)
        return AVERROR(ENOMEM);
    // Every decoder gets output 0 here, the one node_decoder() refers to by default. Calls to
    // register_decoder_output from outside therefore return 1, 2 and so on.
    int ret = register_decoder_output(sch, idx);
    if (ret < 0)
        return ret;
    dec->queue = queue_alloc(1, 0, TQ_PACKETS);
    if (!dec->queue)
        return AVERROR(ENOMEM);
    if (send_end_ts) {
        AVThreadMessageQueue* q = nullptr;
        // Room for a single end time. The queue exists only when send_end_ts was asked for, so its
        // users must test for null, as task_cleanup does.
        ret = av_thread_message_queue_alloc(&q, 1, sizeof(DecEndTs));
        if (ret < 0)
            return ret;
        dec->end_ts_queue.reset(q);
    }
    return idx;
}

int register_decoder_output(Scheduler* sch, unsigned dec_idx) {
    cv_assert_named(dec_idx < sch->nb_dec(), "dec_idx < sch->nb_dec");
    return append_value(sch->dec[dec_idx]->outputs);
}

int register_filter_graph(Scheduler* sch, unsigned nb_inputs, unsigned nb_outputs, TaskFunc func, void* ctx) {
    const int idx = append_new(sch->filters);
    if (idx < 0)
        return idx;
    SchFilterGraph* fg = sch->filters[idx].get();
    fg->log.av_class = &sch_fg_class;
    fg->log.parent = ctx;
    // NODE_FILTER_IN stands for the graph as a whole in its task; NODE_FILTER_OUT appears only in
    // links.
    task_init(sch, &fg->task, NODE_FILTER_IN, idx, func, ctx);
    try {
        fg->inputs.resize(nb_inputs);
        fg->outputs.resize(nb_outputs);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    // Streams 0 to nb_inputs - 1 belong to the inputs, and the extra stream nb_inputs carries
    // commands. Even a graph without inputs thus has a queue with one stream.
    fg->queue = queue_alloc(nb_inputs + 1, 0, TQ_FRAMES);
    if (!fg->queue)
        return AVERROR(ENOMEM);
    return idx;
}

void unregister_filter_graph(Scheduler* sch, unsigned fg_idx) {
    cv_assert_named(fg_idx < sch->nb_filters(), "fg_idx < sch->nb_filters");
    SchFilterGraph* fg = sch->filters[fg_idx].get();
    av_assert0(!fg->task.thread_running);
    // Clearing the task resets its parent, so launch and shut_down pass over the graph. The record
    // itself stays in the array, since removing it would shift the indexes held by links to later
    // graphs.
    fg->task = NodeTask{};
    fg->queue.reset();
    fg->inputs.clear();
    fg->outputs.clear();
    // Marks the graph as ended for the throttling, as task_cleanup would have done.
    fg->exited = 1;
}

int register_encoder(Scheduler* sch, TaskFunc func, void* ctx, EncOpenFunc open) {
    const int idx = append_new(sch->enc);
    if (idx < 0)
        return idx;
    SchEnc* enc = sch->enc[idx].get();
    enc->log.av_class = &sch_enc_class;
    enc->log.parent = ctx;
    task_init(sch, &enc->task, NODE_ENCODER, idx, func, ctx);
    enc->open_cb = open;
    enc->send_pkt = make_packet();
    if (!enc->send_pkt)
        return AVERROR(ENOMEM);
    enc->queue = queue_alloc(1, 0, TQ_FRAMES);
    if (!enc->queue)
        return AVERROR(ENOMEM);
    return idx;
}

int register_muxer(Scheduler* sch, TaskFunc func, MuxInitFunc init, void* ctx, int sdp_auto, unsigned queue_size) {
    const int idx = append_new(sch->mux);
    if (idx < 0)
        return idx;
    SchMux* mux = sch->mux[idx].get();
    mux->log.av_class = &sch_mux_class;
    mux->log.parent = ctx;
    task_init(sch, &mux->task, NODE_MUXER, idx, func, ctx);
    mux->init = init;
    // Only stored here; check_and_prepare creates the queue once the streams are known.
    mux->queue_size = queue_size;
    // A single muxer registered with sdp_auto 0 switches this off for good: the values 1, 0, 1
    // leave it at 0. An SDP is then written only if a path has been set.
    sch->sdp_when_all &= !!sdp_auto;
    return idx;
}

int register_muxer_stream(Scheduler* sch, unsigned mux_idx) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    // Built apart and moved in at the end, so a failed allocation leaves no half-made stream in
    // the muxer.
    MuxStreamSlot ms;
    ms.pre_mux.packets = ObjFifo::alloc_packets();
    if (!ms.pre_mux.packets)
        return AVERROR(ENOMEM);
    ms.pre_mux.capacity = kPreMuxInitialPackets;
    return append_value(mux->streams, std::move(ms));
}

int register_sync_group(Scheduler* sch, int64_t buf_duration_us, void* logctx) {
    const int idx = append_new(sch->sq_enc);
    if (idx < 0)
        return idx;
    EncSyncGroup* g = sch->sq_enc[idx].get();
    g->sq = StreamSyncQueue::create(SYNC_QUEUE_FRAMES, buf_duration_us, logctx);
    g->frame = make_frame();
    if (!g->sq || !g->frame)
        return AVERROR(ENOMEM);
    return idx;
}

int join_sync_group(Scheduler* sch, unsigned sq_idx, unsigned enc_idx, int limiting, int64_t max_frames) {
    cv_assert_named(sq_idx < sch->sq_enc.size(), "sq_idx < sch->nb_sq_enc");
    cv_assert_named(enc_idx < sch->nb_enc(), "enc_idx < sch->nb_enc");
    EncSyncGroup* g = sch->sq_enc[sq_idx].get();
    SchEnc* enc = sch->enc[enc_idx].get();
    // Each call adds one entry here and one stream to the sync queue below, so the two lists grow
    // in step and in the same order.
    int ret = append_value(g->enc_idx, enc_idx);
    if (ret < 0)
        return ret;
    ret = g->sq->add_stream(limiting);
    if (ret < 0)
        return ret;
    // The pair locates the encoder: first the group, then its stream within that group's sync
    // queue.
    enc->sq_idx[0] = static_cast<int>(sq_idx);
    enc->sq_idx[1] = ret;
    if (max_frames != INT64_MAX)
        g->sq->limit_frames(static_cast<unsigned>(ret), static_cast<uint64_t>(max_frames));
    return 0;
}

int link(Scheduler* sch, NodeRef src, NodeRef dst) {
    // Each case checks the source, lets link_dst_source check the destination and record its
    // source, then adds the destination on the source side. Both directions are needed: data
    // follows dst, while the launch checks follow src.
    switch (src.type) {
    case NODE_DEMUXER: {
        cv_assert_named(src.idx < sch->nb_demux(), "src.idx < sch->nb_demux");
        SchDemux* d = sch->demux[src.idx].get();
        cv_assert_named(src.idx_stream < d->streams.size(), "src.idx_stream < d->nb_streams");
        link_dst_source(sch, src, dst, true, true, false, false);
        // append_value returns an index, which may be above 0; it is reduced to 0 to keep the
        // documented result.
        return append_value(d->streams[src.idx_stream].dst, dst) < 0 ? AVERROR(ENOMEM) : 0;
    }
    case NODE_DECODER: {
        cv_assert_named(src.idx < sch->nb_dec(), "src.idx < sch->nb_dec");
        SchDec* dec = sch->dec[src.idx].get();
        cv_assert_named(src.idx_stream < dec->outputs.size(), "src.idx_stream < dec->nb_outputs");
        link_dst_source(sch, src, dst, false, false, true, true);
        return append_value(dec->outputs[src.idx_stream].dst, dst) < 0 ? AVERROR(ENOMEM) : 0;
    }
    case NODE_FILTER_OUT: {
        cv_assert_named(src.idx < sch->nb_filters(), "src.idx < sch->nb_filters");
        SchFilterGraph* fg = sch->filters[src.idx].get();
        cv_assert_named(src.idx_stream < fg->outputs.size(), "src.idx_stream < fg->nb_outputs");
        FilterOutputSlot* fo = &fg->outputs[src.idx_stream];
        // A filter output holds a single destination instead of a list, so a second link is
        // refused here. Nothing has to be allocated, and this case cannot run out of memory.
        cv_assert_named(!fo->dst.type, "!fo->dst.type");
        link_dst_source(sch, src, dst, false, false, true, true);
        fo->dst = dst;
        return 0;
    }
    case NODE_ENCODER: {
        cv_assert_named(src.idx < sch->nb_enc(), "src.idx < sch->nb_enc");
        SchEnc* enc = sch->enc[src.idx].get();
        // An encoder has one output, so src.idx_stream is not looked at. Several destinations may
        // share that output.
        link_dst_source(sch, src, dst, true, true, false, false);
        return append_value(enc->links.dst, dst) < 0 ? AVERROR(ENOMEM) : 0;
    }
    default: av_assert0(0);
    }
    return AVERROR_BUG;
}

void set_premux_limits(Scheduler* sch, unsigned mux_idx, unsigned stream_idx, size_t data_threshold,
                       unsigned max_packets) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    cv_assert_named(stream_idx < mux->streams.size(), "stream_idx < mux->nb_streams");
    mux->streams[stream_idx].pre_mux.data_threshold = data_threshold;
    mux->streams[stream_idx].pre_mux.max_packets = max_packets;
}

int muxer_stream_ready(Scheduler* sch, unsigned mux_idx, unsigned stream_idx) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    cv_assert_named(stream_idx < mux->streams.size(), "stream_idx < mux->nb_streams");

    // Counting and initialising under one lock means that exactly one caller sees the last stream
    // become ready, even when streams report from different threads.
    std::lock_guard<std::mutex> lk(sch->mux_start_lock);
    // Each stream may report only once. With 3 streams the third call starts the initialisation,
    // and a fourth would fail this assertion.
    cv_assert_named(mux->nb_streams_ready < mux->streams.size(), "mux->nb_streams_ready < mux->nb_streams");
    // Before launch, launch itself initialises the muxers that are ready.
    if (++mux->nb_streams_ready == mux->streams.size() && sch->state != SCH_STATE_UNINIT)
        return mux_init(sch, mux);
    return 0;
}

int add_heartbeat_target(Scheduler* sch, unsigned mux_idx, unsigned stream_idx, unsigned dec_idx) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    cv_assert_named(stream_idx < mux->streams.size(), "stream_idx < mux->nb_streams");
    cv_assert_named(dec_idx < sch->nb_dec(), "dec_idx < sch->nb_dec");
    if (append_value(mux->streams[stream_idx].heartbeat_targets, dec_idx) < 0)
        return AVERROR(ENOMEM);
    // One packet serves all streams of the muxer; it is allocated with the first target and reused
    // for later ones.
    if (!mux->heartbeat_pkt) {
        mux->heartbeat_pkt = make_packet();
        if (!mux->heartbeat_pkt)
            return AVERROR(ENOMEM);
    }
    return 0;
}

int set_sdp_path(Scheduler* sch, const char* path) {
    try {
        sch->sdp_path = path ? path : "";
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    // A separate flag is needed because a std::string cannot hold null; mux_init uses it to choose
    // between the path and a null pointer. If the copy fails, the flag keeps its former value.
    sch->have_sdp_path = path != nullptr;
    return 0;
}

// mux_init reads the writer when the last muxer is initialised, which can happen inside launch, so
// it has to be set before that.
void set_sdp_writer(Scheduler* sch, SdpWriteFunc writer) { sch->sdp_writer = writer; }

}  // namespace cv
