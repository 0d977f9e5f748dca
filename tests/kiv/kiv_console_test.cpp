// The kiv console driven under a pseudo-terminal with scripted keys: prompts,
// results and their colour, continuation lines, history, completion, the
// editing keys, directives, value printing, errors and the ways out.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

constexpr char kPrompt[] = "kiv > ";
constexpr char kResultColour[] = "\x1b[37;1m";
constexpr char kNone[] = "\x1b[0m";

class Console {
  public:
    explicit Console(const std::vector<std::string>& args = {}, const std::string& cwd = "", int cols = 80,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
        th::Options o;
        o.cwd = cwd;
        o.env = {{"TERM", "xterm"}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        started_ = pty_.start(th::bin("kiv"), args, o, 24, cols) && pty_.wait_for(kPrompt, 10000);
    }
    bool started() const { return started_; }

    // Sends keys and waits for the next main prompt; returns every byte the
    // console wrote meanwhile.
    std::string raw(const std::string& keys, const std::string& until = kPrompt) {
        std::size_t m = pty_.mark();
        pty_.send(keys);
        bool ok = pty_.wait_for(until, 10000, m);
        EXPECT_TRUE(ok) << "no \"" << until << "\" after keys; got: " << th::strip_escapes(pty_.output().substr(m));
        return pty_.output().substr(m);
    }

    // What the command printed: the plain text after the echoed line, before
    // the next prompt, without carriage returns.
    std::string eval(const std::string& keys) {
        std::string text = th::strip_escapes(raw(keys));
        std::size_t nl = text.find("\r\n");
        if (nl == std::string::npos)
            return "";
        text = text.substr(nl + 2);
        std::size_t p = text.rfind(kPrompt);
        if (p != std::string::npos)
            text.erase(p);
        std::string out;
        for (char c : text)
            if (c != '\r')
                out += c;
        return out;
    }

    // Whether the screen's last rows come to read `rows` (within 10 s; the
    // console answers each key with a redraw of its own, in its own time),
    // and, when given, the cursor stands in that row of them and that column.
    // Characters take the cells a terminal gives them (wide ones two).
    ::testing::AssertionResult screen_ends_with(const std::vector<std::string>& rows,
                                                std::optional<std::pair<int, int>> cursor = std::nullopt) {
        std::vector<std::string> lines;
        std::size_t row = 0;
        int col = 0;
        for (int waited = 0; waited <= 10000; waited += 20) {
            th::Screen screen = pty_.screen(th::Screen::Cells::utf8);
            lines = screen.lines();
            row = screen.row();
            col = screen.col();
            std::size_t first = lines.size() - std::min(lines.size(), rows.size());
            if (lines.size() >= rows.size() &&
                std::equal(rows.begin(), rows.end(), lines.end() - static_cast<std::ptrdiff_t>(rows.size())) &&
                (!cursor || (row == first + static_cast<std::size_t>(cursor->first) && col == cursor->second)))
                return ::testing::AssertionSuccess();
            pty_.pump(20);
        }
        auto failure = ::testing::AssertionFailure() << "the screen ends with:";
        std::size_t first = lines.size() > rows.size() ? lines.size() - rows.size() : 0;
        for (std::size_t i = first; i < lines.size(); i++) failure << "\n\"" << lines[i] << "\"";
        failure << "\nwith the cursor in row " << static_cast<long>(row) - static_cast<long>(first)
                << " of them, column " << col;
        return failure;
    }

    th::Pty& pty() { return pty_; }

  private:
    th::Pty pty_;
    bool started_ = false;
};

TEST(Console, BannerAndPrompt) {
    Console c;
    ASSERT_TRUE(c.started());
    const std::string& out = c.pty().output();
    EXPECT_NE(out.find("QuickJS - Type \"\\h\" for help\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kPrompt), std::string::npos);
}

TEST(Console, ResultInResultColourAndKeptInUnderscore) {
    Console c;
    ASSERT_TRUE(c.started());
    std::string raw = c.raw("1+2\r");
    EXPECT_NE(raw.find(std::string(kResultColour) + "3\r\n" + kNone), std::string::npos) << th::strip_escapes(raw);
    EXPECT_EQ(c.eval("_ * 10\r"), "30\n");
    EXPECT_EQ(c.eval("let kept = 5\r"), "undefined\n");
    EXPECT_EQ(c.eval("kept + 1\r"), "6\n");
}

TEST(Console, ContinuationPromptIndentsPerLevel) {
    Console c;
    ASSERT_TRUE(c.started());
    // The indent is text of the line: a key typed after it follows it.
    c.pty().send("{\rx");
    EXPECT_TRUE(c.screen_ends_with({"kiv > {", "  ...     x"}));
    // A second open bracket: two levels of indent.
    c.pty().send("\x7f[\ry");
    EXPECT_TRUE(c.screen_ends_with({"  ...     [", "  ...         y"}));
    EXPECT_EQ(c.eval("\x7f"
                     "1]}\r"),
              "[ 1 ]\n");
    // Back to the main prompt with no indent.
    EXPECT_TRUE(c.screen_ends_with({"[ 1 ]", "kiv >"}));
}

TEST(Console, HistoryRecall) {
    Console c;
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.eval("40+2\r"), "42\n");
    EXPECT_EQ(c.eval("'other'\r"), "\"other\"\n");
    EXPECT_EQ(c.eval("\x1b[A\x1b[A\r"), "42\n");             // Up arrow twice
    EXPECT_EQ(c.eval("\x10\x10\x10\x0e\r"), "\"other\"\n");  // ^P ^P ^P ^N
    // History search: the entry starting with the text before the cursor.
    EXPECT_EQ(c.eval("40\x1b[5~\r"), "42\n");
}

TEST(Console, TabCompletesPropertiesAndGlobals) {
    Console c;
    ASSERT_TRUE(c.started());
    c.pty().send("Math.ma\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > Math.max"}));
    EXPECT_EQ(c.eval("(1, 5)\r"), "5\n");
    EXPECT_EQ(c.eval("var completeMeLater = 3\r"), "undefined\n");
    c.pty().send("completeMeL\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > completeMeLater"}));
    EXPECT_EQ(c.eval("\r"), "3\n");
    // A second Tab lists the candidates.
    std::size_t m = c.pty().mark();
    c.pty().send("Math.s\t\t");
    ASSERT_TRUE(c.pty().wait_for("sqrt", 10000, m));
    ASSERT_TRUE(c.pty().wait_for(kPrompt, 10000, c.pty().output().find("sqrt", m)));
    c.pty().pump(100);
    std::string listed = th::strip_escapes(c.pty().output().substr(m));
    EXPECT_NE(listed.find("sign"), std::string::npos) << listed;
    EXPECT_NE(listed.find("sin"), std::string::npos) << listed;
    c.raw("\x18");  // ^X drops the line
    EXPECT_EQ(c.eval("1\r"), "1\n");
}

