// The library I/O sink: a file opened by name, or an I/O context the caller
// opened.
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/error.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/textformat/avtextwriters.h"

namespace {

// Sends formatter text to a library I/O context and settles who closes it. Both open functions
// fill an IoWriterPriv on their stack, and io_init copies it into the writer's private data, so
// the local one may go away afterwards. The write callbacks use that copy, and io_uninit closes
// the context only if close_on_uninit is set.
struct IoWriterPriv {
    AVIOContext* io;
    int close_on_uninit;
};

IoWriterPriv* io_priv(TextWriterContext* wctx) { return static_cast<IoWriterPriv*>(wctx->priv); }

// arg: the IoWriterPriv to take over.
int io_init(TextWriterContext* wctx, void* arg) {
    *io_priv(wctx) = *static_cast<const IoWriterPriv*>(arg);
    return 0;
}

int io_uninit(TextWriterContext* wctx) {
    IoWriterPriv* p = io_priv(wctx);
    // avio_closep also writes out buffered data, and its error code is passed on as the result.
    if (p->close_on_uninit && p->io)
        return avio_closep(&p->io);
    return 0;
}

void io_w8(TextWriterContext* wctx, int b) { avio_w8(io_priv(wctx)->io, b); }
void io_put_str(TextWriterContext* wctx, const char* str) {
    avio_write(io_priv(wctx)->io, reinterpret_cast<const unsigned char*>(str), static_cast<int>(std::strlen(str)));
}
void io_vprintf(TextWriterContext* wctx, const char* fmt, va_list vl) {
    // avio_printf takes no va_list: format here, then write.
    va_list copy;
    // Formatting consumes a va_list, so the first attempt uses a copy and vl stays usable for the
    // second.
    va_copy(copy, vl);
    char small[1024];
    const int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    // n leaves out the terminator: 1023 characters still fit, while 1024 take the path below with
    // a 1025-byte string. Either way only n bytes are written, without the terminator.
    if (static_cast<size_t>(n) < sizeof(small)) {
        avio_write(io_priv(wctx)->io, reinterpret_cast<const unsigned char*>(small), n);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, vl);
    avio_write(io_priv(wctx)->io, reinterpret_cast<const unsigned char*>(big.data()), n);
}

}  // namespace

const TextWriter avio_writer = {
    .priv_class = nullptr,
    .priv_size = sizeof(IoWriterPriv),
    .name = "aviowriter",
    .init = io_init,
    .uninit = io_uninit,
    .writer_w8 = io_w8,
    .writer_put_str = io_put_str,
    .writer_vprintf = io_vprintf,
};

int text_writer_open_file(TextWriterContext** pwctx, const char* output_filename) {
    *pwctx = nullptr;
    if (!output_filename || !output_filename[0]) {
        av_log(nullptr, AV_LOG_ERROR, "The output_filename cannot be NULL or empty\n");
        return AVERROR(EINVAL);
    }
    IoWriterPriv p{nullptr, 1};
    int ret = avio_open(&p.io, output_filename, AVIO_FLAG_WRITE);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open output '%s' with error: %s\n", output_filename, cv_err2str(ret));
        return ret;
    }
    ret = text_writer_open(pwctx, &avio_writer, &p);
    // No writer took the context over, so it is closed here through the local pointer.
    if (ret < 0)
        avio_closep(&p.io);
    return ret;
}

// With close_on_uninit 0 the context stays the caller's to close, and it must outlive the writer.
// A null io aborts.
int text_writer_open_io(TextWriterContext** pwctx, AVIOContext* io, int close_on_uninit) {
    av_assert0(io);
    IoWriterPriv p{io, close_on_uninit};
    return text_writer_open(pwctx, &avio_writer, &p);
}
