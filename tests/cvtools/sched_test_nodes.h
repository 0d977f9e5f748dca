// Test stand-ins for the pipeline stages: demuxers, decoders, filter graphs,
// encoders and muxers that move numbered packets and frames through the
// Scheduler, and a small builder for pipelines made of them.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_sched.h"
#include "cvtools/thread_queue.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace schedtest {

// Payloads are shared between threads through the media library's reference
// counts, whose atomics the thread sanitizer cannot see (the library is not
// instrumented). A reader therefore publishes its read on the buffer, and
// the last owner takes that in before the buffer is freed.
inline void published_read(const void* buffer_start) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(buffer_start));
#else
    (void)buffer_start;
#endif
}
inline void before_free(const void* buffer_start) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(buffer_start));
#else
    (void)buffer_start;
#endif
}

// Buffers made by the test nodes count themselves, so a test can tell that
// every packet and frame was released.
inline std::atomic<int64_t> g_live_buffers{0};

inline void counted_free(void*, uint8_t* data) {
    before_free(data);
    av_free(data);
    g_live_buffers--;
}

inline AVBufferRef* counted_buffer(size_t size) {
    auto* data = static_cast<uint8_t*>(av_mallocz(size + 64));
    if (!data)
        return nullptr;
    AVBufferRef* buf = av_buffer_create(data, size, counted_free, nullptr, 0);
    if (!buf) {
        av_free(data);
        return nullptr;
    }
    g_live_buffers++;
    return buf;
}

// Fails the test when packets or frames made by the test nodes are still
// alive at the end of its scope: declared before the Pipeline, it checks
// after the scheduler and the node contexts are gone.
class LeakCheck {
  public:
    LeakCheck() : live_at_start_(g_live_buffers.load()) {}
    LeakCheck(const LeakCheck&) = delete;
    LeakCheck& operator=(const LeakCheck&) = delete;
    ~LeakCheck() { EXPECT_EQ(g_live_buffers.load(), live_at_start_) << "packets or frames left alive"; }

  private:
    const int64_t live_at_start_;
};

// The fixture of the scheduler tests: every packet and frame the test made
// was released by its teardown.
class LeakCheckedTest : public ::testing::Test {
  protected:
    void TearDown() override { leaks_.reset(); }

  private:
    std::unique_ptr<LeakCheck> leaks_ = std::make_unique<LeakCheck>();
};

inline const AVClass test_node_class = cv::make_log_class("TestNode");

constexpr int kSampleRate = 1000;
constexpr int kPayload = 16;

// The number carried by a payload that starts at data within buf.
inline int64_t number_of(const AVBufferRef* buf, const uint8_t* data) {
    int64_t n;
    memcpy(&n, data, sizeof(n));
    published_read(buf->data);
    return n;
}

// Fills pkt with packet number n of a stream whose packets last dur in tb.
inline int make_packet(AVPacket* pkt, int stream, int64_t n, int64_t dur, AVRational tb) {
    pkt->buf = counted_buffer(kPayload);
    if (!pkt->buf)
        return AVERROR(ENOMEM);
    pkt->data = pkt->buf->data;
    pkt->size = kPayload;
    memcpy(pkt->data, &n, sizeof(n));
    pkt->stream_index = stream;
    pkt->pts = pkt->dts = n * dur;
    pkt->duration = dur;
    pkt->time_base = tb;
    return 0;
}

// Mono s16 audio of nb_samples at kSampleRate carrying number n.
inline int make_frame(AVFrame* f, int64_t n, int64_t pts, int nb_samples) {
    f->format = AV_SAMPLE_FMT_S16;
    f->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    f->sample_rate = kSampleRate;
    f->nb_samples = nb_samples;
    f->time_base = AVRational{1, kSampleRate};
    f->pts = pts;
    f->pkt_duration = nb_samples;
    const size_t size = std::max<size_t>(sizeof(int64_t), 2u * nb_samples);
    f->buf[0] = counted_buffer(size);
    if (!f->buf[0])
        return AVERROR(ENOMEM);
    f->data[0] = f->buf[0]->data;
    f->extended_data = f->data;
    f->linesize[0] = static_cast<int>(size);
    memcpy(f->data[0], &n, sizeof(n));
    return 0;
}

