// Drives a real Decoder against the scheduler: a feeder node plays a list
// of packets (read from a media file or made by the test) into the decoder,
// a capture node behind the decoder keeps every frame it receives, and a
// test muxer closes the pipeline. Also a plain decode of the same packets
// with the library alone, for comparison.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_sched.h"
#include "sched_test_nodes.h"

namespace dectest {

// A stream's packets and what is needed to decode them.
struct StreamPackets {
    cv::CodecParametersPtr par;
    AVRational tb{0, 1};
    std::vector<cv::PacketPtr> packets;
};

// Reads the first audio stream of a file. Empty packets list on failure.
inline StreamPackets read_stream(const std::string& path) {
    StreamPackets sp;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return sp;
    cv::InputFormatContextPtr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return sp;
    const int si = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (si < 0)
        return sp;
    AVStream* st = fmt->streams[si];
    sp.par.reset(avcodec_parameters_alloc());
    if (!sp.par || avcodec_parameters_copy(sp.par.get(), st->codecpar) < 0)
        return sp;
    sp.tb = st->time_base;
    cv::PacketPtr pkt = cv::make_packet();
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == si) {
            pkt->stream_index = 0;
            pkt->time_base = sp.tb;
            sp.packets.push_back(std::move(pkt));
            pkt = cv::make_packet();
        } else {
            av_packet_unref(pkt.get());
        }
    }
    return sp;
}

inline cv::PacketPtr ref_of(const AVPacket* src) {
    cv::PacketPtr p = cv::make_packet();
    EXPECT_GE(av_packet_ref(p.get(), src), 0);
    return p;
}

// One frame as the plain decode returned it.
struct PlainFrame {
    int64_t pts;
    int nb_samples;
    int sample_rate;
    cv::FramePtr frame;
};

// Decodes the packets with nothing but the library: every frame and the
// number of errors.
inline std::vector<PlainFrame> plain_decode(const StreamPackets& sp, int* errors = nullptr) {
    std::vector<PlainFrame> out;
    const AVCodec* codec = avcodec_find_decoder(sp.par->codec_id);
    cv::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    EXPECT_GE(avcodec_parameters_to_context(ctx.get(), sp.par.get()), 0);
    ctx->pkt_timebase = sp.tb;
    EXPECT_GE(avcodec_open2(ctx.get(), codec, nullptr), 0);
    int nb_err = 0;
    cv::FramePtr f = cv::make_frame();
    auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_frame(ctx.get(), f.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0) {
                nb_err++;
                continue;
            }
            out.push_back({f->pts, f->nb_samples, f->sample_rate, cv::FramePtr(av_frame_clone(f.get()))});
            av_frame_unref(f.get());
        }
    };
    for (const cv::PacketPtr& p : sp.packets) {
        if (!p->size)
            continue;
        if (avcodec_send_packet(ctx.get(), p.get()) < 0)
            nb_err++;
        drain();
    }
    (void)avcodec_send_packet(ctx.get(), nullptr);
    drain();
    if (errors)
        *errors = nb_err;
    return out;
}

// ---- Pipeline nodes ----------------------------------------------------------

// Plays its packets (new references) into demuxer stream 0. An entry that
// is null sends a flush request and records the end time that comes back.
struct Feeder {
    const AVClass* cls = &schedtest::test_node_class;
    cv::Scheduler* sch = nullptr;
    unsigned idx = 0;
    std::vector<cv::PacketPtr> packets;
    std::vector<std::pair<int64_t, AVRational>> flush_answers;
};

