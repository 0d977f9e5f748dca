// Captures the media libraries' log output of one test in memory, so that
// message texts and levels can be checked. Only one capture at a time.
//
// The capture sets the library's log level (everything by default) and, like
// the library's own printer, keeps only messages at or above the level in
// force when each is logged, so code that changes the level is seen as a user
// would see it. The default printer and the previous level come back at the
// end of the capture.
#pragma once

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace th {

class LogCapture {
  public:
    struct Line {
        int level;
        std::string text;
    };

    explicit LogCapture(int level = AV_LOG_TRACE) : saved_level_(av_log_get_level()) {
        lines().clear();
        av_log_set_level(level);
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages at max_level or more severe, concatenated.
    std::string text(int max_level = AV_LOG_INFO) const {
        std::string out;
        for (const Line& l : lines())
            if (l.level <= max_level)
                out += l.text;
        return out;
    }
    // Every message, each led by "\x01<level>|": for failure output and for
    // searches that must not run across two messages by accident.
    std::string str() const {
        std::string out;
        for (const Line& l : lines()) out += '\x01' + std::to_string(l.level) + "|" + l.text;
        return out;
    }
    // Whether one message had exactly this text at this level.
    bool has(int level, const std::string& msg) const {
        for (const Line& l : lines())
            if (l.level == level && l.text == msg)
                return true;
        return false;
    }
    // Whether the log (in str() form) contains needle.
    bool has(const std::string& needle) const { return str().find(needle) != std::string::npos; }
    // Whether the messages at max_level or more severe, concatenated, contain needle.
    bool contains(const std::string& needle, int max_level = AV_LOG_TRACE) const {
        return text(max_level).find(needle) != std::string::npos;
    }
    // The level of the first message containing needle, or -100.
    int level_of(const std::string& needle) const {
        const std::string s = str();
        const std::size_t pos = s.find(needle);
        if (pos == std::string::npos)
            return -100;
        return std::stoi(s.substr(s.rfind('\x01', pos) + 1));
    }
    void clear() { lines().clear(); }

  private:
    static std::vector<Line>& lines() {
        static std::vector<Line> l;
        return l;
    }
    static void callback(void*, int level, const char* fmt, va_list vl) {
        if (level > av_log_get_level())
            return;
        char buf[4096];
        std::vsnprintf(buf, sizeof(buf), fmt, vl);
        lines().push_back({level, buf});
    }
    int saved_level_;
};

}  // namespace th
