// Filter graph printing against a real configured library graph: the
// recorded sections and their ids in json, the diagram form (no optional
// keys, no buffer filters, kHz rates), an unconfigured graph, format options
// and errors, malformed records, the output file and the resources.
#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/graph/graph_print.h"
#include "cvtools/graph/graph_print_internal.h"
#include "harness/harness.h"
#include "harness/log_capture.h"

namespace {

// A simple audio graph as the filter stage configures it: abuffer (48 kHz)
// -> anull -> aresample -> aformat (44.1 kHz s16) -> abuffersink.
cv::FilterGraphPtr make_configured_graph(AVFilterContext** psrc = nullptr, AVFilterContext** psink = nullptr) {
    // The graph owns the filter contexts created in it, so the pointers handed back through psrc
    // and psink are valid only while the returned graph is held.
    cv::FilterGraphPtr g(avfilter_graph_alloc());
    AVFilterContext *src = nullptr, *null = nullptr, *res = nullptr, *fmt = nullptr, *sink = nullptr;
    // The chain stops at the first call that fails. The filters must exist before they are linked,
    // and avfilter_graph_config comes last because it settles the formats over the finished links.
    // The source gives 48000 Hz fltp and aformat admits only 44100 Hz s16, so aresample has to
    // convert between them.
    const bool ok =
        avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "graph_-1_in_0:0",
                                     "sample_rate=48000:sample_fmt=fltp:channel_layout=stereo:time_base=1/48000",
                                     nullptr, g.get()) >= 0 &&
        avfilter_graph_create_filter(&null, avfilter_get_by_name("anull"), "Parsed_anull_0", nullptr, nullptr,
                                     g.get()) >= 0 &&
        avfilter_graph_create_filter(&res, avfilter_get_by_name("aresample"), "auto_aresample_0", nullptr, nullptr,
                                     g.get()) >= 0 &&
        avfilter_graph_create_filter(&fmt, avfilter_get_by_name("aformat"), "format_out_#0:0",
                                     "sample_fmts=s16:sample_rates=44100:channel_layouts=stereo", nullptr,
                                     g.get()) >= 0 &&
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out_#0:0", nullptr, nullptr,
                                     g.get()) >= 0 &&
        avfilter_link(src, 0, null, 0) >= 0 && avfilter_link(null, 0, res, 0) >= 0 &&
        avfilter_link(res, 0, fmt, 0) >= 0 && avfilter_link(fmt, 0, sink, 0) >= 0 &&
        avfilter_graph_config(g.get(), nullptr) >= 0;
    // Callers see a failure as a null graph and assert on that before using anything else.
    if (!ok)
        g.reset();
    if (psrc)
        *psrc = src;
    if (psink)
        *psink = sink;
    return g;
}

// A simple graph record with one input bound to stream 0:0 and one output
// bound to #0:0.
struct SimpleGraph {
    // The record points into this very object: fg.inputs and fg.outputs to the two pointers below,
    // in.graph and out.graph back to fg. A copied or moved instance would still point at the old
    // one, so instances must stay in place.
    FilterGraph fg;
    FilterInput in;
    OutputFilter out;
    FilterInput* in_ptr = &in;
    OutputFilter* out_ptr = &out;

    SimpleGraph() {
        fg.index = -1;
        fg.is_simple = 1;
        // The strings are allocated with av_strdup because the destructor releases them with
        // av_freep. A literal must not be put here.
        fg.graph_desc = av_strdup("anull");
        // The record expects an array of pointers, so the address of a single pointer serves as an
        // array of length one.
        fg.inputs = &in_ptr;
        fg.nb_inputs = 1;
        fg.outputs = &out_ptr;
        fg.nb_outputs = 1;
        in.graph = &fg;
        in.name = av_strdup("Parsed_anull_0:default");
        in.input_name = av_strdup("0:0");
        in.type = AVMEDIA_TYPE_AUDIO;
        out.graph = &fg;
        out.name = av_strdup("Parsed_anull_0:default");
        out.output_name = av_strdup("#0:0");
        out.type = AVMEDIA_TYPE_AUDIO;
    }
    // The buffer source and sink the filter stage keeps for the input and output.
    void attach(AVFilterContext* src, AVFilterContext* sink) {
        // The filters still belong to the AVFilterGraph they were created in, which must stay
        // alive while this record is being made into text.
        in.priv = std::make_unique<FilterInputPriv>();
        in.priv->filter = src;
        out.priv = std::make_unique<OutputFilterPriv>();
        out.priv->filter = sink;
    }
    ~SimpleGraph() {
        av_freep(&fg.graph_desc);
        av_freep(&in.name);
        av_freep(&in.input_name);
        av_freep(&out.name);
        av_freep(&out.output_name);
    }
};

