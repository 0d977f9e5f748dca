// Scheduler: launch checks, end-to-end flow through test stages, fan-out by
// reference, end of stream and errors both ways, throttling, pre-mux
// buffering, sync groups and flush requests.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <chrono>
#include <thread>

#include "sched_test_nodes.h"

namespace {

using namespace schedtest;
using cv::node_decoder;
using cv::node_demux_stream;
using cv::node_encoder;
using cv::node_filter_in;
using cv::node_filter_out;
using cv::node_mux_stream;

void expect_sequence(const std::vector<int64_t>& got, int64_t n) {
    ASSERT_EQ(static_cast<int64_t>(got.size()), n);
    for (int64_t i = 0; i < n; i++) ASSERT_EQ(got[i], i) << "item " << i;
}

class SchedulerTest : public LeakCheckedTest {};

// ---- launch refuses incomplete and cyclic graphs -----------------------------

struct BadGraph {
    const char* name;
    void (*build)(Pipeline&);
    const char* message;
};

const BadGraph kBadGraphs[] = {
    {"unconsumed demuxer stream",
     [](Pipeline& p) {
         DemuxCtx& d = p.add_demux(2, 1);
         MuxCtx& m = p.add_mux(1);
         p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
     },
     "Demuxer stream 1 not connected to any sink\n"},
    {"decoder without source", [](Pipeline& p) { ASSERT_GE(cv::register_decoder(p.sch(), dec_task, nullptr, 0), 0); },
     "Decoder not connected to a source\n"},
    {"decoder output without sink",
     [](Pipeline& p) {
         DemuxCtx& d = p.add_demux(1, 1);
         p.add_dec(node_demux_stream(d.idx, 0));
     },
     "Decoder output 0 not connected to any sink\n"},
    {"encoder without source",
     [](Pipeline& p) {
         const int e = cv::register_encoder(p.sch(), enc_task, nullptr, nullptr);
         MuxCtx& m = p.add_mux(1);
         p.link(node_encoder(e), node_mux_stream(m.idx, 0));
     },
     "Encoder not connected to a source\n"},
    {"encoder without sink",
     [](Pipeline& p) {
         DemuxCtx& d = p.add_demux(1, 1);
         DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
         p.add_enc(node_decoder(dec.idx));
     },
     "Encoder not connected to any sink\n"},
    {"muxer stream without source", [](Pipeline& p) { p.add_mux(1); }, "Muxer stream #0 not connected to a source\n"},
    {"filter input without source",
     [](Pipeline& p) {
         const int g = cv::register_filter_graph(p.sch(), 1, 0, fg_task, nullptr);
         ASSERT_GE(g, 0);
     },
     "Filtergraph input 0 not connected to a source\n"},
    {"filter output without sink",
     [](Pipeline& p) {
         DemuxCtx& d = p.add_demux(1, 1);
         DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
         p.add_fg(node_decoder(dec.idx));
     },
     "Filtergraph 0 output 0 not connected to a sink\n"},
    {"graph feeding itself",
     [](Pipeline& p) {
         // demux -> dec -> fg0.in0; fg0.out0 -> fg1.in0; fg1.out0 -> fg0.in1;
         // fg0.out1 -> enc -> mux
         DemuxCtx& d = p.add_demux(1, 1);
         DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
         const int g0 = cv::register_filter_graph(p.sch(), 2, 2, fg_task, nullptr);
         const int g1 = cv::register_filter_graph(p.sch(), 1, 1, fg_task, nullptr);
         p.link(node_decoder(dec.idx), node_filter_in(g0, 0));
         p.link(node_filter_out(g0, 0), node_filter_in(g1, 0));
         p.link(node_filter_out(g1, 0), node_filter_in(g0, 1));
         EncCtx& e = p.add_enc(node_filter_out(g0, 1));
         MuxCtx& m = p.add_mux(1);
         p.link(node_encoder(e.idx), node_mux_stream(m.idx, 0));
     },
     "Transcoding graph has a cycle\n"},
    {"cycle through an encoder and a decoder",
     [](Pipeline& p) {
         // fg0.out0 -> enc0 -> dec1 -> fg1.in0; fg1.out0 -> fg0.in1
         DemuxCtx& d = p.add_demux(1, 1);
         DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
         const int g0 = cv::register_filter_graph(p.sch(), 2, 2, fg_task, nullptr);
         p.link(node_decoder(dec.idx), node_filter_in(g0, 0));
         EncCtx& e0 = p.add_enc(node_filter_out(g0, 0));
         DecCtx& dec1 = p.add_dec(node_encoder(e0.idx));
         FgCtx& g1 = p.add_fg(node_decoder(dec1.idx));
         p.link(node_filter_out(g1.idx, 0), node_filter_in(g0, 1));
         EncCtx& e1 = p.add_enc(node_filter_out(g0, 1));
         MuxCtx& m = p.add_mux(1);
         p.link(node_encoder(e1.idx), node_mux_stream(m.idx, 0));
     },
     "Transcoding graph has a cycle\n"},
};

TEST_F(SchedulerTest, LaunchRefusesIncompleteOrCyclicGraphs) {
    for (const BadGraph& g : kBadGraphs) {
        SCOPED_TRACE(g.name);
        LogCapture log;
        Pipeline p;
        g.build(p);
        EXPECT_EQ(cv::launch(p.sch()), AVERROR(EINVAL));
        EXPECT_NE(log.str().find(g.message), std::string::npos) << log.str();
        EXPECT_EQ(p.started.load(), 0);
    }
}

// A diamond (two paths into one graph) is no cycle.
TEST_F(SchedulerTest, DiamondIsNotACycle) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(1, 10);
    DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
    FgCtx& a = p.add_fg(node_decoder(dec.idx));
    const int b = cv::register_decoder_output(p.sch(), dec.idx);
    ASSERT_EQ(b, 1);
    auto gctx = std::make_unique<FgCtx>();
    gctx->pl = &p;
    gctx->nb_inputs = 2;
    const int g2 = cv::register_filter_graph(p.sch(), 2, 1, fg_task, gctx.get());
    gctx->idx = g2;
    p.link(node_filter_out(a.idx, 0), node_filter_in(g2, 0));
    p.link(node_decoder(dec.idx, 1), node_filter_in(g2, 1));
    EncCtx& e = p.add_enc(node_filter_out(g2, 0));
    MuxCtx& m = p.add_mux(1);
    p.link(node_encoder(e.idx), node_mux_stream(m.idx, 0));
    p.all_ready();
    // Decoder output 1 has no real consumer loop here; only the check matters.
    p.fg.push_back(std::move(gctx));
    int launch_ret = 0;
    EXPECT_EQ(p.run(&launch_ret), 0);
    EXPECT_EQ(launch_ret, 0);
}

