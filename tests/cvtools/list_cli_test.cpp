// End-to-end tests of the informational and common options of the built
// corvel program: exit statuses, what goes to standard output and standard
// error, the banner, and the report file with the quoted command line.
#include <gtest/gtest.h>

#include <dirent.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

// An empty needle is found in every text, so a case that expects nothing of a stream has to use an
// empty list, not an empty string.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Matches a complete line, either at the very start of the text or after a newline. The line must
// end with a newline in both forms, so in "a\nb" the line "a" is found but the unfinished "b" is
// not.
bool has_line(const std::string& text, const std::string& line) {
    return text.rfind(line + "\n", 0) == 0 || contains(text, "\n" + line + "\n");
}

// One run of the program and what it must show. The name becomes both the test name and part of
// the scratch folder name, so it may hold just letters, digits and underscores and must be unique
// across all the suites below. The entries are filled by position: stdout present, stdout absent,
// stderr present, stderr absent.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;  // -1: any failure
    std::vector<std::string> out_has;
    std::vector<std::string> out_lacks;
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
    // The default lets cases without whole-line checks leave this last entry out.
    std::vector<std::string> out_lines = {};  // whole lines of standard output
};

// googletest finds this by argument-dependent lookup and uses it when it prints a parameter, so a
// failure names the case instead of dumping the struct.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class ListCli : public testing::TestWithParam<CliCase> {};

// Runs one case in its own folder and compares both streams. The text checks use EXPECT, so one
// run reports every missing or unwanted piece at once.
TEST_P(ListCli, StatusAndOutput) {
    const CliCase& c = GetParam();
    th::Options opt;
    // A CVREPORT inherited from the developer's shell would switch on a report file and could add
    // messages to standard error.
    opt.unset_env = {"CVREPORT"};
    opt.cwd = th::scratch_dir(std::string("list_cli_") + c.name);
    th::Result r = th::run(th::bin("corvel"), c.args, opt);
    // These two checks must stop the test before the status is looked at: a case with status -1
    // accepts any nonzero status, and a hang or a crash must not pass as the expected failure.
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.signal, 0);
    // A status of 0 or more must match exactly; a negative one just asks for failure, without
    // fixing which code the program uses.
    if (c.status >= 0)
        EXPECT_EQ(r.status, c.status) << r.err;
    else
        EXPECT_NE(r.status, 0) << r.err;
    // Long listings are cut to 3000 characters in the failure message to keep the test log
    // readable.
    for (const std::string& s : c.out_has)
        EXPECT_TRUE(contains(r.out, s)) << "stdout lacks: " << s << "\n" << r.out.substr(0, 3000);
    for (const std::string& s : c.out_lacks) EXPECT_FALSE(contains(r.out, s)) << "stdout has: " << s;
    for (const std::string& s : c.err_has) EXPECT_TRUE(contains(r.err, s)) << "stderr lacks: " << s << "\n" << r.err;
    for (const std::string& s : c.err_lacks) EXPECT_FALSE(contains(r.err, s)) << "stderr has: " << s << "\n" << r.err;
    // Used for table rows, where a substring match would miss extra text before or after the row.
    for (const std::string& s : c.out_lines) EXPECT_TRUE(has_line(r.out, s)) << "no line: " << s;
}

// Checked for presence where the general help is due and for absence where a topic such as
// decoder=wmav2 must print its own text alone.
const char* const kUsage = "usage: corvel [options] [[infile options] -i infile]... {[outfile options] outfile}...\n";

