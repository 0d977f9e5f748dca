// The encoder stage against the scheduler: packets and their timestamps,
// -t limits, fixed frame sizes through the sync queue, restarts, opening
// failures, loopback parameters, pass-1 logs, subtitles.
#include <cstdio>
#include <numeric>

#include "cvtools/corvel_opt.h"
#include "enc_rig.h"

using enctest::AudioSource;
using enctest::EncRig;
using enctest::PacketInfo;
using enctest::ThreadLog;
using enctest::VideoSource;

namespace {

// The list fixes the number of frames and the samples in each; the other fields keep the
// AudioSource defaults, which a test overrides on the returned copy when it needs another format
// or time base.
AudioSource pcm_frames(std::vector<int> sizes) {
    AudioSource a;
    a.sizes = std::move(sizes);
    return a;
}

// Sets one debug global for the scope of a test.
struct ScopedFlag {
    int* flag;
    int saved;
    // The old value is read before the body overwrites the global. The destructor puts it back
    // even when a failed ASSERT returns early, so the flag can't leak into later tests.
    ScopedFlag(int* f, int v) : flag(f), saved(*f) { *f = v; }
    ~ScopedFlag() { *flag = saved; }
};

}  // namespace

TEST(EncoderAudio, PcmPacketsFollowTheFramesAndEndWithTheInput) {
    // Uneven sizes, down to a single sample, show that PCM takes frames of any length and that
    // none are merged or split on the way.
    const std::vector<int> sizes = {1024, 1000, 1, 512, 4096, 3};
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, pcm_frames(sizes));
    ASSERT_EQ(rig.run(), 0);

    ASSERT_EQ(rig.rec.packets.size(), sizes.size());
    // Running sum of the samples so far, which is the pts each packet must carry: 0, 1024, 2024,
    // 2025, 2537, 6633. After the loop it is the total, 6636.
    int64_t pts = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        const PacketInfo& p = rig.rec.packets[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.pts, pts);
        EXPECT_EQ(p.dts, pts);
        EXPECT_EQ(p.duration, sizes[i]);
        // Four bytes per sample: two channels of 16 bits. The first packet is 1024 * 4 = 4096
        // bytes.
        EXPECT_EQ(p.size, sizes[i] * 4);
        EXPECT_EQ(av_cmp_q(p.tb, AVRational{1, 44100}), 0);
        EXPECT_TRUE(p.flags & AV_PKT_FLAG_KEY);
        EXPECT_TRUE(p.flags & AV_PKT_FLAG_TRUSTED);
        // The frame's record reaches its packet.
        EXPECT_EQ(p.decoded_index, i);
        EXPECT_FALSE(p.enc_params);
        pts += sizes[i];
    }
    // The encoder's own counters must agree with what the receiver saw: 6 frames and packets, 6636
    // samples, 26544 bytes.
    const Encoder* e = rig.enc();
    EXPECT_EQ(e->nb_frames_in, sizes.size());
    EXPECT_EQ(e->nb_samples_in, static_cast<uint64_t>(pts));
    EXPECT_EQ(e->nb_packets_out, sizes.size());
    EXPECT_EQ(e->nb_bytes_out, static_cast<uint64_t>(pts * 4));
    EXPECT_EQ(rig.rec.inits.load(), 1);
}

TEST(EncoderAudio, LoopbackGetsTheParametersWithTheFirstPacketOnly) {
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, pcm_frames({100, 100, 100}));
    // Marking comes before the run, as the parameters travel with the first packet. The call
    // returns the encoder's scheduler index.
    EXPECT_EQ(encoder_mark_loopback(rig.enc()), static_cast<int>(rig.enc_idx));
    ASSERT_EQ(rig.run(), 0);
    ASSERT_EQ(rig.rec.packets.size(), 3u);
    EXPECT_TRUE(rig.rec.packets[0].enc_params);
    EXPECT_FALSE(rig.rec.packets[1].enc_params);
    EXPECT_FALSE(rig.rec.packets[2].enc_params);
}

