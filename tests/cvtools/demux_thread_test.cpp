// The demuxing thread against the scheduler: every packet of a used stream
// arrives with its timestamps fixed up (-ss, -t, -itsoffset, -itsscale,
// -stream_loop), the thread ends with success when the input or its
// consumers end, reading is paced with -readrate, and the statistics count
// what was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "cvtools/corvel_demux.h"
#include "demux_fixture.h"
#include "harness/harness.h"

namespace {

using demuxtest::GlobalsGuard;
using demuxtest::InputRun;
using demuxtest::Packet;
using demuxtest::seconds;
using demuxtest::ThreadLog;

// The packets of a file as the container library reads them.
std::vector<Packet> read_directly(const std::string& path) {
    std::vector<Packet> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    cv::InputFormatContextPtr ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0)
        return out;
    cv::PacketPtr pkt = cv::make_packet();
    while (av_read_frame(ic.get(), pkt.get()) >= 0) {
        out.push_back({pkt->pts, pkt->dts, pkt->duration, ic->streams[pkt->stream_index]->time_base, pkt->size});
        av_packet_unref(pkt.get());
    }
    return out;
}

class DemuxThread : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        short_file_ = th::make_media("demux_thread_3s.wma", {"--duration", "3"});
        long_file_ = th::make_media("demux_thread_30s.wma", {"--duration", "30", "--channels", "1"});
        ASSERT_FALSE(short_file_.empty());
        ASSERT_FALSE(long_file_.empty());
        short_packets_ = read_directly(short_file_);
        ASSERT_GT(short_packets_.size(), 10u);
    }
    static std::string short_file_, long_file_;
    static std::vector<Packet> short_packets_;
    GlobalsGuard globals_;
};
std::string DemuxThread::short_file_, DemuxThread::long_file_;
std::vector<Packet> DemuxThread::short_packets_;

TEST_F(DemuxThread, CopiesEveryPacketUnchanged) {
    ThreadLog log(AV_LOG_VERBOSE);
    InputRun in;
    ASSERT_EQ(in.open({"-i", short_file_}), 0);
    ASSERT_EQ(in.run(), 0);
    const std::vector<Packet>& got = in.packets();
    ASSERT_EQ(got.size(), short_packets_.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, short_packets_[i].pts) << i;
        EXPECT_EQ(got[i].dts, short_packets_[i].dts) << i;
        EXPECT_EQ(got[i].size, short_packets_[i].size) << i;
        EXPECT_EQ(av_cmp_q(got[i].tb, short_packets_[i].tb), 0);
    }
    EXPECT_TRUE(log.contains("EOF while reading input\n"));

    // The statistics at closing count what was read.
    uint64_t bytes = 0;
    for (const Packet& p : short_packets_) bytes += static_cast<uint64_t>(p.size);
    close_input_file(&input_file_list[0]);
    const std::string stats =
        std::to_string(short_packets_.size()) + " packets read (" + std::to_string(bytes) + " bytes); ";
    EXPECT_TRUE(log.contains("Input file #0 (" + short_file_ + "):\n")) << log.text();
    EXPECT_TRUE(log.contains("  Input stream #0:0 (audio): ")) << log.text();
    EXPECT_TRUE(log.contains(stats)) << log.text();
    EXPECT_TRUE(log.contains("  Total: " + std::to_string(short_packets_.size()) + " packets (" +
                             std::to_string(bytes) + " bytes) demuxed\n"))
        << log.text();
}

// Input bitstream filters: every packet passes the chain (the null filter
// changes nothing), and the chain is drained at the end of the input.
TEST_F(DemuxThread, BitstreamFiltersPassEveryPacket) {
    ThreadLog log;
    InputRun in;
    ASSERT_EQ(in.open({"-bsf:a", "null,null", "-stream_loop", "1", "-i", short_file_}), 0);
    ASSERT_NE(in.file()->streams[0]->bsf, nullptr);
    ASSERT_EQ(in.run(), 0);
    ASSERT_EQ(in.packets().size(), 2 * short_packets_.size());
    for (size_t i = 0; i < short_packets_.size(); i++) {
        EXPECT_EQ(in.packets()[i].pts, short_packets_[i].pts) << i;
        EXPECT_EQ(in.packets()[i].size, short_packets_[i].size) << i;
    }
    EXPECT_FALSE(log.contains("Error flushing BSFs"));
}

