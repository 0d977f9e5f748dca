// Progress report: one pass over the output streams builds the status line
// and the -progress block in two fixed-size print buffers.
#include "cvtools/corvel_progress.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/bprint.h>
}

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"

namespace {

// Main thread only.
int64_t last_report_us = -1;                  // -1: not set
// Until this is true the stats_period check is skipped and a report waits on nb_output_dumped
// instead.
bool first_report_done = false;               //
// Base subtracted from output times under copyts, taken from the first report whose time is above
// 1 µs.
int64_t first_copied_pts = INT64_MIN;         // INT64_MIN: no value
constexpr float lambda_scale = FF_QP2LAMBDA;  // quality values are q × 118

// |v| without overflow for INT64_MIN.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

void progress_report_reset() {
    last_report_us = -1;
    first_report_done = false;
    first_copied_pts = INT64_MIN;
}

// Throttles first, then collects figures from the streams, then derives time, bitrate and speed.
// Each figure is appended to both buffers as it is known, and the buffers are written out only at
// the end. The last report skips the throttle.
void print_progress_report(int is_last_report, int64_t run_start_us, int64_t now_us, int64_t pts_us) {
    // Only the first output file is measured; -1 becomes N/A for size and bitrate below.
    const int64_t total_size = nb_output_files > 0 ? output_file_size(output_file_list[0]) : -1;

    if (!print_stats && !is_last_report && !progress_avio)
        return;

    if (!is_last_report) {
        if (last_report_us == -1)
            last_report_us = now_us;
        if (first_report_done && now_us - last_report_us < stats_period)
            return;
        if (!first_report_done && nb_output_dumped.load() < nb_output_files)
            return;
        // Moved only when a report goes ahead. Moving it on skipped calls would restart the period
        // each time, and frequent calls would never print.
        last_report_us = now_us;
    }

    const float t = static_cast<float>(now_us - run_start_us) / 1000000.0f;

    // Automatic-size print buffers live on the stack: no allocation, and
    // longer text is cut.
    AVBPrint line;
    AVBPrint block;
    av_bprint_init(&line, 0, AV_BPRINT_SIZE_AUTOMATIC);
    av_bprint_init(&block, 0, AV_BPRINT_SIZE_AUTOMATIC);

    bool have_video = false;
    uint64_t frames_dup = 0;
    uint64_t frames_drop = 0;
    for (OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost)) {
        if (ost->type != AVMEDIA_TYPE_VIDEO)
            continue;
        // A stream without an encoder shows q=-1.0. Otherwise a stored quality of 3304 gives 3304
        // / 118 = 28.0.
        const float q = ost->encoder ? static_cast<float>(ost->quality.load()) / lambda_scale : -1.0f;
        const int file_index = ost->owner_file->index;
        // The first video stream supplies frame, fps, dup and drop; later ones add only their q.
        if (have_video) {
            av_bprintf(&line, "q=%2.1f ", q);
            av_bprintf(&block, "stream_%d_%d_q=%.1f\n", file_index, ost->index, q);
            continue;
        }
        const uint64_t frames = ost->packet_count.load();
        // Stays 0 through the first second, where dividing by a tiny t would give a meaningless
        // rate.
        const float fps = t > 1 ? static_cast<float>(frames) / t : 0;
        // The precision argument is 1 below 9.95 and 0 from there on, so 9.94 prints as 9.9 and 25
        // as 25, both within three columns.
        av_bprintf(&line, "frame=%5" PRIu64 " fps=%3.*f q=%3.1f ", frames, fps < 9.95f, fps, q);
        av_bprintf(&block, "frame=%" PRIu64 "\n", frames);
        av_bprintf(&block, "fps=%.2f\n", fps);
        av_bprintf(&block, "stream_%d_%d_q=%.1f\n", file_index, ost->index, q);
        if (is_last_report)
            av_bprintf(&line, "L");
        if (ost->filter_output) {
            frames_dup = ost->filter_output->frames_duplicated.load();
            frames_drop = ost->filter_output->frames_dropped.load();
        }
        have_video = true;
    }

    int64_t pts = pts_us;
    if (copyts && pts != AV_NOPTS_VALUE) {
        // With a first time of 5000000, that report shows 0 and a later 7500000 shows 2500000.
        if (first_copied_pts == INT64_MIN && pts > 1)
            first_copied_pts = pts;
        if (first_copied_pts != INT64_MIN)
            pts -= first_copied_pts;
    }
    const bool have_pts = pts != AV_NOPTS_VALUE;
    const uint64_t apts = magnitude(pts);
    // The parts come from the magnitude and the sign is printed separately. For 3725045000 µs they
    // are 1 h, 2 min, 5 s and 45000 µs: 01:02:05.04 in the line, 01:02:05.045000 in the block.
    const int us = static_cast<int>(apts % AV_TIME_BASE);
    const int secs = static_cast<int>(apts / AV_TIME_BASE % 60);
    const int mins = static_cast<int>(apts / AV_TIME_BASE / 60 % 60);
    const long long hours = static_cast<long long>(apts / AV_TIME_BASE / 3600);
    const char* sign = pts < 0 ? "-" : "";

