// The standard-output sink.
#include <cstdio>

#include "cvtools/textformat/avtextwriters.h"

namespace {

// Passes formatter output to the C library's stdout stream; with no private data, all such writers
// share that stream and its buffering.
void stdout_w8(TextWriterContext*, int b) { std::putchar(b); }
// The fixed format keeps percent signs in str literal, and unlike puts it adds no line break.
void stdout_put_str(TextWriterContext*, const char* str) { std::printf("%s", str); }
void stdout_vprintf(TextWriterContext*, const char* fmt, va_list vl) { std::vprintf(fmt, vl); }

}  // namespace

const TextWriter stdout_writer = {
    .priv_class = nullptr,
    .priv_size = 0,
    .name = "stdoutwriter",
    .init = nullptr,
    .uninit = nullptr,
    .writer_w8 = stdout_w8,
    .writer_put_str = stdout_put_str,
    .writer_vprintf = stdout_vprintf,
};

int text_writer_open_stdout(TextWriterContext** pwctx) { return text_writer_open(pwctx, &stdout_writer, nullptr); }
