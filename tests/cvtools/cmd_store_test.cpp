// Storing option values: types, lists keyed by specifier, the "/" file
// prefix, the forwarding handlers, the value lookups and the pre-scan
// helpers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd_argv.h"
#include "cmd_log_capture.h"
#include "cmd_media.h"
#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/opt_common.h"
#include "harness/harness.h"

using cmdtest::Argv;
using cmdtest::LogCapture;

namespace {

const CmdOption* table() { return corvel_option_table(); }

// Restores the settings a test may change through global options.
struct SettingsGuard {
    // The member initialisers read the globals at construction, so a guard must exist before
    // anything parses an option. Whatever the globals held then, not their built-in defaults, is
    // what comes back.
    int stdin_saved = stdin_interaction;
    int overwrite_saved = file_overwrite;
    int stats_saved = print_stats;
    ~SettingsGuard() {
        stdin_interaction = stdin_saved;
        file_overwrite = overwrite_saved;
        print_stats = stats_saved;
        // Runs after the three integers are put back, so settings held in other globals, such as a
        // file name, are not carried into the next test.
        release_global_settings();
    }
};

// One command line split and applied: the global group to a GlobalOptions
// record, then the first group of `kind` (when kind >= 0) to a FileOptions.
struct Applied {
    // Member order matters here. Members are destroyed in reverse, so the file record goes before
    // the split that holds the ArgGroup it points to, and the guard restores the settings last.
    SettingsGuard settings;
    LogCapture log;
    Argv argv;
    SplitOwner split;
    GlobalOptions go{};
    std::unique_ptr<FileOptionsOwner> file;
    // Holds the result of the last step that ran: the split, the global group or the file group.
    // Tests check it before they use o(), since a failure in the first two steps leaves `file`
    // null.
    int ret = 0;

