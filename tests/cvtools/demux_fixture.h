// Drives the input side in-process: opens input files from a command line
// the way the entry point does (split, apply the input group, open), then
// runs the demuxing thread against the scheduler with a recording muxer node
// that keeps every packet's timestamps. Also a log capture that may be
// written from several threads, and the guard of the process-wide settings
// that global options change.
#pragma once

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cvtools/cmdutils.h"
#include "cvtools/compat/av_owners.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_sched.h"

namespace demuxtest {

// Log lines from any thread, with their levels.
class ThreadLog {
  public:
    explicit ThreadLog(int level = AV_LOG_DEBUG) : saved_level_(av_log_get_level()) {
        std::lock_guard<std::mutex> l(mu());
        lines().clear();
        av_log_set_level(level);
        av_log_set_callback(&ThreadLog::callback);
    }
    ~ThreadLog() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level_);
    }
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    // Every line at level or more severe, concatenated.
    std::string text(int level = AV_LOG_DEBUG) const {
        std::lock_guard<std::mutex> l(mu());
        std::string out;
        for (const auto& [lv, t] : lines())
            if (lv <= level)
                out += t;
        return out;
    }
    bool contains(const std::string& needle, int level = AV_LOG_DEBUG) const {
        return text(level).find(needle) != std::string::npos;
    }
    int count(const std::string& needle) const {
        const std::string all = text();
        int n = 0;
        for (size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) n++;
        return n;
    }
    // The level of the first line containing needle, or -100.
    int level_of(const std::string& needle) const {
        std::lock_guard<std::mutex> l(mu());
        for (const auto& [lv, t] : lines())
            if (t.find(needle) != std::string::npos)
                return lv;
        return -100;
    }
    // Lines whose text starts with prefix.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::lock_guard<std::mutex> l(mu());
        std::vector<std::string> out;
        for (const auto& [lv, t] : lines())
            if (t.rfind(prefix, 0) == 0)
                out.push_back(t);
        return out;
    }

  private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        if (level > av_log_get_level())
            return;
        char buf[4096];
        std::vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> l(mu());
        lines().push_back({level, buf});
    }
    int saved_level_;
};

// The process-wide settings the tests change, restored at the end.
struct GlobalsGuard {
    int copyts_ = copyts, start_at_zero_ = start_at_zero, debug_ts_ = debug_ts, xerror_ = xerror;
    int stdin_ = stdin_interaction, y_ = file_overwrite, n_ = no_file_overwrite;
    float delta_ = dts_delta_threshold, error_ = dts_error_threshold;
    ~GlobalsGuard() {
        copyts = copyts_;
        start_at_zero = start_at_zero_;
        debug_ts = debug_ts_;
        xerror = xerror_;
        stdin_interaction = stdin_;
        file_overwrite = y_;
        no_file_overwrite = n_;
        dts_delta_threshold = delta_;
        dts_error_threshold = error_;
    }
};

struct Packet {
    int64_t pts, dts, duration;
    AVRational tb;
    int size;
};

// A muxer node that records what it takes. With stop_after >= 0 it closes
// a stream after that many packets of it.
struct RecordingMux {
    const AVClass* cls;
    cv::Scheduler* sch = nullptr;
    unsigned idx = 0;
    int64_t stop_after = -1;
    int stop_stream = -1;   // the stream stop_after applies to; -1 every stream
    int64_t stall_at = -1;  // sleeps stall_us before taking packet number stall_at of stream 0
    int64_t stall_us = 0;
    std::vector<std::vector<Packet>> packets;  // muxer thread; read after the run

