// The input side on containers with particular events: timestamp jumps in a
// format that allows discontinuities (MPEG-TS) and in one that does not
// (ASF), a stream that appears after opening, and attachments to dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvtools/corvel_demux.h"
#include "demux_fixture.h"
#include "harness/harness.h"
#include "harness/test_media.h"

namespace {

using demuxtest::GlobalsGuard;
using demuxtest::InputRun;
using demuxtest::Packet;
using demuxtest::seconds;
using demuxtest::ThreadLog;

// Global options such as -copyts write process-wide variables. The guard is a member, so it is
// destroyed after the InputRun and ThreadLog locals of a test body and restores the values only
// then, not between the cases of a loop.
class DemuxMedia : public ::testing::Test {
  protected:
    GlobalsGuard globals_;
};

// Gap between packet k-1's end and packet k's start, in seconds.
double gap_before(const std::vector<Packet>& p, size_t k) {
    // Needs k of at least 1 and real timestamps in both packets, since AV_NOPTS_VALUE would enter
    // the subtraction as a number. In a 1/1000 time base, a packet at 1000 lasting 20 and the next
    // at 16020 give 15000 ticks, or 15.0.
    return seconds(p[k].pts - p[k - 1].pts - p[k - 1].duration, p[k].tb);
}

TEST_F(DemuxMedia, TsJumpIsCorrectedBeyondTheThreshold) {
    auto m = th::make_test_media("ts-jump", "demux_ts_jump.ts", {"--jump", "20:15"});
    ASSERT_TRUE(m);
    // The manifest's index is used directly on the recorded packets: k is the first packet after
    // the jump, so the gap between k-1 and k shows it.
    const auto k = static_cast<size_t>(m->manifest.num("jump.packet"));
    struct Case {
        std::vector<std::string> opts;
        bool corrected;
    };
    // The 15 s jump lies between the two thresholds: above 10 it is corrected, below 30 it stays.
    // -copyts comes last because it would stay on for any case placed after it.
    const Case cases[] = {
        {{"-dts_delta_threshold", "10"}, true},
        {{"-dts_delta_threshold", "30"}, false},
        // Timestamps kept as they are: no correction.
        {{"-copyts"}, false},
    };
    for (const Case& c : cases) {
        // A new ThreadLog clears the shared lines, so the check below sees this case's messages
        // alone.
        ThreadLog log;
        InputRun in;
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"-i", m->path});
        ASSERT_EQ(in.open(args), 0);
        ASSERT_EQ(in.run(), 0);
        const std::vector<Packet>& got = in.packets();
        // A correction changes timestamps and not the number of packets; a lost packet would also
        // shift the index k.
        ASSERT_EQ(got.size(), static_cast<size_t>(m->manifest.stream_num(0, "packets")));
        EXPECT_EQ(log.contains("timestamp discontinuity (stream id="), c.corrected) << log.text();
        if (c.corrected) {
            EXPECT_NEAR(gap_before(got, k), 0.0, 0.03) << c.opts[0];
            // Every later packet is shifted by the same correction.
            EXPECT_NEAR(gap_before(got, k + 5), 0.0, 0.03);
        } else {
            EXPECT_NEAR(gap_before(got, k), 15.0, 0.03) << c.opts[0];
        }
    }
}

// Here -dts_error_threshold decides. The 15 s jump is under 108000 and passes unchanged; it
// exceeds 5, so packet k still arrives but without dts and pts.
TEST_F(DemuxMedia, AsfJumpIsDroppedBeyondTheErrorThreshold) {
    auto m = th::make_test_media("asf-jump", "demux_asf_jump.wma", {"--jump", "20:15"});
    ASSERT_TRUE(m);
    const auto k = static_cast<size_t>(m->manifest.num("jump.packet"));
    struct Case {
        const char* threshold;
        bool dropped;
    };
    for (const Case& c : {Case{"108000", false}, Case{"5", true}}) {
        ThreadLog log;
        InputRun in;
        ASSERT_EQ(in.open({"-dts_error_threshold", c.threshold, "-i", m->path}), 0);
        ASSERT_EQ(in.run(), 0);
        const std::vector<Packet>& got = in.packets();
        ASSERT_GT(got.size(), k);
        // The packet before the jump must keep its dts, so that an unset one at k can be put down
        // to the jump.
        EXPECT_NE(got[k - 1].dts, AV_NOPTS_VALUE);
        // ASF does not allow discontinuities: a far timestamp is unset, never
        // corrected.
        EXPECT_FALSE(log.contains("timestamp discontinuity"));
        EXPECT_EQ(got[k].dts == AV_NOPTS_VALUE, c.dropped) << c.threshold;
        EXPECT_EQ(got[k].pts == AV_NOPTS_VALUE, c.dropped) << c.threshold;
        EXPECT_EQ(log.contains(" invalid dropping"), c.dropped) << log.text();
        // The gap can be measured only while packet k still has a pts.
        if (!c.dropped) {
            EXPECT_NEAR(gap_before(got, k), 15.0, 0.1);
        }
    }
}

