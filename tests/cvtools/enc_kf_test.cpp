// -force_key_frames: parsing and the decision frame by frame, then through a
// real video encoder, checked in the post-encoding statistics.
#include <set>

#include "enc_rig.h"

namespace {

// One spec with the frames it is tried on. Times turn into frame indexes at 25 per second, so 2 s
// is frame 50 when first_pts is 0.
struct KfCase {
    const char* spec;
    int nb_frames;
    int64_t first_pts;          // pts of frame 0 in 1/25
    std::set<int> source_keys;  // frames marked key by their source
    std::set<int> scd_frames;   // frames with "lavfi.scd.time"
    std::set<int> expect;       // frame indexes decided key
};

cv::OutputFormatContextPtr with_chapters(std::initializer_list<int64_t> starts_ms) {
    cv::OutputFormatContextPtr oc(avformat_alloc_context());
    for (int64_t ms : starts_ms) {
        // Allocated with the library's allocator because the format context frees its chapters
        // along with itself.
        auto* c = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        c->time_base = AVRational{1, 1000};
        c->start = ms;
        c->end = ms + 1000;
        // The library wants an int counter while nb_chapters is unsigned, hence the cast. EXPECT
        // is used since ASSERT can't return from a function that gives a value.
        EXPECT_GE(av_dynarray_add_nofree(&oc->chapters, reinterpret_cast<int*>(&oc->nb_chapters), c), 0);
    }
    return oc;
}

// The forcing state in ost moves on with each call, so frames must be passed in order and an ost
// must not be reused for another case.
std::set<int> decide(OutputStream* ost, const KfCase& c) {
    std::set<int> keys;
    cv::FramePtr f = cv::make_frame();
    for (int i = 0; i < c.nb_frames; i++) {
        f->pts = c.first_pts + i;
        f->key_frame = c.source_keys.count(i) ? 1 : 0;
        // One frame serves the whole loop. Without this, a scene tag set on frame 3 would still be
        // there on frame 4.
        av_dict_free(&f->metadata);
        if (c.scd_frames.count(i))
            av_dict_set(&f->metadata, "lavfi.scd.time", "1", 0);
        if (forced_keyframe_decision(ost, f.get(), AVRational{1, 25}))
            keys.insert(i);
    }
    return keys;
}

}  // namespace

TEST(ForcedKeyframes, DecisionsPerFrame) {
    // A time between two frames goes to the later one: 0.5 s is 12.5 frames, so 13, and a chapter
    // at 10 s less 0.1 s is 247.5, so 248. With first_pts 100 the stream starts at 4 s; 0, 2 and 4
    // are all due and are used up one per frame.
    const KfCase cases[] = {
        {"0,2,4", 125, 0, {}, {}, {0, 50, 100}},
        {"1.5,0.5", 50, 0, {}, {}, {13, 38}},  // sorted; the first frame at or after each time
        {"expr:gte(t,n_forced*2)", 125, 0, {}, {}, {0, 50, 100}},
        {"expr:eq(mod(n,40),0)", 100, 0, {}, {}, {0, 40, 80}},
        {"expr:gte(t,n_forced*2)", 60, 100, {}, {}, {0, 50}},  // t counts from the first frame
        {"0,2,4", 10, 100, {}, {}, {0, 1, 2}},                 // list times are absolute: one entry per frame
        {"source", 40, 0, {0, 7, 30}, {}, {0, 7, 30}},
        {"scd_metadata", 20, 0, {1}, {3, 9}, {3, 9}},
        {"chapters-0.1", 626, 0, {}, {}, {248, 498}},  // chapters at 10 s and 20 s
        {"chapters", 626, 0, {}, {}, {250, 500}},
        {"chapters+1,0", 626, 0, {}, {}, {0, 275, 525}},
    };
    // Chapters are read while the spec is parsed, so one context can serve all cases.
    cv::OutputFormatContextPtr oc = with_chapters({10000, 20000});
    for (const KfCase& c : cases) {
        SCOPED_TRACE(c.spec);
        OutputStream ost;
        ASSERT_EQ(keyframe_spec_parse(&ost, &ost.kf, c.spec, oc.get()), 0);
        EXPECT_EQ(decide(&ost, c), c.expect);
    }
}

