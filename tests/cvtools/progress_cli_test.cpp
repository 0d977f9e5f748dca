// The progress report and the console keys of the built program: the
// -progress blocks read from a pipe, the status line on a terminal, q ending
// a long run with a valid output, and ? printing the key help.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using Block = std::map<std::string, std::string>;

// The key=value blocks of a -progress output, each ended by its
// "progress=" line; a line of another shape fails the test.
std::vector<Block> parse_blocks(const std::string& text) {
    // One empty block is open from the start, and each "progress=" line closes the current block
    // by opening another. Complete input therefore leaves one empty block at the end, which is
    // checked and removed; empty input gives an empty result.
    std::vector<Block> blocks(1);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << "not a key=value line: " << line;
        if (eq == std::string::npos)
            continue;
        // Only the first '=' separates key and value, so a value may itself contain one.
        blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
        if (line.rfind("progress=", 0) == 0)
            blocks.emplace_back();
    }
    EXPECT_TRUE(blocks.back().empty()) << "text after the last progress line";
    blocks.pop_back();
    return blocks;
}

// The RIFF and data chunk sizes of a WAV file agree with its length.
bool wav_is_complete(const std::string& path) {
    const std::string d = th::read_file(path);
    // 44 bytes is the smallest header of a PCM WAV file: 12 for RIFF and WAVE, 24 for the fmt
    // chunk and 8 for the data chunk's head. The check also keeps the fixed offsets below in
    // range.
    if (d.size() < 44 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0)
        return false;
    // RIFF numbers are little-endian. Each byte goes through unsigned char first, because a plain
    // char of 0x80 or more could be sign-extended and spoil the higher bytes.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
    };
    // The RIFF size leaves out its own 8-byte head: a file of 1000 bytes must store 992.
    if (u32(4) != d.size() - 8)
        return false;
    // The data chunk is the last one and runs to the end.
    const size_t data = d.rfind("data");
    // With the data chunk at offset 36 of a 1000-byte file, its size must be 1000 - 36 - 8 = 956.
    // The npos test comes first, so u32 is not called with an offset that was not found.
    return data != std::string::npos && u32(data + 4) == d.size() - data - 8;
}

