// make_test_media: writes WMA test files (ASF container) with known content.
//
//   make_test_media [--codec wmav1|wmav2] [--rate N] [--channels N]
//                   [--duration SECONDS] [--bitrate N]
//                   [--signal sine:FREQ:AMP | noise:SEED:AMP | silence]...
//                   [--tag KEY=VALUE]... [--truncate BYTES] OUT
//
// One --signal per channel; the last one given repeats for the remaining
// channels (default: a 440 Hz sine at amplitude 0.5). Everything is written in
// bit-exact mode, so the same parameters always give the same file and the
// same decoded samples. --truncate cuts the finished file to BYTES bytes.
// Exit status: 0 written, 2 bad usage, 1 any library or file error.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/compat.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

enum class SignalKind { Sine, Noise, Silence };

struct Signal {
    SignalKind kind = SignalKind::Sine;
    double freq = 440.0;  // sine
    uint32_t seed = 1;    // noise
    double amp = 0.5;
};

struct Params {
    std::string codec = "wmav2";
    int rate = 44100;
    int channels = 2;
    double duration = 1.0;
    int64_t bitrate = 128000;
    std::vector<Signal> signals;
    std::vector<std::pair<std::string, std::string>> tags;
    int64_t truncate_at = -1;
    std::string out;
};

int usage(const char* why) {
    std::fprintf(stderr, "make_test_media: %s\n", why);
    std::fprintf(stderr,
                 "usage: make_test_media [--codec wmav1|wmav2] [--rate N] [--channels N] [--duration S]\n"
                 "       [--bitrate N] [--signal sine:FREQ:AMP|noise:SEED:AMP|silence]... [--tag K=V]...\n"
                 "       [--truncate BYTES] OUT\n");
    return 2;
}

bool parse_double(const char* s, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s, &end);
    return errno == 0 && end != s && *end == '\0' && std::isfinite(out);
}

bool parse_int64(const char* s, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    out = v;
    return errno == 0 && end != s && *end == '\0';
}

bool parse_signal(const std::string& text, Signal& sig) {
    if (text == "silence") {
        sig.kind = SignalKind::Silence;
        sig.amp = 0;
        return true;
    }
    auto c1 = text.find(':');
    auto c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return false;
    std::string kind = text.substr(0, c1), a = text.substr(c1 + 1, c2 - c1 - 1), b = text.substr(c2 + 1);
    if (!parse_double(b.c_str(), sig.amp) || sig.amp < 0 || sig.amp > 1)
        return false;
    if (kind == "sine") {
        sig.kind = SignalKind::Sine;
        return parse_double(a.c_str(), sig.freq) && sig.freq >= 0;
    }
    if (kind == "noise") {
        int64_t seed;
        sig.kind = SignalKind::Noise;
        if (!parse_int64(a.c_str(), seed) || seed < 0 || seed > UINT32_MAX)
            return false;
        sig.seed = static_cast<uint32_t>(seed);
        return true;
    }
    return false;
}

int parse_args(int argc, char** argv, Params& p) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char*& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        int64_t n = 0;
        if (a == "--codec") {
            if (!value(v))
                return usage("--codec needs a value");
            p.codec = v;
            if (p.codec != "wmav1" && p.codec != "wmav2")
                return usage("codec must be wmav1 or wmav2");
        } else if (a == "--rate") {
            if (!value(v) || !parse_int64(v, n) || n < 1 || n > 192000)
                return usage("bad --rate");
            p.rate = static_cast<int>(n);
        } else if (a == "--channels") {
            if (!value(v) || !parse_int64(v, n) || n < 1 || n > 8)
                return usage("bad --channels");
            p.channels = static_cast<int>(n);
        } else if (a == "--duration") {
            if (!value(v) || !parse_double(v, p.duration) || p.duration < 0 || p.duration > 36000)
                return usage("bad --duration");
        } else if (a == "--bitrate") {
            if (!value(v) || !parse_int64(v, p.bitrate) || p.bitrate < 1000)
                return usage("bad --bitrate");
        } else if (a == "--signal") {
            Signal s;
            if (!value(v) || !parse_signal(v, s))
                return usage("bad --signal");
            p.signals.push_back(s);
        } else if (a == "--tag") {
            if (!value(v))
                return usage("--tag needs KEY=VALUE");
            std::string t = v;
            auto eq = t.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage("--tag needs KEY=VALUE");
            p.tags.emplace_back(t.substr(0, eq), t.substr(eq + 1));
        } else if (a == "--truncate") {
            if (!value(v) || !parse_int64(v, p.truncate_at) || p.truncate_at < 0)
                return usage("bad --truncate");
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return usage(("unknown option " + a).c_str());
        } else if (p.out.empty()) {
            p.out = a;
        } else {
            return usage("only one output file");
        }
    }
    if (p.out.empty())
        return usage("no output file");
    if (p.signals.empty())
        p.signals.push_back(Signal{});
    while (static_cast<int>(p.signals.size()) < p.channels) p.signals.push_back(p.signals.back());
    return 0;
}

