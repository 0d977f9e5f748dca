// kiv run as a program: the command line, scripts and modules, rejections,
// limits and tracing. Each case runs the built shell with pipes.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness/harness.h"

namespace {

// Checks the built kiv shell from outside: each test starts it through run() as a separate process
// and compares what it leaves behind, such as exit status, ending signal, standard output and
// standard error. Two tables carry the bulk of the cases. CliCase rows need at most one include
// file, written at start-up, while ScriptCase rows run inside a folder that Scripts fills before
// its first test. The single tests after them match patterns or substrings where the output, such
// as trace lines and timings, has no fixed text.
std::string kiv() { return th::bin("kiv"); }

// Gives every run the same 30 second limit, so a shell that hangs becomes a failed case and does
// not stall the suite. Arguments go over as a list, so spaces and quotes in an expression need no
// escaping.
th::Result run(const std::vector<std::string>& args, const std::string& cwd = "") {
    th::Options o;
    o.cwd = cwd;
    o.timeout_ms = 30000;
    return th::run(kiv(), args, o);
}

// Splits as std::getline does: "a\nb\n" and "a\nb" both give two lines, so a missing final newline
// cannot be seen in the result. A caller that cares must look at the text itself, as the trace
// test does.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Compared byte for byte by the rows that set exact, so a change to an option, its spacing or the
// version line in the shell must be repeated here.
const char kHelp[] =
    "QuickJS version 2021-03-27\n"
    "usage: kiv [options] [file [args]]\n"
    "-h  --help         list options\n"
    "-e  --eval EXPR    evaluate EXPR\n"
    "-i  --interactive  go to interactive mode\n"
    "-m  --module       load as ES6 module (default=autodetect)\n"
    "    --script       load as ES6 script (default=autodetect)\n"
    "-I  --include file include an additional file\n"
    "    --std          make 'std' and 'os' available to the loaded script\n"
    "-T  --trace        trace memory allocation\n"
    "-d  --dump         dump the memory usage stats\n"
    "    --memory-limit n  limit the memory usage to 'n' bytes (SI suffixes allowed)\n"
    "    --stack-size n    limit the stack size to 'n' bytes (SI suffixes allowed)\n"
    "    --no-unhandled-rejection  ignore unhandled promise rejections\n"
    "-s                    strip all the debug info\n"
    "    --strip-source    strip the source code\n"
    "-q  --quit         just instantiate the interpreter and quit\n";

// One invocation and what it must give. Empty expectations are not checked;
// "out"/"err" are exact when exact is set, substrings otherwise.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // With exact set, an empty string demands an empty stream. Without it, find("") gives 0 and
    // the check passes whatever was printed.
    std::string out;
    std::string err;
    bool exact;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// CliCase. A failure then shows the row's name in place of a dump of the struct's bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, StatusAndMessages) {
    const CliCase& c = GetParam();
    th::Result r = run(c.args);
    // A shell killed by a signal has no meaningful exit status, so the signal is checked on its
    // own, also for rows that expect a failure.
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, c.status) << "out: " << r.out << "\nerr: " << r.err;
    if (c.exact) {
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    } else {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Builds n pairs of "-I file" followed by an expression that prints the counter. The same file is
// included each time and adds 1, so 32 pairs must print 32, which also shows that repeated
// includes are not merged. The 33rd pair must be refused before anything is printed.
std::vector<std::string> many_includes(int n, const std::string& file) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
        v.push_back("-I");
        v.push_back(file);
    }
    v.push_back("-e");
    v.push_back("print(globalThis.count)");
    return v;
}

// The process id keeps test processes that run side by side from writing to the same folder. In
// the script, "|| 0" gives the first include a number to start from, as the counter is still
// undefined then.
std::string include_file() {
    std::string dir = th::scratch_dir("kiv_includes_" + std::to_string(getpid()));
    std::string f = dir + "/inc.js";
    th::write_file(f, "globalThis.count = (globalThis.count || 0) + 1;\n");
    return f;
}

