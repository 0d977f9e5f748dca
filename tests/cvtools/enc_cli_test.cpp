// The encoder through the built program, on media made at test time: the
// everyday WMA to WAV conversion, fixed frame sizes, frame limits, the
// statistics files of several streams, forced key frames, restarts and
// encoders that cannot open.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <numeric>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "harness/harness.h"
#include "harness/test_media.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Bytes in the data chunk of a WAV file; -1 when there is none.
int64_t wav_data_bytes(const std::string& wav) {
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
        return -1;
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        uint32_t size = 0;
        memcpy(&size, wav.data() + pos + 4, 4);
        if (wav.compare(pos, 4, "data") == 0)
            return size;
        pos += 8 + size + (size & 1);
    }
    return -1;
}

// Replays, independently of the tool, the decoder's audio timeline of the
// file's first stream (timestamps carried into 1/rate with the library's
// delta-preserving rescaler) and the trim of a -t limit on it (samples from
// the first frame's pts up to the limit; INT64_MAX: every sample). Returns
// the samples kept, -1 on failure.
int64_t replay_trimmed_samples(const std::string& path, int64_t limit_us) {
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fc_owner(
        fc, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(fc, nullptr) < 0)
        return -1;
    AVStream* st = fc->streams[0];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                   [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0)
        return -1;
    ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return -1;

    int64_t prev_pts = AV_NOPTS_VALUE, prev_dur = 0, state = AV_NOPTS_VALUE, first = AV_NOPTS_VALUE, kept = 0;
    AVRational prev_tb{1, 1};
    int last_rate = 0;
    bool ended = false;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto take_frames = [&]() {
        while (!ended && avcodec_receive_frame(ctx.get(), f) == 0) {
            const int rate = f->sample_rate;
            AVRational tb = st->time_base;
            if (rate != last_rate) {
                const int q = prev_tb.den / std::gcd(prev_tb.den, rate);
                AVRational cand = q < INT_MAX / rate ? AVRational{1, q * rate} : AVRational{1, 28224000};
                if (tb.num == 1 && tb.den > cand.den && tb.den % cand.den == 0)
                    cand = tb;
                if (prev_pts != AV_NOPTS_VALUE)
                    prev_pts = av_rescale_q(prev_pts, prev_tb, cand);
                prev_dur = av_rescale_q(prev_dur, prev_tb, cand);
                prev_tb = cand;
                last_rate = rate;
            }
            const int64_t pred = prev_pts == AV_NOPTS_VALUE ? 0 : prev_pts + prev_dur;
            if (f->pts == AV_NOPTS_VALUE) {
                f->pts = pred;
                tb = prev_tb;
            } else if (prev_pts != AV_NOPTS_VALUE && f->pts > av_rescale_q_rnd(pred, prev_tb, tb, AV_ROUND_UP)) {
                state = AV_NOPTS_VALUE;
            }
            const int64_t pts = av_rescale_delta(tb, f->pts, AVRational{1, rate}, f->nb_samples, &state, prev_tb);
            prev_pts = pts;
            prev_dur = av_rescale_q(f->nb_samples, AVRational{1, rate}, prev_tb);

            const int64_t p = av_rescale_q(pts, prev_tb, AVRational{1, rate});
            const int64_t limit =
                limit_us == INT64_MAX ? INT64_MAX / 2 : av_rescale_q(limit_us, AV_TIME_BASE_Q, AVRational{1, rate});
            if (first == AV_NOPTS_VALUE)
                first = p;
            if (p - first >= limit)
                ended = true;
            else if (limit_us != INT64_MAX && first + kept >= limit)
                // The encoder stops at the first frame that starts at or past
                // the limit on the output timeline, which runs on without gaps
                // from the first sample kept.
                ended = true;
            else
                kept += std::min<int64_t>(f->nb_samples, first + limit - p);
            av_frame_unref(f);
        }
    };
    while (!ended && av_read_frame(fc, pkt) >= 0) {
        if (pkt->stream_index == 0 && avcodec_send_packet(ctx.get(), pkt) >= 0)
            take_frames();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(ctx.get(), nullptr);
    take_frames();
    av_packet_free(&pkt);
    av_frame_free(&f);
    return kept;
}

struct CorvelRun {
    th::Result r;
    std::string dir;
};

CorvelRun corvel(const std::string& name, const std::vector<std::string>& args) {
    CorvelRun run;
    run.dir = th::scratch_dir("enc_cli_" + name);
    th::Options opt;
    opt.cwd = run.dir;
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    run.r = th::run(th::bin("corvel"), a, opt);
    return run;
}

}  // namespace

