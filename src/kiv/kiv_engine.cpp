// The shell's glue around the engine: contexts with the std and os modules,
// evaluation of buffers and files, promise waiting and the tracker of
// unhandled rejections (see kiv_engine.h).
#include "kiv/kiv_engine.h"

#include "kiv/js_owners.h"

#include <quickjs-libc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace kiv {

namespace {

JSValue os_now(JSContext* ctx, JSValueConst, int, JSValueConst*) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return JS_NewFloat64(ctx, static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6);
}

bool has_suffix(const char* s, const char* suffix) {
    std::size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

// The engine's module detection does not know "#!" lines: skip one first.
bool detect_module(const char* text, std::size_t len) {
    if (len >= 2 && text[0] == '#' && text[1] == '!') {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', len));
        if (!nl)
            return false;
        len -= static_cast<std::size_t>(nl - text);
        text = nl;
    }
    return JS_DetectModule(text, len);
}

// Records the outcome of a thenable on the holder object (func_data[0]):
// state 1 fulfilled, 2 rejected, and the value.
JSValue record_outcome(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
    JSValue v = argc > 0 ? JS_DupValue(ctx, argv[0]) : JS_UNDEFINED;
    JS_SetPropertyStr(ctx, data[0], "value", v);
    JS_SetPropertyStr(ctx, data[0], "state", JS_NewInt32(ctx, magic + 1));
    return JS_UNDEFINED;
}

int outcome_state(JSContext* ctx, JSValueConst holder) {
    Value s(ctx, JS_GetPropertyStr(ctx, holder, "state"));
    int state = 0;
    if (JS_ToInt32(ctx, &state, s.get()) < 0)
        return 0;
    return state;
}

// One rejection not handled (yet), with the context it happened in.
struct Rejection {
    JSContext* ctx;
    JSValue promise;
    JSValue reason;
};

// Tracker state of the main runtime; used on the main thread only (workers
// run their own runtimes without this tracker).
struct Tracker {
    bool installed = false;
    bool check_queued = false;  // a check job is in the job queue
    std::vector<Rejection> pending;
};
Tracker g_tracker;

void forget(const Rejection& r) {
    JS_FreeValue(r.ctx, r.promise);
    JS_FreeValue(r.ctx, r.reason);
}

void queue_check(JSContext* ctx);

// Runs after the jobs queued before it; while more jobs wait, it queues itself
// again so that a handler attached by a later job still counts.
JSValue check_rejections(JSContext* ctx, int, JSValueConst*) {
    g_tracker.check_queued = false;
    if (!g_tracker.installed || g_tracker.pending.empty())
        return JS_UNDEFINED;
    if (JS_IsJobPending(JS_GetRuntime(ctx))) {
        queue_check(ctx);
        return JS_UNDEFINED;
    }
    for (const Rejection& r : g_tracker.pending) {
        std::fputs("Possibly unhandled promise rejection: ", stderr);
        JS_Throw(r.ctx, JS_DupValue(r.ctx, r.reason));
        js_std_dump_error(r.ctx);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

void queue_check(JSContext* ctx) {
    if (g_tracker.check_queued)
        return;
    if (JS_EnqueueJob(ctx, check_rejections, 0, nullptr) == 0)
        g_tracker.check_queued = true;
}

void track_rejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, JS_BOOL is_handled, void*) {
    if (!g_tracker.installed)
        return;
    if (!is_handled) {
        // No exception may leave this engine callback: without memory to
        // remember the rejection, it is forgotten rather than tracked.
        const Rejection r{ctx, JS_DupValue(ctx, promise), JS_DupValue(ctx, reason)};
        try {
            g_tracker.pending.push_back(r);
        } catch (const std::bad_alloc&) {
            forget(r);
            return;
        }
        queue_check(ctx);
        return;
    }
    auto& v = g_tracker.pending;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (JS_VALUE_GET_PTR(it->promise) == JS_VALUE_GET_PTR(promise)) {
            forget(*it);
            v.erase(it);
            break;
        }
    }
}

}  // namespace

JSContext* new_custom_context(JSRuntime* rt) {
    ContextPtr ctx(JS_NewContext(rt));
    if (!ctx)
        return nullptr;
    if (!js_init_module_std(ctx.get(), "std"))
        return nullptr;
    JSModuleDef* os = js_init_module_os(ctx.get(), "os");
    // Beside the library's own: the monotonic clock, and the window-size
    // signal the console redraws on (the library names no SIGWINCH).
    if (!os || JS_AddModuleExport(ctx.get(), os, "now") < 0 || JS_AddModuleExport(ctx.get(), os, "SIGWINCH") < 0)
        return nullptr;
    // An export can only be set once the module is linked: link it through a
    // one-line module, then give it the clock.
    static const char link[] = "import 'os';\n";
    Value v(ctx.get(), JS_Eval(ctx.get(), link, sizeof link - 1, "<os>", JS_EVAL_TYPE_MODULE));
    if (v.is_exception())
        return nullptr;
    if (JS_SetModuleExport(ctx.get(), os, "now", JS_NewCFunction(ctx.get(), os_now, "now", 0)) < 0)
        return nullptr;
    if (JS_SetModuleExport(ctx.get(), os, "SIGWINCH", JS_NewInt32(ctx.get(), SIGWINCH)) < 0)
        return nullptr;
    return ctx.release();
}