TEST_F(DemuxThread, StartAndDurationTrimTheCopy) {
    InputRun in;
    ASSERT_EQ(in.open({"-ss", "10", "-t", "5", "-i", long_file_}), 0);
    ASSERT_EQ(in.run(), 0);
    const std::vector<Packet>& got = in.packets();
    ASSERT_FALSE(got.empty());
    // The seek lands at or before 10 s; timestamps count from 10 s.
    EXPECT_LE(seconds(got.front().pts, got.front().tb), 0.0);
    EXPECT_GT(seconds(got.front().pts, got.front().tb), -1.0);
    // Stream copy ends with the first packet at or after 5 s.
    EXPECT_LT(seconds(got.back().dts, got.back().tb), 5.0);
    EXPECT_GT(seconds(got.back().dts + got.back().duration, got.back().tb), 4.8);
}

TEST_F(DemuxThread, OffsetAndScale) {
    struct Case {
        std::vector<std::string> opts;
        double scale;
        int64_t offset_ms;
    };
    const Case cases[] = {
        {{"-itsoffset", "2"}, 1.0, 2000},
        // The offset is applied before the scale, so it is scaled too.
        {{"-itsoffset", "1", "-itsscale", "2"}, 2.0, 1000},
    };
    for (const Case& c : cases) {
        InputRun in;
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"-i", short_file_});
        ASSERT_EQ(in.open(args), 0);
        ASSERT_EQ(in.run(), 0);
        const std::vector<Packet>& got = in.packets();
        ASSERT_EQ(got.size(), short_packets_.size());
        for (size_t i = 0; i < got.size(); i++) {
            const int64_t offset = av_rescale_q(c.offset_ms, AVRational{1, 1000}, got[i].tb);
            EXPECT_EQ(got[i].pts, static_cast<int64_t>((short_packets_[i].pts + offset) * c.scale)) << i;
        }
    }
}

TEST_F(DemuxThread, DebugTsLines) {
    debug_ts = 1;
    ThreadLog log(AV_LOG_INFO);
    InputRun in;
    ASSERT_EQ(in.open({"-itsoffset", "1", "-itsscale", "2", "-i", short_file_}), 0);
    ASSERT_EQ(in.run(), 0);
    const auto plain = log.lines_starting("demuxer -> ");
    const auto fixed = log.lines_starting("demuxer+tsfixup -> ");
    const auto last = log.lines_starting("demuxer+corvel -> ");
    ASSERT_EQ(plain.size(), short_packets_.size());
    ASSERT_EQ(fixed.size(), short_packets_.size());
    ASSERT_EQ(last.size(), short_packets_.size());
    const Packet& p = short_packets_[0];
    const int64_t want = (p.pts + av_rescale_q(1000, AVRational{1, 1000}, p.tb)) * 2;
    EXPECT_NE(plain[0].find("ist_index:0:0 type:audio pkt_pts:" + std::to_string(p.pts) + " "), std::string::npos)
        << plain[0];
    EXPECT_NE(fixed[0].find("pkt_pts:" + std::to_string(want) + " "), std::string::npos) << fixed[0];
    EXPECT_NE(last[0].find(" off:1000000 off_time:1\n"), std::string::npos) << last[0];
}

TEST_F(DemuxThread, StreamLoopRepeatsWithContinuousTimestamps) {
    ThreadLog log;
    InputRun in;
    ASSERT_EQ(in.open({"-stream_loop", "1", "-i", short_file_}), 0);
    ASSERT_EQ(in.run(), 0);
    const std::vector<Packet>& got = in.packets();
    const size_t n = short_packets_.size();
    ASSERT_EQ(got.size(), 2 * n);
    // A pass lasts from the smallest pts to the largest pts plus duration.
    int64_t min_pts = INT64_MAX, max_end = INT64_MIN;
    for (const Packet& p : short_packets_) {
        min_pts = std::min(min_pts, p.pts);
        max_end = std::max(max_end, p.pts + p.duration);
    }
    const int64_t pass = max_end - min_pts;
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(got[i].pts, short_packets_[i].pts) << i;
        EXPECT_EQ(got[n + i].pts, short_packets_[i].pts + pass) << i;
        EXPECT_EQ(got[n + i].dts, short_packets_[i].dts + pass) << i;
    }
    EXPECT_EQ(got[n].pts, got[n - 1].pts + got[n - 1].duration);
    EXPECT_EQ(in.file()->streams[0]->nb_packets, 2 * n);
}

TEST_F(DemuxThread, EndlessLoopEndsWhenTheConsumerIsDone) {
    ThreadLog log(AV_LOG_VERBOSE);
    InputRun in;
    ASSERT_EQ(in.open({"-stream_loop", "-1", "-i", short_file_}), 0);
    const int64_t limit = static_cast<int64_t>(short_packets_.size()) * 3 + 5;
    ASSERT_EQ(in.run({}, limit), 0);
    EXPECT_EQ(static_cast<int64_t>(in.packets().size()), limit);
    // Whether the thread saw its consumer go (and said so) or was stopped by
    // the end of the run first is a race; both end it with success.
}

