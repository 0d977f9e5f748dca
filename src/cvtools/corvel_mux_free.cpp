// Lifecycle of the output records: logging classes, construction, and the
// ordered release of everything an output file owns.
#include <cerrno>
#include <cstring>

#include "cvtools/compat/log_class.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"

namespace {

const char* output_file_item_name(void* obj) { return static_cast<const OutputFile*>(obj)->log_label; }
const char* output_stream_item_name(void* obj) { return static_cast<const OutputStream*>(obj)->log_label; }

const AVClass output_file_class =
    cv::make_log_class("OutputFile", 0, nullptr, output_file_item_name, AV_CLASS_CATEGORY_MUXER);

}  // namespace

const AVClass output_stream_class =
    cv::make_log_class("OutputStream", 0, nullptr, output_stream_item_name, AV_CLASS_CATEGORY_MUXER);

OutputStream::OutputStream() : av_class(&output_stream_class) {}

// Like the file, a stream releases what it owns in free_output_file.
OutputStream::~OutputStream() = default;

namespace {

void release_output_stream(OutputStream* ost) {
    // The encoder first: it may still point at the stream's settings.
    encoder_free(&ost->encoder);
    filtergraph_free(&ost->own_graph);
    if (ost->passlog_file && std::fclose(ost->passlog_file) != 0)
        av_log(ost, AV_LOG_ERROR, "Error closing logfile, loss of information possible: %s\n",
               cv_err2str(AVERROR(errno)));
    ost->passlog_file = nullptr;
    av_freep(&ost->attach_path);
}

}  // namespace

OutputFile::OutputFile() : av_class(&output_file_class) {}

// The file's own objects are released by free_output_file, not here, so that
// a record whose streams someone else owns (tests) can still be destroyed.
OutputFile::~OutputFile() = default;

void free_output_file(OutputFile** pof) {
    if (!pof || !*pof)
        return;
    std::unique_ptr<OutputFile> of(*pof);
    *pof = nullptr;
    of->mux_sync_queue.reset();
    for (int i = 0; i < of->nb_streams; i++) {
        std::unique_ptr<OutputStream> ost(of->streams[i]);
        release_output_stream(ost.get());
    }
    av_freep(&of->streams);
    of->nb_streams = 0;
    av_dict_free(&of->muxer_options);
    av_dict_free(&of->codec_options_used);
    if (AVFormatContext* s = of->format_ctx) {
        if (s->oformat && !(s->oformat->flags & AVFMT_NOFILE))
            avio_closep(&s->pb);
        avformat_free_context(s);
        of->format_ctx = nullptr;
    }
    char* owned_url = const_cast<char*>(of->url);
    av_freep(&owned_url);
    of->url = nullptr;
}

int64_t output_file_size(const OutputFile* of) { return of ? of->current_size.load() : -1; }