class Pipeline;

// Common head of every test node context (a logging context).
struct NodeCtx {
    const AVClass* cls = &test_node_class;
    Pipeline* pl = nullptr;
    unsigned idx = 0;
    int fail_with = 0;        // return this error ...
    int64_t fail_after = -1;  // ... after that many items (-1: never)
    int64_t stop_after = -1;  // stop taking after that many items (-1: never)
};

struct DemuxCtx : NodeCtx {
    unsigned nb_streams = 1;
    int64_t nb_packets = 100;        // per stream; -1: until told to stop
    std::vector<int64_t> durations;  // per stream, in tb
    std::vector<AVRational> tbs;     // per stream
    std::vector<int64_t> lengths;    // per stream packet count overriding nb_packets (0: none)
    // Called before every put; may block (the pre-mux tests wait there).
    std::function<void(int64_t n)> before_put;
    // Flush requests sent after that many packets, and what came back.
    int64_t flush_after = -1;
    // From that packet on, puts carry DEMUX_PUT_STREAMCOPY_EOF.
    int64_t streamcopy_eof_from = -1;
    int64_t flush_pts = AV_NOPTS_VALUE;
    AVRational flush_tb{0, 0};

    std::atomic<int64_t> sent{0};
    std::atomic<int> saw_eof{0};
    std::atomic<int> saw_exit{0};
    int last_error = 0;
};

struct DecCtx : NodeCtx {
    // End time given back after a flush request.
    int64_t end_pts = AV_NOPTS_VALUE;
    AVRational end_tb{1, 1};
    std::atomic<int64_t> taken{0};
    std::atomic<int> flushes{0};
    std::vector<const uint8_t*> data_seen;  // decoder thread; read after the run
    std::vector<cv::PacketPtr> held;        // keeps the buffers seen alive
    bool hold_refs = false;
    bool send_open_frame = false;  // first a frame without data (opens the encoder)
};

struct FgCtx : NodeCtx {
    unsigned nb_inputs = 1;
    std::atomic<int64_t> taken{0};
    std::atomic<int> commands{0};  // frames taken from the command stream
};

struct EncCtx : NodeCtx {
    int open_result = 0;  // what the open function answers
    std::atomic<int> opens{0};
    std::atomic<int64_t> taken{0};
    std::vector<int> frame_samples;  // encoder thread; read after the run
    std::vector<int64_t> frame_pts;
    // Called before every put; may block.
    std::function<void()> before_put;
};

struct MuxCtx : NodeCtx {
    unsigned nb_streams = 1;
    std::atomic<int> inits{0};
    int init_result = 0;
    std::atomic<int> running{0};  // the muxer thread has started
    bool hold_refs = false;
    // Per stream, muxer thread only (read after shut_down).
    std::vector<std::vector<int64_t>> numbers;
    std::vector<std::vector<int64_t>> dts;
    std::vector<std::vector<cv::PacketPtr>> held;
    std::vector<int> ended;
    std::vector<std::pair<int, int64_t>> order;  // (stream, dts in us) in arrival order
    int64_t max_skew_us = 0;                     // largest gap between stream end times ...
    int64_t skew_limit_us = INT64_MAX;           // ... while the slowest is below this
    int heartbeat_stream = -1;                   // packets of this stream are also sent as heartbeats
    std::atomic<int> heartbeats{0};              // muxer_heartbeat calls that came back
    std::atomic<int64_t> taken{0};
};

// Owns the scheduler and the node contexts of one test pipeline.
class Pipeline {
  public:
    Pipeline() : sch_(cv::scheduler_create()) { EXPECT_TRUE(sch_); }
    ~Pipeline() { sch_.reset(); }

