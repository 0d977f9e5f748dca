// The smallest useful embedding of the engine, as a yardstick for kiv's
// start-up: runtime, context, std/os modules, helpers, one script (empty, or
// the file named on the command line), the event loop, and release.
#include <quickjs-libc.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    JSRuntime* rt = JS_NewRuntime();
    if (!rt)
        return 2;
    js_std_init_handlers(rt);
    JSContext* ctx = JS_NewContext(rt);
    if (!ctx)
        return 2;
    js_init_module_std(ctx, "std");
    js_init_module_os(ctx, "os");
    JS_SetModuleLoaderFunc(rt, nullptr, js_module_loader, nullptr);
    js_std_add_helpers(ctx, argc - 1, argv + 1);
    int status = 0;
    JSValue v;
    if (argc > 1) {
        std::size_t len = 0;
        uint8_t* buf = js_load_file(ctx, &len, argv[1]);
        if (!buf) {
            std::perror(argv[1]);
            return 1;
        }
        v = JS_Eval(ctx, reinterpret_cast<const char*>(buf), len, argv[1], JS_EVAL_TYPE_GLOBAL);
        js_free(ctx, buf);
    } else {
        v = JS_Eval(ctx, "", 0, "<cmdline>", JS_EVAL_TYPE_GLOBAL);
    }
    if (JS_IsException(v)) {
        js_std_dump_error(ctx);
        status = 1;
    }
    JS_FreeValue(ctx, v);
    js_std_loop(ctx);
    js_std_free_handlers(rt);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
    return status;
}
