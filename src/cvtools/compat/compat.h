// Small helpers that stand in for calls the installed media libraries lack or
// that do not compile as C++ (the error-text and timestamp-text macros take
// the address of a temporary array). Feature constants mark the places where
// the installed libraries offer less; code behind them is never compiled here.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/timestamp.h>
}

#include <array>
#include <cstdint>

#define CV_HAVE_STREAM_GROUPS 0
#define CV_HAVE_MULTIVIEW 0
#define CV_HAVE_FILTER_COLOR_NEGOTIATION 0
#define CV_HAVE_ENCODER_RECONFIG 0

// Log flags that newer libavutil has; the installed one ignores them.
#ifndef AV_LOG_PRINT_TIME
#define AV_LOG_PRINT_TIME 4
#endif
#ifndef AV_LOG_PRINT_DATETIME
#define AV_LOG_PRINT_DATETIME 8
#endif

namespace cv {

// A text buffer returned by value so that it can be used inside one log call.
struct ErrText {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
    const char* c_str() const { return buf.data(); }
};
struct TsText {
    std::array<char, AV_TS_MAX_STRING_SIZE> buf{};
    const char* c_str() const { return buf.data(); }
};

inline ErrText err_text(int errnum) {
    ErrText t;
    av_strerror(errnum, t.buf.data(), t.buf.size());
    return t;
}
inline TsText ts_text(int64_t ts) {
    TsText t;
    av_ts_make_string(t.buf.data(), ts);
    return t;
}
inline TsText ts_time_text(int64_t ts, AVRational tb) {
    TsText t;
    av_ts_make_time_string(t.buf.data(), ts, &tb);
    return t;
}

}  // namespace cv

// Usable inside a log call's argument list: the temporary lives to the end of it.
#define cv_err2str(e) (::cv::err_text(e).c_str())
#define cv_ts2str(ts) (::cv::ts_text(ts).c_str())
#define cv_ts2timestr(ts, tb) (::cv::ts_time_text((ts), *(tb)).c_str())

// Iterates a dictionary the way newer libavutil's av_dict_iterate does.
inline const AVDictionaryEntry* cv_dict_iterate(const AVDictionary* d, const AVDictionaryEntry* prev) {
    return av_dict_get(d, "", prev, AV_DICT_IGNORE_SUFFIX);
}

// Frame duration lives in pkt_duration in the installed libavutil.
inline int64_t cv_frame_duration(const AVFrame* f) { return f->pkt_duration; }
inline void cv_frame_set_duration(AVFrame* f, int64_t d) { f->pkt_duration = d; }
