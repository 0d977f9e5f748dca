// Audio through real filter graphs: the inserted source and format filters,
// timestamps and sample counts, re-configuration and dropped changes.
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "cvtools/compat/codec_supported.h"
#include "cvtools/corvel_opt.h"
#include "filter_test_util.h"

namespace filtertest {
namespace {

std::string opt_string(const AVFilterContext* ctx, const char* name) {
    uint8_t* v = nullptr;
    if (av_opt_get(const_cast<AVFilterContext*>(ctx), name, AV_OPT_SEARCH_CHILDREN, &v) < 0)
        return "<none>";
    std::string s(reinterpret_cast<char*>(v));
    // av_opt_get hands over an allocated string, so it is released once copied.
    av_free(v);
    return s;
}

// Looks for the exact instance name, not the filter type, and returns null when the graph has
// none. Callers use that to leave their string empty, which then fails the comparison.
const AVFilterContext* find_filter(const AVFilterGraph* g, const char* instance) {
    for (unsigned i = 0; i < g->nb_filters; i++)
        if (!strcmp(g->filters[i]->name, instance))
            return g->filters[i];
    return nullptr;
}

// Sum of samples and whether every frame starts where the previous ended.
void expect_continuous(const std::vector<SinkFrame>& frames, int64_t first_pts = 0) {
    // Adding a sample count to a pts is valid only while the time base is 1/sample_rate, so
    // callers with another time base can't use this.
    int64_t next = first_pts;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].pts, next) << "frame " << i;
        // Continues from the actual pts, not the expected one, so a single gap is reported once
        // and not again for every later frame.
        next = frames[i].pts + frames[i].nb_samples;
    }
}

int64_t total_samples(const std::vector<SinkFrame>& frames) {
    int64_t n = 0;
    for (const SinkFrame& f : frames) n += f.nb_samples;
    return n;
}