// Keys typed at the prompt and the text the command then printed.
struct KeysCase {
    const char* name;
    std::string keys;
    std::string printed;  // without its final newline
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

// A value-printing row: the expression is typed and entered.
KeysCase typed(const char* name, const std::string& expr, const std::string& printed) {
    return {name, expr + "\r", printed};
}

class ConsoleKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(ConsoleKeys, Printed) {
    Console c;
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.eval(GetParam().keys), GetParam().printed + "\n");
}

std::string case_name(const ::testing::TestParamInfo<KeysCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Editing, ConsoleKeys,
    ::testing::Values(KeysCase{"BeginningOfLine",
                               "2+3\x01"
                               "1\r",
                               "15"},
                      KeysCase{"EndOfLine",
                               "1+\x01\x05"
                               "2\r",
                               "3"},
                      KeysCase{"KillAndYank",
                               "7+8\x01\x0b"
                               "1+\x19\r",
                               "16"},
                      KeysCase{"YankTwice", "4\x01\x0b\x19\x19\r", "44"}, KeysCase{"TransposeChars", "12\x14\r", "21"},
                      KeysCase{"TransposeInside", "123\x02\x14\r", "132"},
                      // A character outside the basic plane (two code units) moves whole.
                      KeysCase{"TransposeAstral",
                               "'\xf0\x9f\x98\x80"
                               "a\x14'.codePointAt(1)\r",
                               "128512"},
                      KeysCase{"BackwardWord",
                               "1+2\x1b"
                               "b3\r",
                               "33"},
                      KeysCase{"ForwardWord",
                               "1+2\x01\x1b"
                               "f0\r",
                               "12"},
                      KeysCase{"KillWord",
                               "12+34\x01\x1b"
                               "d\r",
                               "34"},
                      KeysCase{"BackwardKillWord",
                               "1+2\x1b\x7f"
                               "5\r",
                               "6"},
                      KeysCase{"BackwardKillLine",
                               "9+1\x1b"
                               "k2\r",
                               "2"},
                      KeysCase{"UpcaseWord", "'ab'\x01\x1bu\r", "\"AB\""},
                      KeysCase{"DowncaseWord", "'AB'\x01\x1bl\r", "\"ab\""},
                      KeysCase{"UpcaseWordThatGrows", "'\xc3\x9f'\x01\x1bux\r", "\"SSx\""},
                      KeysCase{"TransposeWords",
                               "10 - 2\x1b"
                               "b\x1bt\r",
                               "-8"},
                      KeysCase{"BackspaceDel",
                               "12\x7f"
                               "3\r",
                               "13"},
                      KeysCase{"BackspaceCtrlH",
                               "12\x08"
                               "3\r",
                               "13"},
                      KeysCase{"BackwardChar",
                               "12\x02\x02"
                               "3\r",
                               "312"},
                      KeysCase{"ForwardChar",
                               "12\x01\x06"
                               "3\r",
                               "132"},
                      KeysCase{"ArrowKeys",
                               "12\x1b[D\x1b[D\x1b[C"
                               "3\r",
                               "132"},
                      KeysCase{"HomeEndKeys",
                               "2\x1b[H"
                               "1\x1b[F"
                               "3\r",
                               "123"},
                      KeysCase{"WordArrows",
                               "1+2\x1b[1;5D"
                               "3\x1b[1;5C"
                               "4\r",
                               "325"},
                      KeysCase{"DeleteKey", "1+2\x01\x1b[3~\r", "2"}, KeysCase{"DeleteCtrlD", "81\x01\x04\r", "1"},
                      KeysCase{"AbortClearsLine",
                               "junk(\x07"
                               "5\r",
                               "5"},
                      KeysCase{"QuotedInsert", "'a\x11\x01'.length\r", "2"},
                      KeysCase{"Utf8Input", "'\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'.length\r", "4"},
                      KeysCase{"Utf8Backspace", "'a\xc3\xa9\x7f'\r", "\"a\""},
                      // Sequences that decode to no character are dropped, the rest of the input kept.
                      KeysCase{"Utf8BeyondUnicodeDropped", "1\xf7\xbf\xbf\xbf+1\r", "2"},
                      KeysCase{"Utf8SurrogateDropped", "'\xed\xa0\x80'.length\r", "0"},
                      KeysCase{"Utf8StrayBytesDropped", "'\x80\xbf\xf8\xff'.length\r", "0"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    ValuePrinting, ConsoleKeys,
    ::testing::Values(
        typed("Number", "0.5", "0.5"), typed("String", "'a\"b'", "\"a\\\"b\""),
        typed("Undefined", "undefined", "undefined"), typed("Null", "null", "null"),
        typed("BigInt", "2n ** 70n", "1180591620717411303424n"), typed("Holes", "[1,,3]", "[ 1, <empty>, 3 ]"),
        typed("EmptyArray", "[]", "[]"), typed("Nested", "({x: [1, 'a'], y: {}})", "{ x: [ 1, \"a\" ], y: {} }"),
        typed("Circular", "var o = {a: 1}; o.self = o; o", "{ a: 1, self: [circular] }"),
        typed("Date", "new Date(0)", "Date \"1970-01-01T00:00:00.000Z\""),
        typed("Function", "(function foo() {})", "function foo()"), typed("Symbol", "Symbol('s')", "Symbol(s)"),
        typed("ClassInstance", "new (class Point { constructor() { this.x = 1; } })()", "Point { x: 1 }")),
    case_name);

TEST(Console, LongArraysAreElided) {
    Console c;
    ASSERT_TRUE(c.started());
    std::string out = c.eval("Array(150).fill(1)\r");
    EXPECT_EQ(out.substr(out.size() - 10), " 1, ... ]\n") << out;
    EXPECT_EQ(out.substr(0, 5), "[ 1, ");
    EXPECT_EQ(std::count(out.begin(), out.end(), '1'), 100) << out;
}

TEST(Console, HexAndDecimalDisplay) {
    Console c;
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.eval("\\x\r"), "");
    EXPECT_EQ(c.eval("255\r"), "0xff\n");
    EXPECT_EQ(c.eval("[-16, 16n, 1.5]\r"), "[ -0x10, 0x10n, 1.5 ]\n");
    EXPECT_EQ(c.eval("\\d\r"), "");
    EXPECT_EQ(c.eval("255\r"), "255\n");
}

TEST(Console, HelpMarksCurrentSettings) {
    Console c;
    ASSERT_TRUE(c.started());
    const std::string decimal =
        "\\h          this help\n"
        "\\x          hexadecimal number display\n"
        "\\d         *decimal number display\n"
        "\\t          toggle timing display\n"
        "\\clear      clear the terminal\n"
        "\\q          exit\n";
    EXPECT_EQ(c.eval("\\h\r"), decimal);
    EXPECT_EQ(c.eval("\\?\r"), decimal);
    c.eval("\\x\r");
    c.eval("\\t\r");
    EXPECT_EQ(c.eval("\\help\r"),
              "\\h          this help\n"
              "\\x         *hexadecimal number display\n"
              "\\d          decimal number display\n"
              "\\t         *toggle timing display\n"
              "\\clear      clear the terminal\n"
              "\\q          exit\n");
}

TEST(Console, TimingDisplay) {
    Console c;
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.eval("1\r"), "1\n");
    c.eval("\\t\r");
    std::string timed = c.eval("1\r");
    EXPECT_EQ(timed.rfind("1\ntime: ", 0), 0u) << timed;
    EXPECT_EQ(timed.substr(timed.size() - 4), " ms\n") << timed;
    c.eval("\\t\r");
    EXPECT_EQ(c.eval("1\r"), "1\n");
}

