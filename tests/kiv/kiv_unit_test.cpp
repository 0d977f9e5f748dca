// kiv's parts linked in: the size parser and the option reader, the tracing
// allocator's lines and accounting, the engine's strip setting, the context
// factory's clock and the promise wait.
#include <gtest/gtest.h>

#include <quickjs-libc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/js_owners.h"
#include "kiv/kiv_engine.h"
#include "kiv/kiv_options.h"
#include "kiv/kiv_trace.h"

namespace {

// A FILE* writing into memory, read back as a string.
class MemFile {
  public:
    MemFile() : f_(open_memstream(&buf_, &len_)) {}
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    // fclose must come first: it flushes and writes the final address into buf_, and only after
    // that does the buffer belong to this object to free.
    ~MemFile() {
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE* get() const { return f_; }
    std::string text() {
        // open_memstream brings buf_ and len_ up to date only on a flush or close. The stream
        // stays open, so a later call returns the earlier text plus whatever was added since.
        std::fflush(f_);
        return std::string(buf_, len_);
    }

  private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    // Declared last on purpose: members initialize in declaration order, so buf_ and len_ get
    // their initial values before open_memstream stores into them.
    std::FILE* f_;
};

// One row of the table: size is compared only when rc is 0, while err must match exactly in every
// row.
struct SizeCase {
    const char* text;
    int rc;
    std::size_t size;
    const char* err;
};

TEST(ParseSizeArg, Table) {
    const SizeCase cases[] = {
        {"0", 0, 0, ""},
        {"123", 0, 123, ""},
        {"1k", 0, 1024, ""},
        {"1K", 0, 1024, ""},
        {"1.5k", 0, 1536, ""},
        {"10M", 0, 10485760, ""},
        {"10MB", 0, 10485760, ""},  // only the first character after the number counts
        {"2G", 0, 2147483648u, ""},
        {"10m", 1, 0, "kiv: invalid suffix: m\n"},
        {"10g", 1, 0, "kiv: invalid suffix: g\n"},
        {"4 k", 1, 0, "kiv: invalid suffix:  k\n"},
        {"big", 1, 0, "kiv: invalid suffix: big\n"},
        {"-1", 1, 0, "kiv: invalid size: -1\n"},
        {"1e999", 1, 0, "kiv: invalid size: 1e999\n"},
        {"", 1, 0, "kiv: invalid size: \n"},
    };
    for (const SizeCase& c : cases) {
        MemFile err;
        // No row expects 777, so a successful return that left size unwritten would fail the
        // comparison below.
        std::size_t size = 777;
        EXPECT_EQ(kiv::parse_size_arg(c.text, &size, err.get()), c.rc) << c.text;
        EXPECT_EQ(err.text(), c.err) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

// In these tests rc is -1 when the command line is accepted, and 1 or 2 when parsing ends the run.
struct ParseResult {
    int rc;
    kiv::Settings s;
    std::string out, err;
};

// Takes args by value because it puts the program name in front. That makes indexes such as
// first_arg count from argv[0]: an empty list yields 1.
ParseResult parse(std::vector<std::string> args) {
    // The settings point into argv: keep every argument alive for the test run.
    static std::deque<std::string> keep;
    args.insert(args.begin(), "kiv");
    std::vector<char*> argv;
    // A deque never moves its elements when it grows at the end, so pointers from earlier calls
    // stay valid. A vector could relocate short strings and leave them dangling.
    for (std::string& a : args) argv.push_back(keep.emplace_back(a).data());
    // The terminating null follows the usual argv layout and is not counted in argc, which comes
    // from args.size().
    argv.push_back(nullptr);
    ParseResult r;
    MemFile out, err;
    r.rc = kiv::parse_command_line(static_cast<int>(args.size()), argv.data(), &r.s, out.get(), err.get());
    r.out = out.text();
    r.err = err.text();
    // Replaces a null expression so that tests can compare against a plain string when none was
    // given.
    if (!r.s.expression)
        r.s.expression = "<none>";
    return r;
}

TEST(ParseCommandLine, Defaults) {
    ParseResult r = parse({});
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(r.s.expression, "<none>");
    // -1 means neither mode was chosen; --module gives 1 and --script gives 0.
    EXPECT_EQ(r.s.module_mode, -1);
    EXPECT_EQ(r.s.strip_flags, 0);
    EXPECT_TRUE(r.s.report_rejections);
    EXPECT_FALSE(r.s.load_std);
    EXPECT_EQ(r.s.first_arg, 1);
}

TEST(ParseCommandLine, CombinedShortOptionsAndCounters) {
    // One cluster sets several options: m selects module mode, T raises tracing to 1 and the two
    // d's raise the dump level to 2.
    ParseResult r = parse({"-mTdd", "-i", "-q", "file.js", "-x"});
    ASSERT_EQ(r.rc, -1) << r.err;
    EXPECT_EQ(r.s.module_mode, 1);
    EXPECT_EQ(r.s.trace_memory, 1);
    EXPECT_EQ(r.s.dump_memory, 2);
    EXPECT_EQ(r.s.interactive, 1);
    EXPECT_EQ(r.s.quit, 1);
    EXPECT_EQ(r.s.first_arg, 4);  // options stop at the file; "-x" is its argument
}

TEST(ParseCommandLine, ExpressionForms) {
    EXPECT_STREQ(parse({"-e1+1"}).s.expression, "1+1");
    EXPECT_STREQ(parse({"-me", "2"}).s.expression, "2");
    EXPECT_STREQ(parse({"-emT"}).s.expression, "mT");  // later letters belong to the expression
    EXPECT_STREQ(parse({"--eval", "3"}).s.expression, "3");
    ParseResult missing = parse({"-e"});
    // A missing expression returns 2, while the other errors tested here return 1.
    EXPECT_EQ(missing.rc, 2);
    EXPECT_EQ(missing.err, "kiv: missing expression for -e\n");
}

TEST(ParseCommandLine, StripFlagsLastOneWins) {
    EXPECT_EQ(parse({"-s"}).s.strip_flags, 2);
    EXPECT_EQ(parse({"--strip-source"}).s.strip_flags, 1);
    // The options assign rather than combine: both together give 1 or 2 depending on order, never
    // 3.
    EXPECT_EQ(parse({"-s", "--strip-source"}).s.strip_flags, 1);
    EXPECT_EQ(parse({"--strip-source", "-s"}).s.strip_flags, 2);
}

TEST(ParseCommandLine, LongFlags) {
    ParseResult r = parse({"--std", "--no-unhandled-rejection", "--script", "--memory-limit", "2k", "--stack-size",
                           "1M", "--dump", "--trace", "--interactive", "--quit", "--module"});
    ASSERT_EQ(r.rc, -1) << r.err;
    EXPECT_TRUE(r.s.load_std);
    EXPECT_FALSE(r.s.report_rejections);
    EXPECT_EQ(r.s.module_mode, 1);  // --module came last
    EXPECT_EQ(r.s.memory_limit, 2048u);
    EXPECT_EQ(r.s.stack_size, 1048576u);
    // Each flag appears once, so the four counters add up to 4.
    EXPECT_EQ(r.s.dump_memory + r.s.trace_memory + r.s.interactive + r.s.quit, 4);
    EXPECT_EQ(parse({"--module", "--script"}).s.module_mode, 0);
}

TEST(ParseCommandLine, DashAndDoubleDash) {
    ParseResult dash = parse({"-m", "-", "x"});
    EXPECT_EQ(dash.rc, -1);
    // With the program name at 0 and -m at 1, the lone dash sits at index 2 and is not skipped.
    EXPECT_EQ(dash.s.first_arg, 2);  // "-" is the file name
    ParseResult dd = parse({"-m", "--", "-e", "x"});
    EXPECT_EQ(dd.rc, -1);
    // The index is that of -e, which stands after the double dash and is therefore left to the
    // script; that is why expression stays unset.
    EXPECT_EQ(dd.s.first_arg, 3);  // "--" is consumed
    EXPECT_STREQ(dd.s.expression, "<none>");
}

TEST(ParseCommandLine, Includes) {
    ParseResult two = parse({"-I", "a.js", "--include", "b.js"});
    ASSERT_EQ(two.rc, -1);
    ASSERT_EQ(two.s.include_count, 2);
    EXPECT_STREQ(two.s.includes[0], "a.js");
    EXPECT_STREQ(two.s.includes[1], "b.js");
    std::vector<std::string> args;
    // 33 pairs is one more than the accepted number of includes. Cutting the list to 64 strings
    // below leaves exactly 32 pairs, which parse.
    for (int i = 0; i < 33; i++) {
        args.push_back("-I");
        args.push_back("f.js");
    }
    ParseResult many = parse(args);
    EXPECT_EQ(many.rc, 1);
    EXPECT_EQ(many.err, "too many included files");
    args.resize(64);
    EXPECT_EQ(parse(args).rc, -1);
    ParseResult missing = parse({"-I"});
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.err, "expecting filename");
}

TEST(ParseCommandLine, HelpAndUnknown) {
    ParseResult help = parse({"-h"});
    EXPECT_EQ(help.rc, 1);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the very start, so this tests a prefix without
    // fixing the rest of the help text.
    EXPECT_EQ(help.out.rfind("QuickJS version 2021-03-27\nusage: kiv [options] [file [args]]\n", 0), 0u);
    EXPECT_EQ(help.out.back(), '\n');
    ParseResult unknown = parse({"-mw"});
    EXPECT_EQ(unknown.rc, 1);
    // The message names only the offending letter, not the whole cluster -mw, and the help text
    // still goes to the output stream.
    EXPECT_EQ(unknown.err, "kiv: unknown option '-w'\n");
    EXPECT_EQ(unknown.out, help.out);
    EXPECT_EQ(parse({"--nope"}).err, "kiv: unknown option '--nope'\n");
    EXPECT_EQ(parse({"--memory-limit"}).err, "expecting memory limit");
    EXPECT_EQ(parse({"--stack-size"}).err, "expecting stack size");
    EXPECT_EQ(parse({"--stack-size", "3x"}).rc, 1);
}

// Replays the trace lines and checks the engine's own accounting against them:
// the live blocks, each counted as its usable size plus 8.
TEST(TraceAllocator, LinesMatchTheEngineAccounting) {
    // Declared before the runtime so that it is destroyed after it: the allocator still writes
    // lines here while the runtime is torn down.
    MemFile out;
    kiv::trace_init(out.get());
    kiv::RuntimePtr rt(JS_NewRuntime2(&kiv::trace_malloc_functions(), nullptr));
    ASSERT_NE(rt, nullptr);
    kiv::ContextPtr ctx(JS_NewContext(rt.get()));
    ASSERT_NE(ctx, nullptr);
    // Growing the array forces reallocations, and cutting it to 10 entries releases the other 490
    // strings, so the trace holds more than plain allocations.
    static const char script[] = "var a = []; for (var i = 0; i < 500; i++) a.push('s' + i); a.length = 10;";
    kiv::Value(ctx.get(), JS_Eval(ctx.get(), script, sizeof script - 1, "<t>", 0));
    JSMemoryUsage usage;
    JS_ComputeMemoryUsage(rt.get(), &usage);
    // Taken right after the usage figures and before anything is released, so these lines describe
    // the same moment as the counters.
    std::string during = out.text();
    ctx.reset();
    rt.reset();
    std::string all = out.text();

    // Rebuilds the set of live blocks, keyed by the printed address with the usable size as value.
    // It returns void because ASSERT_EQ and FAIL need that.
    auto replay = [](const std::string& text, std::map<std::string, long long>* live) {
        const std::regex a("A ([0-9]+) -> (H[+-][0-9]+)\\.([0-9]+)");
        const std::regex f("F (H[+-][0-9]+)\\.([0-9]+)");
        // A reallocation to size 0 has no arrow and no new block, so it is replayed as a free.
        const std::regex r0("R 0 (H[+-][0-9]+)\\.([0-9]+)");
        const std::regex r("R ([0-9]+) (H[+-][0-9]+)\\.([0-9]+) -> (H[+-][0-9]+)\\.([0-9]+)");
        std::istringstream in(text);
        std::smatch m;
        for (std::string l; std::getline(in, l);) {
            if (std::regex_match(l, m, a)) {
                (*live)[m[2]] = std::stoll(m[3]);
            } else if (std::regex_match(l, m, f) || std::regex_match(l, m, r0)) {
                // erase must report one entry: 0 would mean a block freed twice or never seen
                // allocated.
                ASSERT_EQ(live->erase(m[1]), 1u) << l;
            } else if (std::regex_match(l, m, r)) {
                // The old entry goes before the new one is stored, because a block resized in
                // place keeps its address and the reverse order would delete the fresh entry.
                ASSERT_EQ(live->erase(m[2]), 1u) << l;
                (*live)[m[4]] = std::stoll(m[5]);
            } else {
                FAIL() << "unexpected line: " << l;
            }
        }
    };
    std::map<std::string, long long> live;
    replay(during, &live);
    long long total = 0;
    // For example, blocks with usable sizes 24 and 40 count as 32 and 48, 80 in total.
    for (const auto& [block, size] : live) total += size + 8;
    EXPECT_EQ(static_cast<long long>(live.size()), usage.malloc_count);
    EXPECT_EQ(total, usage.malloc_size);
    // The full text begins with the lines already replayed, so the second pass has to start from
    // an empty map.
    live.clear();
    replay(all, &live);
    EXPECT_TRUE(live.empty()) << live.size() << " blocks never freed";
}

TEST(TraceAllocator, LimitRefusesWithoutALine) {
    MemFile out;
    kiv::trace_init(out.get());
    kiv::RuntimePtr rt(JS_NewRuntime2(&kiv::trace_malloc_functions(), nullptr));
    ASSERT_NE(rt, nullptr);
    // The limit is 1048576 bytes, enough for the context, while the script asks for 3 << 20, or
    // 3145728.
    JS_SetMemoryLimit(rt.get(), 1 << 20);
    kiv::ContextPtr ctx(JS_NewContext(rt.get()));
    ASSERT_NE(ctx, nullptr);
    static const char script[] = "new ArrayBuffer(3 << 20)";
    EXPECT_TRUE(kiv::Value(ctx.get(), JS_Eval(ctx.get(), script, sizeof script - 1, "<t>", 0)).is_exception());
    kiv::Value(ctx.get(), JS_GetException(ctx.get()));
    ctx.reset();
    rt.reset();
    // The trailing space ends the number, so a longer size starting with the same digits would not
    // match.
    EXPECT_EQ(out.text().find("A 3145728 "), std::string::npos);
}

// Evaluates src in a fresh runtime with strip flags, returning what it prints
// through the string it evaluates to.
std::string eval_with_strip(int flags, const char* src) {
    kiv::RuntimePtr rt(JS_NewRuntime());
    // Set before JS_Eval because stripping takes effect while code is compiled.
    JS_SetStripInfo(rt.get(), flags);
    EXPECT_EQ(JS_GetStripInfo(rt.get()), flags);
    kiv::ContextPtr ctx(JS_NewContext(rt.get()));
    kiv::Value v(ctx.get(), JS_Eval(ctx.get(), src, std::strlen(src), "strip.js", 0));
    kiv::CString s(ctx.get(), v.get());
    return s ? s.get() : "<exception>";
}

TEST(StripInfo, SourceAndDebugInformation) {
    const char src[] =
        "function f() { return 42; }\n"
        "let line = 'none';\n"
        "try { null.x; } catch (e) { line = /strip\\.js:3/.test(e.stack) ? 'line' : 'no line'; }\n"
        "(f.toString().includes('return 42') ? 'source ' : 'no source ') + line + ' ' + f()";
    EXPECT_EQ(eval_with_strip(0, src), "source line 42");
    EXPECT_EQ(eval_with_strip(JS_STRIP_SOURCE, src), "no source line 42");
    EXPECT_EQ(eval_with_strip(JS_STRIP_DEBUG, src), "no source no line 42");
    // Classes keep their source text in the constructor: stripped as well.
    EXPECT_EQ(eval_with_strip(JS_STRIP_SOURCE, "class K { m() { return 1; } }; K.toString().includes('m()') + ''"),
              "false");
    EXPECT_EQ(eval_with_strip(0, "class K { m() { return 1; } }; K.toString().includes('m()') + ''"), "true");
    // Functions made at run time follow the setting too.
    EXPECT_EQ(eval_with_strip(JS_STRIP_SOURCE, "new Function('return 7').toString().includes('return 7') + ''"),
              "false");
}

// A runtime with the std handlers and a context from the shell's factory.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        rt_.reset(JS_NewRuntime());
        js_std_init_handlers(rt_.get());
        ctx_.reset(kiv::new_custom_context(rt_.get()));
        ASSERT_NE(ctx_, nullptr);
        JS_SetModuleLoaderFunc(rt_.get(), nullptr, js_module_loader, nullptr);
        js_std_add_helpers(ctx_.get(), 0, nullptr);
    }
    // The handlers go first, while the runtime they are attached to still exists; QuickJS then
    // needs the context freed before its runtime.
    void TearDown() override {
        js_std_free_handlers(rt_.get());
        ctx_.reset();
        rt_.reset();
    }
    JSContext* ctx() { return ctx_.get(); }
    std::string eval_module(const char* src) {
        std::string code = std::string("import * as std from 'std';\nimport * as os from 'os';\n") + src;
        int rc = kiv::eval_buffer(ctx(), code.c_str(), code.size(), "<test>", JS_EVAL_TYPE_MODULE);
        if (rc < 0)
            return "<failed>";
        kiv::Value g(ctx(), JS_GetGlobalObject(ctx()));
        kiv::Value out(ctx(), JS_GetPropertyStr(ctx(), g.get(), "out"));
        kiv::CString s(ctx(), out.get());
        return s ? s.get() : "<none>";
    }
    // Returns a raw value that the caller owns; the tests pass it straight to await_value.
    JSValue eval_global(const char* src) { return JS_Eval(ctx(), src, std::strlen(src), "<test>", 0); }