// -t: frames at or past the limit end the stream; the limit is compared in
// the frames' own time base.
TEST(EncoderAudio, DurationLimitEndsTheStreamInTheFramesTimeBase) {
    struct Case {
        AVRational tb;
        int64_t limit_us;
        // Packets expected. A limit of 0 already rejects the frame at pts 0, yet the run still
        // succeeds with no packets, unlike a source that gives no frame at all.
        size_t expect;
    };
    // 1024-sample frames at 44.1 kHz last 23.22 ms. In 1/1000 the pts are
    // rounded: frame k starts at round(k * 23.2199) ms.
    const Case cases[] = {
        {{1, 44100}, 1000000, 44},  // 43 * 1024 = 44032 < 44100 <= 44 * 1024
        {{1, 1000}, 1000000, 44},   // frame 43 at 998 ms, frame 44 at 1022 ms
        {{1, 1000}, 500000, 22},    // frame 21 at 488 ms, frame 22 at 511 ms
        {{1, 44100}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit_us);
        // 200 frames last about 4.6 s, well past the longest limit, so it is the limit and not the
        // end of the input that stops the encoder.
        AudioSource a = pcm_frames(std::vector<int>(200, 1024));
        a.tb = c.tb;
        EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, a);
        rig.of.duration_limit = c.limit_us;
        ASSERT_EQ(rig.run(), 0);
        EXPECT_EQ(rig.rec.packets.size(), c.expect);
        // Checked in microseconds, whatever the packet's time base. For the first case the last
        // packet starts at 44032 / 44100 s, about 998458 us, just under the limit.
        for (const PacketInfo& p : rig.rec.packets) EXPECT_LT(av_rescale_q(p.pts, p.tb, AV_TIME_BASE_Q), c.limit_us);
        // The encoder stopped taking: the source was told so.
        EXPECT_EQ(rig.src.saw_eof.load(), 1);
    }
}

// Encoders that need frames of one size get them cut by the sync queue:
// every frame but the last has that size, and no sample is lost.
TEST(EncoderAudio, FixedFrameSizesAreCutByTheSyncQueue) {
    struct Case {
        const char* codec;
        enum AVSampleFormat fmt;
        int frame_size;
    };
    const Case cases[] = {
        {"aac", AV_SAMPLE_FMT_FLTP, 1024},   {"mp2", AV_SAMPLE_FMT_S16, 1152},    {"ac3", AV_SAMPLE_FMT_FLTP, 1536},
        {"wmav2", AV_SAMPLE_FMT_FLTP, 2048}, {"pcm_s16le", AV_SAMPLE_FMT_S16, 0},  // keeps the decoder's sizes
    };
    // The sizes lie below and above the codecs' frame sizes, so the queue must both join and
    // split. They add up to 18339 samples: for aac that is 17 frames of 1024 and a last one of
    // 931.
    const std::vector<int> in_sizes = {1000, 999, 3000, 17, 4000, 1000, 2500, 123, 5000, 700};
    const int total = std::accumulate(in_sizes.begin(), in_sizes.end(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        if (!avcodec_find_encoder_by_name(c.codec))
            GTEST_SKIP() << c.codec << " is not in the installed libraries";
        AudioSource a = pcm_frames(in_sizes);
        a.fmt = c.fmt;
        EncRig rig(c.codec, AVMEDIA_TYPE_AUDIO, a);
        // A frame size of 0 means the encoder takes what it gets; its frames then go in without a
        // sync queue, and their sizes must come through unchanged.
        if (c.frame_size)
            rig.add_sync_group();
        const std::string path = enctest::temp_path(std::string(c.codec) + ".pre");
        // The statistics before encoding describe frames as they enter the encoder, after the
        // cutting. A line holds the frame number, its samples and the samples before it; the
        // second aac line is "1 1024 1024".
        ASSERT_EQ(enc_stats_parse(&rig.ost.stats_pre_enc, &rig.ost, 1, path.c_str(), "{n} {samp} {sn}"), 0);
        ASSERT_EQ(rig.run(), 0);
        // The file is closed before it is read back, so that no line is still held in a buffer.
        close_stats_files();

        const std::vector<std::string> lines = enctest::read_lines(path);
        ASSERT_FALSE(lines.empty());
        int64_t sn = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            SCOPED_TRACE(lines[i]);
            unsigned long long n = 0, sn_line = 0;
            int samp = 0;
            ASSERT_EQ(sscanf(lines[i].c_str(), "%llu %d %llu", &n, &samp, &sn_line), 3);
            EXPECT_EQ(n, i);
            EXPECT_EQ(static_cast<int64_t>(sn_line), sn);
            // The last line is exempt, as it holds whatever remains. The sum after the loop makes
            // sure that the remainder is neither dropped nor padded.
            if (c.frame_size && i + 1 < lines.size()) {
                EXPECT_EQ(samp, c.frame_size);
            }
            if (!c.frame_size) {
                EXPECT_EQ(samp, in_sizes[i]);
            }
            sn += samp;
        }
        EXPECT_EQ(sn, total);
        // The encoder's counter must give the real input length too, so filling up a short last
        // frame must not be counted.
        EXPECT_EQ(rig.enc()->nb_samples_in, static_cast<uint64_t>(total));
        if (c.frame_size) {
            // Ties the table to the library: the opened encoder must itself ask for the size that
            // the frames were cut to.
            EXPECT_EQ(rig.enc()->enc_ctx->frame_size, c.frame_size);
        }
    }
}

