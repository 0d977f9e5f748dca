// Progress report: the status line on standard error and the -progress
// key=value block. The entry point's main loop calls print_progress_report
// at every wake-up and once more as the last report. This module is still a
// placeholder: it says so once and prints nothing.
#pragma once

#include <cstdint>

// is_last_report: the final report after the run stopped. Times in µs.
void print_progress_report(int is_last_report, int64_t run_start_us, int64_t now_us, int64_t pts_us);
