// The progress report against hand-made output records: the status line and
// the -progress block for audio-only and video outputs, unknown figures, the
// timing gates, -stats 0, -copyts and the last report.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
}

#include <memory>
#include <string>

#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_progress.h"
#include "harness/harness.h"
#include "harness/log_capture.h"

namespace {

// Elapsed times and timestamps passed to the report are both in microseconds, so this one constant
// serves for either.
constexpr int64_t sec = 1000000;

// One output file whose streams have the given media types, installed as
// output file 0 for the duration of a test; the -progress output goes to a
// file read back by block().
class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The report keeps state between calls, such as when it last printed and, with copyts, the
        // first timestamp. Without this reset a test would inherit its predecessor's timing.
        progress_report_reset();
        saved_stats_ = print_stats;
        saved_period_ = stats_period;
        saved_copyts_ = copyts;
        // Any value but 0 will not do here by accident: -1 lets the status line through at info
        // level, while the -stats 0 test sets 0 to silence it.
        print_stats = -1;
        stats_period = 500000;
        copyts = 0;
        // Matches the single file make_file() installs. With a lower count the first report is
        // held back, as ReportsWaitForHeadersAndThePeriod shows.
        nb_output_dumped.store(1);
    }
    void TearDown() override {
        // The last report closes this output itself and leaves it null, so it is still open here
        // only if no such report ran.
        if (progress_avio)
            avio_closep(&progress_avio);
        // The global points at a member of this fixture, so it must be cleared before the fixture
        // is destroyed.
        output_file_list = nullptr;
        nb_output_files = 0;
        nb_output_dumped.store(0);
        print_stats = saved_stats_;
        stats_period = saved_period_;
        copyts = saved_copyts_;
        progress_report_reset();
    }

    void make_file(std::initializer_list<AVMediaType> types, int64_t size) {
        // A new file replaces the previous one with all its streams: their
        // owner_file would point at the freed record.
        stream_ptrs_.clear();
        streams_.clear();
        file_ = std::make_unique<OutputFile>();
        for (AVMediaType type : types) {
            auto ost = std::make_unique<OutputStream>();
            ost->type = type;
            ost->owner_file = file_.get();
            // Taken before the push, so indices run 0, 1, 2 in the order of the given types; they
            // appear in names like stream_0_1_q.
            ost->index = static_cast<int>(streams_.size());
            stream_ptrs_.push_back(ost.get());
            streams_.push_back(std::move(ost));
        }
        // Taken after the loop, because push_back may reallocate the vector and leave an earlier
        // pointer dangling.
        file_->streams = stream_ptrs_.data();
        file_->nb_streams = static_cast<int>(stream_ptrs_.size());
        file_->current_size.store(size);
        file_ptr_ = file_.get();
        // file_ptr_ acts as a one-element array of output files; file_ keeps ownership.
        output_file_list = &file_ptr_;
        nb_output_files = 1;
    }
    void open_progress() {
        path_ = th::scratch_dir("progress_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) +
                "/progress.txt";
        // Opening for writing truncates the file, so a test that reopens the same path reads back
        // just its latest reports.
        ASSERT_GE(avio_open(&progress_avio, path_.c_str(), AVIO_FLAG_WRITE), 0);
    }
    // What the -progress output received so far (it is flushed per report).
    std::string block() const { return th::read_file(path_); }

    std::unique_ptr<OutputFile> file_;
    OutputFile* file_ptr_ = nullptr;
    std::vector<std::unique_ptr<OutputStream>> streams_;
    std::vector<OutputStream*> stream_ptrs_;
    std::string path_;
    int saved_stats_ = 0;
    int64_t saved_period_ = 0;
    int saved_copyts_ = 0;
};