TEST(ProgressCli, ProgressBlocksThroughAPipe) {
    const std::string input = th::make_media("progress_cli_4s.wma", {"asf", "--duration", "4"});
    ASSERT_FALSE(input.empty());
    const std::string out = th::scratch_dir("progress_cli_pipe") + "/out.wav";
    // At a read rate of 8 the 4 seconds of input take about half a second, which at a period of
    // 0.1 leaves time for reports before the last one. The blocks go to standard output through
    // pipe:1, apart from the log on standard error.
    const th::Result r = th::run(th::bin("corvel"), {"-hide_banner", "-nostdin", "-y", "-readrate", "8", "-i", input,
                                                     "-progress", "pipe:1", "-stats_period", "0.1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Block> blocks = parse_blocks(r.out);
    ASSERT_GE(blocks.size(), 2u) << r.out;

    // Starts at the smallest value, so the first known time passes whatever it is.
    int64_t last_us = INT64_MIN;
    for (size_t i = 0; i < blocks.size(); i++) {
        const Block& b = blocks[i];
        for (const char* key : {"bitrate", "total_size", "out_time_us", "out_time_ms", "out_time", "dup_frames",
                                "drop_frames", "speed", "progress"})
            EXPECT_TRUE(b.count(key)) << "block " << i << " lacks " << key;
        EXPECT_FALSE(b.count("frame")) << "an audio-only output has no frame count";
        EXPECT_EQ(b.at("progress"), i + 1 == blocks.size() ? "end" : "continue") << i;
        // A report may come before any time is known and then says N/A; such a block is left out
        // of the order check.
        if (b.at("out_time_us") != "N/A") {
            const int64_t us = std::stoll(b.at("out_time_us"));
            EXPECT_GE(us, last_us) << "out_time went back in block " << i;
            last_us = us;
        }
    }
    // The last block tells the finished file's size and length.
    const Block& last = blocks.back();
    EXPECT_EQ(std::stoll(last.at("total_size")), static_cast<long long>(th::read_file(out).size()));
    // Together with the next line this allows 4.0 to 4.2 seconds: the tolerance alone would accept
    // 3.9, but its text begins with 00:00:03.
    EXPECT_NEAR(static_cast<double>(std::stoll(last.at("out_time_us"))), 4e6, 0.2e6);
    EXPECT_EQ(last.at("out_time").substr(0, 8), "00:00:04");
    EXPECT_TRUE(wav_is_complete(out));
}

TEST(ProgressCli, StatusLineOnATerminal) {
    const std::string input = th::make_media("progress_cli_3s.wma", {"asf", "--duration", "3"});
    ASSERT_FALSE(input.empty());
    const std::string out = th::scratch_dir("progress_cli_pty") + "/out.wav";
    th::Pty pty;
    // Run on a pseudo-terminal, because the way the status line is rewritten is what is tested
    // here. A read rate of 4 stretches 3 seconds of input to about three quarters of a second.
    ASSERT_TRUE(pty.start(th::bin("corvel"),
                          {"-hide_banner", "-y", "-readrate", "4", "-i", input, "-stats_period", "0.1", out}));
    ASSERT_TRUE(pty.wait_for("size=", 20000)) << pty.output();
    const th::Result r = pty.wait_exit(30000);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string& t = r.out;
    // Reports during the run are rewritten in place; the last one ends the line.
    EXPECT_NE(t.find("    \r"), std::string::npos) << t;
    const size_t last = t.rfind("size=");
    ASSERT_NE(last, std::string::npos);
    // Takes the final report alone, from its "size=" to the newline, so that the checks below
    // cannot be met by an earlier report.
    const std::string line = t.substr(last, t.find('\n', last) - last);
    EXPECT_NE(line.find(" time=00:00:03."), std::string::npos) << line;
    EXPECT_NE(line.find(" bitrate="), std::string::npos) << line;
    EXPECT_NE(line.find(" speed="), std::string::npos) << line;
    EXPECT_NE(line.find(" elapsed="), std::string::npos) << line;
    EXPECT_EQ(line.find("frame="), std::string::npos) << line;
}

TEST(ProgressCli, KeysQuitAndHelp) {
    const std::string input = th::make_media("progress_cli_60s.wma", {"asf", "--duration", "60"});
    ASSERT_FALSE(input.empty());
    const std::string out = th::scratch_dir("progress_cli_keys") + "/out.wav";
    th::Pty pty;
    // With -re the input is read at its own speed, so the run would last about a minute and is
    // surely still going when the keys are sent.
    ASSERT_TRUE(pty.start(th::bin("corvel"), {"-hide_banner", "-y", "-re", "-i", input, out}));
    ASSERT_TRUE(pty.wait_for("Press [q] to stop, [?] for help", 20000)) << pty.output();
    // Waiting for a first report makes sure the run is under way before a key is pressed.
    ASSERT_TRUE(pty.wait_for("size=", 20000)) << pty.output();

    // The mark is the current end of the output; waiting from it keeps text printed earlier from
    // satisfying the wait.
    std::size_t mark = pty.mark();
    pty.send("?");
    ASSERT_TRUE(pty.wait_for("key    function", 10000, mark)) << pty.output().substr(mark);
    // This is the last line of the help, so once it has arrived the whole table can be read.
    ASSERT_TRUE(pty.wait_for("s      Show QP histogram", 10000, mark));
    // The raw output contains control characters, and status lines may share the screen with the
    // help, so the comparison is made on the rows as a terminal would show them.
    const std::vector<std::string> screen = th::render_screen(pty.output().substr(mark));
    const std::vector<std::string> help = {"key    function",
                                           "?      show this help",
                                           "+      increase verbosity",
                                           "-      decrease verbosity",
                                           "c      Send command to first matching filter supporting it",
                                           "C      Send/Queue command to all matching filters",
                                           "h      dump packets/hex press to cycle through the 3 states",
                                           "q      quit",
                                           "s      Show QP histogram"};
    size_t at = 0;
    while (at < screen.size() && screen[at].find("key    function") == std::string::npos) at++;
    // Also fails when the heading was not found: at is then screen.size(), and adding the nine
    // help rows goes past the end. It guards the indexing in the loop below.
    ASSERT_LT(at + help.size(), screen.size() + 1);
    for (size_t i = 0; i < help.size(); i++) EXPECT_NE(screen[at + i].find(help[i]), std::string::npos) << i;

    mark = pty.mark();
    pty.send("q");
    ASSERT_TRUE(pty.wait_for("[q] command received. Exiting.", 10000, mark)) << pty.output().substr(mark);
    const th::Result r = pty.wait_exit(20000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(r.timed_out);
    // Stopped early, with the header and trailer written.
    EXPECT_TRUE(wav_is_complete(out));
    const size_t size = th::read_file(out).size();
    EXPECT_GT(size, 44u);
    // The bound comes to 44 + 5,292,000 bytes, half of what 60 seconds of 44.1 kHz 16-bit stereo
    // would take, so a run that ignored q and went to the end would exceed it.
    EXPECT_LT(size, 44u + 60u * 44100u * 4u / 2u) << "the run went on after q";
}

}  // namespace

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(needle, p)) != std::string::npos; p++) n++;
    return n;
}

