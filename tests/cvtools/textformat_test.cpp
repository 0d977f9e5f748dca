// The structured text formatter: one small section tree through every text
// formatter against golden text, the registry's name matching, options and
// their errors, escapes, string validation, value formatting and the sinks.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "cvtools/textformat/avtextformat.h"
#include "harness/harness.h"
#include "harness/log_capture.h"

namespace {

// Most tests open a Printer, which joins a buffer writer and a context for a spec such as
// "json=c=1", send it section and value calls, and compare the string it filled. The constructor
// stores an error code instead of failing, so tests of bad options can inspect it, and the others
// must check ret before they use the context. print_tree() supplies the shared tree, while
// one_value() and unit_lines() wrap a single section around the values under test. LogCapture
// collects the messages, and the last tests drive the writers directly.
enum { S_ROOT, S_STREAMS, S_STREAM, S_TAGS, S_FORMAT };

// Ids match positions in the table, and each list of children is closed by -1. The tags section
// takes arbitrary keys, so it carries an item name for formats that need one element per field.
const TextSection sections[] = {
    {.id = S_ROOT, .name = "root", .flags = SECTION_WRAPPER, .children = {S_STREAMS, S_FORMAT, -1}},
    {.id = S_STREAMS, .name = "streams", .flags = SECTION_ARRAY, .children = {S_STREAM, -1}},
    {.id = S_STREAM, .name = "stream", .flags = 0, .children = {S_TAGS, -1}},
    {.id = S_TAGS,
     .name = "tags",
     .flags = SECTION_VARIABLE_FIELDS,
     .children = {-1},
     .item_name = "tag",
     .alt_name = "stream_tags"},
    {.id = S_FORMAT, .name = "format", .flags = 0, .children = {-1}},
};

std::string golden(const std::string& name) { return th::read_file(std::string(TF_GOLDEN_DIR) + "/" + name); }

// Opens a context of the named formatter ("name[=options]") into out.
struct Printer {
    // The order of these members matters: destruction runs backwards, so the context goes before
    // its writer and the writer before the string it points to.
    std::string out;
    TextWriterPtr writer;
    TextContextPtr tctx;
    // Holds the first error met, negative as in libav; tctx stays null in that case.
    int ret = 0;

