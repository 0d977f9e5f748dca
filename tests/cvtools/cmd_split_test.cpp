// Splitting the command line into the global group and the file groups, and
// applying a group to its option record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_argv.h"
#include "cmd_log_capture.h"
#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt.h"

extern "C" {
#include <libavutil/error.h>
}

using cmdtest::Argv;
using cmdtest::LogCapture;

namespace {

const CmdOption* table() { return corvel_option_table(); }

// "key=val" for each parsed option of a group, in order.
std::vector<std::string> parsed(const ArgGroup& g) {
    // An option can be stored without a value, as -version is when nothing follows it. The null is
    // replaced by a marker, since it cannot be appended to a string.
    std::vector<std::string> out;
    for (int i = 0; i < g.nb_opts; i++)
        out.push_back(std::string(g.opts[i].key) + "=" + (g.opts[i].val ? g.opts[i].val : "<none>"));
    return out;
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches any entry, so passing the last entry back in
// walks the whole dictionary. A null dictionary gives an empty string, so callers cannot tell it
// from one without entries.
std::string dict_text(const AVDictionary* d) {
    std::string out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        out += std::string(out.empty() ? "" : " ") + e->key + "=" + e->value;
    return out;
}

// What one split produced, in a form that compares in one assertion.
struct SplitView {
    std::vector<std::string> global;
    std::vector<std::string> outputs;  // "name: key=val ..."
    std::vector<std::string> inputs;
    std::vector<std::string> decoders;
};

// A group without options ends at the colon, as in "a.wma:"; otherwise the options follow in
// command-line order, as in "b.wma: t=2".
std::string group_text(const ArgGroup& g) {
    std::string s = g.arg;
    s += ":";
    for (const std::string& o : parsed(g)) s += " " + o;
    return s;
}

SplitView view(const CmdLineSplit& split) {
    SplitView v;
    v.global = parsed(split.global_opts);
    // The index k follows the order of the kinds given to split_command_line: 0 outputs, 1 inputs,
    // 2 loopback decoders. A fourth kind would need a fourth list here, or lists[k] would run past
    // the end.
    std::vector<std::string>* lists[] = {&v.outputs, &v.inputs, &v.decoders};
    for (int k = 0; k < split.nb_groups; k++)
        for (int i = 0; i < split.groups[k].nb_groups; i++) lists[k]->push_back(group_text(split.groups[k].groups[i]));
    return v;
}

struct GrammarCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold nothing
    // but letters, digits and underscores.
    const char* name;
    // Arguments without the program name, which Argv puts in front.
    std::vector<std::string> args;
    std::vector<std::string> global;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    std::vector<std::string> decoders;
};

class SplitGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(SplitGrammar, GroupsAndOptions) {
    const GrammarCase& c = GetParam();
    LogCapture log;
    Argv a(c.args);
    SplitOwner s;
    // The last argument is the number of entries used from corvel_group_kinds. The check is fatal
    // because view reads the finished split.
    ASSERT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), 0) << log.text();
    SplitView v = view(*s);
    EXPECT_EQ(v.global, c.global);
    EXPECT_EQ(v.outputs, c.outputs);
    EXPECT_EQ(v.inputs, c.inputs);
    EXPECT_EQ(v.decoders, c.decoders);
    EXPECT_FALSE(log.contains("Trailing option(s)"));
}