TEST(EncoderAudio, ChannelCountChangeSkipsTheFrame) {
    AudioSource a = pcm_frames({256, 256, 256, 256, 256});
    a.tweak = nullptr;
    // The lambda works on a fresh copy of the source per frame, so the single channel applies to
    // frame 2 alone and frame 3 is stereo again.
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, [a](AVFrame* f, int i) {
        AudioSource b = a;
        if (i == 2)
            b.channels = 1;
        return b(f, i);
    });
    ThreadLog log;
    // The mismatch is logged and the frame dropped, but the stream goes on and the run succeeds.
    ASSERT_EQ(rig.run(), 0);
    EXPECT_TRUE(log.contains("Audio channel count changed and encoder does not support parameter changes\n"));
    ASSERT_EQ(rig.rec.packets.size(), 4u);
    // Packet 2 now comes from frame 3, at 3 * 256 = 768. The skipped frame leaves a gap of 256
    // samples; later timestamps don't move up to close it.
    EXPECT_EQ(rig.rec.packets[2].pts, 768);
}

TEST(EncoderAudio, DebugTsLinesDescribeFramesAndPackets) {
    ScopedFlag flag(&debug_ts, 1);
    // 441 samples at 44.1 kHz are exactly 0.01 s, so the second frame's pts and duration print as
    // short round times in the lines below.
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, pcm_frames({441, 441}));
    ThreadLog log;
    ASSERT_EQ(rig.run(), 0);
    EXPECT_TRUE(log.contains("encoder <- type:audio frame_pts:441 frame_pts_time:0.01 time_base:1/44100\n"))
        << log.text();
    EXPECT_TRUE(
        log.contains("encoder -> type:audio pkt_pts:441 pkt_pts_time:0.01 pkt_dts:441 pkt_dts_time:0.01 "
                     "duration:441 duration_time:0.01\n"))
        << log.text();
}

// -reinit_opts: a frame whose record schedules options restarts the encoder
// with them; packet counting goes on.
TEST(EncoderRestart, ScheduledOptionsRestartTheEncoder) {
    AudioSource a = pcm_frames(std::vector<int>(8, 100));
    // Runs on each frame before it is sent. Frame 3 alone gets options in its record, so frames 0
    // to 2 go to the first encoder and 3 to 7 to its successor.
    a.tweak = [](AVFrame* f, int i) {
        if (i == 3) {
            FrameMeta* fm = frame_meta_get(f);
            AVDictionary* d = nullptr;
            av_dict_set(&d, "force_reinit", "1", 0);
            // Chosen because it can be read back from the context as strict_std_compliance, while
            // the PCM output stays the same.
            av_dict_set(&d, "strict", "experimental", 0);
            // The record takes over the dictionary, so the test doesn't free it.
            fm->reinit_opts.reset(d);
        }
    };
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, a);
    ThreadLog log;
    ASSERT_EQ(rig.run(), 0);
    EXPECT_TRUE(log.contains("Restarting encoder\n", AV_LOG_DEBUG));
    ASSERT_EQ(rig.rec.packets.size(), 8u);
    // Timestamps run on from 0 to 700 across the restart: nothing is lost, repeated or started
    // again from 0.
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(rig.rec.packets[i].pts, static_cast<int64_t>(i) * 100);
    // The counter belongs to the Encoder, not to the codec context that was replaced: it reads 8,
    // not the 5 packets since the restart.
    EXPECT_EQ(rig.enc()->nb_packets_out, 8u);
    EXPECT_EQ(rig.enc()->enc_ctx->strict_std_compliance, FF_COMPLIANCE_EXPERIMENTAL)
        << "the new encoder has the scheduled options";
}

