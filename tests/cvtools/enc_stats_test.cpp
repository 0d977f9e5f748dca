// Statistics files: the format grammar, every directive's value and its
// fallbacks, one shared file per path, and lines that never mix when streams
// on different threads share a file.
#include <thread>

#include "cvtools/corvel_demux.h"
#include "enc_rig.h"

namespace {

// An encoded stream #2:3 whose encoder has seen 500 samples and produced
// 1000 bytes so far.
struct StatsFixture {
    OutputFile of;
    OutputStream ost;
    InputStream ist{};
    cv::FramePtr frame = cv::make_frame();
    cv::PacketPtr pkt = cv::make_packet();

    StatsFixture() {
        of.index = 2;
        ost.index = 3;
        ost.type = AVMEDIA_TYPE_AUDIO;
        ost.owner_file = &of;
        // With a source stream set, input directives such as {ni} parse without a warning; one
        // test below clears this pointer to provoke it.
        ost.source_stream = &ist;
        // The encoder gets no scheduler and is never opened here, so its counters stand at
        // whatever the next two lines set.
        EXPECT_EQ(encoder_alloc(&ost.encoder, avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE), nullptr, 0, &ost), 0);
        ost.encoder->nb_samples_in = 500;
        ost.encoder->nb_bytes_out = 1000;

        // The times are chosen to differ so that a directive reading the wrong field shows: the
        // frame is at 441/44100 = 0.01 s and its record at 20/1000 = 0.02 s.
        frame->pts = 441;
        frame->time_base = AVRational{1, 44100};
        frame->nb_samples = 100;
        FrameMeta* fm = frame_meta_get(frame.get());
        fm->decoded_index = 7;
        fm->decoded_pts = 20;
        fm->decoded_tb = AVRational{1, 1000};

        // The packet's pts is 0.02 s, its dts 0.01 s and its record's pts 0.04 s. {abr} divides by
        // the dts time: 1000 * 8 / 0.01 = 800000, where the pts would give 400000.
        pkt->pts = 882;
        pkt->dts = 441;
        pkt->duration = 100;
        pkt->size = 400;
        pkt->flags = AV_PKT_FLAG_KEY;
        pkt->time_base = AVRational{1, 44100};
        FrameMeta* pm = packet_meta_get(pkt.get());
        pm->decoded_index = 9;
        pm->decoded_pts = 40;
        pm->decoded_tb = AVRational{1, 1000};
    }
    ~StatsFixture() {
        encoder_free(&ost.encoder);
        // Takes no argument because the open files are shared by path and belong to no single
        // fixture. It must tolerate repeated calls, since line() has usually closed them already.
        close_stats_files();
    }

    // Parses fmt, writes one line for the frame (pre) or the packet, and
    // returns what the file holds.
    std::string line(const char* fmt, bool pre, const std::string& tag) {
        StatsOutputFile s;
        const std::string path = enctest::temp_path(tag);
        EXPECT_EQ(enc_stats_parse(&s, &ost, pre ? 1 : 0, path.c_str(), fmt), 0) << fmt;
        // Exactly one of frame and packet is passed, matching the pre flag given to the parser.
        // The final 5 is the running number that {n} prints.
        stats_line_write(&ost, &s, pre ? frame.get() : nullptr, pre ? nullptr : pkt.get(), 5);
        // Has to come before the read below, which opens the path afresh and could otherwise miss
        // output still held in a buffer.
        close_stats_files();
        const std::vector<std::string> lines = enctest::read_lines(path);
        EXPECT_EQ(lines.size(), 1u) << fmt;
        // The size check above doesn't stop the test, so an empty file must not be indexed here.
        return lines.empty() ? "" : lines[0];
    }
};

}  // namespace

TEST(StatsFiles, EveryDirectiveAndLiteral) {
    struct Case {
        const char* fmt;
        bool pre;
        const char* expect;
    };
    // Fractions and rates come out with six significant digits: {br} is 400 * 8 * 44100 / 100 =
    // 1411200 and turns into exponent form, while 800000 still fits as it is.
    const Case cases[] = {
        {"{fidx}", true, "2"},
        {"{sidx}", false, "3"},
        {"{n}", true, "5"},
        {"{ni}", true, "7"},
        {"{ni}", false, "9"},
        {"{tb}", true, "1/44100"},
        {"{tbi}", false, "1/1000"},
        {"{pts}", true, "441"},
        {"{pts}", false, "882"},
        {"{t}", true, "0.01"},
        {"{ptsi}", true, "20"},
        {"{ti}", false, "0.04"},
        {"{dts}", false, "441"},
        {"{dt}", false, "0.01"},
        {"{sn}", true, "500"},
        {"{samp}", true, "100"},
        {"{size}", false, "400"},
        {"{br}", false, "1.4112e+06"},  // 400 bytes over 100/44100 s
        {"{abr}", false, "800000"},     // 1000 bytes over 0.01 s
        {"{key}", false, "K"},
        {"{fidx} {sidx} {n} {t}", true, "2 3 5 0.01"},
        {"n={n}, t={t};", true, "n=5, t=0.01;"},
        {"\\{n\\} {n}", true, "{n} 5"},
        {"a\\\\b", true, "a\\b"},
        {"tail\\", true, "tail\\"},  // a trailing backslash stays
        {"{p\\ts}", true, "441"},    // escapes inside a directive name
    };
    StatsFixture fx;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        // The counter gives each row a path of its own, so a row can't read back a line written by
        // another.
        EXPECT_EQ(fx.line(c.fmt, c.pre, "row" + std::to_string(row++)), c.expect);
    }
}

