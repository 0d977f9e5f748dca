// Audio decoding through the scheduler: the timeline built from packet times
// and sample counts, sample-rate changes, end of stream and flush requests,
// the error rate and -xerror, compared against a plain decode.
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "cvtools/corvel_main.h"
#include "cvtools/corvel_opt.h"
#include "dec_test_util.h"
#include "harness/harness.h"

using dectest::DecoderRig;
using dectest::StreamPackets;

namespace {

// The checks are of the EXPECT kind because the ASSERT macros return without a value and do not
// compile in a function that returns one. A failure here therefore does not stop the caller, which
// is why most callers check the packets again with ASSERT.
StreamPackets wma_file(const char* name, const std::vector<std::string>& args) {
    const std::string path = th::make_media(name, args);
    EXPECT_FALSE(path.empty());
    StreamPackets sp = dectest::read_stream(path);
    EXPECT_FALSE(sp.packets.empty()) << path;
    return sp;
}

// Compares sample count, format, channel count and then the raw bytes, so even a difference in the
// lowest bit counts. Times and sample rate are left out; callers check those separately.
bool same_samples(const AVFrame* a, const AVFrame* b) {
    if (a->nb_samples != b->nb_samples || a->format != b->format ||
        a->ch_layout.nb_channels != b->ch_layout.nb_channels)
        return false;
    const auto fmt = static_cast<AVSampleFormat>(a->format);
    // Planar audio has one plane per channel, packed audio one plane with the channels
    // interleaved. For 2048 stereo samples, planar float means two planes of 8192 bytes, and
    // packed 16-bit means one plane of 2048 x 2 x 2 = 8192 bytes.
    const int planes = av_sample_fmt_is_planar(fmt) ? a->ch_layout.nb_channels : 1;
    const int per_plane =
        av_get_bytes_per_sample(fmt) * a->nb_samples * (av_sample_fmt_is_planar(fmt) ? 1 : a->ch_layout.nb_channels);
    // extended_data covers every plane, while data holds no more than eight pointers. The length
    // comes from the sample count and not from linesize, which may include padding with undefined
    // content.
    for (int p = 0; p < planes; p++)
        if (memcmp(a->extended_data[p], b->extended_data[p], per_plane) != 0)
            return false;
    return true;
}

// The written audio rule for a stream of one rate whose packet time base is
// coarser than a sample: the internal time base is 1/rate, and each frame's
// packet time goes through the delta-preserving rescale, which keeps frames
// back to back while the packet times allow it.
std::vector<int64_t> expected_timeline(const std::vector<dectest::PlainFrame>& plain, AVRational pkt_tb) {
    std::vector<int64_t> out;
    // Holds the sample position where the previous frame ended and is passed from call to call.
    // While it has no value, the first call falls back to plain rescaling.
    int64_t state = AV_NOPTS_VALUE;
    for (const dectest::PlainFrame& f : plain) {
        const AVRational tb{1, f.sample_rate};
        // Looking one element back is valid because out is empty for the first frame, and the
        // frames lie next to each other in the vector. After a frame at 2048 with 2048 samples,
        // this one gets 4096.
        if (f.pts == AV_NOPTS_VALUE) {
            // A frame without a time continues the previous one.
            out.push_back(out.empty() ? 0 : out.back() + (&f)[-1].nb_samples);
            // Without this the next frame that has a time would be measured against an end
            // position one frame too old.
            state = out.back() + f.nb_samples;
            continue;
        }
        // Take 2048-sample frames at 44100 Hz with times in milliseconds: 0, 46 and 93. Plain
        // rescaling gives 0, 2029 and 4101, which overlaps and then leaves a gap. The delta form
        // sees that the expected ends, 2048 and 4096, lie within the rounding range of the packet
        // times and returns those.
        out.push_back(av_rescale_delta(pkt_tb, f.pts, tb, f.nb_samples, &state, tb));
    }
    return out;
}

struct TimelineCase {
    const char* file;
    std::vector<std::string> args;
};

class AudioTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(AudioTimeline, FramesMatchPlainDecodeAndTheSampleTimeline) {
    const TimelineCase& c = GetParam();
    StreamPackets sp = wma_file(c.file, c.args);
    ASSERT_FALSE(sp.packets.empty());
    const std::vector<dectest::PlainFrame> plain = dectest::plain_decode(sp);
    ASSERT_GT(plain.size(), 10u);

    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    EXPECT_EQ(rig.param()->sample_rate, sp.par->sample_rate);
    EXPECT_EQ(rig.param()->format, AV_SAMPLE_FMT_FLTP);
    ASSERT_EQ(rig.run_all(sp), 0);

