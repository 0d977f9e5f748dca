// The process-wide run state of the media conversion tool: the
// termination-signal counters, run_started, the I/O interrupt callback and
// the lists of input files, output files, complex filter graphs and loopback
// decoders, with the iteration over their streams and the rule that merges
// results.
//
// The entry point fills and frees the lists and sets run_started; the signal
// handler (corvel_run_control.h) counts signals; the option handlers, the
// pipeline stages and the entry point read them. Plain globals with no
// dependency on the modules above them, so that every one of those can use
// them.
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <atomic>

struct InputFile;
struct InputStream;
struct OutputFile;
struct OutputStream;
struct FilterGraph;
struct Decoder;

// Result code of a decoder whose error rate exceeded -max_error_rate (the
// negated little-endian tag 'E','R','E','D'). Ends the program with status 69.
inline constexpr int ERROR_RATE_EXCEEDED = FFERRTAG('E', 'R', 'E', 'D');

// Written only by the signal handler. Atomics, lock-free and therefore safe
// both in the handler and from the I/O threads that read signal_count.
extern std::atomic<int> last_signal;   // atomic: number of the last termination signal
extern std::atomic<int> signal_count;  // atomic: termination signals received
// 1 from just before the scheduler starts.
extern std::atomic<int> run_started;  // atomic

// Filled by the command-line stage; the index is the number shown to the
// user (Input #0, Stream #1:0). Main thread only; freed at program end.
extern InputFile** input_file_list;
extern int nb_input_files;
extern OutputFile** output_file_list;
extern int nb_output_files;
extern FilterGraph** filtergraph_list;  // complex graphs in creation order
extern int nb_filtergraphs;
extern Decoder** loopback_decoders;
extern int nb_loopback_decoders;

// The I/O interrupt check of every blocking open and read: true once more
// termination signals arrived than run_started counts, so before the run one
// signal aborts blocking I/O and during the run the second one does.
bool interrupt_requested();
// interrupt_requested in the form libavformat calls (opaque ignored).
int interrupt_callback(void* opaque);
// The callback record to copy into every format and I/O context.
extern const AVIOInterruptCB int_cb;

// Every stream of every input (output) file in file order, then stream
// order: null starts, a null result ends.
InputStream* next_input_stream(const InputStream* prev);
OutputStream* next_output_stream(const OutputStream* prev);

// Combines the result so far with the next one so that a real error is
// never hidden: the next error replaces success or end of file; an earlier
// error is kept; two successes give min(next, 0).
[[nodiscard]] int prefer_real_error(int cur, int next);
