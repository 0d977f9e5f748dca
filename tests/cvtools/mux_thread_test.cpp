// The muxing thread against the scheduler: test demuxers (sched_test_nodes.h)
// feed stream-copied packets to a real output file whose muxer node runs
// mux_thread; the container is "framecrc", one text line per packet, so what
// reached the container can be counted per stream.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "harness/harness.h"
#include "sched_test_nodes.h"

namespace {

using schedtest::Pipeline;

// Collects the messages of every thread (the muxer, demuxer and scheduler
// threads log at the same time), each with its level.
class ThreadLog {
  public:
    // The level is saved in the initializer list, before the body changes it. Lines left by an
    // earlier ThreadLog are cleared before the callback is installed, so a message logged right
    // after that cannot be wiped.
    explicit ThreadLog(int level = AV_LOG_TRACE) : saved_level_(av_log_get_level()) {
        {
            std::lock_guard<std::mutex> lk(mutex());
            lines().clear();
        }
        av_log_set_level(level);
        av_log_set_callback(callback);
    }
    // The default callback goes back first, so later messages print normally again. The collected
    // lines stay in the static list until the next ThreadLog clears them.
    ~ThreadLog() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level_);
    }
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    // Whether one message was exactly text at level.
    bool has(int level, const std::string& text) const {
        // Reading takes the same lock as the callback, because other threads may still append
        // while a test checks its expectations.
        std::lock_guard<std::mutex> lk(mutex());
        for (const auto& l : lines())
            if (l.first == level && l.second == text)
                return true;
        return false;
    }
    // The lookup goes through level_of, which takes the lock itself. The mutex is not recursive,
    // so locking here as well would deadlock.
    bool contains(const std::string& needle) const { return level_of(needle) != -100; }
    // The level of the first message containing needle, or -100.
    int level_of(const std::string& needle) const {
        std::lock_guard<std::mutex> lk(mutex());
        for (const auto& l : lines())
            if (l.second.find(needle) != std::string::npos)
                return l.first;
        // -100 lies below AV_LOG_QUIET (-8), so it cannot be confused with the level of a real
        // message.
        return -100;
    }
    std::string str() const {
        std::lock_guard<std::mutex> lk(mutex());
        std::string out;
        for (const auto& l : lines()) out += std::to_string(l.first) + "|" + l.second;
        return out;
    }

  private:
    // The mutex and the lines are function statics because the log callback gets no pointer to
    // this object. They also outlive each ThreadLog, so a callback still running in another thread
    // finds valid storage. Two instances alive at once would share one list.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
    // libavutil hands a custom callback messages of every level, so the level check has to be made
    // here. Formatting happens before the lock is taken, which keeps the locked part short.
    static void callback(void*, int level, const char* fmt, va_list vl) {
        if (level > av_log_get_level())
            return;
        char buf[2048];
        const int n = std::vsnprintf(buf, sizeof(buf), fmt, vl);
        // vsnprintf returns the length the full text would have had. A message of 3000 characters
        // gives n = 3000 and is stored as its first 2047; a negative result is stored as an empty
        // string.
        std::string text(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
        std::lock_guard<std::mutex> lk(mutex());
        lines().emplace_back(level, std::move(text));
    }
    int saved_level_;
};