// The everyday path: planar float 44.1 kHz stereo from the decoder, a
// pcm_s16le encoder that accepts only s16 at any rate and layout.
TEST(FilterAudio, AnullToS16EncoderInsertsSourceAndFormatAsWritten) {
    Bench b;
    for (int i = 0; i < 10; i++) b.source().frames.push_back(audio_frame(44100, 2, AV_SAMPLE_FMT_FLTP, 2048, i * 2048));
    FilterGraph* fg = b.graph("anull");
    ASSERT_TRUE(fg);
    ASSERT_EQ(fg->nb_inputs, 1);
    ASSERT_EQ(fg->nb_outputs, 1);
    // An unlabelled input is named after the instance name the graph parser makes up, followed by
    // the pad name.
    EXPECT_STREQ(fg->inputs[0]->name, "Parsed_anull_0:default");
    b.bind_input(fg, 0, 0);

    // What the output side gives: the encoder's own lists.
    OutputFilterSetup setup;
    setup.enc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    const void* fmts = nullptr;
    // Asks for the codec's own format list, without a codec context. Rates and layouts are not
    // filled in, which is why the last two fields of fmt_args must come out empty.
    ASSERT_EQ(cv_codec_supported(nullptr, setup.enc, CV_CODEC_CONFIG_SAMPLE_FORMAT, &fmts, nullptr), 0);
    setup.formats = static_cast<const int*>(fmts);
    SinkCtx& sink = b.bind_output(fg, 0, setup);

    std::string src_args, fmt_args, names;
    // The hook must be set before run(), which calls it while the graph exists. It writes to
    // locals by reference, and they are compared after run() returns. names is appended to, so a
    // second configuration would show up as repeated names.
    fg->priv->on_configured = [&](FilterGraph*, const AVFilterGraph* g) {
        for (unsigned i = 0; i < g->nb_filters; i++) names += std::string(g->filters[i]->name) + ";";
        if (const AVFilterContext* src = find_filter(g, "graph_0_in_0:0"))
            src_args = opt_string(src, "time_base") + " " + opt_string(src, "sample_rate") + " " +
                       opt_string(src, "sample_fmt") + " " + opt_string(src, "channel_layout");
        if (const AVFilterContext* f = find_filter(g, "format_out_#0:0"))
            fmt_args = opt_string(f, "sample_fmts") + "|" + opt_string(f, "sample_rates") + "|" +
                       opt_string(f, "channel_layouts");
    };
    EXPECT_EQ(b.run(), 0);

    EXPECT_NE(names.find("graph_0_in_0:0;"), std::string::npos) << names;
    EXPECT_NE(names.find("out_#0:0;"), std::string::npos) << names;
    EXPECT_EQ(names.find("trim"), std::string::npos) << "no trim without -ss/-t: " << names;
    EXPECT_EQ(src_args, "1/44100 44100 fltp stereo");
    // Only the sample format is constrained: rates and layouts stay free.
    EXPECT_EQ(fmt_args, "s16||");

    // Neither anull nor the format conversion cuts frames anew, so ten frames in give ten out.
    ASSERT_EQ(sink.frames.size(), 10u);
    for (const SinkFrame& f : sink.frames) {
        EXPECT_EQ(f.format, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(f.sample_rate, 44100);
        EXPECT_EQ(f.channels, 2);
        EXPECT_EQ(f.tb.num, 1);
        EXPECT_EQ(f.tb.den, 44100);
        // Checks the sample values as well as the labels: the planar float input must convert to
        // exactly 1000 in s16.
        EXPECT_EQ(f.first_sample, 1000);
    }
    expect_continuous(sink.frames);
    EXPECT_EQ(sink.opens, 1);
    // The encoder side is opened with a frame that has passed the graph, so it sees s16 and not
    // the decoder's fltp.
    EXPECT_EQ(sink.open_frame.format, AV_SAMPLE_FMT_S16);
}

TEST(FilterAudio, RateChangeAndTimingFilterKeepSamplesContinuous) {
    struct Case {
        const char* desc;
        int out_rate;  // 0: any
        int64_t expect_samples;
        double tolerance;  // relative
    };
    const Case cases[] = {
        // 10 x 4410 samples at 44.1 kHz = 1 s, resampled to 8 kHz.
        {"aresample=8000", 0, 8000, 0.01},
        {"anull", 16000, 16000, 0.01},
        // atempo=2 halves the duration (its overlap window loses a little at the ends).
        {"atempo=2", 0, 22050, 0.03},
        {"asetpts=PTS-STARTPTS,anull", 0, 44100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        Bench b;
        // The pts start at 1000, not 0, so that asetpts=PTS-STARTPTS has an offset to remove.
        for (int i = 0; i < 10; i++)
            b.source().frames.push_back(audio_frame(44100, 1, AV_SAMPLE_FMT_S16, 4410, 1000 + i * 4410));
        FilterGraph* fg = b.graph(c.desc);
        ASSERT_TRUE(fg);
        b.bind_input(fg, 0, 0);
        OutputFilterSetup setup = s16_setup();
        setup.sample_rate = c.out_rate;
        SinkCtx& sink = b.bind_output(fg, 0, setup);
        EXPECT_EQ(b.run(), 0);
        ASSERT_FALSE(sink.frames.empty());
        // The rate is taken from the output because a case with out_rate 0 leaves it to the graph,
        // as aresample=8000 does.
        const int rate = sink.frames[0].sample_rate;
        EXPECT_EQ(sink.frames[0].tb.den, rate);
        // The tolerance is a share of the expected count: 8000 * 0.01 allows 80 samples either
        // way, and 0 for asetpts demands exactly 44100.
        EXPECT_NEAR(static_cast<double>(total_samples(sink.frames)), static_cast<double>(c.expect_samples),
                    c.expect_samples * c.tolerance);
        // The filters may move or rescale the start, so the run is checked from its own first pts
        // and only the joins between frames count.
        expect_continuous(sink.frames, sink.frames[0].pts);
    }
}

TEST(FilterAudio, TrimsAreInsertedOnlyWhenAsked) {
    Bench b;
    // At 1000 Hz one sample lasts a millisecond, so the ten frames make one second and the trim
    // limits fall on whole samples.
    for (int i = 0; i < 10; i++) b.source().frames.push_back(audio_frame(1000, 1, AV_SAMPLE_FMT_S16, 100, i * 100));
    FilterGraph* fg = b.graph("anull");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0);
    OutputFilterSetup setup = s16_setup();
    // Both limits are in microseconds: start 0.2 s and duration 0.5 s keep samples 200 to 699,
    // hence the 500 expected below.
    setup.trim_start_us = 200000;
    setup.trim_duration_us = 500000;
    SinkCtx& sink = b.bind_output(fg, 0, setup);
    std::string trim;
    fg->priv->on_configured = [&](FilterGraph*, const AVFilterGraph* g) {
        if (const AVFilterContext* f = find_filter(g, "trim for output #0:0"))
            trim = std::string(f->filter->name) + " " + opt_string(f, "starti") + " " + opt_string(f, "durationi");
    };
    EXPECT_EQ(b.run(), 0);
    // The audio variant atrim has to be chosen, and the options print in seconds although they
    // were given in microseconds.
    EXPECT_EQ(trim, "atrim 0.2 0.5");
    EXPECT_EQ(total_samples(sink.frames), 500);
}

TEST(FilterAudio, NoConversionFiltersMakeAMismatchFail) {
    Log log;
    Bench b;
    b.source().frames.push_back(audio_frame(44100, 2, AV_SAMPLE_FMT_FLTP, 1024, 0));
    const int saved = auto_conversion_filters;
    auto_conversion_filters = 0;
    FilterGraph* fg = b.graph("anull");
    // The global is read while the graph is created, and disable_conversions keeps the result, so
    // it can be restored before the run. Restoring it ahead of the fatal check matters: a failed
    // ASSERT returns from the test and would leave 0 behind for later tests.
    auto_conversion_filters = saved;
    ASSERT_TRUE(fg);
    EXPECT_EQ(fg->disable_conversions, 1);
    b.bind_input(fg, 0, 0);
    SinkCtx& sink = b.bind_output(fg, 0, s16_setup());
    // The source delivers fltp and the output accepts s16. With automatic conversion off nothing
    // may be inserted between them, so configuring the graph fails and no frame reaches the sink.
    EXPECT_LT(b.run(), 0);
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(log.count(AV_LOG_ERROR, "Error reinitializing filters!\n"), 1) << log.all();
}

TEST(FilterAudio, MidStreamRateChangeDrainsAndReconfigures) {
    Log log;
    Bench b;
    for (int i = 0; i < 5; i++) b.source().frames.push_back(audio_frame(44100, 1, AV_SAMPLE_FMT_S16, 4410, i * 4410));
    // The second half is stamped in 1/48000, where 24000 is 0.5 s. That is just where the first
    // half ends, 5 * 4410 = 22050 samples at 44.1 kHz.
    for (int i = 0; i < 5; i++)
        b.source().frames.push_back(audio_frame(48000, 1, AV_SAMPLE_FMT_S16, 4800, 24000 + i * 4800));
    FilterGraph* fg = b.graph("anull");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0, FIN_REINIT);
    OutputFilterSetup setup = s16_setup();
    // A fixed output rate lets both halves be counted in the same unit: the 24000 samples at 48
    // kHz become about 22050, for 44100 in all. The margin allowed below covers what the resampler
    // rounds or holds back.
    setup.sample_rate = 44100;
    SinkCtx& sink = b.bind_output(fg, 0, setup);
    int configs = 0;
    fg->priv->on_configured = [&](FilterGraph*, const AVFilterGraph*) { configs++; };
    EXPECT_EQ(b.run(), 0);
    // One configuration for the first frame and one for the change; the four further 48 kHz frames
    // must not cause another.
    EXPECT_EQ(configs, 2);
    EXPECT_EQ(
        log.count(AV_LOG_INFO, "Reconfiguring filter graph because audio parameters changed to 48000 Hz, mono, s16\n"),
        1)
        << log.all();
    EXPECT_EQ(log.count_containing("Reconfiguring"), 1);
    // One second in all, at 44.1 kHz: nothing lost at the change.
    EXPECT_NEAR(static_cast<double>(total_samples(sink.frames)), 44100.0, 50.0);
    // The second graph must carry on the first one's timestamps, not start again from 0.
    expect_continuous(sink.frames);
}

