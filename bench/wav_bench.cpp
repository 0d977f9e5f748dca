// WMA to WAV: corvel against the least work that does the job
// (least_work_decode: one thread, demux -> decode -> s16 -> WAV, the same
// media libraries). Whole processes, paired and interleaved (the order within
// a pair alternates), wall time from the monotonic clock, CPU time and peak
// memory from the child's resource usage. Reports the median ratios against
// the targets:
//   10 and 60 minutes: wall <= 1.15x, CPU <= 2.0x; 1 s: wall <= 1.10x;
//   peak memory <= least work + 8 MiB, and within 2 MiB between 1 s and 60 min;
//   one input to four WAV outputs <= 1.3x one output.
//
//   wav_bench [--pairs N] [--long-minutes M]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kBin = WAV_BENCH_BIN_DIR;
const std::string kWork = WAV_BENCH_WORK_DIR;

struct Sample {
    double wall = 0;  // s
    double cpu = 0;   // s, user + system
    long peak_kib = 0;
};

// Runs argv with its output to /dev/null; false when it did not exit with 0.
bool run(const std::vector<std::string>& args, Sample* s) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st = 0;
    struct rusage ru {};
    if (wait4(pid, &st, 0, &ru) != pid)
        return false;
    auto t1 = std::chrono::steady_clock::now();
    s->wall = std::chrono::duration<double>(t1 - t0).count();
    s->cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    s->peak_kib = ru.ru_maxrss;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pairwise {
    double wall_ratio, cpu_ratio;
    long base_peak, peak;  // KiB, maxima over the runs
    double base_wall, wall;
};

// Paired runs of a (the baseline) and b; the order alternates within pairs.
bool compare(const std::vector<std::string>& a, const std::vector<std::string>& b, int pairs, Pairwise* out) {
    std::vector<double> wr, cr, bw, ww;
    long bp = 0, p = 0;
    for (int i = 0; i < pairs; i++) {
        Sample sa, sb;
        bool ok = i % 2 ? (run(b, &sb) && run(a, &sa)) : (run(a, &sa) && run(b, &sb));
        if (!ok)
            return false;
        wr.push_back(sb.wall / sa.wall);
        cr.push_back(sb.cpu / std::max(sa.cpu, 1e-4));
        bw.push_back(sa.wall);
        ww.push_back(sb.wall);
        bp = std::max(bp, sa.peak_kib);
        p = std::max(p, sb.peak_kib);
    }
    *out = {median(wr), median(cr), bp, p, median(bw), median(ww)};
    return true;
}

bool make_media(const std::string& path, double seconds) {
    struct stat sb {};
    if (stat(path.c_str(), &sb) == 0 && sb.st_size > 0)
        return true;
    Sample s;
    std::string tmp = path + ".tmp";
    if (!run({kBin + "/make_test_media", "--codec", "wmav2", "--rate", "44100", "--channels", "2", "--duration",
              std::to_string(seconds), "--signal", "sine:440:0.5", "--signal", "noise:9:0.3", tmp},
             &s))
        return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 9;
    int long_minutes = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--pairs"))
            pairs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--long-minutes"))
            long_minutes = std::max(1, std::atoi(argv[i + 1]));
    }
    mkdir(kWork.c_str(), 0755);
    struct File {
        const char* label;
        double seconds;
        double wall_target;  // 0: none
        double cpu_target;
    };
    const File files[] = {{"1 s", 1, 1.10, 0}, {"10 min", 600, 1.15, 2.0}, {"long", 60.0 * long_minutes, 1.15, 2.0}};
    int misses = 0;
    long peak_short = 0, peak_long = 0;
    std::printf("%-8s %10s %10s %9s %9s %12s %12s\n", "file", "base wall", "wall", "wall x", "cpu x", "base peak",
                "peak");
    for (const File& f : files) {
        std::string in = kWork + "/bench_" + std::to_string(static_cast<int>(f.seconds)) + "s.wma";
        if (!make_media(in, f.seconds)) {
            std::fprintf(stderr, "wav_bench: cannot make %s\n", in.c_str());
            return 2;
        }
        std::string base_out = kWork + "/base.wav", out = kWork + "/corvel.wav";
        Pairwise p{};
        const int n = f.seconds >= 3600 ? std::max(3, pairs / 3) : pairs;
        if (!compare({kBin + "/least_work_decode", in, base_out},
                     {kBin + "/corvel", "-nostdin", "-y", "-loglevel", "error", "-i", in, out}, n, &p)) {
            std::fprintf(stderr, "wav_bench: a run failed on %s\n", in.c_str());
            return 2;
        }
        std::string label = f.seconds >= 3600 ? std::to_string(long_minutes) + " min" : f.label;
        std::printf("%-8s %9.3fs %9.3fs %8.3fx %8.3fx %9ld KiB %9ld KiB\n", label.c_str(), p.base_wall, p.wall,
                    p.wall_ratio, p.cpu_ratio, p.base_peak, p.peak);
        if (f.wall_target && p.wall_ratio > f.wall_target) {
            std::printf("  MISS: wall %.3fx > %.2fx\n", p.wall_ratio, f.wall_target);
            misses++;
        }
        if (f.cpu_target && p.cpu_ratio > f.cpu_target) {
            std::printf("  MISS: cpu %.3fx > %.2fx\n", p.cpu_ratio, f.cpu_target);
            misses++;
        }
        if (p.peak > p.base_peak + 8 * 1024) {
            std::printf("  MISS: peak %ld KiB > least work + 8 MiB\n", p.peak);
            misses++;
        }
        if (&f == &files[0])
            peak_short = p.peak;
        if (&f == &files[2])
            peak_long = p.peak;
    }
    if (std::labs(peak_long - peak_short) > 2 * 1024) {
        std::printf("  MISS: peak differs by %ld KiB between 1 s and the long file\n",
                    std::labs(peak_long - peak_short));
        misses++;
    }
    // One input to four outputs against one output.
    std::string in = kWork + "/bench_600s.wma";
    std::vector<std::string> one = {kBin + "/corvel", "-nostdin", "-y", "-loglevel",
                                    "error",          "-i",       in,   kWork + "/one.wav"};
    std::vector<std::string> four = {kBin + "/corvel", "-nostdin", "-y", "-loglevel", "error", "-i", in};
    for (int i = 0; i < 4; i++) four.push_back(kWork + "/four" + std::to_string(i) + ".wav");
    Pairwise p{};
    if (!compare(one, four, pairs, &p)) {
        std::fprintf(stderr, "wav_bench: a four-output run failed\n");
        return 2;
    }
    std::printf("four outputs against one (10 min): wall %.3fx, cpu %.3fx\n", p.wall_ratio, p.cpu_ratio);
    if (p.wall_ratio > 1.3) {
        std::printf("  MISS: four outputs %.3fx > 1.3x\n", p.wall_ratio);
        misses++;
    }
    std::printf(misses ? "%d target(s) missed\n" : "all targets met\n", misses);
    return misses == 0 ? 0 : 1;
}