    cv::Scheduler* sch() { return sch_.get(); }
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    DemuxCtx& add_demux(unsigned nb_streams, int64_t nb_packets, int64_t dur = 10, AVRational tb = AVRational{1, 1000});
    DecCtx& add_dec(cv::NodeRef src, int send_end_ts = 0);
    FgCtx& add_fg(cv::NodeRef src);  // one input, one output
    EncCtx& add_enc(cv::NodeRef src, bool with_open = true);
    MuxCtx& add_mux(unsigned nb_streams, unsigned queue_size = 0, int sdp = 0);
    void link(cv::NodeRef src, cv::NodeRef dst) { ASSERT_EQ(cv::link(sch(), src, dst), 0); }
    // Marks every stream of every muxer ready (before launch).
    void all_ready();

    // Launches, waits for the end (bounded), shuts down. Returns the result
    // of shut_down; *launch_ret gets launch's.
    int run(int* launch_ret = nullptr, int64_t* finish_ts = nullptr, std::vector<int64_t>* output_ts = nullptr);

    std::vector<std::unique_ptr<DemuxCtx>> demux;
    std::vector<std::unique_ptr<DecCtx>> dec;
    std::vector<std::unique_ptr<FgCtx>> fg;
    std::vector<std::unique_ptr<EncCtx>> enc;
    std::vector<std::unique_ptr<MuxCtx>> mux;

  private:
    cv::SchedulerPtr sch_;
};

// ---- Task functions ----------------------------------------------------------

inline int demux_task(void* arg) {
    auto* c = static_cast<DemuxCtx*>(arg);
    c->pl->started++;
    cv::Scheduler* sch = c->pl->sch();
    cv::PacketPtr pkt = cv::make_packet();
    std::vector<bool> done(c->nb_streams, false);
    unsigned nb_done = 0;
    int ret = 0;
    for (int64_t n = 0; c->nb_packets < 0 || n < c->nb_packets; n++) {
        if (n == c->fail_after) {
            ret = c->fail_with;
            break;
        }
        if (n == c->flush_after) {
            pkt->stream_index = -1;
            ret = cv::demuxer_put(sch, c->idx, pkt.get(), 0);
            if (ret < 0)
                break;
            c->flush_pts = pkt->pts;
            c->flush_tb = pkt->time_base;
            av_packet_unref(pkt.get());
        }
        for (unsigned s = 0; s < c->nb_streams; s++) {
            if (done[s] || (!c->lengths.empty() && c->lengths[s] && n >= c->lengths[s]))
                continue;
            if (c->before_put) {
                // A hook may wait for other nodes: like any call that can
                // block, it must not keep their wake-ups held back.
                cv::deliver_held_wakeups();
                c->before_put(n);
            }
            ret = make_packet(pkt.get(), static_cast<int>(s), n, c->durations[s], c->tbs[s]);
            if (ret < 0)
                break;
            const unsigned flags = c->streamcopy_eof_from >= 0 && n >= c->streamcopy_eof_from
                                       ? static_cast<unsigned>(cv::DEMUX_PUT_STREAMCOPY_EOF)
                                       : 0u;
            ret = cv::demuxer_put(sch, c->idx, pkt.get(), flags);
            if (ret == AVERROR_EOF) {
                c->saw_eof = 1;
                done[s] = true;
                ret = 0;
                if (++nb_done == c->nb_streams)
                    break;
                continue;
            }
            if (ret == AVERROR_EXIT) {
                c->saw_exit = 1;
                break;
            }
            if (ret < 0)
                break;
            c->sent++;
        }
        if (ret < 0 || nb_done == c->nb_streams)
            break;
    }
    c->last_error = ret;
    c->pl->finished++;
    return ret == AVERROR_EXIT ? 0 : ret;
}