TEST(FilterAudio, ChangedFramesWithoutReinitGoIntoTheOldGraph) {
    Log log;
    Bench b;
    for (int i = 0; i < 3; i++) b.source().frames.push_back(audio_frame(1000, 1, AV_SAMPLE_FMT_S16, 100, i * 100));
    // Only the channel count differs; the rate, format and timing follow on from the earlier
    // frames.
    b.source().frames.push_back(audio_frame(1000, 2, AV_SAMPLE_FMT_S16, 100, 300));
    FilterGraph* fg = b.graph("anull");
    ASSERT_TRUE(fg);
    // With no flags the changed frame neither rebuilds the graph nor is dropped, so it is fed to
    // the mono graph as it is.
    b.bind_input(fg, 0, 0, 0);
    SinkCtx& sink = b.bind_output(fg, 0, s16_setup());
    int configs = 0;
    fg->priv->on_configured = [&](FilterGraph*, const AVFilterGraph*) { configs++; };
    // The audio buffer source refuses a frame of other parameters.
    EXPECT_EQ(b.run(), AVERROR(EINVAL));
    EXPECT_EQ(configs, 1);
    // The frames sent before the mismatch must still have come through, even though the run as a
    // whole fails.
    EXPECT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(log.count(AV_LOG_ERROR, "Error while filtering: Invalid argument\n"), 1) << log.all();
}