// ---- end to end ---------------------------------------------------------------

TEST_F(SchedulerTest, StreamCopyDemuxToMux) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(2, 100);
    MuxCtx& m = p.add_mux(2);
    p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
    p.link(node_demux_stream(d.idx, 1), node_mux_stream(m.idx, 1));
    p.all_ready();
    int64_t finish = 0;
    EXPECT_EQ(p.run(nullptr, &finish), 0);
    for (unsigned s = 0; s < 2; s++) {
        expect_sequence(m.numbers[s], 100);
        EXPECT_EQ(m.ended[s], 1);
    }
    EXPECT_EQ(m.inits.load(), 1);
    EXPECT_EQ(finish, 100 * 10 * 1000);  // 100 packets of 10 ms
    EXPECT_EQ(p.started.load(), 2);
    EXPECT_EQ(p.finished.load(), 2);
}

TEST_F(SchedulerTest, FullChainCarriesNumberedItemsInOrder) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(1, 300);
    DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
    FgCtx& g = p.add_fg(node_decoder(dec.idx));
    EncCtx& e = p.add_enc(node_filter_out(g.idx, 0));
    MuxCtx& m = p.add_mux(1);
    p.link(node_encoder(e.idx), node_mux_stream(m.idx, 0));
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    expect_sequence(m.numbers[0], 300);
    EXPECT_EQ(e.opens.load(), 1);
    EXPECT_EQ(dec.taken.load(), 300);
    EXPECT_EQ(g.taken.load(), 300);
    EXPECT_EQ(p.finished.load(), 5);
}

// One demuxer stream to two muxer streams and a decoder: each gets a
// reference to the same payload, not a copy.
TEST_F(SchedulerTest, FanOutSharesPayloadByReference) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(1, 50);
    MuxCtx& m = p.add_mux(3);
    m.hold_refs = true;
    p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
    p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 1));
    DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
    dec.hold_refs = true;
    EncCtx& e = p.add_enc(node_decoder(dec.idx));
    p.link(node_encoder(e.idx), node_mux_stream(m.idx, 2));
    p.all_ready();
    EXPECT_EQ(p.run(), 0);

    for (unsigned s = 0; s < 3; s++) expect_sequence(m.numbers[s], 50);
    ASSERT_EQ(dec.held.size(), 50u);
    for (size_t i = 0; i < 50; i++) {
        EXPECT_EQ(m.held[0][i]->data, m.held[1][i]->data) << i;
        EXPECT_EQ(m.held[0][i]->data, dec.held[i]->data) << i;
    }
    // Released with the contexts; the fixture checks the count.
    m.held.clear();
    dec.held.clear();
}

