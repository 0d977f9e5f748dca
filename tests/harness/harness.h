// Test harness: runs the built programs as child processes and captures what
// they print, either through pipes (run) or under a pseudo-terminal with
// scripted keystrokes (Pty). Also gives each test a scratch folder in the build
// tree and the paths of the built programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace th {

struct Result {
    int status = -1;         // exit status when the child exited, else -1
    int signal = 0;          // terminating signal, 0 when it exited
    bool timed_out = false;  // killed by the harness after the timeout
    std::string out;         // standard output bytes (pipes), or all terminal bytes (Pty)
    std::string err;         // standard error bytes (pipes only)
};

struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // set or override
    std::vector<std::string> unset_env;
    bool clean_env = false;            // start from an empty environment (plus env)
    std::optional<std::string> input;  // standard input bytes; none: /dev/null
    std::string cwd;                   // working folder; empty: the test's own
    int timeout_ms = 60000;
};

// Full path of a program built into the build tree's bin folder.
std::string bin(std::string_view name);
// A fresh, empty folder for one test, under the build tree.
std::string scratch_dir(std::string_view name);
// The build tree's folder for generated media, shared by tests (made on demand).
std::string media_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);
bool file_exists(const std::string& path);

// Runs program with args (as bytes). Never throws; on a failed start the
// result has status 127 and the reason in err.
Result run(const std::string& program, const std::vector<std::string>& args, const Options& opt = {});

// True in a cross build whose tests run under user-mode emulation. Tests
// that depend on something the emulator changes skip there, saying what.
bool under_emulation();

// The death-test style to set: "threadsafe" re-executes the test program,
// which an emulated test program cannot do (the kernel has no handler for a
// foreign executable), so under emulation the child is only forked ("fast").
const char* death_test_style();

// Makes (afresh on every call, safely beside concurrent callers) a test media file with tools/make_test_media; returns the
// path under media_dir(), or "" if the tool failed (its stderr goes to stderr).
std::string make_media(const std::string& file_name, const std::vector<std::string>& args);

// A terminal screen fed with the bytes a program writes: cursor moves,
// erase, CR/LF/BS/TAB and the wait to wrap at the right margin (the cursor
// sits past the last column until the next character); colour and other
// sequences are dropped. Rows are added without limit (nothing scrolls off).
// In byte mode one byte is one cell, so non-ASCII text keeps its bytes but
// shifts later columns; in UTF-8 mode a character takes the cells the C
// library's UTF-8 locale gives it (two for wide ones, which move to the next
// row rather than straddle the margin; none for combining marks).
class Screen {
  public:
    enum class Cells { bytes, utf8 };
    explicit Screen(int cols = 80, Cells cells = Cells::bytes);
    void feed(std::string_view bytes);
    // A new width, as a terminal that does not wrap its rows again: the
    // cells beyond it are cut off, the cursor stays in its row.
    void resize(int cols);
    // The rows, trailing blanks and trailing empty rows trimmed.
    std::vector<std::string> lines() const;
    std::size_t row() const { return row_; }  // the cursor, counted from 0
    int col() const { return col_; }

  private:
    std::vector<std::string>& row_at(std::size_t r);
    static void split_wide(std::vector<std::string>& line, int c);
    void put(std::string glyph, int width);
    void erase_from(std::size_t r, int c);

    int cols_;
    Cells mode_;
    std::vector<std::vector<std::string>> rows_;  // cells; "" is the right half of a wide character
    std::size_t row_ = 0;
    int col_ = 0;
};

// Renders terminal bytes into screen lines with a Screen in byte mode.
std::vector<std::string> render_screen(std::string_view bytes, int cols = 80);

// A program under a pseudo-terminal.
class Pty {
  public:
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();

    bool start(const std::string& program, const std::vector<std::string>& args, const Options& opt = {}, int rows = 24,
               int cols = 80);
    void send(std::string_view bytes);
    // Waits until needle appears in the output at or after byte offset from.
    bool wait_for(std::string_view needle, int timeout_ms = 10000, std::size_t from = 0);
    // Reads whatever arrives within ms milliseconds.
    void pump(int ms);
    std::size_t mark() const { return out_.size(); }
    const std::string& output() const { return out_; }
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // Gives the terminal a new size (TIOCSWINSZ) and sends the program
    // SIGWINCH; false when the size cannot be set. What has arrived by then is
    // drawn at the old width by screen().
    bool resize(int rows, int cols);
    // The output so far drawn on a Screen of the terminal's width, following
    // every resize at the point of the output where it happened.
    Screen screen(Screen::Cells cells = Screen::Cells::bytes) const;
    // Waits for the exit (killing after the timeout) and returns status and all bytes.
    Result wait_exit(int timeout_ms = 10000);

  private:
    bool read_some(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    std::string out_;
    int cols_ = 80;
    std::vector<std::pair<std::size_t, int>> resizes_;  // (offset in out_, new width)
    bool exited_ = false;
    Result result_;
};

// The bytes with every escape sequence removed.
std::string strip_escapes(std::string_view bytes);

}  // namespace th