TEST(EncoderRestart, BadScheduledOptionFailsTheStream) {
    AudioSource a = pcm_frames(std::vector<int>(8, 100));
    a.tweak = [](AVFrame* f, int i) {
        if (i == 3) {
            AVDictionary* d = nullptr;
            av_dict_set(&d, "force_reinit", "1", 0);
            // The restart must fail on an option that the codec doesn't know, instead of going on
            // without it.
            av_dict_set(&d, "no_such_option", "1", 0);
            frame_meta_get(f)->reinit_opts.reset(d);
        }
    };
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, a);
    ThreadLog log;
    // The library's status comes out of the run as it is, not replaced by a general error.
    EXPECT_EQ(rig.run(), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Option no_such_option not found.")) << log.text();
    EXPECT_TRUE(log.contains("Error reconfiguring or restarting encoder: Option not found\n")) << log.text();
    // Frames 0 to 2 were encoded before the failure, and their packets still arrive. Frame 3,
    // which carried the bad option, gives none.
    EXPECT_EQ(rig.rec.packets.size(), 3u);
}

TEST(EncoderRestart, NewEncoderSendsItsGlobalHeaderInBand) {
    VideoSource v;
    v.nb_frames = 6;
    v.tweak = [](AVFrame* f, int i) {
        if (i == 3) {
            AVDictionary* d = nullptr;
            // With no other option the new encoder has the same settings as the old one; the
            // restart alone must bring the header along.
            av_dict_set(&d, "force_reinit", "1", 0);
            frame_meta_get(f)->reinit_opts.reset(d);
        }
    };
    EncRig rig("mpeg4", AVMEDIA_TYPE_VIDEO, v);
    // With this flag the encoder keeps its header in the extradata and not in the packets. A
    // receiver that has the first header would otherwise not learn of the second encoder's.
    rig.enc()->codec_flags = AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_EQ(rig.run(), 0);
    ASSERT_EQ(rig.rec.packets.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        // Packet 3 is the first from the second encoder and must carry the new extradata. Packet 0
        // has none, as the first header isn't sent in band.
        EXPECT_EQ(rig.rec.packets[i].new_extradata, i == 3);
        EXPECT_EQ(rig.rec.packets[i].pts, static_cast<int64_t>(i));
        EXPECT_EQ(rig.rec.packets[i].duration, 1) << "video packets take their frame's duration";
    }
}

TEST(EncoderOpen, ExperimentalEncoderIsRefusedWithTheLibraryStatus) {
    AudioSource a = pcm_frames({1024, 1024});
    // The encoder takes this format, so its experimental status is the one reason left for the
    // refusal.
    a.fmt = AV_SAMPLE_FMT_FLTP;
    EncRig rig("vorbis", AVMEDIA_TYPE_AUDIO, a);
    ThreadLog log;
    EXPECT_EQ(rig.run(), AVERROR_EXPERIMENTAL);
    // This status is told apart from other opening failures: the general message about wrong
    // parameters must not appear.
    EXPECT_FALSE(log.contains("Error while opening encoder"));
    EXPECT_TRUE(rig.rec.packets.empty());
}

TEST(EncoderOpen, FailureToOpenSaysSoAndFails) {
    AudioSource a = pcm_frames({1024, 1024});
    a.fmt = AV_SAMPLE_FMT_S32;  // pcm_s16le takes s16 only
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, a);
    ThreadLog log;
    EXPECT_EQ(rig.run(), AVERROR(EINVAL));
    EXPECT_TRUE(
        log.contains("Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, "
                     "width or height.\n",
                     AV_LOG_ERROR));
    EXPECT_TRUE(rig.rec.packets.empty());
}

TEST(EncoderOpen, BadEncoderOptionIsRefused) {
    // One frame is enough: the encoder is opened when its first frame arrives, and the bad option
    // is found then.
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, pcm_frames({10}));
    AVDictionary* d = nullptr;
    av_dict_set(&d, "not_an_option", "3", 0);
    rig.enc()->encoder_opts.reset(d);
    ThreadLog log;
    EXPECT_EQ(rig.run(), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Option not_an_option not found."));
}

TEST(EncoderOpen, NoFrameBeforeTheEndIsAnError) {
    // An empty list ends the input at once. With no frame to take the parameters from, the encoder
    // can't be opened, and this counts as an error, not as an empty stream.
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, pcm_frames({}));
    ThreadLog log;
    EXPECT_EQ(rig.run(), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Could not open encoder before EOF\n", AV_LOG_ERROR));
}

