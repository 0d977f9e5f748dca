// Entry point and run sequence of the media conversion tool.
//
// corvel_main sets up logging, parses the command line, opens the files,
// starts the pipeline, supervises it from the main thread (progress report,
// keyboard, signals), stops it, releases everything and computes the exit
// status. The process-wide run state it fills (file lists, signal counters,
// run_started, the I/O interrupt callback) is declared in corvel_run_state.h
// and the run-control helpers it drives (signals, terminal key mode,
// benchmark clock) in corvel_run_control.h; both are included here for the
// callers of this header, but the modules below the entry point include them
// directly.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <cstdint>

#include "cvtools/corvel_run_control.h"
#include "cvtools/corvel_run_state.h"
#include "cvtools/corvel_sched.h"

// ---- Entry point ----------------------------------------------------------

// Runs the whole program and returns its exit status: 0 on success, 1 when
// no output was given, 69 when a decoder's error rate was exceeded, 255
// after a termination signal during the run, otherwise the negative error
// code (the system keeps its low eight bits). A fourth signal ends the
// process at once with 123.
int corvel_main(int argc, char** argv);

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
