// The harness itself: exit statuses, signals, byte-exact capture, input,
// environment, timeouts and the pseudo-terminal, run against /bin/sh.
#include <gtest/gtest.h>

#include <csignal>

#include "harness/harness.h"

namespace {

struct RunCase {
    const char* name;
    std::string script;
    th::Options opt;
    int status;
    int signal;
    std::string out;
    std::string err;
};

TEST(Harness, RunCapturesStatusSignalAndBytes) {
    std::vector<RunCase> cases;
    cases.push_back({"exit status", "exit 7", {}, 7, 0, "", ""});
    cases.push_back({"both streams", "printf 'a\\0b'; printf e >&2", {}, 0, 0, std::string("a\0b", 3), "e"});
    cases.push_back({"signal", "kill -TERM $$", {}, -1, SIGTERM, "", ""});
    th::Options in;
    in.input = std::string("line1\nline2\n");
    cases.push_back({"stdin bytes", "cat", in, 0, 0, "line1\nline2\n", ""});
    cases.push_back({"no stdin is empty", "cat; echo done", {}, 0, 0, "done\n", ""});
    th::Options env;
    env.clean_env = true;
    env.env = {{"FOO", "bar"}};
    cases.push_back({"clean env", "echo \"$FOO:${HOME-unset}\"", env, 0, 0, "bar:unset\n", ""});
    for (const auto& c : cases) {
        th::Result r = th::run("/bin/sh", {"-c", c.script}, c.opt);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.signal, c.signal) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_FALSE(r.timed_out) << c.name;
    }
}

TEST(Harness, TimeoutKillsTheChild) {
    th::Options o;
    o.timeout_ms = 200;
    th::Result r = th::run("/bin/sh", {"-c", "sleep 30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Harness, LargeInputAndOutputDoNotDeadlock) {
    th::Options o;
    o.input = std::string(1 << 20, 'x');
    th::Result r = th::run("/bin/cat", {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 1u << 20);
}

TEST(Harness, PtyRunsInteractively) {
    th::Pty p;
    ASSERT_TRUE(p.start("/bin/sh", {"-c", "test -t 0 && echo tty; read x; echo got:$x"}));
    ASSERT_TRUE(p.wait_for("tty"));
    p.send("hello\r");
    ASSERT_TRUE(p.wait_for("got:hello"));
    th::Result r = p.wait_exit();
    EXPECT_EQ(r.status, 0);
}

TEST(Harness, ScreenRendering) {
    auto lines = th::render_screen("abc\x1b[2Dz\r\nxy\x1b[31mq\x1b[0m\rX\x1b[K\n\x08w");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "azc");
    EXPECT_EQ(lines[1], "X");
    EXPECT_EQ(lines[2], "w");
    EXPECT_EQ(th::strip_escapes("a\x1b[1;32mb\x1b]0;t\x07"
                                "c"),
              "abc");
}

// In UTF-8 mode a wide character takes two cells and does not straddle the
// margin, a combining mark joins the character before it, and writing over
// half of a wide character blanks the other half; a narrower window cuts the
// rows and keeps the cursor in its row.
TEST(Harness, ScreenWideCharactersAndResize) {
    const std::string han = "\xe4\xb8\xad";  // U+4E2D
    th::Screen s(6, th::Screen::Cells::utf8);
    s.feed("abcde" + han + "e\xcc\x81");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"abcde", han + "e\xcc\x81"}));
    EXPECT_EQ(s.row(), 1u);
    EXPECT_EQ(s.col(), 3);
    s.feed("\r\x1b[Cx");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"abcde", " xe\xcc\x81"}));
    s.feed("\x1b[A\x1b[C" + han + "!");  // from column 3 of the first row: cells 3-4, then 5
    EXPECT_EQ(s.lines()[0], "abc" + han + "!");
    s.resize(4);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"abc", " xe\xcc\x81"}));
    EXPECT_EQ(s.row(), 0u);
    EXPECT_EQ(s.col(), 3);
    // In byte mode the same bytes are a cell each.
    EXPECT_EQ(th::render_screen(han + "x", 80), (std::vector<std::string>{han + "x"}));
    th::Screen b(80);
    b.feed(han);
    EXPECT_EQ(b.col(), 3);
}

}  // namespace
