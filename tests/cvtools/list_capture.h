// Test helpers for the listing and option handler tests: capture what a call
// prints to standard output and what it logs, in-process.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <unistd.h>

#include "harness/log_capture.h"

namespace listtest {

// Runs fn with standard output sent to a temporary file; returns its text.
template <typename Fn>
std::string capture_stdout(Fn&& fn) {
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    if (!tmp)
        return "<no tmpfile>";
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    std::forward<Fn>(fn)();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

using th::LogCapture;

}  // namespace listtest