TEST(FilterAudio, DropChangedCountsAndWarnsOnce) {
    Log log;
    Bench b;
    for (int i = 0; i < 3; i++) b.source().frames.push_back(audio_frame(1000, 1, AV_SAMPLE_FMT_S16, 100, i * 100));
    // At 2000 Hz, 200 samples last 0.1 s, so the first changed frame, with pts 3 * 200 = 600, sits
    // at 0.3 s, right after the three good ones.
    for (int i = 3; i < 7; i++) b.source().frames.push_back(audio_frame(2000, 1, AV_SAMPLE_FMT_S16, 200, i * 200));
    FilterGraph* fg = b.graph("anull");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0, FIN_DROP_CHANGED);
    SinkCtx& sink = b.bind_output(fg, 0, s16_setup());
    EXPECT_EQ(b.run(), 0);
    // Three frames of 100 samples get through; the four changed ones add nothing, and the run
    // still succeeds.
    EXPECT_EQ(total_samples(sink.frames), 300);
    EXPECT_EQ(fg->inputs[0]->priv->nb_dropped, 4);
    EXPECT_EQ(log.count(AV_LOG_WARNING, "Avoiding reinit; dropping frame pts: 600 bound for 0:0\n"), 1) << log.all();
    // Every dropped frame has its own warning: the text with pts 600 is found once, the common
    // beginning four times. The total is logged separately, once.
    EXPECT_EQ(log.count_containing("Avoiding reinit"), 4);
    EXPECT_EQ(log.count(AV_LOG_INFO, "Total changed input frames dropped : 4\n"), 1) << log.all();
}