TEST_F(DemuxThread, SeekOnAPipeOnlyWarns) {
    ThreadLog log;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data = th::read_file(long_file_);
    const size_t nb_all = read_directly(long_file_).size();
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = write(fds[1], data.data() + off, data.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    {
        InputRun in;
        ASSERT_EQ(in.open({"-ss", "1", "-i", "pipe:" + std::to_string(fds[0])}), 0) << log.text();
        EXPECT_EQ(log.level_of("could not seek to position 1.000\n"), AV_LOG_WARNING) << log.text();
        ASSERT_EQ(in.run(), 0);
        // Where the failed seek left the pipe is the library's business; the
        // run still ends cleanly, with nothing more than the file holds.
        EXPECT_LE(in.packets().size(), nb_all);
    }
    writer.join();
    close(fds[0]);
}

// -readrate 4 reads 3 s of media in at least (3 - 0.5) / 4 s: the 0.5 s
// burst comes at once, the rest is paced. A loaded machine only reads
// slower, so the lower bound cannot fail by chance.
TEST_F(DemuxThread, ReadRatePacesReading) {
    InputRun in;
    ASSERT_EQ(in.open({"-readrate", "4", "-i", short_file_}), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(in.run(), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(elapsed, 0.55);
    EXPECT_EQ(in.packets().size(), short_packets_.size());
}

// A consumer that stalls makes the reader lag behind the rate; reading
// then resumes at the catch-up rate, announced once as a warning (later
// lags only at debug level).
TEST_F(DemuxThread, ReadRateCatchUpIsAnnouncedOnce) {
    ThreadLog log;
    InputRun in;
    ASSERT_EQ(in.open({"-readrate", "10", "-i", short_file_}), 0);
    in.stall(static_cast<int64_t>(short_packets_.size() / 2), 500000);
    ASSERT_EQ(in.run(), 0);
    EXPECT_EQ(in.packets().size(), short_packets_.size());
    const std::string msg = "Resumed reading at pts ";
    EXPECT_EQ(log.level_of(msg), AV_LOG_WARNING) << log.text();
    EXPECT_TRUE(log.contains(" with rate 10.500 after a lag of ")) << log.text();
    const std::string warnings = log.text(AV_LOG_WARNING);
    EXPECT_EQ(warnings.find(msg), warnings.rfind(msg)) << warnings;
}

}  // namespace

namespace {

// Frame times in samples.
int64_t in_samples(const demuxtest::Frame& f) { return av_rescale_q(f.pts, f.tb, AVRational{1, f.sample_rate}); }

// A decoded input looped once: twice the frames, and the second pass is
// shifted by the decoder's end time minus the first packet's pts (the packet
// durations do not count), as the packets carry it (in their time base).
TEST_F(DemuxThread, DecodedLoopContinuesWhereTheDecoderEnded) {
    std::vector<demuxtest::Frame> once;
    {
        InputRun in;
        ASSERT_EQ(in.open({"-i", short_file_}), 0);
        ASSERT_EQ(in.run_decoded(), 0);
        once = in.frames();
    }
    // The decoder ends its output with a frame that carries no samples.
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(once.back().nb_samples, 0);
    once.pop_back();
    ASSERT_GT(once.size(), 10u);
    ThreadLog log(AV_LOG_VERBOSE);
    InputRun in;
    ASSERT_EQ(in.open({"-stream_loop", "1", "-i", short_file_}), 0);
    ASSERT_EQ(in.run_decoded(), 0);
    std::vector<demuxtest::Frame> twice = in.frames();
    ASSERT_FALSE(twice.empty());
    twice.pop_back();
    const size_t n = once.size();
    ASSERT_EQ(twice.size(), 2 * n);
    const AVRational rate{1, once[0].sample_rate};
    const Packet& first = short_packets_[0];
    const int64_t pass = in_samples(once.back()) + once.back().nb_samples - av_rescale_q(first.pts, first.tb, rate);
    const int64_t shift = av_rescale_q(av_rescale_q(pass, rate, first.tb), first.tb, rate);
    uint64_t samples = 0;
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(in_samples(twice[i]), in_samples(once[i])) << i;
        // Within the rounding of the packets' millisecond time base.
        EXPECT_NEAR(in_samples(twice[n + i]), in_samples(once[i]) + shift, 1) << i;
        samples += static_cast<uint64_t>(once[i].nb_samples) * 2;
    }
    // The statistics of both passes.
    close_input_file(&input_file_list[0]);
    EXPECT_TRUE(log.contains(std::to_string(2 * n) + " frames decoded; 0 decode errors (" + std::to_string(samples) +
                             " samples); \n"))
        << log.text();
}

}  // namespace