    // The defaults give a plain run: -1 lets the formatter decide about optional values, units,
    // prefixes and clock times are off, and no hash is chosen.
    explicit Printer(const char* spec, int optional_mode = -1, int units = 0, int prefix = 0, int binary = 0,
                     int hms = 0, const char* hash = nullptr, const TextSection* table = sections,
                     int nb = static_cast<int>(std::size(sections))) {
        TextWriterContext* w = nullptr;
        ret = text_writer_open_buffer(&w, &out);
        writer.reset(w);
        if (ret < 0)
            return;
        // The full spec goes in, options included, since the lookup compares only the part before
        // '='.
        const TextFormatter* f = text_formatter_by_name(spec);
        if (!f) {
            // An unknown name is reported through ret like any other failure, without trying to
            // open a context.
            ret = AVERROR(EINVAL);
            return;
        }
        const char* eq = std::strchr(spec, '=');
        TextContext* t = nullptr;
        ret = text_context_open(&t, f, w, eq ? eq + 1 : nullptr, table, nb, nullptr, optional_mode, units, prefix,
                                binary, hms, 0, hash);
        // Runs after a failed open too. The tests of bad options rely on t still being null then.
        tctx.reset(t);
    }
};

// The first stream has a tags section and the second has none, so the golden text shows both
// shapes. The values hold a colon, a comma, a pipe and quotes, which are separators or special
// characters in one format or another. Footers close the innermost open section, so their order
// fixes the nesting.
void print_tree(TextContext* t) {
    text_section_header(t, nullptr, S_ROOT);
    text_section_header(t, nullptr, S_STREAMS);

    text_section_header(t, nullptr, S_STREAM);
    (void)text_print_integer(t, "index", 0, 0);
    (void)text_print_string(t, "codec_name", "pcm", 0);
    text_section_header(t, nullptr, S_TAGS);
    (void)text_print_string(t, "title", "a:b", 0);
    text_section_footer(t);
    text_section_footer(t);

    text_section_header(t, nullptr, S_STREAM);
    (void)text_print_integer(t, "index", 1, 0);
    (void)text_print_string(t, "codec_name", "x,y|\"z\"", 0);
    text_section_footer(t);

    text_section_footer(t);
    text_section_header(t, nullptr, S_FORMAT);
    (void)text_print_string(t, "filename", "in.wav", 0);
    (void)text_print_integer(t, "size", 1536, 0);
    text_section_footer(t);
    text_section_footer(t);
}

struct GoldenCase {
    const char* spec;
    const char* file;
};

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, TreeMatchesGoldenText) {
    Printer p(GetParam().spec);
    // ASSERT and not EXPECT, because the next line would use a null context after a failed open.
    ASSERT_EQ(p.ret, 0);
    print_tree(p.tctx.get());
    EXPECT_EQ(p.out, golden(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(
    Formatters, GoldenTest,
    ::testing::Values(GoldenCase{"default", "textformat_default.txt"}, GoldenCase{"compact", "textformat_compact.txt"},
                      GoldenCase{"csv", "textformat_csv.txt"}, GoldenCase{"flat", "textformat_flat.txt"},
                      GoldenCase{"ini", "textformat_ini.txt"}, GoldenCase{"json", "textformat_json.txt"},
                      GoldenCase{"json=c=1", "textformat_json_compact.txt"}, GoldenCase{"xml", "textformat_xml.txt"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) {
        std::string n = info.param.file;
        // Builds the test name from the file name: "textformat_" has 11 characters and ".txt" has
        // 4, 15 together, so "textformat_json_compact.txt" gives "json_compact". The spec would
        // not do, as a '=' is not allowed in a test name.
        n = n.substr(11, n.size() - 15);
        return n;
    });

// ---- Registry ---------------------------------------------------------------

TEST(TextFormatterByName, MatchesWholeNamesOnly) {
    const struct {
        const char* text;
        const char* want;  // null: no formatter
    } cases[] = {
        {"json", "json"},
        {"json=compact=1", "json"},
        {"jsonx", nullptr},
        {"js", nullptr},
        {"mermaid", "mermaid"},
        {"mermaidhtml", "mermaidhtml"},
        {"mermaidhtml=link_coloring=0", "mermaidhtml"},
        {"mermaid=link_coloring=0", "mermaid"},
        {"xml=", "xml"},
        {"", nullptr},
        {"=json", nullptr},
    };
    // The part before '=' must equal a name in full: "js" and "jsonx" find nothing, and
    // "mermaidhtml" must not stop at the shorter "mermaid", which comes first in the registry. An
    // empty name, as in "=json", matches nothing, while empty options, as in "xml=", are fine.
    for (const auto& c : cases) {
        const TextFormatter* f = text_formatter_by_name(c.text);
        if (!c.want)
            EXPECT_EQ(f, nullptr) << c.text;
        else
            EXPECT_TRUE(f && std::strcmp(f->name, c.want) == 0) << c.text;
    }
    std::vector<std::string> names;
    for (const TextFormatter* f : text_formatters()) names.emplace_back(f->name);
    // The comparison covers order as well as content, so a formatter that is added or moved needs
    // a change here.
    EXPECT_EQ(names, (std::vector<std::string>{"default", "compact", "csv", "flat", "ini", "json", "xml", "mermaid",
                                               "mermaidhtml"}));
}

// ---- Options and their errors -------------------------------------------------

TEST(TextContextOpen, OptionErrorsFailWithTheirMessages) {
    // The cases cover a separator that is too long, an unknown escape mode, an unknown option, an
    // option without a value, strict XML combined with units or prefixes, and a replacement string
    // that is itself invalid UTF-8. Both the short and the long option name for strict XML appear.
    const struct {
        const char* spec;
        int units;
        int prefix;
        const char* hash;
        const char* message;
    } cases[] = {
        {"compact=s=ab", 0, 0, nullptr, "Item separator 'ab' specified, but must contain a single character\n"},
        {"csv=item_sep=;;", 0, 0, nullptr, "Item separator ';;' specified, but must contain a single character\n"},
        {"flat=s=--", 0, 0, nullptr, "Item separator '--' specified, but must contain a single character\n"},
        {"compact=e=sql", 0, 0, nullptr, "Unknown escape mode 'sql'\n"},
        {"json=nosuch=1", 0, 0, nullptr,
         "Failed to set option 'nosuch' with value '1' provided to textformat context\n"},
        {"json=c", 0, 0, nullptr, "Failed to parse option string 'c' provided to textformat context\n"},
        {"xml=x=1", 1, 0, nullptr,
         "XSD-compliant output selected but option 'unit' was selected, XML output may be non-compliant.\n"
         "You need to disable such option with '-nounit'\n"},
        {"xml=xsd_strict=1", 0, 1, nullptr,
         "XSD-compliant output selected but option 'prefix' was selected, XML output may be non-compliant.\n"
         "You need to disable such option with '-noprefix'\n"},
        {"default=svr=\xff", 0, 0, nullptr, "Invalid UTF8 sequence 0XFF found in string validation replace '\xff'\n"},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the Printer, whose constructor is where the messages are
        // logged.
        th::LogCapture log;
        Printer p(c.spec, -1, c.units, c.prefix, 0, 0, c.hash);
        EXPECT_LT(p.ret, 0) << c.spec;
        EXPECT_EQ(p.tctx, nullptr) << c.spec;
        EXPECT_TRUE(log.has(AV_LOG_ERROR, c.message)) << c.spec << "\n" << log.str();
    }
}

TEST(TextContextOpen, UnknownHashListsKnownOnes) {
    th::LogCapture log;
    Printer p("default", -1, 0, 0, 0, 0, "nosuchhash");
    EXPECT_EQ(p.ret, AVERROR(EINVAL));
    // Only the start of the list is compared; the algorithms after MD5 depend on the libavutil in
    // use.
    EXPECT_TRUE(log.contains("Unknown hash algorithm 'nosuchhash'\nKnown algorithms: MD5"));
}

TEST(TextContextOpen, TooManySectionKinds) {
    // One more than the limit of 100. The vector is declared before the Printer and so outlives
    // the context that was given its data.
    std::vector<TextSection> many(101);
    for (int i = 0; i < 101; i++) many[static_cast<size_t>(i)] = TextSection{.id = i, .name = "s"};
    th::LogCapture log;
    Printer p("json", -1, 0, 0, 0, 0, nullptr, many.data(), 101);
    EXPECT_EQ(p.ret, AVERROR(EINVAL));
    EXPECT_TRUE(
        log.has(AV_LOG_ERROR, "The number of section definitions (101) is larger than the maximum allowed (100)\n"));
}

// In strict mode the root element carries a namespace prefix in both its start and its end tag.
// The two checks cover the beginning and the end of the text and leave the namespace addresses
// between them open.
TEST(TextContextOpen, XsdStrictQualifiesTheRoot) {
    Printer p("xml=x=1");
    ASSERT_EQ(p.ret, 0);
    text_section_header(p.tctx.get(), nullptr, S_ROOT);
    text_section_footer(p.tctx.get());
    EXPECT_NE(p.out.find("<vistel:vistel xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:vistel="),
              std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("vistel.xsd\">\n</vistel:vistel>\n"), std::string::npos) << p.out;
}

// ---- Escapes -------------------------------------------------------------------

// One string value in a "format" section under the root.
std::string one_value(const char* spec, const char* key, const char* value) {
    Printer p(spec);
    EXPECT_EQ(p.ret, 0) << spec;
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this return keeps a null context from being used.
    if (p.ret < 0)
        return {};
    text_section_header(p.tctx.get(), nullptr, S_ROOT);
    text_section_header(p.tctx.get(), nullptr, S_FORMAT);
    (void)text_print_string(p.tctx.get(), key, value, 0);
    text_section_footer(p.tctx.get());
    text_section_footer(p.tctx.get());
    return p.out;
}

TEST(Escapes, EachFormatterEscapesItsSpecialCharacters) {
    const struct {
        const char* spec;
        const char* key;
        const char* value;
        const char* want;  // a substring of the output
    } cases[] = {
        {"json", "k", "a\x01\"\\\b\f\n\r\t", "\"k\": \"a\\u0001\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"ini", "k#", "a\x01#:=\\\b\t\n\f\r", "k\\#=a\\x0001\\#\\:\\=\\\\\\b\\t\\n\\f\\r\n"},
        {"csv", "k", "a,b", "format,\"a,b\"\n"},
        {"csv=e=none", "k", "a,b", "format,a,b\n"},
        {"csv", "k", "say \"hi\"", "format,\"say \"\"hi\"\"\"\n"},
        {"csv", "k", "two\nlines", "format,\"two\nlines\"\n"},
        {"compact", "k", "a|b\\c\nd", "format|k=a\\|b\\\\c\\nd\n"},
        {"compact=s=;", "k", "a;b|c", "format;k=a\\;b|c\n"},
        {"compact=p=0", "k", "v", "k=v\n"},
        {"compact=nk=1", "k", "v", "format|v\n"},
        {"flat", "a-b c", "$x`\"\\\n\r", "format.a_b_c=\"\\$x\\`\\\"\\\\\\n\\r\"\n"},
        {"flat=s=_", "k", "v", "format_k=\"v\"\n"},
        {"xml", "k", "<&>\"'", "<format k=\"&lt;&amp;&gt;&quot;'\"/>"},
        {"xml", "k",
         "a\x01"
         "b\n\t",
         "<format k=\"a\xEF\xBF\xBD"
         "b&#10;&#9;\"/>"},
        {"default=nk=1", "k", "v", "[FORMAT]\nv\n[/FORMAT]\n"},
        {"default=nw=1", "k", "v", "k=v\n"},
    };
    for (const auto& c : cases) {
        const std::string out = one_value(c.spec, c.key, c.value);
        // A substring is enough here, so the cases need not spell out the lines of the enclosing
        // sections.
        EXPECT_NE(out.find(c.want), std::string::npos) << c.spec << "\n got: " << out << "\nwant: " << c.want;
    }
    // The substring check would also pass with the [FORMAT] lines still present; comparing the
    // whole text shows that nw=1 removes them.
    EXPECT_EQ(one_value("default=nw=1", "k", "v"), "k=v\n");
}

// Each element kind has its own counter below the array: packet, frame, packet become packet.0,
// frame.0 and packet.1, not 0, 1 and 2. Json has no numbers and writes a "type" field into each
// element instead.
TEST(Escapes, IniAndFlatNumberArrayElementsByTypeWhenAsked) {
    const TextSection table[] = {
        {.id = 0, .name = "root", .flags = SECTION_WRAPPER},
        {.id = 1, .name = "items", .flags = SECTION_ARRAY | SECTION_NUMBER_BY_TYPE},
        {.id = 2, .name = "packet"},
        {.id = 3, .name = "frame"},
    };
    for (const char* spec : {"flat", "ini", "json"}) {
        Printer p(spec, -1, 0, 0, 0, 0, nullptr, table, 4);
        ASSERT_EQ(p.ret, 0);
        TextContext* t = p.tctx.get();
        text_section_header(t, nullptr, 0);
        text_section_header(t, nullptr, 1);
        // The section id doubles as the printed value, so n=3 can come from the frame only.
        for (int kind : {2, 3, 2}) {
            text_section_header(t, nullptr, kind);
            (void)text_print_integer(t, "n", kind, 0);
            text_section_footer(t);
        }
        text_section_footer(t);
        text_section_footer(t);
        if (!std::strcmp(spec, "flat"))
            EXPECT_EQ(p.out, "items.packet.0.n=2\nitems.frame.0.n=3\nitems.packet.1.n=2\n");
        else if (!std::strcmp(spec, "ini"))
            EXPECT_NE(p.out.find("[items.packet.0]\nn=2\n\n[items.frame.0]\nn=3\n\n[items.packet.1]\n"),
                      std::string::npos)
                << p.out;
        else
            EXPECT_NE(p.out.find("        {\n            \"type\": \"frame\",\n            \"n\": 3\n        }"),
                      std::string::npos)
                << p.out;
    }
}

TEST(Escapes, JsonEmptyArrayKeepsItsLines) {
    Printer p("json");
    ASSERT_EQ(p.ret, 0);
    text_section_header(p.tctx.get(), nullptr, S_ROOT);
    text_section_header(p.tctx.get(), nullptr, S_STREAMS);
    text_section_footer(p.tctx.get());
    text_section_footer(p.tctx.get());
    // The opening bracket and the closing one each bring their own line break, which leaves a
    // blank line when no element comes between them.
    EXPECT_EQ(p.out, "{\n    \"streams\": [\n\n    ]\n}\n");
}

// ---- Optional values, key filter, levels ----------------------------------------

TEST(OptionalValues, AutomaticModeFollowsTheFormatter) {
    const struct {
        const char* spec;
        int mode;
        bool printed;
    } cases[] = {
        {"json", -1, false}, {"xml", -1, false},    {"default", -1, true}, {"compact", -1, true},
        {"json", 1, true},   {"default", 0, false}, {"json", 0, false},
    };
    for (const auto& c : cases) {
        Printer p(c.spec, c.mode);
        ASSERT_EQ(p.ret, 0);
        text_section_header(p.tctx.get(), nullptr, S_ROOT);
        text_section_header(p.tctx.get(), nullptr, S_FORMAT);
        (void)text_print_string(p.tctx.get(), "opt_s", "v", TEXT_PRINT_OPTIONAL);
        (void)text_print_integer(p.tctx.get(), "opt_i", 7, TEXT_PRINT_OPTIONAL);
        text_section_footer(p.tctx.get());
        text_section_footer(p.tctx.get());
        // Strings and integers are checked separately, because they are printed by different
        // functions that both have to honour the flag.
        EXPECT_EQ(p.out.find("opt_s") != std::string::npos, c.printed) << c.spec << " " << c.mode << "\n" << p.out;
        EXPECT_EQ(p.out.find("opt_i") != std::string::npos, c.printed) << c.spec << " " << c.mode;
    }
}

// With no section open the level is -1. A footer at that point, or a header with an id outside the
// table, must be logged and dropped without writing or changing anything visible in the output.
TEST(Levels, FooterOutsideEverySectionLogs) {
    Printer p("json");
    ASSERT_EQ(p.ret, 0);
    th::LogCapture log;
    text_section_footer(p.tctx.get());
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Invalid level for section_footer: -1\n"));
    text_section_header(p.tctx.get(), nullptr, 99);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Invalid section_id for section_header: 99\n"));
    EXPECT_EQ(p.out, "");
}

TEST(LevelsDeathTest, ThirteenthLevelAborts) {
    // Set before EXPECT_DEATH, which reads the flag when it starts the child process.
    GTEST_FLAG_SET(death_test_style, th::death_test_style());
    const TextSection table[] = {{.id = 0, .name = "s", .flags = 0}};
    // The abort happens in a child process, so the rest of the tests carry on. Thirteen headers
    // without a footer keep nesting the same section, one level deeper each time, until the
    // assertion on the level fails.
    EXPECT_DEATH(
        {
            Printer p("default", -1, 0, 0, 0, 0, nullptr, table, 1);
            for (int i = 0; i < 13; i++) text_section_header(p.tctx.get(), nullptr, 0);
        },
        "Assertion tctx->level < TEXT_MAX_LEVELS failed");
}

// ---- String validation -------------------------------------------------------------

TEST(StringValidation, ModesReplaceFailOrKeep) {
    // By default a bad byte is replaced by U+FFFD, and svr sets another replacement; both log a
    // warning. sv=ignore passes the byte through with a debug message. sv=fail returns an error
    // and prints nothing for that field. Options are joined with ':', as in "nw=1:sv=ignore".
    const struct {
        const char* spec;
        int ret;
        const char* want;  // printed value line, or null
        const char* message;
        int level;
    } cases[] = {
        {"default=nw=1", 0,
         "k=a\xEF\xBF\xBD"
         "b\n",
         "1 invalid UTF-8 sequence(s) found in string 'a\xff"
         "b', replaced with '\xEF\xBF\xBD'\n",
         AV_LOG_WARNING},
        {"default=nw=1:svr=?", 0, "k=a?b\n",
         "1 invalid UTF-8 sequence(s) found in string 'a\xff"
         "b', replaced with '?'\n",
         AV_LOG_WARNING},
        {"default=nw=1:sv=ignore", 0,
         "k=a\xff"
         "b\n",
         "Invalid UTF-8 sequence '0XFF' found in string 'a\xff"
         "b'\n",
         AV_LOG_DEBUG},
        {"default=nw=1:sv=fail", AVERROR_INVALIDDATA, nullptr,
         "Invalid key=value string combination k=a\xff"
         "b in section fmt_alt\n",
         AV_LOG_ERROR},
    };
    // The alternative name is set so that the failure message can show which of the two names it
    // uses.
    const TextSection table[] = {{.id = 0, .name = "format", .flags = 0, .alt_name = "fmt_alt"}};
    for (const auto& c : cases) {
        th::LogCapture log;
        Printer p(c.spec, -1, 0, 0, 0, 0, nullptr, table, 1);
        ASSERT_EQ(p.ret, 0) << c.spec;
        text_section_header(p.tctx.get(), nullptr, 0);
        // Validation is requested per call through this flag.
        EXPECT_EQ(text_print_string(p.tctx.get(), "k",
                                    "a\xff"
                                    "b",
                                    TEXT_PRINT_VALIDATE),
                  c.ret)
            << c.spec;
        // The item still counts when validation fails.
        EXPECT_EQ(p.tctx->items_at_level[0], 1u);
        text_section_footer(p.tctx.get());
        // With nw=1 the section adds no lines of its own, so the whole output is the value line,
        // or nothing after a failure.
        EXPECT_EQ(p.out, c.want ? c.want : "") << c.spec;
        EXPECT_TRUE(log.has(c.level, c.message)) << c.spec << "\n" << log.str();
    }
}

TEST(StringValidation, OneWarningPerStringHoweverManyBadSequences) {
    th::LogCapture log;
    Printer p("default=nw=1");
    ASSERT_EQ(p.ret, 0);
    text_section_header(p.tctx.get(), nullptr, S_FORMAT);
    (void)text_print_string(p.tctx.get(), "k", "\xc3(x\xff", TEXT_PRINT_VALIDATE);
    text_section_footer(p.tctx.get());
    // 0xc3 announces a two-byte character, but '(' cannot continue it. Only the lead byte is
    // replaced and the '(' is kept; 0xff is the second bad sequence.
    EXPECT_EQ(p.out, "k=\xEF\xBF\xBD(x\xEF\xBF\xBD\n");
    // Comparing the complete warning text proves that the two sequences share one message.
    EXPECT_EQ(log.text(AV_LOG_WARNING),
              "2 invalid UTF-8 sequence(s) found in string '\xc3(x\xff', replaced with '\xEF\xBF\xBD'\n");
}

// ---- Value formatting ------------------------------------------------------------------

struct ValueCase {
    // The settings in the order in which Printer takes them. want may be null when a case only
    // carries settings.
    int units, prefix, binary, hms;
    const char* want;
};

// Takes a plain function pointer, so the lambdas passed in must not capture anything.
std::string unit_lines(const ValueCase& c, void (*print)(TextContext*)) {
    Printer p("default=nw=1", -1, c.units, c.prefix, c.binary, c.hms);
    EXPECT_EQ(p.ret, 0);
    text_section_header(p.tctx.get(), nullptr, S_FORMAT);
    print(p.tctx.get());
    text_section_footer(p.tctx.get());
    return p.out;
}

TEST(ValueFormat, UnitsPrefixesAndTimes) {
    auto bytes = [](TextContext* t) {
        text_print_unit_double(t, "a", 1536, TEXT_VALUE_FMT_BYTES, "byte");
        text_print_unit_double(t, "b", 1024, TEXT_VALUE_FMT_BYTES, "byte");
        text_print_unit_int(t, "c", 2500, "Hz");
        text_print_unit_int(t, "d", 1, "Hz");
    };
    // With binary prefixes 1536 bytes are 1536 / 1024 = 1.5 Ki, with decimal ones 1.536 K. Hz uses
    // steps of 1000 even when binary is on, so 2500 is 2.5 K in both. A scaled result that is
    // whole, such as 1024 / 1024, is printed without decimals, and a value below the first step
    // gets no prefix.
    const ValueCase cases[] = {
        {0, 1, 1, 0, "a=1.500000 Ki\nb=1 Ki\nc=2.500000 K\nd=1\n"},
        {1, 1, 1, 0, "a=1.500000 Kibyte\nb=1 Kibyte\nc=2.500000 KHz\nd=1 Hz\n"},
        {1, 1, 0, 0, "a=1.536000 Kbyte\nb=1.024000 Kbyte\nc=2.500000 KHz\nd=1 Hz\n"},
        {0, 0, 0, 0, "a=1536\nb=1024\nc=2500\nd=1\n"},
        {1, 0, 0, 0, "a=1536 byte\nb=1024 byte\nc=2500 Hz\nd=1 Hz\n"},
    };
    for (const ValueCase& c : cases) EXPECT_EQ(unit_lines(c, bytes), c.want);

    auto times = [](TextContext* t) {
        // In ticks of 1/1000 s, 3661500 is 3661.5 s, or 1 h, 1 min and 1.5 s. The last argument of
        // 1 marks a duration, for which zero prints as N/A, just as a missing timestamp does.
        // print_ts writes the raw tick count. The decibel value is 20 * log10(10) = 20.
        const AVRational ms = {1, 1000};
        text_print_time(t, "t", 3661500, &ms, 0);
        text_print_time(t, "none", AV_NOPTS_VALUE, &ms, 0);
        text_print_time(t, "zero_dur", 0, &ms, 1);
        text_print_ts(t, "ts", 42, 0);
        text_print_ts(t, "ts_none", AV_NOPTS_VALUE, 0);
        text_print_unit_double(t, "db", 10, TEXT_VALUE_FMT_DECIBEL, "dB");
        text_print_rational(t, "sar", AVRational{16, 9}, ':');
    };
    EXPECT_EQ(unit_lines({0, 0, 0, 1, nullptr}, times),
              "t=1:01:01.500000\nnone=N/A\nzero_dur=N/A\nts=42\nts_none=N/A\ndb=20.0\nsar=16:9\n");
    // Units go only on real values: N/A, the raw timestamp and the ratio stay bare.
    EXPECT_EQ(unit_lines({1, 0, 0, 0, nullptr}, times),
              "t=3661.500000 s\nnone=N/A\nzero_dur=N/A\nts=42\nts_none=N/A\ndb=20.0 dB\nsar=16:9\n");
}

TEST(ValueFormat, DataDumpsAndHash) {
    Printer p("default=nw=1", -1, 0, 0, 0, 0, "md5");
    ASSERT_EQ(p.ret, 0);
    text_section_header(p.tctx.get(), nullptr, S_FORMAT);
    // 18 bytes fill one row of 16 and start a second. The mix of letters, a space, control bytes,
    // 0x7f and 0x80 shows which ones the text column replaces with dots.
    const uint8_t data[18] = {'a', 'b', 'c', 0, 1, 'Z', 0x7f, 0x80, '~', ' ', 10, 11, 12, 13, 14, 15, 'x', 'y'};
    text_print_data(p.tctx.get(), "hex", data, 18);
    // Only the first three bytes, "abc", are hashed, which gives the well-known MD5 test value.
    // The name was asked for as "md5" and is printed as "MD5".
    text_print_data_hash(p.tctx.get(), "hash", data, 3);
    // Switches the open context from the hex dump to base64 for the data that follows: "abc"
    // becomes YWJj.
    p.tctx->dump_style = 1;
    text_print_data(p.tctx.get(), "b64", data, 3);
    text_section_footer(p.tctx.get());
    // The text column starts 41 characters after the offset: eight groups of four digits, seven
    // spaces between them and two more. The short row uses 4 of these, so 37 spaces of padding
    // remain.
    EXPECT_EQ(p.out,
              "hex=\n"
              "00000000: 6162 6300 015a 7f80 7e20 0a0b 0c0d 0e0f  abc..Z..~ ......\n"
              "00000010: 7879" +
                  std::string(37, ' ') +
                  "xy\n\n"
                  "hash=MD5:900150983cd24fb0d6963f7d28e17f72\n"
                  "b64=\nYWJj\n\n");
}

// ---- Sinks ------------------------------------------------------------------------------

TEST(Writers, FileSinkWritesAndReportsBadNames) {
    {
        // The inner block limits the capture to the failing opens.
        th::LogCapture log;
        TextWriterContext* w = nullptr;
        EXPECT_EQ(text_writer_open_file(&w, ""), AVERROR(EINVAL));
        EXPECT_EQ(text_writer_open_file(&w, nullptr), AVERROR(EINVAL));
        EXPECT_TRUE(log.has(AV_LOG_ERROR, "The output_filename cannot be NULL or empty\n"));
        // The file cannot be created because its parent directories do not exist.
        const std::string bad = th::scratch_dir("tf_writer") + "/no/such/dir/x.txt";
        EXPECT_LT(text_writer_open_file(&w, bad.c_str()), 0);
        EXPECT_TRUE(log.contains("Failed to open output '" + bad + "' with error: "));
        // None of the failed opens may leave a writer behind, or the caller would have to close
        // it.
        EXPECT_EQ(w, nullptr);
    }
    const std::string path = th::scratch_dir("tf_writer_ok") + "/out.json";
    TextWriterContext* w = nullptr;
    ASSERT_EQ(text_writer_open_file(&w, path.c_str()), 0);
    TextContext* t = nullptr;
    ASSERT_EQ(text_context_open(&t, text_formatter_by_name("json"), w, nullptr, sections,
                                static_cast<int>(std::size(sections)), nullptr, -1, 0, 0, 0, 0, 0, nullptr),
              0);
    print_tree(t);
    // The context is closed first because it prints through the writer. Raw pointers are used here
    // so that the return codes of both calls can be checked.
    EXPECT_EQ(text_context_close(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(text_writer_close(&w), 0);
    // A second close finds no writer and returns an error instead of releasing it twice.
    EXPECT_EQ(text_writer_close(&w), AVERROR(EINVAL));
    // Read only after the writer is closed, when buffered output has reached the file. The text
    // must equal what the buffer writer gives for the same tree.
    EXPECT_EQ(th::read_file(path), golden("textformat_json.txt"));
}

// The last argument of text_writer_open_io() decides who owns the stream: with 0 the caller keeps
// it after the writer is closed, with 1 the writer closes it.
TEST(Writers, IoSinkClosesOnlyWhenAsked) {
    const std::string path = th::scratch_dir("tf_writer_io") + "/out.txt";
    AVIOContext* io = nullptr;
    ASSERT_GE(avio_open(&io, path.c_str(), AVIO_FLAG_WRITE), 0);
    TextWriterContext* w = nullptr;
    ASSERT_EQ(text_writer_open_io(&w, io, 0), 0);
    w->writer->writer_put_str(w, "kept ");
    EXPECT_EQ(text_writer_close(&w), 0);
    // These direct writes complete the line "kept open", which works only if closing the first
    // writer left the stream usable.
    avio_w8(io, 'o');  // still open
    avio_write(io, reinterpret_cast<const unsigned char*>("pen\n"), 4);
    // A new writer on the same stream goes on where the direct writes stopped. Once it is closed,
    // io must not be used again.
    ASSERT_EQ(text_writer_open_io(&w, io, 1), 0);
    w->writer->writer_put_str(w, "closed\n");
    EXPECT_EQ(text_writer_close(&w), 0);
    EXPECT_EQ(th::read_file(path), "kept open\nclosed\n");
}

TEST(Writers, BufferSinkTakesLongFormattedText) {
    std::string out;
    TextWriterContext* w = nullptr;
    ASSERT_EQ(text_writer_open_buffer(&w, &out), 0);
    TextWriterPtr owner(w);
    // Far longer than a typical fixed formatting buffer, so a writer that cut or split the text
    // would be noticed.
    const std::string big(5000, 'x');
    Printer p("default=nw=1");
    ASSERT_EQ(p.ret, 0);
    text_section_header(p.tctx.get(), nullptr, S_FORMAT);
    (void)text_print_string(p.tctx.get(), "big", big.c_str(), 0);
    text_section_footer(p.tctx.get());
    // Comparing the complete string checks the length too: 4 characters for the key, 5000 for the
    // value and the line end.
    EXPECT_EQ(p.out, "big=" + big + "\n");
}

}  // namespace