TEST(ForcedKeyframes, ExpressionKeepsTheLastForcedFrame) {
    OutputStream ost;
    ASSERT_EQ(keyframe_spec_parse(&ost, &ost.kf, "expr:gte(t,n_forced*2)", nullptr), 0);
    // Before the first forced frame there is no earlier time, which NaN stands for; 0 would look
    // like a frame forced at 0 s.
    EXPECT_TRUE(std::isnan(ost.kf.expr_const_values[FKF_PREV_FORCED_T]));
    (void)decide(&ost, KfCase{"", 125, 0, {}, {}, {}});
    // Frames 0, 50 and 100 are forced, so the last one is number 100 at 100 / 25 = 4 s, and three
    // were forced in all. N counts decided frames, forced or not, and ends at 125.
    EXPECT_DOUBLE_EQ(ost.kf.expr_const_values[FKF_PREV_FORCED_T], 4.0);
    EXPECT_DOUBLE_EQ(ost.kf.expr_const_values[FKF_PREV_FORCED_N], 100.0);
    EXPECT_DOUBLE_EQ(ost.kf.expr_const_values[FKF_N_FORCED], 3.0);
    EXPECT_DOUBLE_EQ(ost.kf.expr_const_values[FKF_N], 125.0);
}

TEST(ForcedKeyframes, ParseErrors) {
    struct Case {
        const char* spec;
        // Exact status wanted, or 0 where any negative one will do, as for the expression, whose
        // status comes from the expression parser.
        int err;
        const char* message;
    };
    const Case cases[] = {
        {"1,abc", AVERROR(EINVAL), "Invalid keyframe time: abc\n"},
        {"chapters+x", AVERROR(EINVAL), "Invalid chapter time offset: +x\n"},
        {"1,,2", AVERROR(EINVAL), "Invalid keyframe time: \n"},
        {"expr:gte(t", 0, "Invalid force_key_frames expression 'gte(t'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        enctest::ThreadLog log;
        OutputStream ost;
        const int ret = keyframe_spec_parse(&ost, &ost.kf, c.spec, nullptr);
        if (c.err) {
            EXPECT_EQ(ret, c.err);
        } else {
            EXPECT_LT(ret, 0);
        }
        EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << log.text();
    }
}

// Through the encoder: the decisions become key packets, visible in the
// post-encoding statistics.
TEST(ForcedKeyframes, EncodedPacketsAreKeyWhereDecided) {
    struct Case {
        const char* spec;
        std::set<int> source_keys;
        std::set<int> expect;
    };
    const Case cases[] = {
        {"0,1,2", {}, {0, 25, 50}},
        {"expr:gte(t,n_forced*0.8)", {}, {0, 20, 40}},
        {"source", {0, 11, 33}, {0, 11, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        enctest::VideoSource v;
        v.nb_frames = 60;
        std::set<int> src = c.source_keys;
        // The lambda has its own copy of the set. It also writes 0, so the source can't leave
        // other frames marked as key.
        v.tweak = [src](AVFrame* f, int i) { f->key_frame = src.count(i) ? 1 : 0; };
        enctest::EncRig rig("mpeg4", AVMEDIA_TYPE_VIDEO, v);
        AVDictionary* d = nullptr;
        // Shuts out key frames of the encoder's own choosing: an interval of 500 exceeds the 60
        // frames, and the next option stops scene changes from adding any. What remains comes from
        // the forcing, besides frame 0, which starts the stream.
        av_dict_set(&d, "g", "500", 0);
        av_dict_set(&d, "sc_threshold", "1000000000", 0);
        rig.enc()->encoder_opts.reset(d);
        ASSERT_EQ(keyframe_spec_parse(&rig.ost, &rig.ost.kf, c.spec, nullptr), 0);
        const std::string path = enctest::temp_path("post");
        // The 0 selects statistics after encoding, so each line describes a packet: its number,
        // then K for key or N for not.
        ASSERT_EQ(enc_stats_parse(&rig.ost.stats_post_enc, &rig.ost, 0, path.c_str(), "{n} {key}"), 0);
        ASSERT_EQ(rig.run(), 0);
        close_stats_files();

        const std::vector<std::string> lines = enctest::read_lines(path);
        ASSERT_EQ(lines.size(), 60u);
        std::set<int> keys;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), std::to_string(i));
            if (lines[i].back() == 'K') {
                keys.insert(static_cast<int>(i));
            } else {
                EXPECT_EQ(lines[i].back(), 'N');
            }
        }
        // For the 0.8 s expression the steps are 0.8 * 25 = 20 frames: 0, 20 and 40. The next
        // would be 60, past the last frame, 59.
        EXPECT_EQ(keys, c.expect);
        // The packets' own flags must tell the same as the statistics, in both directions: key
        // where decided and not key elsewhere.
        for (size_t i = 0; i < rig.rec.packets.size(); i++)
            EXPECT_EQ((rig.rec.packets[i].flags & AV_PKT_FLAG_KEY) != 0, c.expect.count(static_cast<int>(i)) > 0);
    }
}