// One output file with nb_streams copied audio streams, each fed by the
// same-numbered stream of one test demuxer.
class MuxThreadFixture : public testing::Test {
  protected:
    // Builds the graph in dependency order: the demuxer node, the output file, its muxer node,
    // then for each stream the scheduler stream and the link. The link needs the indexes of both
    // ends, so it comes last. An nb_packets of -1 makes the demuxer run until it is stopped.
    void build(unsigned nb_streams, int64_t nb_packets, int64_t dur = 10, const char* format = "framecrc") {
        path_ = th::scratch_dir(std::string("mux_thread_") +
                                testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "/out.crc";
        demux_ = &pl_.add_demux(nb_streams, nb_packets, dur);
        // The unique_ptr owns the file until the end of build, so a failing ASSERT on the way does
        // not hand a half-built file to of_.
        auto f = std::make_unique<OutputFile>();
        std::snprintf(f->log_label, sizeof(f->log_label), "out#0/%s", format);
        ASSERT_GE(avformat_alloc_output_context2(&f->format_ctx, nullptr, format, path_.c_str()), 0);
        ASSERT_GE(avio_open(&f->format_ctx->pb, path_.c_str(), AVIO_FLAG_WRITE), 0);
        f->url = av_strdup(path_.c_str());
        f->scheduler = pl_.sch();
        // The scheduler keeps the raw address of the file as the argument of mux_thread. The later
        // release() only passes on ownership and does not move the object, so the address stays
        // good.
        f->sched_index = cv::register_muxer(pl_.sch(), mux_thread, write_header_if_ready, f.get(), 0, 0);
        ASSERT_GE(f->sched_index, 0);
        // The array is zero-filled and sized for all streams at once, so the OutputStream pointers
        // can be stored by index below.
        f->streams = static_cast<OutputStream**>(av_calloc(nb_streams, sizeof(OutputStream*)));
        for (unsigned s = 0; s < nb_streams; s++) {
            auto ost = std::make_unique<OutputStream>();
            ost->owner_file = f.get();
            ost->index = static_cast<int>(s);
            ost->type = AVMEDIA_TYPE_AUDIO;
            std::snprintf(ost->log_label, sizeof(ost->log_label), "aost#0:%u/copy", s);
            ost->container_stream = avformat_new_stream(f->format_ctx, nullptr);
            ost->params_premux.reset(avcodec_parameters_alloc());
            AVCodecParameters* par = ost->params_premux.get();
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = AV_CODEC_ID_PCM_S16LE;
            par->ch_layout = AV_CHANNEL_LAYOUT_MONO;
            par->sample_rate = schedtest::kSampleRate;
            ost->container_stream->time_base = AVRational{1, 1000};
            ost->keep_leading_nonkey = 1;  // the test packets carry no key flag
            ost->work_packet = cv::make_packet();
            // Scheduler streams and file streams are numbered alike here, so the map is the
            // identity; the ASSERT on sched_index below holds the scheduler to that.
            f->sched_stream_map.push_back(static_cast<int>(s));
            ost->sched_index = cv::register_muxer_stream(pl_.sch(), static_cast<unsigned>(f->sched_index));
            ASSERT_EQ(ost->sched_index, static_cast<int>(s));
            cv::set_premux_limits(pl_.sch(), static_cast<unsigned>(f->sched_index), s, 1 << 20, 1024);
            pl_.link(cv::node_demux_stream(demux_->idx, s),
                     cv::node_mux_stream(static_cast<unsigned>(f->sched_index), s));
            // The slot is filled before nb_streams is raised, so a loop bounded by nb_streams does
            // not meet a null stream, even if a later pass of this loop fails.
            f->streams[s] = ost.release();
            f->nb_streams = static_cast<int>(s + 1);
        }
        of_ = f.release();
    }
    // Reports every stream ready; the header is written at launch.
    void ready() {
        // The tests put limits, sync queue, bitstream filter and key-frame setting in place before
        // they call ready(), since reporting the last stream ready completes the setup of the
        // file.
        for (int s = 0; s < of_->nb_streams; s++)
            ASSERT_EQ(init_output_stream_muxing(of_, of_->streams[s], nullptr), 0);
    }
    // Runs before the fixture's members are destroyed, so the file is freed while pl_ and its
    // scheduler still exist.
    void TearDown() override { free_output_file(&of_); }

    // Packet lines of the framecrc output, per stream.
    std::vector<int> lines_per_stream() const {
        std::vector<int> n(static_cast<size_t>(of_->nb_streams), 0);
        std::istringstream in(th::read_file(path_));
        std::string line;
        while (std::getline(in, line)) {
            // framecrc starts its header lines with '#'; only the other lines stand for packets.
            if (line.empty() || line[0] == '#')
                continue;
            // A packet line starts with its stream index, and stoi stops at the comma after it:
            // "1, 20, 20, ..." gives 1.
            const int s = std::stoi(line);
            if (s >= 0 && s < of_->nb_streams)
                n[static_cast<size_t>(s)]++;
        }
        return n;
    }

    Pipeline pl_;
    schedtest::DemuxCtx* demux_ = nullptr;
    OutputFile* of_ = nullptr;
    std::string path_;
};

TEST_F(MuxThreadFixture, EveryPacketReachesTheContainer) {
    build(2, 40);
    ready();
    // Capturing starts after ready(), so the log holds what the run and the trailer say, not the
    // setup.
    ThreadLog log(AV_LOG_VERBOSE);
    ASSERT_EQ(pl_.run(), 0) << log.str();
    EXPECT_EQ(of_->header_done, 1);
    EXPECT_EQ(write_output_trailer(of_), 0);
    EXPECT_EQ(lines_per_stream(), (std::vector<int>{40, 40}));
    EXPECT_EQ(of_->streams[0]->packet_count.load(), 40u);
    EXPECT_EQ(of_->streams[1]->bytes_written, 40u * schedtest::kPayload);
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "All streams finished\n")) << log.str();
    // Two streams of 40 packets make 80, and 1280 bytes over 80 packets means a payload of 16
    // bytes each.
    EXPECT_TRUE(log.contains("  Total: 80 packets (1280 bytes) muxed\n")) << log.str();
    EXPECT_GT(of_->current_size.load(), 0);
}

