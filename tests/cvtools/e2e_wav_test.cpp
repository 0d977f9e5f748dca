// WMA to WAV end to end: the built corvel converts files made by the media
// maker, and what it leaves is read back and compared, byte for byte, with an
// independent least-work decode of the same file (tools/reference_decode).
// Also the options the host application uses, the ways a conversion can fail,
// cut inputs and signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "wav_parse.h"
#include "harness/harness.h"
#include "reference_decode.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

struct Media {
    std::string name;
    std::string codec;
    int rate;
    int channels;
    double duration;
    std::vector<std::string> extra;  // further maker arguments
};

std::vector<std::string> maker_args(const Media& m) {
    std::vector<std::string> a = {"--codec",    m.codec,
                                  "--rate",     std::to_string(m.rate),
                                  "--channels", std::to_string(m.channels),
                                  "--duration", std::to_string(m.duration)};
    // The encoder refuses rates above what a low sample rate can carry.
    if (m.rate <= 8000)
        a.insert(a.end(), {"--bitrate", "32000"});
    else if (m.rate <= 22050)
        a.insert(a.end(), {"--bitrate", "64000"});
    a.insert(a.end(), m.extra.begin(), m.extra.end());
    return a;
}

std::string make(const Media& m) { return th::make_media("e2e_" + m.name + ".wma", maker_args(m)); }

refdec::Pcm reference(const std::string& path, const refdec::Options& opt = {}) {
    refdec::Pcm pcm;
    int ret = refdec::decode_to_s16(path.c_str(), opt, &pcm);
    EXPECT_GE(ret, 0) << "reference decode of " << path << " failed";
    return pcm;
}

th::Result corvel(const std::vector<std::string>& args, th::Options opt = {}) {
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-nostats"};
    a.insert(a.end(), args.begin(), args.end());
    return th::run(th::bin("corvel"), a, opt);
}

th::Options with_timeout(int ms) {
    th::Options o;
    o.timeout_ms = ms;
    return o;
}
th::Options with_input(std::string s) {
    th::Options o;
    o.input = std::move(s);
    return o;
}

// A library error code as an exit status: its low byte.
int status_of(int averror) { return averror & 0xff; }

wavparse::Wav read_wav(const std::string& path) { return wavparse::parse_wav(th::read_file(path)); }

// Compares a WAV with the expected samples and says where they part.
void expect_same_pcm(const wavparse::Wav& w, const refdec::Pcm& want, const std::string& what) {
    ASSERT_TRUE(w.ok) << what << ": " << w.why;
    EXPECT_EQ(w.format, 1) << what;
    EXPECT_EQ(w.bits, 16) << what;
    EXPECT_EQ(w.rate, want.rate) << what;
    EXPECT_EQ(w.channels, want.channels) << what;
    EXPECT_EQ(w.samples(), want.samples()) << what;
    const int64_t d = wavparse::first_difference(w.data, want.s16);
    EXPECT_EQ(d, -1) << what << ": first difference at sample frame " << d / (2 * std::max(1, want.channels));
}

std::string sample_range(const refdec::Pcm& p, int64_t from, int64_t count = -1) {
    const int64_t frame = 2 * p.channels;
    const int64_t total = p.samples();
    from = std::min(from, total);
    if (count < 0 || from + count > total)
        count = total - from;
    return p.s16.substr(static_cast<size_t>(from * frame), static_cast<size_t>(count * frame));
}

// --- the conversion itself, over codecs, rates, layouts and lengths ---------

std::vector<Media> conversion_table() {
    std::vector<Media> t;
    for (const char* codec : {"wmav1", "wmav2"})
        for (int rate : {8000, 22050, 44100, 48000})
            for (int ch : {1, 2})
                for (double dur : {1.0, 10.0})
                    t.push_back({std::string(codec) + "_" + std::to_string(rate) + "_" + std::to_string(ch) + "ch_" +
                                     std::to_string(static_cast<int>(dur)) + "s",
                                 codec,
                                 rate,
                                 ch,
                                 dur,
                                 {}});
    // Shorter than one codec frame (2048 samples at 44.1 kHz).
    t.push_back({"shorter_than_a_frame", "wmav2", 44100, 2, 0.02, {}});
    t.push_back({"digital_silence", "wmav2", 44100, 2, 2.0, {"--signal", "silence"}});
    t.push_back({"tags", "wmav2", 44100, 2, 1.0, {"--tag", "title=A title", "--tag", "artist=Someone"}});
    t.push_back(
        {"noise_left_sine_right", "wmav1", 22050, 2, 3.0, {"--signal", "noise:7:0.8", "--signal", "sine:1000:0.9"}});
    return t;
}

