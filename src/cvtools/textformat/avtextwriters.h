// Output sinks of the structured text formatter: standard output, a text
// buffer owned by the caller, or a library I/O context (a file or any URL the
// libraries open). A formatter context (avtextformat.h) writes through one
// sink; the graph printing creates the sink, hands it to the context and
// closes it after the context.
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
}

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>

struct TextWriterContext;

// One row of the sink table.
struct TextWriter {
    const AVClass* priv_class;  // option class of the private state, or null
    size_t priv_size;           // bytes of private state (zeroed before init)
    const char* name;
    // init receives the argument of the creating call (see the openers below).
    int (*init)(TextWriterContext* wctx, void* arg);
    int (*uninit)(TextWriterContext* wctx);
    void (*writer_w8)(TextWriterContext* wctx, int b);
    void (*writer_put_str)(TextWriterContext* wctx, const char* str);
    void (*writer_vprintf)(TextWriterContext* wctx, const char* fmt, va_list vl);
};

// A sink in use. Logs under the class "AVTextWriterContext".
struct TextWriterContext {
    const AVClass* av_class;
    const TextWriter* writer;
    void* priv;  // private state of priv_size bytes, freed by text_writer_close
};

// Creates a sink of the given kind; arg is handed to its init. 0, or
// AVERROR(ENOMEM) / the init's error (everything is freed then, *pwctx null).
[[nodiscard]] int text_writer_open(TextWriterContext** pwctx, const TextWriter* writer, void* arg);
// Standard output. 0 or AVERROR(ENOMEM).
[[nodiscard]] int text_writer_open_stdout(TextWriterContext** pwctx);
// Appends to buf, which must outlive the sink. 0 or AVERROR(ENOMEM).
[[nodiscard]] int text_writer_open_buffer(TextWriterContext** pwctx, std::string* buf);
// Opens output_filename for writing through the library's I/O; closed by
// text_writer_close. AVERROR(EINVAL) for an empty or missing name, the open's
// error (logged), or AVERROR(ENOMEM).
[[nodiscard]] int text_writer_open_file(TextWriterContext** pwctx, const char* output_filename);
// Writes to an open I/O context; closed at the end only when close_on_uninit.
[[nodiscard]] int text_writer_open_io(TextWriterContext** pwctx, AVIOContext* io, int close_on_uninit);
// Calls the sink's uninit and frees it; accepts a null *pwctx and sets it
// null. Returns the uninit result (a failed close of a file), or
// AVERROR(EINVAL) without a context.
int text_writer_close(TextWriterContext** pwctx);

extern const TextWriter stdout_writer;
extern const TextWriter buffer_writer;
extern const TextWriter avio_writer;

struct TextWriterCloser {
    void operator()(TextWriterContext* w) const noexcept { (void)text_writer_close(&w); }
};
using TextWriterPtr = std::unique_ptr<TextWriterContext, TextWriterCloser>;

// An option class for the formatter and sink option blocks and contexts.
constexpr AVClass text_option_class(const char* name, const AVOption* options) {
    AVClass c{};
    c.class_name = name;
    c.item_name = av_default_item_name;
    c.option = options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