TEST(FilterAudio, InputEndingBeforeAnyFrameUsesTheFallback) {
    // One log spans both rounds and its counts add up, so finding the error exactly once in the
    // second round also shows that the first round did not log it.
    Log log;
    for (bool with_fallback : {true, false}) {
        SCOPED_TRACE(with_fallback);
        Bench b;
        // No frames are queued, so the source goes straight to its end.
        FilterGraph* fg = b.graph("anull");
        ASSERT_TRUE(fg);
        FilterInputOptions opts;
        opts.name.reset(av_strdup("0:0"));
        if (with_fallback) {
            // The fallback stands in for a first frame: format, rate, layout and time base are
            // what the graph needs to be configured, and it carries no samples.
            opts.fallback = cv::make_frame();
            opts.fallback->format = AV_SAMPLE_FMT_S16;
            opts.fallback->sample_rate = 22050;
            av_channel_layout_default(&opts.fallback->ch_layout, 1);
            opts.fallback->time_base = AVRational{1, 22050};
        }
        // The input is bound directly here, not through b.bind_input(), so that the options can
        // carry the fallback. The name set above is the one the error message quotes.
        ASSERT_EQ(filter_input_bind_source(fg->inputs[0], cv::node_decoder(b.source().idx), AVMEDIA_TYPE_AUDIO,
                                           std::move(opts)),
                  0);
        SinkCtx& sink = b.bind_output(fg, 0, s16_setup());
        const int ret = b.run();
        EXPECT_TRUE(sink.frames.empty());
        if (with_fallback) {
            EXPECT_EQ(ret, 0);
            // The output is still opened once, with the fallback's 22050 Hz, although it never
            // receives a frame.
            EXPECT_EQ(sink.opens, 1);
            EXPECT_EQ(sink.open_marked_eos, 1);
            EXPECT_EQ(sink.open_frame.sample_rate, 22050);
            EXPECT_EQ(log.count(AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n"),
                      1);
        } else {
            // Without a fallback nothing tells the graph its input format, so the end of input is
            // an error and not an empty success.
            EXPECT_EQ(ret, AVERROR_INVALIDDATA);
            EXPECT_EQ(log.count(AV_LOG_ERROR, "Cannot determine format of input 0:0 after EOF\n"), 1);
        }
    }
}

TEST(FilterAudio, ComplexGraphFeedsTwoOutputs) {
    Bench b(2);
    for (int i = 0; i < 10; i++) {
        // The last argument is the sample value, 1000 for the first source and 2000 for the
        // second, which lets the sink tell whose frame it holds.
        b.source(0).frames.push_back(audio_frame(8000, 1, AV_SAMPLE_FMT_S16, 800, i * 800, 1000));
        b.source(1).frames.push_back(audio_frame(8000, 1, AV_SAMPLE_FMT_S16, 800, i * 800, 2000));
    }
    // concat plays b after a, and asplit gives each output the full result: 2 * 10 * 800 = 16000
    // samples.
    FilterGraph* fg = b.graph("[a][b]concat=n=2:v=0:a=1,asplit=2[o1][o2]");
    ASSERT_TRUE(fg);
    ASSERT_EQ(fg->nb_inputs, 2);
    ASSERT_EQ(fg->nb_outputs, 2);
    EXPECT_STREQ(fg->inputs[0]->linklabel, "a");
    EXPECT_STREQ(fg->inputs[1]->linklabel, "b");
    EXPECT_STREQ(fg->outputs[0]->linklabel, "o1");
    EXPECT_STREQ(fg->outputs[1]->linklabel, "o2");
    EXPECT_STREQ(fg->inputs[0]->name, "concat");
    EXPECT_STREQ(fg->outputs[0]->name, "asplit");
    b.bind_input(fg, 0, 0, 0, "0:0");
    b.bind_input(fg, 1, 1, 0, "1:0");
    SinkCtx& s1 = b.bind_output(fg, 0, s16_setup());
    SinkCtx& s2 = b.bind_output(fg, 1, s16_setup());
    EXPECT_EQ(b.run(), 0);
    EXPECT_EQ(total_samples(s1.frames), 16000);
    EXPECT_EQ(total_samples(s2.frames), 16000);
    // Fatal, because frames 9 and 10 are indexed next. They are the last frame of a and the first
    // of b.
    ASSERT_EQ(s1.frames.size(), 20u);
    EXPECT_EQ(s1.frames[9].first_sample, 1000);
    EXPECT_EQ(s1.frames[10].first_sample, 2000);
    // Both sources count their pts from 0, so b's frames have to be moved up by 8000 for the
    // result to be continuous.
    expect_continuous(s1.frames);
    expect_continuous(s2.frames);
}

}  // namespace
}  // namespace filtertest

namespace filtertest {
namespace {

TEST(FilterAudio, ScheduledReinitOptsChangeTheRateAtTheirTime) {
    Log log;
    Bench b;
    for (int i = 0; i < 10; i++) b.source().frames.push_back(audio_frame(44100, 1, AV_SAMPLE_FMT_S16, 4410, i * 4410));
    FilterGraph* fg = b.graph("anull");
    ASSERT_TRUE(fg);
    b.bind_input(fg, 0, 0, FIN_REINIT);
    OutputFilterSetup setup = s16_setup();
    // pts is in microseconds, so the new rate takes effect at 0.5 s. The sixth input frame starts
    // exactly there, at 5 * 4410 = 22050.
    setup.reinit_opts = "pts=500000|ar=8000";
    SinkCtx& sink = b.bind_output(fg, 0, setup);
    int with_opts = 0;
    sink.on_frame = [&](const AVFrame* f) {
        // Uses the lookup that doesn't create a record, so frames without one are passed over. The
        // arguments must travel on exactly one frame, or the receiver would see the same change
        // more than once.
        const FrameMeta* fm = frame_meta_find(f);
        if (fm && fm->reinit_opts && av_dict_get(fm->reinit_opts.get(), "ar", nullptr, 0))
            with_opts++;
    };
    EXPECT_EQ(b.run(), 0);
    EXPECT_EQ(log.count(AV_LOG_INFO, "Reconfiguring filter graph because reinitialization arguments were provided\n"),
              1)
        << log.all();
    ASSERT_FALSE(sink.frames.empty());
    EXPECT_EQ(sink.frames.front().sample_rate, 44100);
    EXPECT_EQ(sink.frames.back().sample_rate, 8000);
    EXPECT_EQ(with_opts, 1);
    int64_t before = 0;
    for (const SinkFrame& f : sink.frames)
        if (f.sample_rate == 44100)
            before += f.nb_samples;
    // Counts what left the first graph: five whole frames of 4410 samples.
    EXPECT_EQ(before, 22050);  // everything before 0.5 s, drained before the change
}

}  // namespace
}  // namespace filtertest