class GraphPrintTest : public ::testing::Test {
  protected:
    // The printing options are process globals, so they are saved here and put back in TearDown.
    // Both destinations are switched off, and each test turns on the one it needs.
    void SetUp() override {
        saved_format_ = print_graphs_format;
        saved_file_ = print_graphs_file;
        saved_print_ = print_graphs;
        print_graphs = 0;
        print_graphs_file = nullptr;
    }
    void TearDown() override {
        av_freep(&print_graphs_format);
        print_graphs_format = saved_format_;
        print_graphs_file = saved_file_;
        print_graphs = saved_print_;
    }
    void set_format(const char* f) {
        // The old string is freed and a copy is stored, because the option is released with
        // av_freep later. Null selects the default format.
        av_freep(&print_graphs_format);
        print_graphs_format = f ? av_strdup(f) : nullptr;
    }
    // Records g (configured with graph, or not) and prints it to a file.
    std::string print(SimpleGraph& g, const AVFilterGraph* graph, int* ret = nullptr) {
        // One folder per test: the cases run in parallel processes.
        const std::string path = th::scratch_dir(std::string("graph_print_") +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                 "/graph.txt";
        // The global points into the buffer of the local path. It has to be cleared again before
        // this method returns and the string is destroyed.
        print_graphs_file = const_cast<char*>(path.c_str());
        // Recording and printing are two steps: this call stores the description with the graph,
        // and graph_print_all then writes what was stored for the listed graphs.
        EXPECT_EQ(graph_print_filtergraph(&g.fg, graph), 0);
        FilterGraph* list[] = {&g.fg};
        const int r = graph_print_all(list, 1, nullptr, 0, nullptr, 0);
        // A caller that passes ret judges the result itself. Without it, anything but 0 fails the
        // test.
        if (ret)
            *ret = r;
        else
            EXPECT_EQ(r, 0);
        print_graphs_file = nullptr;
        // An empty string stands for a file that was never created.
        return th::file_exists(path) ? th::read_file(path) : std::string();
    }

    char* saved_format_ = nullptr;
    char* saved_file_ = nullptr;
    int saved_print_ = 0;
};

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

TEST_F(GraphPrintTest, JsonDescribesTheConfiguredGraph) {
    AVFilterContext *src = nullptr, *sink = nullptr;
    cv::FilterGraphPtr graph = make_configured_graph(&src, &sink);
    ASSERT_TRUE(graph);
    SimpleGraph g;
    g.attach(src, sink);
    const std::string out = print(g, graph.get());
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // other tests use it in the same way.
    EXPECT_EQ(out.rfind("{\n    \"graphs\": [\n        {\n", 0), 0u) << out;
    EXPECT_TRUE(has(out, "\"graph_index\": -1")) << out;
    EXPECT_TRUE(has(out, "\"description\": \"anull\""));
    // Every filter of the graph, the buffer filters included, with its kind.
    for (const char* kind : {"abuffer", "anull", "aresample", "aformat", "abuffersink"})
        EXPECT_TRUE(has(out, std::string("\"filter_name\": \"") + kind + "\"")) << kind;
    // Links from the source and to the sink use the ids decoders and
    // encoders get; filter ids carry the record's prefix.
    EXPECT_TRUE(has(out, "\"source_filter_id\": \"in_0_0\"")) << out;
    EXPECT_TRUE(has(out, "\"dest_filter_id\": \"out__0_0\"")) << out;
    // The number in the id prefix depends on how many graphs were recorded before, so only the end
    // of the id is compared.
    EXPECT_TRUE(has(out, "_Parsed_anull_0\"")) << out;
    // Optional values are not optional outside diagrams: json shows them.
    EXPECT_TRUE(has(out, "\"pad_name\": \"default\""));
    EXPECT_TRUE(has(out, "\"media_type\": \"audio\""));
    // The links before aresample carry 48000 and those after it 44100, so both rates must appear.
    EXPECT_TRUE(has(out, "\"sample_rate\": \"48000\""));
    EXPECT_TRUE(has(out, "\"sample_rate\": \"44100\""));
    EXPECT_TRUE(has(out, "\"channel_layout\": \"stereo\""));
    // The resampler counts time in output samples, so its output link has 1/44100 where the source
    // has 1/48000.
    EXPECT_TRUE(has(out, "\"time_base\": \"1/44100\""));

    const std::string jq = "/usr/bin/jq";
    // The parse with jq is an extra check. Where the tool is not installed, the text comparisons
    // above still decide the test.
    if (th::file_exists(jq)) {
        const std::string path = th::scratch_dir("graph_print_jq") + "/g.json";
        th::write_file(path, out);
        th::Result r = th::run(jq, {"-r", ".graphs[0].filters | length", path});
        // The five are abuffer, anull, aresample, aformat and abuffersink.
        EXPECT_EQ(r.out, "5\n") << r.err;
        r = th::run(jq, {"-r", ".graphs[0].filters[1].filter_inputs[0].source_filter_id", path});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(GraphPrintTest, MermaidOmitsOptionalKeysAndBufferFilters) {
    AVFilterContext *src = nullptr, *sink = nullptr;
    cv::FilterGraphPtr graph = make_configured_graph(&src, &sink);
    ASSERT_TRUE(graph);
    SimpleGraph g;
    g.attach(src, sink);
    // The format has to be set before print(), since recording already reads it:
    // FormatOptionsAndErrors gets an error from the recording call itself for an unknown name.
    set_format("mermaid");
    const std::string out = print(g, graph.get());
    EXPECT_EQ(out.rfind("%%{init:", 0), 0u);
    EXPECT_TRUE(has(out, "flowchart LR\n"));
    // The description is taken from the library at run time, so the check does not depend on its
    // exact wording.
    EXPECT_FALSE(has(out, avfilter_get_by_name("anull")->description)) << out;
    EXPECT_FALSE(has(out, "pad_name"));
    EXPECT_FALSE(has(out, "media_type"));
    EXPECT_FALSE(has(out, "abuffersink"));
    EXPECT_FALSE(has(out, "<span class=\"filter_name\">abuffer</span>"));
    EXPECT_TRUE(has(out, "<span class=\"filter_name\">aresample</span>"));
    // Rates are shown in kHz with one decimal: 48000 becomes 48.0 and 44100 becomes 44.1.
    EXPECT_TRUE(has(out, "48.0 kHz"));
    EXPECT_TRUE(has(out, "44.1 kHz"));
    // The link from the graph input to the first filter, coloured as audio.
    EXPECT_TRUE(has(out, "\n  in_0_0 audio-in_0_0-G")) << out;
    EXPECT_TRUE(has(out, "==> out__0_0")) << out;
    // The style sheet resource is in the init line, on one line.
    EXPECT_TRUE(has(out, "--cv-colaudio: #477fb3;"));
}

TEST_F(GraphPrintTest, MermaidHtmlIsTheTemplatePage) {
    AVFilterContext *src = nullptr, *sink = nullptr;
    cv::FilterGraphPtr graph = make_configured_graph(&src, &sink);
    ASSERT_TRUE(graph);
    SimpleGraph g;
    g.attach(src, sink);
    set_format("mermaidhtml");
    const std::string out = print(g, graph.get());
    EXPECT_EQ(out.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(has(out, "<title>Corvel Graph</title>"));
    EXPECT_TRUE(has(out, "<pre class=\"mermaid\">\n%%{init:"));
    // This is the placeholder line of the page template. It must be gone once the diagram has been
    // put in its place.
    EXPECT_FALSE(has(out, "__###__"));
    // "</html>" and its newline are 8 characters, so nothing may follow the end of the template.
    EXPECT_EQ(out.substr(out.size() - 8), "</html>\n");
}

TEST_F(GraphPrintTest, UnconfiguredGraphHasNoFiltersSection) {
    // attach() is not called: without a configured graph there is no buffer source or sink to
    // point to.
    SimpleGraph g;
    const std::string out = print(g, nullptr);
    EXPECT_TRUE(has(out, "\"graph_inputs\": ["));
    EXPECT_TRUE(has(out, "\"graph_outputs\": ["));
    EXPECT_TRUE(has(out, "\"name\": \"#0:0\""));
    EXPECT_FALSE(has(out, "\"filters\""));
    // The bare substring also covers source_filter_id and dest_filter_id, so no link to a filter
    // may appear in any form.
    EXPECT_FALSE(has(out, "filter_id"));
}

TEST_F(GraphPrintTest, FormatOptionsAndErrors) {
    SimpleGraph g;
    set_format("xml=fully_qualified=1");
    std::string out = print(g, nullptr);
    EXPECT_TRUE(has(out, "<vistel:vistel xmlns:xsi=")) << out;

    set_format("ini");
    out = print(g, nullptr);
    EXPECT_EQ(out.rfind("# vistel output\n", 0), 0u);

    set_format("yaml");
    th::LogCapture log;
    // print() expects the recording to succeed, so the two steps are called directly here. Both
    // must refuse the unknown name.
    EXPECT_EQ(graph_print_filtergraph(&g.fg, nullptr), AVERROR(EINVAL));
    FilterGraph* list[] = {&g.fg};
    EXPECT_EQ(graph_print_all(list, 1, nullptr, 0, nullptr, 0), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unknown filter graph output format with name 'yaml'\n"));

    // Here the format is known but its option is not. Only the sign of the result is checked, not
    // the exact error code.
    set_format("json=nosuch=1");
    EXPECT_LT(graph_print_all(list, 1, nullptr, 0, nullptr, 0), 0);
}

TEST_F(GraphPrintTest, OutputFileErrorsAreReported) {
    SimpleGraph g;
    th::LogCapture log;
    const std::string bad = th::scratch_dir("graph_print_bad") + "/no/such/dir/g.json";
    print_graphs_file = const_cast<char*>(bad.c_str());
    FilterGraph* list[] = {&g.fg};
    // Nothing was recorded for this graph, and the call must still fail because the file cannot be
    // opened.
    EXPECT_LT(graph_print_all(list, 1, nullptr, 0, nullptr, 0), 0);
    // Only the start of the message is compared, because the system's reason follows the colon.
    EXPECT_TRUE(log.contains("Failed to open graph output file, \"" + bad + "\": "));
    // Cleared while bad still exists, so that the global never points to a destroyed string.
    print_graphs_file = nullptr;
}

TEST_F(GraphPrintTest, PrintGraphsLogsTheText) {
    SimpleGraph g;
    // SetUp left print_graphs_file null, so the log is the only destination in this test.
    print_graphs = 1;
    th::LogCapture log;
    ASSERT_EQ(graph_print_filtergraph(&g.fg, nullptr), 0);
    FilterGraph* list[] = {&g.fg};
    EXPECT_EQ(graph_print_all(list, 1, nullptr, 0, nullptr, 0), 0);
    const std::string text = log.text(AV_LOG_INFO);
    EXPECT_EQ(text.rfind("{\n    \"graphs\": [", 0), 0u) << text;
    // The last 7 characters are the closing brace, a newline, four spaces and a final newline.
    EXPECT_EQ(text.substr(text.size() - 7), "}\n    \n");
}

TEST_F(GraphPrintTest, MalformedRecordsStopTheReplay) {
    // The state is given the address of this string. Declared first, the string is destroyed last
    // and so outlives the state.
    std::string text;
    std::unique_ptr<GraphPrintState> gps;
    ASSERT_EQ(graph_print_init(&text, &gps, 0), 0);
    // The lengths are given explicitly because the records hold zero bytes, at which a plain
    // literal would be cut off.
    const std::string cases[] = {
        std::string("\x00", 1),                                                     // header without its id
        std::string("\x02\x00\x00\x00\x00\x05\x00\x00\x00k", 10),                   // string longer than the rest
        std::string("\x02\x00\x00\x00\x00\x02\x00\x00\x00kk\x00\x00\x00\x00", 15),  // no final zero byte
        std::string("\x09", 1),                                                     // unknown entry
    };
    for (const std::string& rec : cases) {
        // A new capture for each record keeps the message of an earlier case from satisfying the
        // check. The state itself is reused, so a rejected record must not stop the next from
        // being examined.
        th::LogCapture log;
        EXPECT_EQ(gp_replay(gps.get(), rec), AVERROR_INVALIDDATA);
        EXPECT_TRUE(log.has(AV_LOG_ERROR, "Invalid record of a filter graph\n"));
    }
}

TEST_F(GraphPrintTest, IdsAreSanitisedAndPrefixed) {
    std::string text;
    std::unique_ptr<GraphPrintState> a, b;
    ASSERT_EQ(graph_print_init(&text, &a, 1), 0);
    ASSERT_EQ(graph_print_init(&text, &b, 1), 0);
    // The '#' and the ':' each become an underscore and the existing one stays, hence two in a
    // row.
    EXPECT_EQ(gp_sanitized("out_#0:0"), "out__0_0");
    // The accented letter is two bytes in UTF-8 and each is replaced by itself, so the space gives
    // one underscore and the letter two.
    EXPECT_EQ(gp_sanitized("a b\xc3\xa9"), "a_b__");
    // The expected text is built from the state's own number, since earlier tests in the same
    // process may already have used some.
    EXPECT_EQ(gp_prefixed_id(a.get(), "Parsed_anull_0"), "G" + std::to_string(a->id_prefix_num) + "_Parsed_anull_0");
    // Two states made one after the other get consecutive numbers, which keeps equal filter names
    // in different graphs apart.
    EXPECT_EQ(b->id_prefix_num, a->id_prefix_num + 1);
}

TEST(GraphResources, StyleSheetAndPageTemplateAreCompiledIn) {
    const char* css = get_resource(RESOURCE_GRAPH_CSS);
    const char* html = get_resource(RESOURCE_GRAPH_HTML);
    ASSERT_TRUE(css && html);
    for (const char* s : {"--cv-colvideo: #6eaa7b", "--cv-colaudio: #477fb3", "--cv-colsubtitle: #ad76ab",
                          "--cv-coltext: #666", ".cv-inputfile", "cv-radgradient", "cv-filtergradient"})
        EXPECT_TRUE(has(css, s)) << s;
    EXPECT_TRUE(has(html, "<title>Corvel Graph</title>"));
    EXPECT_TRUE(has(html, "Corvel Execution Graph"));
    EXPECT_TRUE(has(html, "\n__###__\n"));
    EXPECT_TRUE(has(html, "mermaid@11"));
    // The sheet goes into a double-quoted string of the diagram's init line;
    // the diagram library drops settings holding angle brackets.
    EXPECT_EQ(std::strpbrk(css, "<>"), nullptr);
    EXPECT_EQ(std::strchr(css, '"'), nullptr);
    // The pointers are compared, not the text: a second request must return the same stored
    // string.
    EXPECT_EQ(get_resource(RESOURCE_GRAPH_CSS), css);  // stored once
    // Called only after the last use of css and html, which point to the resources being released.
    free_resources();
}

}  // namespace

namespace {

// Filter threads record their graphs at the same time; the printing after
// the run finds every record under its own id prefix.
TEST_F(GraphPrintTest, ThreadsRecordTheirGraphsAtOnce) {
    constexpr int n = 4;
    // Each record is held through a pointer because it refers to itself. Growing the vector then
    // moves the pointers and leaves the records in place.
    std::vector<std::unique_ptr<SimpleGraph>> graphs;
    std::vector<cv::FilterGraphPtr> configured;
    for (int i = 0; i < n; i++) {
        AVFilterContext *src = nullptr, *sink = nullptr;
        configured.push_back(make_configured_graph(&src, &sink));
        ASSERT_TRUE(configured.back());
        graphs.push_back(std::make_unique<SimpleGraph>());
        graphs.back()->attach(src, sink);
    }
    std::vector<std::thread> threads;
    // The threads only count failures, and the main thread checks the total after joining them.
    std::atomic<int> failures{0};
    // i is captured by value because it changes while the threads start. The vectors are captured
    // by reference and are not resized until the threads are joined.
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; k++)  // later records replace earlier ones
                if (graph_print_filtergraph(&graphs[static_cast<size_t>(i)]->fg,
                                            configured[static_cast<size_t>(i)].get()) != 0)
                    failures++;
        });
    // All recording must be finished before graph_print_all reads the records.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string path = th::scratch_dir("graph_print_threads") + "/graphs.json";
    print_graphs_file = const_cast<char*>(path.c_str());
    std::vector<FilterGraph*> list;
    for (auto& g : graphs) list.push_back(&g->fg);
    ASSERT_EQ(graph_print_all(list.data(), n, nullptr, 0, nullptr, 0), 0);
    print_graphs_file = nullptr;
    const std::string out = th::read_file(path);
    std::set<std::string> names;
    // The searched key up to the value's opening quote is 9 characters, so find from pos + 9 gives
    // the closing quote. The loop then steps one character on and continues with the next name.
    for (size_t pos = 0; (pos = out.find("\"name\": \"Graph ", pos)) != std::string::npos; pos++)
        names.insert(out.substr(pos, out.find('"', pos + 9) - pos));
    // The four records have the same index and description, and each was recorded 20 times.
    // Exactly four different names show that repeats replaced their own record and that no graph
    // took the place of another.
    EXPECT_EQ(names.size(), static_cast<size_t>(n)) << out;
}

}  // namespace
