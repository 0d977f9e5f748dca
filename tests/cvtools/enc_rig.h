// A test rig for the encoder stage: a real Encoder on a real output stream
// record, driven through the scheduler by a frame source (a decoder node that
// emits synthetic frames with their side records) and drained by a recording
// muxer node. The rig's open function does what the encoder's own does,
// except that it reports the muxer stream ready itself instead of completing
// the stream through the output side.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_mux_init.h"
#include "sched_test_nodes.h"

namespace enctest {

struct PacketInfo {
    int64_t pts, dts, duration;
    int size;
    int flags;
    AVRational tb;
    uint64_t decoded_index;  // of the frame record the packet carries; UINT64_MAX none
    bool new_extradata;
    bool enc_params;
};

// Makes frame i (0-based) of the source; returns < 0 to stop with that error,
// 1 when there is no frame i.
using FrameMaker = std::function<int(AVFrame* f, int i)>;

struct SrcCtx : schedtest::NodeCtx {
    FrameMaker make;
    std::atomic<int> saw_eof{0};
    std::atomic<int> sent{0};
};

struct RecCtx : schedtest::NodeCtx {
    std::vector<PacketInfo> packets;  // muxer thread; read after the run
    std::atomic<int> inits{0};
};

inline int src_task(void* arg) {
    auto* c = static_cast<SrcCtx*>(arg);
    cv::Scheduler* sch = c->pl->sch();
    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    bool done = false;
    for (;;) {
        int ret = cv::decoder_take(sch, c->idx, pkt.get());
        if (ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        const bool flush = !pkt->data;
        av_packet_unref(pkt.get());
        if (flush || done)
            continue;
        done = true;
        for (int i = 0;; i++) {
            ret = c->make(frame.get(), i);
            if (ret == 1)
                break;
            if (ret < 0)
                return ret;
            ret = cv::decoder_put(sch, c->idx, 0, frame.get());
            if (ret == AVERROR_EOF) {
                c->saw_eof = 1;
                break;
            }
            if (ret < 0)
                return ret;
            c->sent++;
        }
    }
}

inline int rec_init(void* arg) {
    static_cast<RecCtx*>(arg)->inits++;
    return 0;
}

inline int rec_task(void* arg) {
    auto* c = static_cast<RecCtx*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    for (;;) {
        int ret = cv::muxer_take(c->pl->sch(), c->idx, pkt.get());
        if (ret == AVERROR_EOF) {
            if (pkt->stream_index < 0)
                return 0;
            continue;
        }
        if (ret < 0)
            return ret;
        const FrameMeta* fm = packet_meta_find(pkt.get());
        size_t sz = 0;
        c->packets.push_back(PacketInfo{
            .pts = pkt->pts,
            .dts = pkt->dts,
            .duration = pkt->duration,
            .size = pkt->size,
            .flags = pkt->flags,
            .tb = pkt->time_base,
            .decoded_index = fm ? fm->decoded_index : UINT64_MAX,
            .new_extradata = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &sz) != nullptr,
            .enc_params = fm && fm->enc_params,
        });
        av_packet_unref(pkt.get());
    }
}

// Audio frames of the given sizes, contiguous in 1/rate, with records that
// say they were decoded (index, pts, time base).
struct AudioSource {
    enum AVSampleFormat fmt = AV_SAMPLE_FMT_S16;
    int rate = 44100;
    int channels = 2;
    std::vector<int> sizes;
    AVRational tb{0, 0};                       // 0/0: 1/rate
    std::vector<int64_t> pts;                  // explicit pts per frame (in tb), or empty: contiguous
    std::function<void(AVFrame*, int)> tweak;  // last touch per frame

    int operator()(AVFrame* f, int i) const {
        if (i >= static_cast<int>(sizes.size()))
            return 1;
        const AVRational t = tb.num ? tb : AVRational{1, rate};
        int64_t p = 0;
        if (!pts.empty()) {
            p = pts[i];
        } else {
            for (int k = 0; k < i; k++) p += sizes[k];
            p = av_rescale_q(p, AVRational{1, rate}, t);
        }
        f->format = fmt;
        f->sample_rate = rate;
        av_channel_layout_default(&f->ch_layout, channels);
        f->nb_samples = sizes[i];
        f->time_base = t;
        f->pts = p;
        f->pkt_duration = av_rescale_q(sizes[i], AVRational{1, rate}, t);
        int ret = av_frame_get_buffer(f, 0);
        if (ret < 0)
            return ret;
        av_samples_set_silence(f->extended_data, 0, f->nb_samples, channels, fmt);
        FrameMeta* fm = frame_meta_get(f);
        if (!fm)
            return AVERROR(ENOMEM);
        fm->decoded_index = static_cast<uint64_t>(i);
        fm->decoded_pts = p;
        fm->decoded_tb = t;
        fm->bits_per_raw_sample = 16;
        if (tweak)
            tweak(f, i);
        return 0;
    }
};

class EncRig {
  public:
    // An encoder of codec for a stream of type; the source makes frames.
    EncRig(const char* codec_name, enum AVMediaType type, FrameMaker make) {
        of.index = 0;
        ost.type = type;
        ost.owner_file = &of;
        ost.index = 0;
        const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
        EXPECT_TRUE(codec) << codec_name;
        if (!codec)
            return;
        cv::Scheduler* sch = pl.sch();
        schedtest::DemuxCtx& d = pl.add_demux(1, 1);
        (void)d;

        src.pl = &pl;
        src.make = std::move(make);
        int idx = cv::register_decoder(sch, src_task, &src, 0);
        EXPECT_GE(idx, 0);
        src.idx = static_cast<unsigned>(idx);
        EXPECT_EQ(cv::link(sch, cv::node_demux_stream(0, 0), cv::node_decoder(src.idx)), 0);

        idx = cv::register_encoder(sch, encoder_thread, &ost, type == AVMEDIA_TYPE_SUBTITLE ? nullptr : rig_open);
        EXPECT_GE(idx, 0);
        enc_idx = static_cast<unsigned>(idx);
        EXPECT_EQ(encoder_alloc(&ost.encoder, codec, sch, enc_idx, &ost), 0);
        ost.sched_index_enc = idx;
        EXPECT_EQ(cv::link(sch, cv::node_decoder(src.idx), cv::node_encoder(enc_idx)), 0);

        rec.pl = &pl;
        idx = cv::register_muxer(sch, rec_task, rec_init, &rec, 0, 0);
        EXPECT_GE(idx, 0);
        rec.idx = static_cast<unsigned>(idx);
        of.sched_index = idx;
        EXPECT_EQ(cv::register_muxer_stream(sch, rec.idx), 0);
        cv::set_premux_limits(sch, rec.idx, 0, 1 << 20, 1 << 16);
        ost.sched_index = 0;
        EXPECT_EQ(cv::link(sch, cv::node_encoder(enc_idx), cv::node_mux_stream(rec.idx, 0)), 0);
        // Subtitle encoders open on their own thread; the rig reports their
        // stream ready up front.
        if (type == AVMEDIA_TYPE_SUBTITLE) {
            EXPECT_EQ(cv::muxer_stream_ready(sch, rec.idx, 0), 0);
        }
    }
    ~EncRig() { encoder_free(&ost.encoder); }