// Options collect until a file name, -i or -dec closes the group, and then belong to that group.
// In two_inputs_two_outputs, -t 2 stands before the second -i and goes to b.wma, and -an goes to
// y.wav. Global options such as -y leave the file groups altogether. A boolean is stored as 1, or
// as 0 under its full name when written with no in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitGrammar,
    ::testing::Values(
        GrammarCase{"input_and_output",
                    {"-y", "-ss", "1.5", "-i", "in.wma", "-c:a", "pcm_s16le", "out.wav"},
                    {"y=1"},
                    {"out.wav: c:a=pcm_s16le"},
                    {"in.wma: ss=1.5"},
                    {}},
        GrammarCase{"two_inputs_two_outputs",
                    {"-i", "a.wma", "-t", "2", "-i", "b.wma", "x.wav", "-an", "y.wav"},
                    {},
                    {"x.wav:", "y.wav: an=1"},
                    {"a.wma:", "b.wma: t=2"},
                    {}},
        GrammarCase{"loopback_decoder",
                    {"-i", "in.wma", "-c", "pcm_s16le", "-dec", "0:0", "out.wav"},
                    {},
                    {"out.wav:"},
                    {"in.wma:"},
                    {"0:0: c=pcm_s16le"}},
        GrammarCase{
            "dashdash_makes_a_file_name", {"-i", "in.wma", "--", "-odd.wav"}, {}, {"-odd.wav:"}, {"in.wma:"}, {}},
        GrammarCase{"single_dash_is_a_file_name", {"-i", "-", "-"}, {}, {"-:"}, {"-:"}, {}},
        GrammarCase{"no_prefix_of_a_boolean",
                    {"-nostdin", "-noaccurate_seek", "-i", "in.wma", "out.wav"},
                    {"nostdin=0"},
                    {"out.wav:"},
                    {"in.wma: noaccurate_seek=0"},
                    {}},
        GrammarCase{"exit_option_takes_the_next_argument", {"-h", "long"}, {"h=long"}, {}, {}, {}},
        GrammarCase{"exit_option_without_argument", {"-version"}, {"version=<none>"}, {}, {}, {}},
        GrammarCase{"value_from_file_prefix",
                    {"-/filter_complex", "graph.txt", "-i", "in.wma", "out.wav"},
                    {"/filter_complex=graph.txt"},
                    {"out.wav:"},
                    {"in.wma:"},
                    {}},
        GrammarCase{"option_names_stop_at_a_colon",
                    {"-i", "in.wma", "-filter:a:0", "anull", "-qscale:a", "3", "out.wav"},
                    {},
                    {"out.wav: filter:a:0=anull qscale:a=3"},
                    {"in.wma:"},
                    {}}),
    [](const ::testing::TestParamInfo<GrammarCase>& i) { return std::string(i.param.name); });

struct SplitErrorCase {
    const char* name;
    std::vector<std::string> args;
    int ret;
    int level;
    const char* message;
};

class SplitErrors : public ::testing::TestWithParam<SplitErrorCase> {};

TEST_P(SplitErrors, ReportsOnce) {
    const SplitErrorCase& c = GetParam();
    LogCapture log;
    Argv a(c.args);
    SplitOwner s;
    // Not fatal, so that the message is still checked when the code is wrong. The split may have
    // stopped halfway, and its owner has to cope with that when it is destroyed.
    EXPECT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), c.ret);
    EXPECT_TRUE(log.has(c.level, c.message)) << log.text();
}