// ---- end of stream backwards, errors ------------------------------------------

TEST_F(SchedulerTest, ConsumerStoppingEarlyEndsItsProducers) {
    struct Case {
        const char* name;
        bool through_decoder;
    };
    for (Case c : {Case{"muxer stops", false}, Case{"decoder stops", true}}) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        // Stream 1 keeps the run going until the demuxer has seen the end
        // of stream 0.
        DemuxCtx& d = p.add_demux(2, 2000);
        MuxCtx& m = p.add_mux(1);
        MuxCtx& other = p.add_mux(1);
        p.link(node_demux_stream(d.idx, 1), node_mux_stream(other.idx, 0));
        if (c.through_decoder) {
            DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
            dec.stop_after = 10;
            EncCtx& e = p.add_enc(node_decoder(dec.idx));
            p.link(node_encoder(e.idx), node_mux_stream(m.idx, 0));
        } else {
            m.stop_after = 10;
            p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
        }
        p.all_ready();
        EXPECT_EQ(p.run(), 0);
        EXPECT_EQ(d.saw_eof.load(), 1);
        EXPECT_LT(d.sent.load(), 2 * 2000);
        expect_sequence(other.numbers[0], 2000);
        EXPECT_EQ(p.finished.load(), p.started.load());
    }
}

// Any node failing ends the run: wait_for_end reports it while another
// muxer is still running, and shut_down returns the error after joining
// every thread.
TEST_F(SchedulerTest, FailingNodeEndsTheRun) {
    const char* kinds[] = {"demuxer", "decoder", "filter", "encoder", "muxer"};
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(kinds[k]);
        LogCapture log;
        Pipeline p;
        DemuxCtx& d = p.add_demux(1, 1000);
        DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
        FgCtx& g = p.add_fg(node_decoder(dec.idx));
        EncCtx& e = p.add_enc(node_filter_out(g.idx, 0));
        MuxCtx& m = p.add_mux(1);
        p.link(node_encoder(e.idx), node_mux_stream(m.idx, 0));
        NodeCtx* failing[] = {&d, &dec, &g, &e, &m};
        failing[k]->fail_after = 5;
        failing[k]->fail_with = AVERROR(EIO);
        // An endless second input and output.
        DemuxCtx& d2 = p.add_demux(1, -1);
        MuxCtx& m2 = p.add_mux(1);
        p.link(node_demux_stream(d2.idx, 0), node_mux_stream(m2.idx, 0));
        p.all_ready();

        ASSERT_EQ(cv::launch(p.sch()), 0);
        int ended = 0;
        for (int i = 0; i < 400 && !ended; i++) ended = cv::wait_for_end(p.sch(), 50000, nullptr);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(cv::shut_down(p.sch(), nullptr), AVERROR(EIO));
        EXPECT_EQ(p.finished.load(), 7);
        EXPECT_EQ(d2.saw_exit.load(), 1);
        EXPECT_NE(log.str().find("Terminating thread with error: "), std::string::npos);
        // A second shut_down does nothing.
        EXPECT_EQ(cv::shut_down(p.sch(), nullptr), 0);
    }
}

TEST_F(SchedulerTest, DemuxerWithoutStreamsNeverRuns) {
    Pipeline p;
    p.add_demux(0, 10);
    DemuxCtx& d = p.add_demux(1, 20);
    MuxCtx& m = p.add_mux(1);
    p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(p.started.load(), 2);
    expect_sequence(m.numbers[0], 20);
}

// ---- throttling ----------------------------------------------------------------

// Two inputs whose packets cover 10 ms and 40 ms: the faster one in output
// time is held back, so the two outputs never drift far apart.
TEST_F(SchedulerTest, ThrottlingKeepsInputsTogether) {
    Pipeline p;
    DemuxCtx& slow = p.add_demux(1, 400, 10);
    DemuxCtx& fast = p.add_demux(1, 400, 40);
    MuxCtx& m = p.add_mux(2);
    // Once the slow input is complete the fast one may run on alone.
    m.skew_limit_us = 400 * 10 * 1000;
    p.link(node_demux_stream(slow.idx, 0), node_mux_stream(m.idx, 0));
    p.link(node_demux_stream(fast.idx, 0), node_mux_stream(m.idx, 1));
    p.all_ready();
    int64_t finish = 0;
    std::vector<int64_t> output_ts;
    EXPECT_EQ(p.run(nullptr, &finish, &output_ts), 0);
    expect_sequence(m.numbers[0], 400);
    expect_sequence(m.numbers[1], 400);
    // While both were running, the gap stayed near the 100 ms window (plus
    // the packets already on their way: one per put and the queue's two).
    EXPECT_LE(m.max_skew_us, 100000 + 4 * 40000);
    EXPECT_EQ(finish, 400 * 40 * 1000);
    for (int64_t ts : output_ts)
        if (ts != AV_NOPTS_VALUE) {
            EXPECT_GT(ts, 0);
            EXPECT_LE(ts, finish);
        }
}

