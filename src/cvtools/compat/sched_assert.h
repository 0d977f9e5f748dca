// A fatal assertion that prints a given condition text, for conditions whose
// source form differs from the text the tool prints (member names, helper
// calls). Same message and behaviour as libavutil's av_assert0.
#pragma once

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>

#define cv_assert_named(cond, text)                                                                    \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", text, __FILE__, __LINE__); \
            abort();                                                                                   \
        }                                                                                              \
    } while (0)