    const auto& frames = rig.capture().frames;
    ASSERT_EQ(frames.size(), plain.size());
    const std::vector<int64_t> want = expected_timeline(plain, sp.tb);
    // Counts the frames whose time differs from a plain rescale of the packet time. If it stayed
    // at zero, a decoder without the delta-preserving step would pass the test too.
    int naive_differs = 0;
    int64_t samples = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const AVFrame* f = frames[i].get();
        SCOPED_TRACE(i);
        EXPECT_TRUE(same_samples(f, plain[i].frame.get()));
        EXPECT_EQ(f->time_base.num, 1);
        EXPECT_EQ(f->time_base.den, f->sample_rate);
        // Both values are in samples, as the time base has just been found to be 1/sample_rate.
        EXPECT_EQ(f->pkt_duration, f->nb_samples);
        EXPECT_EQ(f->pts, want[i]);
        if (av_rescale_q(plain[i].pts, sp.tb, f->time_base) != f->pts)
            naive_differs++;
        const FrameMeta* fm = frame_meta_find(f);
        ASSERT_NE(fm, nullptr);
        // The frame's own pts has been rewritten in samples by now; the metadata still has to hold
        // the decoder's original time, in the packet time base checked two lines below.
        EXPECT_EQ(fm->decoded_pts, plain[i].pts);
        EXPECT_EQ(fm->decoded_index, i);
        EXPECT_EQ(av_cmp_q(fm->decoded_tb, sp.tb), 0);
        EXPECT_NE(fm->latency_stamps[PROBE_DEC_OUT], INT64_MIN);
        samples += f->nb_samples;
    }
    // Rounded packet times alone would not give this timeline.
    EXPECT_GT(naive_differs, 0);
    EXPECT_EQ(rig.dec()->nb_frames_out, plain.size());
    EXPECT_EQ(rig.dec()->nb_samples_out, static_cast<uint64_t>(samples));
    EXPECT_EQ(rig.dec()->nb_errors, 0u);