inline int dec_task(void* arg) {
    auto* c = static_cast<DecCtx*>(arg);
    c->pl->started++;
    cv::Scheduler* sch = c->pl->sch();
    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    int ret = 0;
    for (;;) {
        ret = cv::decoder_take(sch, c->idx, pkt.get());
        if (ret == AVERROR_EOF) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        if (!pkt->data) {
            // Flush request: answer with our end time in the next take.
            c->flushes++;
            pkt->pts = c->end_pts;
            pkt->time_base = c->end_tb;
            continue;
        }
        if (c->taken == c->fail_after) {
            ret = c->fail_with;
            break;
        }
        if (c->taken == c->stop_after)
            break;
        c->taken++;
        c->data_seen.push_back(pkt->data);
        if (c->hold_refs) {
            cv::PacketPtr ref = cv::make_packet();
            EXPECT_GE(av_packet_ref(ref.get(), pkt.get()), 0);
            c->held.push_back(std::move(ref));
        }
        const int64_t n = number_of(pkt->buf, pkt->data);
        const int64_t pts = av_rescale_q(pkt->pts, pkt->time_base, AVRational{1, kSampleRate});
        const int samples = static_cast<int>(av_rescale_q(pkt->duration, pkt->time_base, AVRational{1, kSampleRate}));
        av_packet_unref(pkt.get());
        if (c->send_open_frame) {
            c->send_open_frame = false;
            frame->format = AV_SAMPLE_FMT_S16;
            frame->sample_rate = kSampleRate;
            frame->time_base = AVRational{1, kSampleRate};
            ret = cv::decoder_put(sch, c->idx, 0, frame.get());
            if (ret < 0)
                break;
        }
        ret = make_frame(frame.get(), n, pts, samples > 0 ? samples : 1);
        if (ret < 0)
            break;
        ret = cv::decoder_put(sch, c->idx, 0, frame.get());
        if (ret == AVERROR_EOF) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
    }
    c->pl->finished++;
    return ret;
}

inline int fg_task(void* arg) {
    auto* c = static_cast<FgCtx*>(arg);
    c->pl->started++;
    cv::Scheduler* sch = c->pl->sch();
    cv::FramePtr frame = cv::make_frame();
    int ret = 0;
    for (;;) {
        unsigned in = 0;
        ret = cv::filter_take(sch, c->idx, &in, frame.get());
        if (ret == AVERROR_EOF) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        if (in == c->nb_inputs) {
            c->commands++;
            av_frame_unref(frame.get());
            continue;
        }
        if (c->taken == c->fail_after) {
            ret = c->fail_with;
            break;
        }
        if (c->taken == c->stop_after) {
            cv::filter_input_closed(sch, c->idx, 0);
            av_frame_unref(frame.get());
            continue;
        }
        c->taken++;
        ret = cv::filter_put(sch, c->idx, 0, frame.get());
        if (ret == AVERROR_EOF) {
            cv::filter_input_closed(sch, c->idx, 0);
            ret = 0;
            continue;  // drain until the input ends
        }
        if (ret < 0)
            break;
    }
    (void)cv::filter_put(sch, c->idx, 0, nullptr);
    c->pl->finished++;
    return ret;
}

inline int enc_open(void* arg, const AVFrame*) {
    auto* c = static_cast<EncCtx*>(arg);
    c->opens++;
    return c->open_result;
}