// ---- pre-mux buffering ----------------------------------------------------------

// The muxer's streams become ready only after packets have arrived: they are
// buffered, then handed over in dts order across streams (compared across
// time bases), before anything later.
TEST_F(SchedulerTest, PacketsAreBufferedUntilTheMuxerStarts) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(2, 40);
    d.tbs[1] = AVRational{1, 90000};
    d.durations[1] = 15 * 90;  // 15 ms
    MuxCtx& m = p.add_mux(2);
    p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
    p.link(node_demux_stream(d.idx, 1), node_mux_stream(m.idx, 1));
    ASSERT_EQ(cv::muxer_stream_ready(p.sch(), m.idx, 0), 0);

    std::mutex mu;
    std::condition_variable cv_ready;
    bool ready = false;
    bool buffered = false;
    d.before_put = [&](int64_t n) {
        if (n != 20)
            return;
        std::unique_lock<std::mutex> lk(mu);
        buffered = true;
        cv_ready.notify_all();
        cv_ready.wait(lk, [&] { return ready; });
    };
    ASSERT_EQ(cv::launch(p.sch()), 0);
    {
        std::unique_lock<std::mutex> lk(mu);
        cv_ready.wait(lk, [&] { return buffered; });
    }
    EXPECT_EQ(m.inits.load(), 0);
    EXPECT_EQ(p.started.load(), 1);  // the muxer has not started
    ASSERT_EQ(cv::muxer_stream_ready(p.sch(), m.idx, 1), 0);
    EXPECT_EQ(m.inits.load(), 1);
    {
        std::lock_guard<std::mutex> lk(mu);
        ready = true;
        cv_ready.notify_all();
    }
    int ended = 0;
    for (int i = 0; i < 400 && !ended; i++) ended = cv::wait_for_end(p.sch(), 50000, nullptr);
    EXPECT_EQ(cv::shut_down(p.sch(), nullptr), 0);

    expect_sequence(m.numbers[0], 40);
    expect_sequence(m.numbers[1], 40);
    // The 40 buffered packets came first, in dts order.
    ASSERT_GE(m.order.size(), 40u);
    for (size_t i = 1; i < 40; i++) EXPECT_LE(m.order[i - 1].second, m.order[i].second) << i;
}

