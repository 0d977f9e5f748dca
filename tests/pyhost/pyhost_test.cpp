// pyhost end to end: the runtime's exit statuses, argv (bytes included),
// script files, modules, standard input and the interactive prompt.
#include <gtest/gtest.h>

#include "harness/harness.h"

namespace {

// Starts the pyhost binary as a child process and compares its exit status, standard output and
// standard error with fixed expectations. The first test walks a table of these rows, each with
// its own arguments and optional piped input. Two others pass environment variables through
// th::Options, and the last drives a pseudo-terminal, sending each line only after the expected
// text has appeared. The tests share no state.
struct Case {
    const char* name;
    std::vector<std::string> args;
    // The two rows that give a string here are the ones whose program is read from standard input.
    std::optional<std::string> input;
    int status;
    std::string out;      // exact standard output
    const char* err_has;  // substring of standard error, or nullptr
};

TEST(Pyhost, CommandLineTable) {
    const std::string dir = th::scratch_dir("pyhost_table");
    th::write_file(dir + "/script.py", "import sys\nprint(sys.argv)\n");
    th::write_file(dir + "/boom.py", "def f():\n    raise ValueError('boom')\nf()\n");
    const Case cases[] = {
        {"exit code", {"-c", "import sys; sys.exit(3)"}, std::nullopt, 3, "", nullptr},
        {"print", {"-c", "print(6*7)"}, std::nullopt, 0, "42\n", nullptr},
        {"script args",
         {dir + "/script.py", "a b", "-x"},
         std::nullopt,
         0,
         "['" + dir + "/script.py', 'a b', '-x']\n",
         nullptr},
        {"uncaught exception", {dir + "/boom.py"}, std::nullopt, 1, "", "ValueError: boom"},
        {"traceback names the frame", {dir + "/boom.py"}, std::nullopt, 1, "", "in f"},
        {"unknown option", {"--no-such-option"}, std::nullopt, 2, "", "unknown option"},
        {"program from a pipe",
         {},
         std::string("import sys\nprint('piped', len(sys.argv))\n"),
         0,
         "piped 1\n",
         nullptr},
        {"dash reads stdin with args",
         {"-", "x"},
         std::string("import sys; print(sys.argv[1:])\n"),
         0,
         "['x']\n",
         nullptr},
    };
    for (const auto& c : cases) {
        th::Options o;
        o.input = c.input;
        th::Result r = th::run(th::bin("pyhost"), c.args, o);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        // A row with err_has and an empty out says nothing about standard output, so that goes
        // unchecked. Without err_has it is compared even when empty: the "exit code" row must
        // print nothing.
        if (c.err_has == nullptr || !c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
        if (c.err_has) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
        }
    }
}

TEST(Pyhost, ModuleFromPythonPath) {
    const std::string dir = th::scratch_dir("pyhost_module");
    th::write_file(dir + "/hostmod.py", "import sys\nif __name__ == '__main__':\n    print('main', sys.argv[1:])\n");
    th::Options o;
    o.env = {{"PYTHONPATH", dir}};
    th::Result r = th::run(th::bin("pyhost"), {"-m", "hostmod", "q"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main ['q']\n");
}

TEST(Pyhost, NonUtf8ArgumentRoundTrips) {
    // Bytes that are not UTF-8 arrive as surrogate escapes and re-encode to themselves.
    const std::string raw =
        "a\xff\xfe"
        "b";
    for (const char* locale : {"C.UTF-8", "C"}) {
        th::Options o;
        o.env = {{"LC_ALL", locale}};
        // The bytes are written to the binary buffer, so the text encoding of standard output
        // plays no part in the result.
        th::Result r = th::run(th::bin("pyhost"),
                               {"-c", "import sys, os; sys.stdout.buffer.write(os.fsencode(sys.argv[1]))", raw}, o);
        EXPECT_EQ(r.status, 0) << locale << r.err;
        EXPECT_EQ(r.out, raw) << locale;
    }
}

TEST(Pyhost, InteractivePromptOnATerminal) {
    th::Pty p;
    ASSERT_TRUE(p.start(th::bin("pyhost"), {}));
    ASSERT_TRUE(p.wait_for(">>> ")) << p.output();
    // Marked before sending, so the wait below searches only later output. The terminal's echo of
    // 6*7 does not contain 42, so only the computed answer can end that wait.
    std::size_t from = p.mark();
    p.send("6*7\r");
    ASSERT_TRUE(p.wait_for("42", 10000, from)) << p.output();
    p.send("exit()\r");
    th::Result r = p.wait_exit();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
}

}  // namespace