// The bit-rate warning is judged on the opened encoder's value.
TEST(EncoderOpen, TooLowBitRateWarns) {
    struct Case {
        // Value for the "b" option in bits per second. "128" is the typical slip of writing kbits;
        // "0" must not count as too low.
        const char* b;
        bool warns;
    };
    for (const Case& c : {Case{"128", true}, Case{"0", false}, Case{"128000", false}}) {
        SCOPED_TRACE(c.b);
        EncRig rig("mpeg4", AVMEDIA_TYPE_VIDEO, VideoSource{.nb_frames = 2, .width = 64, .height = 48, .tweak = {}});
        AVDictionary* d = nullptr;
        av_dict_set(&d, "b", c.b, 0);
        rig.enc()->encoder_opts.reset(d);
        ThreadLog log;
        // A low rate is only a warning: encoding succeeds in all three cases.
        EXPECT_EQ(rig.run(), 0);
        EXPECT_EQ(log.contains("The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n",
                               AV_LOG_WARNING),
                  c.warns);
    }
}

TEST(EncoderVideo, PassOneLogGetsOneEntryPerFrame) {
    VideoSource v;
    v.nb_frames = 5;
    EncRig rig("mpeg4", AVMEDIA_TYPE_VIDEO, v);
    rig.enc()->codec_flags = AV_CODEC_FLAG_PASS1;
    const std::string path = enctest::temp_path("pass1.log");
    // The test opens and closes the log itself; the run just writes to it. It has to be closed
    // before the lines are counted.
    rig.ost.passlog_file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(rig.ost.passlog_file);
    ASSERT_EQ(rig.run(), 0);
    fclose(rig.ost.passlog_file);
    // Cleared so that the stream doesn't keep a pointer to a closed file.
    rig.ost.passlog_file = nullptr;
    EXPECT_EQ(enctest::read_lines(path).size(), 5u);
}

// A DVB subtitle shown from 1 s to 3 s after pts 0: one packet draws it at
// 1 s, one clears it at 3 s.
TEST(EncoderSubtitle, DvbSubtitleGivesADrawingAndAClearingPacket) {
    auto make = [](AVFrame* f, int i) -> int {
        // A nonzero return ends the source, so there is one subtitle frame.
        if (i > 0)
            return 1;
        // The subtitle and its parts come from av_mallocz because avsubtitle_free releases the
        // rectangles, their data and the array with the library's allocator.
        auto* sub = static_cast<AVSubtitle*>(av_mallocz(sizeof(AVSubtitle)));
        auto* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        sub->rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*)));
        sub->rects[0] = rect;
        sub->num_rects = 1;
        sub->pts = 0;
        // Display times are milliseconds counted from pts, while pts is in microseconds. 1000 and
        // 3000 thus become packet times 1000000 and 3000000.
        sub->start_display_time = 1000;
        sub->end_display_time = 3000;
        rect->type = SUBTITLE_BITMAP;
        rect->x = 10;
        rect->y = 10;
        rect->w = 8;
        rect->h = 2;
        rect->nb_colors = 4;
        rect->linesize[0] = 8;
        // 8 * 2 = 16 bytes of palette indexes, one per pixel. The palette after it has the full
        // 256 entries of 4 bytes, though just 4 colors are in use.
        rect->data[0] = static_cast<uint8_t*>(av_mallocz(16));
        rect->data[1] = static_cast<uint8_t*>(av_mallocz(1024));
        // The frame's buffer is the AVSubtitle itself, so the last unref must free it deeply.
        // avsubtitle_free releases what the struct points to but not the struct, hence the av_free
        // after it.
        f->buf[0] = av_buffer_create(
            reinterpret_cast<uint8_t*>(sub), sizeof(*sub),
            [](void*, uint8_t* data) {
                auto* s = reinterpret_cast<AVSubtitle*>(data);
                avsubtitle_free(s);
                av_free(s);
            },
            nullptr, 0);
        f->data[0] = f->buf[0]->data;
        f->width = 720;
        f->height = 576;
        return 0;
    };
    EncRig rig("dvbsub", AVMEDIA_TYPE_SUBTITLE, make);
    // Opened up front: the rig has no output side to complete.
    ASSERT_EQ(encoder_open(&rig.ost, nullptr, nullptr), 0);
    ASSERT_EQ(rig.run(), 0);
    ASSERT_EQ(rig.rec.packets.size(), 2u);
    EXPECT_EQ(rig.rec.packets[0].pts, 1000000);
    EXPECT_EQ(rig.rec.packets[1].pts, 3000000);
    for (const PacketInfo& p : rig.rec.packets) {
        // Both packets carry the whole end_display_time, 3000 ms, as their duration, not the 2 s
        // that the picture is on screen.
        EXPECT_EQ(p.duration, 3000000);
        EXPECT_EQ(p.dts, p.pts);
        EXPECT_EQ(av_cmp_q(p.tb, AV_TIME_BASE_Q), 0);
    }
}

