// The tracing memory allocator of -T (see kiv_trace.h).
#include "kiv/kiv_trace.h"

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>

namespace kiv {

namespace {

// Accounted overhead of one block, as the engine's own allocator counts it.
constexpr std::size_t kBlockOverhead = 8;

// Written once by trace_init before the runtime exists; the main thread only.
std::uintptr_t g_base = 0;
std::FILE* g_out = stdout;

std::size_t usable_size(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// A tiny formatter: copies fmt, replacing "%zd" by a size_t argument and "%p"
// by a block (its offset from the base and its usable size, or NULL).
void trace_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    for (const char* p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == 'p') {
            const void* block = va_arg(ap, const void*);
            if (!block)
                std::fputs("NULL", g_out);
            else
                std::fprintf(g_out, "H%+06lld.%zd",
                             static_cast<long long>(reinterpret_cast<std::uintptr_t>(block) - g_base),
                             usable_size(block));
            p++;
        } else if (p[0] == '%' && p[1] == 'z' && p[2] == 'd') {
            std::fprintf(g_out, "%zd", va_arg(ap, std::size_t));
            p += 2;
        } else {
            std::fputc(*p, g_out);
        }
    }
    va_end(ap);
}

void* trace_malloc(JSMallocState* s, std::size_t size) {
    assert(size != 0);  // the engine never asks for zero bytes
    if (s->malloc_size + size > s->malloc_limit)
        return nullptr;
    void* p = std::malloc(size);
    trace_print("A %zd -> %p\n", size, p);
    if (p) {
        s->malloc_count++;
        s->malloc_size += usable_size(p) + kBlockOverhead;
    }
    return p;
}

void trace_free(JSMallocState* s, void* p) {
    if (!p)
        return;
    trace_print("F %p\n", p);
    s->malloc_count--;
    s->malloc_size -= usable_size(p) + kBlockOverhead;
    std::free(p);
}

void* trace_realloc(JSMallocState* s, void* p, std::size_t size) {
    if (!p)
        return size == 0 ? nullptr : trace_malloc(s, size);
    std::size_t old_size = usable_size(p);
    if (size == 0) {
        trace_print("R %zd %p\n", size, p);
        s->malloc_count--;
        s->malloc_size -= old_size + kBlockOverhead;
        std::free(p);
        return nullptr;
    }
    if (s->malloc_size + size - old_size > s->malloc_limit)
        return nullptr;
    trace_print("R %zd %p", size, p);
    void* q = std::realloc(p, size);
    trace_print(" -> %p\n", q);
    if (q)
        s->malloc_size += usable_size(q) - old_size;
    return q;
}

std::size_t trace_usable_size(const void* p) { return usable_size(p); }

constexpr JSMallocFunctions kTraceFunctions = {
    trace_malloc,
    trace_free,
    trace_realloc,
    trace_usable_size,
};

}  // namespace

void trace_init(std::FILE* out) {
    g_out = out;
    void* p = std::malloc(8);
    g_base = reinterpret_cast<std::uintptr_t>(p);
    std::free(p);
}

const JSMallocFunctions& trace_malloc_functions() { return kTraceFunctions; }

}  // namespace kiv