TEST_F(SchedulerTest, PreMuxBufferOverflowFailsTheProducer) {
    struct Case {
        size_t data_threshold;
        unsigned max_packets;
        bool overflows;
        bool ready_late;  // the muxer becomes ready once the producer has ended
    };
    // Small data grows freely; past the threshold growth stops at
    // max_packets (8, then 16, then refused). The end of the stream is
    // buffered even in a full buffer, so a muxer that starts later still
    // sees it.
    for (Case c : {Case{0, 16, true, false}, Case{1 << 20, 16, false, false}, Case{0, 16, true, true},
                   Case{1 << 20, 16, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.data_threshold << (c.ready_late ? " ready late" : ""));
        LogCapture log;
        Pipeline p;
        DemuxCtx& d = p.add_demux(1, 40);
        MuxCtx& m = p.add_mux(1);
        p.link(node_demux_stream(d.idx, 0), node_mux_stream(m.idx, 0));
        cv::set_premux_limits(p.sch(), m.idx, 0, c.data_threshold, c.max_packets);
        // Until then the muxer is not ready: everything is buffered.
        ASSERT_EQ(cv::launch(p.sch()), 0);
        for (int i = 0; i < 400 && p.finished.load() < 1; i++) (void)cv::wait_for_end(p.sch(), 10000, nullptr);
        if (c.ready_late) {
            ASSERT_EQ(cv::muxer_stream_ready(p.sch(), m.idx, 0), 0);
            for (int i = 0; i < 400 && p.finished.load() < 2; i++) (void)cv::wait_for_end(p.sch(), 10000, nullptr);
            if (p.finished.load() < 2) {
                // shut_down would wait for this muxer forever.
                ADD_FAILURE() << "the muxer never saw the end of its stream";
                std::fflush(nullptr);
                std::_Exit(1);
            }
        }
        const int ret = cv::shut_down(p.sch(), nullptr);
        const int64_t expect_sent = c.overflows ? 16 : 40;
        EXPECT_EQ(d.sent.load(), expect_sent);
        const std::string text = log.str();
        const std::string msg = "Too many packets buffered for output stream.\n";
        const size_t at = text.find(msg);
        if (c.overflows) {
            EXPECT_EQ(ret, AVERROR_BUFFER_TOO_SMALL);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(text.find(msg, at + 1), std::string::npos) << "reported once, for the packet";
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(at, std::string::npos);
        }
        EXPECT_EQ(m.inits.load(), c.ready_late ? 1 : 0);
        if (c.ready_late) {
            expect_sequence(m.numbers[0], expect_sent);
            EXPECT_EQ(m.ended[0], 1);
        }
    }
}

// ---- encoder sync groups -----------------------------------------------------------

// Two limiting encoders in one group: the output ends with the shorter input.
TEST_F(SchedulerTest, SyncGroupEndsWithTheShortestStream) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(2, 200);
    d.lengths = {50, 200};
    MuxCtx& m = p.add_mux(2);
    const int sq = cv::register_sync_group(p.sch(), 10'000'000, nullptr);
    ASSERT_GE(sq, 0);
    for (unsigned s = 0; s < 2; s++) {
        DecCtx& dec = p.add_dec(node_demux_stream(d.idx, s));
        FgCtx& g = p.add_fg(node_decoder(dec.idx));
        EncCtx& e = p.add_enc(node_filter_out(g.idx, 0));
        ASSERT_EQ(cv::join_sync_group(p.sch(), sq, e.idx, 1, INT64_MAX), 0);
        p.link(node_encoder(e.idx), node_mux_stream(m.idx, s));
    }
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    expect_sequence(m.numbers[0], 50);
    expect_sequence(m.numbers[1], 50);
}

// An encoder that needs fixed-size frames gets them cut by the group's sync
// queue; a frame limit ends its stream.
TEST_F(SchedulerTest, SyncGroupCutsFixedSizeFramesAndLimitsFrames) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(1, 100);  // 10 ms = 10 samples each
    MuxCtx& m = p.add_mux(1);
    const int sq = cv::register_sync_group(p.sch(), 10'000'000, nullptr);
    DecCtx& dec = p.add_dec(node_demux_stream(d.idx, 0));
    EncCtx& e = p.add_enc(node_decoder(dec.idx));
    e.open_result = 32;
    ASSERT_EQ(cv::join_sync_group(p.sch(), sq, e.idx, 0, 20), 0);
    p.link(node_encoder(e.idx), node_mux_stream(m.idx, 0));
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    ASSERT_EQ(e.frame_samples.size(), 20u);
    for (size_t i = 0; i < e.frame_samples.size(); i++) {
        EXPECT_EQ(e.frame_samples[i], 32) << i;
        EXPECT_EQ(e.frame_pts[i], static_cast<int64_t>(32 * i)) << i;
    }
    EXPECT_EQ(e.opens.load(), 1);
}

// ---- flush requests -------------------------------------------------------------

// A flush request reaches every decoder of the input and comes back with
// the latest of their end times, compared across time bases.
TEST_F(SchedulerTest, FlushRequestReturnsTheLatestDecoderEndTime) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(2, 10);
    d.flush_after = 5;
    DecCtx& a = p.add_dec(node_demux_stream(d.idx, 0), 1);
    a.end_pts = 900;  // 0.9 s
    a.end_tb = AVRational{1, 1000};
    DecCtx& b = p.add_dec(node_demux_stream(d.idx, 1), 1);
    b.end_pts = 90000;  // 1 s
    b.end_tb = AVRational{1, 90000};
    MuxCtx& m = p.add_mux(2);
    for (unsigned s = 0; s < 2; s++) {
        EncCtx& e = p.add_enc(node_decoder(p.dec[s]->idx));
        p.link(node_encoder(e.idx), node_mux_stream(m.idx, s));
    }
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(a.flushes.load(), 1);
    EXPECT_EQ(b.flushes.load(), 1);
    EXPECT_EQ(d.flush_pts, 90000);
    EXPECT_EQ(av_cmp_q(d.flush_tb, AVRational{1, 90000}), 0);
    expect_sequence(m.numbers[0], 10);
}

}  // namespace