    kiv::RuntimePtr rt_;
    kiv::ContextPtr ctx_;
};

TEST_F(Engine, OsCarriesClockAndWindowSignal) {
    EXPECT_EQ(eval_module("const a = os.now(); const b = os.now();\n"
                          "globalThis.out = [typeof a, b >= a, a > 0, os.now.length].join(' ');\n"),
              "number true true 0");
    EXPECT_EQ(eval_module("globalThis.out = String(os.SIGWINCH);\n"), std::to_string(SIGWINCH));
}

TEST_F(Engine, ModuleGetsImportMetaWithItsName) {
    EXPECT_EQ(eval_module("globalThis.out = import.meta.url + ' ' + import.meta.main;"), "file://<test> true");
}

TEST_F(Engine, AwaitPassesNonPromisesThrough) {
    // An integer holds no reference, so v needs no owner, unlike the object below.
    JSValue v = kiv::await_value(ctx(), JS_NewInt32(ctx(), 5));
    int32_t n = 0;
    EXPECT_EQ(JS_ToInt32(ctx(), &n, v), 0);
    EXPECT_EQ(n, 5);
    // A then that is not callable does not make an object a promise, so it comes back as an
    // object.
    kiv::Value obj(ctx(), kiv::await_value(ctx(), eval_global("({ then: 1 })")));
    EXPECT_TRUE(JS_IsObject(obj.get()));
}

TEST_F(Engine, AwaitSettlesThroughJobsAndTimers) {
    struct Case {
        const char* src;
        bool rejected;
        int value;
    };
    // In the last row then is callable, so the object is treated as a promise and settles with 9
    // instead of being passed through.
    const Case cases[] = {
        {"Promise.resolve(3)", false, 3},
        {"Promise.resolve().then(() => 0).then(() => 4)", false, 4},
        {"new Promise(r => os.setTimeout(() => r(6), 5))", false, 6},
        {"Promise.reject(8)", true, 8},
        {"({ then(ok) { ok(9); } })", false, 9},
    };
    kiv::Value g(ctx(), JS_GetGlobalObject(ctx()));
    // Global scripts cannot use import declarations, so a module first publishes os for the timer
    // row.
    ASSERT_EQ(eval_module("globalThis.os = os; globalThis.out = 'ok';"), "ok");
    for (const Case& c : cases) {
        kiv::Value v(ctx(), kiv::await_value(ctx(), eval_global(c.src)));
        if (c.rejected) {
            ASSERT_TRUE(v.is_exception()) << c.src;
            // A rejection surfaces as a pending exception; fetching it puts the reason in v, so
            // both outcomes share the number check below.
            v = kiv::Value(ctx(), JS_GetException(ctx()));
        }
        ASSERT_FALSE(v.is_exception()) << c.src;
        int32_t n = -1;
        EXPECT_EQ(JS_ToInt32(ctx(), &n, v.get()), 0);
        EXPECT_EQ(n, c.value) << c.src;
    }
}

TEST_F(Engine, EvalScriptFileReportsUnreadableFiles) {
    EXPECT_EQ(kiv::eval_script_file(ctx(), "/nonexistent/x.js", -1), -2);
}

}  // namespace
