// Video decoding through the scheduler: frame times and durations by the
// decoder's rules (best-effort time, the order of duration guesses, forced
// rates, containers without timestamps), on raw video packets made here.
#include <cstring>

#include "cvtools/corvel_opt.h"
#include "dec_test_util.h"

using dectest::DecoderRig;
using dectest::StreamPackets;

namespace {

// With one byte per GRAY8 pixel and no row padding, a packet is exactly 4 * 2 = 8 bytes.
constexpr int kW = 4, kH = 2;

// Times of a packet, in the case's tb.
struct In {
    int64_t pts;  // AV_NOPTS_VALUE for none
    int64_t duration;
};
// Expected times of a frame, in out_tb, which differs from tb when the rate is forced.
struct Out {
    int64_t pts;
    int64_t duration;
};

struct VideoCase {
    const char* name;
    AVRational tb;
    int flags;
    // {0, 1} stands for an unknown rate.
    AVRational framerate;  // the set-up's frame rate
    std::vector<In> in;
    AVRational out_tb;
    std::vector<Out> out;
};

// Turns each entry of c.in into one raw frame. Only tb and in are read, so the tests further down
// can leave the expected output empty.
StreamPackets raw_video(const VideoCase& c) {
    StreamPackets sp;
    sp.par.reset(avcodec_parameters_alloc());
    sp.par->codec_type = AVMEDIA_TYPE_VIDEO;
    sp.par->codec_id = AV_CODEC_ID_RAWVIDEO;
    sp.par->format = AV_PIX_FMT_GRAY8;
    sp.par->width = kW;
    sp.par->height = kH;
    // Set on the stream parameters only, so a frame showing 2:1 must have got it from there.
    sp.par->sample_aspect_ratio = AVRational{2, 1};
    sp.tb = c.tb;
    uint8_t n = 0;
    for (const In& i : c.in) {
        cv::PacketPtr p = cv::make_packet();
        EXPECT_GE(av_new_packet(p.get(), kW * kH), 0);
        // Fills the first frame with 1, the second with 2 and so on, which lets the test recognise
        // each frame by its first pixel.
        memset(p->data, ++n, kW * kH);
        // dts follows pts, so an entry with NOPTS leaves the decoder neither of the two to derive
        // a time from.
        p->pts = p->dts = i.pts;
        p->duration = i.duration;
        p->time_base = c.tb;
        sp.packets.push_back(std::move(p));
    }
    return sp;
}

class VideoTimestamps : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoTimestamps, FramesGetTheirTimesAndDurations) {
    const VideoCase& c = GetParam();
    StreamPackets sp = raw_video(c);
    DecoderRig rig;
    DecoderSetup setup;
    setup.flags = c.flags;
    setup.framerate = c.framerate;
    ASSERT_EQ(rig.create(sp, setup), 0);
    // The parameter frame is filled during creation, so it can be checked before any packet is
    // fed.
    EXPECT_EQ(rig.param()->width, kW);
    EXPECT_EQ(rig.param()->format, AV_PIX_FMT_GRAY8);
    ASSERT_EQ(rig.run_all(sp), 0);

    const auto& frames = rig.capture().frames;
    // Stops on a mismatch, since the loop indexes c.out by frame number.
    ASSERT_EQ(frames.size(), c.out.size());
    for (size_t i = 0; i < frames.size(); i++) {
        const AVFrame* f = frames[i].get();
        SCOPED_TRACE(i);
        EXPECT_EQ(f->pts, c.out[i].pts);
        EXPECT_EQ(f->pkt_duration, c.out[i].duration);
        EXPECT_EQ(av_cmp_q(f->time_base, c.out_tb), 0);
        // The stream's sample aspect ratio overrides the frame's.
        EXPECT_EQ(av_cmp_q(f->sample_aspect_ratio, AVRational{2, 1}), 0);
        // Pixel value i + 1 proves that no frame was lost, repeated or reordered.
        EXPECT_EQ(f->data[0][0], static_cast<uint8_t>(i + 1));
        // Signal frames carry their kind in opaque, so an ordinary frame must leave it null.
        EXPECT_EQ(f->opaque, nullptr);
    }
    ASSERT_EQ(rig.capture().signals.size(), 1u);
    const AVFrame* eof = rig.capture().signals[0].get();
    const Out& last = c.out.back();
    // The end signal carries the time at which the last frame ends: 7200 + 3600 = 10800 for
    // PacketTimesAndDurations, 2 + 1 = 3 ticks of 1/10 for ForcedRate. Each case therefore needs
    // at least one expected frame.
    EXPECT_EQ(eof->pts, last.pts + last.duration);
    EXPECT_EQ(av_cmp_q(eof->time_base, c.out_tb), 0);
}

constexpr AVRational k90k{1, 90000};
constexpr int64_t NOPTS = AV_NOPTS_VALUE;