// Set during static initialisation, so the file is on disk before any test starts the shell. This
// happens in every process of this test program, even one that runs a single unrelated case.
const std::string kInclude = include_file();

// Bad usage normally ends with status 1, but a missing -e expression and a context that cannot be
// allocated end with 2. Help goes to standard output with status 1; an unknown option adds its
// message on standard error. Size suffixes depend on case: 10M and 4096k are accepted, 10m is not.
// In "-qe" the q wins, so print(1) gives no output. The last argument turns row names into test
// names, which must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kiv, CommandLine,
    ::testing::Values(
        CliCase{"EvalPrints", {"-e", "print(1+1)"}, 0, "2\n", "", true},
        CliCase{"EvalValueNotPrinted", {"-e", "1+1"}, 0, "", "", true},
        CliCase{"LongEval", {"--eval", "print('long')"}, 0, "long\n", "", true},
        CliCase{"EvalRestOfArgument", {"-eprint(40+2)"}, 0, "42\n", "", true},
        CliCase{"EvalAfterOtherLetters", {"-qe", "print(1)"}, 0, "", "", true},
        CliCase{"EvalThrows", {"-e", "throw new Error('boom')"}, 1, "", "Error: boom", false},
        CliCase{"EvalSyntaxError", {"-e", "1 +* 2"}, 1, "", "SyntaxError", false},
        CliCase{"EvalMissing", {"-e"}, 2, "", "kiv: missing expression for -e\n", true},
        CliCase{"Help", {"-h"}, 1, kHelp, "", true}, CliCase{"HelpQuestionMark", {"-?"}, 1, kHelp, "", true},
        CliCase{"HelpLong", {"--help", "-e", "print(1)"}, 1, kHelp, "", true},
        CliCase{"UnknownShort", {"-x"}, 1, kHelp, "kiv: unknown option '-x'\n", true},
        CliCase{"UnknownInCombination", {"-mz", "-e", "1"}, 1, kHelp, "kiv: unknown option '-z'\n", true},
        CliCase{"UnknownLong", {"--frobnicate"}, 1, kHelp, "kiv: unknown option '--frobnicate'\n", true},
        CliCase{"LongTakesNoValueSuffix", {"--eval=1"}, 1, kHelp, "kiv: unknown option '--eval=1'\n", true},
        CliCase{"IncludeMissing", {"-I"}, 1, "", "expecting filename", true},
        CliCase{"Includes32", many_includes(32, kInclude), 0, "32\n", "", true},
        CliCase{"Includes33", many_includes(33, kInclude), 1, "", "too many included files", true},
        CliCase{"IncludeUnreadable",
                {"-I", "/nonexistent/inc.js", "-e", "1"},
                1,
                "",
                "/nonexistent/inc.js: No such file or directory\n",
                true},
        CliCase{"MemoryLimitMiB", {"--memory-limit", "10M", "-e", "print('ok')"}, 0, "ok\n", "", true},
        CliCase{"MemoryLimitKiB", {"--memory-limit", "4096k", "-e", "print('ok')"}, 0, "ok\n", "", true},
        CliCase{"MemoryLimitPlainBytes", {"--memory-limit", "20000000", "-e", "print('ok')"}, 0, "ok\n", "", true},
        CliCase{"MemoryLimitBadSuffix", {"--memory-limit", "10m", "-e", "1"}, 1, "", "kiv: invalid suffix: m\n", true},
        CliCase{"MemoryLimitNotANumber", {"--memory-limit", "lots"}, 1, "", "kiv: invalid suffix: lots\n", true},
        CliCase{"MemoryLimitNegative", {"--memory-limit", "-5M", "-e", "1"}, 1, "", "kiv: invalid size: -5M\n", true},
        CliCase{"MemoryLimitMissing", {"--memory-limit"}, 1, "", "expecting memory limit", true},
        CliCase{"StackSizeMissing", {"--stack-size"}, 1, "", "expecting stack size", true},
        CliCase{"StackSizeGiB", {"--stack-size", "1G", "-e", "print('ok')"}, 0, "ok\n", "", true},
        CliCase{"MissingScript",
                {"/nonexistent/script.js"},
                1,
                "",
                "/nonexistent/script.js: No such file or directory\n",
                true},
        CliCase{"DashIsAFileName", {"-"}, 1, "", "-: No such file or directory\n", true},
        CliCase{"ContextCannotBeAllocated",
                {"--memory-limit", "1", "-e", "1"},
                2,
                "",
                "kiv: cannot allocate JS context\n",
                true},
        CliCase{"TinyStackFailsTheScriptOnly", {"--stack-size", "1", "-e", "print(1)"}, 1, "", "", false},
        CliCase{"DirectoryAsScript", {"/"}, 1, "", "/: Is a directory\n", true},
        CliCase{"QuitRunsNothing", {"-q", "/nonexistent/script.js"}, 0, "", "", true}),
    [](const ::testing::TestParamInfo<CliCase>& i) { return std::string(i.param.name); });

