// The media maker: files open with the media libraries, carry the asked-for
// parameters and tags, decode to the asked-for length, and are reproducible.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "harness/harness.h"

namespace {

struct Decoded {
    int ret = 0;
    int streams = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int rate = 0;
    int channels = 0;
    std::string title;
    int64_t samples = 0;      // per channel
    std::vector<float> data;  // all channels, planar frames appended
};

Decoded decode(const std::string& path) {
    Decoded d;
    AVFormatContext* raw = nullptr;
    if ((d.ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr)) < 0)
        return d;
    cv::InputFormatContextPtr ic(raw);
    if ((d.ret = avformat_find_stream_info(ic.get(), nullptr)) < 0)
        return d;
    d.streams = static_cast<int>(ic->nb_streams);
    if (auto* t = av_dict_get(ic->metadata, "title", nullptr, 0))
        d.title = t->value;
    AVCodecParameters* par = ic->streams[0]->codecpar;
    d.codec = par->codec_id;
    d.rate = par->sample_rate;
    d.channels = par->ch_layout.nb_channels;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    cv::CodecContextPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), par);
    if ((d.ret = avcodec_open2(dec.get(), codec, nullptr)) < 0)
        return d;
    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            d.samples += frame->nb_samples;
            for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
                auto* p = reinterpret_cast<const float*>(frame->extended_data[c]);
                d.data.insert(d.data.end(), p, p + frame->nb_samples);
            }
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(ic.get(), pkt.get()) >= 0) {
        avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        drain();
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return d;
}

TEST(MakeTestMedia, TenSecondStereoFileHasItsParameters) {
    std::string f = th::make_media("mtm_10s.wma", {"--codec", "wmav2", "--rate", "44100", "--channels", "2",
                                                   "--duration", "10", "--tag", "title=ten seconds"});
    ASSERT_FALSE(f.empty());
    Decoded d = decode(f);
    ASSERT_GE(d.ret, 0);
    EXPECT_EQ(d.streams, 1);
    EXPECT_EQ(d.codec, AV_CODEC_ID_WMAV2);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.title, "ten seconds");
    EXPECT_LE(std::llabs(d.samples - 441000), 2048) << d.samples;
}

TEST(MakeTestMedia, SameParametersGiveSameSamples) {
    const std::vector<std::string> args = {"--codec",    "wmav1",       "--rate",     "22050",
                                           "--channels", "2",           "--duration", "2",
                                           "--signal",   "noise:7:0.3", "--signal",   "sine:1000:0.8"};
    std::string a = th::make_media("mtm_repeat_a.wma", args);
    std::string b = th::make_media("mtm_repeat_b.wma", args);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    Decoded da = decode(a), db = decode(b);
    ASSERT_GE(da.ret, 0);
    EXPECT_EQ(da.codec, AV_CODEC_ID_WMAV1);
    ASSERT_FALSE(da.data.empty());
    EXPECT_EQ(da.data, db.data);
    // A different seed gives a different signal: the seed is really used.
    std::vector<std::string> other = args;
    other[9] = "noise:8:0.3";
    Decoded dc = decode(th::make_media("mtm_repeat_c.wma", other));
    EXPECT_NE(da.data, dc.data);
}

TEST(MakeTestMedia, SilenceDecodesToZeros) {
    Decoded d =
        decode(th::make_media("mtm_silence.wma", {"--channels", "1", "--duration", "1", "--signal", "silence"}));
    ASSERT_GE(d.ret, 0);
    ASSERT_FALSE(d.data.empty());
    for (float s : d.data) ASSERT_EQ(s, 0.0f);
}

TEST(MakeTestMedia, TruncationCutsExactly) {
    std::string full = th::make_media("mtm_full.wma", {"--duration", "3"});
    std::string cut = th::make_media("mtm_cut.wma", {"--duration", "3", "--truncate", "20000"});
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(cut.empty());
    std::string a = th::read_file(full), b = th::read_file(cut);
    ASSERT_GT(a.size(), 20000u);
    EXPECT_EQ(b.size(), 20000u);
    EXPECT_EQ(a.substr(0, 20000), b);
}

TEST(MakeTestMedia, BadUsageIsRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no output file"},
        {{"--codec", "mp3", "x.wma"}, "codec must be wmav1 or wmav2"},
        {{"--signal", "square:1:1", "x.wma"}, "bad --signal"},
        {{"--rate", "0", "x.wma"}, "bad --rate"},
        {{"--bogus", "x.wma"}, "unknown option --bogus"},
        {{"--tag", "novalue", "x.wma"}, "--tag needs KEY=VALUE"},
    };
    for (const auto& c : cases) {
        th::Result r = th::run(th::bin("make_test_media"), c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
