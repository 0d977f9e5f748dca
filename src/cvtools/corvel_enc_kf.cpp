// -force_key_frames: parsing of the option value and the per-frame decision.
#include "cvtools/corvel_enc_kf.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "cvtools/corvel_mux_init.h"

namespace {

// Turns the option text into one of three forms, a sorted list of times in µs, a compiled
// expression or a kind that looks at the frame itself, and then consults that form frame by frame.
// The parser fills one form per call, and the decision tries them in a fixed order: a due list
// time, the expression, then the two kinds. Deciding also advances the state (the list index, the
// expression's counters), so it must run once per frame, in the order the frames are encoded.
const char* const kf_const_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

// Appends the times one list element stands for.
int parse_element(void* logctx, const std::string& elem, const AVFormatContext* oc, std::vector<int64_t>* out) {
    // Only the prefix is compared, so whatever follows it is taken as the offset text.
    if (elem.compare(0, 8, "chapters") == 0) {
        int64_t offset = 0;
        const char* rest = elem.c_str() + 8;
        if (*rest && av_parse_time(&offset, rest, 1) < 0) {
            av_log(logctx, AV_LOG_ERROR, "Invalid chapter time offset: %s\n", rest);
            return AVERROR(EINVAL);
        }
        const unsigned nb_chapters = oc ? oc->nb_chapters : 0;
        // The element itself took one place: the list grows by nb_chapters - 1.
        if (out->size() + nb_chapters > static_cast<size_t>(INT_MAX))
            return AVERROR(ERANGE);
        for (unsigned j = 0; j < nb_chapters; j++) {
            const AVChapter* c = oc->chapters[j];
            // Chapter starts are brought to µs before the offset is added: a start of 5 s with
            // "chapters-0.1" gives 5000000 - 100000 = 4900000.
            out->push_back(av_rescale_q(c->start, c->time_base, AV_TIME_BASE_Q) + offset);
        }
        return 0;
    }
    int64_t t = 0;
    if (av_parse_time(&t, elem.c_str(), 1) < 0) {
        av_log(logctx, AV_LOG_ERROR, "Invalid keyframe time: %s\n", elem.c_str());
        return AVERROR(EINVAL);
    }
    out->push_back(t);
    return 0;
}

}  // namespace

int keyframe_spec_parse(void* logctx, KeyframeForceCtx* kf, const char* spec, const AVFormatContext* oc) {
    const char* p = nullptr;
    if (av_strstart(spec, "expr:", &p)) {
        AVExpr* e = nullptr;
        // The variable names and the FKF_* indices must stay in the same order, because evaluation
        // matches them by position.
        int ret = av_expr_parse(&e, p, kf_const_names, nullptr, nullptr, nullptr, nullptr, 0, logctx);
        if (ret < 0) {
            av_log(logctx, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", p);
            return ret;
        }
        kf->pexpr.reset(e);
        kf->expr_const_values[FKF_N] = 0;
        kf->expr_const_values[FKF_N_FORCED] = 0;
        kf->expr_const_values[FKF_PREV_FORCED_N] = NAN;
        kf->expr_const_values[FKF_PREV_FORCED_T] = NAN;
        kf->expr_const_values[FKF_T] = 0;
        return 0;
    }
    if (!strcmp(spec, "source")) {
        kf->type = KF_FORCE_SOURCE;
        return 0;
    }
    if (!strcmp(spec, "scd_metadata")) {
        kf->type = KF_FORCE_SCD_METADATA;
        return 0;
    }

    std::vector<int64_t> times;
    const std::string s(spec);
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        const std::string elem = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int ret = parse_element(logctx, elem, oc, &times);
        if (ret < 0)
            return ret;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The decision looks only at the entry at index, so an unsorted early time would be held back
    // by a later one before it.
    std::sort(times.begin(), times.end());
    // Stored only after every element has parsed; a failure above leaves kf untouched.
    kf->pts = std::move(times);
    kf->index = 0;
    return 0;
}

int forced_keyframe_decision(OutputStream* ost, const AVFrame* frame, AVRational tb) {
    KeyframeForceCtx* kf = &ost->kf;
    const int64_t pts = frame->pts;
    // A first frame without a pts leaves this unset, and the next frame tries again.
    if (kf->ref_pts == AV_NOPTS_VALUE)
        kf->ref_pts = pts;
    const double t = pts == AV_NOPTS_VALUE || kf->ref_pts == AV_NOPTS_VALUE
                         ? 0.0
                         : static_cast<double>(pts - kf->ref_pts) * av_q2d(tb);

    bool key = false;
    // List times are compared with the pts itself, not with t, which counts from ref_pts. One call
    // uses up at most one entry: with times 1.00 s and 1.01 s at 25 fps, the frames at 1.00 s and
    // 1.04 s are both forced.
    if (kf->index < kf->pts.size() && pts != AV_NOPTS_VALUE &&
        av_compare_ts(pts, tb, kf->pts[kf->index], AV_TIME_BASE_Q) >= 0) {
        kf->index++;
        key = true;
    } else if (kf->pexpr) {
        double* v = kf->expr_const_values;
        v[FKF_T] = t;
        const double res = av_expr_eval(kf->pexpr.get(), v, nullptr);
        av_log(ost, AV_LOG_TRACE,
               "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n", v[FKF_N],
               v[FKF_N_FORCED], v[FKF_PREV_FORCED_N], v[FKF_T], v[FKF_PREV_FORCED_T], res);
        v[FKF_N] += 1;
        // NaN counts as true.
        if (res != 0) {
            // n has already moved on to the next frame, so the index of this one is n - 1.
            v[FKF_PREV_FORCED_N] = v[FKF_N] - 1;
            v[FKF_PREV_FORCED_T] = t;
            v[FKF_N_FORCED] += 1;
            key = true;
        }
    } else if (kf->type == KF_FORCE_SOURCE && frame->key_frame) {
        key = true;
    } else if (kf->type == KF_FORCE_SCD_METADATA && av_dict_get(frame->metadata, "lavfi.scd.time", nullptr, 0)) {
        key = true;
    }

    if (key)
        av_log(ost, AV_LOG_DEBUG, "Forced keyframe at time %f\n", t);
    return key ? 1 : 0;
}
