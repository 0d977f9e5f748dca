// Options every invocation of corvel understands besides the conversion
// options: the banner and version information, the listings of what the
// linked media libraries provide, the log level, the report file, a few
// process-wide library settings and the start-up pre-scan that applies the
// first of these before the command line is split. The help system, which
// prints the conversion options, is with them (corvel_opt_handlers.h).
//
// The handlers below have the option table's handler signature: they receive
// the option context (unused here), the key as typed and the value text, and
// return 0 on success or a negative AVERROR code. The informational ones carry
// the exit flag in the table, so the framework turns their 0 into AVERROR_EXIT
// and the program ends with status 0. Listings print to standard output.
#pragma once

#include <cstdarg>
#include <cstdio>

struct CmdOption;

// The program's name in messages, the banner and the report file name.
inline constexpr const char CORVEL_PROGRAM_NAME[] = "corvel";

// -hide_banner. Set by the pre-scan (and by the option itself), read by
// show_banner; main thread only.
extern int hide_banner;

// Start-up pre-scan: -loglevel/-v, -report or CVREPORT (writes the quoted
// command line into the report), -hide_banner. Ignores errors.
void prescan_command_line(int argc, char** argv, const CmdOption* options);

// Prints the banner at info level (program information with indentation and
// the configuration line, library configurations on mismatch, library
// versions) unless -hide_banner (or -nohide_banner) or -version occurs on the
// command line.
void show_banner(int argc, char** argv, const CmdOption* options);

// The usage lines at info level: "Universal media converter", the usage
// line and an empty line.
void show_usage(void);

// Log callback that prints messages as plain text to standard output: those
// at info level or more severe always, more detailed ones up to the current
// log level. The printing options install it before they print.
void log_callback_help(void* ptr, int level, const char* fmt, va_list vl);

[[nodiscard]] int show_license(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_version(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_buildconf(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_formats(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_muxers(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_demuxers(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_devices(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_codecs(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_decoders(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_encoders(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_bsfs(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_protocols(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_filters(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_pix_fmts(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_layouts(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_sample_fmts(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_dispositions(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int show_colors(void* optctx, const char* opt, const char* arg);

// -loglevel and -v (also applied by the pre-scan). AVERROR(EINVAL) with the
// list of names for an unknown value.
[[nodiscard]] int opt_loglevel(void* optctx, const char* opt, const char* arg);
// -report: opens the report file (once per process) as init_report does
// without an environment text.
[[nodiscard]] int opt_report(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_max_alloc(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_cpuflags(void* optctx, const char* opt, const char* arg);
[[nodiscard]] int opt_cpucount(void* optctx, const char* opt, const char* arg);

// Opens the report file and installs the report log callback. env is the
// CVREPORT text or null. Only the first successful call opens a file; later
// calls return 0 and leave *file null. On success *file (when file is not
// null) is the report stream the caller may write the command line to.
// Errors: AVERROR(EINVAL) for a bad level, AVERROR(ENOMEM) for a name that
// does not fit, the system error when the file cannot be opened.
[[nodiscard]] int init_report(const char* env, FILE** file);

// Closes the report file at program end (the log callback is reset first).
void report_close(void);