JSValue await_value(JSContext* ctx, JSValue obj) {
    if (!JS_IsObject(obj))
        return obj;
    Value value(ctx, obj);
    Value then(ctx, JS_GetPropertyStr(ctx, value.get(), "then"));
    if (then.is_exception())
        return JS_EXCEPTION;
    if (!JS_IsFunction(ctx, then.get()))
        return value.release();
    Value holder(ctx, JS_NewObject(ctx));
    if (holder.is_exception())
        return JS_EXCEPTION;
    JSValue data[1] = {holder.get()};
    Value on_ok(ctx, JS_NewCFunctionData(ctx, record_outcome, 1, 0, 1, data));
    Value on_err(ctx, JS_NewCFunctionData(ctx, record_outcome, 1, 1, 1, data));
    JSValueConst args[2] = {on_ok.get(), on_err.get()};
    Value r(ctx, JS_Call(ctx, then.get(), value.get(), 2, args));
    if (r.is_exception())
        return JS_EXCEPTION;
    JSRuntime* rt = JS_GetRuntime(ctx);
    int state = 0;
    while ((state = outcome_state(ctx, holder.get())) == 0) {
        JSContext* job_ctx = nullptr;
        int err = JS_ExecutePendingJob(rt, &job_ctx);
        if (err < 0) {
            js_std_dump_error(job_ctx);
        } else if (err == 0) {
            // No job left: timers or I/O may still settle it.
            js_std_loop(ctx);
            state = outcome_state(ctx, holder.get());
            break;
        }
    }
    if (state == 0)
        return JS_UNDEFINED;
    JSValue result = JS_GetPropertyStr(ctx, holder.get(), "value");
    if (state == 2)
        return JS_IsException(result) ? result : JS_Throw(ctx, result);
    return result;
}

int eval_buffer(JSContext* ctx, const char* text, std::size_t len, const char* file_name, int flags) {
    Value val;
    if ((flags & JS_EVAL_TYPE_MASK) == JS_EVAL_TYPE_MODULE) {
        val = Value(ctx, JS_Eval(ctx, text, len, file_name, flags | JS_EVAL_FLAG_COMPILE_ONLY));
        if (!val.is_exception()) {
            // A module that is not a file (e.g. "<input>") has no real path:
            // its URL is then its name.
            if (js_module_set_import_meta(ctx, val.get(), 1, 1) < 0) {
                JS_FreeValue(ctx, JS_GetException(ctx));
                if (js_module_set_import_meta(ctx, val.get(), 0, 1) < 0)
                    val = Value(ctx, JS_EXCEPTION);
            }
        }
        if (!val.is_exception()) {
            val = Value(ctx, JS_EvalFunction(ctx, val.release()));
            if (!val.is_exception())
                val = Value(ctx, await_value(ctx, val.release()));
        }
    } else {
        val = Value(ctx, JS_Eval(ctx, text, len, file_name, flags));
    }
    if (val.is_exception()) {
        js_std_dump_error(ctx);
        return -1;
    }
    return 0;
}

int eval_script_file(JSContext* ctx, const char* file_name, int module_mode) {
    std::size_t len = 0;
    uint8_t* buf = js_load_file(ctx, &len, file_name);
    if (!buf) {
        std::perror(file_name);
        return -2;
    }
    const char* text = reinterpret_cast<const char*>(buf);
    if (module_mode < 0)
        module_mode = has_suffix(file_name, ".mjs") || detect_module(text, len);
    int flags = module_mode ? JS_EVAL_TYPE_MODULE : JS_EVAL_TYPE_GLOBAL;
    int ret = eval_buffer(ctx, text, len, file_name, flags);
    js_free(ctx, buf);
    return ret;
}

void rejection_tracker_install(JSRuntime* rt) {
    g_tracker.installed = true;
    JS_SetHostPromiseRejectionTracker(rt, track_rejection, nullptr);
}

void rejection_tracker_remove(JSRuntime* rt) {
    JS_SetHostPromiseRejectionTracker(rt, nullptr, nullptr);
    g_tracker.installed = false;
    for (const Rejection& r : g_tracker.pending) forget(r);
    g_tracker.pending.clear();
}

}  // namespace kiv
