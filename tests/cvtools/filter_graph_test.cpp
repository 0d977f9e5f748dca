// Graph construction and binding: pads in description order, refused
// descriptions, the final binding of complex graphs with its errors, chained
// graphs and commands to a running graph.
#include <string>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "cvtools/compat/graph_parse.h"
#include "filter_test_util.h"

namespace filtertest {
namespace {

// Checks graph handling in-process, from parsing a description to running the finished graph. The
// parse tests call the parser directly and compare the open pads it returns, flattened to text by
// labels(), which writes - for a pad without a name. The others build on Bench, which keeps
// complex graphs in the global filtergraph_list and empties it when destroyed, so a fresh Bench
// per case makes indexes start at 0. Binding cases attach an encoder where needed before
// filtergraph_bind_all() resolves what is still open; two tests go on to run the graph and inspect
// the frames at the sink.
std::string labels(const AVFilterInOut* io) {
    std::string s;
    for (; io; io = io->next) s += std::string(io->name ? io->name : "-") + " ";
    return s;
}

TEST(FilterGraphParse, PadsComeBackInDescriptionOrder) {
    struct Case {
        const char* desc;
        const char* inputs;
        const char* outputs;
    };
    // Pads follow the text, not the alphabet: in [b]anull[y];[a]anull[x], b comes before a and y
    // before x.
    const Case cases[] = {
        {"[0:a][1:a]amix[o1];[2:a]asplit=2[o2][o3]", "0:a 1:a 2:a ", "o1 o2 o3 "},
        {"[b]anull[y];[a]anull[x]", "b a ", "y x "},
        {"anull;[l]anull[m]", "- l ", "- m "},
        {"[in]asplit=3[a][b][c]", "in ", "a b c "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        cv::FilterGraphPtr g(avfilter_graph_alloc());
        AVFilterInOut* ins = nullptr;
        AVFilterInOut* outs = nullptr;
        ASSERT_EQ(cv_graph_parse(g.get(), c.desc, nullptr, &ins, &outs), 0);
        cv::FilterInOutPtr i(ins), o(outs);
        EXPECT_EQ(labels(ins), c.inputs);
        EXPECT_EQ(labels(outs), c.outputs);
    }
}

TEST(FilterGraphParse, FileOptionValuesAreRefused) {
    struct Case {
        const char* desc;
        bool refused;
    };
    // A slash in front of an option key marks a value to be read from a file, whether right after
    // the filter name as in /volume=v.txt or after a colon as in /precision=p.txt. A slash inside
    // a value does not count, so filename=/tmp/x.wav is accepted.
    const Case cases[] = {
        {"volume=/volume=v.txt", true},     {"[a]anull,volume=volume=2:/precision=p.txt[b]", true},
        {"aformat=sample_fmts=s16", false}, {"amovie=filename=/tmp/x.wav", false},  // a value that is a path
        {"amovie=/tmp/x.wav", false},                                               // a positional path
        {"anull;anull,'/a=b'", false},                                              // a quoted filter argument, no key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(cv_graph_desc_has_file_option(c.desc), c.refused);
    }
    Log log;
    cv::FilterGraphPtr g(avfilter_graph_alloc());
    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    // The parser refuses such a description itself, with ENOSYS and a single log line.
    EXPECT_EQ(cv_graph_parse(g.get(), "volume=/volume=v.txt", nullptr, &ins, &outs), AVERROR(ENOSYS));
    EXPECT_EQ(log.count(AV_LOG_ERROR,
                        "Loading filter option values from files is not supported by the linked "
                        "libraries\n"),
              1);
}

TEST(FilterGraphCreate, RefusedDescriptions) {
    struct Case {
        const char* desc;
        int ret;
        const char* message;
    };
    const Case cases[] = {
        {"anullsink", AVERROR(ENOSYS), "A filtergraph has zero outputs, this is not supported\n"},
        {"[s]anull,nonexistent_filter", AVERROR(EINVAL), nullptr},
        {"anull[", AVERROR(EINVAL), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        Log log;
        Bench b;
        int ret = 0;
        EXPECT_EQ(b.graph(c.desc, &ret), nullptr);
        EXPECT_EQ(ret, c.ret);
        // A refused description must leave no entry in the global list, or the indexes of later
        // graphs would shift.
        EXPECT_EQ(nb_filtergraphs, 0);
        if (c.message) {
            EXPECT_EQ(log.count(AV_LOG_FATAL, c.message), 1) << log.all();
        }
    }
}

TEST(FilterGraphCreate, SimpleGraphNeedsOneInputAndOneOutput) {
    struct Case {
        const char* desc;
        int ret;
        const char* message;
    };
    const Case cases[] = {
        {"[a]anull[b];[c]anull[d]", AVERROR(EINVAL),
         "Simple filtergraph '[a]anull[b];[c]anull[d]' was expected to have exactly 1 input and 1 output. However, it "
         "had 2 input(s) and 2 output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n"},
        {"null", AVERROR(EINVAL), "Filtergraph has a video output, cannot connect it to audio output stream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        Log log;
        Bench b;
        OutputFilterSetup setup = s16_setup();
        setup.name = "#0:0";
        FilterGraph* fg = nullptr;
        EXPECT_EQ(filtergraph_create_simple(&fg, nullptr, av_strdup(c.desc), b.sch(), 0, &setup), c.ret);
        // Even on failure the call hands back a graph, already named from af and setup.name, so
        // the test has to free it.
        ASSERT_TRUE(fg);
        EXPECT_STREQ(fg->name, "af#0:0");
        EXPECT_EQ(log.count(AV_LOG_ERROR, c.message), 1) << log.all();
        filtergraph_free(&fg);
    }
}

TEST(FilterGraphCreate, ReinitOptsSchedule) {
    struct Case {
        const char* text;
        int ret;
        size_t entries;
    };
    // Entries are separated by commas, each a pts= time, a bar and options. Hexadecimal times and
    // white space before an entry are accepted, so the second row yields two entries. A missing
    // pts=, trailing characters as in 12x, a negative time or an absent options part fails the
    // call.
    const Case cases[] = {
        {"pts=2000000|ar=44100", 0, 1},           {"pts=0|ar=8000,\n pts=0x10|ar=16000:ch_layout=mono", 0, 2},
        {"2000000|ar=44100", AVERROR(EINVAL), 0}, {"pts=12x|ar=1", AVERROR(EINVAL), 0},
        {"pts=-5|ar=1", AVERROR(EINVAL), 0},      {"pts=5", AVERROR(EINVAL), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Log log;
        Bench b;
        FilterGraph* fg = b.graph("anull");
        ASSERT_TRUE(fg);
        OutputFilterSetup setup = s16_setup();
        setup.reinit_opts = c.text;
        const int enc = cv::register_encoder(b.sch(), sink_task, nullptr, nullptr);
        ASSERT_GE(enc, 0);
        EXPECT_EQ(output_filter_bind_encoder(fg->outputs[0], static_cast<unsigned>(enc), &setup), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(fg->outputs[0]->priv->reinit_schedule.size(), c.entries);
        }
        // Of these rows, just 2000000|ar=44100 starts with something other than p, so it alone is
        // checked for this message.
        if (c.text[0] != 'p') {
            EXPECT_EQ(log.count(AV_LOG_ERROR, "Invalid reinit identifier\n"), 1);
        }
    }
}

// The final binding of complex graphs with no input files.
TEST(FilterGraphBind, BindAllCases) {
    struct Case {
        const char* what;
        std::vector<const char*> graphs;
        int bind_output_of;  // graph whose output 0 goes to an encoder first (-1 none)
        int ret;
        const char* message;  // expected at some level, or null
        int internal = -1;    // graph marked internal
    };
    const Case cases[] = {
        {"labelled chain",
         {"sine=d=0.1[x]", "[x]anull"},
         1,
         0,
         "Binding input with label 'x' to filtergraph output 0:0\n"},
        {"unlabelled chain",
         {"sine=d=0.1", "anull"},
         1,
         0,
         "Binding unlabeled filtergraph input to filtergraph output 0:0\n"},
        {"output never used",
         {"sine=d=0.1[x]"},
         -1,
         AVERROR(EINVAL),
         "Filter 'Parsed_sine_0:default' has output 0 (x) unconnected\n"},
        {"unlabelled output never used",
         {"sine=d=0.1,asplit[a]", "[a]anull"},
         1,
         AVERROR(EINVAL),
         "Filter 'asplit' has output 1 (unlabeled) unconnected\n"},
        {"missing file",
         {"[5:a]anull"},
         0,
         AVERROR(EINVAL),
         "Invalid file index 5 in filtergraph description [5:a]anull.\n"},
        {"no unused stream",
         {"anull"},
         0,
         AVERROR(EINVAL),
         "Cannot find an unused audio input stream to feed the unlabeled input pad Parsed_anull_0:default.\n"},
        {"bad decoder index",
         {"[dec:3]anull"},
         0,
         AVERROR(EINVAL),
         "Invalid decoder index 3 in filtergraph description [dec:3]anull\n"},
        {"type mismatch",
         {"testsrc=d=0.1[x]", "[x]anull"},
         1,
         AVERROR(EINVAL),
         "Tried to connect video output to audio input\n"},
        {"internal graph unused",
         {"sine=d=0.1[x]", "sine=d=0.1[y]"},
         1,
         0,
         "Internal filter 'Parsed_sine_0:default' has output 0 (x) unconnected. Removing graph\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log log;
        Bench b;
        // Creation order fixes each graph's position in filtergraph_list, which the indexes in the
        // rows and names like output 0:0 rely on.
        for (const char* d : c.graphs) ASSERT_TRUE(b.graph(d)) << d;
        // Marking must come before the final binding, which then drops the graph with the
        // unconnected output instead of failing.
        if (c.internal >= 0)
            filtergraph_list[c.internal]->is_internal = 1;
        // An output given to an encoder here no longer counts as unconnected, leaving the error
        // under test as the one reported. With -1 nothing is bound, and the lone sine output is
        // itself the error.
        if (c.bind_output_of >= 0) {
            OutputFilterSetup setup = s16_setup();
            FilterGraph* fg = filtergraph_list[c.bind_output_of];
            if (fg->outputs[0]->type == AVMEDIA_TYPE_VIDEO)
                setup.enc = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
            (void)b.bind_output(fg, 0, setup);
        }
        EXPECT_EQ(filtergraph_bind_all(), c.ret) << log.all();
        EXPECT_EQ(log.count_containing(c.message), 1) << log.all();
        if (c.internal >= 0) {
            EXPECT_EQ(nb_filtergraphs, static_cast<int>(c.graphs.size()) - 1);
        }
    }
}

// No scripted source is needed, as sine generates its own audio: 0.5 s at 8000 Hz must reach the
// sink as 4000 samples in total.
TEST(FilterGraphBind, ChainedGraphsRunFromASource) {
    Bench b(0);
    FilterGraph* src = b.graph("sine=frequency=100:sample_rate=8000:duration=0.5[s]");
    FilterGraph* dst = b.graph("[s]asetpts=PTS-STARTPTS");
    ASSERT_TRUE(src && dst);
    SinkCtx& sink = b.bind_output(dst, 0, s16_setup());
    ASSERT_EQ(filtergraph_bind_all(), 0);
    // Both ends are named after the receiving side: dst is graph 1 in the list and the link enters
    // its input 0, giving fg:1:0.
    EXPECT_STREQ(dst->inputs[0]->input_name, "fg:1:0");
    EXPECT_STREQ(src->outputs[0]->output_name, "fg:1:0");
    EXPECT_EQ(b.run(), 0);
    int64_t n = 0;
    for (const SinkFrame& f : sink.frames) n += f.nb_samples;
    EXPECT_EQ(n, 4000);
}

// Sends commands from the source task during the run and watches the samples for the effect: input
// samples are 1000, so volume 0.5 gives 500. The flags are atomic because the source and sink
// callbacks run in separate tasks; seen holds the commands back until output exists, and changed
// ends the script early.
TEST(FilterGraphCommand, CommandReachesARunningGraph) {
    Bench b;
    std::atomic<int> seen{0};
    std::atomic<int> changed{0};
    FilterGraph* fg = b.graph("volume=1.0");
    ASSERT_TRUE(fg);
    for (int i = 0; i < 2000; i++)
        b.source().frames.push_back(audio_frame(1000, 1, AV_SAMPLE_FMT_S16, 10, i * 10, 1000));
    b.source().before_frame = [&](size_t i) {
        // The wait gives up after 2000 sleeps of 1 ms, about 2 s, so a graph that yields nothing
        // cannot block the source for good.
        if (i == 1) {
            // The graph is configured once the first frame came out.
            for (int k = 0; k < 2000 && !seen; k++) av_usleep(1000);
            // The negative time asks for immediate delivery, which produces the reply line. The
            // request for 5.0 would have to be queued, and that is refused when the last argument
            // is 0.
            filtergraph_send_command(fg, -1, "volume", "volume", "0.5", 0);
            filtergraph_send_command(fg, 5.0, "volume", "volume", "0.25", 0);
        }
        return !changed;
    };
    b.bind_input(fg, 0, 0);
    SinkCtx& sink = b.bind_output(fg, 0, s16_setup());
    sink.on_frame = [&](const AVFrame* f) {
        seen = 1;
        if (*reinterpret_cast<const int16_t*>(f->data[0]) == 500)
            changed = 1;
    };
    // Capture starts before run(), since the commands are sent during it and their messages are
    // read back from standard error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.run(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(changed, 1);
    EXPECT_NE(err.find("Command reply for stream 0: ret:0 res:\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Queuing commands only on filters supporting the specific command is unsupported\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace filtertest