namespace {

using namespace schedtest;

class SchedulerEdgeTest : public LeakCheckedTest {};
class SchedulerThrottle : public LeakCheckedTest {};
class SchedulerSideChannels : public LeakCheckedTest {};

// DEMUX_PUT_STREAMCOPY_EOF closes the stream-copy destination and still
// feeds the decoder.
TEST_F(SchedulerEdgeTest, StreamCopyEofClosesOnlyMuxerStreams) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(1, 60);
    d.streamcopy_eof_from = 20;
    MuxCtx& m = p.add_mux(2);
    p.link(cv::node_demux_stream(d.idx, 0), cv::node_mux_stream(m.idx, 0));
    DecCtx& dec = p.add_dec(cv::node_demux_stream(d.idx, 0));
    EncCtx& e = p.add_enc(cv::node_decoder(dec.idx));
    p.link(cv::node_encoder(e.idx), cv::node_mux_stream(m.idx, 1));
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(m.numbers[0].size(), 20u);
    EXPECT_EQ(m.ended[0], 1);
    EXPECT_EQ(m.numbers[1].size(), 60u);
    EXPECT_EQ(d.saw_eof.load(), 0);
}

// A frame without data opens the encoder and goes no further.
TEST_F(SchedulerEdgeTest, OpeningFrameNeverReachesTheEncoder) {
    Pipeline p;
    DemuxCtx& d = p.add_demux(1, 5);
    DecCtx& dec = p.add_dec(cv::node_demux_stream(d.idx, 0));
    dec.send_open_frame = true;
    EncCtx& e = p.add_enc(cv::node_decoder(dec.idx));
    MuxCtx& m = p.add_mux(1);
    p.link(cv::node_encoder(e.idx), cv::node_mux_stream(m.idx, 0));
    p.all_ready();
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(e.opens.load(), 1);
    EXPECT_EQ(e.taken.load(), 5);
    for (int n : e.frame_samples) EXPECT_GT(n, 0);
}

}  // namespace

namespace {

using namespace schedtest;

std::atomic<int> g_sdp_writes{0};
std::atomic<int> g_sdp_result{0};
std::string g_sdp_path;  // written by the writer, read after the run
std::atomic<int> g_running_at_sdp{0};
std::vector<MuxCtx*> g_sdp_muxers;  // set before launch

int test_write_sdp(const char* path) {
    g_sdp_writes++;
    g_sdp_path = path ? path : "(stdout)";
    int running = 0;
    for (MuxCtx* m : g_sdp_muxers) running += m->running.load();
    g_running_at_sdp = running;
    return g_sdp_result.load();
}

// With an SDP wanted, no muxer starts before the last one is initialised;
// the description is written once, then every muxer starts. A failure to
// write it is reported.
TEST(SchedulerSdp, MuxersWaitForTheLastOneAndTheDescription) {
    for (int fail : {0, 1}) {
        SCOPED_TRACE(fail);
        LogCapture log;
        g_sdp_writes = 0;
        g_sdp_result = fail ? AVERROR(EIO) : 0;
        Pipeline p;
        cv::set_sdp_writer(p.sch(), test_write_sdp);
        ASSERT_EQ(cv::set_sdp_path(p.sch(), "out.sdp"), 0);
        DemuxCtx& d = p.add_demux(2, 10);
        MuxCtx& m0 = p.add_mux(1, 0, 1);
        MuxCtx& m1 = p.add_mux(1, 0, 1);
        g_sdp_muxers = {&m0, &m1};
        p.link(cv::node_demux_stream(d.idx, 0), cv::node_mux_stream(m0.idx, 0));
        p.link(cv::node_demux_stream(d.idx, 1), cv::node_mux_stream(m1.idx, 0));
        ASSERT_EQ(cv::muxer_stream_ready(p.sch(), m0.idx, 0), 0);
        ASSERT_EQ(cv::launch(p.sch()), 0);
        EXPECT_EQ(m0.inits.load(), 1);
        EXPECT_EQ(m0.running.load(), 0);
        EXPECT_EQ(g_sdp_writes.load(), 0);

        const int ready = cv::muxer_stream_ready(p.sch(), m1.idx, 0);
        EXPECT_EQ(g_sdp_writes.load(), 1);
        EXPECT_EQ(g_sdp_path, "out.sdp");
        EXPECT_EQ(g_running_at_sdp.load(), 0);
        if (fail) {
            EXPECT_EQ(ready, AVERROR(EIO));
            EXPECT_NE(log.str().find("Error writing the SDP.\n"), std::string::npos);
            EXPECT_EQ(cv::shut_down(p.sch(), nullptr), 0);
            EXPECT_EQ(m0.running.load() + m1.running.load(), 0);
        } else {
            EXPECT_EQ(ready, 0);
            int ended = 0;
            for (int i = 0; i < 400 && !ended; i++) ended = cv::wait_for_end(p.sch(), 50000, nullptr);
            EXPECT_EQ(cv::shut_down(p.sch(), nullptr), 0);
            EXPECT_EQ(m0.numbers[0].size(), 10u);
            EXPECT_EQ(m1.numbers[0].size(), 10u);
        }
        g_sdp_muxers.clear();
    }
}

}  // namespace