    static int init(void*) { return 0; }
    static int task(void* arg) {
        auto* m = static_cast<RecordingMux*>(arg);
        cv::PacketPtr pkt = cv::make_packet();
        for (;;) {
            const int ret = cv::muxer_take(m->sch, m->idx, pkt.get());
            if (ret == AVERROR_EOF) {
                if (pkt->stream_index < 0)
                    return 0;
                continue;
            }
            if (ret < 0)
                return ret;
            const auto s = static_cast<size_t>(pkt->stream_index);
            if (s == 0 && static_cast<int64_t>(m->packets[0].size()) == m->stall_at)
                av_usleep(static_cast<unsigned>(m->stall_us));
            m->packets[s].push_back({pkt->pts, pkt->dts, pkt->duration, pkt->time_base, pkt->size});
            if (m->stop_after >= 0 && (m->stop_stream < 0 || m->stop_stream == static_cast<int>(s)) &&
                static_cast<int64_t>(m->packets[s].size()) == m->stop_after)
                cv::muxer_stream_closed(m->sch, m->idx, static_cast<unsigned>(s));
            av_packet_unref(pkt.get());
        }
    }
};

inline const AVClass recording_mux_class = {
    .class_name = "RecordingMux",
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_NA,
    .get_category = nullptr,
    .query_ranges = nullptr,
    .child_next = nullptr,
    .child_class_iterate = nullptr,
};

struct Frame {
    int64_t pts;
    AVRational tb;
    int nb_samples;
    int sample_rate;
};

// An encoder node that only records the frames it takes (it sends nothing
// on; its muxer stream sees the end).
struct RecordingEnc {
    const AVClass* cls;
    cv::Scheduler* sch = nullptr;
    unsigned idx = 0;
    std::vector<Frame> frames;  // encoder thread; read after the run

    static int task(void* arg) {
        auto* e = static_cast<RecordingEnc*>(arg);
        cv::FramePtr frame = cv::make_frame();
        for (;;) {
            const int ret = cv::encoder_take(e->sch, e->idx, frame.get());
            if (ret == AVERROR_EOF)
                return 0;
            if (ret < 0)
                return ret;
            e->frames.push_back({frame->pts, frame->time_base, frame->nb_samples, frame->sample_rate});
            av_frame_unref(frame.get());
        }
    }
};

// One run of the input side: open the inputs of a command line, copy every
// (or the chosen) stream of input 0 to the recording muxer, run.
class InputRun {
  public:
    InputRun() : sch_(cv::scheduler_create()) { mux_.cls = &recording_mux_class; }
    ~InputRun() {
        (void)cv::shut_down(sch_.get(), nullptr);
        for (int i = 0; i < nb_input_files; i++) close_input_file(&input_file_list[i]);
        av_freep(&input_file_list);
        nb_input_files = 0;
        sch_.reset();
        release_split(&split_);
    }
    InputRun(const InputRun&) = delete;
    InputRun& operator=(const InputRun&) = delete;

