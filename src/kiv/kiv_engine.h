// The shell's glue around the engine: the context factory (also used for
// workers), evaluation of buffers and files, waiting for a promise, and the
// tracker of unhandled promise rejections. Called by main.
#pragma once

#include <quickjs.h>

#include <cstddef>

namespace kiv {

// A new context with the modules "std" and "os" registered, "os" carrying the
// monotonic clock now() (milliseconds, with fraction) and the number of the
// window-size signal, SIGWINCH. Null on failure.
// Safe to call from worker threads.
JSContext* new_custom_context(JSRuntime* rt);

// Evaluates text (text[len] must be 0) as a module (flags with
// JS_EVAL_TYPE_MODULE) or a global script. A module gets import.meta and is
// waited for. Returns 0, or -1 after printing the exception.
[[nodiscard]] int eval_buffer(JSContext* ctx, const char* text, std::size_t len, const char* file_name, int flags);

// Loads and evaluates a file; module_mode -1 detects modules (".mjs", or an
// import/export first token after a "#!" line). Returns 0, -1 after an
// exception, or -2 when the file could not be read (the system error is
// printed, prefixed with the file name).
[[nodiscard]] int eval_script_file(JSContext* ctx, const char* file_name, int module_mode);

// Waits for a promise (or any thenable) to settle, running jobs and then the
// event loop; returns its value, or JS_EXCEPTION with the reason thrown.
// Takes ownership of obj; other values pass through.
JSValue await_value(JSContext* ctx, JSValue obj);

// Unhandled-rejection tracking for the main runtime: rejections are kept until
// handled, and once no job is pending any more, the remaining ones are printed
// ("Possibly unhandled promise rejection: " and the error) and the program
// exits with status 1.
void rejection_tracker_install(JSRuntime* rt);
// Removes the tracker and forgets (releases) every rejection it holds.
void rejection_tracker_remove(JSRuntime* rt);

}  // namespace kiv
