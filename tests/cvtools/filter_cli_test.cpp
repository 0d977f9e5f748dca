// End-to-end runs of the built corvel through filter graphs: simple and
// complex graphs on made WMA input, their bindings and binding errors, and
// the sample counts of timing filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "wav_parse.h"

namespace {

// Runs the built program on generated WMA files and judges it from outside, by exit status,
// standard error text and the WAV it writes. Both tests take their inputs from media(), launch
// through corvel() in a scratch directory and measure the result with wav_samples(). The first
// walks a table whose input placeholders expand() swaps for real paths just before each run. The
// second makes an unfiltered run first and scales its sample count to predict the filtered ones,
// so that baseline has to succeed before its table is tried.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

struct Media {
    std::string stereo;  // 2 s, 44100 Hz, 2 channels
    std::string two;     // two WMA streams, 1 s each
};

// The static local makes both files on the first call and hands out the same paths afterwards, so
// the two tests share the inputs and must not write to them.
const Media& media() {
    static const Media m = [] {
        Media r;
        r.stereo = th::make_media("filter_stereo.wma", {"--duration", "2", "--channels", "2"});
        r.two = th::make_media("filter_two.wma", {"asf-multi", "--streams", "2", "--duration", "1"});
        return r;
    }();
    return m;
}

// The shared flags go ahead of the case's own arguments. -y matters because the timing test writes
// out.wav repeatedly in one directory. Relative names such as out.wav resolve against cwd, which
// is where the callers look for the result.
th::Result corvel(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> full = {"-hide_banner", "-nostdin", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    th::Options opt;
    opt.cwd = cwd;
    return th::run(th::bin("corvel"), full, opt);
}

// A file that fails to parse is recorded as a non-fatal failure, so the caller still gets a count
// back and carries on.
int64_t wav_samples(const std::string& path, int* rate = nullptr) {
    const wavparse::Wav w = wavparse::parse_wav(th::read_file(path));
    EXPECT_TRUE(w.ok) << w.why;
    if (rate)
        *rate = w.rate;
    return w.samples();
}

struct CliCase {
    const char* what;
    std::vector<std::string> args;  // "@S" / "@T": the stereo / two-stream input
    int status;                     // 0, or non-zero for any failure
    const char* err;                // text expected on standard error (or null)
};

// Swaps whole arguments only: @S becomes the stereo path, while [0:a]anull[out] passes through
// untouched.
std::vector<std::string> expand(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == "@S")
            out.push_back(media().stereo);
        else if (a == "@T")
            out.push_back(media().two);
        else
            out.push_back(a);
    }
    return out;
}

