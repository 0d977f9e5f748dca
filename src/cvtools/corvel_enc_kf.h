// Forced key frames (-force_key_frames): the per-stream state, its parsing
// and the decision made for every video frame before it is encoded.
//
// Output file opening parses the option value of every encoded video stream
// with keyframe_spec_parse into the stream's KeyframeForceCtx; the encoder
// thread calls forced_keyframe_decision for each frame it encodes and owns
// the state from then on.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/eval.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct OutputStream;

// Kinds besides a time list (0); an expression may be set with any kind.
enum : int {
    KF_FORCE_SOURCE = 1,        // where the source frame was a key frame
    KF_FORCE_SCD_METADATA = 3,  // where scene detection left "lavfi.scd.time"
};

// The expression's variables, in the order the expression names them.
enum : int { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T, FKF_NB };

struct ExprDeleter {
    void operator()(AVExpr* e) const noexcept { av_expr_free(e); }
};
using ExprPtr = std::unique_ptr<AVExpr, ExprDeleter>;

struct KeyframeForceCtx {
    int type = 0;                      // 0 (none or a time list), KF_FORCE_*
    int64_t ref_pts = AV_NOPTS_VALUE;  // pts of the first frame decided on
    std::vector<int64_t> pts;          // sorted times in µs
    size_t index = 0;                  // next unused entry of pts
    ExprPtr pexpr;                     // "expr:" form, or null
    double expr_const_values[FKF_NB] = {0, 0, NAN, NAN, 0};
};

// Parses a -force_key_frames value: "expr:" and an expression over n,
// n_forced, prev_forced_n, prev_forced_t and t; "source"; "scd_metadata";
// otherwise a comma-separated list of times, where an element "chapters"
// (optionally followed by an offset, e.g. "chapters-0.1") stands for the start
// of every chapter of oc (may be null: no chapters). Logs on logctx.
// 0; AVERROR(EINVAL) for a bad expression or time (message logged);
// AVERROR(ERANGE) when the list would grow past INT_MAX; AVERROR(ENOMEM).
[[nodiscard]] int keyframe_spec_parse(void* logctx, KeyframeForceCtx* kf, const char* spec, const AVFormatContext* oc);

// Decides for the frame (pts in tb) whether it must be a key frame, using
// and updating the stream's state. 1 key frame, 0 the encoder's choice.
int forced_keyframe_decision(OutputStream* ost, const AVFrame* frame, AVRational tb);