    // Puts the encoder into a sync group (fixed frame sizes are cut there).
    void add_sync_group() {
        const int sq = cv::register_sync_group(pl.sch(), 10 * AV_TIME_BASE, &ost);
        ASSERT_GE(sq, 0);
        ASSERT_EQ(cv::join_sync_group(pl.sch(), static_cast<unsigned>(sq), enc_idx, 0, INT64_MAX), 0);
    }

    int run() { return pl.run(); }
    Encoder* enc() { return ost.encoder; }

    schedtest::Pipeline pl;
    OutputFile of;
    OutputStream ost;
    SrcCtx src;
    RecCtx rec;
    unsigned enc_idx = 0;

  private:
    static int rig_open(void* arg, const AVFrame* frame) {
        auto* ost = static_cast<OutputStream*>(arg);
        if (ost->encoder->is_open)
            return 0;
        int ret = encoder_open(ost, frame, nullptr);
        if (ret < 0)
            return ret;
        ret = cv::muxer_stream_ready(ost->encoder->sch, static_cast<unsigned>(ost->owner_file->sched_index),
                                     static_cast<unsigned>(ost->sched_index));
        if (ret < 0)
            return ret;
        return encoder_required_frame_size(ost);
    }
};

// A path in the build tree's temporary folder for this test.
inline std::string temp_path(const std::string& name) {
    const ::testing::TestInfo* ti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string(ti->test_suite_name()) + "_" + ti->name() + "_" + name;
    for (char& ch : leaf)
        if (ch == '/')
            ch = '_';
    return std::string(CV_TEST_TMPDIR) + "/" + leaf;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

}  // namespace enctest

namespace enctest {

// Collects every message from every thread, with its level.
class ThreadLog {
  public:
    ThreadLog() {
        std::lock_guard<std::mutex> lk(mutex());
        lines().clear();
        saved_level_ = av_log_get_level();
        av_log_set_level(AV_LOG_TRACE);
        av_log_set_callback(callback);
    }
    ~ThreadLog() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level_);
    }
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    // Whether one message contains needle (at level or more severe).
    bool contains(const std::string& needle, int level = AV_LOG_TRACE) const {
        std::lock_guard<std::mutex> lk(mutex());
        for (const auto& l : lines())
            if (l.first <= level && l.second.find(needle) != std::string::npos)
                return true;
        return false;
    }
    std::string text() const {
        std::lock_guard<std::mutex> lk(mutex());
        std::string out;
        for (const auto& l : lines()) out += l.second;
        return out;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        char buf[2048];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> lk(mutex());
        lines().emplace_back(level, buf);
    }
    int saved_level_ = AV_LOG_INFO;
};

// Video frames (yuv420p 64x48, mid grey) at 25 fps in 1/25.
struct VideoSource {
    int nb_frames = 0;
    int width = 64, height = 48;
    std::function<void(AVFrame*, int)> tweak;

    int operator()(AVFrame* f, int i) const {
        if (i >= nb_frames)
            return 1;
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        f->time_base = AVRational{1, 25};
        f->pts = i;
        f->pkt_duration = 1;
        f->sample_aspect_ratio = AVRational{1, 1};
        int ret = av_frame_get_buffer(f, 0);
        if (ret < 0)
            return ret;
        for (int p = 0; p < 3; p++)
            memset(f->data[p], 128 + (i % 2), static_cast<size_t>(f->linesize[p]) * (p ? height / 2 : height));
        FrameMeta* fm = frame_meta_get(f);
        if (!fm)
            return AVERROR(ENOMEM);
        fm->decoded_index = static_cast<uint64_t>(i);
        fm->decoded_pts = i;
        fm->decoded_tb = AVRational{1, 25};
        fm->filter_frame_rate = AVRational{25, 1};
        fm->bits_per_raw_sample = 8;
        if (tweak)
            tweak(f, i);
        return 0;
    }
};

}  // namespace enctest