// A scratch folder with the scripts the module and rejection cases run.
class Scripts : public ::testing::Test {
  protected:
    // GoogleTest calls this once before the first test of a suite, so all rows run in one process
    // share the files. Scripts must therefore not change each other's files.
    static void SetUpTestSuite() {
        // One folder per process: ctest runs the cases as parallel processes.
        dir_ = th::scratch_dir("kiv_scripts_" + std::to_string(getpid()));
        // Captures nothing because dir_ is static; dir_ has to be assigned before the first call.
        auto w = [](const char* name, const char* text) { th::write_file(dir_ + "/" + name, text); };
        // `this` at top level: the global object in a script, undefined in a module.
        w("kind.js", "print(typeof this === 'undefined' ? 'module' : 'script');\n");
        // Same text as kind.js, so the extension alone accounts for a different answer.
        w("kind.mjs", "print(typeof this === 'undefined' ? 'module' : 'script');\n");
        w("import_decl.js", "import * as std from 'std';\nprint(typeof this, typeof std.puts);\n");
        // The callback runs only after the script's own code has finished, so "script" is printed
        // before "loaded 42" although the import stands first.
        w("dynamic_import.js",
          "import('./lib.mjs').then(m => print('loaded', m.answer));\n"
          "print(typeof this === 'undefined' ? 'module' : 'script');\n");
        w("lib.mjs", "export const answer = 42;\n");
        w("uses_lib.js", "import { answer } from './lib.mjs';\nprint('answer', answer);\n");
        w("shebang.js", "#!/usr/bin/env kiv\nimport * as os from 'os';\nprint('shebang', typeof os.now);\n");
        w("shebang_script.js", "#!/usr/bin/env kiv\nprint(typeof this === 'undefined' ? 'module' : 'script');\n");
        w("args.js", "print(JSON.stringify(scriptArgs));\n");
        w("std.js", "print(typeof std.loadFile, typeof os.setTimeout, typeof os.now);\n");
        // One reading with a fractional part is enough for "fraction"; "whole" needs both to be
        // integers. The loop puts some work between the two readings, and b >= a also accepts
        // equal ones.
        w("now.js",
          "import * as os from 'os';\n"
          "const a = os.now(); let x = 0; for (let i = 0; i < 100000; i++) x += i;\n"
          "const b = os.now();\n"
          "print(typeof a, b >= a, Number.isInteger(a) && Number.isInteger(b) ? 'whole' : 'fraction');\n");
        w("unhandled.js", "Promise.reject(new Error('nobody catches this'));\nprint('after');\n");
        // The handler is attached a few promise jobs after the rejection. The expected status of 0
        // holds only if the shell lets pending jobs run before it reports a rejection as
        // unhandled.
        w("handled_later.js",
          "const p = Promise.reject(new Error('late'));\n"
          "Promise.resolve().then(() => 0).then(() => 0).then(() => p.catch(e => print('caught', e.message)));\n");
        w("handled_at_once.js", "Promise.reject(1).catch(() => print('caught'));\n");
        // An exception thrown in a timer is written to standard error but leaves the status at 0,
        // unlike one thrown at top level or an unhandled rejection.
        w("async_throw.js",
          "import * as os from 'os';\nos.setTimeout(() => { throw new Error('in timer'); }, "
          "0);\nprint('scheduled');\n");
        // The second timer shows that the run ends at the rejection: had the loop gone on for 200
        // ms, "never" would appear in an output that must be empty.
        w("timer_rejection.js",
          "import * as os from 'os';\n"
          "os.setTimeout(() => { Promise.reject(new Error('from timer')); }, 0);\n"
          "os.setTimeout(() => print('never'), 200);\n");
        w("throws.js", "print('before');\nthrow new TypeError('thrown at top');\n");
        w("strip.js",
          "function f() { return 1; }\n"
          "print(f.toString().includes('return 1') ? 'source' : 'no source');\n"
          "try { null.x; } catch (e) { print(/strip\\.js:3/.test(e.stack) ? 'lines' : 'no lines'); }\n");
        // 8 << 20 is 8388608 characters, far above the 1M limit of the row that runs it, so "done"
        // is not reached.
        w("big_alloc.js", "const s = 'x'.repeat(8 << 20);\nprint('done', s.length);\n");
        // The addition after the call keeps every frame in use, so the recursion cannot be turned
        // into a loop and must exhaust the stack.
        w("deep.js", "function r(n) { return r(n + 1) + 1; }\nr(0);\n");
        w("include_first.js", "globalThis.fromInclude = 'set';\n");
        w("after_include.js", "print(globalThis.fromInclude);\n");
    }
    // Static because SetUpTestSuite has no fixture object; it is written there once and only read
    // by the tests.
    static std::string dir_;
};
std::string Scripts::dir_;

