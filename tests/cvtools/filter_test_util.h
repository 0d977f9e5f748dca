// Test bench for filter graphs: a real graph between a scripted frame source
// (a decoder node that emits prepared frames) and a recording sink (an
// encoder node), run by the scheduler with the test nodes' pipeline.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_main.h"
#include "sched_test_nodes.h"

namespace filtertest {

// Thread-safe capture of log lines with their levels.
class Log {
  public:
    Log() {
        std::lock_guard<std::mutex> lk(mutex());
        lines().clear();
        saved_ = av_log_get_level();
        av_log_set_level(AV_LOG_TRACE);
        av_log_set_callback(callback);
    }
    ~Log() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    // Number of lines with exactly this text at this level.
    int count(int level, const std::string& text) {
        std::lock_guard<std::mutex> lk(mutex());
        int n = 0;
        for (auto& l : lines())
            if (l.first == level && l.second == text)
                n++;
        return n;
    }
    // Number of lines containing needle, at any level.
    int count_containing(const std::string& needle) {
        std::lock_guard<std::mutex> lk(mutex());
        int n = 0;
        for (auto& l : lines())
            if (l.second.find(needle) != std::string::npos)
                n++;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> lk(mutex());
        std::string s;
        for (auto& l : lines()) s += std::to_string(l.first) + "|" + l.second;
        return s;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> lk(mutex());
        lines().emplace_back(level, buf);
    }
    int saved_ = AV_LOG_INFO;
};

// Audio frame of n samples (interleaved s16 or planar float), every sample
// value v, at pts in 1/rate.
inline cv::FramePtr audio_frame(int rate, int channels, enum AVSampleFormat fmt, int n, int64_t pts, int16_t v = 1000) {
    cv::FramePtr f = cv::make_frame();
    f->format = fmt;
    av_channel_layout_default(&f->ch_layout, channels);
    f->sample_rate = rate;
    f->nb_samples = n;
    f->pts = pts;
    f->time_base = AVRational{1, rate};
    f->pkt_duration = n;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    if (fmt == AV_SAMPLE_FMT_S16) {
        auto* p = reinterpret_cast<int16_t*>(f->data[0]);
        for (int i = 0; i < n * channels; i++) p[i] = v;
    } else if (fmt == AV_SAMPLE_FMT_FLTP) {
        for (int c = 0; c < channels; c++) {
            auto* p = reinterpret_cast<float*>(f->extended_data[c]);
            for (int i = 0; i < n; i++) p[i] = static_cast<float>(v) / 32768.0f;
        }
    }
    return f;
}

// Gray 16x16 video frame at pts in tb.
inline cv::FramePtr video_frame(int64_t pts, AVRational tb, int64_t duration = 1, int w = 16, int h = 16) {
    cv::FramePtr f = cv::make_frame();
    f->format = AV_PIX_FMT_GRAY8;
    f->width = w;
    f->height = h;
    f->pts = pts;
    f->time_base = tb;
    f->pkt_duration = duration;
    f->key_frame = 1;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    memset(f->data[0], 0x80, static_cast<size_t>(f->linesize[0]) * h);
    return f;
}

struct SourceCtx : schedtest::NodeCtx {
    std::vector<cv::FramePtr> frames;
    // Optional: called before each frame i; returning false ends the script.
    std::function<bool(size_t)> before_frame;
    bool send_end = true;  // end with a frame without data, as decoders do
};

// A decoder node that, on its first packet, puts the scripted frames, then
// drains its input.
inline int source_task(void* arg) {
    auto* c = static_cast<SourceCtx*>(arg);
    cv::Scheduler* sch = c->pl->sch();
    cv::PacketPtr pkt = cv::make_packet();
    bool sent = false;
    int ret = 0;
    for (;;) {
        ret = cv::decoder_take(sch, c->idx, pkt.get());
        if (ret < 0) {
            ret = 0;
            break;
        }
        av_packet_unref(pkt.get());
        if (sent)
            continue;
        sent = true;
        int64_t end_pts = AV_NOPTS_VALUE;
        AVRational end_tb{1, 1};
        for (size_t i = 0; i < c->frames.size(); i++) {
            if (c->before_frame && !c->before_frame(i))
                break;
            AVFrame* f = c->frames[i].get();
            end_pts = f->pts + f->pkt_duration;
            end_tb = f->time_base;
            ret = cv::decoder_put(sch, c->idx, 0, f);
            if (ret < 0)
                break;
        }
        if (ret >= 0 && c->send_end) {
            // Like a decoder: a frame without data carries the end time.
            cv::FramePtr end = cv::make_frame();
            end->pts = end_pts;
            end->time_base = end_tb;
            ret = cv::decoder_put(sch, c->idx, 0, end.get());
        }
        if (ret == AVERROR_EOF)
            ret = 0;
        if (ret < 0)
            break;
    }
    return ret;
}

struct SinkFrame {
    int64_t pts;
    AVRational tb;
    int nb_samples;
    int sample_rate;
    int format;
    int channels;
    int key;
    int64_t duration;
    int16_t first_sample;
    bool has_data;
    AVRational filter_frame_rate;
};

struct SinkCtx : schedtest::NodeCtx {
    std::vector<SinkFrame> frames;  // sink thread; read after the run
    std::atomic<int> opens{0};
    SinkFrame open_frame{};
    int open_marked_eos = 0;
    std::function<void(const AVFrame*)> on_frame;
    std::vector<cv::FramePtr> held;  // sink thread; freed after the run
};

inline SinkFrame describe(const AVFrame* f) {
    SinkFrame s{};
    s.pts = f->pts;
    s.tb = f->time_base;
    s.nb_samples = f->nb_samples;
    s.sample_rate = f->sample_rate;
    s.format = f->format;
    s.channels = f->ch_layout.nb_channels;
    s.key = f->key_frame;
    s.duration = f->pkt_duration;
    s.has_data = f->buf[0] != nullptr;
    s.first_sample = s.has_data && f->format == AV_SAMPLE_FMT_S16 ? *reinterpret_cast<const int16_t*>(f->data[0]) : 0;
    const FrameMeta* fm = frame_meta_find(f);
    s.filter_frame_rate = fm ? fm->filter_frame_rate : AVRational{0, 0};
    return s;
}

inline int sink_open(void* arg, const AVFrame* frame) {
    auto* c = static_cast<SinkCtx*>(arg);
    c->opens++;
    c->open_frame = describe(frame);
    c->open_marked_eos = frame->opaque == reinterpret_cast<void*>(FRAME_OPAQUE_END_OF_STREAM);
    return 0;
}

inline int sink_task(void* arg) {
    auto* c = static_cast<SinkCtx*>(arg);
    cv::Scheduler* sch = c->pl->sch();
    cv::FramePtr frame = cv::make_frame();
    for (;;) {
        int ret = cv::encoder_take(sch, c->idx, frame.get());
        if (ret < 0)
            break;
        if (frame->buf[0]) {
            c->frames.push_back(describe(frame.get()));
            if (c->on_frame)
                c->on_frame(frame.get());
        }
        // Kept to the end of the run: the payloads and metadata are then freed
        // after the threads are joined, never by the filter thread right after
        // this one read them (their reference counts live in the media library,
        // which the thread sanitizer cannot see).
        c->held.push_back(cv::make_frame());
        av_frame_move_ref(c->held.back().get(), frame.get());
    }
    return 0;
}

// One graph run: a demuxer (one packet) -> scripted source(s) -> graph ->
// recording sink(s) -> a muxer.
class Bench {
  public:
    explicit Bench(int nb_sources = 1) {
        for (int i = 0; i < nb_sources; i++) {
            pl_.add_demux(1, 1);
            auto c = std::make_unique<SourceCtx>();
            c->pl = &pl_;
            const int idx = cv::register_decoder(pl_.sch(), source_task, c.get(), 0);
            EXPECT_GE(idx, 0);
            c->idx = static_cast<unsigned>(idx);
            EXPECT_EQ(cv::link(pl_.sch(), cv::node_demux_stream(static_cast<unsigned>(i), 0), cv::node_decoder(c->idx)),
                      0);
            sources_.push_back(std::move(c));
        }
    }
    ~Bench() {
        for (int i = 0; i < nb_filtergraphs; i++) filtergraph_free(&filtergraph_list[i]);
        av_freep(&filtergraph_list);
        nb_filtergraphs = 0;
        filtergraph_free(&simple_);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    cv::Scheduler* sch() { return pl_.sch(); }
    SourceCtx& source(int i = 0) { return *sources_[static_cast<size_t>(i)]; }

    // A complex graph (in filtergraph_list) from desc.
    FilterGraph* graph(const char* desc, int* ret_out = nullptr) {
        const int ret = filtergraph_create(nullptr, av_strdup(desc), sch());
        if (ret_out)
            *ret_out = ret;
        else
            EXPECT_EQ(ret, 0) << desc;
        return ret < 0 ? nullptr : filtergraph_list[nb_filtergraphs - 1];
    }

    // Binds input in of fg to source s.
    void bind_input(FilterGraph* fg, int in, int s, unsigned flags = 0, const char* name = "0:0") {
        FilterInputOptions opts;
        opts.name.reset(av_strdup(name));
        opts.flags = flags;
        ASSERT_EQ(filter_input_bind_source(fg->inputs[in], cv::node_decoder(source(s).idx), fg->inputs[in]->type,
                                           std::move(opts)),
                  0);
    }

    // Binds output out of fg to a new sink with the setup.
    SinkCtx& bind_output(FilterGraph* fg, int out, OutputFilterSetup setup) {
        auto c = std::make_unique<SinkCtx>();
        c->pl = &pl_;
        const int idx = cv::register_encoder(sch(), sink_task, c.get(), sink_open);
        EXPECT_GE(idx, 0);
        c->idx = static_cast<unsigned>(idx);
        char name[32];
        snprintf(name, sizeof(name), "#0:%zu", sinks_.size());
        if (!setup.name)
            setup.name = name;
        EXPECT_EQ(output_filter_bind_encoder(fg->outputs[out], c->idx, &setup), 0);
        const unsigned mux = mux_idx();
        const int ms = cv::register_muxer_stream(sch(), mux);
        EXPECT_GE(ms, 0);
        EXPECT_EQ(cv::link(sch(), cv::node_encoder(c->idx), cv::node_mux_stream(mux, static_cast<unsigned>(ms))), 0);
        sinks_.push_back(std::move(c));
        return *sinks_.back();
    }

    // Runs to the end; the result of shut_down.
    int run() {
        if (mux_) {
            for (unsigned s = 0; s < mux_->nb_streams; s++) {
                EXPECT_EQ(cv::muxer_stream_ready(sch(), mux_->idx, s), 0);
            }
        }
        return pl_.run();
    }

  private:
    unsigned mux_idx() {
        if (!mux_) {
            auto c = std::make_unique<schedtest::MuxCtx>();
            c->pl = &pl_;
            c->nb_streams = 0;
            const int idx = cv::register_muxer(sch(), schedtest::mux_task, schedtest::mux_init, c.get(), 0, 0);
            EXPECT_GE(idx, 0);
            c->idx = static_cast<unsigned>(idx);
            mux_ = c.get();
            pl_.mux.push_back(std::move(c));
        }
        mux_->nb_streams++;
        mux_->numbers.resize(mux_->nb_streams);
        mux_->dts.resize(mux_->nb_streams);
        mux_->held.resize(mux_->nb_streams);
        mux_->ended.resize(mux_->nb_streams);
        return mux_->idx;
    }

    schedtest::Pipeline pl_;
    std::vector<std::unique_ptr<SourceCtx>> sources_;
    std::vector<std::unique_ptr<SinkCtx>> sinks_;
    schedtest::MuxCtx* mux_ = nullptr;
    FilterGraph* simple_ = nullptr;
};

// The audio setup of a pcm_s16le output.
inline OutputFilterSetup s16_setup() {
    OutputFilterSetup s;
    s.enc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    static const int fmts[] = {AV_SAMPLE_FMT_S16, -1};
    s.formats = fmts;
    return s;
}

}  // namespace filtertest