inline int enc_task(void* arg) {
    auto* c = static_cast<EncCtx*>(arg);
    c->pl->started++;
    cv::Scheduler* sch = c->pl->sch();
    cv::FramePtr frame = cv::make_frame();
    cv::PacketPtr pkt = cv::make_packet();
    int ret = 0;
    for (;;) {
        ret = cv::encoder_take(sch, c->idx, frame.get());
        if (ret == AVERROR_EOF) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        if (c->taken == c->fail_after) {
            ret = c->fail_with;
            break;
        }
        c->taken++;
        c->frame_samples.push_back(frame->nb_samples);
        c->frame_pts.push_back(frame->pts);
        const int64_t n = frame->buf[0] && frame->linesize[0] >= 8 ? number_of(frame->buf[0], frame->data[0]) : -1;
        ret = make_packet(pkt.get(), 0, 0, frame->nb_samples, frame->time_base);
        if (ret < 0)
            break;
        memcpy(pkt->data, &n, sizeof(n));
        pkt->pts = pkt->dts = frame->pts;
        av_frame_unref(frame.get());
        if (c->before_put) {
            cv::deliver_held_wakeups();
            c->before_put();
        }
        ret = cv::encoder_put(sch, c->idx, pkt.get());
        if (ret < 0)
            break;
    }
    c->pl->finished++;
    return ret;
}

inline int mux_init(void* arg) {
    auto* c = static_cast<MuxCtx*>(arg);
    c->inits++;
    return c->init_result;
}

inline int mux_task(void* arg) {
    auto* c = static_cast<MuxCtx*>(arg);
    c->pl->started++;
    c->running = 1;
    cv::Scheduler* sch = c->pl->sch();
    cv::PacketPtr pkt = cv::make_packet();
    std::vector<int64_t> last_end(c->nb_streams, AV_NOPTS_VALUE);
    int ret = 0;
    for (;;) {
        ret = cv::muxer_take(sch, c->idx, pkt.get());
        if (ret == AVERROR_EOF) {
            if (pkt->stream_index < 0) {
                ret = 0;
                break;
            }
            c->ended[pkt->stream_index]++;
            continue;
        }
        if (ret < 0)
            break;
        if (c->taken == c->fail_after) {
            ret = c->fail_with;
            break;
        }
        if (c->taken == c->stop_after) {
            for (unsigned s = 0; s < c->nb_streams; s++) cv::muxer_stream_closed(sch, c->idx, s);
            break;
        }
        c->taken++;
        const int s = pkt->stream_index;
        c->numbers[s].push_back(number_of(pkt->buf, pkt->data));
        c->dts[s].push_back(pkt->dts);
        const int64_t dts_us =
            pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
        c->order.emplace_back(s, dts_us);
        last_end[s] = av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
        bool all = true;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (int64_t e : last_end) {
            if (e == AV_NOPTS_VALUE) {
                all = false;
                break;
            }
            lo = std::min(lo, e);
            hi = std::max(hi, e);
        }
        if (all && c->nb_streams > 1 && lo < c->skew_limit_us)
            c->max_skew_us = std::max(c->max_skew_us, hi - lo);
        if (c->hold_refs) {
            cv::PacketPtr ref = cv::make_packet();
            EXPECT_GE(av_packet_ref(ref.get(), pkt.get()), 0);
            c->held[s].push_back(std::move(ref));
        }
        if (s == c->heartbeat_stream) {
            EXPECT_EQ(cv::muxer_heartbeat(sch, c->idx, s, pkt.get()), 0);
            c->heartbeats++;
        }
        av_packet_unref(pkt.get());
    }
    c->pl->finished++;
    return ret;
}

// ---- Pipeline builder ----------------------------------------------------------

inline DemuxCtx& Pipeline::add_demux(unsigned nb_streams, int64_t nb_packets, int64_t dur, AVRational tb) {
    auto c = std::make_unique<DemuxCtx>();
    c->pl = this;
    c->nb_streams = nb_streams;
    c->nb_packets = nb_packets;
    c->durations.assign(nb_streams, dur);
    c->tbs.assign(nb_streams, tb);
    const int idx = cv::register_demuxer(sch(), demux_task, c.get());
    EXPECT_GE(idx, 0);
    c->idx = static_cast<unsigned>(idx);
    for (unsigned s = 0; s < nb_streams; s++)
        EXPECT_EQ(cv::register_demuxer_stream(sch(), c->idx), static_cast<int>(s));
    demux.push_back(std::move(c));
    return *demux.back();
}

