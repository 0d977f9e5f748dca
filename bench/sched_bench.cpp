// Scheduling throughput: StageQueue put/take between two threads, and a
// five-stage pipeline (demuxer, decoder, filter graph, encoder, muxer)
// moving 1,000,000 small packets through the Scheduler. Both are compared
// with a plain bounded mutex+deque queue written here, which allocates a
// packet or frame per item as a straightforward implementation would.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_sched.h"
#include "cvtools/thread_queue.h"

namespace {

// SCHED_BENCH_PACKETS changes the pipeline length for quick comparisons.
const int64_t kPipelinePackets = getenv("SCHED_BENCH_PACKETS") ? atoll(getenv("SCHED_BENCH_PACKETS")) : 1'000'000;
// The demuxer stages copy an int64_t counter into the payload, so this must stay at 8 or more.
constexpr int kPayload = 16;

// ---- the baseline queue -------------------------------------------------------

template <typename Ptr>
class DequeQueue {
  public:
    // The capacity must be at least 1: with 0 the condition in put() could not become true and the
    // first producer would wait for ever.
    explicit DequeQueue(size_t cap) : cap_(cap) {}
    void put(Ptr item) {
        std::unique_lock<std::mutex> lk(m_);
        // A full queue blocks the producer, and finish() does not wake it. The consumer therefore
        // has to keep taking until it gets null, or joining the producer would hang.
        not_full_.wait(lk, [&] { return q_.size() < cap_; });
        q_.push_back(std::move(item));
        not_empty_.notify_all();
    }
    // Null at the end.
    Ptr take() {
        std::unique_lock<std::mutex> lk(m_);
        // Tests for items as well as the end mark, so what is still queued when finish() is called
        // gets delivered. After three puts and finish(), three takes return items and the fourth
        // returns null.
        not_empty_.wait(lk, [&] { return !q_.empty() || done_; });
        if (q_.empty())
            return nullptr;
        Ptr item = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_all();
        return item;
    }
    // Called by the producer after its last put. The flag is set under the lock so that a consumer
    // between testing its condition and going to sleep cannot miss the wake-up.
    void finish() {
        std::lock_guard<std::mutex> lk(m_);
        done_ = true;
        not_empty_.notify_all();
    }

