// The text-buffer sink: appends to a std::string the caller owns.
#include <cstdio>

#include "cvtools/textformat/avtextwriters.h"

namespace {

// Collects formatter output in a string that the caller owns and that must outlive the writer. The
// private data holds just the pointer, stored by buffer_init, and each callback appends at the
// string's current end, so text already there is kept.
struct BufferWriterPriv {
    std::string* buffer;
};

std::string* buffer_of(TextWriterContext* wctx) { return static_cast<BufferWriterPriv*>(wctx->priv)->buffer; }

int buffer_init(TextWriterContext* wctx, void* arg) {
    static_cast<BufferWriterPriv*>(wctx->priv)->buffer = static_cast<std::string*>(arg);
    return 0;
}

void buffer_w8(TextWriterContext* wctx, int b) { buffer_of(wctx)->push_back(static_cast<char>(b)); }
void buffer_put_str(TextWriterContext* wctx, const char* str) { buffer_of(wctx)->append(str); }

void buffer_vprintf(TextWriterContext* wctx, const char* fmt, va_list vl) {
    std::string* buf = buffer_of(wctx);
    va_list copy;
    va_copy(copy, vl);
    char small[256];
    const int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    // Up to 255 characters fit in the stack buffer beside the terminator.
    if (static_cast<size_t>(n) < sizeof(small)) {
        buf->append(small, static_cast<size_t>(n));
        return;
    }
    const size_t old = buf->size();
    // The extra byte is room for the terminator, cut off again below. With 10 characters present
    // and n = 300, the size goes to 311 and then to 310.
    buf->resize(old + static_cast<size_t>(n) + 1);
    std::vsnprintf(buf->data() + old, static_cast<size_t>(n) + 1, fmt, vl);
    buf->resize(old + static_cast<size_t>(n));
}

}  // namespace

const TextWriter buffer_writer = {
    .priv_class = nullptr,
    .priv_size = sizeof(BufferWriterPriv),
    .name = "bufferwriter",
    .init = buffer_init,
    .uninit = nullptr,
    .writer_w8 = buffer_w8,
    .writer_put_str = buffer_put_str,
    .writer_vprintf = buffer_vprintf,
};

int text_writer_open_buffer(TextWriterContext** pwctx, std::string* buf) {
    return text_writer_open(pwctx, &buffer_writer, buf);
}
