// End-to-end decoding through the built corvel: the error-rate limit and
// its exit status, -xerror, -stream_loop, an input stream without packets, the subtitle
// duration fix, -benchmark_all labels, and a loopback decoder that decodes an
// encoder's output like the direct path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/test_media.h"
#include "wav_parse.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

th::Result corvel(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> full = {"-hide_banner", "-nostdin", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    th::Options opt;
    opt.cwd = cwd;
    return th::run(th::bin("corvel"), full, opt);
}

struct RateCase {
    const char* name;
    const char* damage_from;  // packets from this one on are cut short
    std::vector<std::string> options;
    int status;
    const char* message;  // expected on standard error, or null
};

class ErrorRateCli : public ::testing::TestWithParam<RateCase> {};

TEST_P(ErrorRateCli, ExitStatus) {
    const RateCase& c = GetParam();
    const auto m = th::make_test_media("asf-damaged", std::string("dec_damaged_") + c.damage_from + ".wma",
                                       {"--duration", "2", "--damage", c.damage_from});
    ASSERT_TRUE(m);
    const std::string dir = th::scratch_dir(std::string("dec_rate_") + c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-i", m->path, "out.wav"});
    const th::Result r = corvel(args, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message) {
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, ErrorRateCli,
                         ::testing::Values(
                             // Nearly every packet refused: well above the default limit of 2/3.
                             RateCase{"MostlyBad", "1", {}, 69, "exceeds maximum 0.666667"},
                             RateCase{"MostlyBadAllowed", "1", {"-max_error_rate", "1"}, 0, nullptr},
                             // A third refused: under the default limit, over a limit of 0.2.
                             RateCase{"SomeBad", "30", {"-v", "verbose"}, 0, "Decode error rate 0.3"},
                             RateCase{"SomeBadStrict", "30", {"-max_error_rate", "0.2"}, 69, "exceeds maximum 0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeCli, XerrorEndsAtTheFirstRefusedPacket) {
    const auto m = th::make_test_media("asf-damaged", "dec_damaged_30.wma", {"--duration", "2", "--damage", "30"});
    ASSERT_TRUE(m);
    const std::string dir = th::scratch_dir("dec_xerror");
    const th::Result r = corvel({"-xerror", "-i", m->path, "out.wav"}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 69);
    EXPECT_TRUE(contains(r.err, "Error submitting packet to decoder")) << r.err;
}

TEST(DecodeCli, BenchmarkAllLabelsDecodeCalls) {
    const std::string in = th::make_media("dec_loop.wma", {"--duration", "1", "--channels", "2"});
    ASSERT_FALSE(in.empty());
    const std::string dir = th::scratch_dir("dec_bench");
    const th::Result r = corvel({"-benchmark_all", "-i", in, "out.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, " real decode_audio 0:0")) << r.err;
}

// Looping flushes the decoder, which hands its end time back and starts
// again: the second pass repeats the first exactly, right after it.
TEST(DecodeCli, StreamLoopRepeatsTheDecodedSamples) {
    const std::string in = th::make_media("dec_loop.wma", {"--duration", "1", "--channels", "2"});
    ASSERT_FALSE(in.empty());
    const std::string dir = th::scratch_dir("dec_stream_loop");
    th::Result r = corvel({"-i", in, "once.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = corvel({"-stream_loop", "1", "-i", in, "twice.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const wavparse::Wav once = wavparse::parse_wav(th::read_file(dir + "/once.wav"));
    const wavparse::Wav twice = wavparse::parse_wav(th::read_file(dir + "/twice.wav"));
    ASSERT_TRUE(once.ok) << once.why;
    ASSERT_TRUE(twice.ok) << twice.why;
    ASSERT_EQ(twice.samples(), 2 * once.samples());
    EXPECT_EQ(wavparse::first_difference(twice.data.substr(0, once.data.size()), once.data), -1);
    EXPECT_EQ(wavparse::first_difference(twice.data.substr(once.data.size()), once.data), -1);
}

TEST(DecodeCli, StreamWithoutPacketsEndsCleanly) {
    const auto m = th::make_test_media("asf", "dec_no_packets.wma", {"--no-packets"});
    ASSERT_TRUE(m);
    const std::string dir = th::scratch_dir("dec_no_packets");
    const th::Result r = corvel({"-v", "verbose", "-i", m->path, "out.wav"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Decoder thread received EOF packet")) << r.err;
    EXPECT_TRUE(contains(r.err, "Decoder returned EOF, finishing")) << r.err;
    const wavparse::Wav w = wavparse::parse_wav(th::read_file(dir + "/out.wav"));
    ASSERT_TRUE(w.ok) << w.why;
    EXPECT_EQ(w.samples(), 0);
}

// Each cue ends where the next begins; the last one, which nothing follows,
// is written whole (it is not dropped at the end of input).
TEST(DecodeCli, FixSubDurationCutsOverlapsAndKeepsTheLastCue) {
    const auto m =
        th::make_test_media("srt", "dec_cues.srt", {"--cue", "0:5:one", "--cue", "2:3:two", "--cue", "4:6:three"});
    ASSERT_TRUE(m);
    const std::string dir = th::scratch_dir("dec_fix_sub");
    const th::Result r = corvel({"-fix_sub_duration", "-i", m->path, "out.srt"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(th::read_file(dir + "/out.srt"),
              "1\n00:00:00,000 --> 00:00:02,000\none\n\n"
              "2\n00:00:02,000 --> 00:00:03,000\ntwo\n\n"
              "3\n00:00:04,000 --> 00:00:06,000\nthree\n\n");
}

TEST(DecodeCli, LoopbackDecoderGivesTheDirectSamples) {
    const std::string in = th::make_media("dec_loop.wma", {"--duration", "1", "--channels", "2"});
    ASSERT_FALSE(in.empty());
    const std::string dir = th::scratch_dir("dec_loopback");
    const th::Result r = corvel({"-filter_complex", "[dec:0]anull[lb]", "-i", in, "-c:a", "pcm_s16le", "direct.wav",
                                 "-dec", "0:0", "-map", "[lb]", "loop.wav"},
                                dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const wavparse::Wav direct = wavparse::parse_wav(th::read_file(dir + "/direct.wav"));
    const wavparse::Wav loop = wavparse::parse_wav(th::read_file(dir + "/loop.wav"));
    ASSERT_TRUE(direct.ok) << direct.why;
    ASSERT_TRUE(loop.ok) << loop.why;
    EXPECT_GT(direct.samples(), 40000);
    EXPECT_EQ(loop.samples(), direct.samples());
    EXPECT_EQ(wavparse::first_difference(loop.data, direct.data), -1);
}

}  // namespace