namespace {

using namespace schedtest;

// Waits (bounded) until pred holds; false on time-out.
template <typename Pred>
bool wait_until(Pred pred) {
    for (int i = 0; i < 1000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Holds a demuxer in its put hook at packet `at` until released.
struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void install(DemuxCtx& d, int64_t at) {
        d.before_put = [this, at](int64_t n) {
            if (n != at)
                return;
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return released; });
        };
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        released = true;
        cv.notify_all();
    }
};

// Output A stands at 10 ms. Output B's first packet ends 99 999 us ahead of
// it (B may read on) or 100 000 us ahead (B is held back at once).
TEST_F(SchedulerThrottle, WindowEndsAtOneHundredMilliseconds) {
    struct Case {
        int64_t ahead_us;
        int64_t expect_sent;
    };
    for (Case c : {Case{99999, 2}, Case{100000, 1}}) {
        SCOPED_TRACE(c.ahead_us);
        const LeakCheck leaks;  // each case on its own
        {
            Pipeline p;
            const AVRational us{1, 1000000};
            DemuxCtx& a = p.add_demux(1, 2, 10000, us);
            DemuxCtx& b = p.add_demux(1, 5, 10000 + c.ahead_us, us);
            MuxCtx& m = p.add_mux(2);
            p.link(cv::node_demux_stream(a.idx, 0), cv::node_mux_stream(m.idx, 0));
            p.link(cv::node_demux_stream(b.idx, 0), cv::node_mux_stream(m.idx, 1));
            p.all_ready();
            Hold hold;
            hold.install(a, 1);
            ASSERT_EQ(cv::launch(p.sch()), 0);
            EXPECT_TRUE(wait_until([&] { return a.sent.load() == 1 && b.sent.load() >= c.expect_sent; }));
            // B's next put waits at its gate; a faulty window would let it on.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(b.sent.load(), c.expect_sent);
            hold.release();
            int ended = 0;
            for (int i = 0; i < 400 && !ended; i++) ended = cv::wait_for_end(p.sch(), 50000, nullptr);
            EXPECT_EQ(cv::shut_down(p.sch(), nullptr), 0);
            EXPECT_EQ(b.sent.load(), 5);
        }
    }
}

// Heartbeats from a muxer stream reach the target decoder as packets with
// properties and no data; commands reach a filter graph on its command
// stream.
TEST_F(SchedulerSideChannels, HeartbeatsAndCommandsArrive) {
    {
        Pipeline p;
        DemuxCtx& d = p.add_demux(2, 6);
        d.lengths = {5, 6};
        // The decoder feeds another output (as a subtitle decoder feeding a
        // graph does); it takes every heartbeat long before the muxer would
        // give up on it.
        MuxCtx& m = p.add_mux(1);
        MuxCtx& out = p.add_mux(1);
        m.heartbeat_stream = 0;
        p.link(cv::node_demux_stream(d.idx, 0), cv::node_mux_stream(m.idx, 0));
        DecCtx& dec = p.add_dec(cv::node_demux_stream(d.idx, 1));
        FgCtx& g = p.add_fg(cv::node_decoder(dec.idx));
        EncCtx& e = p.add_enc(cv::node_filter_out(g.idx, 0));
        p.link(cv::node_encoder(e.idx), cv::node_mux_stream(out.idx, 0));
        ASSERT_EQ(cv::add_heartbeat_target(p.sch(), m.idx, 0, dec.idx), 0);
        p.all_ready();
        // The decoder's input stays open until the heartbeats and the
        // command have arrived.
        Hold hold;
        hold.install(d, 5);
        ASSERT_EQ(cv::launch(p.sch()), 0);
        cv::FramePtr cmd = cv::make_frame();
        cmd->pts = 7;
        EXPECT_EQ(cv::filter_put_command(p.sch(), g.idx, cmd.get()), 0);
        EXPECT_TRUE(wait_until([&] { return dec.flushes.load() == 5 && g.commands.load() == 1; }));
        hold.release();
        int ended = 0;
        for (int i = 0; i < 400 && !ended; i++) ended = cv::wait_for_end(p.sch(), 50000, nullptr);
        EXPECT_EQ(cv::shut_down(p.sch(), nullptr), 0);
        EXPECT_EQ(dec.flushes.load(), 5);
        EXPECT_EQ(g.commands.load(), 1);
        EXPECT_EQ(g.taken.load(), 6);
        EXPECT_EQ(out.numbers[0].size(), 6u);
    }
}

}  // namespace