// -vstats: a line per encoded video packet in the version's layout; the
// quality the encoder reports is published for the progress line.
TEST(EncoderVideo, VstatsLinesAndPublishedQuality) {
    struct Case {
        int version;
        const char* prefix0;
    };
    for (const Case& c : {Case{2, "out=  0 st=  0 frame=     0 q="}, Case{1, "frame=     0 q="}}) {
        SCOPED_TRACE(c.version);
        ScopedFlag version(&vstats_version, c.version);
        const std::string path = enctest::temp_path("vstats" + std::to_string(c.version));
        // Allocated with av_strdup because the name is released with av_freep.
        vstats_filename = av_strdup(path.c_str());
        VideoSource v;
        v.nb_frames = 5;
        EncRig rig("mpeg4", AVMEDIA_TYPE_VIDEO, v);
        AVDictionary* d = nullptr;
        av_dict_set(&d, "sc_threshold", "1000000000", 0);
        rig.enc()->encoder_opts.reset(d);
        ASSERT_EQ(rig.run(), 0);
        ASSERT_TRUE(vstats_file);
        // The run leaves the statistics file open. Closing it writes out the lines, and clearing
        // both globals lets the next version open its own file.
        fclose(vstats_file);
        vstats_file = nullptr;
        av_freep(&vstats_filename);

        const std::vector<std::string> lines = enctest::read_lines(path);
        ASSERT_EQ(lines.size(), 5u);
        // rfind from position 0 is a test for the start of the line. Version 2 puts the output and
        // stream numbers before the frame number.
        EXPECT_EQ(lines[0].rfind(c.prefix0, 0), 0u) << lines[0];
        for (size_t i = 0; i < lines.size(); i++) {
            SCOPED_TRACE(lines[i]);
            EXPECT_NE(lines[i].find("frame=     " + std::to_string(i) + " q="), std::string::npos);
            EXPECT_NE(lines[i].find(" f_size= "), std::string::npos);
            EXPECT_NE(lines[i].find("kbits/s avg_br= "), std::string::npos);
            // The type is the last field, so the line's final 7 characters are enough.
            EXPECT_EQ(lines[i].substr(lines[i].size() - 7), i == 0 ? "type= I" : "type= P");
        }
        EXPECT_GT(rig.ost.quality.load(), 0);
    }
}

TEST(EncoderVideo, VstatsFileThatCannotBeOpenedFailsTheStream) {
    // The directory doesn't exist, so creating the file fails with ENOENT, and that must become
    // the status of the run.
    vstats_filename = av_strdup("/nonexistent-dir/vstats.log");
    VideoSource v;
    v.nb_frames = 2;
    EncRig rig("mpeg4", AVMEDIA_TYPE_VIDEO, v);
    EXPECT_EQ(rig.run(), AVERROR(ENOENT));
    EXPECT_FALSE(vstats_file);
    // A name left set would make later video tests try to open the same file.
    av_freep(&vstats_filename);
}

TEST(EncoderAudio, BenchmarkAllLabelsEncodeAndFlush) {
    ScopedFlag flag(&do_benchmark_all, 1);
    EncRig rig("pcm_s16le", AVMEDIA_TYPE_AUDIO, pcm_frames({100, 100}));
    ThreadLog log;
    // The final drain is timed under a label of its own, apart from the encoding of frames, so
    // both lines must be there.
    ASSERT_EQ(rig.run(), 0);
    EXPECT_TRUE(log.contains(" encode_audio 0.0 \n", AV_LOG_INFO)) << log.text();
    EXPECT_TRUE(log.contains(" flush_audio 0.0 \n", AV_LOG_INFO)) << log.text();
}