TEST(StatsFiles, InputDirectivesWithoutInputMetadata) {
    const char* fmt = "{ni} {tbi} {ptsi} {ti}";
    // Without a record the index is UINT64_MAX, the time base 0/1 and the pts INT64_MAX. {ti} must
    // be inf, although multiplying that pts by 0/1 would give 0.
    const char* expect = "18446744073709551615 0/1 9223372036854775807 inf";
    StatsFixture fx;
    // No record at all.
    av_buffer_unref(&fx.frame->opaque_ref);
    EXPECT_EQ(fx.line(fmt, true, "none"), expect);
    // A record made after decoding (a filter graph's own frames).
    ASSERT_TRUE(frame_meta_get(fx.frame.get()));
    EXPECT_EQ(fx.line(fmt, true, "filter"), expect);
}

TEST(StatsFiles, FormatErrors) {
    struct Case {
        const char* fmt;
        int pre;
        const char* message;
    };
    const Case cases[] = {
        {"{}", 0, "Empty formatting directive in: {}\n"},
        {"x {n", 0, "Missing closing brace in: x {n\n"},
        {"{n} {dts}", 1, "Format directive 'dts' may only be used post-encoding\n"},
        {"{key}", 1, "Format directive 'key' may only be used post-encoding\n"},
        {"{samp}", 0, "Format directive 'samp' may only be used pre-encoding\n"},
        {"{bogus}", 1, "Invalid format directive: bogus\n"},
    };
    StatsFixture fx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        // Constructing the log empties the shared message list, so a message from an earlier row
        // can't satisfy this one.
        enctest::ThreadLog log;
        StatsOutputFile s;
        EXPECT_EQ(enc_stats_parse(&s, &fx.ost, c.pre, enctest::temp_path("err").c_str(), c.fmt), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << log.text();
        // A rejected format must leave the output without a file, whichever directive in it was at
        // fault.
        EXPECT_EQ(s.io, nullptr);
    }
    // The same directives are fine where they belong.
    StatsOutputFile post;
    // This file stays open until the fixture's destructor closes it.
    EXPECT_EQ(enc_stats_parse(&post, &fx.ost, 0, enctest::temp_path("ok").c_str(), "{n} {dts}"), 0);
}

TEST(StatsFiles, InputDirectiveWithoutInputStreamOnlyWarns) {
    StatsFixture fx;
    fx.ost.source_stream = nullptr;
    enctest::ThreadLog log;
    StatsOutputFile s;
    EXPECT_EQ(enc_stats_parse(&s, &fx.ost, 1, enctest::temp_path("ni").c_str(), "{ni}"), 0);
    EXPECT_TRUE(log.contains(
        "Format directive 'ni' is unavailable, because this output stream has no associated input stream\n",
        AV_LOG_WARNING));
}

TEST(StatsFiles, UnopenablePathFails) {
    StatsFixture fx;
    enctest::ThreadLog log;
    StatsOutputFile s;
    // The exact error code is left open, and the expected message stops before the system's error
    // text, because both depend on the platform.
    EXPECT_LT(enc_stats_parse(&s, &fx.ost, 1, "/nonexistent-dir/stats.txt", "{n}"), 0);
    EXPECT_TRUE(log.contains("Error opening stats file '/nonexistent-dir/stats.txt': ", AV_LOG_ERROR));
}

// Two streams (on their own threads, like two encoders) name one path: one
// file, and every line whole.
TEST(StatsFiles, SharedPathKeepsLinesWhole) {
    StatsFixture a, b;
    // Gives the second stream its own {sidx}, 4 against 3, so that every line can be traced to its
    // writer.
    b.ost.index = 4;
    const std::string path = enctest::temp_path("shared");
    // Long padding widens the chance of two writers interleaving inside a line, and at 200
    // characters it still fits the 255 that sscanf reads below.
    const std::string pad(200, 'x');
    const std::string fmt = "{sidx} " + pad + " {n}";
    StatsOutputFile sa, sb;
    ASSERT_EQ(enc_stats_parse(&sa, &a.ost, 1, path.c_str(), fmt.c_str()), 0);
    ASSERT_EQ(enc_stats_parse(&sb, &b.ost, 1, path.c_str(), fmt.c_str()), 0);
    EXPECT_EQ(sa.io, sb.io);

    constexpr int kLines = 2000;
    // Each thread has its own fixture and StatsOutputFile; what they share is the io behind both,
    // so this exercises the locking around a whole line.
    auto writer = [&](StatsFixture* fx, StatsOutputFile* s) {
        for (int i = 0; i < kLines; i++) stats_line_write(&fx->ost, s, fx->frame.get(), nullptr, i);
    };
    std::thread ta(writer, &a, &sa);
    std::thread tb(writer, &b, &sb);
    // Both writers must be done before the shared file is closed under them.
    ta.join();
    tb.join();
    close_stats_files();

    const std::vector<std::string> lines = enctest::read_lines(path);
    ASSERT_EQ(lines.size(), 2u * kLines);
    int next[2] = {0, 0};
    for (const std::string& l : lines) {
        int sidx = -1, n = -1;
        char mid[256] = {};
        ASSERT_EQ(sscanf(l.c_str(), "%d %255s %d", &sidx, mid, &n), 3) << l;
        // Fatal, because sidx - 3 indexes next[] below.
        ASSERT_TRUE(sidx == 3 || sidx == 4) << l;
        EXPECT_EQ(mid, pad) << l;
        // Each stream's lines keep their order.
        EXPECT_EQ(n, next[sidx - 3]++) << l;
        // sscanf ignores anything after the last number, so the line is rebuilt and compared in
        // full.
        EXPECT_EQ(l, std::to_string(sidx) + " " + pad + " " + std::to_string(n));
    }
}
