// Graph printing through the built program: -print_graphs to the log,
// -print_graphs_file to a file or standard output, -print_graphs_format with
// options, and the runs that print nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// Runs the built corvel as a child process and judges it by its exit status, its two output
// streams and the graph files it writes. corvel() places a case's options between the shared input
// and an output file in the test's own folder. The input is made once, before the first fixture
// test, and is only read afterwards. Because corvel() always names an output file, the test
// without one stands outside the fixture and builds its own command. The complex graph is also
// handed to jq and xmllint, and that test is skipped when either is absent.
class GraphCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { input_ = th::make_media("graph_cli_2s.wma", {"asf", "--duration", "2"}); }
    th::Result corvel(const std::vector<std::string>& opts, const std::string& out_name) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-i", input_};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(dir_ + "/" + out_name);
        return th::run(th::bin("corvel"), args);
    }
    // Static because SetUpTestSuite runs before any fixture object exists.
    static std::string input_;
    // One folder per test: the cases run in parallel processes.
    std::string dir_ =
        th::scratch_dir(std::string("graph_cli_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
};
std::string GraphCli::input_;

bool has(const std::string& s, const std::string& n) { return s.find(n) != std::string::npos; }

TEST_F(GraphCli, PrintGraphsAloneLogsJson) {
    ASSERT_FALSE(input_.empty());
    const th::Result r = corvel({"-print_graphs"}, "a.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    // Other log lines may come before the description, so the checks look only at the text from
    // its opening brace on.
    const size_t start = r.err.find("{\n    \"graphs\": [");
    ASSERT_NE(start, std::string::npos) << r.err;
    EXPECT_TRUE(has(r.err.substr(start), "\"filter_name\": \"anull\""));
    EXPECT_TRUE(has(r.err.substr(start), "\"operation\"") || has(r.err.substr(start), "\"streamlinks\": ["));
    // The graph goes to the log on standard error, so standard output must stay empty.
    EXPECT_EQ(r.out, "");
}

TEST_F(GraphCli, FormatsAndDestinations) {
    const struct {
        const char* format;  // null: the default
        const char* file;    // "-": standard output
        std::vector<std::string> want;
        std::vector<std::string> absent;
    } cases[] = {
        {nullptr, "g.json", {"\"graphs\": [", "\"decoders\": [", "\"name\": \"wmav2\"", "\"muxer_name\": \"wav\""}, {}},
        {"xml=fully_qualified=1", "g.xml", {"<vistel:vistel xmlns:xsi=", "<filter filter_name=\"anull\""}, {}},
        {"mermaid",
         "g.mmd",
         {"%%{init:", "flowchart LR", "in_0_0", "out__0_0", "44.1 kHz"},
         {"abuffer", "pad_name", "media_type", "Pass the source unchanged to the output."}},
        {"flat", "-", {"graphs.graph.0.graph_index=-1\n", "encoders.encoder.0.name=\"pcm_s16le\"\n"}, {}},
        {"csv", "-", {"graph,-1,"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format ? c.format : "json");
        // "-" is passed on as it is, while other names are placed in the test's folder. The
        // std::string makes this a comparison of text and not of pointers.
        std::vector<std::string> opts = {"-print_graphs_file", c.file == std::string("-") ? "-" : dir_ + "/" + c.file};
        // A null format leaves the option out, so that the first case exercises the default.
        if (c.format) {
            opts.emplace_back("-print_graphs_format");
            opts.emplace_back(c.format);
        }
        const th::Result r = corvel(opts, "b.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = c.file == std::string("-") ? r.out : th::read_file(dir_ + "/" + c.file);
        for (const std::string& w : c.want) EXPECT_TRUE(has(text, w)) << w << "\n" << text;
        for (const std::string& a : c.absent) EXPECT_FALSE(has(text, a)) << a;
    }
}

TEST_F(GraphCli, BadFormatOrFileIsReported) {
    th::Result r = corvel({"-print_graphs_format", "yaml", "-print_graphs"}, "c.wav");
    EXPECT_TRUE(has(r.err, "Unknown filter graph output format with name 'yaml'")) << r.err;
    // The parent folders do not exist, so the file cannot be created. The reason printed after the
    // colon is not compared.
    const std::string bad = dir_ + "/no/such/dir/g.json";
    r = corvel({"-print_graphs_file", bad}, "d.wav");
    EXPECT_TRUE(has(r.err, "Failed to open graph output file, \"" + bad + "\": ")) << r.err;
}

TEST(GraphCliNoOutput, NothingPrintedWithoutOutputFiles) {
    const std::string input = th::make_media("graph_cli_1s.wma", {"asf", "--duration", "1"});
    // With an input but no output file the run must end with status 1 and print no graph, although
    // -print_graphs is given.
    const th::Result r = th::run(th::bin("corvel"), {"-hide_banner", "-nostdin", "-print_graphs", "-i", input});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(has(r.err, "\"graphs\""));
}

}  // namespace

namespace {

// A complex graph's description parses with real json and xml parsers.
TEST_F(GraphCli, ComplexGraphParsesAsJsonAndXml) {
    // Both tools are looked for before the first run, so the test is either done for both formats
    // or skipped as a whole.
    for (const char* tool : {"/usr/bin/jq", "/usr/bin/xmllint"})
        if (!th::file_exists(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    const std::vector<std::string> graph = {"-filter_complex", "[0:a]asplit[a][b];[a][b]amix=inputs=2[mix]", "-map",
                                            "[mix]"};
    for (const char* format : {"json", "xml"}) {
        const std::string file = dir_ + "/complex." + format;
        std::vector<std::string> opts = graph;
        opts.insert(opts.end(), {"-print_graphs_format", format, "-print_graphs_file", file});
        const th::Result r = corvel(opts, std::string("complex_") + format + ".wav");
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(format) == "json") {
            // The jq expression joins the filter names of the first graph into one line, in which
            // each expected kind is then searched.
            const th::Result q =
                th::run("/usr/bin/jq", {"-r", "[.graphs[0].filters[].filter_name] | join(\",\")", file});
            EXPECT_EQ(q.status, 0) << q.err;
            for (const char* kind : {"asplit", "amix", "abuffer", "abuffersink"})
                EXPECT_NE(q.out.find(kind), std::string::npos) << kind << " in " << q.out;
            // The label is the pad name written as [0:a] in the graph description. -r prints it
            // without quotes, followed by a newline.
            const th::Result l = th::run("/usr/bin/jq", {"-r", ".graphs[0].graph_inputs[0].link_label", file});
            EXPECT_EQ(l.out, "0:a\n");
        } else {
            // --noout parses the file without printing it back, so the status and an empty error
            // stream are the whole result. This checks that the XML is well formed, not that it
            // follows a schema.
            const th::Result x = th::run("/usr/bin/xmllint", {"--noout", file});
            EXPECT_EQ(x.status, 0) << x.err;
            EXPECT_EQ(x.err, "");
        }
    }
}

}  // namespace