TEST(FilterCli, GraphsAndBindings) {
    ASSERT_FALSE(media().stereo.empty());
    const CliCase cases[] = {
        {"default simple graph", {"-i", "@S", "out.wav"}, 0, nullptr},
        {"labelled input and output",
         {"-i", "@S", "-filter_complex", "[0:a]anull[out]", "-map", "[out]", "out.wav"},
         0,
         nullptr},
        {"unlabelled input and output", {"-i", "@S", "-filter_complex", "anull", "out.wav"}, 0, nullptr},
        {"second stream by specifier",
         {"-v", "verbose", "-i", "@T", "-filter_complex", "[0:a:1]anull[o]", "-map", "[o]", "out.wav"},
         0,
         "Binding input with label '0:a:1' to input stream 0:1\n"},
        {"two inputs", {"-i", "@T", "-filter_complex", "[0:a:0][0:a:1]amix=inputs=2", "out.wav"}, 0, nullptr},
        {"a loopback decoder",
         {"-i", "@S", "-map", "0:a", "-c:a", "wmav2", "-f", "asf", "enc.wma", "-dec", "0:0", "-filter_complex",
          "[dec:0]anull[o]", "-map", "[o]", "out.wav"},
         0,
         nullptr},
        {"a chain in a simple graph", {"-i", "@S", "-af", "anull,anull", "out.wav"}, 0, nullptr},
        {"graph threads", {"-filter_threads", "2", "-filter_complex_threads", "2", "-i", "@S", "out.wav"}, 0, nullptr},
        {"an output never used",
         {"-i", "@S", "-filter_complex", "[0:a]asplit=2[a][b]", "-map", "[a]", "out.wav"},
         1,
         "Filter 'asplit' has output 1 (b) unconnected\n"},
        {"a stream already taken",
         {"-i", "@S", "-filter_complex", "anull;anull", "out.wav"},
         1,
         "Cannot find an unused audio input stream to feed the unlabeled input pad Parsed_anull_1:default.\n"},
        {"missing file",
         {"-i", "@S", "-filter_complex", "[3:a]anull", "out.wav"},
         1,
         "Invalid file index 3 in filtergraph description [3:a]anull.\n"},
        {"no such stream",
         {"-i", "@S", "-filter_complex", "[0:a:4]anull", "out.wav"},
         1,
         "Stream specifier 'a:4' in filtergraph description [0:a:4]anull matches no streams.\n"},
        {"no loopback decoder",
         {"-i", "@S", "-filter_complex", "[dec:0]anull", "out.wav"},
         1,
         "Invalid decoder index 0 in filtergraph description [dec:0]anull\n"},
        {"simple graph of two chains",
         {"-i", "@S", "-af", "[a]anull[b];[c]anull[d]", "out.wav"},
         1,
         "Simple filtergraph '[a]anull[b];[c]anull[d]' was expected to have exactly 1 input and 1 output."},
        {"simple graph of another type", {"-i", "@S", "-af", "anullsrc,null", "out.wav"}, 1, nullptr},
        {"buffered frames",
         {"-filter_buffered_frames", "4", "-i", "@S", "out.wav"},
         1,
         "-filter_buffered_frames is not supported by the linked libraries\n"},
        {"options from a file",
         {"-i", "@S", "-af", "volume=/volume=v.txt", "out.wav"},
         1,
         "Loading filter option values from files is not supported by the linked libraries\n"},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = th::scratch_dir("filter_cli");
        const th::Result r = corvel(expand(c.args), dir);
        if (c.status == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_GT(wav_samples(dir + "/out.wav"), 0);
        } else {
            // A failure case needs an ordinary non-zero exit. Status -1 is kept apart as a crash
            // or hang, so a run that dies cannot pass for one that refused its arguments.
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_NE(r.status, -1) << "crashed or hung: " << r.err;
        }
        // Substring match, since other log lines may surround the expected one; rows with null
        // leave the text unchecked.
        if (c.err) {
            EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        }
    }
}

TEST(FilterCli, TimingFiltersKeepTheSampleCount) {
    ASSERT_FALSE(media().stereo.empty());
    const std::string dir = th::scratch_dir("filter_cli_timing");
    ASSERT_EQ(corvel({"-i", media().stereo, "plain.wav"}, dir).status, 0);
    int rate = 0;
    const int64_t plain = wav_samples(dir + "/plain.wav", &rate);
    ASSERT_EQ(rate, 44100);
    // Two seconds at 44100 Hz is 88200 samples, so this floor tolerates some codec loss but stops
    // a near-empty baseline from making the scaled comparisons meaningless.
    ASSERT_GT(plain, 80000);

    struct Case {
        std::vector<std::string> args;
        double factor;  // expected samples / plain samples
        int rate;
    };
    const Case cases[] = {
        {{"-af", "atempo=2"}, 0.5, 44100},
        {{"-ar", "8000"}, 8000.0 / 44100, 8000},
        {{"-af", "aresample=22050"}, 0.5, 22050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"-i", media().stereo};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("out.wav");
        const th::Result r = corvel(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const int64_t n = wav_samples(dir + "/out.wav", &rate);
        EXPECT_EQ(rate, c.rate);
        // The tolerance is 3% of the plain count, not of the expected one: with 88200 plain
        // samples it is 2646 for each row, even where -ar 8000 scales the expected count down to
        // 16000.
        EXPECT_NEAR(static_cast<double>(n), static_cast<double>(plain) * c.factor, static_cast<double>(plain) * 0.03);
    }
}

}  // namespace