TEST(EncoderCli, WmaToWavKeepsEverySample) {
    auto m = th::make_test_media("asf", "enc_cli_3s.wma", {"--duration", "3"});
    ASSERT_TRUE(m);
    const CorvelRun run = corvel("everyday", {"-i", m->path, "-stats_enc_post", "post.txt", "out.wav"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const int64_t samples = replay_trimmed_samples(m->path, INT64_MAX);
    const int64_t channels = m->manifest.stream_num(0, "channels");
    EXPECT_EQ(wav_data_bytes(th::read_file(run.dir + "/out.wav")), samples * channels * 2);

    // One post-encoding line per packet in the default format, numbered from 0,
    // times increasing.
    const std::vector<std::string> lines = lines_of(th::read_file(run.dir + "/post.txt"));
    ASSERT_FALSE(lines.empty());
    double prev_t = -1;
    for (size_t i = 0; i < lines.size(); i++) {
        int fidx = -1, sidx = -1;
        unsigned long long n = 0;
        double t = 0;
        ASSERT_EQ(sscanf(lines[i].c_str(), "%d %d %llu %lf", &fidx, &sidx, &n, &t), 4) << lines[i];
        EXPECT_EQ(fidx, 0);
        EXPECT_EQ(sidx, 0);
        EXPECT_EQ(n, i);
        EXPECT_GT(t, prev_t);
        prev_t = t;
    }
}

// Encoders that need one frame size get it from the sync queue; the
// pre-encoding statistics show it on every frame but the last.
TEST(EncoderCli, FixedFrameSizesThroughTheSyncQueue) {
    auto m = th::make_test_media("asf", "enc_cli_2s.wma", {"--duration", "2"});
    ASSERT_TRUE(m);
    const struct {
        const char* codec;
        int frame_size;
    } cases[] = {{"aac", 1024}, {"mp2", 1152}, {"ac3", 1536}, {"wmav2", 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const CorvelRun run =
            corvel(std::string("fixed_") + c.codec, {"-i", m->path, "-c:a", c.codec, "-stats_enc_pre", "pre.txt",
                                                     "-stats_enc_pre_fmt", "{samp} {sn}", "-f", "matroska", "out.mka"});
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        const std::vector<std::string> lines = lines_of(th::read_file(run.dir + "/pre.txt"));
        ASSERT_GT(lines.size(), 2u);
        int64_t sum = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            int samp = 0;
            long long sn = 0;
            ASSERT_EQ(sscanf(lines[i].c_str(), "%d %lld", &samp, &sn), 2) << lines[i];
            EXPECT_EQ(sn, sum) << lines[i];
            if (i + 1 < lines.size()) {
                EXPECT_EQ(samp, c.frame_size) << lines[i];
            }
            sum += samp;
        }
        EXPECT_EQ(sum, replay_trimmed_samples(m->path, INT64_MAX));
    }
}

TEST(EncoderCli, FrameLimitEndsAtAFrameCount) {
    auto m = th::make_test_media("asf", "enc_cli_2s.wma", {"--duration", "2"});
    ASSERT_TRUE(m);
    const CorvelRun run = corvel("frames", {"-i", m->path, "-frames:a", "7", "-stats_enc_post", "post.txt", "out.wav"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(lines_of(th::read_file(run.dir + "/post.txt")).size(), 7u);
}

// Two encoded streams name one statistics file: one line per packet of
// each, every line whole.
TEST(EncoderCli, TwoStreamsShareOneStatsFile) {
    auto m = th::make_test_media("asf-multi", "enc_cli_multi.wma", {"--streams", "2", "--duration", "2"});
    ASSERT_TRUE(m);
    const CorvelRun run = corvel(
        "shared", {"-i", m->path, "-map", "0:0", "-map", "0:1", "-c:a", "pcm_s16le", "-stats_enc_post", "post.txt",
                   "-stats_enc_post_fmt", "stream {sidx} packet {n} size {size}", "-f", "matroska", "out.mka"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    std::map<int, unsigned long long> next;
    for (const std::string& l : lines_of(th::read_file(run.dir + "/post.txt"))) {
        int sidx = -1, size = -1;
        unsigned long long n = 0;
        char tail = 0;
        ASSERT_EQ(sscanf(l.c_str(), "stream %d packet %llu size %d%c", &sidx, &n, &size, &tail), 3) << l;
        EXPECT_EQ(n, next[sidx]++) << l;
        EXPECT_GT(size, 0);
    }
    EXPECT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], next[1]);
}

TEST(EncoderCli, ForcedKeyFramesShowInThePostEncodingStats) {
    auto m = th::make_test_media("video", "enc_cli_video.nut", {"--frames", "75", "--fps", "25"});
    ASSERT_TRUE(m);
    const CorvelRun run = corvel(
        "kf", {"-i", m->path, "-c:v", "mpeg4", "-g", "1000", "-sc_threshold", "1000000000", "-force_key_frames",
               "0,1,2", "-stats_enc_post", "post.txt", "-stats_enc_post_fmt", "{n} {key}", "-f", "nut", "out.nut"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    std::set<int> keys;
    for (const std::string& l : lines_of(th::read_file(run.dir + "/post.txt"))) {
        int n = -1;
        char k = 0;
        ASSERT_EQ(sscanf(l.c_str(), "%d %c", &n, &k), 2) << l;
        if (k == 'K')
            keys.insert(n);
    }
    EXPECT_EQ(keys, (std::set<int>{0, 25, 50}));
}

TEST(EncoderCli, ReinitOptsRestartTheEncoder) {
    auto m = th::make_test_media("asf", "enc_cli_2s.wma", {"--duration", "2"});
    ASSERT_TRUE(m);
    const CorvelRun ok = corvel(
        "reinit", {"-loglevel", "debug", "-i", m->path, "-reinit_opts:a", "pts=1000000|force_reinit=1", "out.wav"});
    ASSERT_EQ(ok.r.status, 0) << ok.r.err;
    EXPECT_TRUE(contains(ok.r.err, "Restarting encoder\n")) << ok.r.err;
    EXPECT_EQ(wav_data_bytes(th::read_file(ok.dir + "/out.wav")),
              replay_trimmed_samples(m->path, INT64_MAX) * m->manifest.stream_num(0, "channels") * 2);

    const CorvelRun bad = corvel(
        "reinit_bad", {"-i", m->path, "-reinit_opts:a", "pts=1000000|force_reinit=1:no_such_option=1", "out.wav"});
    EXPECT_NE(bad.r.status, 0);
    EXPECT_TRUE(contains(bad.r.err, "Error reconfiguring or restarting encoder: ")) << bad.r.err;
}

TEST(EncoderCli, EncodersThatCannotOpenFail) {
    auto m = th::make_test_media("asf", "enc_cli_2s.wma", {"--duration", "2"});
    ASSERT_TRUE(m);
    // An experimental encoder without -strict experimental.
    const CorvelRun exp = corvel("experimental", {"-i", m->path, "-c:a", "vorbis", "-f", "matroska", "out.mka"});
    EXPECT_NE(exp.r.status, 0);
    EXPECT_FALSE(contains(exp.r.err, "Error while opening encoder")) << exp.r.err;

    // A frame size the encoder refuses.
    const CorvelRun bad = corvel("badopen", {"-i", m->path, "-c:a", "mp2", "-b:a", "1", "-f", "matroska", "out.mka"});
    EXPECT_NE(bad.r.status, 0);
    EXPECT_TRUE(contains(bad.r.err,
                         "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or "
                         "height.\n"))
        << bad.r.err;
}

// -t 1 on a 44.1 kHz file whose container counts in milliseconds: the
// decoder's timeline has small gaps, so the output holds what the trim on
// those timestamps keeps and the encoder's stop at the first frame at or past
// the limit leaves, which a replay of the timeline tells.
TEST(EncoderCli, DurationLimitKeepsWhatTheTimelineSays) {
    auto m = th::make_test_media("asf", "enc_cli_3s.wma", {"--duration", "3"});
    ASSERT_TRUE(m);
    const int64_t expect = replay_trimmed_samples(m->path, 1000000);
    ASSERT_GT(expect, 0);
    const CorvelRun run = corvel("t1", {"-i", m->path, "-t", "1", "out.wav"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(wav_data_bytes(th::read_file(run.dir + "/out.wav")), expect * m->manifest.stream_num(0, "channels") * 2)
        << "replayed " << expect << " samples";
}

// A first pass writes its log and the -vstats file gets a line per packet;
// the status line shows the quality the encoder publishes.
TEST(EncoderCli, PassOneLogAndVstats) {
    auto m = th::make_test_media("video", "enc_cli_video30.nut", {"--frames", "30", "--fps", "25"});
    ASSERT_TRUE(m);
    const CorvelRun run = corvel("pass1", {"-i", m->path, "-c:v", "mpeg4", "-pass", "1", "-passlogfile", "pl",
                                           "-vstats_file", "vs.log", "-f", "nut", "out.nut"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(lines_of(th::read_file(run.dir + "/pl-0.log")).size(), 30u);
    const std::vector<std::string> vs = lines_of(th::read_file(run.dir + "/vs.log"));
    ASSERT_EQ(vs.size(), 30u);
    EXPECT_EQ(vs[0].rfind("out=  0 st=  0 frame=     0 q= ", 0), 0u) << vs[0];
    EXPECT_EQ(vs[29].rfind("out=  0 st=  0 frame=    29 q= ", 0), 0u) << vs[29];
    EXPECT_TRUE(contains(run.r.err, " q=")) << run.r.err;
    EXPECT_FALSE(contains(run.r.err, " q=-1.0")) << run.r.err;

    // The second pass reads that log.
    const CorvelRun second = corvel("pass2", {"-i", m->path, "-c:v", "mpeg4", "-pass", "2", "-passlogfile",
                                              run.dir + "/pl", "-f", "nut", "out.nut"});
    EXPECT_EQ(second.r.status, 0) << second.r.err;
}