    // Bits per millisecond equal kbit/s: 1000000 bytes over 4000000 µs give 8000000 / 4000 = 2000.
    // A zero time is excluded as a divisor.
    const double bitrate = have_pts && pts && total_size >= 0
                               ? static_cast<double>(total_size) * 8 / (static_cast<double>(pts) / 1000.0)
                               : -1;
    // Output seconds per elapsed second: 10 s produced in 4 s is 2.5x. A negative output time also
    // ends up as N/A.
    const double speed = have_pts && t != 0.0f ? static_cast<double>(pts) / AV_TIME_BASE / t : -1;

    if (total_size < 0)
        av_bprintf(&line, "size=N/A time=");
    else
        av_bprintf(&line, "size=%8.0fKiB time=", static_cast<double>(total_size) / 1024.0);
    if (!have_pts)
        av_bprintf(&line, "N/A ");
    else
        av_bprintf(&line, "%s%02lld:%02d:%02d.%02d ", sign, hours, mins, secs, us / 10000);

    if (bitrate < 0) {
        av_bprintf(&line, "bitrate=N/A");
        av_bprintf(&block, "bitrate=N/A\n");
    } else {
        av_bprintf(&line, "bitrate=%6.1fkbits/s", bitrate);
        av_bprintf(&block, "bitrate=%6.1fkbits/s\n", bitrate);
    }

    if (total_size < 0)
        av_bprintf(&block, "total_size=N/A\n");
    else
        av_bprintf(&block, "total_size=%" PRId64 "\n", total_size);
    if (!have_pts) {
        av_bprintf(&block, "out_time_us=N/A\n");
        av_bprintf(&block, "out_time_ms=N/A\n");
        av_bprintf(&block, "out_time=N/A\n");
    } else {
        av_bprintf(&block, "out_time_us=%" PRId64 "\n", pts);
        av_bprintf(&block, "out_time_ms=%" PRId64 "\n", pts);
        av_bprintf(&block, "out_time=%s%02lld:%02d:%02d.%06d\n", sign, hours, mins, secs, us);
    }

    // The line mentions these only when one is nonzero; the block carries both keys in every
    // report.
    if (frames_dup || frames_drop)
        av_bprintf(&line, " dup=%" PRIu64 " drop=%" PRIu64, frames_dup, frames_drop);
    av_bprintf(&block, "dup_frames=%" PRIu64 "\n", frames_dup);
    av_bprintf(&block, "drop_frames=%" PRIu64 "\n", frames_drop);

    if (speed < 0) {
        av_bprintf(&line, " speed=N/A");
        av_bprintf(&block, "speed=N/A\n");
    } else {
        av_bprintf(&line, " speed=%4.3gx", speed);
        av_bprintf(&block, "speed=%4.3gx\n", speed);
    }

    const int elapsed_s = static_cast<int>(t);
    // For t = 65.25 this is 250, printed as 0:01:05.25 after padding to 00:01:05.25.
    const int elapsed_ms = static_cast<int>((t - static_cast<float>(elapsed_s)) * 1000);
    av_bprintf(&line, " elapsed=%lld:%02d:%02d.%02d", static_cast<long long>(elapsed_s / 3600), (elapsed_s / 60) % 60,
               elapsed_s % 60, elapsed_ms / 10);

    if (print_stats || is_last_report) {
        // A carriage return lets the next report overwrite this one, and the trailing spaces cover
        // leftovers of a slightly longer line.
        const char end = is_last_report ? '\n' : '\r';
        // At a log level below info av_log would drop the line, so print_stats == 1 writes it
        // directly.
        if (print_stats == 1 && AV_LOG_INFO > av_log_get_level())
            std::fprintf(stderr, "%s    %c", line.str, end);
        else
            av_log(nullptr, AV_LOG_INFO, "%s    %c", line.str, end);
        std::fflush(stderr);
    }

    if (progress_avio) {
        av_bprintf(&block, "progress=%s\n", is_last_report ? "end" : "continue");
        // len counts the full text even when it was cut, so the write is capped at what the buffer
        // holds, without the terminating zero.
        avio_write(progress_avio, reinterpret_cast<const unsigned char*>(block.str),
                   static_cast<int>(FFMIN(block.len, block.size - 1)));
        avio_flush(progress_avio);
        if (is_last_report) {
            // avio_closep also nulls progress_avio, so a later call finds no progress output to
            // write to.
            const int ret = avio_closep(&progress_avio);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR, "Error closing progress log, loss of information possible: %s\n",
                       cv_err2str(ret));
        }
    }

    first_report_done = true;
}