// Separates the two ways version text can appear. With -version it goes to standard output,
// without indentation or configuration, and the banner stays off standard error; with -codecs the
// indented banner goes to standard error and leaves the listing clean of it. The nohide_banner
// case expects no banner either, because the "no" form is still taken as the hide option. The
// lambda turns each case name into the last part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Version, ListCli,
    testing::Values(
        CliCase{"version", {"-version"}, 0, {"built with "}, {"configuration:", "\n  "}, {}, {"corvel version"}, {}},
        CliCase{"banner",
                {"-codecs"},
                0,
                {},
                {"corvel version"},
                {"corvel version ", "  built with ", "  configuration: --", "  libavutil      "},
                {}},
        CliCase{
            "hide_banner", {"-hide_banner", "-codecs"}, 0, {"Codecs:\n"}, {}, {}, {"corvel version", "configuration"}},
        CliCase{"nohide_banner", {"-nohide_banner", "-codecs"}, 0, {"Codecs:\n"}, {}, {}, {"corvel version"}},
        // What the printing options print does not depend on the log level.
        CliCase{
            "version_quiet", {"-loglevel", "quiet", "-version"}, 0, {"corvel version ", "\nlibavutil  "}, {}, {}, {}},
        CliCase{"buildconf_quiet", {"-v", "quiet", "-buildconf"}, 0, {"\n  configuration:\n    --"}, {}, {}, {}},
        CliCase{"help_quiet", {"-v", "quiet", "-h"}, 0, {kUsage, "Getting help:\n"}, {}, {}, {}},
        CliCase{"license", {"-L"}, 0, {"corvel"}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The absent texts are what tell the help levels apart: basic lacks the advanced sections, long
// adds them but lacks the AVCodecContext options, and full has both. An unknown topic falls back
// to the basic help after its message. Unknown or missing names still exit with 0, and their
// messages are expected on standard output, not on standard error.
INSTANTIATE_TEST_SUITE_P(
    Help, ListCli,
    testing::Values(
        CliCase{"basic",
                {"-hide_banner", "-h"},
                0,
                {kUsage, "Getting help:\n", "Print help / information / capabilities:\n", "Audio options:\n"},
                {"Advanced global options:", "Advanced information / capabilities:", "AVCodecContext AVOptions:",
                 "Exiting with exit code"},
                {},
                {}},
        CliCase{"long",
                {"-hide_banner", "-h", "long"},
                0,
                {kUsage, "Advanced global options:\n", "Advanced information / capabilities:\n"},
                {"AVCodecContext AVOptions:"},
                {},
                {}},
        CliCase{"full",
                {"-hide_banner", "-h", "full"},
                0,
                {"Advanced global options:\n", "AVCodecContext AVOptions:\n"},
                {},
                {},
                {}},
        CliCase{"unknown_topic",
                {"-hide_banner", "-h", "foo"},
                0,
                {"Unknown help option 'foo'.\n", kUsage, "Print help / information / capabilities:\n"},
                {"Advanced global options:"},
                {},
                {}},
        CliCase{"decoder",
                {"-hide_banner", "-h", "decoder=wmav2"},
                0,
                {"Decoder wmav2 [Windows Media Audio 2]:\n    General capabilities: ",
                 "    Threading capabilities: none\n", "    Supported sample formats: fltp\n"},
                {kUsage},
                {},
                {}},
        CliCase{"unknown_encoder",
                {"-hide_banner", "-h", "encoder=nosuch"},
                0,
                {"Codec 'nosuch' is not recognized by Corvel.\n"},
                {kUsage},
                {},
                {}},
        CliCase{"no_codec_name", {"-hide_banner", "-h", "decoder="}, 0, {"No codec name specified.\n"}, {}, {}, {}},
        CliCase{"question_mark", {"-hide_banner", "-?"}, 0, {kUsage}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each listing is checked twice: a piece of its heading as a substring, and for most of them a
// known row as a whole line. The rows include their column padding, so changing a column width in
// the program means changing them here too.
INSTANTIATE_TEST_SUITE_P(
    Listings, ListCli,
    testing::Values(
        CliCase{"codecs",
                {"-hide_banner", "-codecs"},
                0,
                {"Codecs:\n D..... = Decoding supported\n"},
                {},
                {},
                {},
                {" DEAIL. wmav2                Windows Media Audio 2"}},
        CliCase{"decoders",
                {"-hide_banner", "-decoders"},
                0,
                {"Decoders:\n V..... = Video\n"},
                {},
                {},
                {},
                {" A....D wmapro               Windows Media Audio 9 Professional"}},
        CliCase{"encoders",
                {"-hide_banner", "-encoders"},
                0,
                {"Encoders:\n V..... = Video\n"},
                {},
                {},
                {},
                {" A....D pcm_s16le            PCM signed 16-bit little-endian"}},
        CliCase{"formats",
                {"-hide_banner", "-formats"},
                0,
                {"Formats:\n D.. = Demuxing supported\n"},
                {},
                {},
                {},
                {" DE  asf             ASF (Advanced / Active Streaming Format)",
                 " DE  wav             WAV / WAVE (Waveform Audio)"}},
        CliCase{"filters",
                {"-hide_banner", "-filters"},
                0,
                {"Filters:\n  T.. = Timeline support\n"},
                {},
                {},
                {},
                {" .. aformat           A->A       Convert the input audio to one of the specified formats."}},
        CliCase{"layouts",
                {"-hide_banner", "-layouts"},
                0,
                {"Individual channels:\nNAME           DESCRIPTION\n"},
                {},
                {},
                {},
                {"stereo         FL+FR"}},
        CliCase{"sample_fmts", {"-hide_banner", "-sample_fmts"}, 0, {"name   depth\n"}, {}, {}, {}},
        CliCase{"pix_fmts",
                {"-hide_banner", "-pix_fmts"},
                0,
                {"Pixel formats:\n", "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n-----\n"},
                {},
                {},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Options that set something, with good and bad values. Each failing case expects the specific
// message on standard error, not just a nonzero status. In stats_period_zero the bad value comes
// before -codecs, and the missing "Codecs:" shows that the run stops before the listing. The text
// "rror" matches both "Error" and "error". Asking for the list of device types must succeed
// without a complaint that the value could not be set.
INSTANTIATE_TEST_SUITE_P(
    Settings, ListCli,
    testing::Values(CliCase{"loglevel_bogus",
                            {"-loglevel", "bogus", "-hide_banner", "-codecs"},
                            -1,
                            {},
                            {},
                            {"Invalid loglevel \"bogus\". Possible levels are numbers or:\n", "\"datetime\"\n"},
                            {}},
                    CliCase{"loglevel_quiet",
                            {"-loglevel", "quiet", "-i", "/nonexistent.wma", "out.wav"},
                            -1,
                            {},
                            {},
                            {},
                            {"corvel version"}},
                    CliCase{"init_hw_device_list",
                            {"-hide_banner", "-init_hw_device", "list"},
                            0,
                            {"Supported hardware device types:\n"},
                            {},
                            {},
                            {"Failed to set value", "rror"}},
                    CliCase{"init_hw_device_unknown",
                            {"-hide_banner", "-init_hw_device", "nosuch=dev"},
                            -1,
                            {},
                            {},
                            {"Invalid device specification \"nosuch=dev\": unknown device type\n",
                             "Failed to set value 'nosuch=dev' for option 'init_hw_device'"},
                            {}},
                    CliCase{"init_hw_device_derive",
                            {"-hide_banner", "-init_hw_device", "vaapi=b@a"},
                            -1,
                            {},
                            {},
                            {"Invalid device specification \"vaapi=b@a\": invalid source device name\n"},
                            {}},
                    CliCase{"init_hw_device_options",
                            {"-hide_banner", "-init_hw_device", "vaapi=a,novalue"},
                            -1,
                            {},
                            {},
                            {"Invalid device specification \"vaapi=a,novalue\": failed to parse options\n"},
                            {}},
                    CliCase{
                        "hwaccels", {"-hide_banner", "-hwaccels"}, 0, {"Hardware acceleration methods:\n"}, {}, {}, {}},
                    CliCase{"stats_period_zero",
                            {"-hide_banner", "-stats_period", "0", "-codecs"},
                            -1,
                            {},
                            {"Codecs:"},
                            {"stats_period 0 must be positive.\n"},
                            {}},
                    CliCase{"stats_period_two",
                            {"-hide_banner", "-stats_period", "2", "-sample_fmts"},
                            0,
                            {"name   depth\n"},
                            {},
                            {"corvel stats and -progress period set to 2.\n"},
                            {}},
                    CliCase{"abort_on",
                            {"-hide_banner", "-abort_on", "empty_output+empty_output_stream", "-sample_fmts"},
                            0,
                            {"name   depth\n"},
                            {},
                            {},
                            {"rror"}},
                    CliCase{"max_alloc_bad",
                            {"-hide_banner", "-max_alloc", "lots", "-codecs"},
                            -1,
                            {},
                            {},
                            {"Invalid max_alloc \"lots\".\n"},
                            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- report file ---------------------------------------------------------------

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same empty result as an empty one.
    if (DIR* d = opendir(dir.c_str())) {
        // Names starting with a dot are skipped, which also drops the "." and ".." entries. The
        // order is whatever readdir gives, so callers must not rely on it. Each name is copied
        // into a string because the entry may be overwritten by the next readdir call.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// An argument as passed to the program and as the report must show it.
struct QuoteCase {
    std::string arg;
    std::string shown;  // as written in the report's command line
};

// Passes awkward arguments to the program and expects the report to show them in a form that a
// shell could read back for most of them.
TEST(ListReport, EnvironmentWritesQuotedCommandLine) {
    const std::string dir = th::scratch_dir("list_report_env");
    // The first argument has only characters that need no quotes. A space or "=" is enough to put
    // the whole argument in double quotes. Inside them a dollar sign, backquote, double quote or
    // backslash gets a backslash, and a byte outside printable ASCII becomes \x and two lower-case
    // hex digits: a tab is \x09, and the two UTF-8 bytes of an accented e become \xc3\xa9. An
    // empty argument shows as a bare pair of quotes, so it is not lost.
    const QuoteCase cases[] = {
        {"plain_name-1.5+x/y:z@Q", "plain_name-1.5+x/y:z@Q"},
        {"a b", "\"a b\""},
        {"a=b", "\"a=b\""},
        {"$HOME", "\"\\$HOME\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"`cmd`", "\"\\`cmd\\`\""},
        {"tab\there", "\"tab\\x09here\""},
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
        {"del\x7f", "\"del\\x7f\""},
        {"", "\"\""},
    };
    // -sample_fmts takes the first of them as its optional value; the rest
    // are output names the run never reaches.
    std::vector<std::string> args = {"-hide_banner", "-sample_fmts"};
    // The program path is added as it is, so this expects a build folder whose path needs no
    // quoting.
    std::string expected = "Command line:\n" + th::bin("corvel") + " -hide_banner -sample_fmts";
    // The raw form goes to the program and the quoted form into the expected text, in the same
    // order, so the two cannot drift apart.
    for (const QuoteCase& c : cases) {
        args.push_back(c.arg);
        expected += " " + c.shown;
    }
    // The closing newline makes the comparison reach the end of the command line, so extra text
    // after the last argument would fail.
    expected += "\n";
    th::Options opt;
    opt.cwd = dir;
    // A colon separates the settings. In the file name %p stands for the program name and %% for a
    // single percent sign, so "%p-%%.log" must produce "corvel-%.log", the name read below.
    opt.env = {{"CVREPORT", "file=" + dir + "/%p-%%.log:level=32"}};
    th::Result r = th::run(th::bin("corvel"), args, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = th::read_file(dir + "/corvel-%.log");
    // If the report is missing under the expected name, the files that are there show how the
    // template was expanded instead.
    ASSERT_FALSE(report.empty()) << "files: " << testing::PrintToString(files_in(dir));
    EXPECT_TRUE(contains(report, "corvel started on ")) << report;
    EXPECT_TRUE(contains(report, "Report written to \"" + dir + "/corvel-%.log\"\nLog level: 32\n")) << report;
    EXPECT_TRUE(contains(report, expected)) << report << "\n--- expected:\n" << expected;
    // The listing itself goes to standard output, not into the report.
    EXPECT_TRUE(contains(r.out, "name   depth\n"));
    EXPECT_FALSE(contains(report, "name   depth"));
}

// With -report alone the program picks the file name itself, from its own name and the current
// time. The time cannot be predicted, so the test checks the shape of the name.
TEST(ListReport, ReportOptionNamesFileAfterProgramAndTime) {
    const std::string dir = th::scratch_dir("list_report_option");
    th::Options opt;
    opt.cwd = dir;
    // A template from the environment would replace the default name being tested here.
    opt.unset_env = {"CVREPORT"};
    th::Result r = th::run(th::bin("corvel"), {"-report", "-hide_banner", "-sample_fmts"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = files_in(dir);
    // Must stop on failure, as names[0] is read next. The scratch folder is also the working
    // folder, so the one file in it has to be the report.
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    const std::string& n = names[0];
    // corvel-YYYYMMDD-HHMMSS.log
    ASSERT_EQ(n.size(), std::string("corvel-20260101-000000.log").size()) << n;
    // The length check above makes the fixed positions valid: "corvel-" takes 0 to 6 and the date
    // 7 to 14, which puts the second dash at 15.
    EXPECT_EQ(n.rfind("corvel-", 0), 0u);
    EXPECT_EQ(n[15], '-');
    EXPECT_EQ(n.substr(n.size() - 4), ".log");
    const std::string report = th::read_file(dir + "/" + n);
    // Without a level setting the report uses 48, which is AV_LOG_DEBUG.
    EXPECT_TRUE(contains(report, "Log level: 48\n")) << report;
    EXPECT_TRUE(contains(report, "Command line:\n")) << report;
}

// A CVREPORT text with a problem in it, whether the program must still succeed, and the message it
// must give.
struct ReportEnvCase {
    const char* name;
    std::string env;
    bool status_ok;
    std::string err_has;
};

TEST(ListReport, EnvironmentErrors) {
    const std::string dir = th::scratch_dir("list_report_errors");
    // The first has an unknown key, the second an invalid level, the third a folder that does not
    // exist. All three expect success, since a bad report setting must not keep the program from
    // its work.
    const ReportEnvCase cases[] = {
        {"unknown key", "file=" + dir + "/k.log:colour=red", true, "Unknown key 'colour' in CVREPORT\n"},
        {"bad level", "file=" + dir + "/b.log:level=loud", true, "Invalid report file level\n"},
        {"unopenable", "file=" + dir + "/no/such/dir/r.log", true, "Failed to open report \""},
    };
    for (const ReportEnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        th::Options opt;
        opt.cwd = dir;
        opt.env = {{"CVREPORT", c.env}};
        th::Result r = th::run(th::bin("corvel"), {"-hide_banner", "-sample_fmts"}, opt);
        // The pre-scan reports the problem and the program goes on.
        EXPECT_EQ(r.status == 0, c.status_ok) << r.err;
        EXPECT_TRUE(contains(r.err, c.err_has)) << r.err;
    }
    // Checked after the loop because all cases share one folder. An unknown key is just reported
    // and k.log is still created, while an invalid level means that b.log is never created.
    EXPECT_TRUE(th::file_exists(dir + "/k.log"));
    EXPECT_FALSE(th::file_exists(dir + "/b.log"));
}

}  // namespace
