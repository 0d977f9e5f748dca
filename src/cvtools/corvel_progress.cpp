// Placeholder of the progress report.
#include "cvtools/corvel_progress.h"

#include "cvtools/stub_log.h"

void print_progress_report(int is_last_report, int64_t run_start_us, int64_t now_us, int64_t pts_us) {
    (void)is_last_report;
    (void)run_start_us;
    (void)now_us;
    (void)pts_us;
    // Called at every wake-up of the main loop: say it once only.
    static bool told = false;  // main thread only
    if (!told) {
        told = true;
        (void)cv_not_built("The progress report (print_progress_report)");
    }
}
