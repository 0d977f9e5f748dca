// The shell's command line: parsing the options into Settings, the size
// parser and the help text (see kiv_options.h).
#include "kiv/kiv_options.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef KIV_ENGINE_VERSION
#error "KIV_ENGINE_VERSION must name the engine release"
#endif

namespace kiv {

// The version is joined to the text by literal concatenation, so KIV_ENGINE_VERSION must be a
// string literal.
void print_help(std::FILE* out) {
    std::fputs("QuickJS version " KIV_ENGINE_VERSION
               "\n"
               "usage: kiv [options] [file [args]]\n"
               "-h  --help         list options\n"
               "-e  --eval EXPR    evaluate EXPR\n"
               "-i  --interactive  go to interactive mode\n"
               "-m  --module       load as ES6 module (default=autodetect)\n"
               "    --script       load as ES6 script (default=autodetect)\n"
               "-I  --include file include an additional file\n"
               "    --std          make 'std' and 'os' available to the loaded script\n"
               "-T  --trace        trace memory allocation\n"
               "-d  --dump         dump the memory usage stats\n"
               "    --memory-limit n  limit the memory usage to 'n' bytes (SI suffixes allowed)\n"
               "    --stack-size n    limit the stack size to 'n' bytes (SI suffixes allowed)\n"
               "    --no-unhandled-rejection  ignore unhandled promise rejections\n"
               "-s                    strip all the debug info\n"
               "    --strip-source    strip the source code\n"
               "-q  --quit         just instantiate the interpreter and quit\n",
               out);
}

// Writes *size only on success, so a refused argument leaves the caller's value alone. Fractions
// count before scaling: "1.5k" gives 1.5 * 1024 = 1536. A result too large for size_t becomes
// SIZE_MAX, because converting an out-of-range double is undefined.
int parse_size_arg(const char* text, std::size_t* size, std::FILE* err) {
    char* end = nullptr;
    // Without a number, strtod leaves end at text. Then "abc" fails in the switch as a bad suffix,
    // while "" and "k" get through it and are refused by the end == text test below.
    double d = std::strtod(text, &end);
    switch (*end) {
    case '\0': break;
    case 'k':
    case 'K': d *= 1024; break;
    case 'M': d *= 1024.0 * 1024; break;
    case 'G': d *= 1024.0 * 1024 * 1024; break;
    default: std::fprintf(err, "kiv: invalid suffix: %s\n", end); return 1;
    }
    // A negative or non-numeric size has no meaning as a limit (and would
    // wrap around when converted); refuse it rather than guess.
    if (end == text || !(d >= 0) || std::isinf(d)) {
        // NaN lands here too: it compares false with everything, so !(d >= 0) holds where d < 0
        // would not.
        std::fprintf(err, "kiv: invalid size: %s\n", text);
        return 1;
    }
    *size = d >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(d);
    return 0;
}

namespace {

// Takes the argument of a size option; ret is -1 on success.
int take_size(int argc, char** argv, int* optind, std::size_t* size, const char* missing, std::FILE* err) {
    if (*optind >= argc) {
        std::fputs(missing, err);
        return 1;
    }
    // The argument is consumed even when it turns out to be invalid. The parser's 0 becomes -1
    // here because the caller takes any result from 0 up as an exit status.
    return parse_size_arg(argv[(*optind)++], size, err) == 0 ? -1 : 1;
}

}  // namespace

// Stores pointers into argv rather than copies, so argv must outlive *s. Parsing stops at the
// first argument that is not an option, which leaves later dashes to the script. On an early exit,
// options already read stay in *s, but first_arg is not set.
int parse_command_line(int argc, char** argv, Settings* s, std::FILE* out, std::FILE* err) {
    int optind = 1;
    while (optind < argc && argv[optind][0] == '-') {
        const char* arg = argv[optind] + 1;
        const char* longopt = "";
        if (*arg == '\0')  // a lone "-" is the file name (standard input)
            break;
        // Steps past the option first, so that argv[optind] is its argument if it takes one.
        optind++;
        if (*arg == '-') {
            longopt = arg + 1;
            // Moves arg to the terminating NUL: opt is then 0 and only longopt can match.
            arg += std::strlen(arg);
            if (*longopt == '\0')  // "--" ends the options
                break;
        }
        // Short options may be combined (-mT); a long option is one pass.
        for (; *arg || *longopt; longopt = "") {
            char opt = *arg;
            // For a long option arg already stands on the NUL and must not move beyond it.
            if (opt)
                arg++;
            // Passing 0 or nullptr marks a missing short or long form. During short options
            // longopt is "", which equals none of the names.
            auto is = [&](char c, const char* name) {
                return (c && opt == c) || (name && std::strcmp(longopt, name) == 0);
            };
            if (is('h', "help") || is('?', nullptr)) {
                print_help(out);
                return 1;
            }
            if (is('e', "eval")) {
                // The break leaves the letter loop, so the expression's text is not read as
                // further options. A repeated -e replaces the earlier one.
                if (*arg) {  // -e1+1: the rest of this argument
                    s->expression = arg;
                    break;
                }
                if (optind < argc) {
                    s->expression = argv[optind++];
                    break;
                }
                std::fputs("kiv: missing expression for -e\n", err);
                return 2;
            }
            if (is('I', "include")) {
                if (optind >= argc) {
                    std::fputs("expecting filename", err);
                    return 1;
                }
                if (s->include_count >= kMaxIncludes) {
                    std::fputs("too many included files", err);
                    return 1;
                }
                // Takes the next argument even inside a group: "-Im a.js" includes a.js, then
                // handles m.
                s->includes[s->include_count++] = argv[optind++];
                continue;
            }
            if (is('i', "interactive")) {
                s->interactive++;
                continue;
            }
            if (is('m', "module")) {
                s->module_mode = 1;
                continue;
            }
            if (is(0, "script")) {
                s->module_mode = 0;
                continue;
            }
            if (is('d', "dump")) {
                s->dump_memory++;
                continue;
            }
            if (is('T', "trace")) {
                s->trace_memory++;
                continue;
            }
            if (is(0, "std")) {
                s->load_std = true;
                continue;
            }
            if (is(0, "no-unhandled-rejection")) {
                s->report_rejections = false;
                continue;
            }
            if (is('q', "quit")) {
                s->quit++;
                continue;
            }
            if (is(0, "memory-limit")) {
                int rc = take_size(argc, argv, &optind, &s->memory_limit, "expecting memory limit", err);
                if (rc >= 0)
                    return rc;
                continue;
            }
            if (is(0, "stack-size")) {
                int rc = take_size(argc, argv, &optind, &s->stack_size, "expecting stack size", err);
                if (rc >= 0)
                    return rc;
                continue;
            }
            if (is('s', nullptr)) {
                // Shares one field with --strip-source, so the later option wins.
                s->strip_flags = 2;
                continue;
            }
            if (is(0, "strip-source")) {
                s->strip_flags = 1;
                continue;
            }
            if (opt)
                std::fprintf(err, "kiv: unknown option '-%c'\n", opt);
            else
                std::fprintf(err, "kiv: unknown option '--%s'\n", longopt);
            // Names are compared whole, so "--stack-size=1M" ends up here.
            print_help(out);
            return 1;
        }
    }
    // For "kiv -m a.js x" this is 2, the index of a.js.
    s->first_arg = optind;
    return -1;
}

}  // namespace kiv
