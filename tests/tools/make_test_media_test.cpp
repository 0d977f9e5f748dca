// The media maker: files open with the media libraries, carry the asked-for
// parameters and tags, decode to the asked-for length, and are reproducible.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "harness/harness.h"

namespace {

// Makes files with the media maker and judges them by reading them back. decode opens a file with
// the media libraries, takes the title and the first stream's parameters, and collects the
// samples. The tests then compare figures, the samples of two files, or the raw bytes. A negative
// ret means that decode stopped early and the remaining fields keep their defaults. The last test
// runs the maker directly and looks only at its exit status and message.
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
    // The parameters come from stream 0, and the loop below sends every packet to that stream's
    // decoder, so decode is meant for files with a single audio stream.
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
                // The cast holds for planar float, which the WMA decoders give: one plane per
                // channel. data therefore gets all of a frame's first channel, then its second,
                // then the next frame. It is not interleaved, which does not matter for comparing
                // two files of the same shape.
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
    // A null packet tells the decoder that the input is over, and the last drain collects the
    // frames it still held. Without this the end of the file could be missing from samples and
    // data.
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
    // 10 s at 44100 Hz is 441000 samples per channel. The codec works in whole frames, so the
    // decoded length may be off by up to 2048, one frame at this rate.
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
    // Two decodes that gave nothing would compare as equal, so an empty result is ruled out first.
    ASSERT_FALSE(da.data.empty());
    EXPECT_EQ(da.data, db.data);
    // A different seed gives a different signal: the seed is really used.
    std::vector<std::string> other = args;
    // args holds options and values in pairs, so index 9 is the value of the first --signal at
    // index 8. Adding or moving an option before it means changing this index.
    other[9] = "noise:8:0.3";
    Decoded dc = decode(th::make_media("mtm_repeat_c.wma", other));
    EXPECT_NE(da.data, dc.data);
}

TEST(MakeTestMedia, SilenceDecodesToZeros) {
    Decoded d =
        decode(th::make_media("mtm_silence.wma", {"--channels", "1", "--duration", "1", "--signal", "silence"}));
    ASSERT_GE(d.ret, 0);
    ASSERT_FALSE(d.data.empty());
    // ASSERT stops at the first nonzero sample, where EXPECT would report each one. The check for
    // emptiness above is needed because this loop passes on no samples.
    for (float s : d.data) ASSERT_EQ(s, 0.0f);
}

TEST(MakeTestMedia, TruncationCutsExactly) {
    struct Case {
        std::vector<std::string> args;  // family first, if any
        std::size_t at;
    } cases[] = {
        {{"--duration", "3"}, 20000},
        {{"metadata"}, 5000},
        {{"ts-programs"}, 60000},
        {{"mkv-subs"}, 1},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> cut_args = c.args;
        cut_args.insert(cut_args.end(), {"--truncate", std::to_string(c.at)});
        const std::string name = "mtm_trunc" + std::to_string(row++);
        std::string full = th::make_media(name + "_full", c.args);
        std::string cut = th::make_media(name + "_cut", cut_args);
        ASSERT_FALSE(full.empty());
        ASSERT_FALSE(cut.empty());
        std::string a = th::read_file(full), b = th::read_file(cut);
        // The full file has to be longer than the cut, or the two checks below would not show that
        // anything was removed. The mkv-subs row keeps a single byte.
        ASSERT_GT(a.size(), c.at);
        EXPECT_EQ(b.size(), c.at);
        EXPECT_EQ(a.substr(0, c.at), b);
    }
}

// Every row but the first names an output file, so that the refusal comes from the option under
// test and not from the missing name. Status 2 is required together with the message, so a crash
// or another failure does not pass.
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
        {{"srt", "--codec", "subrip", "x.srt"}, "the srt family takes no --codec"},
        {{"wav", "--codec", "mp2", "x.wav"}, "codec must be pcm_s16le"},
        {{"video", "--pts", "3,1", "x.nut"}, "bad --pts"},
        {{"asf-jump", "--jump", "5", "x.wma"}, "bad --jump"},
        {{"--late", "1", "x.wma"}, "bad --late"},
        {{"ts-programs", "--late", "9", "x.ts"}, "--late must be before the end"},
        {{"mkv-attach", "--stream-tag", "7:a=b", "x.mkv"}, "--stream-tag needs N:KEY=VALUE"},
    };
    for (const auto& c : cases) {
        th::Result r = th::run(th::bin("make_test_media"), c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
