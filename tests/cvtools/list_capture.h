// Test helpers for the listing and option handler tests: capture what a call
// prints to standard output and what it logs, in-process.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace listtest {

// Runs fn with standard output sent to a temporary file; returns its text.
template <typename Fn>
std::string capture_stdout(Fn&& fn) {
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    if (!tmp) return "<no tmpfile>";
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

// Collects log lines ("<level>|text") while alive; restores the default
// callback and level afterwards.
class LogCapture {
public:
    explicit LogCapture(int level = AV_LOG_TRACE) : saved_level_(av_log_get_level()) {
        text() .clear();
        av_log_set_level(level);
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& str() const { return text(); }
    bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // The level of the first message containing needle, or -100.
    int level_of(const std::string& needle) const {
        size_t pos = text().find(needle);
        if (pos == std::string::npos) return -100;
        size_t start = text().rfind('\x01', pos);
        return std::stoi(text().substr(start + 1));
    }
    void clear() { text().clear(); }

private:
    static std::string& text() {
        static std::string t;
        return t;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        if (level > av_log_get_level()) return;
        char buf[4096];
        std::vsnprintf(buf, sizeof(buf), fmt, vl);
        text() += '\x01' + std::to_string(level) + "|" + buf;
    }
    int saved_level_;
};

}  // namespace listtest