// A first frame has no predecessor to measure from, so DurationOneBeforeAJump keeps 1 there and
// then gives 3 - 0 = 3; PtsDifferenceWithoutDurations likewise starts with 1, then 3000. A known
// rate fills a missing duration: 90000 / 25 = 3600. MissingPts gets 0 + 3600 = 3600. In ForcedRate
// the packet times do not count: 27000 would be 0.3 s, or tick 3, yet the third frame gets tick 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, VideoTimestamps,
    ::testing::Values(VideoCase{"PacketTimesAndDurations",
                                k90k,
                                0,
                                {0, 1},
                                {{0, 3600}, {3600, 3600}, {7200, 3600}},
                                k90k,
                                {{0, 3600}, {3600, 3600}, {7200, 3600}}},
                      // Without reliable timestamps the packet times are dropped: the first
                      // frame starts at 0 and the others follow by duration.
                      VideoCase{"NoTimestamps",
                                k90k,
                                DECF_NO_TIMESTAMPS,
                                {0, 1},
                                {{5000, 3600}, {9000, 3600}, {12000, 3600}},
                                k90k,
                                {{0, 3600}, {3600, 3600}, {7200, 3600}}},
                      // A duration of 1 followed by a jump of 3 or more is a guess: the jump wins.
                      VideoCase{"DurationOneBeforeAJump",
                                AVRational{1, 25},
                                0,
                                {0, 1},
                                {{0, 1}, {3, 1}, {6, 1}},
                                AVRational{1, 25},
                                {{0, 1}, {3, 3}, {6, 3}}},
                      VideoCase{"NothingKnownGivesOne", k90k, 0, {0, 1}, {{0, 0}}, k90k, {{0, 1}}},
                      VideoCase{"PtsDifferenceWithoutDurations",
                                k90k,
                                0,
                                {0, 1},
                                {{0, 0}, {3000, 0}, {6000, 0}},
                                k90k,
                                {{0, 1}, {3000, 3000}, {6000, 3000}}},
                      VideoCase{"StreamFrameRateWithoutDurations", k90k, 0, {25, 1}, {{0, 0}}, k90k, {{0, 3600}}},
                      // A packet without time continues from the previous frame.
                      VideoCase{"MissingPts",
                                k90k,
                                0,
                                {0, 1},
                                {{0, 3600}, {NOPTS, 3600}, {7200, 3600}},
                                k90k,
                                {{0, 3600}, {3600, 3600}, {7200, 3600}}},
                      // -r for the input: one tick of the forced rate per frame.
                      VideoCase{"ForcedRate",
                                k90k,
                                DECF_FORCED_RATE,
                                {10, 1},
                                {{0, 3600}, {9000, 3600}, {27000, 100}},
                                AVRational{1, 10},
                                {{0, 1}, {1, 1}, {2, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoDecoder, DebugTsLogsEveryFrame) {
    // debug_ts is a global, so the guard puts the old value back even when an ASSERT leaves the
    // test early.
    dectest::ScopedSetting<int> d(debug_ts, 1);
    const VideoCase c{"", k90k, 0, {0, 1}, {{0, 3600}, {3600, 3600}}, k90k, {}};
    StreamPackets sp = raw_video(c);
    // Created before the rig, so it outlives the decoder and its threads.
    schedtest::LogCapture log;
    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    ASSERT_EQ(rig.run_all(sp), 0);
    // 3600 ticks of 1/90000 are 0.04 s, which is the duration_time here and the pts_time of the
    // second frame.
    EXPECT_NE(log.str().find("decoder -> pts:0 pts_time:0 pkt_dts:0 pkt_dts_time:0 duration:3600 "
                             "duration_time:0.04 keyframe:1 frame_type:1 time_base:1/90000\n"),
              std::string::npos)
        << log.str();
    // The start of the line is enough here; the full format was compared on the first frame.
    EXPECT_NE(log.str().find("decoder -> pts:3600 pts_time:0.04"), std::string::npos);
}

// ---- Views ---------------------------------------------------------------------

TEST(VideoDecoder, ViewRequests) {
    const VideoCase c{"", k90k, 0, {0, 1}, {{0, 3600}}, k90k, {}};
    StreamPackets sp = raw_video(c);
    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    // Owned by the rig, whose destructor frees it. The requests are made between creation and run,
    // while no packet has been fed yet.
    Decoder* dp = rig.dec();

    struct Row {
        ViewSelector vs;
        // Passes a null pointer in place of vs, which then serves only to label a failure.
        bool null_selector;
        int result;
        // Output index expected in the returned node; compared only when the request succeeds.
        unsigned out;
    };
    // The rows run in order against one decoder, so its state carries over. The last repeats an
    // accepted request after three refused ones, to show that a refusal does not spoil later
    // requests.
    const Row rows[] = {
        {.vs = {VIEW_SELECTOR_NONE, 0}, .null_selector = true, .result = 0, .out = 0},
        {.vs = {VIEW_SELECTOR_IDX, 0}, .null_selector = false, .result = 0, .out = 0},
        {.vs = {VIEW_SELECTOR_NONE, 0}, .null_selector = false, .result = 0, .out = 0},
        // The linked decoders produce the base view only.
        {.vs = {VIEW_SELECTOR_ALL, 0}, .null_selector = false, .result = AVERROR(ENOSYS), .out = 0},
        {.vs = {VIEW_SELECTOR_IDX, 1}, .null_selector = false, .result = AVERROR(ENOSYS), .out = 0},
        {.vs = {VIEW_SELECTOR_ID, 0}, .null_selector = false, .result = AVERROR(ENOSYS), .out = 0},
        {.vs = {VIEW_SELECTOR_IDX, 0}, .null_selector = false, .result = 0, .out = 0},
    };
    for (const Row& r : rows) {
        cv::NodeRef ref;
        EXPECT_EQ(decoder_request_view(dp, r.null_selector ? nullptr : &r.vs, &ref), r.result) << r.vs.kind;
        // A refused request is checked by its result alone; ref is not looked at.
        if (r.result == 0) {
            EXPECT_EQ(ref.type, cv::NODE_DECODER);
            EXPECT_EQ(ref.idx_stream, r.out);
        }
    }
    // Four of the seven requests succeed (null, index 0, none, index 0 again), yet they all mean
    // the base view and leave one entry. The refused ones add nothing.
    EXPECT_EQ(dp->views_requested.size(), 1u);
    // The decoder must still run to the end normally after the mix of accepted and refused
    // requests.
    ASSERT_EQ(rig.run_all(sp), 0);
}

}  // namespace
