// The process-wide run state: the globals other modules consult, the I/O
// interrupt callback and the iteration over the streams of the file lists.
#include "cvtools/corvel_run_state.h"

#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_mux_init.h"

// The signal handler and the I/O threads touch these; lock-free atomics are
// safe in a handler where a lock would not be.
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> last_signal{0};
std::atomic<int> signal_count{0};
std::atomic<int> run_started{0};

InputFile** input_file_list = nullptr;
int nb_input_files = 0;
OutputFile** output_file_list = nullptr;
int nb_output_files = 0;
FilterGraph** filtergraph_list = nullptr;
int nb_filtergraphs = 0;
Decoder** loopback_decoders = nullptr;
int nb_loopback_decoders = 0;

const AVIOInterruptCB int_cb = {interrupt_callback, nullptr};

bool interrupt_requested() { return signal_count.load() > run_started.load(); }

int interrupt_callback(void* opaque) {
    (void)opaque;
    return interrupt_requested() ? 1 : 0;
}

namespace {

// The stream at (file_idx, stream_idx) or, past the end of that file, the
// first stream of the next file that has any; null past the last file.
template <typename File, typename Stream>
Stream* stream_at_or_after(File* const* files, int nb_files, int file_idx, int stream_idx) {
    for (; file_idx < nb_files; file_idx++) {
        const File* f = files[file_idx];
        if (stream_idx < f->nb_streams)
            return f->streams[stream_idx];
        stream_idx = 0;
    }
    return nullptr;
}

}  // namespace

InputStream* next_input_stream(const InputStream* prev) {
    return stream_at_or_after<InputFile, InputStream>(input_file_list, nb_input_files, prev ? prev->file->index : 0,
                                                      prev ? prev->index + 1 : 0);
}

OutputStream* next_output_stream(const OutputStream* prev) {
    return stream_at_or_after<OutputFile, OutputStream>(output_file_list, nb_output_files,
                                                        prev ? prev->owner_file->index : 0, prev ? prev->index + 1 : 0);
}

int prefer_real_error(int cur, int next) {
    if ((cur >= 0 || cur == AVERROR_EOF) && next < 0)
        return next;
    if (cur < 0)
        return cur;
    return next < 0 ? next : 0;
}
