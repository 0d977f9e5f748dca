// Start-up cost of kiv against the minimal embedding (kiv_bench_minimal):
// whole processes spawned and waited for (wall time), plus the in-process
// cost of the context factory against a plain context.
#include <benchmark/benchmark.h>

#include <quickjs-libc.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/kiv_engine.h"

extern char** environ;

namespace {

const std::string kBin = KIV_BENCH_BIN_DIR;
const std::string kScript = KIV_BENCH_SCRIPT;

// Runs the program once with its output sent to /dev/null; false on failure.
bool spawn_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void run_process(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        if (!spawn_and_wait(args)) {
            state.SkipWithError("program failed");
            break;
        }
    }
}

void BM_KivEmptyExpression(benchmark::State& state) { run_process(state, {kBin + "/kiv", "-e", ""}); }
void BM_MinimalEmpty(benchmark::State& state) { run_process(state, {kBin + "/kiv_bench_minimal"}); }
void BM_KivScriptFile(benchmark::State& state) { run_process(state, {kBin + "/kiv", kScript}); }
void BM_MinimalScriptFile(benchmark::State& state) { run_process(state, {kBin + "/kiv_bench_minimal", kScript}); }

// In process: what the shell's context factory (std, os and os.now linked)
// costs over a plain context with the two modules registered.
void BM_PlainContext(benchmark::State& state) {
    JSRuntime* rt = JS_NewRuntime();
    js_std_init_handlers(rt);
    for (auto _ : state) {
        JSContext* ctx = JS_NewContext(rt);
        js_init_module_std(ctx, "std");
        js_init_module_os(ctx, "os");
        JS_FreeContext(ctx);
    }
    js_std_free_handlers(rt);
    JS_FreeRuntime(rt);
}

void BM_CustomContext(benchmark::State& state) {
    JSRuntime* rt = JS_NewRuntime();
    js_std_init_handlers(rt);
    for (auto _ : state) {
        JSContext* ctx = kiv::new_custom_context(rt);
        if (!ctx) {
            state.SkipWithError("context");
            break;
        }
        JS_FreeContext(ctx);
    }
    js_std_free_handlers(rt);
    JS_FreeRuntime(rt);
}

}  // namespace

BENCHMARK(BM_MinimalEmpty)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KivEmptyExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalScriptFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KivScriptFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainContext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CustomContext)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
