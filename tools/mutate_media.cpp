// mutate_media: helpers of the robustness sweep (scripts/mutate-inputs).
//
//   mutate_media mutate SEED INPUT OUTPUT   writes a seeded random mutation of
//                                           INPUT: byte flips, a cut, a splice
//                                           of one part over another, or a mix
//   mutate_media check-wav FILE             exit 0 when FILE is a valid WAV
//                                           (RIFF size, chunk sizes, whole
//                                           sample frames), else 1 with why
//   mutate_media run SECONDS PROGRAM [ARG]...
//                                           runs PROGRAM with the streams it was
//                                           given, kills it after SECONDS, and
//                                           prints how it ended: "exit N",
//                                           "signal N" or "timeout"
//
// Exit status 2 on bad usage or an unreadable file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "wav_parse.h"

namespace {

// A small deterministic generator (the same seed gives the same mutation everywhere).
struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

bool read_all(const char* path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

void flip(std::string& d, Rng& r) {
    const size_t n = 1 + r.below(16);
    for (size_t i = 0; i < n && !d.empty(); i++) d[r.below(d.size())] ^= static_cast<char>(1 + r.below(255));
}

void cut(std::string& d, Rng& r) { d.resize(r.below(d.size() + 1)); }

void splice(std::string& d, Rng& r) {
    if (d.size() < 2)
        return;
    const size_t len = 1 + r.below(std::min<size_t>(d.size() / 2, 4096));
    const size_t from = r.below(d.size() - len + 1), to = r.below(d.size() - len + 1);
    const std::string part = d.substr(from, len);
    d.replace(to, len, part);
}

int mutate(uint64_t seed, const char* in, const char* out) {
    std::string d;
    if (!read_all(in, &d)) {
        std::fprintf(stderr, "mutate_media: cannot read %s\n", in);
        return 2;
    }
    Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
    switch (r.below(4)) {
    case 0: flip(d, r); break;
    case 1: cut(d, r); break;
    case 2: splice(d, r); break;
    default:
        flip(d, r);
        splice(d, r);
        if (r.below(2))
            cut(d, r);
    }
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(d.data(), static_cast<std::streamsize>(d.size()));
    return f ? 0 : 2;
}

int check_wav(const char* path) {
    std::string d;
    if (!read_all(path, &d)) {
        std::fprintf(stderr, "mutate_media: cannot read %s\n", path);
        return 2;
    }
    wavparse::Wav w = wavparse::parse_wav(d);
    if (!w.ok) {
        std::printf("%s: %s\n", path, w.why.c_str());
        return 1;
    }
    return 0;
}

// Runs argv, killing it (and its process group) after seconds; prints the
// verdict. A shell cannot tell a signal from an exit status above 128.
int run(int seconds, char** argv) {
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        setpgid(0, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    setpgid(pid, pid);
    const time_t deadline = time(nullptr) + seconds;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            break;
        if (r < 0)
            return 2;
        if (time(nullptr) >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            std::printf("timeout\n");
            return 0;
        }
        usleep(10000);
    }
    if (WIFSIGNALED(st))
        std::printf("signal %d\n", WTERMSIG(st));
    else
        std::printf("exit %d\n", WEXITSTATUS(st));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && !std::strcmp(argv[1], "mutate"))
        return mutate(std::strtoull(argv[2], nullptr, 10), argv[3], argv[4]);
    if (argc == 3 && !std::strcmp(argv[1], "check-wav"))
        return check_wav(argv[2]);
    if (argc >= 4 && !std::strcmp(argv[1], "run"))
        return run(std::atoi(argv[2]), argv + 3);
    std::fprintf(stderr,
                 "usage: mutate_media mutate SEED INPUT OUTPUT | mutate_media check-wav FILE\n"
                 "       mutate_media run SECONDS PROGRAM [ARG]...\n");
    return 2;
}
