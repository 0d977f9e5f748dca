// Creation and closing of the formatter's output sinks.
#include "cvtools/textformat/avtextwriters.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cerrno>

namespace {

// Allocates a sink context and its private block, then hands both to the writer's init; closing
// undoes this in reverse order. The caller receives the context only once init has succeeded, so a
// failed open leaves nothing to close.
const AVClass writer_class = text_option_class("AVTextWriterContext", nullptr);

}  // namespace

int text_writer_open(TextWriterContext** pwctx, const TextWriter* writer, void* arg) {
    *pwctx = nullptr;
    TextWriterContext* wctx = static_cast<TextWriterContext*>(av_mallocz(sizeof(TextWriterContext)));
    if (!wctx)
        return AVERROR(ENOMEM);
    wctx->av_class = &writer_class;
    wctx->writer = writer;
    if (writer->priv_size) {
        wctx->priv = av_mallocz(writer->priv_size);
        if (!wctx->priv) {
            av_free(wctx);
            return AVERROR(ENOMEM);
        }
        // The option functions find the option table through a class pointer at the very start of
        // the block, so it must be stored before the defaults are set.
        if (writer->priv_class) {
            *static_cast<const AVClass**>(wctx->priv) = writer->priv_class;
            av_opt_set_defaults(wctx->priv);
        }
    }
    if (writer->init) {
        const int ret = writer->init(wctx, arg);
        if (ret < 0) {
            // The sink did not open: nothing of it to close.
            if (writer->priv_class)
                av_opt_free(wctx->priv);
            av_free(wctx->priv);
            av_free(wctx);
            return ret;
        }
    }
    *pwctx = wctx;
    return 0;
}

int text_writer_close(TextWriterContext** pwctx) {
    if (!pwctx || !*pwctx)
        return AVERROR(EINVAL);
    TextWriterContext* wctx = *pwctx;
    int ret = 0;
    if (wctx->writer->uninit)
        ret = wctx->writer->uninit(wctx);
    // Runs after uninit, which may still read the options, and before the block holding the
    // pointers to the option strings is freed.
    if (wctx->writer->priv_class)
        av_opt_free(wctx->priv);
    av_free(wctx->priv);
    av_freep(pwctx);
    return ret;
}