// The no prefix is tried for booleans alone: ss takes a value, so -noss is unknown and is reported
// under the name as typed. Separators such as -i and -dec need an argument just like options with
// a value. A refused scaler key logs two errors, the reason and then the option with its argument;
// the last two rows check one each.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitErrors,
    ::testing::Values(
        SplitErrorCase{
            "unknown_option", {"-foo"}, AVERROR_OPTION_NOT_FOUND, AV_LOG_ERROR, "Unrecognized option 'foo'.\n"},
        SplitErrorCase{"unknown_option_with_value",
                       {"-foo", "bar", "out.wav"},
                       AVERROR_OPTION_NOT_FOUND,
                       AV_LOG_ERROR,
                       "Unrecognized option 'foo'.\n"},
        SplitErrorCase{"no_prefix_of_unknown",
                       {"-nofoo"},
                       AVERROR_OPTION_NOT_FOUND,
                       AV_LOG_ERROR,
                       "Unrecognized option 'nofoo'.\n"},
        SplitErrorCase{"no_prefix_of_non_boolean",
                       {"-noss"},
                       AVERROR_OPTION_NOT_FOUND,
                       AV_LOG_ERROR,
                       "Unrecognized option 'noss'.\n"},
        SplitErrorCase{
            "separator_without_argument", {"-i"}, AVERROR(EINVAL), AV_LOG_ERROR, "Missing argument for option 'i'.\n"},
        SplitErrorCase{"decoder_separator_without_argument",
                       {"-i", "x", "-dec"},
                       AVERROR(EINVAL),
                       AV_LOG_ERROR,
                       "Missing argument for option 'dec'.\n"},
        SplitErrorCase{"value_missing",
                       {"-i", "in.wma", "-ss"},
                       AVERROR(EINVAL),
                       AV_LOG_ERROR,
                       "Missing argument for option 'ss'.\n"},
        SplitErrorCase{
            "handler_value_missing", {"-map"}, AVERROR(EINVAL), AV_LOG_ERROR, "Missing argument for option 'map'.\n"},
        SplitErrorCase{"refused_scaler_key",
                       {"-srcw", "100", "out.wav"},
                       AVERROR(EINVAL),
                       AV_LOG_ERROR,
                       "Directly using swscale dimensions/format options is not supported, please "
                       "use the -s or -pix_fmt options\n"},
        SplitErrorCase{"refused_scaler_key_names_the_option",
                       {"-dst_format", "gray", "out.wav"},
                       AVERROR(EINVAL),
                       AV_LOG_ERROR,
                       "Error parsing option 'dst_format' with argument 'gray'.\n"}),
    [](const ::testing::TestParamInfo<SplitErrorCase>& i) { return std::string(i.param.name); });

// Options left after the last output have no file to go to. That is not an error, so the split
// must still return 0, and the rows expecting false make sure that the warning stays away when
// nothing, or just a global option, trails.
TEST(SplitTrailing, OptionsAfterTheLastOutputWarn) {
    struct Case {
        std::vector<std::string> args;
        bool warns;
    } cases[] = {
        {{"-i", "in.wma", "out.wav", "-b:a", "64k"}, true},
        {{"-i", "in.wma", "out.wav", "-ar", "8000"}, true},
        {{"-i", "in.wma", "out.wav", "-bufsize", "1000"}, true},    // codec layer
        {{"-i", "in.wma", "out.wav", "-probesize", "5000"}, true},  // format layer
        {{"-i", "in.wma", "out.wav", "-y"}, false},                 // global options may trail
        {{"-i", "in.wma", "out.wav"}, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Argv a(c.args);
        SplitOwner s;
        ASSERT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), 0);
        EXPECT_EQ(log.has(AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n"), c.warns)
            << c.args.back();
    }
}

// Library options are not in the program's own table, yet they follow the same grouping: what
// stands before -i goes to in.wma, the rest to out.wav. One group has a dictionary for each
// library layer, and an option must show up in the right one.
TEST(SplitLibraryOptions, LandInTheNextGroupsDictionaries) {
    LogCapture log;
    Argv a({"-bufsize", "1000", "-probesize", "5000", "-fflags", "+genpts", "-fflags", "+igndts", "-i", "in.wma",
            "-sws_flags", "bicubic", "-resampler", "swr", "out.wav"});
    SplitOwner s;
    ASSERT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), 0) << log.text();
    const ArgGroup& in = s->groups[GROUP_INFILE].groups[0];
    const ArgGroup& out = s->groups[GROUP_OUTFILE].groups[0];
    EXPECT_EQ(dict_text(in.codec_opts), "bufsize=1000");
    // A flags-type value with a sign adds to the earlier one.
    EXPECT_EQ(dict_text(in.format_opts), "probesize=5000 fflags=+genpts+igndts");
    // The scaler flags came after -i, so the input must not see them.
    EXPECT_EQ(dict_text(in.sws_dict), "");
    EXPECT_EQ(dict_text(out.sws_dict), "sws_flags=bicubic");
    EXPECT_EQ(dict_text(out.swr_opts), "resampler=swr");
    EXPECT_EQ(dict_text(out.codec_opts), "");
    // Nothing stays behind in the collecting dictionaries.
    EXPECT_EQ(codec_opts, nullptr);
    // These dictionaries are shared by the whole process, so an entry left here would turn up in
    // the groups of the next split.
    EXPECT_EQ(format_opts, nullptr);
    EXPECT_TRUE(log.contains(" matched as AVOption 'bufsize' with argument '1000'.\n"));
}

