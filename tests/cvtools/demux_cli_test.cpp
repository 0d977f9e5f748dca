// The input side through the built program: WMA to WAV with -ss, -t, -to
// and -sseof giving the sample counts the input timeline and its trims
// call for, -stream_loop, standard input, and bad inputs failing with the
// library's error status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "cvtools/compat/av_owners.h"
#include "harness/harness.h"
#include "harness/test_media.h"
#include "wav_parse.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

th::Result corvel(std::vector<std::string> args, const std::string& dir, const th::Options& base = {}) {
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-y"});
    th::Options opt = base;
    opt.cwd = dir;
    return th::run(th::bin("corvel"), args, opt);
}

// The decoded timeline of a file, found with the libraries directly: where
// the first decoded sample lies and where the last one ends (in samples of
// the stream's rate), the total count and the container's duration.
struct Timeline {
    int rate = 0;
    int64_t first = 0, end = 0, total = 0;
    int64_t duration_us = 0;
};

Timeline decode_timeline(const std::string& path) {
    Timeline t;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return t;
    cv::InputFormatContextPtr ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0)
        return t;
    const AVStream* st = ic->streams[0];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    cv::CodecContextPtr dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0)
        return t;
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0)
        return t;
    t.rate = dec->sample_rate;
    t.duration_us = ic->duration;
    const AVRational rate{1, t.rate};
    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    bool first = true;
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            // The flushed last frame has no timestamp: it follows the one before.
            const int64_t pts = frame->pts == AV_NOPTS_VALUE ? t.end : av_rescale_q(frame->pts, st->time_base, rate);
            if (first)
                t.first = pts;
            first = false;
            t.end = pts + frame->nb_samples;
            t.total += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(ic.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == 0 && avcodec_send_packet(dec.get(), pkt.get()) >= 0)
            drain();
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return t;
}

class DemuxCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto m = th::make_test_media("asf", "demux_cli_30s.wma", {"--duration", "30", "--channels", "1"});
        ASSERT_TRUE(m);
        long_ = m->path;
        timeline_ = decode_timeline(long_);
        ASSERT_GT(timeline_.rate, 0);
        auto s = th::make_test_media("asf", "demux_cli_3s.wma", {"--duration", "3"});
        ASSERT_TRUE(s);
        short_ = s->path;
    }
    // Samples written to out.wav by a run with these input options.
    static int64_t samples_of(const std::vector<std::string>& in_opts, const std::string& input,
                              const std::vector<std::string>& out_opts = {}) {
        // Cases run in parallel processes: each run gets a folder of its own.
        static int serial = 0;
        const std::string dir =
            th::scratch_dir("demux_cli_samples_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        std::vector<std::string> args = in_opts;
        args.insert(args.end(), {"-i", input});
        args.insert(args.end(), out_opts.begin(), out_opts.end());
        args.push_back("out.wav");
        const th::Result r = corvel(args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        const wavparse::Wav w = wavparse::parse_wav(th::read_file(dir + "/out.wav"));
        EXPECT_TRUE(w.ok) << w.why;
        return w.samples();
    }
    static std::string long_, short_;
    static Timeline timeline_;
};
std::string DemuxCli::long_, DemuxCli::short_;
Timeline DemuxCli::timeline_;

// -ss moves the timeline's zero to the start point and the accurate seek
// trims what comes before it; -t (or -to minus -ss) is the length kept from
// there. The expected counts come from the decoded timeline: from
// max(first sample, start), that length or up to the last sample. Frame
// timestamps come from millisecond packet times, so the trims may land up
// to a millisecond (44 samples) off the exact sample.
TEST_F(DemuxCli, StartAndLengthTrimTheTimeline) {
    const Timeline& t = timeline_;
    const int64_t r = t.rate;
    struct Case {
        std::vector<std::string> opts;
        int64_t start, length;  // in samples; -1: none
    };
    const int64_t sseof_start = av_rescale(t.duration_us - 5000000, r, 1000000);
    const Case cases[] = {
        {{"-t", "5"}, -1, 5 * r},
        {{"-ss", "10", "-t", "5"}, 10 * r, 5 * r},
        {{"-ss", "2", "-to", "5"}, 2 * r, 3 * r},
        {{"-ss", "25"}, 25 * r, -1},
        {{"-sseof", "-5"}, sseof_start, -1},
    };
    for (const Case& c : cases) {
        const int64_t from = std::max(t.first, c.start);
        const int64_t want = c.length < 0 ? t.end - from : std::min(c.length, t.end - from);
        std::string name;
        for (const auto& o : c.opts) name += o + " ";
        EXPECT_NEAR(samples_of(c.opts, long_), want, r / 1000) << name;
    }
    // Without any trim every decoded sample is written.
    EXPECT_EQ(samples_of({}, long_), t.total);
}

TEST_F(DemuxCli, StreamLoopDoublesTheOutput) {
    const int64_t once = samples_of({}, short_);
    EXPECT_EQ(samples_of({"-stream_loop", "1"}, short_), 2 * once);
}

TEST_F(DemuxCli, EndlessLoopEndsAtTheOutputLimit) {
    const std::string dir = th::scratch_dir("demux_cli_endless");
    const th::Result r = corvel({"-stream_loop", "-1", "-i", short_, "-t", "10", "out.wav"}, dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    const wavparse::Wav w = wavparse::parse_wav(th::read_file(dir + "/out.wav"));
    ASSERT_TRUE(w.ok) << w.why;
    // Each pass starts where the decoder ended the last one plus the
    // decoder's delay at the start of the file, so 10 s of timeline hold a
    // little less than 10 s of samples.
    EXPECT_LE(w.samples(), 10 * w.rate);
    EXPECT_GT(w.samples(), 9 * w.rate);
}

TEST_F(DemuxCli, StandardInput) {
    const std::string dir = th::scratch_dir("demux_cli_stdin");
    th::Options opt;
    opt.input = th::read_file(short_);
    const th::Result r = corvel({"-i", "-", "out.wav"}, dir, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    const wavparse::Wav w = wavparse::parse_wav(th::read_file(dir + "/out.wav"));
    ASSERT_TRUE(w.ok) << w.why;
    EXPECT_EQ(w.samples(), samples_of({}, short_));
}

TEST_F(DemuxCli, BadInputsFailWithTheLibraryError) {
    const std::string dir = th::scratch_dir("demux_cli_bad");
    th::write_file(dir + "/empty.wma", "");
    auto noise = th::make_test_media("random", "demux_cli_random.bin", {"--bytes", "5000"});
    ASSERT_TRUE(noise);
    struct Case {
        std::string input;
        int error;
    };
    const Case cases[] = {
        {dir + "/missing.wma", AVERROR(ENOENT)},
        {dir, AVERROR(EISDIR)},
        {dir + "/empty.wma", AVERROR_INVALIDDATA},
        {noise->path, AVERROR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        const th::Result r = corvel({"-i", c.input, "out.wav"}, dir);
        EXPECT_EQ(r.signal, 0) << c.input;
        EXPECT_EQ(r.status, c.error & 0xff) << c.input << "\n" << r.err;
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(c.error, text, sizeof(text));
        const std::string msg = std::string("Error opening input: ") + text + "\n";
        EXPECT_TRUE(contains(r.err, msg)) << r.err;
        EXPECT_EQ(r.err.find(msg), r.err.rfind(msg)) << r.err;
        EXPECT_FALSE(th::file_exists(dir + "/out.wav"));
    }
}

}  // namespace