struct ScriptCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact
    std::string err;  // substring (exact "" when empty_err)
    // Needed because an empty err would match any text as a substring; this flag asks for silence
    // instead.
    bool empty_err;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// Scripts already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ScriptRuns : public Scripts, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptRuns, Output) {
    const ScriptCase& c = GetParam();
    // Running inside the folder lets rows use bare file names, which the script then sees
    // unchanged, as in scriptArgs[0] being "args.js".
    th::Result r = run(c.args, dir_);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, c.status) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.empty_err)
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// Options for the same setting replace each other: "-s --strip-source" drops the source but keeps
// line numbers, and the reverse order loses both. An -e expression takes the place of the file, so
// kind.js prints nothing in ExpressionBeforeFile.
INSTANTIATE_TEST_SUITE_P(
    Kiv, ScriptRuns,
    ::testing::Values(
        ScriptCase{"ScriptByDefault", {"kind.js"}, 0, "script\n", "", true},
        ScriptCase{"ModuleFlag", {"-m", "kind.js"}, 0, "module\n", "", true},
        ScriptCase{"MjsIsModule", {"kind.mjs"}, 0, "module\n", "", true},
        ScriptCase{"ScriptFlagWins", {"--script", "kind.mjs"}, 0, "script\n", "", true},
        ScriptCase{"ImportDeclarationDetected", {"import_decl.js"}, 0, "undefined function\n", "", true},
        ScriptCase{"DynamicImportIsScript", {"dynamic_import.js"}, 0, "script\nloaded 42\n", "", true},
        ScriptCase{"StaticImportOfFile", {"uses_lib.js"}, 0, "answer 42\n", "", true},
        ScriptCase{"ShebangThenImport", {"shebang.js"}, 0, "shebang function\n", "", true},
        ScriptCase{"ShebangScript", {"shebang_script.js"}, 0, "script\n", "", true},
        ScriptCase{"ScriptArgs", {"args.js", "a", "-b", "--c"}, 0, "[\"args.js\",\"a\",\"-b\",\"--c\"]\n", "", true},
        ScriptCase{"DoubleDashEndsOptions", {"--", "args.js", "-e"}, 0, "[\"args.js\",\"-e\"]\n", "", true},
        ScriptCase{"StdGlobals", {"--std", "std.js"}, 0, "function function function\n", "", true},
        ScriptCase{"NoStdGlobalsByDefault", {"std.js"}, 1, "", "ReferenceError", false},
        ScriptCase{"OsNow", {"now.js"}, 0, "number true fraction\n", "", true},
        ScriptCase{"ExpressionBeforeFile", {"-e", "print('expr')", "kind.js"}, 0, "expr\n", "", true},
        ScriptCase{"IncludeBeforeFile", {"-I", "include_first.js", "after_include.js"}, 0, "set\n", "", true},
        ScriptCase{"FileThrows", {"throws.js"}, 1, "before\n", "TypeError: thrown at top", false},
        ScriptCase{"UnhandledRejection",
                   {"unhandled.js"},
                   1,
                   "after\n",
                   "Possibly unhandled promise rejection: Error: nobody catches this",
                   false},
        ScriptCase{"RejectionHandledLater", {"handled_later.js"}, 0, "caught late\n", "", true},
        ScriptCase{"RejectionHandledAtOnce", {"handled_at_once.js"}, 0, "caught\n", "", true},
        ScriptCase{"RejectionInTimerEndsRun",
                   {"timer_rejection.js"},
                   1,
                   "",
                   "Possibly unhandled promise rejection: Error: from timer",
                   false},
        ScriptCase{"NoUnhandledRejection", {"--no-unhandled-rejection", "unhandled.js"}, 0, "after\n", "", true},
        ScriptCase{"AsyncErrorKeepsStatus", {"async_throw.js"}, 0, "scheduled\n", "Error: in timer", false},
        ScriptCase{"StripNothing", {"strip.js"}, 0, "source\nlines\n", "", true},
        ScriptCase{"StripAll", {"-s", "strip.js"}, 0, "no source\nno lines\n", "", true},
        ScriptCase{"StripSourceLastWins", {"-s", "--strip-source", "strip.js"}, 0, "no source\nlines\n", "", true},
        ScriptCase{"StripAllLastWins", {"--strip-source", "-s", "strip.js"}, 0, "no source\nno lines\n", "", true},
        // Without debug information a script has no file name to resolve from.
        ScriptCase{"StripAllLosesRelativeDynamicImport",
                   {"-s", "dynamic_import.js"},
                   1,
                   "script\n",
                   "no function filename for import()",
                   false},
        ScriptCase{"OutOfMemory", {"--memory-limit", "1M", "big_alloc.js"}, 1, "", "out of memory", false},
        ScriptCase{"StackOverflow", {"--stack-size", "64k", "deep.js"}, 1, "", "stack overflow", false}),
    [](const ::testing::TestParamInfo<ScriptCase>& i) { return std::string(i.param.name); });