TEST_F(MuxThreadFixture, FrameLimitThroughTheFileSyncQueue) {
    build(2, 30);
    // The limit of 5 is set twice, on the stream and on its place in the sync queue. Only stream 0
    // is added with true, so it is the one whose end closes the queue for stream 1.
    of_->streams[0]->frame_limit = 5;
    of_->mux_sync_queue = cv::StreamSyncQueue::create(cv::SYNC_QUEUE_PKTS, 10000000, of_);
    of_->mux_sync_packet = cv::make_packet();
    for (int s = 0; s < 2; s++) {
        const int slot = of_->mux_sync_queue->add_stream(s == 0);
        ASSERT_GE(slot, 0);
        of_->streams[s]->mux_queue_slot = slot;
    }
    of_->mux_sync_queue->limit_frames(0, 5);
    ready();
    ASSERT_EQ(pl_.run(), 0);
    ASSERT_EQ(write_output_trailer(of_), 0);
    const std::vector<int> n = lines_per_stream();
    EXPECT_EQ(n[0], 5);
    // The limited stream ends the other one at about the same time.
    EXPECT_LE(n[1], 6);
}

TEST_F(MuxThreadFixture, SizeLimitEndsTheFileQuietly) {
    // With an endless demuxer only the size limit can end the run, so a limit that has no effect
    // shows up as a hang and not as a wrong count.
    build(1, -1);  // until told to stop
    of_->size_limit = 2000;
    ready();
    ASSERT_EQ(pl_.run(), 0);
    ASSERT_EQ(write_output_trailer(of_), 0);
    const std::vector<int> n = lines_per_stream();
    EXPECT_GT(n[0], 0);
    // The 200 bytes of slack leave room for what is written beyond the limit before the muxer
    // stops, as the size is compared with a whole file and not cut to the byte.
    EXPECT_LT(th::read_file(path_).size(), 2000u + 200u);
    // The demuxer learns that its consumer is gone, or is stopped with the run.
    EXPECT_TRUE(demux_->saw_eof.load() || demux_->saw_exit.load());
}

TEST_F(MuxThreadFixture, NonMonotonicTimestampsFailUnderXerror) {
    build(1, 10, 0, "nut");  // every packet has dts 0; nut wants them rising
    ready();
    // xerror is a global, so it is put back right after the run and before the expectations;
    // otherwise the next test would inherit it.
    const int saved = xerror;
    xerror = 1;
    ThreadLog log;
    const int ret = pl_.run();
    xerror = saved;
    EXPECT_EQ(ret, AVERROR(EINVAL)) << log.str();
    // The first packet is accepted with dts 0, so the second one is the first to clash, with 0
    // before and 0 now.
    EXPECT_EQ(log.level_of("Non-monotonic DTS; previous: 0, current: 0; "), AV_LOG_ERROR) << log.str();
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error muxing a packet\n")) << log.str();
    (void)write_output_trailer(of_);
}

TEST_F(MuxThreadFixture, RepairedTimestampsWithoutXerror) {
    build(1, 10, 0, "nut");
    ready();
    ThreadLog log;
    ASSERT_EQ(pl_.run(), 0) << log.str();
    ASSERT_EQ(write_output_trailer(of_), 0);
    EXPECT_EQ(of_->streams[0]->packet_count.load(), 10u);
    // Ten packets with dts 0 are written as 0, 1, 2 and so on, each at the previous value plus
    // one, which leaves 9 as the last.
    EXPECT_EQ(of_->streams[0]->prev_dts_written, 9) << "each equal dts raised by one";
}

TEST_F(MuxThreadFixture, BitstreamFilterChain) {
    build(1, 12);
    AVBSFContext* bsf = nullptr;
    ASSERT_GE(av_bsf_list_parse_str("null", &bsf), 0);
    // The stream takes ownership of the filter list here, before ready(). The "null" filter passes
    // packets unchanged, so all 12 must still arrive.
    of_->streams[0]->bsf_chain.reset(bsf);
    ready();
    ASSERT_EQ(pl_.run(), 0);
    ASSERT_EQ(write_output_trailer(of_), 0);
    EXPECT_EQ(lines_per_stream(), std::vector<int>{12});
}

TEST_F(MuxThreadFixture, LeadingNonKeyPacketsDroppedGiveAnEmptyFile) {
    build(1, 8);
    // No test packet carries the key flag, so the stream keeps waiting for a first key packet and
    // drops all 8. The run itself still succeeds.
    of_->streams[0]->keep_leading_nonkey = 0;
    ready();
    ASSERT_EQ(pl_.run(), 0);
    ThreadLog log;
    EXPECT_EQ(write_output_trailer(of_), 0);
    // Only encoders could have made the run a first pass: a copy gets no hint.
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "Output file is empty, nothing was encoded\n")) << log.str();
    EXPECT_TRUE(log.contains("muxing overhead: unknown")) << log.str();
}

TEST_F(MuxThreadFixture, TrailerWithoutHeader) {
    // Neither ready() nor run() is called, so no header exists and the trailer is refused with
    // EINVAL.
    build(1, 4);
    ThreadLog log;
    EXPECT_EQ(write_output_trailer(of_), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR,
                        "Nothing was written into output file, because at least one of its streams received no "
                        "packets.\n"))
        << log.str();
}

}  // namespace
