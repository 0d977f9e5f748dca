// Shared by the placeholder modules of pipeline stages that are not built yet:
// each entry point of such a module logs one error line naming itself and
// returns AVERROR(ENOSYS), so a run that reaches it fails cleanly.
#pragma once

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>

// Logs "<what> is not built yet" and returns AVERROR(ENOSYS).
inline int cv_not_built(const char* what) {
    av_log(nullptr, AV_LOG_ERROR, "%s is not built yet\n", what);
    return AVERROR(ENOSYS);
}
