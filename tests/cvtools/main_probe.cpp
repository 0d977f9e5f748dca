// Test helper that runs one program as its child and observes it from
// outside, for the entry point's signal and terminal tests:
//
//   main_probe [--tty] [--close-stdin] [--signal NAME] [--count N]
//              [--release FIFO] -- PROGRAM ARGS...
//
// It waits until the child has installed a handler for the signal (so no
// signal meets the default action), then sends it N times, each time waiting
// until the child has taken the previous one (standard signals do not queue,
// two pending ones would count as one). --release then opens FIFO for
// writing, writes one line and closes it, which ends the child's blocking
// read of that FIFO. With --tty the terminal settings of fd 0 are printed
// before the child starts ("before"), once its handlers are installed
// ("during") and after it has ended ("after"). Last line: "exit=N" or
// "killed=N"; the probe's own status is the child's exit status (or 100 +
// the signal number when it was killed, 99 on a probe failure).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(20);

// One hexadecimal signal mask line of /proc/<pid>/status ("SigCgt:" etc.).
bool read_mask(pid_t pid, const char* key, unsigned long long* mask) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t key_len = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, key_len, key) == 0) {
            *mask = std::strtoull(line.c_str() + key_len, nullptr, 16);
            return true;
        }
    }
    return false;
}

bool child_alive(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;  // no state change yet
}

// Waits until cond() holds or the child is gone; false on the time limit.
template <typename Cond>
bool wait_until(pid_t pid, Cond cond) {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
        if (cond())
            return true;
        if (!child_alive(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

void print_tty(const char* when) {
    struct termios t;
    if (tcgetattr(0, &t) != 0) {
        std::printf("%s notty\n", when);
    } else {
        std::printf("%s iflag=%lx oflag=%lx cflag=%lx lflag=%lx echo=%d icanon=%d vmin=%d\n", when,
                    static_cast<unsigned long>(t.c_iflag), static_cast<unsigned long>(t.c_oflag),
                    static_cast<unsigned long>(t.c_cflag), static_cast<unsigned long>(t.c_lflag),
                    (t.c_lflag & ECHO) ? 1 : 0, (t.c_lflag & ICANON) ? 1 : 0, t.c_cc[VMIN]);
    }
    std::fflush(stdout);
}

int signal_by_name(const std::string& name) {
    if (name == "INT")
        return SIGINT;
    if (name == "TERM")
        return SIGTERM;
    if (name == "QUIT")
        return SIGQUIT;
    if (name == "XCPU")
        return SIGXCPU;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool tty = false, close_stdin = false;
    int sig = SIGINT, count = 0;
    std::string release;
    int i = 1;
    for (; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        } else if (a == "--tty") {
            tty = true;
        } else if (a == "--close-stdin") {
            close_stdin = true;
        } else if (a == "--signal" && i + 1 < argc) {
            sig = signal_by_name(argv[++i]);
        } else if (a == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (a == "--release" && i + 1 < argc) {
            release = argv[++i];
        } else {
            std::fprintf(stderr, "main_probe: bad argument %s\n", a.c_str());
            return 99;
        }
    }
    if (i >= argc || sig == 0) {
        std::fprintf(stderr, "main_probe: no program\n");
        return 99;
    }

    if (tty)
        print_tty("before");

    const pid_t pid = fork();
    if (pid < 0)
        return 99;
    if (pid == 0) {
        if (close_stdin)
            close(0);
        execv(argv[i], argv + i);
        _exit(98);
    }
    // A terminal's ^C or ^\ reaches the whole process group; only the child
    // is meant to take them.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);

    bool ok = wait_until(pid, [&] {
        unsigned long long caught = 0;
        return read_mask(pid, "SigCgt:", &caught) && (caught & bit(sig));
    });
    if (!ok)
        std::printf("probe: handler never installed\n");
    if (tty)
        print_tty("during");

    for (int k = 0; ok && k < count && child_alive(pid); k++) {
        kill(pid, sig);
        ok = wait_until(pid, [&] {
            unsigned long long shared = 0, own = 0;
            if (!read_mask(pid, "ShdPnd:", &shared) || !read_mask(pid, "SigPnd:", &own))
                return true;
            return !((shared | own) & bit(sig));
        });
        std::printf("sent %d\n", k + 1);
        std::fflush(stdout);
    }

    if (ok && !release.empty()) {
        // No reader yet gives ENXIO: retry while the child lives.
        int fd = -1;
        ok = wait_until(pid, [&] {
            fd = open(release.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        });
        if (fd >= 0) {
            const char line[] = "released\n";
            ssize_t n = write(fd, line, sizeof(line) - 1);
            (void)n;
            close(fd);
        }
    }

    // Wait for the end, within the limit.
    int status = 0;
    const auto end = Clock::now() + kLimit;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        std::printf("probe: timeout\n");
    }
    if (tty)
        print_tty("after");
    if (WIFEXITED(status)) {
        std::printf("exit=%d\n", WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    std::printf("killed=%d\n", WTERMSIG(status));
    return 100 + WTERMSIG(status);
}
