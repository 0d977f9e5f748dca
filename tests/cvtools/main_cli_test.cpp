// End-to-end tests of corvel's entry point: exit statuses and messages of
// the command-line stage, the termination-signal handling and the terminal's
// key mode. Signals and terminals are observed through corvel_main_probe,
// which runs corvel as its child (see main_probe.cpp). A run that blocks
// after the signal handlers are installed is made with an output option
// whose value is read from a FIFO ("-/metadata FIFO"): reading it blocks
// until the probe writes to the FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// corvel_main_probe starts corvel as its own child and watches which signals
// it catches in /proc/PID/status. Under user-mode emulation it cannot start
// the foreign program directly, the emulator catches every signal itself, and
// the emulator opens descriptors of its own before the program runs.
constexpr const char* kProbeUnderEmulation =
    "corvel_main_probe cannot observe an emulated corvel (the emulator catches every signal and opens descriptors "
    "of its own)";

// ---------------------------------------------------------------------------
// Exit statuses and usage

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;  // expected exit status; -1: any failure (non-zero)
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
    std::vector<std::string> out_has = {};  // standard output (empty when none given)
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CorvelExit : public testing::TestWithParam<ExitCase> {};

TEST_P(CorvelExit, StatusAndMessages) {
    const ExitCase& c = GetParam();
    const std::string dir = th::scratch_dir(std::string("main_exit_") + c.name);
    th::Options opt;
    opt.cwd = dir;
    const th::Result r = th::run(th::bin("corvel"), c.args, opt);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    if (c.status >= 0)
        EXPECT_EQ(r.status, c.status) << r.err;
    else
        EXPECT_NE(r.status, 0) << r.err;
    for (const std::string& s : c.err_has)
        EXPECT_TRUE(contains(r.err, s)) << "missing: " << s << "\nstderr:\n" << r.err;
    for (const std::string& s : c.err_lacks)
        EXPECT_FALSE(contains(r.err, s)) << "unexpected: " << s << "\nstderr:\n" << r.err;
    if (c.out_has.empty()) {
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    for (const std::string& s : c.out_has)
        EXPECT_TRUE(contains(r.out, s)) << "missing: " << s << "\nstdout:\n" << r.out;
}

const std::string kUsage =
    "Universal media converter\n"
    "usage: corvel [options] [[infile options] -i infile]... {[outfile options] outfile}...\n"
    "\n";
const std::string kHint = "Use -h to get full help or, even better, run 'man corvel'\n";
const std::string kInputOnOutput = "Option itsoffset (";  // the help text follows, then the rest below
const std::string kInputOnOutputTail =
    ") cannot be applied to output url out.wav -- you are trying to apply an input option to an output file or "
    "vice versa. Move this option before the file it belongs to.\n";

INSTANTIATE_TEST_SUITE_P(
    Main, CorvelExit,
    testing::Values(
        ExitCase{"no_arguments", {}, 1, {kUsage, kHint}, {"Error "}},
        // Informational options end the stage with AVERROR_EXIT: status 0, no
        // error line; -version also suppresses the banner.
        ExitCase{"version", {"-version"}, 0, {}, {"Error ", "  built with"}, {"corvel version "}},
        ExitCase{"help", {"-hide_banner", "-h"}, 0, {}, {"Error "}, {kUsage, "Getting help:\n"}},
        ExitCase{"only_global_options", {"-hide_banner", "-y"}, 1, {kUsage, kHint}, {"Error "}},
        // The clean-up runs after an early exit too: the peak memory line of
        // -benchmark always (the times only after a successful run), and the
        // exit code at verbose level.
        ExitCase{"clean_up_after_usage",
                 {"-hide_banner", "-benchmark", "-loglevel", "verbose"},
                 1,
                 {kUsage, kHint, "bench: maxrss=", "KiB\n", "\nExiting with exit code 1\n"},
                 {"bench: utime=", "Conversion failed!", "Exiting normally"}},
        // AVERROR_OPTION_NOT_FOUND keeps only its low byte: 8.
        ExitCase{"unknown_option",
                 {"-hide_banner", "-foo"},
                 8,
                 {"Unrecognized option 'foo'.\n", "Error splitting the argument list: Option not found\n"},
                 {kUsage, "Conversion failed!"}},
        ExitCase{"no_prefix_of_unknown_option",
                 {"-hide_banner", "-nofoo"},
                 8,
                 {"Unrecognized option 'nofoo'.\n", "Error splitting the argument list: Option not found\n"},
                 {}},
        // AVERROR(EINVAL), -22, arrives as 234.
        ExitCase{"missing_input_name",
                 {"-hide_banner", "-i"},
                 234,
                 {"Missing argument for option 'i'.\n", "Error splitting the argument list: Invalid argument\n"},
                 {}},
        ExitCase{"missing_option_value",
                 {"-hide_banner", "-t"},
                 234,
                 {"Missing argument for option 't'.\n", "Error splitting the argument list: Invalid argument\n"},
                 {}},
        ExitCase{"input_option_on_output",
                 {"-hide_banner", "-itsoffset", "1", "out.wav"},
                 234,
                 {kInputOnOutput, kInputOnOutputTail, "Error parsing options for output file out.wav.\n",
                  "Error opening output files: Invalid argument\n"},
                 {"Conversion failed!"}},
        ExitCase{
            "bad_global_option_value",
            {"-hide_banner", "-max_error_rate", "x", "out.wav"},
            234,
            {"Expected number for max_error_rate but found: x\n", "Error parsing global options: Invalid argument\n"},
            {"Conversion failed!"}},
        ExitCase{"options_after_last_output",
                 {"-hide_banner", "-i", "in.wma", "out.wav", "-ar", "8000"},
                 -1,
                 {"Trailing option(s) found in the command: may be ignored.\n"},
                 {}}),
    [](const testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Signals (pipes; standard input is /dev/null, so no key mode)

struct SignalCase {
    const char* name;
    const char* signal;
    int count;
    bool release;  // unblock corvel after the signals
    int status;    // expected exit status; -1: a failure other than 123
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CorvelSignal : public testing::TestWithParam<SignalCase> {};

const char kHardExit[] = "Received > 3 system signals, hard exiting\n";

TEST_P(CorvelSignal, CountedAndReported) {
    if (th::under_emulation())
        GTEST_SKIP() << kProbeUnderEmulation;
    const SignalCase& c = GetParam();
    const std::string dir = th::scratch_dir(std::string("main_signal_") + c.name);
    const std::string fifo = dir + "/value.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::vector<std::string> args = {"--signal", c.signal, "--count", std::to_string(c.count)};
    if (c.release)
        args.insert(args.end(), {"--release", fifo});
    args.insert(args.end(), {"--", th::bin("corvel"), "-hide_banner", "-/metadata", fifo, dir + "/out.wav"});
    th::Options opt;
    opt.cwd = dir;
    const th::Result r = th::run(th::bin("corvel_main_probe"), args, opt);
    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(contains(r.out, "probe:")) << r.out;
    EXPECT_TRUE(contains(r.out, "sent " + std::to_string(c.count) + "\n")) << r.out;
    if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    } else {
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.status, 123) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "exit=")) << r.out;  // exited, not killed
    }
    for (const std::string& s : c.err_has)
        EXPECT_TRUE(contains(r.err, s)) << "missing: " << s << "\nstderr:\n" << r.err;
    for (const std::string& s : c.err_lacks)
        EXPECT_FALSE(contains(r.err, s)) << "unexpected: " << s << "\nstderr:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Main, CorvelSignal,
    testing::Values(
        // Below four signals the handler only counts: the blocked read is
        // restarted, the stage goes on and the clean-up names the signal.
        SignalCase{"one_sigint", "INT", 1, true, -1, {"Exiting normally, received signal 2.\n"}, {kHardExit}},
        SignalCase{"three_sigterm", "TERM", 3, true, -1, {"Exiting normally, received signal 15.\n"}, {kHardExit}},
        SignalCase{"one_sigquit", "QUIT", 1, true, -1, {"Exiting normally, received signal 3.\n"}, {kHardExit}},
        SignalCase{"one_sigxcpu", "XCPU", 1, true, -1, {"Exiting normally, received signal 24.\n"}, {kHardExit}},
        // The fourth ends the process at once: no clean-up message after the line.
        SignalCase{"four_sigint", "INT", 4, false, 123, {kHardExit}, {"Exiting normally", "Exiting with exit code"}},
        SignalCase{"four_sigterm", "TERM", 4, false, 123, {kHardExit}, {"Exiting normally"}}),
    [](const testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

TEST(CorvelSignal, HardExitLineIsTheLastOutput) {
    if (th::under_emulation())
        GTEST_SKIP() << kProbeUnderEmulation;
    const std::string dir = th::scratch_dir("main_signal_last_line");
    const std::string fifo = dir + "/value.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    th::Options opt;
    opt.cwd = dir;
    const th::Result r = th::run(
        th::bin("corvel_main_probe"),
        {"--count", "4", "--", th::bin("corvel"), "-hide_banner", "-loglevel", "debug", "-/metadata", fifo, "out.wav"},
        opt);
    EXPECT_EQ(r.status, 123) << r.out << r.err;
    const std::string tail(kHardExit);
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

TEST(CorvelStdin, ClosedDescriptorDisablesInteraction) {
    if (th::under_emulation())
        GTEST_SKIP() << kProbeUnderEmulation;
    const std::string dir = th::scratch_dir("main_stdin_closed");
    th::Options opt;
    opt.cwd = dir;
    const th::Result r =
        th::run(th::bin("corvel_main_probe"),
                {"--close-stdin", "--", th::bin("corvel"), "-hide_banner", "-i", "in.wma", "out.wav"}, opt);
    EXPECT_TRUE(contains(r.err, "fd 0 is not an open file descriptor, stdin interaction disabled\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "Press [q]")) << r.err;
}

// ---------------------------------------------------------------------------
// Key mode under a pseudo-terminal

// The rest of the probe's line that starts with key ("before " ...).
std::string probe_line(const std::string& out, const std::string& key) {
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return "";
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

struct TtyCase {
    const char* name;
    std::vector<std::string> options;  // corvel options before the output
    int count;                         // signals sent while corvel blocks
    bool release;
    bool key_mode;  // terminal expected in key mode while corvel runs
    int status;     // expected exit status; -1: a failure other than 123
};

void PrintTo(const TtyCase& c, std::ostream* os) { *os << c.name; }

class CorvelTerminal : public testing::TestWithParam<TtyCase> {};

TEST_P(CorvelTerminal, SettingsRestored) {
    if (th::under_emulation())
        GTEST_SKIP() << kProbeUnderEmulation;
    const TtyCase& c = GetParam();
    const std::string dir = th::scratch_dir(std::string("main_tty_") + c.name);
    const std::string fifo = dir + "/value.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::vector<std::string> args = {"--tty", "--count", std::to_string(c.count)};
    if (c.release)
        args.insert(args.end(), {"--release", fifo});
    args.insert(args.end(), {"--", th::bin("corvel"), "-hide_banner"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-/metadata", fifo, dir + "/out.wav"});

    th::Pty pty;
    th::Options opt;
    opt.cwd = dir;
    ASSERT_TRUE(pty.start(th::bin("corvel_main_probe"), args, opt));
    const th::Result r = pty.wait_exit(30000);
    ASSERT_FALSE(r.timed_out) << r.out;

    const std::string before = probe_line(r.out, "before ");
    const std::string during = probe_line(r.out, "during ");
    const std::string after = probe_line(r.out, "after ");
    ASSERT_FALSE(before.empty()) << r.out;
    ASSERT_FALSE(during.empty()) << r.out;
    ASSERT_FALSE(after.empty()) << r.out;
    EXPECT_TRUE(contains(before, "echo=1 icanon=1")) << before;
    if (c.key_mode) {
        EXPECT_TRUE(contains(during, "echo=0 icanon=0 vmin=1")) << during;
    } else {
        EXPECT_EQ(during, before);
    }
    EXPECT_EQ(after, before) << r.out;
    if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status) << r.out;
    } else {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.status, 123) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Main, CorvelTerminal,
                         testing::Values(TtyCase{"clean_exit", {}, 0, true, true, -1},
                                         TtyCase{"after_one_signal", {}, 1, true, true, -1},
                                         // Restored by the handler itself, since no clean-up runs.
                                         TtyCase{"hard_exit", {}, 4, false, true, 123},
                                         TtyCase{"nostdin", {"-nostdin"}, 0, true, false, -1}),
                         [](const testing::TestParamInfo<TtyCase>& i) { return std::string(i.param.name); });

}  // namespace
