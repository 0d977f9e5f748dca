// The tracing memory allocator of -T: every allocation, release and
// reallocation of the engine is printed to standard output as
// "A <size> -> <block>", "F <block>" or "R <size> <block> -> <block>", where a
// block reads "H<offset from the base>.<usable size>" (or "NULL"). It keeps the
// engine's accounting (blocks count their usable size plus 8 bytes) and honours
// the engine's memory limit. Used by main for the main runtime only.
#pragma once

#include <quickjs.h>

#include <cstdio>

namespace kiv {

// Takes the base address (an 8-byte block allocated and freed at once) and
// directs the lines to out. Call once, before creating the runtime.
void trace_init(std::FILE* out);

// The four allocator functions for JS_NewRuntime2.
const JSMallocFunctions& trace_malloc_functions();

}  // namespace kiv