TEST_F(DemuxMedia, LateStreamIsAnnouncedOnceAndDropped) {
    auto m = th::make_test_media("ts-programs", "demux_late.ts", {"--late", "3"});
    ASSERT_TRUE(m);
    ThreadLog log;
    InputRun in;
    // Probing stops long before the second program starts.
    ASSERT_EQ(in.open({"-analyzeduration", "500000", "-probesize", "32768", "-i", m->path}), 0) << log.text();
    // The late stream must be unknown at this point, otherwise it would be opened normally and
    // never announced.
    ASSERT_EQ(in.file()->nb_streams, 1) << log.text();
    ASSERT_EQ(in.run(), 0);
    // The text stops before the position, which varies, and the count of one shows that later
    // packets of the stream do not repeat the warning.
    EXPECT_EQ(log.count("New audio stream with index 1 at pos:"), 1) << log.text();
    EXPECT_EQ(log.level_of("New audio stream with index 1 at pos:"), AV_LOG_WARNING);
    // run() links just the streams known after opening, so the recorder has a single stream, which
    // must still receive its full packet count.
    EXPECT_EQ(static_cast<int64_t>(in.packets().size()), m->manifest.stream_num(0, "packets"));
}

// Attachments are written during open(), relative to the working folder, so no run() is needed but
// the process has to move into the scratch folder. getcwd with a null buffer allocates the old
// path, which is freed at the end.
TEST_F(DemuxMedia, DumpAttachment) {
    const std::string dir = th::scratch_dir("demux_dump_attachment");
    char* old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> media_args;
        std::string value;
        int result;
        const char* message;
        const char* written;
    };
    // An empty value means that the file's own name tag is used; a given value takes precedence
    // over it.
    const Case cases[] = {
        {"by_tag", {}, "", 0, "Wrote attachment (1000 bytes) to 'data.bin'\n", "data.bin"},
        {"by_value", {}, "given.bin", 0, "Wrote attachment (1000 bytes) to 'given.bin'\n", "given.bin"},
        {"parent_folder",
         {"--attach-name", "../escape.bin"},
         "",
         AVERROR(EINVAL),
         "Filename ../escape.bin is unsafe\n",
         nullptr},
        // Matroska keeps an empty name, which is no file name either.
        {"empty_tag", {"--no-attach-name"}, "", AVERROR(EINVAL), "Filename  is unsafe\n", nullptr},
    };
    for (const Case& c : cases) {
        auto m = th::make_test_media("mkv-attach", std::string("demux_attach_") + c.name + ".mkv", c.media_args);
        ASSERT_TRUE(m);
        ThreadLog log;
        InputRun in;
        EXPECT_EQ(in.open({"-dump_attachment:t", c.value, "-i", m->path}), c.result) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
        if (c.written) {
            EXPECT_EQ(th::read_file(dir + "/" + c.written).size(), 1000u) << c.name;
        }
    }
    EXPECT_FALSE(th::file_exists(dir + "/../escape.bin"));
    // An existing file is kept without -y.
    {
        // This relies on the data.bin that the by_tag case left in the folder, so it has to come
        // after the loop.
        auto m = th::make_test_media("mkv-attach", "demux_attach_again.mkv");
        ASSERT_TRUE(m);
        ThreadLog log;
        InputRun in;
        EXPECT_EQ(in.open({"-dump_attachment:t", "", "-i", m->path}), AVERROR(EEXIST));
        EXPECT_TRUE(log.contains("File 'data.bin' already exists. Exiting.\n")) << log.text();
    }
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

}  // namespace