void PrintTo(const Media& m, std::ostream* os) { *os << m.name; }

class Conversion : public testing::TestWithParam<Media> {};

TEST_P(Conversion, OutputEqualsIndependentDecode) {
    const Media& m = GetParam();
    std::string in = make(m);
    ASSERT_FALSE(in.empty());
    std::string out = th::scratch_dir("e2e_conv_" + m.name) + "/out.wav";
    th::Result r = corvel({"-i", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    expect_same_pcm(read_wav(out), reference(in), m.name);
}

INSTANTIATE_TEST_SUITE_P(Wma, Conversion, testing::ValuesIn(conversion_table()),
                         [](const testing::TestParamInfo<Media>& i) { return i.param.name; });

// --- options on the same files ------------------------------------------------

struct OptionCase {
    std::string name;
    std::vector<std::string> in_opts;   // before -i
    std::vector<std::string> out_opts;  // before the output
    int outputs;                        // how many outputs get out_opts (each its own file)
    // The expected samples, from the reference decode of the input.
    std::function<refdec::Pcm(const std::string& in, const refdec::Pcm& whole)> expected;
};

// What trims and the encoder's time limit leave of a decode, frame by frame on
// the decoder's timeline (each frame's timestamp in samples): samples before
// trim_start go; the duration counts from the first sample kept. Past the
// trims the timeline is continuous again (the format conversion retimes
// frames from the first one), moved back by shift, and the first frame that
// starts at or past limit ends the stream.
constexpr int64_t kNone = INT64_MIN, kNoLimit = INT64_MAX;
refdec::Pcm timeline_cut(const refdec::Pcm& dec, int64_t trim_start, int64_t trim_duration, int64_t shift,
                         int64_t limit) {
    refdec::Pcm p = dec;
    p.s16.clear();
    const int64_t frame_bytes = 2 * dec.channels;
    int64_t at = 0, end = kNoLimit, out_pts = kNone;
    for (size_t i = 0; i < dec.frame_samples.size() && i < dec.frame_pts.size(); i++) {
        const int n = dec.frame_samples[i];
        const int64_t pts = dec.frame_pts[i];
        int64_t from = pts, to = pts + n;
        if (trim_start != kNone)
            from = std::max(from, trim_start);
        if (from < to && end == kNoLimit && trim_duration != kNoLimit)
            end = from + trim_duration;
        to = std::min(to, end);
        if (from < to) {
            if (out_pts == kNone)
                out_pts = from - shift;
            if (out_pts >= limit)
                break;
            p.s16.append(dec.s16, static_cast<size_t>((at + from - pts) * frame_bytes),
                         static_cast<size_t>((to - from) * frame_bytes));
            out_pts += to - from;
        }
        at += n;
    }
    return p;
}

std::vector<OptionCase> option_table() {
    auto same = [](const std::string&, const refdec::Pcm& w) { return w; };
    return {
        {"plain", {}, {}, 1, same},
        {"codec_and_format_given", {}, {"-c:a", "pcm_s16le", "-f", "wav"}, 1, same},
        {"map_first_audio", {}, {"-map", "0:a:0"}, 1, same},
        {"no_video", {}, {"-vn"}, 1, same},
        {"two_outputs", {}, {}, 2, same},
        // -t as an output option: a trim of t from the first sample, and the
        // encoder stops at the first frame that starts at or past t.
        {"duration_limit",
         {},
         {"-t", "0.5"},
         1,
         [](const std::string&, const refdec::Pcm& w) { return timeline_cut(w, kNone, w.rate / 2, 0, w.rate / 2); }},
        // -ss as an output option: everything decoded, samples before ss trimmed
        // off, the timeline moved back by ss.
        {"output_seek",
         {},
         {"-ss", "0.5"},
         1,
         [](const std::string&, const refdec::Pcm& w) {
             return timeline_cut(w, w.rate / 2, kNoLimit, w.rate / 2, kNoLimit);
         }},
        {"output_seek_and_duration",
         {},
         {"-ss", "0.25", "-t", "0.5"},
         1,
         [](const std::string&, const refdec::Pcm& w) {
             return timeline_cut(w, w.rate / 4, w.rate / 2, w.rate / 4, w.rate / 2);
         }},
        // -ss as an input option: the file is sought there, then the samples
        // decoded from the seek point that lie before ss are trimmed off.
        {"input_seek",
         {"-ss", "0.5"},
         {},
         1,
         [](const std::string& in, const refdec::Pcm& w) {
             refdec::Pcm sought = reference(in, {.seek_us = 500000, .trim_before = w.rate / 2});
             return timeline_cut(sought, kNone, kNoLimit, 0, kNoLimit);
         }},
        {"input_seek_and_duration",
         {"-ss", "0.5", "-t", "1"},
         {},
         1,
         [](const std::string& in, const refdec::Pcm& w) {
             refdec::Pcm sought =
                 reference(in, {.seek_us = 500000, .trim_before = w.rate / 2, .trim_duration = w.rate});
             return timeline_cut(sought, kNone, kNoLimit, 0, kNoLimit);
         }},
        // -frames: whole frames as decoded; 0 leaves a valid empty WAV (this
        // once hung: the encoder never learnt that its stream was done).
        {"frame_limit",
         {},
         {"-frames:a", "3"},
         1,
         [](const std::string&, const refdec::Pcm& w) {
             refdec::Pcm p = w;
             p.s16 = sample_range(w, 0, w.frame_samples[0] + w.frame_samples[1] + w.frame_samples[2]);
             return p;
         }},
        {"frame_limit_zero",
         {},
         {"-frames:a", "0"},
         1,
         [](const std::string&, const refdec::Pcm& w) {
             refdec::Pcm p = w;
             p.s16.clear();
             return p;
         }},
        {"resample",
         {},
         {"-ar", "22050"},
         1,
         [](const std::string& in, const refdec::Pcm&) { return reference(in, {.out_rate = 22050}); }},
        {"downmix",
         {},
         {"-ac", "1"},
         1,
         [](const std::string& in, const refdec::Pcm&) { return reference(in, {.out_channels = 1}); }},
    };
}

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, OutputHasTheExpectedSamples) {
    const OptionCase& c = GetParam();
    std::string in = make({"opts", "wmav2", 44100, 2, 2.0, {"--signal", "sine:440:0.5", "--signal", "noise:3:0.4"}});
    ASSERT_FALSE(in.empty());
    std::string dir = th::scratch_dir("e2e_opt_" + c.name);
    std::vector<std::string> args = c.in_opts;
    args.insert(args.end(), {"-i", in});
    std::vector<std::string> outs;
    for (int i = 0; i < c.outputs; i++) {
        outs.push_back(dir + "/out" + std::to_string(i) + ".wav");
        args.insert(args.end(), c.out_opts.begin(), c.out_opts.end());
        args.push_back(outs.back());
    }
    th::Result r = corvel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    refdec::Pcm want = c.expected(in, reference(in));
    for (const std::string& o : outs) expect_same_pcm(read_wav(o), want, c.name + " " + o);
}

INSTANTIATE_TEST_SUITE_P(Wma, Options, testing::ValuesIn(option_table()),
                         [](const testing::TestParamInfo<OptionCase>& i) { return i.param.name; });

TEST(E2eOverwrite, ExistingOutputIsKeptWithNoAndReplacedWithYes) {
    std::string in = make({"overwrite", "wmav2", 44100, 2, 1.0, {}});
    ASSERT_FALSE(in.empty());
    std::string out = th::scratch_dir("e2e_overwrite") + "/out.wav";
    th::write_file(out, "keep me");

    th::Result no = corvel({"-n", "-i", in, out});
    EXPECT_EQ(no.status, status_of(AVERROR(EEXIST))) << no.err;
    EXPECT_NE(no.err.find("File '" + out + "' already exists. Exiting."), std::string::npos) << no.err;
    EXPECT_EQ(th::read_file(out), "keep me");

    // Without -y or -n and with no terminal to ask, nothing is overwritten.
    th::Result ask = th::run(th::bin("corvel"), {"-hide_banner", "-nostats", "-i", in, out}, with_input("n\n"));
    EXPECT_EQ(ask.status, status_of(AVERROR(EEXIST))) << ask.err;
    EXPECT_NE(ask.err.find("Not overwriting - exiting"), std::string::npos) << ask.err;
    EXPECT_EQ(th::read_file(out), "keep me");

    th::Result yes = corvel({"-y", "-i", in, out});
    ASSERT_EQ(yes.status, 0) << yes.err;
    expect_same_pcm(read_wav(out), reference(in), "overwritten");
}

// --- failures: the status, one clear message, nothing left that lies --------

struct FailCase {
    std::string name;
    // Prepares the input and output paths in dir; returns the arguments.
    std::function<std::vector<std::string>(const std::string& dir, const std::string& wma)> args;
    std::string message;  // a text standard error must hold
    int status;           // expected exit status; 0: any failure status
    std::string output;   // the output path that must not hold a WAV, relative to dir ("" none)
};

std::string bytes_file(const std::string& dir, const std::string& name, const std::string& data) {
    th::write_file(dir + "/" + name, data);
    return dir + "/" + name;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

std::vector<FailCase> failure_table() {
    return {
        {"missing_input",
         [](const std::string& d, const std::string&) {
             return std::vector<std::string>{"-i", d + "/nothing.wma", d + "/out.wav"};
         },
         "No such file or directory", status_of(AVERROR(ENOENT)), "out.wav"},
        {"empty_file",
         [](const std::string& d, const std::string&) {
             return std::vector<std::string>{"-i", bytes_file(d, "empty.wma", ""), d + "/out.wav"};
         },
         "Invalid data found when processing input", status_of(AVERROR_INVALIDDATA), "out.wav"},
        {"directory",
         [](const std::string& d, const std::string&) {
             mkdir((d + "/adir.wma").c_str(), 0755);
             return std::vector<std::string>{"-i", d + "/adir.wma", d + "/out.wav"};
         },
         "", 0, "out.wav"},
        {"random_bytes",
         [](const std::string& d, const std::string&) {
             return std::vector<std::string>{"-i", bytes_file(d, "random.wma", random_bytes(65536, 42)),
                                             d + "/out.wav"};
         },
         "", 0, "out.wav"},
        {"text_file",
         [](const std::string& d, const std::string&) {
             return std::vector<std::string>{"-i", bytes_file(d, "text.wma", "This is not a media file.\n"),
                                             d + "/out.wav"};
         },
         "", 0, "out.wav"},
        {"output_folder_missing",
         [](const std::string& d, const std::string& wma) {
             return std::vector<std::string>{"-i", wma, d + "/no/such/folder/out.wav"};
         },
         "No such file or directory", status_of(AVERROR(ENOENT)), ""},
        {"unknown_output_extension",
         [](const std::string& d, const std::string& wma) {
             return std::vector<std::string>{"-i", wma, d + "/out.notaformat"};
         },
         "Unable to find a suitable output format for", status_of(AVERROR(EINVAL)), "out.notaformat"},
        {"full_device",
         [](const std::string&, const std::string& wma) {
             return std::vector<std::string>{"-y", "-i", wma, "-f", "wav", "/dev/full"};
         },
         "No space left on device", 0, ""},
    };
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailCase> {};

TEST_P(Failure, FailsCleanly) {
    const FailCase& c = GetParam();
    std::string wma = make({"fail_src", "wmav2", 44100, 2, 1.0, {}});
    ASSERT_FALSE(wma.empty());
    std::string dir = th::scratch_dir("e2e_fail_" + c.name);
    th::Result r = corvel(c.args(dir, wma), with_timeout(30000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    if (c.status) {
        EXPECT_EQ(r.status, c.status) << r.err;
    } else {
        EXPECT_GT(r.status, 0) << r.err;
    }
    if (!c.message.empty()) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (!c.output.empty() && th::file_exists(dir + "/" + c.output)) {
        wavparse::Wav w = read_wav(dir + "/" + c.output);
        EXPECT_TRUE(!w.ok || w.data.empty()) << "a failed run left a WAV holding " << w.samples() << " samples";
    }
}

INSTANTIATE_TEST_SUITE_P(Wma, Failure, testing::ValuesIn(failure_table()),
                         [](const testing::TestParamInfo<FailCase>& i) { return i.param.name; });

TEST(E2eFailure, VideoOnlyInputGivesNoWav) {
    std::string dir = th::scratch_dir("e2e_video_only");
    std::string in = th::make_media("e2e_video_only.nut", {"video", "--codec", "ffv1", "--frames", "5"});
    if (in.empty())
        GTEST_SKIP() << "the media maker cannot make a video file here";
    th::Result r = corvel({"-i", in, dir + "/out.wav"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status_of(AVERROR(EINVAL))) << r.err;
    EXPECT_NE(r.err.find("Output file does not contain any stream"), std::string::npos) << r.err;
}

// --- cut inputs: nothing readable is lost -------------------------------------

TEST(E2eTruncation, EveryCutKeepsWhatIsReadable) {
    const Media m{"trunc_src", "wmav2", 44100, 2, 3.0, {}};
    std::string whole = make(m);
    ASSERT_FALSE(whole.empty());
    const std::string bytes = th::read_file(whole);
    const refdec::Pcm full = reference(whole);
    std::string dir = th::scratch_dir("e2e_truncation");
    // 24 offsets: dense over the header, then spread over the data.
    std::vector<size_t> cuts = {1, 16, 30, 64, 128, 256, 512, 1024, 2048, 3000, 4096, 5000};
    for (int i = 1; i <= 12; i++) cuts.push_back(bytes.size() * static_cast<size_t>(i) / 13);
    for (size_t at : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(at));
        std::string in = bytes_file(dir, "cut.wma", bytes.substr(0, at));
        std::string out = dir + "/cut_" + std::to_string(at) + ".wav";
        refdec::Pcm readable;
        const bool can_read = refdec::decode_to_s16(in.c_str(), {}, &readable) >= 0 && readable.samples() > 0;
        th::Result r = corvel({"-i", in, out}, with_timeout(30000));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        if (!can_read) {
            EXPECT_NE(r.status, 0) << "nothing was readable, yet the run succeeded";
            if (th::file_exists(out)) {
                wavparse::Wav w = read_wav(out);
                EXPECT_TRUE(!w.ok || w.data.empty());
            }
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        wavparse::Wav w = read_wav(out);
        ASSERT_TRUE(w.ok) << w.why;
        // All that the libraries can read from the cut file, and a prefix of
        // the whole file's decode (the last codec frame may differ).
        EXPECT_EQ(w.samples(), readable.samples());
        const int64_t last_frame = 2048;
        const int64_t same = std::max<int64_t>(0, w.samples() - last_frame);
        EXPECT_EQ(w.data.substr(0, static_cast<size_t>(same * 4)), sample_range(full, 0, same));
    }
}

// --- signals ------------------------------------------------------------------

struct SignalCase {
    std::string name;
    int sig;
    int count;
    int status;
    std::string message;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, StopTheRunAsWritten) {
    const SignalCase& c = GetParam();
    std::string in = make({"long", "wmav2", 44100, 2, 30.0, {}});
    ASSERT_FALSE(in.empty());
    std::string out = th::scratch_dir("e2e_sig_" + c.name) + "/out.wav";
    // -re reads at the native rate, so the run lasts about 30 s unless stopped.
    th::Pty p;
    ASSERT_TRUE(p.start(th::bin("corvel"), {"-hide_banner", "-nostdin", "-re", "-i", in, out}));
    ASSERT_TRUE(p.wait_for("size=", 20000)) << p.output();
    for (int i = 0; i < c.count; i++) {
        p.signal(c.sig);
        usleep(20000);
    }
    th::Result r = p.wait_exit(20000);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (c.count == 1) {
        wavparse::Wav w = read_wav(out);
        ASSERT_TRUE(w.ok) << w.why;
        EXPECT_GT(w.samples(), 0);
        refdec::Pcm full = reference(in);
        EXPECT_LT(w.samples(), full.samples());
        // A prefix of the whole decode; the last codec frame is the decoder's
        // flush at the stop and may differ.
        const int64_t same = std::max<int64_t>(0, w.samples() - 2048);
        EXPECT_EQ(
            wavparse::first_difference(w.data.substr(0, static_cast<size_t>(same * 4)), sample_range(full, 0, same)),
            -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wma, Signals,
    testing::Values(SignalCase{"sigint", SIGINT, 1, 255, "Exiting normally, received signal 2."},
                    SignalCase{"sigterm", SIGTERM, 1, 255, "Exiting normally, received signal 15."},
                    SignalCase{"four_sigints", SIGINT, 4, 123, "Received > 3 system signals, hard exiting"}),
    [](const testing::TestParamInfo<SignalCase>& i) { return i.param.name; });

}  // namespace
