// Run-control helpers: signal handling, the terminal's key mode, keyboard
// polling and the benchmark clock.
#include "cvtools/corvel_run_control.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_run_state.h"

static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

// Terminal settings of fd 0 before key mode. Written by the main thread
// before saved_termios_valid is set; read by the signal handler after it.
struct termios saved_termios;
std::atomic<bool> saved_termios_valid{false};  // atomic

// Decoder and encoder threads take checkpoints with -benchmark_all, so the
// reference point is shared.
std::mutex bench_lock;
CpuTimes bench_reference{};  // guarded by bench_lock

constexpr const char hard_exit_text[] = "Received > 3 system signals, hard exiting\n";
static_assert(sizeof(hard_exit_text) - 1 == 42);

}  // namespace

// ---------------------------------------------------------------------------
// Signals and the terminal

void terminal_restore_raw() {
    if (saved_termios_valid.load())
        tcsetattr(0, TCSANOW, &saved_termios);
}

void terminal_restore() {
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    terminal_restore_raw();
}

void handle_stop_signal(int sig) {
    // Only async-signal-safe work here: atomics, tcsetattr, write, _exit.
    last_signal.store(sig);
    const int count = signal_count.fetch_add(1) + 1;
    terminal_restore_raw();
    if (count > 3) {
        ssize_t written = write(2, hard_exit_text, sizeof(hard_exit_text) - 1);
        (void)written;
        _exit(123);
    }
}

void terminal_setup() {
    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    sigfillset(&action.sa_mask);  // every signal blocked while the handler runs
    action.sa_flags = SA_RESTART;

    if (stdin_interaction) {
        if (fcntl(0, F_GETFD) == -1) {
            av_log(nullptr, AV_LOG_WARNING, "fd 0 is not an open file descriptor, stdin interaction disabled\n");
            stdin_interaction = 0;
        } else {
            struct termios tty;
            if (tcgetattr(0, &tty) == 0) {
                // A second call (after the overwrite prompt) replaces the copy: hide
                // it from the handler while it is being written.
                saved_termios_valid.store(false);
                saved_termios = tty;
                saved_termios_valid.store(true);

                tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
                tty.c_oflag |= OPOST;
                tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
                tty.c_cflag &= ~(CSIZE | PARENB);
                tty.c_cflag |= CS8;
                tty.c_cc[VMIN] = 1;
                tty.c_cc[VTIME] = 0;
                tcsetattr(0, TCSANOW, &tty);
            }
            sigaction(SIGQUIT, &action, nullptr);
        }
    }

    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#ifdef SIGXCPU
    sigaction(SIGXCPU, &action, nullptr);
#endif
    signal(SIGPIPE, SIG_IGN);
}

int poll_key() {
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(0, &rfds);
    struct timeval tv {};
    if (select(1, &rfds, nullptr, nullptr, &tv) <= 0)
        return -1;
    unsigned char ch = 0;
    const ssize_t n = read(0, &ch, 1);
    if (n == 1)
        return ch;
    return static_cast<int>(n);
}

void set_terminal_echo(bool on) {
    struct termios tty;
    if (tcgetattr(0, &tty) != 0)
        return;
    if (on)
        tty.c_lflag |= ECHO;
    else
        tty.c_lflag &= ~ECHO;
    tcsetattr(0, TCSANOW, &tty);
}

// ---------------------------------------------------------------------------
// Clocks

CpuTimes take_cpu_times() {
    CpuTimes t{};
    t.real_us = av_gettime_relative();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    t.user_us = usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec;
    t.sys_us = usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec;
    return t;
}

void set_benchmark_reference(const CpuTimes& t) {
    std::lock_guard<std::mutex> lock(bench_lock);
    bench_reference = t;
}

void benchmark_checkpoint(const char* fmt, ...) {
    if (!do_benchmark_all)
        return;
    const CpuTimes t = take_cpu_times();
    CpuTimes ref;
    {
        std::lock_guard<std::mutex> lock(bench_lock);
        ref = bench_reference;
        bench_reference = t;
    }
    if (fmt) {
        char buf[1024];
        va_list va;
        va_start(va, fmt);
        vsnprintf(buf, sizeof(buf), fmt, va);
        va_end(va);
        av_log(nullptr, AV_LOG_INFO, "bench: %8llu user %8llu sys %8llu real %s \n",
               static_cast<unsigned long long>(t.user_us - ref.user_us),
               static_cast<unsigned long long>(t.sys_us - ref.sys_us),
               static_cast<unsigned long long>(t.real_us - ref.real_us), buf);
    }
}