namespace {

// The shape heartbeats are made for: a subtitle decoder whose output comes
// back, through its encoder, to the muxer that sends the heartbeats. Here the
// decoder's queue is full and the decoder waits on the encoder's queue when
// the heartbeat is sent; the encoder waits until the muxer has come back from
// that heartbeat. A muxer that waited for room without bound would wait for
// itself.
TEST_F(SchedulerSideChannels, HeartbeatToADecoderFeedingTheSameMuxerDoesNotDeadlock) {
    {
        Pipeline p;
        DemuxCtx& a = p.add_demux(1, 20);
        DemuxCtx& b = p.add_demux(1, 3);
        MuxCtx& m = p.add_mux(2);
        m.heartbeat_stream = 0;
        p.link(cv::node_demux_stream(b.idx, 0), cv::node_mux_stream(m.idx, 0));
        DecCtx& dec = p.add_dec(cv::node_demux_stream(a.idx, 0));
        EncCtx& e = p.add_enc(cv::node_decoder(dec.idx), false);
        p.link(cv::node_encoder(e.idx), cv::node_mux_stream(m.idx, 1));
        ASSERT_EQ(cv::add_heartbeat_target(p.sch(), m.idx, 0, dec.idx), 0);
        p.all_ready();
        std::atomic<bool> encoder_gave_up{false};
        e.before_put = [&] {
            if (!wait_until([&] { return m.heartbeats.load() >= 1; }))
                encoder_gave_up = true;
        };
        // Six packets put: the decoder has taken four (one in the encoder's
        // hands, two in its queue, one it is trying to put) and two fill
        // its own queue.
        b.before_put = [&](int64_t n) {
            if (n == 0) {
                EXPECT_TRUE(wait_until([&] { return a.sent.load() >= 6; }));
            }
        };
        int launch_ret = -1;
        EXPECT_EQ(p.run(&launch_ret), 0);
        EXPECT_EQ(launch_ret, 0);
        EXPECT_FALSE(encoder_gave_up) << "the heartbeat waited for the muxer's own input";
        expect_sequence(m.numbers[0], 3);
        EXPECT_EQ(m.numbers[1].size(), 20u);
    }
}

}  // namespace

namespace {

// A heartbeat is no producer of the decoder's input: one that reaches a
// decoder after it stopped taking must not end that input for its real
// producer, which should see the end (AVERROR_EOF) and not a failure.
TEST_F(SchedulerSideChannels, HeartbeatAfterTheDecoderStoppedLeavesItsInputToTheDemuxer) {
    {
        Pipeline p;
        DemuxCtx& d = p.add_demux(2, 10);
        MuxCtx& m = p.add_mux(1);
        MuxCtx& out = p.add_mux(1);
        m.heartbeat_stream = 0;
        p.link(cv::node_demux_stream(d.idx, 0), cv::node_mux_stream(m.idx, 0));
        DecCtx& dec = p.add_dec(cv::node_demux_stream(d.idx, 1));
        dec.stop_after = 2;  // ends on taking packet 2
        FgCtx& g = p.add_fg(cv::node_decoder(dec.idx));
        EncCtx& e = p.add_enc(cv::node_filter_out(g.idx, 0));
        p.link(cv::node_encoder(e.idx), cv::node_mux_stream(out.idx, 0));
        ASSERT_EQ(cv::add_heartbeat_target(p.sch(), m.idx, 0, dec.idx), 0);
        p.all_ready();
        int calls_at_3 = 0;
        d.before_put = [&](int64_t n) {
            if (n != 3)
                return;
            if (calls_at_3++ == 0) {
                // Before stream 0's packet 3: the decoder and the graph it
                // fed have ended, so the decoder's input is closed.
                EXPECT_TRUE(wait_until([&] { return p.finished.load() >= 2; }));
            } else {
                // Before stream 1's packet 3: the heartbeat of stream 0's
                // packet 3 has met the closed input.
                EXPECT_TRUE(wait_until([&] { return m.heartbeats.load() >= 4; }));
            }
        };
        int launch_ret = -1;
        EXPECT_EQ(p.run(&launch_ret), 0);
        EXPECT_EQ(launch_ret, 0);
        EXPECT_EQ(d.last_error, 0);
        EXPECT_EQ(d.saw_eof.load(), 1);
        expect_sequence(m.numbers[0], 10);
        EXPECT_EQ(out.numbers[0].size(), 2u);
    }
}

}  // namespace