    // Builds the whole state in the constructor and stops at the first negative result. The
    // strings are moved into `argv` before the split, because the split works on that array.
    Applied(std::vector<std::string> args, int kind) : argv(std::move(args)) {
        ret = split_command_line(split.get(), argv.argc(), argv.argv(), table(), corvel_group_kinds, 3);
        if (ret < 0)
            return;
        // Global options come first, as on a real command line, so an error in one of them is
        // reported before any file option is looked at. With kind -1 this is the last step.
        ret = apply_group(&go, &split->global_opts, table());
        if (ret < 0 || kind < 0)
            return;
        // Takes the first group of the kind without checking that there is one, so the arguments
        // must name at least one such file, for instance a trailing "out.wav" for GROUP_OUTFILE.
        ArgGroup* g = &split->groups[kind].groups[0];
        // The record is created before its group is applied and stays in `file` when applying
        // fails, so values stored before the error are still owned and released.
        file = std::make_unique<FileOptionsOwner>(g);
        ret = apply_group(file->get(), g, table());
    }
    // The body runs before any member is destroyed, so the global record is released while the
    // split and the argument strings still exist.
    ~Applied() { global_options_release(&go); }
    // Dereferences twice, first the unique_ptr and then the owner. Valid only when a kind of 0 or
    // more was given and the split and the global group succeeded.
    const FileOptions& o() const { return **file; }
    const ArgGroup& group(int kind) const { return split->groups[kind].groups[0]; }
};

// Writes the entries as "key=value" pairs separated by single spaces, in the dictionary's own
// order; an empty or null dictionary gives an empty string.
std::string dict_text(const AVDictionary* d) {
    std::string out;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back continues after it. This is the usual way to walk an AVDictionary.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        out += std::string(out.empty() ? "" : " ") + e->key + "=" + e->value;
    return out;
}

// Returns the path even when the file could not be opened; the test then fails later, when the
// option tries to read it. Binary mode keeps the newlines exactly as given, which matters because
// the tests compare the full content.
std::string write_file(const std::string& name, const std::string& content) {
    std::string path = th::scratch_dir("cmd_store") + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    return path;
}

TEST(StoreValues, TypesAndUnits) {
    {
        Applied a({"-ss", "1.5", "-t", "00:01:02.5", "-readrate", "1.5", "-itsscale", "0.5", "-f", "asf", "-f", "wav",
                   "-i", "in.wma", "out.wav"},
                  GROUP_INFILE);
        ASSERT_EQ(a.ret, 0) << a.log.text();
        // Times are stored in microseconds: 1.5 s becomes 1500000, and below 00:01:02.5 is 62.5 s
        // and becomes 62500000.
        EXPECT_EQ(a.o().ss, 1500000);
        EXPECT_EQ(a.o().t, 62500000);
        EXPECT_FLOAT_EQ(a.o().readrate, 1.5f);
        // Unlike -ss or -f, which fill a plain field, -itsscale goes to a list keyed by specifier,
        // so its value is read through nb_opt, opt and the type that selects the union member.
        ASSERT_EQ(a.o().itsscale.nb_opt, 1);
        EXPECT_DOUBLE_EQ(a.o().itsscale.opt[0].u.dbl, 0.5);
        EXPECT_EQ(a.o().itsscale.type, OPT_TYPE_FLOAT64);
        EXPECT_STREQ(a.o().f, "wav");  // the later value replaces the earlier one
    }
    {
        // Options belong to the file name that follows them, so everything after "in.wma" lands in
        // the output group. The numbers cover an SI suffix (44.1k is 44100, 2k is 2000) and
        // hexadecimal (0x10 is 16).
        Applied a({"-i", "in.wma", "-ar", "44.1k", "-ar:a:0", "0x10", "-fs", "2k", "-frames", "7", "out.wav"},
                  GROUP_OUTFILE);
        ASSERT_EQ(a.ret, 0) << a.log.text();
        ASSERT_EQ(a.o().ar.nb_opt, 2);
        EXPECT_EQ(a.o().ar.type, OPT_TYPE_INTEGER);
        EXPECT_EQ(a.o().ar.opt[0].u.i, 44100);
        // An option without a suffix stores an empty string as specifier, not a null pointer, so
        // it can be compared and printed like the others.
        EXPECT_STREQ(a.o().ar.opt[0].specifier, "");
        EXPECT_EQ(a.o().ar.opt[1].u.i, 16);
        EXPECT_STREQ(a.o().ar.opt[1].specifier, "a:0");
        // The specifier is kept twice: as text and parsed. "a:0" becomes media type audio with
        // index 0, and the parsed form is there without reading the text again.
        EXPECT_EQ(a.o().ar.opt[1].stream_spec.media_type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(a.o().ar.opt[1].stream_spec.idx, 0);
        EXPECT_STREQ(a.o().ar.opt_canon->name, "ar");
        EXPECT_EQ(a.o().fs, 2000);
        ASSERT_EQ(a.o().frames.nb_opt, 1);
        EXPECT_EQ(a.o().frames.type, OPT_TYPE_INTEGER64);
        EXPECT_EQ(a.o().frames.opt[0].u.i64, 7);
    }
}

TEST(StoreValues, DefaultsOfAnEmptyGroup) {
    Applied a({"out.wav"}, GROUP_OUTFILE);
    ASSERT_EQ(a.ret, 0);
    const FileOptions& o = a.o();
    // The record points back to the group inside the split rather than to a copy, which is why the
    // split has to outlive it.
    EXPECT_EQ(o.group, &a.group(GROUP_OUTFILE));
    // INT64_MIN marks a start time that was not given, since 0 is a valid start. The end limits
    // use INT64_MAX instead, so an unset limit compares as larger than any real one.
    EXPECT_EQ(o.ss, INT64_MIN);
    EXPECT_EQ(o.sseof, INT64_MIN);
    EXPECT_EQ(o.t, INT64_MAX);
    EXPECT_EQ(o.to, INT64_MAX);
    EXPECT_EQ(o.fs, INT64_MAX);
    EXPECT_EQ(o.accurate_seek, 1);
    EXPECT_EQ(o.find_stream_info, 1);
    EXPECT_EQ(o.isync, -1);
    EXPECT_EQ(o.map_chapters, INT_MAX);
    EXPECT_FLOAT_EQ(o.muxdelay, 0.7f);
    EXPECT_FLOAT_EQ(o.shortest_buf_duration, 10.0f);
    EXPECT_EQ(o.codec.nb_opt, 0);
    EXPECT_EQ(o.nb_stream_maps, 0);
}

struct StoreErrorCase {
    const char* name;
    std::vector<std::string> args;
    // Group kind whose first group is applied, or -1 when the error already comes from a global
    // option and no file record is needed.
    int kind;
    int ret;
    int level;
    // Full text including the newline. The upper bound in the int64 case ends in 808, not 807,
    // because INT64_MAX has no exact double and rounds up to 2^63 before it is printed.
    const char* message;
};

class StoreErrors : public ::testing::TestWithParam<StoreErrorCase> {};

TEST_P(StoreErrors, ReportTheValue) {
    const StoreErrorCase& c = GetParam();
    // The constructor does the parsing, so an error shows up as a.ret and in a.log. The test does
    // not touch o(), because some cases fail before a file record exists.
    Applied a(c.args, c.kind);
    EXPECT_EQ(a.ret, c.ret);
    EXPECT_TRUE(a.log.has(c.level, c.message)) << a.log.text(AV_LOG_DEBUG);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreErrors,
    ::testing::Values(StoreErrorCase{"int_not_integral",
                                     {"-ar", "1.5", "out.wav"},
                                     GROUP_OUTFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "Expected int64 for ar but found 1.5\n"},
                      StoreErrorCase{"int_with_garbage",
                                     {"-ac", "2x", "out.wav"},
                                     GROUP_OUTFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "Expected number for ac but found: 2x\n"},
                      StoreErrorCase{"int_empty",
                                     {"-ac", "", "out.wav"},
                                     GROUP_OUTFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "Expected number for ac but found: \n"},
                      StoreErrorCase{"int_out_of_range",
                                     {"-isync", "3000000000", "-i", "x"},
                                     GROUP_INFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "The value for isync was 3000000000 which is not within -2147483648.000000 "
                                     "- 2147483647.000000\n"},
                      StoreErrorCase{"int64_out_of_range",
                                     {"-fs", "1e30", "out.wav"},
                                     GROUP_OUTFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "The value for fs was 1e30 which is not within -9223372036854775808.000000 "
                                     "- 9223372036854775808.000000\n"},
                      StoreErrorCase{"bad_duration",
                                     {"-ss", "abc", "-i", "x"},
                                     GROUP_INFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_ERROR,
                                     "Invalid duration for option ss: abc\n"},
                      StoreErrorCase{"bad_stream_specifier",
                                     {"-c:a:0x", "pcm_s16le", "out.wav"},
                                     GROUP_OUTFILE,
                                     AVERROR(EINVAL),
                                     AV_LOG_ERROR,
                                     "Trailing garbage at the end of a stream specifier: x\n"},
                      StoreErrorCase{"file_prefix_on_a_flag",
                                     {"-/y", "somefile", "out.wav"},
                                     -1,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "Requested to load an argument from file for an option 'y' which does not "
                                     "take an argument\n"},
                      StoreErrorCase{"file_prefix_missing_file",
                                     {"-/print_graphs_file", "/nonexistent/graph.txt"},
                                     -1,
                                     AVERROR(EINVAL),
                                     AV_LOG_FATAL,
                                     "Error reading the value for option 'print_graphs_file' from file: "
                                     "/nonexistent/graph.txt\n"}),
    [](const ::testing::TestParamInfo<StoreErrorCase>& i) { return std::string(i.param.name); });

// parse_number_arg on its own: each check with its message, in order.
TEST(StoreValues, NumberChecks) {
    // The option name is "n" in each call, so the expected messages can be written out in full.
    // The type sets both the integrality check and its wording: 2.5 gives "Expected int" for
    // INTEGER, "Expected int64" for INTEGER64, and is accepted for FLOAT64.
    struct Case {
        const char* text;
        CmdOptionType type;
        // Both bounds are inclusive for the check, and are printed with six decimals, so 10
        // appears as 10.000000 in the range message.
        double min, max;
        double value;         // when accepted
        const char* message;  // fatal message, or null when accepted
    } cases[] = {
        {"2k", OPT_TYPE_INTEGER, 0, 1e6, 2000, nullptr},
        {"1Ki", OPT_TYPE_INTEGER64, 0, 1e6, 1024, nullptr},
        {"0x10", OPT_TYPE_INTEGER, 0, 100, 16, nullptr},
        {"-0.25", OPT_TYPE_FLOAT64, -1, 1, -0.25, nullptr},
        {"3x", OPT_TYPE_INTEGER, 0, 10, 0, "Expected number for n but found: 3x\n"},
        {"11", OPT_TYPE_FLOAT32, 0, 10, 0, "The value for n was 11 which is not within 0.000000 - 10.000000\n"},
        // The range is checked before integrality.
        {"10.5", OPT_TYPE_INTEGER, 0, 10, 0, "The value for n was 10.5 which is not within 0.000000 - 10.000000\n"},
        {"2.5", OPT_TYPE_INTEGER, 0, 10, 0, "Expected int for n but found 2.5\n"},
        {"2.5", OPT_TYPE_INTEGER64, 0, 10, 0, "Expected int64 for n but found 2.5\n"},
        {"2.5", OPT_TYPE_FLOAT64, 0, 10, 2.5, nullptr},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so a message left by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        // -1 is a marker that no accepted case produces. If it is still there after an error,
        // parse_number_arg left the caller's variable alone.
        double d = -1;
        int ret = parse_number_arg("n", c.text, c.type, c.min, c.max, &d);
        if (c.message) {
            EXPECT_EQ(ret, AVERROR(EINVAL)) << c.text;
            EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << c.text << ": " << log.text();
            EXPECT_EQ(d, -1) << c.text;
        } else {
            EXPECT_EQ(ret, 0) << c.text;
            EXPECT_DOUBLE_EQ(d, c.value) << c.text;
        }
    }
}

// Values at the edge of what the stored type holds end up as its largest
// value (or infinity) instead of an undefined conversion.
TEST(StoreValues, ValuesAtTheLimits) {
    {
        // The text parses to a double of 2^63, equal to the rounded upper bound, so it passes the
        // range check. That value is one above INT64_MAX and a plain cast would be undefined,
        // hence the clamp expected here.
        Applied a({"-fs", "9223372036854775807", "out.wav"}, GROUP_OUTFILE);
        ASSERT_EQ(a.ret, 0) << a.log.text();
        EXPECT_EQ(a.o().fs, INT64_MAX);
    }
    // 1e39 fits a double but is above FLT_MAX, about 3.4e38, so it turns into infinity in a float
    // field. The second value also shows that an argument starting with '-' is still taken as the
    // value of the option before it.
    Applied in({"-readrate", "1e39", "-readrate_catchup", "-1e39", "-i", "in.wma"}, GROUP_INFILE);
    ASSERT_EQ(in.ret, 0) << in.log.text();
    EXPECT_EQ(in.o().readrate, INFINITY);
    EXPECT_EQ(in.o().readrate_catchup, -INFINITY);
}

TEST(StoreValues, ValueFromFile) {
    // The text holds an inner line break, leading spaces and a final newline, so any trimming or
    // line-wise reading would show up in the comparisons.
    std::string path = write_file("graph.txt", "anull,\n  asetpts=PTS-STARTPTS\n");
    {
        // Covers one global setting and one per-file list with a specifier, so the '/' prefix is
        // exercised on both ways of storing a value.
        Applied a({"-/print_graphs_file", path, "-/metadata:s:a", path, "out.wav"}, GROUP_OUTFILE);
        ASSERT_EQ(a.ret, 0) << a.log.text();
        // Must be read while `a` is alive, because its guard calls release_global_settings() on
        // leaving the block.
        EXPECT_STREQ(print_graphs_file, "anull,\n  asetpts=PTS-STARTPTS\n");
        ASSERT_EQ(a.o().metadata.nb_opt, 1);
        EXPECT_STREQ(a.o().metadata.opt[0].specifier, "s:a");  // the '/' is not part of it
        EXPECT_STREQ(a.o().metadata.opt[0].u.str, "anull,\n  asetpts=PTS-STARTPTS\n");
    }
    {
        // The option is global, so no file name is needed and kind is -1. The graph text is then
        // found in the GlobalOptions record, not in a FileOptions.
        Applied a({"-/filter_complex", path}, -1);
        // ENOSYS is told apart from other errors so that a real failure is still reported. The
        // skip ends the test here, after the block above has already been checked.
        if (a.ret == AVERROR(ENOSYS))
            GTEST_SKIP() << "the -filter_complex handler is not built yet";
        ASSERT_EQ(a.ret, 0) << a.log.text();
        ASSERT_EQ(a.go.nb_filtergraphs, 1);
        EXPECT_STREQ(a.go.filtergraphs[0], "anull,\n  asetpts=PTS-STARTPTS\n");
    }
}

TEST(StoreValues, GlobalSettings) {
    {
        // The block ends the life of `a` before the last check, so that check sees the state after
        // the guard has run. It relies on stdin_interaction being 1 when the test starts.
        Applied a({"-nostdin", "-y", "-nostats"}, -1);
        ASSERT_EQ(a.ret, 0);
        EXPECT_EQ(stdin_interaction, 0);
        EXPECT_EQ(file_overwrite, 1);
        EXPECT_EQ(print_stats, 0);
    }
    EXPECT_EQ(stdin_interaction, 1);  // restored by the guard
}

// -c:a, -codec:a and -acodec fill the same list the same way.
TEST(StoreAliases, CodecSpellingsReachTheSameList) {
    for (const char* opt : {"-c:a", "-codec:a", "-acodec"}) {
        Applied a({"-i", "in.wma", opt, "pcm_s16le", "out.wav"}, GROUP_OUTFILE);
        ASSERT_EQ(a.ret, 0) << opt << a.log.text();
        const SpecValueList& l = a.o().codec;
        ASSERT_EQ(l.nb_opt, 1) << opt;
        // -acodec carries no suffix of its own, yet its entry has the specifier "a": the alias
        // supplies it, which makes its entry look the same as that of -c:a.
        EXPECT_STREQ(l.opt[0].specifier, "a") << opt;
        EXPECT_STREQ(l.opt[0].u.str, "pcm_s16le") << opt;
        EXPECT_EQ(l.opt[0].stream_spec.media_type, AVMEDIA_TYPE_AUDIO) << opt;
        EXPECT_EQ(l.type, OPT_TYPE_STRING);
        ASSERT_NE(l.opt_canon, nullptr);
        // The list remembers the canonical option, not the spelling used, so "codec" is expected
        // for all three. Messages about the list are built from that name.
        EXPECT_STREQ(l.opt_canon->name, "codec") << opt;
        // Looks up by media type letter. A type without an entry gives null, so callers must test
        // the result before using it as a string.
        EXPECT_STREQ(spec_value_for_type(&l, 'a'), "pcm_s16le");
        EXPECT_EQ(spec_value_for_type(&l, 'v'), nullptr);
    }
}

struct ForwardCase {
    std::vector<std::string> opts;  // placed before the output name
    // Picks the list the option should end up in. The lambdas must spell out the reference return
    // type: without it they would return a copy, and the reference handed on by std::function
    // would dangle.
    std::function<const SpecValueList&(const FileOptions&)> list;
    const char* specifier;
    std::string value;    // as text
    const char* warning;  // expected warning, or null for none
};

// Reads the union member that the list's type names; any other member would be the wrong one.
// std::to_string prints a double with six decimals, so a stored 4 compares as "4.000000". A type
// not listed gives "?" and so fails the comparison.
std::string value_text(const SpecValueList& l, int i) {
    switch (l.type) {
    case OPT_TYPE_STRING: return l.opt[i].u.str;
    case OPT_TYPE_INTEGER: return std::to_string(l.opt[i].u.i);
    case OPT_TYPE_INTEGER64: return std::to_string(l.opt[i].u.i64);
    case OPT_TYPE_FLOAT64: return std::to_string(l.opt[i].u.dbl);
    default: return "?";
    }
}

TEST(StoreAliases, ForwardingHandlers) {
    // The table pairs each spelling with the specifier it must produce. Plain -qscale falls back
    // to "v" with a warning, while -qscale:a and -q:a:0 keep their own suffix and give none.
    const ForwardCase cases[] = {
        {{"-vcodec", "x"}, [](const FileOptions& o) -> const SpecValueList& { return o.codec; }, "v", "x", nullptr},
        {{"-scodec", "x"}, [](const FileOptions& o) -> const SpecValueList& { return o.codec; }, "s", "x", nullptr},
        {{"-dcodec", "x"}, [](const FileOptions& o) -> const SpecValueList& { return o.codec; }, "d", "x", nullptr},
        {{"-vframes", "10"}, [](const FileOptions& o) -> const SpecValueList& { return o.frames; }, "v", "10", nullptr},
        {{"-aframes", "11"}, [](const FileOptions& o) -> const SpecValueList& { return o.frames; }, "a", "11", nullptr},
        {{"-dframes", "12"}, [](const FileOptions& o) -> const SpecValueList& { return o.frames; }, "d", "12", nullptr},
        {{"-vf", "null"}, [](const FileOptions& o) -> const SpecValueList& { return o.filter; }, "v", "null", nullptr},
        {{"-af", "anull"},
         [](const FileOptions& o) -> const SpecValueList& { return o.filter; },
         "a",
         "anull",
         nullptr},
        {{"-aq", "4"}, [](const FileOptions& o) -> const SpecValueList& { return o.qscale; }, "a", "4.000000", nullptr},
        {{"-vtag", "xvid"}, [](const FileOptions& o) -> const SpecValueList& { return o.tag; }, "v", "xvid", nullptr},
        {{"-atag", "0x0001"},
         [](const FileOptions& o) -> const SpecValueList& { return o.tag; },
         "a",
         "0x0001",
         nullptr},
        {{"-stag", "t"}, [](const FileOptions& o) -> const SpecValueList& { return o.tag; }, "s", "t", nullptr},
        // A suffix of a forwarding option's own key is ignored.
        {{"-vtag:0", "xvid"}, [](const FileOptions& o) -> const SpecValueList& { return o.tag; }, "v", "xvid", nullptr},
        {{"-acodec:1", "x"}, [](const FileOptions& o) -> const SpecValueList& { return o.codec; }, "a", "x", nullptr},
        {{"-qscale", "3"},
         [](const FileOptions& o) -> const SpecValueList& { return o.qscale; },
         "v",
         "3.000000",
         "Please use -q:a or -q:v, -qscale is ambiguous\n"},
        {{"-qscale:a", "5"},
         [](const FileOptions& o) -> const SpecValueList& { return o.qscale; },
         "a",
         "5.000000",
         nullptr},
        {{"-q:a:0", "6"},
         [](const FileOptions& o) -> const SpecValueList& { return o.qscale; },
         "a:0",
         "6.000000",
         nullptr},
        {{"-ch_layout", "stereo"},
         [](const FileOptions& o) -> const SpecValueList& { return o.channel_layout; },
         "",
         "stereo",
         nullptr},
    };
    for (const ForwardCase& c : cases) {
        std::vector<std::string> args = c.opts;
        args.push_back("out.wav");
        Applied a(args, GROUP_OUTFILE);
        ASSERT_EQ(a.ret, 0) << c.opts[0] << a.log.text();
        // Refers into the record owned by `a`, so it may be used only within this iteration.
        const SpecValueList& l = c.list(a.o());
        // Exactly one entry is expected: a handler that stored the value under both its own name
        // and the target name would fail here.
        ASSERT_EQ(l.nb_opt, 1) << c.opts[0];
        EXPECT_STREQ(l.opt[0].specifier, c.specifier) << c.opts[0];
        EXPECT_EQ(value_text(l, 0), c.value) << c.opts[0];
        // Any warning counts, not just the expected one, so a forwarding option that starts to
        // warn is noticed even if the text is new.
        bool warned = a.log.text(AV_LOG_WARNING).size() > 0;
        if (c.warning)
            EXPECT_TRUE(a.log.has(AV_LOG_WARNING, c.warning)) << c.opts[0];
        else
            EXPECT_FALSE(warned) << c.opts[0] << ": " << a.log.text(AV_LOG_WARNING);
    }
}

TEST(StoreAliases, BitrateAndProfileGoToTheCodecDictionary) {
    struct Case {
        std::vector<std::string> opts;
        // The whole dictionary as dict_text prints it, so a stray extra entry fails too. The
        // stream type is part of the key: -ab 128k becomes "b:a=128k", and plain -b becomes
        // "b:v=128k" with a warning.
        const char* dict;
        const char* warning;
    } cases[] = {
        {{"-b", "128k"}, "b:v=128k", "Please use -b:a or -b:v, -b is ambiguous\n"},
        {{"-b:a", "128k"}, "b:a=128k", nullptr},
        {{"-ab", "128k"}, "b:a=128k", nullptr},
        {{"-profile", "main"}, "profile:v=main", "Please use -profile:a or -profile:v, -profile is ambiguous\n"},
        {{"-profile:a", "aac_low"}, "profile:a=aac_low", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.opts;
        args.push_back("out.wav");
        Applied a(args, GROUP_OUTFILE);
        ASSERT_EQ(a.ret, 0) << c.opts[0];
        // These options have no list in FileOptions; they are read from the codec_opts dictionary
        // of the ArgGroup, which belongs to the split.
        EXPECT_EQ(dict_text(a.group(GROUP_OUTFILE).codec_opts), c.dict) << c.opts[0];
        if (c.warning)
            EXPECT_TRUE(a.log.has(AV_LOG_WARNING, c.warning)) << c.opts[0];
        else
            EXPECT_EQ(a.log.text(AV_LOG_WARNING), "") << c.opts[0];
    }
}

TEST(StoreAliases, AttachCollectsNames) {
    Applied a({"-attach", "cover.png", "-attach", "notes.txt", "out.mkv"}, GROUP_OUTFILE);
    ASSERT_EQ(a.ret, 0);
    // Attachments form a plain array with a count, in command line order; a repeated -attach adds
    // a name where a repeated -f replaces one.
    ASSERT_EQ(a.o().nb_attachments, 2);
    EXPECT_STREQ(a.o().attachments[0], "cover.png");
    EXPECT_STREQ(a.o().attachments[1], "notes.txt");
}

// Lookups of per-stream values against a container with an audio stream 1.
class StreamLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        s_ = cmdtest::make_container(true);
        ASSERT_TRUE(s_);
        // Video is added first, so it gets index 0 and audio index 1. The expected messages say
        // "stream 1", so swapping these two calls breaks them.
        v_ = cmdtest::add_stream(s_.get(), {AVMEDIA_TYPE_VIDEO, 1, 0, nullptr, nullptr, true});
        a_ = cmdtest::add_stream(s_.get(), {AVMEDIA_TYPE_AUDIO, 2, 0, nullptr, nullptr, true});
        ASSERT_TRUE(v_ && a_);
    }
    // Owns the streams. The two raw pointers below are valid as long as this context is.
    cv::OutputFormatContextPtr s_;
    AVStream* v_ = nullptr;
    AVStream* a_ = nullptr;
};

TEST_F(StreamLookup, LaterValueWinsWithAWarning) {
    // Each of the three options matches the audio stream twice. For -ar the entry with a specifier
    // comes last, for -q the one without, so the results 16000 and 3 show that position decides,
    // not how specific the entry is.
    Applied a({"-c:a", "aac", "-c:a", "pcm_s16le", "-ar", "8000", "-ar:a", "16000", "-q:a", "2", "-q", "3", "out.wav"},
              GROUP_OUTFILE);
    ASSERT_EQ(a.ret, 0);
    // Drops what parsing logged, so the checks below see messages from the lookups alone.
    a.log.clear();

    const char* codec = nullptr;
    // The destination pointer must match the list's type: const char* for strings, int for -ar,
    // double for -q and int64_t for -frames.
    spec_value_for_stream(nullptr, &a.o().codec, s_.get(), a_, &codec);
    EXPECT_STREQ(codec, "pcm_s16le");
    EXPECT_TRUE(a.log.has(AV_LOG_WARNING,
                          "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for "
                          "stream 1, only the last option '-codec:a pcm_s16le' will be used.\n"))
        << a.log.text();

    int rate = 0;
    spec_value_for_stream(nullptr, &a.o().ar, s_.get(), a_, &rate);
    EXPECT_EQ(rate, 16000);
    EXPECT_TRUE(a.log.has(AV_LOG_WARNING,
                          "Multiple -ar options specified for stream 1, only the last option "
                          "'-ar:a 16000' will be used.\n"));

    double q = 0;
    spec_value_for_stream(nullptr, &a.o().qscale, s_.get(), a_, &q);
    // The value in the message is built from the canonical name plus the specifier, so the bare
    // "-q 3" is reported as '-qscale 3.000000'.
    EXPECT_DOUBLE_EQ(q, 3.0);
    EXPECT_TRUE(a.log.has(AV_LOG_WARNING,
                          "Multiple -qscale/-q options specified for stream 1, only the last option "
                          "'-qscale 3.000000' will be used.\n"));

    // One match: no warning; no match: the destination keeps its value.
    a.log.clear();
    // A value no entry holds, so the 8000 below must come from the lookup. Of the two -ar entries
    // only the one without a specifier matches video, hence no warning.
    rate = -5;
    spec_value_for_stream(nullptr, &a.o().ar, s_.get(), v_, &rate);
    EXPECT_EQ(rate, 8000);
    // Both codec entries carry the specifier "a", so nothing matches the video stream. Callers can
    // therefore put their default in the variable before the lookup.
    codec = "keep";
    spec_value_for_stream(nullptr, &a.o().codec, s_.get(), v_, &codec);
    EXPECT_STREQ(codec, "keep");
    int64_t frames = 42;
    spec_value_for_stream(nullptr, &a.o().frames, s_.get(), a_, &frames);  // empty list
    EXPECT_EQ(frames, 42);
    EXPECT_EQ(a.log.text(AV_LOG_WARNING), "");
}

TEST(ParseSingleOption, LooksUpAndReportsConsumption) {
    // Needed because the calls below change stdin_interaction and file_overwrite directly, without
    // an Applied to restore them.
    SettingsGuard guard;
    LogCapture log;
    FileOptionsOwner o(nullptr);
    // The result is the number of extra arguments used up: 1 when the value was consumed, 0 for a
    // flag. A caller walking argv adds it to its position; negative values are errors.
    EXPECT_EQ(parse_single_option(o.get(), "ar", "8000", table()), 1);
    // Global options do not write to the option record, so null is accepted for it here. The "no"
    // prefix is resolved in the lookup and stores 0.
    EXPECT_EQ(parse_single_option(nullptr, "nostdin", nullptr, table()), 0);
    EXPECT_EQ(stdin_interaction, 0);
    EXPECT_EQ(parse_single_option(nullptr, "y", nullptr, table()), 0);
    EXPECT_EQ(file_overwrite, 1);
    EXPECT_EQ(parse_single_option(o.get(), "zzz", "1", table()), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unrecognized option 'zzz'\n"));
    // A null argument stands for the end of the command line. An option that needs a value reports
    // this instead of storing anything.
    EXPECT_EQ(parse_single_option(o.get(), "ss", nullptr, table()), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Missing argument for option 'ss'\n"));
    // Still one entry after the failed calls, the one stored by the first.
    ASSERT_EQ(o->ar.nb_opt, 1);
    EXPECT_EQ(o->ar.opt[0].u.i, 8000);
}

// Handlers and the exit flag, with a table of test handlers.
int g_handler_calls = 0;
int handler_ok(void*, const char*, const char*) {
    g_handler_calls++;
    return 0;
}
int handler_fails(void*, const char*, const char*) { return AVERROR(EIO); }
int handler_exits(void*, const char*, const char*) { return AVERROR_EXIT; }

// A small table in the same layout as the real one, closed by an empty entry that marks its end.
// The entry named init_hw_device must keep that name, as the expected logging depends on it.
const CmdOption test_table[] = {
    {"info", OPT_TYPE_FUNC, OPTF_EXIT, {.func_arg = handler_ok}, "info", nullptr, {}},
    {"broken", OPT_TYPE_FUNC, OPTF_TAKES_ARG, {.func_arg = handler_fails}, "broken", nullptr, {}},
    {"init_hw_device", OPT_TYPE_FUNC, OPTF_TAKES_ARG, {.func_arg = handler_exits}, "hw", nullptr, {}},
    {},
};

TEST(StoreHandlers, ExitFlagAndHandlerErrors) {
    LogCapture log;
    g_handler_calls = 0;
    // The handler succeeds with 0, but OPTF_EXIT turns that into AVERROR_EXIT so that the caller
    // stops. The count shows the handler really ran first.
    EXPECT_EQ(store_option_value(nullptr, &test_table[0], "info", nullptr, test_table), AVERROR_EXIT);
    EXPECT_EQ(g_handler_calls, 1);

    // The handler's own error code is passed on unchanged, and the log adds the option, the value
    // and the error text.
    EXPECT_EQ(store_option_value(nullptr, &test_table[1], "broken", "v", test_table), AVERROR(EIO));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Failed to set value 'v' for option 'broken': Input/output error\n"));

    // Without this the error from the "broken" entry would still be captured and the next check
    // for an empty log would fail.
    log.clear();
    EXPECT_EQ(store_option_value(nullptr, &test_table[2], "init_hw_device", "list", test_table), AVERROR_EXIT);
    EXPECT_EQ(log.text(AV_LOG_ERROR), "");  // listing the devices is no failure
    // Same handler and same return code as with "list", but now an error is logged. The quiet exit
    // thus depends on the value as well as on the option name.
    EXPECT_EQ(store_option_value(nullptr, &test_table[2], "init_hw_device", "vaapi", test_table), AVERROR_EXIT);
    EXPECT_NE(log.text(AV_LOG_ERROR), "");
}

TEST(StoreValues, ReleaseFreesEverything) {
    // Run under the address sanitizer this shows leaks of any owned field.
    Applied a({"-c:a",
               "x",
               "-metadata",
               "a=b",
               "-metadata:s:a",
               "c=d",
               "-filter:a",
               "anull",
               "-attach",
               "f",
               "-f",
               "wav",
               "-disposition:a",
               "default",
               "-pre",
               "p",
               "-frames",
               "3",
               "-itsoffset",
               "1",
               "-i",
               "in",
               "-c",
               "y",
               "-autorotate:v",
               "0",
               "out.wav"},
              GROUP_OUTFILE);
    // Only the output group is applied, so what precedes "-i" is split but not stored. "-c y" is
    // stored before -autorotate fails, which leaves a partly filled record for the destructor to
    // release.
    ASSERT_EQ(a.ret, AVERROR(EINVAL));  // -autorotate is an input option: fails half-way
    Applied b({"-c:a", "x", "-metadata", "a=b", "-metadata:s:a", "c=d", "-filter:a", "anull", "-attach", "f", "-f",
               "wav", "-disposition:a", "default", "-pre", "p", "-frames", "3", "out.wav"},
              GROUP_OUTFILE);
    ASSERT_EQ(b.ret, 0);
    // A reference to the record inside b.file, so the explicit release below works on the same
    // object the owner still holds.
    FileOptions& o = **b.file;
    file_options_release(&o);
    // Release has to reset the counts and pointers as well as free the memory; the second call
    // depends on that, since stale pointers would be freed twice.
    EXPECT_EQ(o.codec.nb_opt, 0);
    EXPECT_EQ(o.f, nullptr);
    EXPECT_EQ(o.attachments, nullptr);
    file_options_release(&o);  // a second release is harmless
}

// find_option_position: the pre-scan's lookup.
TEST(PreScan, FindOptionPosition) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
        // Index in argv, where 0 is the program name, so 0 can mean "not found". In {"x", "-",
        // "-y"} the plain word and the lone dash are passed over and -y is found at 3.
        int pos;
    } cases[] = {
        {{"-loglevel", "debug", "-i", "x"}, "loglevel", 1},
        {{"-i", "x", "-v", "error"}, "v", 3},
        {{"-nohide_banner"}, "hide_banner", 1},
        {{"-ss", "-hide_banner", "-hide_banner"}, "hide_banner", 3},  // -ss takes the next one
        {{"-foo", "-report", "-report"}, "report", 3},                // unknown: next one skipped
        {{"-report"}, "report", 1},
        {{"x", "-", "-y"}, "y", 3},
        {{"-y"}, "report", 0},
        {{"-nosuch"}, "nosuch", 1},  // unknown, but its text is the name asked for
    };
    for (const Case& c : cases) {
        // Argv puts the program name in front of the arguments, so the first argument of a case is
        // at index 1.
        Argv a(c.args);
        EXPECT_EQ(find_option_position(a.argc(), a.argv(), table(), c.name), c.pos) << c.args[0] << " " << c.name;
    }
}

TEST(PreScan, QuotedCommandLine) {
    // An argument made up of letters, digits and + , - . / : @ _ is written bare; an empty one or
    // one with another character is quoted. Inside quotes, the double quote, backslash, $ and
    // backtick get a backslash, while control bytes, 0x7f and non-ASCII bytes become \xHH, one per
    // byte: the two bytes of a UTF-8 letter give \xc3\xa9.
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{"-i", "in.wma", "out.wav"}, "corvel -i in.wma out.wav"},
        {{"a b"}, "corvel \"a b\""},
        {{"say \"hi\""}, "corvel \"say \\\"hi\\\"\""},
        {{"$HOME", "a\\b", "`x`"}, "corvel \"\\$HOME\" \"a\\\\b\" \"\\`x\\`\""},
        {{"tab\there"}, "corvel \"tab\\x09here\""},
        {{"caf\xc3\xa9"}, "corvel \"caf\\xc3\\xa9\""},
        {{"del\x7f"}, "corvel \"del\\x7f\""},
        {{"+,-./09:@AZ_az"}, "corvel +,-./09:@AZ_az"},
        {{"semi;colon", "a=b", "~"}, "corvel \"semi;colon\" \"a=b\" \"~\""},
        {{""}, "corvel \"\""},
    };
    for (const Case& c : cases) {
        Argv a(c.args);
        char* buf = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        write_quoted_command_line(f, a.argc(), a.argv());
        // Must come before the read: open_memstream sets the buffer and size reliably only after a
        // flush or close. The buffer then belongs to the test, which frees it.
        fclose(f);
        EXPECT_EQ(std::string(buf, size), std::string("Command line:\n") + c.expected + "\n");
        free(buf);
    }
}