inline int feeder_task(void* arg) {
    auto* c = static_cast<Feeder*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    for (const cv::PacketPtr& src : c->packets) {
        if (!src) {
            pkt->stream_index = -1;
            const int ret = cv::demuxer_put(c->sch, c->idx, pkt.get(), 0);
            if (ret < 0)
                return ret == AVERROR_EXIT || ret == AVERROR_EOF ? 0 : ret;
            c->flush_answers.emplace_back(pkt->pts, pkt->time_base);
            av_packet_unref(pkt.get());
            continue;
        }
        if (av_packet_ref(pkt.get(), src.get()) < 0)
            return AVERROR(ENOMEM);
        // Data-less packets (heartbeats) keep their mark.
        pkt->opaque = src->opaque;
        pkt->stream_index = 0;
        const int ret = cv::demuxer_put(c->sch, c->idx, pkt.get(), 0);
        if (ret == AVERROR_EOF || ret == AVERROR_EXIT)
            return 0;
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Keeps every frame the decoder sends (clones), and the signal frames.
struct Capture {
    const AVClass* cls = &schedtest::test_node_class;
    cv::Scheduler* sch = nullptr;
    unsigned idx = 0;
    std::vector<cv::FramePtr> frames;   // with data
    std::vector<cv::FramePtr> signals;  // without data, in arrival order
    int64_t stop_after = -1;            // stop taking after that many frames
};

inline int capture_task(void* arg) {
    auto* c = static_cast<Capture*>(arg);
    cv::FramePtr f = cv::make_frame();
    for (;;) {
        if (c->stop_after >= 0 && static_cast<int64_t>(c->frames.size()) >= c->stop_after)
            return 0;
        const int ret = cv::encoder_take(c->sch, c->idx, f.get());
        if (ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        cv::FramePtr keep(av_frame_alloc());
        if (f->buf[0])
            EXPECT_GE(av_frame_ref(keep.get(), f.get()), 0);
        else
            EXPECT_GE(av_frame_copy_props(keep.get(), f.get()), 0);
        keep->opaque = f->opaque;
        keep->time_base = f->time_base;
        (f->buf[0] ? c->frames : c->signals).push_back(std::move(keep));
        av_frame_unref(f.get());
    }
}

// feeder -> decoder -> capture -> test muxer.
class DecoderRig {
  public:
    DecoderRig() {
        feeder_.sch = pl_.sch();
        capture_.sch = pl_.sch();
    }
    ~DecoderRig() { decoder_free(&dec_); }

    // Creates the decoder for the stream (setup.par/codec/time_base filled
    // from sp when unset). Returns the creation result.
    int create(const StreamPackets& sp, DecoderSetup setup, AVDictionary* opts = nullptr) {
        if (!setup.par)
            setup.par = sp.par.get();
        if (!setup.codec)
            setup.codec = avcodec_find_decoder(sp.par->codec_id);
        if (!setup.time_base.num)
            setup.time_base = sp.tb;
        if (!setup.name)
            setup.name = "0:0";
        int ret = cv::register_demuxer(pl_.sch(), feeder_task, &feeder_);
        EXPECT_GE(ret, 0);
        feeder_.idx = static_cast<unsigned>(ret);
        EXPECT_EQ(cv::register_demuxer_stream(pl_.sch(), feeder_.idx), 0);

        AVDictionary* d = opts;
        ret = decoder_create_for_stream(pl_.sch(), setup, &d, &dec_, param_.get());
        av_dict_free(&d);
        if (ret < 0)
            return ret;
        const auto dec_idx = static_cast<unsigned>(ret);
        EXPECT_EQ(cv::link(pl_.sch(), cv::node_demux_stream(feeder_.idx, 0), cv::node_decoder(dec_idx)), 0);

        ret = cv::register_encoder(pl_.sch(), capture_task, &capture_, nullptr);
        EXPECT_GE(ret, 0);
        capture_.idx = static_cast<unsigned>(ret);
        EXPECT_EQ(cv::link(pl_.sch(), cv::node_decoder(dec_idx, 0), cv::node_encoder(capture_.idx)), 0);
        schedtest::MuxCtx& mux = pl_.add_mux(1);
        EXPECT_EQ(cv::link(pl_.sch(), cv::node_encoder(capture_.idx), cv::node_mux_stream(mux.idx, 0)), 0);
        pl_.all_ready();
        return 0;
    }

    // Feeds the packets (new references; null entries are flush requests)
    // and runs to the end. The merged result of the node threads.
    int run(const std::vector<const AVPacket*>& pkts) {
        for (const AVPacket* p : pkts) feeder_.packets.push_back(p ? ref_of(p) : nullptr);
        return pl_.run();
    }
    int run_all(const StreamPackets& sp) {
        std::vector<const AVPacket*> v;
        for (const cv::PacketPtr& p : sp.packets) v.push_back(p.get());
        return run(v);
    }

    Decoder* dec() { return dec_; }
    Capture& capture() { return capture_; }
    Feeder& feeder() { return feeder_; }
    AVFrame* param() { return param_.get(); }

  private:
    schedtest::Pipeline pl_;
    Feeder feeder_;
    Capture capture_;
    Decoder* dec_ = nullptr;
    cv::FramePtr param_ = cv::make_frame();
};

// Restores a process-wide setting when the test ends.
template <typename T>
class ScopedSetting {
  public:
    ScopedSetting(T& ref, T value) : ref_(ref), old_(ref) { ref_ = value; }
    ~ScopedSetting() { ref_ = old_; }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

  private:
    T& ref_;
    T old_;
};

}  // namespace dectest