TEST(SplitLibraryOptions, MediaLetterPrefixAndBothLayers) {
    LogCapture log;
    // "strict" is known to the codec and the format layer.
    Argv a({"-strict", "experimental", "-i", "in.wma", "out.wav"});
    SplitOwner s;
    // -vbufsize is taken by the codec layer as bufsize with a media letter.
    Argv b({"-vbufsize", "7", "-i", "in.wma", "out.wav"});
    ASSERT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), 0);
    const ArgGroup& in = s->groups[GROUP_INFILE].groups[0];
    EXPECT_EQ(dict_text(in.codec_opts), "strict=experimental");
    EXPECT_EQ(dict_text(in.format_opts), "strict=experimental");
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "Routing option strict to both codec and muxer layer\n"));

    SplitOwner s2;
    ASSERT_EQ(split_command_line(s2.get(), b.argc(), b.argv(), table(), corvel_group_kinds, 3), 0);
    // The key is stored with its letter. It is matched to a stream later, as
    // codec_options_for_stream does when it turns abufsize into bufsize for audio.
    EXPECT_EQ(dict_text(s2->groups[GROUP_INFILE].groups[0].codec_opts), "vbufsize=7");
}

// Calls the router directly, without a split. An unknown key and a refused one give different
// codes: srch is a known scaler key that may not be set this way, hence EINVAL and not the
// not-found error.
TEST(SplitLibraryOptions, RouteReportsUnknownKeys) {
    LogCapture log;
    EXPECT_EQ(route_library_option("certainly_not_an_option", "1"), AVERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(route_library_option("srch", "10"), AVERROR(EINVAL));
    // No group takes over the shared dictionaries here, so they are cleared by hand for the tests
    // that follow.
    release_library_option_dicts();
}

// apply_group: group kind checks and the order of storing.
struct ApplyCase {
    const char* name;
    std::vector<std::string> args;
    int kind;  // group kind that is applied (first group of it)
    int ret;
    const char* message;  // error text, or null
};

class ApplyGroup : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyGroup, ChecksTheGroupKind) {
    const ApplyCase& c = GetParam();
    LogCapture log;
    Argv a(c.args);
    SplitOwner s;
    // The split must succeed even for an option of the wrong direction: it files the option with
    // the next group, and the mismatch comes out in apply_group.
    ASSERT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), 0);
    // Each row's arguments must produce at least one group of the chosen kind, since the first one
    // is taken unchecked.
    ArgGroup* g = &s->groups[c.kind].groups[0];
    FileOptionsOwner o(g);
    EXPECT_EQ(apply_group(o.get(), g, table()), c.ret);
    if (c.message) {
        EXPECT_TRUE(log.has(AV_LOG_ERROR, c.message)) << log.text();
    }
}

// The position of an option decides whom it is applied to. -itsoffset stands after in.wma and
// before out.wav, so it lands on the output and is refused, and the message names that file. In
// the last row -t is given once for each direction, and both are valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyGroup,
    ::testing::Values(
        ApplyCase{"input_option_on_an_output",
                  {"-i", "in.wma", "-itsoffset", "1", "out.wav"},
                  GROUP_OUTFILE,
                  AVERROR(EINVAL),
                  "Option itsoffset (set the input ts offset) cannot be applied to output url "
                  "out.wav -- you are trying to apply an input option to an output file or vice "
                  "versa. Move this option before the file it belongs to.\n"},
        ApplyCase{"output_option_on_an_input",
                  {"-shortest", "-i", "in.wma", "out.wav"},
                  GROUP_INFILE,
                  AVERROR(EINVAL),
                  "Option shortest (finish encoding within shortest input) cannot be applied to "
                  "input url in.wma -- you are trying to apply an input option to an output file "
                  "or vice versa. Move this option before the file it belongs to.\n"},
        ApplyCase{"output_option_on_a_decoder",
                  {"-i", "x", "-shortest", "-dec", "0:0", "o"},
                  GROUP_DECODER,
                  AVERROR(EINVAL),
                  "Option shortest (finish encoding within shortest input) cannot be applied to "
                  "loopback decoder 0:0 -- you are trying to apply an input option to an output "
                  "file or vice versa. Move this option before the file it belongs to.\n"},
        ApplyCase{"codec_on_a_decoder", {"-i", "x", "-c", "pcm_s16le", "-dec", "0:0", "o"}, GROUP_DECODER, 0, nullptr},
        ApplyCase{
            "options_of_both_directions", {"-t", "3", "-i", "in.wma", "-t", "2", "o.wav"}, GROUP_OUTFILE, 0, nullptr}),
    [](const ::testing::TestParamInfo<ApplyCase>& i) { return std::string(i.param.name); });