TEST(PreScan, HideBannerSetting) {
    // Saved by hand because SettingsGuard does not cover hide_banner.
    int saved = hide_banner;
    hide_banner = 0;
    Argv a({"-nohide_banner"});
    prescan_command_line(a.argc(), a.argv(), table());
    // Finding the option is what counts here: the "no" spelling also matches in
    // find_option_position, and the setting becomes 1.
    EXPECT_EQ(hide_banner, 1);
    hide_banner = saved;
}

}  // namespace

namespace {

// The pre-scan applies the first -loglevel, else the first -v, before any
// splitting; an option argument that looks like -loglevel is not one.
TEST(PreScan, LogLevel) {
    struct Case {
        std::vector<std::string> args;
        // Level after the pre-scan. AV_LOG_INFO doubles as "unchanged", since the loop sets that
        // level before each case.
        int level;
    } cases[] = {
        {{"-v", "error", "-i", "x"}, AV_LOG_ERROR},
        {{"-v", "error", "-loglevel", "verbose"}, AV_LOG_VERBOSE},
        {{"-ss", "-loglevel", "debug"}, AV_LOG_INFO},  // "-loglevel" is the value of -ss
        {{"-loglevel"}, AV_LOG_INFO},                  // no argument: nothing applied
    };
    // Level and flags are process-wide in libavutil, so both are put back for the tests that run
    // later.
    int saved_level = av_log_get_level();
    int saved_flags = av_log_get_flags();
    for (const Case& c : cases) {
        // Resets the level in each round; otherwise a case that applies nothing would see the
        // level left by the case before it.
        av_log_set_level(AV_LOG_INFO);
        Argv a(c.args);
        prescan_command_line(a.argc(), a.argv(), table());
        EXPECT_EQ(av_log_get_level(), c.level) << c.args[0] << " " << c.args[1];
    }
    av_log_set_level(saved_level);
    av_log_set_flags(saved_flags);
}

}  // namespace
