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

// Makes (afresh on every call, safely beside concurrent callers) a test media file with tools/make_test_media; returns the
// path under media_dir(), or "" if the tool failed (its stderr goes to stderr).
std::string make_media(const std::string& file_name, const std::vector<std::string>& args);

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
    // Waits for the exit (killing after the timeout) and returns status and all bytes.
    Result wait_exit(int timeout_ms = 10000);

  private:
    bool read_some(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    std::string out_;
    bool exited_ = false;
    Result result_;
};

// Renders terminal bytes into screen lines (cursor moves, erase, CR/LF/BS;
// colour and other sequences are dropped). One byte is one cell, so
// non-ASCII text keeps its bytes but shifts later columns. Trailing blanks are trimmed.
std::vector<std::string> render_screen(std::string_view bytes, int cols = 80);
// The bytes with every escape sequence removed.
std::string strip_escapes(std::string_view bytes);

}  // namespace th