// A small deterministic generator per channel (xorshift32), independent of the C library.
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed ? seed : 0x9e3779b9u) {}
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0);
    }
};

int fail(const char* what, int err) {
    std::fprintf(stderr, "make_test_media: %s: %s\n", what, cv_err2str(err));
    return 1;
}

int write_packets(AVCodecContext* enc, AVFormatContext* oc, AVStream* st, AVFrame* frame, AVPacket* pkt) {
    int ret = avcodec_send_frame(enc, frame);
    if (ret < 0)
        return ret;
    while ((ret = avcodec_receive_packet(enc, pkt)) >= 0) {
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        ret = av_interleaved_write_frame(oc, pkt);
        if (ret < 0)
            return ret;
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

int make(const Params& p) {
    const AVCodec* codec = avcodec_find_encoder_by_name(p.codec.c_str());
    if (!codec)
        return fail(p.codec.c_str(), AVERROR_ENCODER_NOT_FOUND);
    AVFormatContext* raw_oc = nullptr;
    int ret = avformat_alloc_output_context2(&raw_oc, nullptr, "asf", p.out.c_str());
    if (ret < 0)
        return fail("output context", ret);
    cv::OutputFormatContextPtr oc(raw_oc);
    oc->flags |= AVFMT_FLAG_BITEXACT;
    for (const auto& [k, v] : p.tags) av_dict_set(&oc->metadata, k.c_str(), v.c_str(), 0);

    cv::CodecContextPtr enc(avcodec_alloc_context3(codec));
    if (!enc)
        return fail("encoder context", AVERROR(ENOMEM));
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = p.rate;
    enc->bit_rate = p.bitrate;
    enc->time_base = AVRational{1, p.rate};
    enc->flags |= AV_CODEC_FLAG_BITEXACT;
    av_channel_layout_default(&enc->ch_layout, p.channels);
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ret = avcodec_open2(enc.get(), codec, nullptr);
    if (ret < 0)
        return fail("opening the encoder", ret);

    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st)
        return fail("new stream", AVERROR(ENOMEM));
    st->time_base = enc->time_base;
    ret = avcodec_parameters_from_context(st->codecpar, enc.get());
    if (ret < 0)
        return fail("stream parameters", ret);

    ret = avio_open(&oc->pb, p.out.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0)
        return fail(p.out.c_str(), ret);
    ret = avformat_write_header(oc.get(), nullptr);
    if (ret < 0) {
        avio_closep(&oc->pb);
        return fail("writing the header", ret);
    }

    cv::FramePtr frame = cv::make_frame();
    cv::PacketPtr pkt = cv::make_packet();
    if (!frame || !pkt)
        return fail("allocation", AVERROR(ENOMEM));
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    frame->nb_samples = enc->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    ret = av_frame_get_buffer(frame.get(), 0);
    if (ret < 0)
        return fail("frame buffer", ret);

    std::vector<Noise> noise;
    for (int c = 0; c < p.channels; ++c) noise.emplace_back(p.signals[static_cast<std::size_t>(c)].seed);
    const int64_t total = std::llround(p.duration * p.rate);
    int64_t done = 0;
    while (ret >= 0 && done < total) {
        ret = av_frame_make_writable(frame.get());
        if (ret < 0)
            break;
        int n = static_cast<int>(std::min<int64_t>(enc->frame_size, total - done));
        frame->nb_samples = n;
        for (int c = 0; c < p.channels; ++c) {
            const Signal& s = p.signals[static_cast<std::size_t>(c)];
            auto* dst = reinterpret_cast<float*>(frame->extended_data[c]);
            for (int i = 0; i < n; ++i) {
                double t = static_cast<double>(done + i) / p.rate;
                switch (s.kind) {
                case SignalKind::Sine: dst[i] = static_cast<float>(s.amp * std::sin(2 * M_PI * s.freq * t)); break;
                case SignalKind::Noise:
                    dst[i] = static_cast<float>(s.amp) * noise[static_cast<std::size_t>(c)].next();
                    break;
                case SignalKind::Silence: dst[i] = 0.0f; break;
                }
            }
        }
        frame->pts = done;
        done += n;
        ret = write_packets(enc.get(), oc.get(), st, frame.get(), pkt.get());
    }
    if (ret >= 0)
        ret = write_packets(enc.get(), oc.get(), st, nullptr, pkt.get());
    if (ret < 0) {
        avio_closep(&oc->pb);
        return fail("encoding", ret);
    }
    ret = av_write_trailer(oc.get());
    int cret = avio_closep(&oc->pb);
    if (ret < 0)
        return fail("writing the trailer", ret);
    if (cret < 0)
        return fail("closing the file", cret);
    if (p.truncate_at >= 0 && truncate(p.out.c_str(), p.truncate_at) != 0) {
        std::fprintf(stderr, "make_test_media: truncating %s: %s\n", p.out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Params p;
    if (int r = parse_args(argc, argv, p))
        return r;
    av_log_set_level(AV_LOG_ERROR);
    return make(p);
}