// First case: 2048 bytes are 16384 bits, over 1.5 s that is 10.9 kbits/s, and 1.5 s of output in 2
// s gives speed 0.75x. An unknown size removes the bitrate, a missing timestamp removes time,
// bitrate and speed, and a negative one keeps its time but loses the other two. out_time_ms
// carries the same microsecond figure as out_time_us.
TEST_F(ProgressTest, AudioOnlyLineAndBlock) {
    const struct {
        int64_t size;
        int64_t pts;
        int64_t elapsed;
        const char* line;
        const char* block;
    } cases[] = {
        {2048, 1500000, 2 * sec,
         "size=       2KiB time=00:00:01.50 bitrate=  10.9kbits/s speed=0.75x elapsed=0:00:02.00    \r",
         "bitrate=  10.9kbits/s\ntotal_size=2048\nout_time_us=1500000\nout_time_ms=1500000\nout_time=00:00:01.500000\n"
         "dup_frames=0\ndrop_frames=0\nspeed=0.75x\nprogress=continue\n"},
        {0, AV_NOPTS_VALUE, 500000, "size=       0KiB time=N/A bitrate=N/A speed=N/A elapsed=0:00:00.50    \r",
         "bitrate=N/A\ntotal_size=0\nout_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\ndup_frames=0\ndrop_frames=0\n"
         "speed=N/A\nprogress=continue\n"},
        {-1, 3723040000, 3723 * sec, "size=N/A time=01:02:03.04 bitrate=N/A speed=   1x elapsed=1:02:03.00    \r",
         "bitrate=N/A\ntotal_size=N/A\nout_time_us=3723040000\nout_time_ms=3723040000\nout_time=01:02:03.040000\n"
         "dup_frames=0\ndrop_frames=0\nspeed=   1x\nprogress=continue\n"},
        {1024, -1500000, 2 * sec, "size=       1KiB time=-00:00:01.50 bitrate=N/A speed=N/A elapsed=0:00:02.00    \r",
         "bitrate=N/A\ntotal_size=1024\nout_time_us=-1500000\nout_time_ms=-1500000\nout_time=-00:00:01.500000\n"
         "dup_frames=0\ndrop_frames=0\nspeed=N/A\nprogress=continue\n"},
    };
    for (const auto& c : cases) {
        // Makes every case a first report. Otherwise the second case, at 0.5 s after one at 2 s,
        // would fall within the period and print nothing.
        progress_report_reset();
        make_file({AVMEDIA_TYPE_AUDIO}, c.size);
        open_progress();
        th::LogCapture log;
        print_progress_report(0, 0, c.elapsed, c.pts);
        EXPECT_EQ(log.text(AV_LOG_INFO), c.line);
        EXPECT_EQ(block(), c.block);
        avio_closep(&progress_avio);
    }
}

// 30 packets in 2 s give 15 fps, and 4096 bytes over 1 s give 32.8 kbits/s. With two video streams
// the frame count and rate appear once, from the first, while each stream gets its own q.
TEST_F(ProgressTest, VideoStreamsShowFramesFpsQualityAndDuplicates) {
    make_file({AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_VIDEO}, 4096);
    Encoder enc;
    OutputFilter filter_out;
    streams_[1]->encoder = &enc;
    // Quality is stored scaled by 118, so this prints as 2.0. Stream 2 has no encoder and shows
    // -1.0.
    streams_[1]->quality.store(2 * 118);
    streams_[1]->packet_count.store(30);
    streams_[1]->filter_output = &filter_out;
    filter_out.frames_duplicated.store(3);
    filter_out.frames_dropped.store(1);
    open_progress();
    th::LogCapture log;
    print_progress_report(0, 0, 2 * sec, sec);
    EXPECT_EQ(log.text(AV_LOG_INFO),
              "frame=   30 fps= 15 q=2.0 q=-1.0 size=       4KiB time=00:00:01.00 bitrate=  32.8kbits/s dup=3 drop=1 "
              "speed= 0.5x elapsed=0:00:02.00    \r");
    EXPECT_EQ(block(),
              "frame=30\nfps=15.00\nstream_0_1_q=2.0\nstream_0_2_q=-1.0\nbitrate=  32.8kbits/s\ntotal_size=4096\n"
              "out_time_us=1000000\nout_time_ms=1000000\nout_time=00:00:01.000000\ndup_frames=3\ndrop_frames=1\n"
              "speed= 0.5x\nprogress=continue\n");
    // The encoder and filter output are locals that die before the fixture's streams, so they are
    // detached first.
    streams_[1]->encoder = nullptr;
    streams_[1]->filter_output = nullptr;
}