    // Global options, then the input options and -i url for each input
    // group; ends with an output name that is never opened. The result of
    // the first failing step (global group, an input's options, its open).
    int open(const std::vector<std::string>& args) {
        args_ = {"corvel"};
        for (const auto& a : args) args_.push_back(a);
        args_.push_back("out.wav");
        argv_.clear();
        for (auto& a : args_) argv_.push_back(a.data());
        int ret = split_command_line(&split_, static_cast<int>(argv_.size()), argv_.data(), corvel_option_table(),
                                     corvel_group_kinds, 3);
        if (ret < 0)
            return ret;
        GlobalOptions go{};
        go.sch = sch_.get();
        ret = apply_group(&go, &split_.global_opts, corvel_option_table());
        global_options_release(&go);
        if (ret < 0)
            return ret;
        const ArgGroupList& inputs = split_.groups[GROUP_INFILE];
        for (int i = 0; i < inputs.nb_groups; i++) {
            FileOptionsOwner o(&inputs.groups[i]);
            ret = apply_group(o.get(), &inputs.groups[i], corvel_option_table());
            if (ret < 0)
                return ret;
            ret = open_input_file(o.get(), inputs.groups[i].arg, sch_.get());
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    InputFile* file(int i = 0) { return input_file_list[i]; }

    // Copies the given streams of input 0 (all when empty) to the recording
    // muxer, launches and waits for the end. The result of shut_down.
    // The muxer sleeps stall_us before packet stall_at of the first stream.
    void stall(int64_t at, int64_t us) {
        mux_.stall_at = at;
        mux_.stall_us = us;
    }

    int run(std::vector<int> streams = {}, int64_t stop_after = -1, int stop_stream = -1) {
        InputFile* f = file(0);
        if (streams.empty())
            for (int i = 0; i < f->nb_streams; i++) streams.push_back(i);
        mux_.sch = sch_.get();
        mux_.stop_after = stop_after;
        mux_.stop_stream = stop_stream;
        mux_.packets.resize(streams.size());
        const int mux_idx = cv::register_muxer(sch_.get(), RecordingMux::task, RecordingMux::init, &mux_, 0, 0);
        EXPECT_GE(mux_idx, 0);
        mux_.idx = static_cast<unsigned>(mux_idx);
        for (size_t k = 0; k < streams.size(); k++) {
            cv::NodeRef src;
            EXPECT_EQ(input_stream_use(f->streams[streams[k]], INPUT_USE_STREAMCOPY, nullptr, &src), 0);
            const int ms = cv::register_muxer_stream(sch_.get(), mux_.idx);
            EXPECT_EQ(ms, static_cast<int>(k));
            EXPECT_EQ(cv::link(sch_.get(), src, cv::node_mux_stream(mux_.idx, static_cast<unsigned>(ms))), 0);
            EXPECT_EQ(cv::muxer_stream_ready(sch_.get(), mux_.idx, static_cast<unsigned>(ms)), 0);
        }
        correct_start_times();
        int ret = cv::launch(sch_.get());
        if (ret < 0)
            return ret;
        for (int waited = 0; !cv::wait_for_end(sch_.get(), 100000, nullptr); waited++)
            if (waited > 600) {
                ADD_FAILURE() << "the run did not end";
                break;
            }
        return cv::shut_down(sch_.get(), nullptr);
    }

    // Decodes stream 0 of input 0 into the recording encoder (through a
    // recording muxer stream), launches and waits. The result of shut_down.
    int run_decoded() {
        InputFile* f = file(0);
        mux_.sch = enc_.sch = sch_.get();
        mux_.packets.resize(1);
        enc_.cls = &recording_mux_class;
        const int mux_idx = cv::register_muxer(sch_.get(), RecordingMux::task, RecordingMux::init, &mux_, 0, 0);
        EXPECT_GE(mux_idx, 0);
        mux_.idx = static_cast<unsigned>(mux_idx);
        const int ms = cv::register_muxer_stream(sch_.get(), mux_.idx);
        const int enc_idx = cv::register_encoder(sch_.get(), RecordingEnc::task, &enc_, nullptr);
        EXPECT_GE(enc_idx, 0);
        enc_.idx = static_cast<unsigned>(enc_idx);
        cv::NodeRef src;
        int ret = input_stream_use(f->streams[0], INPUT_USE_DECODE_FOR_OUTPUT, nullptr, &src);
        if (ret < 0)
            return ret;
        EXPECT_EQ(cv::link(sch_.get(), src, cv::node_encoder(enc_.idx)), 0);
        EXPECT_EQ(cv::link(sch_.get(), cv::node_encoder(enc_.idx), cv::node_mux_stream(mux_.idx, ms)), 0);
        EXPECT_EQ(cv::muxer_stream_ready(sch_.get(), mux_.idx, static_cast<unsigned>(ms)), 0);
        correct_start_times();
        ret = cv::launch(sch_.get());
        if (ret < 0)
            return ret;
        for (int waited = 0; !cv::wait_for_end(sch_.get(), 100000, nullptr); waited++)
            if (waited > 600) {
                ADD_FAILURE() << "the run did not end";
                break;
            }
        return cv::shut_down(sch_.get(), nullptr);
    }

    const std::vector<Frame>& frames() const { return enc_.frames; }
    const std::vector<Packet>& packets(size_t k = 0) const { return mux_.packets[k]; }
    cv::Scheduler* sch() { return sch_.get(); }

  private:
    cv::SchedulerPtr sch_;
    CmdLineSplit split_{};
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    RecordingMux mux_;
    RecordingEnc enc_;
};

// Seconds of a timestamp.
inline double seconds(int64_t ts, AVRational tb) { return static_cast<double>(ts) * av_q2d(tb); }

}  // namespace demuxtest