TEST(Console, DirectivesUnknownAndClear) {
    Console c;
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.eval("\\foo\r"), "Unknown directive: foo\n");
    std::string cleared = c.raw("\\clear\r");
    EXPECT_NE(cleared.find("\x1b[H\x1b[J"), std::string::npos);
}

TEST(Console, LoadDirectiveAddsExtension) {
    std::string dir = th::scratch_dir("kiv_console_load");
    th::write_file(dir + "/lib.js", "globalThis.loadedValue = 7;\n");
    Console c({}, dir);
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.eval("\\load lib\r"), "");
    EXPECT_EQ(c.eval("loadedValue * 6\r"), "42\n");
    std::string missing = c.eval("\\load nothing-here\r");
    EXPECT_NE(missing.find("nothing-here.js"), std::string::npos) << missing;
}

TEST(Console, ErrorsAndThrownValues) {
    Console c;
    ASSERT_TRUE(c.started());
    std::string raw = c.raw("throw 1\r");
    EXPECT_NE(raw.find("\x1b[31;1m"), std::string::npos);  // error_msg colour
    EXPECT_EQ(th::strip_escapes(raw).find("Throw: 1\r\n") != std::string::npos, true) << th::strip_escapes(raw);
    std::string err = c.eval("throw new RangeError('bad')\r");
    EXPECT_EQ(err.rfind("RangeError: bad\n", 0), 0u) << err;
    EXPECT_EQ(err.find("Throw: "), std::string::npos);
    EXPECT_NE(c.eval("1 +* 2\r").find("SyntaxError"), std::string::npos);
    // The console goes on, and an unhandled rejection does not end it.
    EXPECT_EQ(c.eval("Promise.reject(new Error('ignored')), 1\r"), "1\n");
    EXPECT_EQ(c.eval("2+2\r"), "4\n");
}