TEST_F(ProgressTest, SlowFrameRatesKeepOneDecimalAndTheLastReportIsMarked) {
    make_file({AVMEDIA_TYPE_VIDEO}, 0);
    streams_[0]->packet_count.store(9);
    th::LogCapture log;
    print_progress_report(1, 0, 2 * sec, sec);
    // rfind with position 0 matches only at the start, making this a prefix check. 9 frames in 2 s
    // give 4.5.
    EXPECT_EQ(log.text(AV_LOG_INFO).rfind("frame=    9 fps=4.5 q=-1.0 Lsize=", 0), 0u) << log.text();
    EXPECT_EQ(log.text(AV_LOG_INFO).back(), '\n');
    log.clear();
    // Before one second has passed the rate is not computed.
    print_progress_report(1, 0, sec / 2, sec);
    EXPECT_EQ(log.text(AV_LOG_INFO).rfind("frame=    9 fps=0.0 q=-1.0 Lsize=", 0), 0u) << log.text();
}

TEST_F(ProgressTest, ReportsWaitForHeadersAndThePeriod) {
    make_file({AVMEDIA_TYPE_AUDIO}, 0);
    th::LogCapture log;
    nb_output_dumped.store(0);
    print_progress_report(0, 0, sec, AV_NOPTS_VALUE);
    EXPECT_EQ(log.text(AV_LOG_INFO), "");  // no header written yet
    nb_output_dumped.store(1);
    // Prints just 0.1 s after the withheld call, so a withheld report does not start the period.
    print_progress_report(0, 0, sec + 100000, AV_NOPTS_VALUE);
    EXPECT_NE(log.text(AV_LOG_INFO), "");
    log.clear();
    print_progress_report(0, 0, sec + 400000, AV_NOPTS_VALUE);
    EXPECT_EQ(log.text(AV_LOG_INFO), "");  // within the period
    // Exactly 0.5 s after the report at 1.1 s, which shows that the limit is inclusive and counted
    // from the last printed report.
    print_progress_report(0, 0, sec + 600000, AV_NOPTS_VALUE);
    EXPECT_NE(log.text(AV_LOG_INFO), "");
    log.clear();
    print_progress_report(1, 0, sec + 700000, AV_NOPTS_VALUE);  // the last report always prints
    EXPECT_NE(log.text(AV_LOG_INFO), "");
}

TEST_F(ProgressTest, NostatsKeepsTheBlockAndTheFinalLine) {
    print_stats = 0;
    make_file({AVMEDIA_TYPE_AUDIO}, 100);
    th::LogCapture log;
    print_progress_report(0, 0, sec, sec);
    EXPECT_EQ(log.text(AV_LOG_INFO), "");  // no output at all: nothing to do

    open_progress();
    print_progress_report(0, 0, 2 * sec, sec);
    EXPECT_EQ(log.text(AV_LOG_INFO), "");
    EXPECT_NE(block().find("progress=continue\n"), std::string::npos);

    print_progress_report(1, 0, 3 * sec, 2 * sec);
    // 100 bytes round down to 0KiB. The L before size, seen in the video test, is absent for
    // audio-only output.
    EXPECT_EQ(log.text(AV_LOG_INFO).rfind("size=       0KiB time=00:00:02.00 ", 0), 0u) << log.text();
    const std::string b = block();
    // 13 is the length of the expected ending, newline included.
    EXPECT_EQ(b.substr(b.size() - 13), "progress=end\n");
    EXPECT_EQ(progress_avio, nullptr);  // closed by the last report
}

TEST_F(ProgressTest, CopytsCountsFromTheFirstTimestamp) {
    copyts = 1;
    make_file({AVMEDIA_TYPE_AUDIO}, 0);
    open_progress();
    // The first timestamp, 5 s, becomes the base and reports 0; 6 s then reports 1000000. Calls
    // are 1 s apart to clear the half-second period, and all three blocks accumulate in the file.
    print_progress_report(0, 0, sec, 5 * sec);
    print_progress_report(0, 0, 2 * sec, 6 * sec);
    print_progress_report(0, 0, 3 * sec, AV_NOPTS_VALUE);
    const std::string b = block();
    EXPECT_NE(b.find("out_time_us=0\n"), std::string::npos) << b;
    EXPECT_NE(b.find("out_time_us=1000000\n"), std::string::npos) << b;
    EXPECT_NE(b.find("out_time_us=N/A\n"), std::string::npos) << b;
}

}  // namespace