// -T: standard output holds nothing but the allocator's lines.
TEST(Tracing, OnlyAllocatorLines) {
    const std::regex block("(H[+-][0-9]{5,}\\.[0-9]+)");
    // Must cover a whole line, as regex_match is used. "A 24 -> H+00032.16" fits; "A 24 ->
    // H+032.16" does not, as at least five digits must follow the sign.
    const std::regex line(
        "A [0-9]+ -> (H[+-][0-9]{5,}\\.[0-9]+|NULL)|"
        "F H[+-][0-9]{5,}\\.[0-9]+|"
        "R [0-9]+ H[+-][0-9]{5,}\\.[0-9]+( -> (H[+-][0-9]{5,}\\.[0-9]+|NULL))?");
    // The second set has an empty expression, so its lines come from setting up and tearing down
    // the engine alone. It also tests T inside a group of letters.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-T", "-e", "var s = ''; for (var i = 0; i < 1000; i++) s += i;"},
          std::vector<std::string>{"-mT", "-e", ""}}) {
        th::Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = lines_of(r.out);
        // Also guarantees that the output is not empty, which l[0] and back() below rely on.
        ASSERT_GT(lines.size(), 100u);
        int allocs = 0, frees = 0, reallocs = 0;
        for (const std::string& l : lines) {
            ASSERT_TRUE(std::regex_match(l, line)) << l;
            allocs += l[0] == 'A';
            frees += l[0] == 'F';
            reallocs += l[0] == 'R';
        }
        EXPECT_GT(allocs, 0);
        EXPECT_GT(frees, 0);
        EXPECT_GT(reallocs, 0);
        // lines_of hides an unfinished last line, so the closing newline is checked on the raw
        // text.
        EXPECT_EQ(r.out.back(), '\n');
    }
}