TEST(Console, SyntaxColouring) {
    Console c;
    ASSERT_TRUE(c.started());
    c.pty().send("var s = 'txt' // note");
    ASSERT_TRUE(c.pty().wait_for("\x1b[37m// note"));
    const std::string& out = c.pty().output();
    EXPECT_NE(out.find("\x1b[35;1mvar"), std::string::npos);    // type
    EXPECT_NE(out.find("\x1b[36;1m'txt'"), std::string::npos);  // string
    EXPECT_NE(out.find("\x1b[37m// note"), std::string::npos);  // comment
    c.pty().send("\x18");
    c.pty().send("if (x) return /re/g");
    ASSERT_TRUE(c.pty().wait_for("\x1b[36m/re/g"));
    EXPECT_NE(out.find("\x1b[37;1mif"), std::string::npos);   // keyword
    EXPECT_NE(out.find("\x1b[36m/re/g"), std::string::npos);  // regex
}

TEST(Console, CtrlCOnceHintsTwiceQuits) {
    Console c;
    ASSERT_TRUE(c.started());
    std::size_t m = c.pty().mark();
    c.pty().send("\x03");
    // Wait for the prompt after the hint too, or the next command would take
    // that prompt for its answer.
    EXPECT_TRUE(c.pty().wait_for("\r\n(Press Ctrl-C again to quit)\r\nkiv > ", 10000, m));
    // Editing goes on after the hint.
    EXPECT_EQ(c.eval("3*3\r"), "9\n");
    m = c.pty().mark();
    c.pty().send("\x03");
    ASSERT_TRUE(c.pty().wait_for("(Press Ctrl-C again to quit)", 10000, m));
    c.pty().send("\x03");
    th::Result r = c.pty().wait_exit(10000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
}

TEST(Console, WaysOut) {
    for (const std::string& keys : {std::string("\\q\r"), std::string("\x04")}) {
        Console c;
        ASSERT_TRUE(c.started());
        c.pty().send(keys);
        th::Result r = c.pty().wait_exit(10000);
        EXPECT_FALSE(r.timed_out) << keys;
        EXPECT_EQ(r.signal, 0) << keys;
        EXPECT_EQ(r.status, 0) << keys;
    }
}

TEST(Console, InteractiveAfterScript) {
    std::string dir = th::scratch_dir("kiv_console_after");
    th::write_file(dir + "/setup.js", "var fromScript = 'ready';\nprint('script ran');\n");
    Console c({"-i", "setup.js"}, dir);
    ASSERT_TRUE(c.started());
    EXPECT_NE(c.pty().output().find("script ran"), std::string::npos);
    EXPECT_EQ(c.eval("fromScript\r"), "\"ready\"\n");
}

TEST(Console, NoArgumentsStartsConsole) {
    Console c;
    ASSERT_TRUE(c.started());
    c.pty().send("\\q\r");
    EXPECT_EQ(c.pty().wait_exit(10000).status, 0);
}

// Standard input that is not a terminal: every byte is a key (^C too, as no
// signal is made of it), lines are read and evaluated, and the end of input
// ends the program normally (everything released).
struct PipedCase {
    const char* name;
    std::string input;
    std::vector<std::string> shown;   // in this order in the plain output
    std::vector<std::string> absent;  // nowhere in the plain output
    int hints;                        // "(Press Ctrl-C again to quit)" lines
};

void PrintTo(const PipedCase& c, std::ostream* os) { *os << c.name; }

class PipedInput : public ::testing::TestWithParam<PipedCase> {};

TEST_P(PipedInput, EndsAtEof) {
    const PipedCase& c = GetParam();
    th::Options o;
    o.input = c.input;
    o.timeout_ms = 30000;
    th::Result r = th::run(th::bin("kiv"), {}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string plain = th::strip_escapes(r.out);
    std::size_t at = 0;
    for (const std::string& s : c.shown) {
        at = plain.find(s, at);
        ASSERT_NE(at, std::string::npos) << "\"" << s << "\" missing in: " << plain;
    }
    for (const std::string& s : c.absent) EXPECT_EQ(plain.find(s), std::string::npos) << s << " in: " << plain;
    int hints = 0;
    for (std::size_t p = 0; (p = plain.find("\n(Press Ctrl-C again to quit)\n", p)) != std::string::npos; p++) hints++;
    EXPECT_EQ(hints, c.hints) << plain;
}

INSTANTIATE_TEST_SUITE_P(
    Kiv, PipedInput,
    ::testing::Values(PipedCase{"LinesEvaluated", "6*7\n\\x\n255\n", {"\n42\n", "\n0xff\n"}, {}, 0},
                      PipedCase{"LastLineWithoutNewline", "1+1\n6*7", {"\n2\n", "\n42\n"}, {}, 0},
                      // A value too deep to print gives an error, and the next command still runs.
                      PipedCase{"UnprintableValue",
                                "var a = []; for (var i = 0; i < 100000; i++) a = [a]; a\n40+2\n",
                                {"stack overflow", "\n42\n"},
                                {},
                                0},
                      PipedCase{"CtrlCTwiceQuits",
                                "\x03\x03"
                                "6*7\n",
                                {},
                                {"42"},
                                1},
                      // Any other key between the two makes them two first presses.
                      PipedCase{"KeyBetweenCtrlCs",
                                "\x03\x1b[15~\x03\x03"
                                "6*7\n",
                                {},
                                {"42"},
                                2},
                      PipedCase{"CharBetweenCtrlCs",
                                "\x03x\x03\x7f"
                                "6*7\n",
                                {"\n42\n"},
                                {},
                                2},
                      // Completion walks the user's objects: a trap that throws ends the walk there.
                      PipedCase{"CompletionOfHostileObject",
                                "var p = new Proxy({ onlyKey: 6 }, { getPrototypeOf() { throw new Error('trap'); } })\n"
                                "p.only\t*7\n",
                                {"\n42\n"},
                                {"Error: trap"},
                                0}),
    [](const ::testing::TestParamInfo<PipedCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A command longer than the terminal is wide wraps; editing at its start and
// its end keeps the screen and the command in step.
TEST(Console, LongLinesWrap) {
    Console c({}, "", 20);
    ASSERT_TRUE(c.started());
    c.pty().send("1+2+3+4+5+6+7+8+9+10+11");  // 6 + 23 cells: two rows of 20
    EXPECT_TRUE(c.screen_ends_with({"kiv > 1+2+3+4+5+6+7+", "8+9+10+11"}));
    // To the start, insert, to the end, insert: both rows redrawn.
    EXPECT_EQ(c.eval("\x01"
                     "100+\x05"
                     "+1000\r"),
              "1166\n");
    auto after = th::render_screen(c.pty().output(), 20);
    bool found = false;
    for (std::size_t i = 0; i + 1 < after.size(); i++)
        found |= after[i] == "kiv > 100+1+2+3+4+5+" && after[i + 1] == "6+7+8+9+10+11+1000";
    EXPECT_TRUE(found) << th::strip_escapes(c.pty().output());
}

// Ctrl-C while a command runs interrupts it; the console goes on.
TEST(Console, CtrlCInterruptsEvaluation) {
    Console c;
    ASSERT_TRUE(c.started());
    std::size_t m = c.pty().mark();
    c.pty().send("for (;;) {}\r");
    // Once the line is taken (its newline shown), the loop runs: ^C now stops
    // it rather than meeting the keys still unread.
    ASSERT_TRUE(c.pty().wait_for("\r\n", 10000, m));
    c.pty().send("\x03");
    ASSERT_TRUE(c.pty().wait_for("interrupted", 10000, m)) << th::strip_escapes(c.pty().output().substr(m));
    ASSERT_TRUE(c.pty().wait_for(kPrompt, 10000, c.pty().output().find("interrupted", m)));
    EXPECT_EQ(c.eval("5*5\r"), "25\n");
}

}  // namespace

namespace {

// Standard input closed: nothing can be read, and the console ends instead
// of waiting on a descriptor that does not exist.
TEST(Console, ClosedInputEnds) {
    if (th::under_emulation())
        GTEST_SKIP() << "the emulator opens descriptors of its own before kiv starts, so descriptor 0 is never closed "
                        "there";
    th::Options o;
    o.timeout_ms = 10000;
    th::Result r = th::run("/bin/sh", {"-c", "exec \"$0\" <&-", th::bin("kiv")}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kiv > "), std::string::npos);
}

}  // namespace

namespace {

// The window narrows and widens while a line that wraps is being typed: the
// line is drawn again at each new width, and editing goes on from there.
TEST(Console, ResizeRedrawsAtTheNewWidth) {
    Console c({}, "", 40);
    ASSERT_TRUE(c.started());
    c.pty().send("'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN'.length");  // 6 + 59 cells
    ASSERT_TRUE(
        c.screen_ends_with({"kiv > 'abcdefghijklmnopqrstuvwxyz0123456", "789ABCDEFGHIJKLMN'.length"}, {{1, 25}}));
    ASSERT_TRUE(c.pty().resize(24, 20));
    EXPECT_TRUE(c.screen_ends_with({"kiv > 'abcdefghijklm", "nopqrstuvwxyz0123456", "789ABCDEFGHIJKLMN'.l", "ength"},
                                   {{3, 5}}));
    // Editing at the start reaches the row of the prompt at the new width.
    c.pty().send("\x01(");
    EXPECT_TRUE(c.screen_ends_with({"kiv > ('abcdefghijkl", "mnopqrstuvwxyz012345", "6789ABCDEFGHIJKLMN'.", "length"},
                                   {{0, 7}}));
    ASSERT_TRUE(c.pty().resize(24, 80));
    EXPECT_TRUE(c.screen_ends_with({"kiv > ('abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN'.length"}, {{0, 7}}));
    EXPECT_EQ(c.eval("\x05)\r"), "50\n");
}

// Wide characters take two cells, a combining accent none: editing keys move
// over whole characters and the cursor lands in the cell of the character,
// also where a wide character moves to the next row rather than straddle the
// margin.
TEST(Console, WideAndCombiningCharacters) {
    const std::string han = "\xe4\xb8\xad";       // U+4E2D, wide
    const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600, wide, outside the basic plane
    const std::string e_acute = "e\xcc\x81";      // e and U+0301, one cell
    Console c;
    ASSERT_TRUE(c.started());
    c.pty().send("'a" + han + grin + e_acute + "b");
    ASSERT_TRUE(c.screen_ends_with({"kiv > 'a" + han + grin + e_acute + "b"}, {{0, 14}}));
    c.pty().send("\x14");  // ^T at the end swaps the last two: the accent goes with its letter
    ASSERT_TRUE(c.screen_ends_with({"kiv > 'a" + han + grin + "b" + e_acute}, {{0, 14}}));
    c.pty().send("\x1b[D\x1b[D");  // before b
    ASSERT_TRUE(c.screen_ends_with({"kiv > 'a" + han + grin + "b" + e_acute}, {{0, 12}}));
    c.pty().send("\x7f");  // the emoji goes
    ASSERT_TRUE(c.screen_ends_with({"kiv > 'a" + han + "b" + e_acute}, {{0, 10}}));
    c.pty().send("\x1b[Dx");  // before the wide character, then typed
    ASSERT_TRUE(c.screen_ends_with({"kiv > 'ax" + han + "b" + e_acute}, {{0, 9}}));
    c.pty().send("\x06\x06\x14");  // ^F over the wide character and b, ^T swaps b and é
    ASSERT_TRUE(c.screen_ends_with({"kiv > 'ax" + han + e_acute + "b"}, {{0, 13}}));
    EXPECT_EQ(c.eval("'\r"), "\"ax" + han + e_acute + "b\"\n");
    // Recalled from history, the line is drawn and the cursor put as typed.
    c.pty().send("\x1b[A");
    EXPECT_TRUE(c.screen_ends_with({"kiv > 'ax" + han + e_acute + "b'"}, {{0, 14}}));
}

TEST(Console, WideCharacterAtTheMarginMovesToTheNextRow) {
    const std::string han = "\xe4\xb8\xad";
    Console c({}, "", 10);
    ASSERT_TRUE(c.started());
    // Cells 6, 7-8, then 9 is left blank and the second starts the next row.
    c.pty().send("'" + han + han + han + "'");
    ASSERT_TRUE(c.screen_ends_with({"kiv > '" + han, han + han + "'"}, {{1, 5}}));
    c.pty().send("\x02\x02\x02");  // before the second: the start of the second row
    ASSERT_TRUE(c.screen_ends_with({"kiv > '" + han, han + han + "'"}, {{1, 0}}));
    c.pty().send("\x7f");  // the first goes: the second takes its cells, the third starts the next row
    ASSERT_TRUE(c.screen_ends_with({"kiv > '" + han, han + "'"}, {{0, 7}}));
    EXPECT_EQ(c.eval("\x05.length\r"), "2\n");
}

// \load completes file and folder names, from the working folder or from
// the home folder after "~"; names starting with a dot only when asked.
TEST(Console, LoadCompletesFileNames) {
    std::string dir = th::scratch_dir("kiv_console_load_completion");
    th::write_file(dir + "/alpha.js", "globalThis.loaded = 'alpha';\n");
    th::write_file(dir + "/alphabet.js", "globalThis.loaded = 'alphabet';\n");
    th::write_file(dir + "/beta.js", "globalThis.loaded = 'beta';\n");
    th::write_file(dir + "/.hidden.js", "globalThis.loaded = 'hidden';\n");
    std::filesystem::create_directory(dir + "/gamma");
    th::write_file(dir + "/gamma/inner.js", "globalThis.loaded = 'inner';\n");
    Console c({}, dir, 80, {{"HOME", dir}});
    ASSERT_TRUE(c.started());

    c.pty().send("\\load b\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > \\load beta.js"}));
    EXPECT_EQ(c.eval("\r"), "");
    EXPECT_EQ(c.eval("loaded\r"), "\"beta\"\n");

    // The common part, then the list on the second Tab.
    c.pty().send("\\load al\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > \\load alpha"}));
    c.pty().send("\t");
    EXPECT_TRUE(c.screen_ends_with({"alpha.js     alphabet.js", "kiv > \\load alpha"}));
    c.raw("\x18");

    // Everything in the folder but the hidden file; a folder ends with "/".
    c.pty().send("\\load \t\t");
    EXPECT_TRUE(c.screen_ends_with({"alpha.js     alphabet.js  beta.js      gamma/", "kiv > \\load"}));
    c.raw("\x18");
    c.pty().send("\\load .h\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > \\load .hidden.js"}));
    c.raw("\x18");

    // Into a folder, from the home folder.
    c.pty().send("\\load ~/g\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > \\load ~/gamma/"}));
    c.pty().send("\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > \\load ~/gamma/inner.js"}));
    EXPECT_EQ(c.eval("\r"), "");
    EXPECT_EQ(c.eval("loaded\r"), "\"inner\"\n");

    // Nothing to complete: the line stays as it is.
    c.pty().send("\\load nothing/x\t");
    EXPECT_TRUE(c.screen_ends_with({"kiv > \\load nothing/x"}));
    c.raw("\x18");
}

}  // namespace
