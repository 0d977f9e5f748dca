// Progress report: the status line on standard error and the -progress
// key=value block, built from the same figures (output size, per-stream
// packet counts and encoder quality, output time, frame duplication and
// dropping).
//
// The entry point's main loop calls print_progress_report at every wake-up
// (at least once per -stats_period) and once more as the last report after
// the run stopped. Main thread only; the figures written by other threads
// are read as atomics.
#pragma once

#include <cstdint>

// is_last_report: the final report (always printed, "progress=end", closes
// the -progress output). run_start_us and now_us: monotonic clock in µs;
// pts_us: the output time reached, AV_NOPTS_VALUE when none yet.
void print_progress_report(int is_last_report, int64_t run_start_us, int64_t now_us, int64_t pts_us);

// Forgets the state kept between reports (last report time, first report
// done, the first -copyts timestamp), as at program start.
void progress_report_reset();
