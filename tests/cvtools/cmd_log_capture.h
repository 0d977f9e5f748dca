// Captures the media libraries' log output of one test in memory, so that
// message texts and levels can be checked. Only one capture at a time.
#pragma once

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace cmdtest {

struct LogLine {
    int level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        lines().clear();
        saved_level_ = av_log_get_level();
        av_log_set_level(AV_LOG_TRACE);
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines at `level` or more severe (lower value), concatenated.
    std::string text(int max_level = AV_LOG_INFO) const {
        std::string out;
        for (const LogLine& l : lines())
            if (l.level <= max_level)
                out += l.text;
        return out;
    }
    // Whether a message with exactly this text was logged at this level.
    bool has(int level, const std::string& msg) const {
        for (const LogLine& l : lines())
            if (l.level == level && l.text == msg)
                return true;
        return false;
    }
    bool contains(const std::string& needle, int max_level = AV_LOG_TRACE) const {
        return text(max_level).find(needle) != std::string::npos;
    }
    void clear() { lines().clear(); }

private:
    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> l;
        return l;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        char buf[4096];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        lines().push_back({level, buf});
    }
    int saved_level_;
};

}  // namespace cmdtest
