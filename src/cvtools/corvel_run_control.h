// Run-control helpers of the media conversion tool: the termination-signal
// handler, the terminal's key mode, keyboard polling and the benchmark clock.
//
// The entry point installs the handlers and supervises the run with them;
// the output side calls terminal_restore / terminal_setup around its
// overwrite prompt, the progress report polls keys, and decoders and
// encoders take benchmark checkpoints. They read the -stdin and
// -benchmark_all settings (corvel_opt.h) and count signals in the run state
// (corvel_run_state.h).
#pragma once

#include <cstdint>

// Three clocks in microseconds: the monotonic wall clock and the process's
// user and system CPU time.
struct CpuTimes {
    int64_t real_us;
    int64_t user_us;
    int64_t sys_us;
};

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
// Makes t the reference point of the next benchmark_checkpoint.
void set_benchmark_reference(const CpuTimes& t);
// With -benchmark_all: logs the user/sys/real time spent since the last
// checkpoint, labelled with the formatted text (no line when fmt is null),
// and makes now the new reference. Nothing without -benchmark_all.
void benchmark_checkpoint(const char* fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;
