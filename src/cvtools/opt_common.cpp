// Banner, version and licence, build configuration, log level, report file
// and the process-wide library settings (-max_alloc, -cpuflags, -cpucount).
#include "cvtools/opt_common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "cvtools/build_info.h"
#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/compat/log_class.h"

// Non-zero silences the banner. show_banner also searches the arguments for the option, so the
// option works even before this variable has been set.
int hide_banner = 0;

namespace {

// These are separate bits to be combined with |: INDENT | SHOW_CONFIG is 5, and each is tested on
// its own.
constexpr int INDENT = 1;
constexpr int SHOW_VERSION = 2;
constexpr int SHOW_CONFIG = 4;
constexpr int SHOW_COPYRIGHT = 8;

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first or it would be reported as gcc. The
// text is joined at compile time from adjacent string literals.
constexpr const char CC_IDENT[] = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char CC_IDENT[] = "gcc " __VERSION__;
#else
constexpr const char CC_IDENT[] = "an unknown compiler";
#endif

// The built_ numbers come from the headers at compile time, while the functions ask the library
// that is loaded at run time. Printing both shows when the two differ.
struct LibInfo {
    const char* name;  // without "lib"
    unsigned built_major, built_minor, built_micro;
    unsigned (*version)(void);
    const char* (*configuration)(void);
};

// The order here is the order of the printed lines.
const LibInfo kLibs[] = {
    {"avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO, avutil_version,
     avutil_configuration},
    {"avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, avcodec_version,
     avcodec_configuration},
    {"avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO, avformat_version,
     avformat_configuration},
    {"avfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_MINOR, LIBAVFILTER_VERSION_MICRO, avfilter_version,
     avfilter_configuration},
    {"swscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_MINOR, LIBSWSCALE_VERSION_MICRO, swscale_version,
     swscale_configuration},
    {"swresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR, LIBSWRESAMPLE_VERSION_MICRO,
     swresample_version, swresample_configuration},
};

// Each selected bit adds its own output per library. SHOW_CONFIG prints only libraries whose
// configuration differs from the program's, so with matching builds it prints nothing.
void print_all_libs_info(int flags, int level) {
    const char* indent = (flags & INDENT) ? "  " : "";
    bool warned = false;
    for (const LibInfo& lib : kLibs) {
        if (flags & SHOW_CONFIG) {
            const char* cfg = lib.configuration();
            // An empty build configuration means it could not be read at build time.
            if (*CV_BUILD_CONFIGURATION && std::strcmp(CV_BUILD_CONFIGURATION, cfg) != 0) {
                // The heading is printed once, ahead of the first library that differs; later ones
                // just add their configuration line.
                if (!warned) {
                    av_log(nullptr, level, "%sWARNING: library configuration mismatch\n", indent);
                    warned = true;
                }
                av_log(nullptr, level, "%s%-11s configuration: %s\n", indent, lib.name, cfg);
            }
        }
        if (flags & SHOW_VERSION) {
            // The version is packed as major, minor and micro with 8 bits for each of the last
            // two: 0x3C0364 splits into 0x3C, 3 and 0x64 and prints as 60.3.100.
            unsigned v = lib.version();
            av_log(nullptr, level, "%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u\n", indent, lib.name, lib.built_major,
                   lib.built_minor, lib.built_micro, v >> 16, (v >> 8) & 0xff, v & 0xff);
        }
    }
}

// with_config: the configuration line (the banner has it, -version not).
void print_program_info(int flags, int level, bool with_config) {
    const char* indent = (flags & INDENT) ? "  " : "";
    av_log(nullptr, level, "%s version %s", CORVEL_PROGRAM_NAME, CV_PROGRAM_VERSION);
    if (flags & SHOW_COPYRIGHT)
        av_log(nullptr, level, " Copyright (c) 2000-2026 the %s developers", CORVEL_PROGRAM_NAME);
    av_log(nullptr, level, "\n");
    av_log(nullptr, level, "%sbuilt with %s\n", indent, CC_IDENT);
    if (with_config)
        av_log(nullptr, level, "%sconfiguration: %s\n", indent, CV_BUILD_CONFIGURATION);
}

// Report state. Written on the main thread while the command line is
// pre-scanned (before any other thread exists) and at the very end; the log
// callback only reads the file and level and writes under report_lock.
FILE* report_file = nullptr;
int report_file_level = AV_LOG_DEBUG;
std::mutex report_lock;       // guards report_print_prefix and writes to report_file
// av_log_format_line keeps its state here between calls: it notes whether the last text ended its
// line, so a message continued in pieces does not get a prefix in the middle.
int report_print_prefix = 1;  // guarded by report_lock

// Passes each message to the default callback, which applies the console's own level, and then to
// the report under report_file_level. The two levels are independent, so a quiet console can go
// with a detailed report.
void log_callback_report(void* ptr, int level, const char* fmt, va_list vl) {
    va_list vl2;
    // The default callback uses up vl, so the second formatting needs a copy of its own, released
    // by va_end at the end.
    va_copy(vl2, vl);
    av_log_default_callback(ptr, level, fmt, vl);
    {
        // Formatting is inside the lock as well as writing, because the prefix state must follow
        // the order in which threads log. A message longer than 1023 bytes is cut to fit line.
        std::lock_guard<std::mutex> lk(report_lock);
        char line[1024];
        av_log_format_line(ptr, level, fmt, vl2, line, sizeof(line), &report_print_prefix);
        if (report_file && level <= report_file_level) {
            std::fputs(line, report_file);
            // Flushing after each message keeps the report complete up to the last one if the
            // process dies.
            std::fflush(report_file);
        }
    }
    va_end(vl2);
}

// Expands the report file name template: %p program name, %t start time,
// %% a percent sign; any other %x is dropped. false when it does not fit.
bool expand_report_name(const char* tmpl, const std::tm& tm, char* out, size_t size) {
    std::string name;
    for (const char* p = tmpl; *p; p++) {
        if (*p != '%') {
            name += *p;
            continue;
        }
        p++;
        // A single % at the very end is dropped; stopping here also keeps the loop's p++ from
        // stepping past the terminator.
        if (!*p)
            break;
        if (*p == 'p') {
            name += CORVEL_PROGRAM_NAME;
        } else if (*p == 't') {
            char buf[64];
            // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "202401" at the start
            // of the text.
            std::snprintf(buf, sizeof(buf), "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
            name += buf;
        } else if (*p == '%') {
            name += '%';
        }
    }
    // The extra byte is for the terminator: a buffer of 1024 takes a name of up to 1023
    // characters. On failure out is left untouched.
    if (name.size() + 1 > size)
        return false;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

struct LogLevelName {
    const char* name;
    int level;
};
// Serves both the exact, case-sensitive match in opt_loglevel and the list of names in its error
// message.
const LogLevelName kLogLevels[] = {
    {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE},
};

}  // namespace

// What a printing option prints itself (info level and more severe) always
// shows, even under -loglevel quiet; more detailed messages only when the
// log level asks for them, so that the run's own verbose lines do not end
// up in a listing on standard output.
void log_callback_help(void*, int level, const char* fmt, va_list vl) {
    // Larger numbers mean more detail. Under quiet (-8) the limit is still info (32); under
    // verbose (40) it rises to 40.
    if (level > std::max(av_log_get_level(), static_cast<int>(AV_LOG_INFO)))
        return;
    // Goes to standard output, without the prefixes of the default callback, so that a listing can
    // be piped.
    std::vfprintf(stdout, fmt, vl);
}

// Prints nothing when hidden or when -version is given, since that option prints its own version
// text.
void show_banner(int argc, char** argv, const CmdOption* options) {
    if (hide_banner || find_option_position(argc, argv, options, "hide_banner") ||
        find_option_position(argc, argv, options, "version"))
        return;
    print_program_info(INDENT | SHOW_COPYRIGHT, AV_LOG_INFO, true);
    // Two passes over the libraries keep the differing configurations together and the version
    // table in one block after them.
    print_all_libs_info(INDENT | SHOW_CONFIG, AV_LOG_INFO);
    print_all_libs_info(INDENT | SHOW_VERSION, AV_LOG_INFO);
}

void show_usage(void) {
    av_log(nullptr, AV_LOG_INFO, "Universal media converter\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           CORVEL_PROGRAM_NAME);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

// The callback is replaced before anything is logged, so the text goes to standard output at any
// log level. It is not put back afterwards.
int show_version(void*, const char*, const char*) {
    av_log_set_callback(log_callback_help);
    print_program_info(SHOW_COPYRIGHT, AV_LOG_INFO, false);
    print_all_libs_info(SHOW_VERSION, AV_LOG_INFO);
    return 0;
}

// Uses printf directly, so neither the log level nor the installed callback affects it.
int show_license(void*, const char*, const char*) {
    std::printf(
        "%s is free software: you may use, copy, modify and redistribute it, in source or\n"
        "binary form, provided that this notice and the copyright notice are kept with\n"
        "every copy or substantial portion of it.\n"
        "\n"
        "%s is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY;\n"
        "without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR\n"
        "PURPOSE. In no event shall its authors be liable for any claim or damage arising\n"
        "from its use.\n"
        "\n"
        "%s uses media libraries that come with licences of their own; the terms of those\n"
        "licences apply to the libraries and to the combined program as they say.\n",
        CORVEL_PROGRAM_NAME, CORVEL_PROGRAM_NAME, CORVEL_PROGRAM_NAME);
    return 0;
}

// Splits the configuration at each " --" and prints one indented piece per line. For example
// "--x=pkg-config --static --y" gives "--x=pkg-config --static" and then "--y".
int show_buildconf(void*, const char*, const char*) {
    av_log_set_callback(log_callback_help);
    const char* indent = "  ";
    av_log(nullptr, AV_LOG_INFO, "\n%sconfiguration:\n", indent);
    // One piece per " --" option; "pkg-config --flag" stays one piece.
    std::string conf = CV_BUILD_CONFIGURATION;
    size_t start = 0;
    while (start < conf.size()) {
        size_t pos = start;
        size_t cut = std::string::npos;
        while ((pos = conf.find(" --", pos)) != std::string::npos) {
            // pos is at the space, so the ten characters before it are compared with "pkg-config";
            // pos >= 10 keeps the subtraction from wrapping. Moving on by 3 passes this match,
            // otherwise find would return it again forever.
            if (pos >= 10 && conf.compare(pos - 10, 10, "pkg-config") == 0) {
                pos += 3;
                continue;
            }
            cut = pos;
            break;
        }
        std::string piece = conf.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        // A leading space in the text gives an empty first piece, which is not printed.
        if (!piece.empty())
            av_log(nullptr, AV_LOG_INFO, "%s%s%s\n", indent, indent, piece.c_str());
        if (cut == std::string::npos)
            break;
        // Skips just the space, so the next piece starts with its own "--", and the search cannot
        // match there again.
        start = cut + 1;
    }
    return 0;
}

// Reads flags first, then an optional level, and applies both only at the end, so a bad argument
// changes neither. For "repeat+level+verbose", the first token resets the flags and leaves
// skipping off, "+level" turns the level prefix on, and "+verbose" ends the loop and sets the
// level to 40.
int opt_loglevel(void*, const char*, const char* arg) {
    int flags = av_log_get_flags();
    int level = av_log_get_level();
    const char* const whole = arg;
    int ntokens = 0;

    while (*arg) {
        const char* token = arg;
        int cmd = 0;
        // The sign is consumed from token, not from arg. If no flag matches, arg still has it, so
        // "-8" reaches the number parsing below as a negative level.
        if (*token == '+' || *token == '-')
            cmd = *token++;
        int bit = 0;
        bool set_on_minus = false;
        const char* rest = nullptr;
        // The library's bit means skipping repeated lines, the reverse of the word: "repeat"
        // clears it and "-repeat" sets it.
        if (av_strstart(token, "repeat", &rest)) {
            bit = AV_LOG_SKIP_REPEATED;
            set_on_minus = true;
        } else if (av_strstart(token, "level", &rest)) {
            bit = AV_LOG_PRINT_LEVEL;
        } else if (av_strstart(token, "datetime", &rest)) {
            bit = AV_LOG_PRINT_DATETIME;
        } else if (av_strstart(token, "time", &rest)) {
            bit = AV_LOG_PRINT_TIME;
        } else {
            break;
        }
        // A first token without a sign gives the flags absolutely.
        if (!ntokens && !cmd)
            flags = 0;
        bool on = set_on_minus ? (cmd == '-') : (cmd != '-');
        if (on)
            flags |= bit;
        else
            flags &= ~bit;
        // Keeps the notice to one per process, however many tokens or options ask for a time
        // prefix.
        static bool time_warned = false;  // main thread only
        if ((bit == AV_LOG_PRINT_TIME || bit == AV_LOG_PRINT_DATETIME) && on && !time_warned) {
            time_warned = true;
            av_log(nullptr, AV_LOG_VERBOSE, "Time prefixes of log lines are not supported by the linked libraries\n");
        }
        arg = rest;
        ntokens++;
    }

    if (*arg) {
        if (*arg == '+')
            arg++;
        else if (!ntokens)
            flags = av_log_get_flags();  // a bare level keeps the current flags
        bool found = false;
        for (const LogLevelName& l : kLogLevels) {
            if (!std::strcmp(l.name, arg)) {
                level = l.level;
                found = true;
                break;
            }
        }
        if (!found) {
            char* tail = nullptr;
            errno = 0;
            long v = std::strtol(arg, &tail, 10);
            // The whole text must be a number: "32" is accepted and "32x" is not. The empty check
            // catches a lone "+", errno catches overflow of long, and the INT limits matter where
            // long is wider than int.
            if (!*arg || *tail || errno || v < INT_MIN || v > INT_MAX) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", whole);
                for (const LogLevelName& l : kLogLevels) av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", l.name);
                av_log(nullptr, AV_LOG_FATAL, "Possible flags are:\n");
                av_log(nullptr, AV_LOG_FATAL, "\"repeat\"\n");
                av_log(nullptr, AV_LOG_FATAL, "\"level\"\n");
                av_log(nullptr, AV_LOG_FATAL, "\"time\"\n");
                av_log(nullptr, AV_LOG_FATAL, "\"datetime\"\n");
                return AVERROR(EINVAL);
            }
            level = static_cast<int>(v);
        }
    }
    av_log_set_flags(flags);
    av_log_set_level(level);
    return 0;
}

// Reads the settings, opens the file and then redirects the log to it. A null or empty env gives
// the default name and level. The handle stored in *file is the same one report_close closes, so
// the caller must not close it. When a report is already open, the result is 0 and *file stays
// null.
int init_report(const char* env, FILE** file) {
    if (file)
        *file = nullptr;
    if (report_file)
        return 0;  // only once per process

    // Taken once, so the time in the file name and the one in the opening message agree.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);

    cv::AvMallocPtr<char> name_template;
    // The level takes effect only once the file is open: a failed attempt
    // leaves the next one with the default.
    int level = AV_LOG_DEBUG;
    bool level_given = false;
    int count = 0;
    // With "file=run.log:level=32" the first turn reads the pair up to the colon, the step below
    // passes the colon, and the second turn sets the level to 32. If a key is repeated, its last
    // value counts.
    while (env && *env) {
        char* key = nullptr;
        char* val = nullptr;
        int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
        if (ret < 0) {
            // A parse error ends the reading but not the setup: pairs already read stay in force.
            // It is logged only when at least one pair came before it.
            if (count)
                av_log(nullptr, AV_LOG_ERROR, "Failed to parse CVREPORT environment variable: %s\n", cv_err2str(ret));
            break;
        }
        // Frees both strings at the end of the turn. Moving val_owner into name_template lets the
        // file name survive the loop.
        cv::AvMallocPtr<char> key_owner(key), val_owner(val);
        if (*env)
            env++;
        count++;
        if (!std::strcmp(key, "file")) {
            name_template = std::move(val_owner);
        } else if (!std::strcmp(key, "level")) {
            char* tail = nullptr;
            errno = 0;
            // Only a number is accepted here; the level names of opt_loglevel are not.
            long v = std::strtol(val, &tail, 10);
            if (!*val || *tail || errno || v < INT_MIN || v > INT_MAX) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                return AVERROR(EINVAL);
            }
            level = static_cast<int>(v);
            level_given = true;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in CVREPORT\n", key);
        }
    }

    char filename[1024];
    if (!expand_report_name(name_template ? name_template.get() : "%p-%t.log", tm, filename, sizeof(filename))) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
        return AVERROR(ENOMEM);
    }
    // Without a given level the report has at least debug (48) and follows a more detailed
    // console: trace (56) gives 56, info (32) gives 48. A given level is taken as it is, even a
    // lower one.
    if (!level_given)
        level = std::max(level, av_log_get_level());

    FILE* f = std::fopen(filename, "w");
    if (!f) {
        // errno is saved at once because the logging call may change it before the value is
        // returned.
        int err = errno;
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", filename, std::strerror(err));
        return AVERROR(err);
    }
    {
        std::lock_guard<std::mutex> lk(report_lock);
        report_file = f;
        report_file_level = level;
    }
    // Installed only after the file and level are set, so the message that follows is the first
    // one the report can receive.
    av_log_set_callback(log_callback_report);
    av_log(nullptr, AV_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n"
           "Log level: %d\n",
           CORVEL_PROGRAM_NAME, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           filename, report_file_level);
    if (file)
        *file = f;
    return 0;
}

// The callback is restored first so that new messages bypass the report. The lock then waits for a
// write in progress, and a thread already inside the callback but not yet holding the lock finds
// report_file null and writes nothing. Without an open report this does nothing.
void report_close(void) {
    if (!report_file)
        return;
    av_log_set_callback(av_log_default_callback);
    std::lock_guard<std::mutex> lk(report_lock);
    std::fclose(report_file);
    report_file = nullptr;
}

int opt_report(void*, const char*, const char*) { return init_report(nullptr, nullptr); }

// Takes a plain decimal byte count; suffixes, negative values and numbers too large for long long
// are refused before the library's limit is touched.
int opt_max_alloc(void*, const char*, const char* arg) {
    char* tail = nullptr;
    errno = 0;
    long long max = std::strtoll(arg, &tail, 10);
    if (!*arg || *tail || errno || max < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        return AVERROR(EINVAL);
    }
    av_max_alloc(static_cast<size_t>(max));
    return 0;
}

int opt_cpuflags(void*, const char*, const char* arg) {
    // Starting from the current flags lets signed names in the argument add to or remove from that
    // set. On a parse error nothing is forced.
    unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
    int ret = av_parse_cpu_caps(&flags, arg);
    if (ret < 0)
        return ret;
    av_force_cpu_flags(static_cast<int>(flags));
    return 0;
}

// The one-entry option table makes the library do the parsing and the range check, from -1 to
// INT_MAX. A count below 1 forces nothing and leaves the library to detect the processors.
int opt_cpucount(void*, const char*, const char* arg) {
    static const AVOption opts[] = {
        {"count", nullptr, 0, AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, 0, nullptr},
        {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
    };
    static const AVClass cls = cv::make_log_class("cpucount", 0, opts);
    // The option functions expect an object whose first member is a pointer to its AVClass, so the
    // address of this pointer is enough to stand for one.
    const AVClass* pclass = &cls;
    int count = -1;
    int ret = av_opt_eval_int(&pclass, &opts[0], arg, &count);
    if (ret < 0)
        return ret;
    av_cpu_force_count(count);
    return 0;
}