namespace filtertest {
namespace {

TEST(FilterAudio, OutputTimeBaseChoice) {
    struct Case {
        const char* what;
        AVRational choice;
        AVRational decoded_tb;  // FrameMeta of the input frames; 0/0: none
        int ret;
        AVRational expect_tb;
    };
    // A choice of 0/0 falls back to 1/sample_rate for audio, the same result as taking the
    // filter's. The OUTPUT_TB_ values are markers passed in the same field as a real time base.
    const Case cases[] = {
        {"by media type", {0, 0}, {0, 0}, 0, {1, 8000}},
        {"the filter's", OUTPUT_TB_FILTER, {0, 0}, 0, {1, 8000}},
        {"explicit", {1, 1000}, {0, 0}, 0, {1, 1000}},
        {"the decoder's", OUTPUT_TB_DEMUX, {1, 90000}, 0, {1, 90000}},
        {"the decoder's, unknown", OUTPUT_TB_DEMUX, {0, 0}, AVERROR(EINVAL), {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlike a log shared by all rounds, this one is made anew for each case, so the counts
        // below concern that case alone.
        Log log;
        Bench b;
        for (int i = 0; i < 4; i++) {
            // The first pts is 8000, which is 1 s, because a pts of 0 would look right in any time
            // base.
            cv::FramePtr f = audio_frame(8000, 1, AV_SAMPLE_FMT_S16, 800, 8000 + i * 800);
            // For a 0/0 case the frame's decoded time base is left unset, which is what makes the
            // decoder's choice fail in the last row.
            if (c.decoded_tb.num)
                frame_meta_get(f.get())->decoded_tb = c.decoded_tb;
            b.source().frames.push_back(std::move(f));
        }
        FilterGraph* fg = b.graph("anull");
        ASSERT_TRUE(fg);
        b.bind_input(fg, 0, 0);
        OutputFilterSetup setup = s16_setup();
        setup.output_tb = c.choice;
        SinkCtx& sink = b.bind_output(fg, 0, setup);
        EXPECT_EQ(b.run(), c.ret);
        if (c.ret < 0) {
            // Two messages are expected, the cause first and then the step that failed because of
            // it.
            EXPECT_EQ(log.count(AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n"), 1);
            EXPECT_EQ(log.count(AV_LOG_ERROR, "Could not choose an output time base\n"), 1);
            EXPECT_TRUE(sink.frames.empty());
            // No frame came out, so the checks that index the first one have to be skipped.
            continue;
        }
        ASSERT_EQ(sink.frames.size(), 4u);
        EXPECT_EQ(sink.frames[0].tb.num, c.expect_tb.num);
        EXPECT_EQ(sink.frames[0].tb.den, c.expect_tb.den);
        // 1 s, in the chosen time base.
        EXPECT_EQ(sink.frames[0].pts, av_rescale_q(1, AVRational{1, 1}, c.expect_tb));
        // 800 samples at 8 kHz last 0.1 s: 800 in 1/8000, 100 in 1/1000 and 9000 in 1/90000.
        // Durations must be rescaled along with the pts.
        EXPECT_EQ(sink.frames[0].duration, av_rescale_q(800, AVRational{1, 8000}, c.expect_tb));
    }
}

}  // namespace
}  // namespace filtertest
