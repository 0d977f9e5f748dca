// kiv: a JavaScript shell. Reads the command line, creates the runtime
// (optionally with the tracing allocator and limits) and the context with the
// std and os modules, runs includes, an expression, a script or module, or the
// interactive console, then the event loop; optionally dumps memory usage or
// times the engine's start-up.
#include "kiv/js_owners.h"
#include "kiv/kiv_engine.h"
#include "kiv/kiv_options.h"
#include "kiv/kiv_trace.h"

#include <quickjs-libc.h>

#include <cstdio>
#include <cstring>
#include <ctime>

// The console program, engine bytecode made at build time (kiv_console.cpp).
extern const unsigned char kiv_console_bytecode[];
extern const unsigned int kiv_console_bytecode_size;

namespace {

using kiv::Settings;

constexpr char kStdGlobals[] =
    "import * as std from 'std';\n"
    "import * as os from 'os';\n"
    "globalThis.std = std;\n"
    "globalThis.os = os;\n";

// Runs everything the command line asks for in a ready context: 0, or 1 when
// an include, the expression or the file failed.
int run_program(JSRuntime* rt, JSContext* ctx, const Settings& s, int argc, char** argv) {
    js_std_add_helpers(ctx, argc - s.first_arg, argv + s.first_arg);
    if (s.load_std && kiv::eval_buffer(ctx, kStdGlobals, sizeof kStdGlobals - 1, "<input>", JS_EVAL_TYPE_MODULE) < 0)
        return 1;
    for (int i = 0; i < s.include_count; i++) {
        if (kiv::eval_script_file(ctx, s.includes[i], s.module_mode) < 0)
            return 1;
    }
    bool interactive = s.interactive > 0;
    if (s.expression) {
        kiv::Value v(ctx, JS_Eval(ctx, s.expression, std::strlen(s.expression), "<cmdline>", 0));
        if (v.is_exception()) {
            js_std_dump_error(ctx);
            return 1;
        }
    } else if (s.first_arg >= argc) {
        interactive = true;
    } else if (kiv::eval_script_file(ctx, argv[s.first_arg], s.module_mode) < 0) {
        return 1;
    }
    if (interactive) {
        // The console reports errors itself; a rejection typed at the prompt
        // must not end the session.
        kiv::rejection_tracker_remove(rt);
        js_std_eval_binary(ctx, kiv_console_bytecode, kiv_console_bytecode_size, 0);
    }
    js_std_loop(ctx);
    return 0;
}

double cpu_ms(std::clock_t ticks) { return static_cast<double>(ticks) * 1000 / CLOCKS_PER_SEC; }

// Times the four steps of an empty engine's life, keeping each one's best of
// 100 runs.
void print_instantiation_times() {
    constexpr int kRuns = 100;
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    for (int i = 0; i < kRuns; i++) {
        std::clock_t t0 = std::clock();
        JSRuntime* rt = JS_NewRuntime();
        std::clock_t t1 = std::clock();
        JSContext* ctx = rt ? JS_NewContext(rt) : nullptr;
        std::clock_t t2 = std::clock();
        if (ctx)
            JS_FreeContext(ctx);
        std::clock_t t3 = std::clock();
        if (rt)
            JS_FreeRuntime(rt);
        std::clock_t t4 = std::clock();
        const std::clock_t steps[4] = {t1 - t0, t2 - t1, t3 - t2, t4 - t3};
        for (int k = 0; k < 4; k++) {
            double ms = cpu_ms(steps[k]);
            if (ms < best[k])
                best[k] = ms;
        }
    }
    std::printf("\nInstantiation times (ms): %.3f = %.3f+%.3f+%.3f+%.3f\n", best[0] + best[1] + best[2] + best[3],
                best[0], best[1], best[2], best[3]);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (int rc = kiv::parse_command_line(argc, argv, &s, stdout, stderr); rc >= 0)
        return rc;

    kiv::RuntimePtr rt;
    if (s.trace_memory) {
        kiv::trace_init(stdout);
        rt.reset(JS_NewRuntime2(&kiv::trace_malloc_functions(), nullptr));
    } else {
        rt.reset(JS_NewRuntime());
    }
    if (!rt) {
        std::fputs("kiv: cannot allocate JS runtime\n", stderr);
        return 2;
    }
    if (s.memory_limit)
        JS_SetMemoryLimit(rt.get(), s.memory_limit);
    JS_SetStripInfo(rt.get(), s.strip_flags);
    js_std_set_worker_new_context_func(kiv::new_custom_context);
    js_std_init_handlers(rt.get());

    kiv::ContextPtr ctx(kiv::new_custom_context(rt.get()));
    if (!ctx) {
        std::fputs("kiv: cannot allocate JS context\n", stderr);
        js_std_free_handlers(rt.get());
        return 2;
    }
    // The stack limit comes once the context exists: making the context runs a
    // line of module code, which a tiny limit would refuse as if the context
    // could not be allocated.
    if (s.stack_size)
        JS_SetMaxStackSize(rt.get(), s.stack_size);
    JS_SetModuleLoaderFunc(rt.get(), nullptr, js_module_loader, nullptr);
    if (s.report_rejections)
        kiv::rejection_tracker_install(rt.get());

    int status = 0;
    if (!s.quit)
        status = run_program(rt.get(), ctx.get(), s, argc, argv);

    if (status == 0 && s.dump_memory) {
        JSMemoryUsage stats;
        JS_ComputeMemoryUsage(rt.get(), &stats);
        JS_DumpMemoryUsage(stdout, &stats, rt.get());
    }

    // Teardown: rejections still held keep values alive, so release them
    // first; the std handlers hold values of the context, which goes before
    // its runtime.
    kiv::rejection_tracker_remove(rt.get());
    js_std_free_handlers(rt.get());
    ctx.reset();
    rt.reset();

    if (status == 0 && s.quit && s.dump_memory)
        print_instantiation_times();
    return status;
}