    // The end-of-stream frame carries the end of the last frame.
    ASSERT_EQ(rig.capture().signals.size(), 1u);
    const AVFrame* eof = rig.capture().signals[0].get();
    // The opaque pointer carries a small integer tag and no address, so it is converted back to an
    // integer and never followed.
    EXPECT_EQ(reinterpret_cast<intptr_t>(eof->opaque), FRAME_OPAQUE_END_OF_STREAM);
    const AVFrame* last = frames.back().get();
    // The end-of-stream frame may use another time base than the audio frames, so its time is
    // converted before it is compared.
    EXPECT_EQ(av_rescale_q(eof->pts, eof->time_base, last->time_base), last->pts + last->nb_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Wma, AudioTimeline,
    ::testing::Values(TimelineCase{"dec_wmav2_44k.wma", {"--codec", "wmav2", "--rate", "44100", "--duration", "3"}},
                      TimelineCase{"dec_wmav1_22k.wma",
                                   {"--codec", "wmav1", "--rate", "22050", "--channels", "1", "--duration", "2"}}));

TEST(AudioDecoder, EmptyStreamEndsCleanly) {
    StreamPackets sp = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    ASSERT_FALSE(sp.packets.empty());
    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    // No packet is fed at all. The consumer must still get one end-of-stream frame, and its time
    // is unset because no decoded frame has provided an end.
    ASSERT_EQ(rig.run({}), 0);
    EXPECT_TRUE(rig.capture().frames.empty());
    ASSERT_EQ(rig.capture().signals.size(), 1u);
    EXPECT_EQ(rig.capture().signals[0]->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(reinterpret_cast<intptr_t>(rig.capture().signals[0]->opaque), FRAME_OPAQUE_END_OF_STREAM);
}

// A consumer that stops taking ends the decoder without an error.
TEST(AudioDecoder, ConsumerGoneEndsTheThreadCleanly) {
    StreamPackets sp = wma_file("dec_wmav2_44k.wma", {"--codec", "wmav2", "--rate", "44100", "--duration", "3"});
    // With more than 20 packets, size() - 5 below is at least 16: the unsigned subtraction cannot
    // wrap, and the bound stays well above the three frames that the consumer takes.
    ASSERT_GT(sp.packets.size(), 20u);
    DecoderRig rig;
    rig.capture().stop_after = 3;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    schedtest::LogCapture log;
    EXPECT_EQ(rig.run_all(sp), 0);
    EXPECT_EQ(rig.capture().frames.size(), 3u);
    // nb_frames_out may exceed three, as the decoder can produce more before it learns that the
    // consumer is gone. The bound proves just that it did not work through the whole stream.
    EXPECT_LT(rig.dec()->nb_frames_out, sp.packets.size() - 5);
    EXPECT_NE(log.str().find("Decoder returned EOF, finishing"), std::string::npos) << log.str();
}

TEST(AudioDecoder, NoTimestampsBuildsTheTimelineFromSamples) {
    StreamPackets sp = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    ASSERT_FALSE(sp.packets.empty());
    DecoderRig rig;
    DecoderSetup setup;
    // The packets still carry their times here. The flag has to make the decoder ignore them and
    // count samples from zero.
    setup.flags = DECF_NO_TIMESTAMPS;
    ASSERT_EQ(rig.create(sp, setup), 0);
    ASSERT_EQ(rig.run_all(sp), 0);
    const auto& frames = rig.capture().frames;
    ASSERT_FALSE(frames.empty());
    int64_t next = 0;
    for (const cv::FramePtr& f : frames) {
        EXPECT_EQ(f->pts, next);
        next += f->nb_samples;
    }
}

// A flush request (input looping) hands the decoder's end time back to the
// demuxer; decoding then restarts with the same timestamp history.
TEST(AudioDecoder, FlushRequestReturnsEndTimeAndRestarts) {
    StreamPackets sp = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    ASSERT_GE(sp.packets.size(), 4u);
    const std::vector<dectest::PlainFrame> plain = dectest::plain_decode(sp);
    DecoderRig rig;
    DecoderSetup setup;
    setup.flags = DECF_SEND_END_TS;
    ASSERT_EQ(rig.create(sp, setup), 0);

    // The second pass is shifted by the length of the first, as a looping
    // demuxer would do.
    std::vector<cv::PacketPtr> second;
    const AVPacket* last = sp.packets.back().get();
    // The end of the last packet in the stream's time base, so the second pass starts where the
    // first one stops.
    const int64_t shift = last->pts + last->duration;
    std::vector<const AVPacket*> feed;
    for (const cv::PacketPtr& p : sp.packets) feed.push_back(p.get());
    // A null entry in the feed stands for the flush request; it is answered once, as the size of
    // flush_answers shows below.
    feed.push_back(nullptr);
    for (const cv::PacketPtr& p : sp.packets) {
        // The second pass needs packets of its own, because shifting the first ones would also
        // move the entries already in the feed. The vector second owns them while feed holds bare
        // pointers, so it has to outlive the run.
        second.push_back(dectest::ref_of(p.get()));
        second.back()->pts += shift;
        second.back()->dts += shift;
        feed.push_back(second.back().get());
    }
    ASSERT_EQ(rig.run(feed), 0);

    const auto& frames = rig.capture().frames;
    // Twice the plain count means that the flush lost no frame at the end of the first pass and
    // that the restart began from a clean decoder state.
    ASSERT_EQ(frames.size(), 2 * plain.size());
    ASSERT_EQ(rig.feeder().flush_answers.size(), 1u);
    const auto [end_pts, end_tb] = rig.feeder().flush_answers[0];
    const AVFrame* before = frames[plain.size() - 1].get();
    EXPECT_EQ(av_rescale_q(end_pts, end_tb, before->time_base), before->pts + before->nb_samples);
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_TRUE(same_samples(frames[plain.size() + i].get(), plain[i].frame.get())) << i;
    // Not an equality: the shift is a rounded packet time, so a small gap is allowed between the
    // passes, but an overlap is not.
    EXPECT_GE(frames[plain.size()]->pts, before->pts + before->nb_samples);
}

// ---- Sample-rate change -----------------------------------------------------

// MP2 frames carry their own sample rate, so one stream can change rate.
std::vector<cv::PacketPtr> encode_mp2(int rate, int nb_frames, AVRational tb, int64_t start, AVCodecParameters* par) {
    // Encodes a mono sine and returns its packets, timed in tb from start. The result is empty
    // when there is no encoder or it does not open, and callers check for that. If par is given,
    // it receives the stream parameters.
    std::vector<cv::PacketPtr> out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    if (!codec)
        return out;
    cv::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bit_rate = 128000;
    ctx->time_base = AVRational{1, rate};
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return out;
    // Done after the encoder is open, since opening fills in values such as the frame size.
    if (par) {
        EXPECT_GE(avcodec_parameters_from_context(par, ctx.get()), 0);
    }
    cv::FramePtr f = cv::make_frame();
    cv::PacketPtr pkt = cv::make_packet();
    int64_t n = 0;
    auto drain = [&] {
        // The loop ends on any negative result, which covers both "needs more input" and the end
        // of the stream.
        while (avcodec_receive_packet(ctx.get(), pkt.get()) >= 0) {
            // Packets one after another from start, whatever the encoder delay.
            const int64_t first = static_cast<int64_t>(out.size()) * ctx->frame_size;
            // The time comes from the packet count and not from adding up rounded durations. With
            // 1152 samples at 44100 Hz in milliseconds, packet 10 is at 261; ten rounded steps of
            // 26 would give 260.
            pkt->pts = pkt->dts = start + av_rescale_q(first, ctx->time_base, tb);
            pkt->duration = av_rescale_q(ctx->frame_size, ctx->time_base, tb);
            pkt->time_base = tb;
            out.push_back(std::move(pkt));
            // The move leaves pkt empty, so the next receive call needs a new packet.
            pkt = cv::make_packet();
        }
    };
    for (int i = 0; i < nb_frames; i++) {
        // These fields are set again on each pass because av_frame_unref at the end of the loop
        // resets them together with the buffer.
        f->nb_samples = ctx->frame_size;
        f->format = ctx->sample_fmt;
        EXPECT_GE(av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout), 0);
        EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
        auto* s = reinterpret_cast<int16_t*>(f->data[0]);
        // n runs on across frames, so the sine has no jump at a frame border.
        for (int k = 0; k < f->nb_samples; k++, n++) s[k] = static_cast<int16_t>(8000 * std::sin(n * 0.05));
        f->pts = static_cast<int64_t>(i) * ctx->frame_size;
        EXPECT_GE(avcodec_send_frame(ctx.get(), f.get()), 0);
        av_frame_unref(f.get());
        drain();
    }
    // A null frame tells the encoder that the input is over, and the second drain then collects
    // what it still holds.
    EXPECT_GE(avcodec_send_frame(ctx.get(), nullptr), 0);
    drain();
    return out;
}

// 44100 Hz then 48000 Hz in one stream. Frame times come from the sample
// counts alone here (the container gives none), so the frames must follow
// one another exactly, across the change too. The mp2 decoder reports the
// new rate one frame late, which packet times would turn into an overlap
// that is the decoder's, not the timeline's.
TEST(AudioDecoder, SampleRateChangeKeepsTheTimelineContinuous) {
    const AVRational tb{1, 1000};
    StreamPackets sp;
    sp.par.reset(avcodec_parameters_alloc());
    sp.tb = tb;
    std::vector<cv::PacketPtr> a = encode_mp2(44100, 20, tb, 0, sp.par.get());
    ASSERT_FALSE(a.empty()) << "no mp2 encoder";
    // No parameters are taken from this part: the stream is declared as 44100 Hz, and the change
    // has to be found in the frames. Twenty frames at 44100 Hz last about 522 ms, so a start of
    // 600 leaves a gap that must not show up in the output.
    std::vector<cv::PacketPtr> b = encode_mp2(48000, 20, tb, 600, nullptr);
    ASSERT_FALSE(b.empty());
    for (auto& p : a) sp.packets.push_back(std::move(p));
    for (auto& p : b) sp.packets.push_back(std::move(p));

    DecoderRig rig;
    DecoderSetup setup;
    setup.flags = DECF_NO_TIMESTAMPS;
    ASSERT_EQ(rig.create(sp, setup), 0);
    ASSERT_EQ(rig.run_all(sp), 0);
    const auto& frames = rig.capture().frames;
    ASSERT_GT(frames.size(), 20u);

    // The exact end of the previous frame, as a fraction of a second.
    AVRational end{0, 1};
    int64_t n44 = 0, n48 = 0;
    bool changed = false;
    for (size_t i = 0; i < frames.size(); i++) {
        const AVFrame* f = frames[i].get();
        SCOPED_TRACE(i);
        ASSERT_EQ(f->time_base.den, f->sample_rate);
        const AVRational start = av_mul_q(AVRational{static_cast<int>(f->pts), 1}, f->time_base);
        if (i && frames[i - 1]->sample_rate != f->sample_rate)
            changed = true;
        // Rounded to the frame's own time base, nothing more.
        EXPECT_EQ(f->pts, av_rescale(end.num, f->sample_rate, end.den));
        // Half a sample is the most that rounding to the nearest tick can add. The error does not
        // build up, because end is summed from exact sample counts and never from the rounded pts.
        EXPECT_LE(std::fabs(av_q2d(av_sub_q(start, end))), 0.5 / f->sample_rate);
        end = av_add_q(end, AVRational{f->nb_samples, f->sample_rate});
        (f->sample_rate == 44100 ? n44 : n48) += f->nb_samples;
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(frames.front()->sample_rate, 44100);
    EXPECT_EQ(frames.back()->sample_rate, 48000);
    // Inside, time is kept in 1/(147 x 48000), where both rates are exact: the
    // end-of-stream time is the exact sum of the samples.
    ASSERT_EQ(rig.capture().signals.size(), 1u);
    const AVFrame* eof = rig.capture().signals[0].get();
    EXPECT_EQ(eof->time_base.num, 1);
    EXPECT_EQ(eof->time_base.den, 147 * 48000);
    // One second is 7056000 ticks, so a sample lasts 160 ticks at 44100 Hz and 147 at 48000 Hz.
    // For instance, 441 samples at the first rate and 480 at the second both make 70560 ticks,
    // which is 10 ms.
    EXPECT_EQ(eof->pts, n44 * 160 + n48 * 147);
}

// ---- Error rate ---------------------------------------------------------------

struct ErrorRateCase {
    const char* name;
    int good;  // frames decoded
    int bad;   // packets cut short, which the decoder refuses
    float max_rate;
    bool exceeded;
};

class ErrorRate : public ::testing::TestWithParam<ErrorRateCase> {};

TEST_P(ErrorRate, DecodeErrorsCountAgainstTheLimit) {
    const ErrorRateCase& c = GetParam();
    // The limit is a global, so it has to be set before the decoder runs and stay in force until
    // the run is over.
    dectest::ScopedSetting<float> rate(max_error_rate, c.max_rate);
    StreamPackets src = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    // The largest case uses five packets: two for one good frame and three bad ones.
    ASSERT_GE(src.packets.size(), 6u);

    StreamPackets sp;
    sp.par.reset(avcodec_parameters_alloc());
    ASSERT_GE(avcodec_parameters_copy(sp.par.get(), src.par.get()), 0);
    sp.tb = src.tb;
    // The first packet only primes the decoder: n frames take n + 1 packets.
    const int good_packets = c.good ? c.good + 1 : 0;
    for (int i = 0; i < good_packets; i++) sp.packets.push_back(dectest::ref_of(src.packets[i].get()));
    for (int i = 0; i < c.bad; i++) {
        sp.packets.push_back(dectest::ref_of(src.packets[good_packets + i].get()));
        // Shortens this packet alone; the source packet keeps its own size. One byte is too little
        // for a frame, so the decoder reports an error.
        sp.packets.back()->size = 1;
    }
    // Decodes the same packets without the scheduler first, to prove the premise that each cut
    // packet causes one error and that the good ones give the planned number of frames.
    int plain_errors = 0;
    const size_t plain_frames = dectest::plain_decode(sp, &plain_errors).size();
    ASSERT_EQ(plain_errors, c.bad);
    ASSERT_EQ(plain_frames, static_cast<size_t>(c.good));

    schedtest::LogCapture log;
    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    const int ret = rig.run_all(sp);
    // The counters are the same whether or not the limit is exceeded: the rate turns the final
    // result into a failure but does not cut decoding short, unlike xerror.
    EXPECT_EQ(rig.dec()->nb_errors, static_cast<uint64_t>(c.bad));
    EXPECT_EQ(rig.dec()->nb_frames_out, static_cast<uint64_t>(c.good));
    if (c.exceeded) {
        EXPECT_EQ(ret, ERROR_RATE_EXCEEDED);
        EXPECT_NE(log.str().find("Decode error rate"), std::string::npos);
        EXPECT_NE(log.str().find("exceeds maximum"), std::string::npos);
    } else {
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(log.str().find("exceeds maximum"), std::string::npos);
    }
    EXPECT_EQ(log.str().find("Error submitting packet to decoder") != std::string::npos, c.bad > 0);
}

// The rate is bad / (good + bad), and it has to be above the limit, not equal to it. Two of three
// passes at 2/3, three of four (0.75) fails there, and three of three passes at 1.0.
INSTANTIATE_TEST_SUITE_P(Limits, ErrorRate,
                         ::testing::Values(ErrorRateCase{"TwoOfThreeAtDefault", 1, 2, 2.0f / 3, false},
                                           ErrorRateCase{"ThreeOfFourAtDefault", 1, 3, 2.0f / 3, true},
                                           ErrorRateCase{"AllBadAtDefault", 0, 3, 2.0f / 3, true},
                                           ErrorRateCase{"TwoOfThreeAtZero", 1, 2, 0.0f, true},
                                           ErrorRateCase{"AllBadAtOne", 0, 3, 1.0f, false},
                                           ErrorRateCase{"NoErrorsAtZero", 3, 0, 0.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecoder, XerrorStopsAtTheFirstError) {
    dectest::ScopedSetting<int> x(xerror, 1);
    StreamPackets sp = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    ASSERT_GE(sp.packets.size(), 6u);
    // Packets 0 to 2 stay intact. The first only primes the decoder, so at most two frames can
    // come out before the error.
    sp.packets[3]->size = 1;
    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    const int ret = rig.run_all(sp);
    // The decoder's own error is returned here, not ERROR_RATE_EXCEEDED, because the run ends
    // before any rate is judged.
    EXPECT_EQ(ret, AVERROR_INVALIDDATA);
    EXPECT_EQ(rig.dec()->nb_errors, 1u);
    // Nothing after the error was decoded.
    EXPECT_LE(rig.dec()->nb_frames_out, 2u);
}

// ---- Opening --------------------------------------------------------------------

TEST(AudioDecoder, LeftoverOptionFailsTheOpen) {
    StreamPackets sp = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    DecoderRig rig;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "no_such_option", "1", 0);
    schedtest::LogCapture log;
    // The codec does not consume the unknown key, and what is left over has to fail the creation
    // as a whole: no decoder remains afterwards.
    EXPECT_EQ(rig.create(sp, DecoderSetup{}, opts), AVERROR_OPTION_NOT_FOUND);
    EXPECT_NE(log.str().find("Option no_such_option not found."), std::string::npos);
    EXPECT_EQ(rig.dec(), nullptr);
}

TEST(AudioDecoder, OptionsReachTheCodecContext) {
    StreamPackets sp = wma_file("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    DecoderRig rig;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "1", 0);
    av_dict_set(&opts, "err_detect", "crccheck", 0);
    ASSERT_EQ(rig.create(sp, DecoderSetup{}, opts), 0);
    // Reads the values back from the opened context, which shows that they were applied and not
    // merely accepted.
    EXPECT_EQ(rig.dec()->dec_ctx->thread_count, 1);
    EXPECT_TRUE(rig.dec()->dec_ctx->err_recognition & AV_EF_CRCCHECK);
    EXPECT_STREQ(rig.dec()->log_name, "dec:wmav2");
}

}  // namespace