inline DecCtx& Pipeline::add_dec(cv::NodeRef src, int send_end_ts) {
    auto c = std::make_unique<DecCtx>();
    c->pl = this;
    const int idx = cv::register_decoder(sch(), dec_task, c.get(), send_end_ts);
    EXPECT_GE(idx, 0);
    c->idx = static_cast<unsigned>(idx);
    EXPECT_EQ(cv::link(sch(), src, cv::node_decoder(c->idx)), 0);
    dec.push_back(std::move(c));
    return *dec.back();
}

inline FgCtx& Pipeline::add_fg(cv::NodeRef src) {
    auto c = std::make_unique<FgCtx>();
    c->pl = this;
    const int idx = cv::register_filter_graph(sch(), 1, 1, fg_task, c.get());
    EXPECT_GE(idx, 0);
    c->idx = static_cast<unsigned>(idx);
    EXPECT_EQ(cv::link(sch(), src, cv::node_filter_in(c->idx, 0)), 0);
    fg.push_back(std::move(c));
    return *fg.back();
}

inline EncCtx& Pipeline::add_enc(cv::NodeRef src, bool with_open) {
    auto c = std::make_unique<EncCtx>();
    c->pl = this;
    const int idx = cv::register_encoder(sch(), enc_task, c.get(), with_open ? enc_open : nullptr);
    EXPECT_GE(idx, 0);
    c->idx = static_cast<unsigned>(idx);
    EXPECT_EQ(cv::link(sch(), src, cv::node_encoder(c->idx)), 0);
    enc.push_back(std::move(c));
    return *enc.back();
}

inline MuxCtx& Pipeline::add_mux(unsigned nb_streams, unsigned queue_size, int sdp) {
    auto c = std::make_unique<MuxCtx>();
    c->pl = this;
    c->nb_streams = nb_streams;
    c->numbers.resize(nb_streams);
    c->dts.resize(nb_streams);
    c->held.resize(nb_streams);
    c->ended.assign(nb_streams, 0);
    const int idx = cv::register_muxer(sch(), mux_task, mux_init, c.get(), sdp, queue_size);
    EXPECT_GE(idx, 0);
    c->idx = static_cast<unsigned>(idx);
    for (unsigned s = 0; s < nb_streams; s++) {
        EXPECT_EQ(cv::register_muxer_stream(sch(), c->idx), static_cast<int>(s));
        cv::set_premux_limits(sch(), c->idx, s, 1 << 20, 1024);
    }
    mux.push_back(std::move(c));
    return *mux.back();
}

inline void Pipeline::all_ready() {
    for (auto& m : mux)
        for (unsigned s = 0; s < m->nb_streams; s++) ASSERT_EQ(cv::muxer_stream_ready(sch(), m->idx, s), 0);
}

inline int Pipeline::run(int* launch_ret, int64_t* finish_ts, std::vector<int64_t>* output_ts) {
    int ret = cv::launch(sch());
    if (launch_ret)
        *launch_ret = ret;
    if (ret < 0)
        return ret;
    // Bounded: a hang shows as a failure, not as a stuck test.
    bool ended = false;
    for (int i = 0; i < 600 && !ended; i++) {
        int64_t ts = AV_NOPTS_VALUE;
        ended = cv::wait_for_end(sch(), 50000, &ts) == 1;
        if (output_ts)
            output_ts->push_back(ts);
    }
    EXPECT_TRUE(ended) << "the run did not end";
    return cv::shut_down(sch(), finish_ts);
}

// Collects log messages (the formatted text without prefixes).
class LogCapture {
  public:
    LogCapture() {
        std::lock_guard<std::mutex> lk(mutex());
        text().clear();
        av_log_set_callback(callback);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    std::string str() {
        std::lock_guard<std::mutex> lk(mutex());
        return text();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        if (level > AV_LOG_VERBOSE)
            return;
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> lk(mutex());
        text() += buf;
    }
};

}  // namespace schedtest