  private:
    // Guards q_ and done_; cap_ is not changed after construction.
    std::mutex m_;
    std::condition_variable not_full_, not_empty_;
    std::deque<Ptr> q_;
    size_t cap_;
    bool done_ = false;
};

// ---- StageQueue put/take between two threads ---------------------------------------

void BM_StageQueuePutTake(benchmark::State& state) {
    // The first argument is the queue's capacity, the second the number of items per iteration.
    const auto cap = static_cast<unsigned>(state.range(0));
    const int64_t n = state.range(1);
    uint64_t pool = 0;
    for (auto _ : state) {
        cv::StageQueuePtr tq = cv::StageQueue::create(1, cap, cv::TQ_PACKETS);
        std::thread producer([&] {
            // One packet serves for all the items and carries only a pts, so the loop measures the
            // hand-over and not payload allocation.
            cv::PacketPtr pkt = cv::make_packet();
            for (int64_t i = 0; i < n; i++) {
                pkt->pts = i;
                if (tq->put(0, pkt.get()) < 0)
                    return;
            }
            // Marks the end of stream 0, which is what lets the take loop below finish.
            tq->producer_done(0);
        });
        cv::PacketPtr out = cv::make_packet();
        int s = -1;
        int64_t got = 0;
        while (tq->take(&s, out.get()) == 0) got++;
        // The lambda holds references to locals of this iteration, so the thread has to end before
        // they go out of scope.
        producer.join();
        if (got != n)
            state.SkipWithError("lost items");
        // Overwritten in each iteration, so the counter reports the last queue's figure and not a
        // sum.
        pool = tq->pool_allocations();
    }
    state.SetItemsProcessed(state.iterations() * n);
    // Blank packets ever allocated by the queue's pool: bounded by the
    // capacity, whatever the number of items.
    state.counters["pool_allocations"] = static_cast<double>(pool);
}
// Real time is used because the work is shared by two threads, and the main thread's CPU time
// would leave out the producer.
BENCHMARK(BM_StageQueuePutTake)->Args({2, 200000})->Args({8, 200000})->Args({64, 200000})->UseRealTime();

void BM_DequePutTake(benchmark::State& state) {
    const auto cap = static_cast<size_t>(state.range(0));
    const int64_t n = state.range(1);
    for (auto _ : state) {
        DequeQueue<cv::PacketPtr> q(cap);
        std::thread producer([&] {
            for (int64_t i = 0; i < n; i++) {
                // A new packet per item, owned by the queue after the put and freed by the
                // consumer loop as soon as it has been counted. This allocation is part of what is
                // compared.
                cv::PacketPtr pkt = cv::make_packet();
                pkt->pts = i;
                q.put(std::move(pkt));
            }
            q.finish();
        });
        int64_t got = 0;
        while (q.take()) got++;
        producer.join();
        if (got != n)
            state.SkipWithError("lost items");
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DequePutTake)->Args({2, 200000})->Args({8, 200000})->Args({64, 200000})->UseRealTime();

// ---- five-stage pipeline through the Scheduler ----------------------------------------

const AVClass bench_class = cv::make_log_class("bench");

// The argument handed to each stage function. The benchmark fills in sch and idx before launch;
// count belongs to the stage's own thread while it runs.
struct Stage {
    const AVClass* cls = &bench_class;
    cv::Scheduler* sch = nullptr;
    unsigned idx = 0;
    int64_t count = 0;
};

int bench_demux(void* arg) {
    auto* c = static_cast<Stage*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    for (int64_t i = 0; i < kPipelinePackets; i++) {
        if (av_new_packet(pkt.get(), kPayload) < 0)
            return AVERROR(ENOMEM);
        // Uses the first 8 of the 16 payload bytes.
        memcpy(pkt->data, &i, sizeof(i));
        pkt->pts = pkt->dts = i;
        pkt->duration = 1;
        // With a duration of 1 in units of 1/1000 s, packet i covers one millisecond: packet 2500
        // starts at 2.5 s.
        pkt->time_base = AVRational{1, 1000};
        int ret = cv::demuxer_put(c->sch, c->idx, pkt.get(), 0);
        // AVERROR_EXIT means the pipeline is stopping, which is a normal end for this stage; other
        // errors are passed on.
        if (ret < 0)
            return ret == AVERROR_EXIT ? 0 : ret;
    }
    return 0;
}

// Decodes nothing: it copies the timing of each packet to a frame without data, so that the
// scheduler's own cost dominates.
int bench_dec(void* arg) {
    auto* c = static_cast<Stage*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    while (cv::decoder_take(c->sch, c->idx, pkt.get()) == 0) {
        frame->pts = pkt->pts;
        frame->pkt_duration = pkt->duration;
        frame->time_base = pkt->time_base;
        // The timing has been copied by now, and the packet must be empty before the next take
        // reuses it.
        av_packet_unref(pkt.get());
        if (cv::decoder_put(c->sch, c->idx, 0, frame.get()) < 0)
            break;
        c->count++;
    }
    return 0;
}

// Sends the same frame on untouched. A negative result from either side ends the stage without
// reporting an error.
int bench_fg(void* arg) {
    auto* c = static_cast<Stage*>(arg);
    cv::FramePtr frame = cv::make_frame();
    for (;;) {
        unsigned in = 0;
        if (cv::filter_take(c->sch, c->idx, &in, frame.get()) < 0)
            break;
        if (cv::filter_put(c->sch, c->idx, 0, frame.get()) < 0)
            break;
        c->count++;
    }
    return 0;
}

int bench_enc(void* arg) {
    auto* c = static_cast<Stage*>(arg);
    cv::FramePtr frame = cv::make_frame();
    cv::PacketPtr pkt = cv::make_packet();
    while (cv::encoder_take(c->sch, c->idx, frame.get()) == 0) {
        // The timing has to be read before the unref below, which resets the frame's fields to
        // their defaults.
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = frame->pkt_duration;
        pkt->time_base = frame->time_base;
        av_frame_unref(frame.get());
        if (cv::encoder_put(c->sch, c->idx, pkt.get()) < 0)
            break;
        c->count++;
    }
    return 0;
}

int bench_mux_init(void*) { return 0; }

int bench_mux(void* arg) {
    auto* c = static_cast<Stage*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    for (;;) {
        int ret = cv::muxer_take(c->sch, c->idx, pkt.get());
        // The muxer as a whole has ended only when EOF comes with a negative stream index. EOF for
        // a single stream has an index of 0 or more and falls to the check below, which goes on
        // taking.
        if (ret == AVERROR_EOF && pkt->stream_index < 0)
            break;
        if (ret < 0)
            continue;
        av_packet_unref(pkt.get());
        // Counts the packets that came through all five stages; the benchmark compares this with
        // the number sent.
        c->count++;
    }
    return 0;
}

void BM_SchedulerFiveStages(benchmark::State& state) {
    av_log_set_level(AV_LOG_ERROR);
    for (auto _ : state) {
        cv::SchedulerPtr sch = cv::scheduler_create();
        Stage d, dec, fg, enc, mux;
        for (Stage* s : {&d, &dec, &fg, &enc, &mux}) s->sch = sch.get();
        // Registration yields the indices that the links below are built from, so all nodes are
        // registered first, then linked, then launched.
        d.idx = cv::register_demuxer(sch.get(), bench_demux, &d);
        (void)cv::register_demuxer_stream(sch.get(), d.idx);
        dec.idx = cv::register_decoder(sch.get(), bench_dec, &dec, 0);
        fg.idx = cv::register_filter_graph(sch.get(), 1, 1, bench_fg, &fg);
        enc.idx = cv::register_encoder(sch.get(), bench_enc, &enc, nullptr);
        mux.idx = cv::register_muxer(sch.get(), bench_mux, bench_mux_init, &mux, 0, 0);
        (void)cv::register_muxer_stream(sch.get(), mux.idx);
        (void)cv::link(sch.get(), cv::node_demux_stream(d.idx, 0), cv::node_decoder(dec.idx));
        (void)cv::link(sch.get(), cv::node_decoder(dec.idx), cv::node_filter_in(fg.idx, 0));
        (void)cv::link(sch.get(), cv::node_filter_out(fg.idx, 0), cv::node_encoder(enc.idx));
        (void)cv::link(sch.get(), cv::node_encoder(enc.idx), cv::node_mux_stream(mux.idx, 0));
        cv::set_premux_limits(sch.get(), mux.idx, 0, 1 << 20, 1024);
        (void)cv::muxer_stream_ready(sch.get(), mux.idx, 0);
        if (cv::launch(sch.get()) < 0) {
            state.SkipWithError("launch failed");
            return;
        }
        // The body is empty because the waiting happens inside the call, which is repeated until
        // it reports the end.
        while (!cv::wait_for_end(sch.get(), 100000, nullptr)) {
        }
        // The order of the operands matters: mux.count is written by the muxer's thread, so it is
        // read after shut_down has returned.
        if (cv::shut_down(sch.get(), nullptr) < 0 || mux.count != kPipelinePackets)
            state.SkipWithError("pipeline lost items");
    }
    state.SetItemsProcessed(state.iterations() * kPipelinePackets);
}
// A single iteration is enough, as it already moves the whole packet count through the pipeline.
BENCHMARK(BM_SchedulerFiveStages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same five stages over plain mutex+deque queues of capacity 2, each
// item a newly allocated packet or frame.
void BM_DequeFiveStages(benchmark::State& state) {
    for (auto _ : state) {
        // Each queue is named after the stage that reads it. Four threads run the first stages and
        // the benchmark's own thread acts as the muxer, which makes five.
        DequeQueue<cv::PacketPtr> q_dec(2), q_mux(2);
        DequeQueue<cv::FramePtr> q_fg(2), q_enc(2);
        int64_t muxed = 0;
        std::thread demux([&] {
            for (int64_t i = 0; i < kPipelinePackets; i++) {
                cv::PacketPtr pkt = cv::make_packet();
                if (av_new_packet(pkt.get(), kPayload) < 0)
                    break;
                memcpy(pkt->data, &i, sizeof(i));
                pkt->pts = pkt->dts = i;
                pkt->duration = 1;
                q_dec.put(std::move(pkt));
            }
            // The end travels down the chain: each stage finishes the next queue once its own take
            // returns null.
            q_dec.finish();
        });
        std::thread dec([&] {
            while (cv::PacketPtr pkt = q_dec.take()) {
                cv::FramePtr f = cv::make_frame();
                f->pts = pkt->pts;
                f->pkt_duration = pkt->duration;
                q_fg.put(std::move(f));
            }
            q_fg.finish();
        });
        std::thread fg([&] {
            while (cv::FramePtr f = q_fg.take()) q_enc.put(std::move(f));
            q_enc.finish();
        });
        std::thread enc([&] {
            while (cv::FramePtr f = q_enc.take()) {
                cv::PacketPtr pkt = cv::make_packet();
                pkt->pts = pkt->dts = f->pts;
                pkt->duration = f->pkt_duration;
                q_mux.put(std::move(pkt));
            }
            q_mux.finish();
        });
        while (cv::PacketPtr pkt = q_mux.take()) muxed++;
        // q_mux has returned null by now, so all four loops are over. The joins must still precede
        // the end of the scope, since the threads refer to the queues.
        for (std::thread* t : {&demux, &dec, &fg, &enc}) t->join();
        if (muxed != kPipelinePackets)
            state.SkipWithError("lost items");
    }
    state.SetItemsProcessed(state.iterations() * kPipelinePackets);
}
BENCHMARK(BM_DequeFiveStages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
