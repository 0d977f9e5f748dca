// Test harness: child processes with captured output, pseudo-terminal runs
// with scripted keys, scratch folders and the built programs' paths (see
// harness.h).
#include "harness/harness.h"
#include "harness/emulator.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Starts programs for the tests, gathers their output and reports how they ended. run() feeds and
// drains a child over pipes until one deadline, while Pty keeps a child on a pseudo-terminal and
// adds whatever it reads to out_. Both prepare an Argv before forking and hand it to exec_child in
// the child. Screen replays terminal output into rows of cells, so a test can compare what a user
// would see. A Pty must be started before its other calls are useful, and wait_exit() collects its
// final result.
extern char** environ;

namespace th {
namespace {

using Clock = std::chrono::steady_clock;

// Never returns a negative number, which poll() would take as waiting without end. Parts of a
// millisecond are cut off, so 0 may come just before the deadline.
int ms_left(Clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return d < 0 ? 0 : static_cast<int>(d);
}

// The child's environment: ours (or nothing), then the removals and settings.
std::vector<std::string> build_env(const Options& opt) {
    std::map<std::string, std::string> vars;
    if (!opt.clean_env) {
        for (char** e = environ; *e; ++e) {
            std::string s(*e);
            // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c". Entries
            // without '=' are left out.
            auto eq = s.find('=');
            if (eq != std::string::npos)
                vars[s.substr(0, eq)] = s.substr(eq + 1);
        }
    }
    // Removal comes before the settings, so a name in both lists ends up set.
    for (const auto& u : opt.unset_env) vars.erase(u);
    for (const auto& [k, v] : opt.env) vars[k] = v;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// In a cross build the built programs are foreign executables the kernel
// cannot start (user-mode emulation runs without a binfmt registration):
// they are started through the same emulator CTest uses. Host programs and
// scripts start directly.
bool needs_emulator(const std::string& program) {
    if (kEmulator.empty() || kEmulatorMachine == 0)
        return false;
    // Twenty bytes reach just past e_machine at offsets 18 and 19. A file that is shorter or
    // cannot be opened counts as not needing the emulator.
    unsigned char h[20] = {};
    std::ifstream in(program, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(h), sizeof h))
        return false;
    const bool elf = h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
    const unsigned machine = h[18] | (h[19] << 8);  // e_machine, little-endian targets
    return elf && machine == kEmulatorMachine;
}

// Holds the strings and the null-terminated pointer arrays that execve() takes. It is built before
// the fork, because allocating memory in the child is not async-signal-safe. The pointers lead
// into args and env, so those vectors must be complete before the pointers are taken, and a copied
// Argv would still point into the first one.
struct Argv {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    Argv(const std::string& program, const std::vector<std::string>& a, const Options& opt) : env(build_env(opt)) {
        // The emulator and its arguments go first, so argv[0] is what the kernel starts and the
        // program becomes an argument.
        if (needs_emulator(program))
            args.insert(args.end(), kEmulator.begin(), kEmulator.end());
        args.push_back(program);
        args.insert(args.end(), a.begin(), a.end());
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

// Runs in the child after fork: only async-signal-safe calls.
[[noreturn]] void exec_child(const Argv& a, const std::string& cwd) {
    // Restore default signal dispositions the test process may have changed.
    struct sigaction sa {};
    // An ignored signal stays ignored across execve(), and so does the signal mask reset below;
    // without this the program would inherit the test's settings.
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    // Returns only on failure. There is no PATH search, and a relative path counts from the new
    // working directory. Status 127 means the start failed, 126 that the directory change did.
    execve(a.argv[0], a.argv.data(), a.envp.data());
    const char msg[] = "harness: exec failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
}

// A child ended by a signal gets status -1 and the signal number, so it cannot be confused with an
// exit code, which is 0 to 255.
void fill_status(Result& r, int wstatus) {
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
        r.signal = 0;
    } else if (WIFSIGNALED(wstatus)) {
        r.status = -1;
        r.signal = WTERMSIG(wstatus);
    }
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

bool under_emulation() { return !kEmulator.empty(); }

// The "threadsafe" style starts the test binary again, which the kernel cannot do with a foreign
// executable; "fast" only forks.
const char* death_test_style() { return under_emulation() ? "fast" : "threadsafe"; }

std::string bin(std::string_view name) { return std::string(TH_BIN_DIR) + "/" + std::string(name); }

// Empties the folder on each call, so two tests that use the same name would delete each other's
// files. Errors are dropped and the path is returned regardless.
std::string scratch_dir(std::string_view name) {
    namespace fs = std::filesystem;
    fs::path p = fs::path(TH_SCRATCH_DIR) / std::string(name);
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p, ec);
    return p.string();
}

// Unlike scratch_dir(), keeps what is there, so that generated media can be shared between tests.
std::string media_dir() {
    std::filesystem::path p = std::filesystem::path(TH_SCRATCH_DIR) / "media";
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p.string();
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

Result run(const std::string& program, const std::vector<std::string>& args, const Options& opt) {
    Result r;
    Argv a(program, args, opt);
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    // Close-on-exec shuts the child's spare pipe ends at execve(), while the dup2() copies stay
    // open. Otherwise the child would hold the write end of its own input and never see it end.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (opt.input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
        r.status = 127;
        r.err = "harness: pipe failed";
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        r.status = 127;
        r.err = "harness: fork failed";
        return r;
    }
    if (pid == 0) {
        // Without input the child reads from /dev/null and sees the end at once, rather than
        // sharing the test's own standard input.
        int in_fd = opt.input ? in_pipe[0] : open("/dev/null", O_RDONLY);
        dup2(in_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        exec_child(a, opt.cwd);
    }
    // The parent must give up its write ends, or read() would never report the end of output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = -1;
    if (opt.input) {
        close(in_pipe[0]);
        in_fd = in_pipe[1];
        // A blocking write of a large input could hang both sides: the parent waiting for the
        // child to read, the child waiting for its output to be drained.
        set_nonblock(in_fd);
    }
    set_nonblock(out_pipe[0]);
    set_nonblock(err_pipe[0]);

    std::size_t in_off = 0;
    // Empty input has nothing to write, so the pipe is closed at once to show the child its end.
    if (opt.input && opt.input->empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(opt.timeout_ms);
    // Counts only the two output pipes; unsent input does not keep the loop going.
    int fds_open = 2;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char buf[65536];
    // Ignore SIGPIPE while feeding a child that may stop reading.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    while (fds_open > 0) {
        // Closed descriptors are left out, so positions shift between turns and the code below
        // compares descriptors, not indexes.
        pollfd p[3];
        int n = 0;
        if (out_fd >= 0)
            p[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            p[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            p[n++] = {in_fd, POLLOUT, 0};
        int left = ms_left(deadline);
        if (left == 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int rc = poll(p, n, left);
        if (rc < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < n; ++i) {
            // Also lets through hang-up and error events, which poll() reports unasked; the read
            // or write that follows then closes the descriptor.
            if (!p[i].revents)
                continue;
            int fd = p[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(in_fd, opt.input->data() + in_off, opt.input->size() - in_off);
                if (w > 0)
                    in_off += static_cast<std::size_t>(w);
                // Any error but a full pipe, such as EPIPE from a child that stopped reading,
                // counts the rest as sent, so the close below follows.
                if (w < 0 && errno != EAGAIN)
                    in_off = opt.input->size();
                if (in_off >= opt.input->size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            // A result of 0 means that each holder of the write end has closed it, including
            // processes the child started.
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                (fd == out_fd ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
                --fds_open;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
    int wstatus = 0;
    // The pipes are closed; the child may still run (a grandchild kept them). Wait within the time left.
    while (true) {
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            break;
        if (ms_left(deadline) == 0) {
            r.timed_out = true;
            // SIGKILL cannot be caught or ignored, so the blocking wait after it comes to an end
            // and the child is reaped. The result then shows status -1 and signal 9.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        usleep(2000);
    }
    sigaction(SIGPIPE, &old, nullptr);
    fill_status(r, wstatus);
    return r;
}

std::string make_media(const std::string& file_name, const std::vector<std::string>& args) {
    static std::mutex lock;
    // Threads of one process share the process id and so the temporary name; the lock keeps them
    // from writing the same file.
    std::lock_guard<std::mutex> g(lock);
    std::string path = media_dir() + "/" + file_name;
    // Several test programs run at once: write to a private name, then rename.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::vector<std::string> a = args;
    a.push_back(tmp);
    Result r = run(bin("make_test_media"), a);
    if (r.status != 0) {
        std::fprintf(stderr, "make_test_media failed (%d): %s\n", r.status, r.err.c_str());
        std::remove(tmp.c_str());
        return "";
    }
    // Both names are in one folder, so the rename replaces the target in one step and readers see
    // a whole file, old or new.
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return "";
    return path;
}

// Kills and reaps a child that wait_exit() has not collected. The exited_ test matters because the
// system may give a reaped process id to another process.
Pty::~Pty() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (master_ >= 0)
        close(master_);
}

bool Pty::start(const std::string& program, const std::vector<std::string>& args, const Options& opt, int rows,
                int cols) {
    Argv a(program, args, opt);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    cols_ = cols;
    resizes_.clear();
    // The terminal becomes the child's standard input, output and error, so both output streams
    // arrive mixed in out_. The window size is set before the program runs.
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0)
        return false;
    if (pid_ == 0)
        exec_child(a, opt.cwd);
    set_nonblock(master_);
    // Keeps programs started later from holding this terminal open.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    return true;
}

void Pty::send(std::string_view bytes) {
    std::size_t off = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (off < bytes.size() && ms_left(deadline) > 0) {
        ssize_t w = write(master_, bytes.data() + off, bytes.size() - off);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            // With the terminal's input full, the program may itself be stuck writing, so its
            // output is read into out_ to let it go on.
            read_some(5);
        }
    }
}

// Returns true only when bytes were added to out_. False can mean silence, a passing error or a
// closed terminal; master_ is -1 only in the last case.
bool Pty::read_some(int timeout_ms) {
    if (master_ < 0)
        return false;
    pollfd p{master_, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc <= 0)
        return false;
    char buf[8192];
    ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
        out_.append(buf, static_cast<std::size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    // EIO: the child side is closed.
    close(master_);
    master_ = -1;
    return false;
}

bool Pty::wait_for(std::string_view needle, int timeout_ms, std::size_t from) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Searches again from the same offset each turn, so text that arrives split over two reads
        // is found. The search precedes the deadline test, so a timeout of 0 still checks the
        // output already read.
        if (from <= out_.size() && out_.find(needle, from) != std::string::npos)
            return true;
        if (master_ < 0 || ms_left(deadline) == 0)
            return false;
        read_some(std::min(ms_left(deadline), 50));
    }
}

void Pty::pump(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (master_ >= 0 && ms_left(deadline) > 0) read_some(std::min(ms_left(deadline), 20));
}

void Pty::signal(int sig) {
    if (pid_ > 0 && !exited_)
        kill(pid_, sig);
}

bool Pty::resize(int rows, int cols) {
    if (master_ < 0)
        return false;
    // Whatever the program wrote before the change was drawn at the old width.
    while (read_some(0)) {
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (ioctl(master_, TIOCSWINSZ, &ws) != 0)
        return false;
    // Notes how many bytes came before the new width; cols_ keeps the starting width because
    // screen() replays from the beginning.
    resizes_.emplace_back(out_.size(), cols);
    // The terminal signals its foreground group itself; the program may have
    // left that group, so it is told directly as well.
    signal(SIGWINCH);
    return true;
}

// Feeds the output in pieces, changing the width where each resize took place. With one resize
// noted at offset 100, bytes 0 to 99 are drawn at the first width and the rest at the new one.
Screen Pty::screen(Screen::Cells cells) const {
    Screen s(cols_, cells);
    std::size_t done = 0;
    for (const auto& [offset, cols] : resizes_) {
        s.feed(std::string_view(out_).substr(done, offset - done));
        s.resize(cols);
        done = offset;
    }
    s.feed(std::string_view(out_).substr(done));
    return s;
}

Result Pty::wait_exit(int timeout_ms) {
    // The child can be reaped only once, so later calls get the stored result.
    if (exited_)
        return result_;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    while (true) {
        // Reading goes on while waiting, since a program blocked on a full terminal would never
        // exit.
        read_some(std::min(std::max(ms_left(deadline), 1), 20));
        pid_t w = waitpid(pid_, &wstatus, WNOHANG);
        if (w == pid_)
            break;
        if (ms_left(deadline) == 0) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus, 0);
            break;
        }
    }
    // Output may still sit in the terminal after the exit; this reads until 20 ms pass without
    // any.
    while (read_some(20)) {
    }
    exited_ = true;
    fill_status(result_, wstatus);
    result_.out = out_;
    return result_;
}

std::string strip_escapes(std::string_view b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (c != 0x1b) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 1 < b.size() && b[i + 1] == '[') {
            // Skips parameters up to a final byte from 0x40 to 0x7e, which the loop's own step
            // then passes. In "ESC [31mred" the skip stops at 'm', leaving "red". An unfinished
            // sequence swallows the rest of the text.
            i += 2;
            while (i < b.size() && !(b[i] >= 0x40 && b[i] <= 0x7e)) ++i;
        } else if (i + 1 < b.size() && b[i + 1] == ']') {
            // operating-system command: up to BEL or ESC backslash
            i += 2;
            while (i < b.size() && b[i] != '\a' && !(b[i] == 0x1b && i + 1 < b.size() && b[i + 1] == '\\')) ++i;
            // Moves from the ESC to the backslash, so that the loop's step passes both bytes of
            // the ending.
            if (i < b.size() && b[i] == 0x1b)
                ++i;
        } else {
            ++i;  // two-byte sequence
        }
    }
    return out;
}

namespace {

// Cells a code point takes, as the C library's UTF-8 locale reckons them (as
// a terminal does); a character it does not know takes one.
int code_point_cells(char32_t cp) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8)
        return 1;
    // wcwidth() goes by the current locale. uselocale() changes it for this thread only, and the
    // old one is put back right after.
    locale_t old = uselocale(utf8);
    int w = wcwidth(static_cast<wchar_t>(cp));
    uselocale(old);
    return w < 0 ? 1 : w;
}

}  // namespace

Screen::Screen(int cols, Cells cells) : cols_(cols), mode_(cells), rows_(1) {}

// Adds empty rows as needed. The reference holds only until rows_ grows again.
std::vector<std::string>& Screen::row_at(std::size_t r) {
    while (rows_.size() <= r) rows_.emplace_back();
    return rows_[r];
}

// Blanks whatever wide character covers cell c of the row, so that writing
// over one half of it leaves no half behind.
void Screen::split_wide(std::vector<std::string>& line, int c) {
    // A wide character keeps its glyph in the left cell and an empty string in the right one,
    // while a blank is " ". If c is the right half, the cell before it is blanked; if c is the
    // left half, the cell after it is.
    auto at = [&](int k) -> std::string& { return line[static_cast<std::size_t>(k)]; };
    int size = static_cast<int>(line.size());
    if (c < size && at(c).empty() && c > 0)
        at(c - 1) = " ";
    if (c + 1 < size && at(c + 1).empty())
        at(c + 1) = " ";
}

void Screen::put(std::string glyph, int width) {
    if (width == 0) {
        // A combining character joins the character before it.
        std::vector<std::string>& line = row_at(row_);
        // Starts left of the cursor, or at the row's end if the cursor lies beyond it, and steps
        // back over the empty half of a wide character.
        int c = std::min(col_, static_cast<int>(line.size())) - 1;
        while (c > 0 && line[static_cast<std::size_t>(c)].empty()) --c;
        if (c >= 0)
            line[static_cast<std::size_t>(c)] += glyph;
        return;
    }
    // Wraps only when the next glyph does not fit. With 80 columns, a full row leaves col_ at 80
    // and a carriage return still goes back to the same row, while a two-cell glyph at column 79
    // moves down.
    if (col_ + width > cols_) {
        col_ = 0;
        ++row_;
    }
    std::vector<std::string>& line = row_at(row_);
    if (static_cast<int>(line.size()) < col_ + width)
        line.resize(static_cast<std::size_t>(col_ + width), " ");
    // Must run before the cells are overwritten, while the empty strings still show where wide
    // characters lie.
    for (int k = 0; k < width; ++k) split_wide(line, col_ + k);
    line[static_cast<std::size_t>(col_)] = std::move(glyph);
    for (int k = 1; k < width; ++k) line[static_cast<std::size_t>(col_ + k)].clear();
    col_ += width;
}

void Screen::erase_from(std::size_t r, int c) {
    std::vector<std::string>& line = row_at(r);
    if (static_cast<int>(line.size()) > c) {
        split_wide(line, c);
        line.resize(static_cast<std::size_t>(c));
    }
}

// Cursor and rows carry over from call to call, but a sequence cut off at the end of b does not,
// so pass whole sequences.
void Screen::feed(std::string_view b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (c == '\r') {
            col_ = 0;
        } else if (c == '\n') {
            // Moves down without touching the column; returning to the left edge takes a carriage
            // return.
            ++row_;
            row_at(row_);
        } else if (c == '\b') {
            if (col_ > 0)
                --col_;
        } else if (c == '\t') {
            // Goes to the next multiple of 8: column 3 moves to 8, and column 8 to 16.
            col_ = (col_ / 8 + 1) * 8;
        } else if (c == 0x1b && i + 1 < b.size() && b[i + 1] == '[') {
            std::size_t j = i + 2;
            std::string params;
            while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) params.push_back(b[j++]);
            if (j >= b.size())
                break;
            char fin = b[j];
            i = j;
            // Private modes such as "?25" give 0, and atoi() stops at a ';', so only the first
            // number counts.
            int n = params.empty() || params[0] == '?' ? 0 : std::atoi(params.c_str());
            // A missing or zero count moves by one.
            int n1 = n ? n : 1;
            switch (fin) {
            case 'C': col_ += n1; break;
            case 'D': col_ = std::max(0, col_ - n1); break;
            // row_ is unsigned, so moving above the top is held at 0 instead of wrapping round to
            // a huge number.
            case 'A': row_ = row_ >= static_cast<std::size_t>(n1) ? row_ - n1 : 0; break;
            case 'B':
                row_ += n1;
                row_at(row_);
                break;
            case 'G': col_ = n1 - 1; break;
            case 'H': {
                int r = 1, cc = 1;
                // Positions count from 1, and missing numbers keep the preset 1: "5;10" gives row
                // 4 and column 9, "5" gives row 4 and column 0.
                std::sscanf(params.c_str(), "%d;%d", &r, &cc);
                row_ = static_cast<std::size_t>(std::max(r, 1) - 1);
                col_ = std::max(cc, 1) - 1;
                row_at(row_);
                break;
            }
            case 'K': {
                std::vector<std::string>& line = row_at(row_);
                if (n == 0)
                    erase_from(row_, col_);
                else if (n == 1)
                    for (int k = 0; k < col_ && k < static_cast<int>(line.size()); ++k) line[k] = " ";
                else if (n == 2)
                    line.clear();
                break;
            }
            case 'J':
                if (n == 2) {
                    rows_.assign(1, {});
                    row_ = 0;
                    col_ = 0;
                } else {
                    // Cuts the cursor's row at the cursor and drops the rows below it.
                    erase_from(row_, col_);
                    rows_.resize(row_ + 1);
                }
                break;
            default: break;  // colours and modes
            }
        } else if (c == 0x1b) {
            ++i;
        } else if (c >= 0x20 && (mode_ == Cells::bytes || c < 0x80)) {
            // In bytes mode a byte from 0x80 up also takes one cell of its own; otherwise such
            // bytes go to the UTF-8 branch below.
            put(std::string(1, static_cast<char>(c)), 1);
        } else if (c >= 0xc0 && c < 0xf8) {
            // One UTF-8 sequence; a broken one is dropped.
            std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            if (i + len > b.size())
                break;
            // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2,
            // 3 and 4. E2 82 AC gives 2, then 0x82, then 0x20ac.
            char32_t cp = c & (0x3f >> (len - 1));
            bool ok = true;
            for (std::size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(b[i + k]);
                ok &= (cc & 0xc0) == 0x80;
                cp = (cp << 6) | (cc & 0x3f);
            }
            if (ok)
                put(std::string(b.substr(i, len)), code_point_cells(cp));
            // After a broken sequence only the lead byte is passed over; the bytes behind it are
            // looked at afresh, and stray continuation bytes match no branch.
            i += ok ? len - 1 : 0;
        }
    }
}

void Screen::resize(int cols) {
    // Rows are not wrapped again: what lies beyond a narrower width is cut off.
    cols_ = cols;
    // A wide character lying across the new edge loses its right half, and its left cell becomes a
    // blank.
    for (std::size_t r = 0; r < rows_.size(); ++r) erase_from(r, cols);
    col_ = std::min(col_, cols - 1);
}

// Trailing blanks and empty rows at the end are removed, so padding does not affect comparisons.
// At least one row remains, even for an empty screen.
std::vector<std::string> Screen::lines() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_) {
        std::string l;
        for (const auto& cell : row) l += cell;
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out.push_back(std::move(l));
    }
    while (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

std::vector<std::string> render_screen(std::string_view b, int cols) {
    Screen s(cols);
    s.feed(b);
    return s.lines();
}

}  // namespace th