// -T with a script that prints: the script's output is among the trace lines.
// The tracing allocator honours the memory limit as the engine's own does.
TEST(Tracing, LimitGivesOutOfMemory) {
    // 4 << 20 asks for 4194304 bytes, about four times the limit, while the limit still leaves
    // room for the engine to start.
    th::Result r = run({"-T", "--memory-limit", "1M", "-e", "new ArrayBuffer(4 << 20)"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
}

TEST(Tracing, ScriptOutputStillAppears) {
    th::Result r = run({"-T", "-e", "print('marker-line')"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("marker-line\n"), std::string::npos);
}

TEST(Dump, QuitAndDumpPrintTableThenInstantiationTimes) {
    th::Result r = run({"-q", "-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t table = r.out.find("QuickJS memory usage");
    std::size_t times = r.out.find("\nInstantiation times (ms): ");
    ASSERT_NE(table, std::string::npos) << r.out;
    ASSERT_NE(times, std::string::npos) << r.out;
    EXPECT_LT(table, times);
    std::smatch m;
    // A named string is needed: the match results point into it and are read further down. It runs
    // to the end of the output, so the pattern also proves that nothing follows the times.
    std::string tail = r.out.substr(times);
    ASSERT_TRUE(
        std::regex_match(tail, m,
                         std::regex("\nInstantiation times \\(ms\\): ([0-9]+\\.[0-9]{3}) = ([0-9]+\\.[0-9]{3})\\+"
                                    "([0-9]+\\.[0-9]{3})\\+([0-9]+\\.[0-9]{3})\\+([0-9]+\\.[0-9]{3})\n")))
        << tail;
    double sum = std::stod(m[2]) + std::stod(m[3]) + std::stod(m[4]) + std::stod(m[5]);
    // The figures have three decimals, so the total and the sum differ by whole thousandths. Five
    // roundings of up to 0.0005 each stay within 0.0025, which allows a difference of 0.002 at
    // most; the extra 0.0001 absorbs floating-point error.
    EXPECT_NEAR(std::stod(m[1]), sum, 0.0021);
}

TEST(Dump, DumpAloneHasNoInstantiationLine) {
    th::Result r = run({"-d", "-e", "print('ran')"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this requires the
    // script's output to come before the table.
    EXPECT_EQ(r.out.rfind("ran\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("QuickJS memory usage"), std::string::npos);
    EXPECT_EQ(r.out.find("Instantiation times"), std::string::npos);
}

TEST(Dump, QuitWithoutDumpPrintsNothing) {
    th::Result r = run({"-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A worker's context comes from the same factory: it has os.now as well.
TEST(Workers, WorkerContextHasTheClock) {
    std::string dir = th::scratch_dir("kiv_worker");
    // Each side clears its onmessage after one message. A handler that stays set keeps its event
    // loop waiting, and the run would end only at the time limit.
    th::write_file(
        dir + "/worker.js",
        "import * as os from 'os';\n"
        "const parent = os.Worker.parent;\n"
        "parent.onmessage = () => { parent.postMessage({ now: typeof os.now }); parent.onmessage = null; };\n");
    th::write_file(dir + "/main.js",
                   "import * as os from 'os';\n"
                   "const w = new os.Worker('./worker.js');\n"
                   "w.onmessage = (e) => { print('worker', e.data.now); w.onmessage = null; };\n"
                   "w.postMessage({});\n");
    // Only the main script prints; the worker sends back the type of os.now as a string, so the
    // text shows what the worker's context holds and not the main one's.
    th::Result r = run({"main.js"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "worker function\n");
}

}  // namespace
