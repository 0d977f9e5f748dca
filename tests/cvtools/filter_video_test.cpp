// Video through real filter graphs: the output time base and the frame-rate
// conversion (duplicates and drops, counted) of each fps mode.
#include <numeric>
#include <string>

#include "filter_test_util.h"

namespace filtertest {
namespace {

struct RateCase {
    const char* what;
    int fps_mode;
    AVRational out_rate;  // requested (-r), 0/0 none
    AVRational in_tb;
    std::vector<int64_t> in_pts;  // each frame lasts one tick of in_tb
    std::vector<int64_t> out_pts;
    uint64_t dup;
    uint64_t drop;
    AVRational out_tb;
};

std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> v(static_cast<size_t>(to - from));
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(FilterVideo, FrameRateConversionByMode) {
    const RateCase cases[] = {
        // 10 fps into 25 fps: 2 and 3 copies in turn.
        {"cfr 10->25", FPS_MODE_CFR, {25, 1}, {1, 10}, range(0, 10), range(0, 25), 15, 0, {1, 25}},
        // 25 fps into 10 fps: frames dropped once the output runs more than
        // 1.1 ticks ahead, so the output lags by up to a tick.
        {"cfr 25->10", FPS_MODE_CFR, {10, 1}, {1, 25}, range(0, 25), range(0, 12), 0, 13, {1, 10}},
        // First frame at 3 s: 75 initial duplicates.
        {"cfr late start", FPS_MODE_CFR, {25, 1}, {1, 25}, {75, 76}, range(0, 77), 75, 0, {1, 25}},
        // The same under VSCFR starts at tick 75.
        {"vscfr late start", FPS_MODE_VSCFR, {25, 1}, {1, 25}, {75, 76}, {75, 76}, 0, 0, {1, 25}},
        // A frame two ticks early is dropped under VFR; the drop is counted
        // with the next frame.
        {"vfr early frame", FPS_MODE_VFR, {25, 1}, {1, 25}, {0, 1, 2, 3, 4, 3, 6}, {0, 1, 2, 3, 4, 6}, 0, 1, {1, 25}},
        // Passthrough keeps irregular timestamps and the filter's time base.
        {"passthrough",
         FPS_MODE_PASSTHROUGH,
         {0, 0},
         {1, 10},
         {0, 1, 3, 4, 7, 8, 9},
         {0, 1, 3, 4, 7, 8, 9},
         0,
         0,
         {1, 10}},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        for (int64_t p : c.in_pts) b.source().frames.push_back(video_frame(p, c.in_tb));
        FilterGraph* fg = b.graph("null");
        ASSERT_TRUE(fg);
        b.bind_input(fg, 0, 0);
        OutputFilterSetup setup;
        setup.enc = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
        setup.format = AV_PIX_FMT_GRAY8;
        setup.fps_mode = c.fps_mode;
        setup.frame_rate = c.out_rate;
        SinkCtx& sink = b.bind_output(fg, 0, setup);
        EXPECT_EQ(b.run(), 0);
        std::vector<int64_t> pts;
        for (const SinkFrame& f : sink.frames) pts.push_back(f.pts);
        EXPECT_EQ(pts, c.out_pts);
        EXPECT_EQ(fg->outputs[0]->frames_duplicated.load(), c.dup);
        EXPECT_EQ(fg->outputs[0]->frames_dropped.load(), c.drop);
        ASSERT_FALSE(sink.frames.empty());
        EXPECT_EQ(sink.frames[0].tb.num, c.out_tb.num);
        EXPECT_EQ(sink.frames[0].tb.den, c.out_tb.den);
    }
}

TEST(FilterVideo, DuplicatesAreNotKeyFrames) {
    Bench b;
    for (int i = 0; i < 4; i++) b.source().frames.push_back(video_frame(i, AVRational{1, 10}));
    FilterGraph* fg = b.graph("null");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0);
    OutputFilterSetup setup;
    setup.enc = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
    setup.fps_mode = FPS_MODE_CFR;
    setup.frame_rate = AVRational{25, 1};
    SinkCtx& sink = b.bind_output(fg, 0, setup);
    EXPECT_EQ(b.run(), 0);
    // Frames 0, 2, 5, 7 are the inputs (2, 3, 2, 3 copies); the rest copies.
    std::vector<int> keys;
    for (const SinkFrame& f : sink.frames) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(sink.frames[0].filter_frame_rate.num, 25);
    EXPECT_EQ(sink.frames[0].filter_frame_rate.den, 1);
}

TEST(FilterVideo, NoRateFallsBackTo25WithAWarning) {
    Log log;
    Bench b;
    for (int i = 0; i < 3; i++) b.source().frames.push_back(video_frame(i * 40, AVRational{1, 1000}, 40));
    FilterGraph* fg = b.graph("null");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0);
    OutputFilterSetup setup;
    setup.enc = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
    setup.fps_mode = FPS_MODE_CFR;
    SinkCtx& sink = b.bind_output(fg, 0, setup);
    EXPECT_EQ(b.run(), 0);
    EXPECT_EQ(log.count(AV_LOG_WARNING,
                        "No information about the input framerate is available. Falling back to a default value of "
                        "25fps. Use the -r option if you want a different framerate.\n"),
              1)
        << log.all();
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[0].tb.den, 25);
}

TEST(FilterVideo, SizeChangeReconfiguresAndLogsTheNewParameters) {
    Log log;
    Bench b;
    b.source().frames.push_back(video_frame(0, AVRational{1, 25}));
    b.source().frames.push_back(video_frame(1, AVRational{1, 25}, 1, 32, 24));
    FilterGraph* fg = b.graph("null");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0, FIN_REINIT);
    OutputFilterSetup setup;
    setup.enc = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
    setup.fps_mode = FPS_MODE_PASSTHROUGH;
    SinkCtx& sink = b.bind_output(fg, 0, setup);
    EXPECT_EQ(b.run(), 0);
    EXPECT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(log.count(AV_LOG_INFO,
                        "Reconfiguring filter graph because video parameters changed to gray(unknown, unknown), "
                        "32x24, unknown alpha, unspecified chroma\n"),
              1)
        << log.all();
}

}  // namespace
}  // namespace filtertest