// The split does not look at values, so x passes it as the argument of -ar and fails when
// apply_group converts it to a number. -ac 2 is valid but comes later in the group, so its list
// must stay empty.
TEST(ApplyGroupOrder, StopsAtTheFirstError) {
    LogCapture log;
    Argv a({"-i", "in.wma", "-ar", "x", "-ac", "2", "out.wav"});
    SplitOwner s;
    ASSERT_EQ(split_command_line(s.get(), a.argc(), a.argv(), table(), corvel_group_kinds, 3), 0);
    ArgGroup* g = &s->groups[GROUP_OUTFILE].groups[0];
    FileOptionsOwner o(g);
    EXPECT_EQ(apply_group(o.get(), g, table()), AVERROR(EINVAL));
    EXPECT_EQ(o->ar.nb_opt, 0);  // the failed value left no element behind
    EXPECT_EQ(o->ac.nb_opt, 0);  // and nothing after it was applied
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Expected number for ar but found: x\n"));
}

// Lookups in the option table (its records are checked in cmd_table_test.cpp).
TEST(OptionTable, LookupMatchesWholeNamesOnly) {
    // A name ends at the first colon and a leading slash is skipped, so codec:a:0 finds codec. An
    // unknown name gives the record that ends the table, whose name is null, and not a null
    // pointer; that is why name can be read without a check. s and ss must not be taken for each
    // other.
    const CmdOption* t = table();
    EXPECT_STREQ(lookup_option(t, "codec:a:0")->name, "codec");
    EXPECT_STREQ(lookup_option(t, "/filter_complex")->name, "filter_complex");
    EXPECT_EQ(lookup_option(t, "codecs_x")->name, nullptr);
    EXPECT_STREQ(lookup_option(t, "s")->name, "s");
    EXPECT_STREQ(lookup_option(t, "ss")->name, "ss");
    EXPECT_EQ(lookup_option(t, "")->name, nullptr);
}

using OptionTableDeath = ::testing::Test;

// Each table holds one faulty record and the empty one that ends it. The first is per-file but
// names no kind of file, the second is a handler marked as stored in the record, and the third is
// an integer that also carries the takes-an-argument flag.
TEST(OptionTableDeath, BrokenInvariantsAbort) {
    static const CmdOption per_file_without_kind[] = {{"x", OPT_TYPE_BOOLEAN, OPTF_PER_FILE, {}, "x", nullptr, {}}, {}};
    static const CmdOption handler_in_record[] = {{"x", OPT_TYPE_FUNC, OPTF_IN_RECORD, {}, "x", nullptr, {}}, {}};
    static const CmdOption value_takes_arg[] = {{"x", OPT_TYPE_INTEGER, OPTF_TAKES_ARG, {}, "x", nullptr, {}}, {}};
    // EXPECT_DEATH runs the call in a child process and matches its error output, so the abort
    // does not end the test program.
    EXPECT_DEATH(check_option_table(per_file_without_kind), "Assertion .* failed at");
    EXPECT_DEATH(check_option_table(handler_in_record), "Assertion .* failed at");
    EXPECT_DEATH(check_option_table(value_takes_arg), "Assertion .* failed at");
}

}  // namespace