TEST(ProgressCli, StatsSettingAndLogLevel) {
    const std::string input = th::make_media("progress_cli_stats_3s.wma", {"asf", "--duration", "3"});
    ASSERT_FALSE(input.empty());
    const struct {
        std::vector<std::string> opts;
        // Inclusive bounds. The high maximum of 1000 stands for no real limit, as the number of
        // reports depends on how fast the machine is.
        size_t min_lines, max_lines;  // status lines on standard error
    } cases[] = {
        {{}, 2, 1000},                                  // during the run and the last one
        {{"-nostats"}, 1, 1},                           // only the last one
        {{"-loglevel", "warning"}, 0, 0},               // the default follows the log level
        {{"-loglevel", "warning", "-stats"}, 2, 1000},  // -stats writes them directly
    };
    for (const auto& c : cases) {
        // Three seconds at a read rate of 6 last about half a second, which with a period of 0.1
        // is enough for a report during the run besides the last one.
        std::vector<std::string> args = {"-hide_banner", "-nostdin",      "-y", "-readrate", "6", "-i",
                                         input,          "-stats_period", "0.1"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        // The output name follows the options of the row, since options apply to the file named
        // after them.
        args.push_back(th::scratch_dir("progress_cli_stats") + "/out.wav");
        const th::Result r = th::run(th::bin("corvel"), args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Counts reports and not lines of text, because reports during the run end in a carriage
        // return and would look like a single line.
        const size_t lines = count(r.err, "size=");
        std::string joined;
        for (const std::string& o : c.opts) joined += o + " ";
        EXPECT_GE(lines, c.min_lines) << joined << "\n" << r.err;
        EXPECT_LE(lines, c.max_lines) << joined << "\n" << r.err;
        // Skipped when nothing was printed, as there is then no last report to look at.
        if (lines) {
            // Searching from the last "size=" shows that the final report, unlike those before it,
            // ends in a newline.
            EXPECT_NE(r.err.find("    \n", r.err.rfind("size=")), std::string::npos) << "the last line ends the run";
        }
    }
}

}  // namespace

namespace {

// c reads a filter command line; one with fewer than three fields is refused
// with the parse error, and the run goes on until q.
TEST(ProgressCli, CommandKeyReadsALine) {
    const std::string input = th::make_media("progress_cli_cmd_60s.wma", {"asf", "--duration", "60"});
    ASSERT_FALSE(input.empty());
    const std::string out = th::scratch_dir("progress_cli_cmd") + "/out.wav";
    th::Pty pty;
    // Real-time reading of a 60-second input keeps the run alive through both command dialogues.
    ASSERT_TRUE(pty.start(th::bin("corvel"), {"-hide_banner", "-y", "-re", "-i", input, out}));
    ASSERT_TRUE(pty.wait_for("size=", 20000)) << pty.output();
    std::size_t mark = pty.mark();
    pty.send("c");
    ASSERT_TRUE(pty.wait_for("Enter command: <target>|all <time>|-1 <command>[ <argument>]", 10000, mark))
        << pty.output().substr(mark);
    // The carriage return is what the Enter key sends and completes the line. A lone "volume" is
    // one field, hence "only 1 given".
    pty.send("volume\r");
    ASSERT_TRUE(
        pty.wait_for("Parse error, at least 3 arguments were expected, only 1 given in string 'volume'", 10000, mark))
        << pty.output().substr(mark);
    // A new mark, so that the parse error just provoked is not found again by the check after the
    // second command.
    mark = pty.mark();
    pty.send("C");
    ASSERT_TRUE(pty.wait_for("Enter command:", 10000, mark));
    // Four fields, target, time, command and argument, are enough for the parser.
    pty.send("all -1 volume 0.5\r");
    // The mark is taken at this moment, so only a report printed after the command was sent proves
    // that the run continues.
    ASSERT_TRUE(pty.wait_for("size=", 10000, pty.mark())) << "the run goes on";
    EXPECT_EQ(pty.output().find("Parse error", mark), std::string::npos) << pty.output().substr(mark);
    // Single keys work again after the line input, and quitting this way must still leave a
    // complete file.
    pty.send("q");
    const th::Result r = pty.wait_exit(20000);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wav_is_complete(out));
}

}  // namespace
