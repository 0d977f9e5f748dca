// The shell's command line: the settings it gathers, the size parser of
// --memory-limit and --stack-size, and the help text. Called by main only.
#pragma once

#include <cstddef>
#include <cstdio>

namespace kiv {

inline constexpr int kMaxIncludes = 32;

struct Settings {
    const char* expression = nullptr;      // -e / --eval
    const char* includes[kMaxIncludes]{};  // -I / --include, in order
    int include_count = 0;
    int interactive = 0;            // -i
    int module_mode = -1;           // -1 autodetect, 0 script, 1 module
    int dump_memory = 0;            // -d
    int trace_memory = 0;           // -T
    bool load_std = false;          // --std
    bool report_rejections = true;  // cleared by --no-unhandled-rejection
    int quit = 0;                   // -q
    std::size_t memory_limit = 0;   // 0: none
    std::size_t stack_size = 0;     // 0: none
    int strip_flags = 0;            // 0 none, 1 source (--strip-source), 2 debug (-s)
    int first_arg = 0;              // index of the file argument (argc when none)
};

// Parses a size: a decimal number followed by nothing (bytes), k/K (KiB),
// M (MiB) or G (GiB); only the first character after the number counts.
// Returns 0 and sets *size on success; otherwise prints the reason to err and
// returns the exit status (1): an unknown suffix, or a negative, non-finite
// or missing number.
[[nodiscard]] int parse_size_arg(const char* text, std::size_t* size, std::FILE* err);

// Reads the options of argv into *s. Returns -1 when the program goes on, or
// the exit status to end with at once: 1 after help, an unknown option, a
// missing -I or size argument, too many includes or a bad size; 2 for a
// missing -e argument. Help goes to out, complaints to err.
[[nodiscard]] int parse_command_line(int argc, char** argv, Settings* s, std::FILE* out, std::FILE* err);

void print_help(std::FILE* out);

}  // namespace kiv
