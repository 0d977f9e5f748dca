// Entry point and run sequence of the media conversion tool.
//
// corvel_main sets up logging, parses the command line, opens the files,
// starts the pipeline, supervises it from the main thread (progress report,
// keyboard, signals), stops it, releases everything and computes the exit
// status. This module also owns the process-wide run state other modules
// consult: the termination-signal counters, run_started, the terminal's key
// mode, the I/O interrupt callback, the benchmark clock and the lists of
// input files, output files, complex filter graphs and loopback decoders.
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <atomic>
#include <cstdint>

#include "cvtools/corvel_sched.h"

struct InputFile;
struct InputStream;
struct OutputFile;
struct OutputStream;
struct FilterGraph;
struct Decoder;

// Result code of a decoder whose error rate exceeded -max_error_rate (the
// negated little-endian tag 'E','R','E','D'). Ends the program with status 69.
inline constexpr int ERROR_RATE_EXCEEDED = FFERRTAG('E', 'R', 'E', 'D');

// Three clocks in microseconds: the monotonic wall clock and the process's
// user and system CPU time.
struct CpuTimes {
    int64_t real_us;
    int64_t user_us;
    int64_t sys_us;
};

// ---- Process-wide run state ----------------------------------------------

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

// ---- Entry point ----------------------------------------------------------

// Runs the whole program and returns its exit status: 0 on success, 1 when
// no output was given, 69 when a decoder's error rate was exceeded, 255
// after a termination signal during the run, otherwise the negative error
// code (the system keeps its low eight bits). A fourth signal ends the
// process at once with 123.
int corvel_main(int argc, char** argv);

// ---- Run control helpers --------------------------------------------------

// The I/O interrupt check of every blocking open and read: true once more
// termination signals arrived than run_started counts, so before the run one
// signal aborts blocking I/O and during the run the second one does.
bool interrupt_requested();
// interrupt_requested in the form libavformat calls (opaque ignored).
int interrupt_callback(void* opaque);
// The callback record to copy into every format and I/O context.
extern const AVIOInterruptCB int_cb;

// Installs the termination-signal handlers and, while -stdin is on, puts the
// terminal into key mode (no echo, no line editing, one byte at a time).
// Turns -stdin off when descriptor 0 is not open.
void terminal_setup();
// Logs an empty line at quiet level (ends a status line) and restores the
// terminal settings saved by terminal_setup.
void terminal_restore();
// Restores the saved terminal settings, if any; nothing else, so that the
// signal handler may call it.
void terminal_restore_raw();
// One byte from standard input without blocking: 0..255; -1 when nothing is
// ready; 0 at end of file or -1 on a read error.
int poll_key();
// Switches the terminal's echo on or off; nothing when fd 0 is no terminal.
void set_terminal_echo(bool on);

// The termination-signal handler: counts the signal, restores the terminal,
// and on the fourth signal writes "Received > 3 system signals, hard
// exiting" to fd 2 and ends the process with status 123.
void handle_stop_signal(int sig);

CpuTimes take_cpu_times();
// With -benchmark_all: logs the user/sys/real time spent since the last
// checkpoint, labelled with the formatted text (no line when fmt is null),
// and makes now the new reference. Nothing without -benchmark_all.
void benchmark_checkpoint(const char* fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Every stream of every input (output) file in file order, then stream
// order: null starts, a null result ends.
InputStream* next_input_stream(const InputStream* prev);
OutputStream* next_output_stream(const OutputStream* prev);

// Combines the result so far with the next one so that a real error is
// never hidden: the next error replaces success or end of file; an earlier
// error is kept; two successes give min(next, 0).
int prefer_real_error(int cur, int next);

// ---- Stages of the run sequence (exposed for tests) -----------------------

// Splits and applies the command line, opens every file and binds the
// graphs. 0, AVERROR_EXIT after an informational option, or the error
// (logged as "Error <context>: <text>").
[[nodiscard]] int parse_command_line(int argc, char** argv, cv::Scheduler* sch);
// Effective start times and timestamp offsets of the input files from their
// containers' start times (-copyts, -start_at_zero, -ss, -itsoffset).
void correct_start_times();
// -isync: offsets each input's timestamps to line up with its reference.
// 0 or AVERROR(EINVAL).
[[nodiscard]] int apply_input_sync();
// The "Stream mapping:" lines at info level.
void print_stream_mapping();
// The transcoding run: stream mapping, launch, the main loop (progress,
// keys, signals), stop, trailers, last report, -benchmark line. Returns the
// run's result (not yet an exit status).
[[nodiscard]] int run_transcoding(cv::Scheduler* sch);
// The exit status of a run that produced result ret.
int exit_status_of_run(int ret);
// Acts on one key read in the main loop. Returns 1 when the key ends the run (q).
int handle_key(int key);
