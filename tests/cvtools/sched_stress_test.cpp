// Randomised pipelines stopped at random points: whatever the shape, the
// failures and the moment of the stop, shut_down joins every thread and
// every packet and frame is released. Bounded in time; meant to run under
// the thread sanitizer as well.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <chrono>
#include <cstdlib>
#include <random>

#include "cvtools/compat/compat.h"
#include "sched_test_nodes.h"

namespace {

using namespace schedtest;

struct Shape {
    std::mt19937 rng;
    explicit Shape(uint32_t seed) : rng(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
};

// Builds a random pipeline; returns the results shut_down may give.
void build_random(Pipeline& p, Shape& r, std::vector<int>& not_ready) {
    const AVRational tbs[] = {{1, 1000}, {1, 90000}, {1, 48000}};
    const int nb_mux = r.pick(1, 2);
    std::vector<int> mux_streams(nb_mux, 0);
    struct Feed {
        cv::NodeRef src;
        int mux;
    };
    std::vector<Feed> feeds;  // every source that ends in a muxer stream

    const int nb_demux = r.pick(1, 3);
    for (int i = 0; i < nb_demux; i++) {
        const unsigned nb_streams = static_cast<unsigned>(r.pick(1, 3));
        const int64_t nb_packets = r.chance(0.2) ? -1 : r.pick(1, 300);
        DemuxCtx& d = p.add_demux(nb_streams, nb_packets);
        for (unsigned s = 0; s < nb_streams; s++) {
            const AVRational tb = tbs[r.pick(0, 2)];
            d.tbs[s] = tb;
            d.durations[s] = av_rescale_q(r.pick(5, 50), AVRational{1, 1000}, tb);
            const int nb_dst = r.pick(1, 3);
            for (int k = 0; k < nb_dst; k++) {
                const cv::NodeRef src = cv::node_demux_stream(d.idx, s);
                if (r.chance(0.4)) {
                    feeds.push_back({src, r.pick(0, nb_mux - 1)});
                    continue;
                }
                DecCtx& dec = p.add_dec(src, r.chance(0.2));
                if (r.chance(0.15))
                    dec.stop_after = r.pick(0, 50);
                cv::NodeRef last = cv::node_decoder(dec.idx);
                if (r.chance(0.6)) {
                    FgCtx& g = p.add_fg(last);
                    if (r.chance(0.1))
                        g.stop_after = r.pick(0, 50);
                    last = cv::node_filter_out(g.idx, 0);
                }
                EncCtx& e = p.add_enc(last);
                feeds.push_back({cv::node_encoder(e.idx), r.pick(0, nb_mux - 1)});
            }
        }
        if (r.chance(0.1))
            d.flush_after = r.pick(0, 20);
    }

    for (int m = 0; m < nb_mux; m++) {
        int count = 0;
        for (const Feed& f : feeds) count += f.mux == m;
        MuxCtx& mc = p.add_mux(static_cast<unsigned>(count), static_cast<unsigned>(r.pick(0, 8)));
        if (r.chance(0.1))
            mc.stop_after = r.pick(0, 100);
        if (count > 0 && r.chance(0.3))
            cv::set_premux_limits(p.sch(), mc.idx, static_cast<unsigned>(r.pick(0, count - 1)), 0,
                                  static_cast<unsigned>(r.pick(8, 64)));
    }

    // One sync group per muxer for its encoded streams, sometimes.
    std::vector<int> groups(nb_mux, -1);
    for (int m = 0; m < nb_mux; m++)
        if (r.chance(0.3))
            groups[m] = cv::register_sync_group(p.sch(), r.pick(0, 1) ? 100000 : 10'000'000, nullptr);

    for (const Feed& f : feeds) {
        MuxCtx& mc = *p.mux[f.mux];
        const int s = mux_streams[f.mux]++;
        p.link(f.src, cv::node_mux_stream(mc.idx, s));
        if (f.src.type == cv::NODE_ENCODER && groups[f.mux] >= 0) {
            ASSERT_EQ(cv::join_sync_group(p.sch(), groups[f.mux], f.src.idx, r.chance(0.5),
                                          r.chance(0.2) ? r.pick(1, 100) : INT64_MAX),
                      0);
        }
    }

    // A random node fails.
    if (r.chance(0.25)) {
        std::vector<NodeCtx*> nodes;
        for (auto& x : p.demux) nodes.push_back(x.get());
        for (auto& x : p.dec) nodes.push_back(x.get());
        for (auto& x : p.fg) nodes.push_back(x.get());
        for (auto& x : p.enc) nodes.push_back(x.get());
        for (auto& x : p.mux) nodes.push_back(x.get());
        NodeCtx* n = nodes[r.pick(0, static_cast<int>(nodes.size()) - 1)];
        n->fail_after = r.pick(0, 100);
        n->fail_with = AVERROR(EIO);
    }

    // Muxers ready now, or some after launch (their packets are buffered).
    for (auto& m : p.mux) {
        const bool late = m->nb_streams > 0 && r.chance(0.3);
        for (unsigned s = 0; s + (late ? 1 : 0) < m->nb_streams; s++)
            ASSERT_EQ(cv::muxer_stream_ready(p.sch(), m->idx, s), 0);
        if (late)
            not_ready.push_back(static_cast<int>(m->idx));
    }
}

TEST(SchedulerStress, RandomPipelinesStoppedAnywhere) {
    // SCHED_STRESS_SECONDS and SCHED_STRESS_SEED allow longer or other runs
    // by hand; a failure prints the seed that reproduces it.
    const char* secs_env = getenv("SCHED_STRESS_SECONDS");
    const char* seed_env = getenv("SCHED_STRESS_SEED");
    const int secs = secs_env ? atoi(secs_env) : 4;
    const uint32_t base_seed = seed_env ? static_cast<uint32_t>(strtoul(seed_env, nullptr, 10)) : 20261218;
    const uint32_t max_iterations = secs_env ? UINT32_MAX : 400;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    int iterations = 0;
    av_log_set_level(AV_LOG_QUIET);
    for (uint32_t it = 0; it < max_iterations && std::chrono::steady_clock::now() < deadline; it++) {
        const uint32_t seed = base_seed + it;
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const LeakCheck leaks;  // after the scope below: nothing is left holding data
        Shape r(seed);
        {
            Pipeline p;
            std::vector<int> not_ready;
            build_random(p, r, not_ready);
            if (HasFatalFailure())
                return;
            ASSERT_EQ(cv::launch(p.sch()), 0);

            // Wait a random while (or to the end), readying late muxers on
            // the way, then stop wherever the run is.
            const int waits = r.pick(0, 30);
            for (int w = 0; w < waits; w++) {
                if (!not_ready.empty() && r.chance(0.3)) {
                    MuxCtx& m = *p.mux[not_ready.back()];
                    (void)cv::muxer_stream_ready(p.sch(), m.idx, m.nb_streams - 1);
                    not_ready.pop_back();
                }
                if (cv::wait_for_end(p.sch(), r.pick(0, 3000), nullptr))
                    break;
            }
            const int ret = cv::shut_down(p.sch(), nullptr);
            EXPECT_TRUE(ret == 0 || ret == AVERROR(EIO) || ret == AVERROR_BUFFER_TOO_SMALL) << cv_err2str(ret);
            // Every task function that started has returned.
            EXPECT_EQ(p.finished.load(), p.started.load());
        }
        iterations++;
    }
    av_log_set_level(AV_LOG_INFO);
    EXPECT_GT(iterations, 0);
    RecordProperty("iterations", iterations);
}

}  // namespace
