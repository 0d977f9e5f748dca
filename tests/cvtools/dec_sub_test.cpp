// Subtitle decoding through the scheduler: the duration fix, dropped
// duplicates, heartbeats, and the deep copy of subtitle records.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "dec_test_util.h"

using dectest::DecoderRig;
using dectest::StreamPackets;

namespace {

// Every log line, debug level included.
class DebugLog {
  public:
    // The text is a function-local static that outlives each object, so lines from an earlier test
    // are cleared before the callback starts adding new ones.
    DebugLog() {
        text().clear();
        av_log_set_callback(callback);
    }
    // The log callback is process-wide, so the library's default goes back in place; otherwise
    // later tests would keep writing into this buffer.
    ~DebugLog() { av_log_set_callback(av_log_default_callback); }
    // Returns a copy made while the lock is held, so the caller can search it even if another
    // thread logs afterwards.
    std::string str() {
        std::lock_guard<std::mutex> lk(mutex());
        return text();
    }

  private:
    // av_log's callback is a plain function without a user pointer, so the mutex and the text must
    // be reachable without an object. Every DebugLog therefore shares one buffer.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
    // The level argument is ignored: level filtering is done by the library's default callback,
    // which this one replaces, so debug lines arrive whatever the log level. Several threads may
    // log at once, so each formats into its own stack buffer and only the append is locked. Text
    // beyond 1023 characters is cut.
    static void callback(void*, int, const char* fmt, va_list vl) {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> lk(mutex());
        text() += buf;
    }
};

// A cue (text at pts for duration, in ms) or a heartbeat packet.
struct Cue {
    int64_t pts;
    int64_t duration;
    const char* text;  // null: a heartbeat
    // Stored in the packet's opaque field; 0 for an ordinary cue, a PACKET_MARK_* value for a
    // heartbeat.
    intptr_t mark;
};

// Builds the stream by hand, without a media file. The 1/1000 time base makes every pts and
// duration in the case tables a millisecond value.
StreamPackets text_cues(const std::vector<Cue>& cues) {
    StreamPackets sp;
    sp.par.reset(avcodec_parameters_alloc());
    sp.par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    sp.par->codec_id = AV_CODEC_ID_TEXT;
    sp.tb = AVRational{1, 1000};
    for (const Cue& c : cues) {
        cv::PacketPtr p = cv::make_packet();
        // A heartbeat gets no buffer, so its packet has size 0 and carries only times and a mark.
        // For a cue the payload is the text without its terminating zero.
        if (c.text) {
            EXPECT_GE(av_new_packet(p.get(), static_cast<int>(strlen(c.text))), 0);
            memcpy(p->data, c.text, strlen(c.text));
        }
        p->pts = p->dts = c.pts;
        p->duration = c.duration;
        p->time_base = sp.tb;
        // The mark is the pointer value itself, so nothing is allocated or freed for it.
        // feeder_task copies it onto the reference it sends.
        p->opaque = reinterpret_cast<void*>(c.mark);
        sp.packets.push_back(std::move(p));
    }
    return sp;
}

// The frame's first buffer holds the AVSubtitle record itself. The result is valid only while some
// reference to that buffer lives, and buf[0] must be set, which capture_task ensures for what it
// puts in frames but not for signals.
const AVSubtitle* sub_of(const AVFrame* f) { return reinterpret_cast<const AVSubtitle*>(f->buf[0]->data); }

struct Sent {
    int64_t pts_ms;
    // Relative to pts_ms, not an absolute time: {2000, 1000} is shown until 3000 ms.
    uint32_t end_ms;
};

struct SubCase {
    const char* name;
    bool fix;
    std::vector<Cue> cues;
    std::vector<Sent> sent;
    const char* log;  // expected in the log, or null
};

class SubtitleDurations : public ::testing::TestWithParam<SubCase> {};

TEST_P(SubtitleDurations, CuesLeaveWithTheirDisplayTimes) {
    const SubCase& c = GetParam();
    StreamPackets sp = text_cues(c.cues);
    // Declared before the rig, so it hears the decoder from its creation on and is destroyed after
    // it.
    DebugLog log;
    DecoderRig rig;
    DecoderSetup setup;
    setup.flags = c.fix ? DECF_FIX_SUB_DURATION : 0;
    ASSERT_EQ(rig.create(sp, setup), 0);
    ASSERT_EQ(rig.run_all(sp), 0);

    const auto& frames = rig.capture().frames;
    // Must stop the test on a mismatch, because the loop below indexes c.sent by frame number.
    ASSERT_EQ(frames.size(), c.sent.size());
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        const AVSubtitle* s = sub_of(frames[i].get());
        // AVSubtitle keeps pts in microseconds while the table is in milliseconds, so 2000 becomes
        // 2000000. The display time on the next line is already in milliseconds.
        EXPECT_EQ(s->pts, c.sent[i].pts_ms * 1000);
        EXPECT_EQ(s->end_display_time, c.sent[i].end_ms);
        EXPECT_GT(s->num_rects, 0u);
    }
    if (c.log) {
        EXPECT_NE(log.str().find(c.log), std::string::npos) << log.str();
    }
    // Only the end-of-stream signal follows.
    ASSERT_EQ(rig.capture().signals.size(), 1u);
    EXPECT_EQ(reinterpret_cast<intptr_t>(rig.capture().signals[0]->opaque), FRAME_OPAQUE_END_OF_STREAM);
}

// The shortened length is the next packet's pts minus the held cue's: 2000 - 0 = 2000 in
// CutByTheNext, and 1000 - 1000 = 0 in SamePtsDropsTheFirst, where the cue is dropped. There the
// second cue ends at 1000 + 3000 = 4000, just as the third starts, so it keeps its full length. In
// HeartbeatShortens the copy starts at 1000 and still has the whole 4000, not the 3000 that
// remained.
INSTANTIATE_TEST_SUITE_P(
    Cues, SubtitleDurations,
    ::testing::Values(
        SubCase{"Unfixed", false, {{0, 5000, "one", 0}, {2000, 1000, "two", 0}}, {{0, 5000}, {2000, 1000}}, nullptr},
        // Each cue waits for the next, which cuts it; the last one, which
        // nothing follows, still goes out whole at the end.
        SubCase{"CutByTheNext",
                true,
                {{0, 5000, "one", 0}, {2000, 1000, "two", 0}},
                {{0, 2000}, {2000, 1000}},
                "Subtitle duration reduced from 5000 to 2000\n"},
        SubCase{"SamePtsDropsTheFirst",
                true,
                {{1000, 3000, "one", 0}, {1000, 3000, "two", 0}, {4000, 500, "three", 0}},
                {{1000, 3000}, {4000, 500}},
                "Subtitle duration reduced from 3000 to 0, dropping it\n"},
        // A duration heartbeat ends the held cue; a copy stamped with the
        // heartbeat's time takes its place.
        SubCase{"HeartbeatShortens",
                true,
                {{0, 4000, "one", 0}, {1000, 0, nullptr, PACKET_MARK_DURATION_PULSE}},
                {{0, 1000}, {1000, 4000}},
                "Subtitle duration reduced from 4000 to 1000\n"},
        // Without the fix a duration heartbeat does nothing.
        SubCase{"HeartbeatIgnoredUnfixed",
                false,
                {{0, 4000, "one", 0}, {1000, 0, nullptr, PACKET_MARK_DURATION_PULSE}},
                {{0, 4000}},
                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubtitleDecoder, SubtitlePulseBecomesAMarkedFrame) {
    StreamPackets sp = text_cues({{0, 1000, "one", 0}, {1500, 0, nullptr, PACKET_MARK_SUBTITLE_PULSE}});
    DecoderRig rig;
    ASSERT_EQ(rig.create(sp, DecoderSetup{}), 0);
    ASSERT_EQ(rig.run_all(sp), 0);
    // The pulse has no data, so capture_task files it under signals and only the cue counts as a
    // frame.
    ASSERT_EQ(rig.capture().frames.size(), 1u);
    const auto& sig = rig.capture().signals;
    ASSERT_EQ(sig.size(), 2u);
    // Signals are kept in arrival order: the pulse must come before the end of the stream, with
    // the packet's own pts and time base.
    EXPECT_EQ(reinterpret_cast<intptr_t>(sig[0]->opaque), FRAME_OPAQUE_SUBTITLE_PULSE);
    EXPECT_EQ(sig[0]->pts, 1500);
    EXPECT_EQ(av_cmp_q(sig[0]->time_base, AVRational{1, 1000}), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(sig[1]->opaque), FRAME_OPAQUE_END_OF_STREAM);
    // The decoder's output count covers the cue but not the pulse.
    EXPECT_EQ(rig.dec()->nb_frames_out, 1u);
}

// ---- wrap_subtitle ---------------------------------------------------------------

struct SubOwner {
    // Zeroed, so the destructor has nothing to free if the record is never filled or has been
    // moved away.
    AVSubtitle s{};
    ~SubOwner() { avsubtitle_free(&s); }
};

// Fills one bitmap and one text rectangle, so a copy has to handle both kinds. Everything comes
// from the av_ allocators because avsubtitle_free releases it with the matching av_ functions.
void make_bitmap_sub(AVSubtitle* s) {
    s->pts = 123456;
    s->start_display_time = 10;
    s->end_display_time = 900;
    s->num_rects = 2;
    s->rects = static_cast<AVSubtitleRect**>(av_calloc(2, sizeof(AVSubtitleRect*)));
    for (unsigned i = 0; i < 2; i++) s->rects[i] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    AVSubtitleRect* bm = s->rects[0];
    bm->type = SUBTITLE_BITMAP;
    bm->x = 1;
    bm->y = 2;
    bm->w = 3;
    bm->h = 2;
    bm->nb_colors = 4;
    // One byte wider than the 3-pixel row, so the image takes 4 * 2 = 8 bytes, exactly "pixels!"
    // with its terminating zero.
    bm->linesize[0] = 4;
    bm->data[0] = static_cast<uint8_t*>(av_malloc(8));
    memcpy(bm->data[0], "pixels!", 8);
    // The palette is allocated at full size although nb_colors is 4; the copy test compares all of
    // it.
    bm->data[1] = static_cast<uint8_t*>(av_malloc(AVPALETTE_SIZE));
    for (int i = 0; i < AVPALETTE_SIZE; i++) bm->data[1][i] = static_cast<uint8_t>(i);
    AVSubtitleRect* tx = s->rects[1];
    tx->type = SUBTITLE_ASS;
    tx->ass = av_strdup("Dialogue: 0,,Default,,0,0,0,,hello");
    tx->text = av_strdup("hello");
    tx->flags = 1;
}

TEST(WrapSubtitle, CopyIsDeepAndKeepsTheSource) {
    SubOwner src;
    make_bitmap_sub(&src.s);
    cv::FramePtr f = cv::make_frame();
    // The last argument selects the mode: 1 copies the record and leaves the source intact, 0
    // takes it over, as the next test does.
    ASSERT_EQ(wrap_subtitle(f.get(), &src.s, 1), 0);
    ASSERT_NE(f->buf[0], nullptr);
    const AVSubtitle* c = sub_of(f.get());
    ASSERT_EQ(c->num_rects, 2u);
    EXPECT_EQ(src.s.num_rects, 2u);
    EXPECT_EQ(c->pts, 123456);
    EXPECT_EQ(c->start_display_time, 10u);
    EXPECT_EQ(c->end_display_time, 900u);
    const AVSubtitleRect* bm = c->rects[0];
    EXPECT_NE(bm, src.s.rects[0]);
    EXPECT_EQ(bm->type, SUBTITLE_BITMAP);
    // One sum covers the four geometry fields: 1 + 2 + 3 + 2 = 8.
    EXPECT_EQ(bm->x + bm->y + bm->w + bm->h, 8);
    EXPECT_EQ(bm->nb_colors, 4);
    // Different addresses with equal bytes show that the pixels were duplicated, not shared.
    EXPECT_NE(bm->data[0], src.s.rects[0]->data[0]);
    EXPECT_EQ(memcmp(bm->data[0], "pixels!", 8), 0);
    EXPECT_EQ(memcmp(bm->data[1], src.s.rects[0]->data[1], AVPALETTE_SIZE), 0);
    const AVSubtitleRect* tx = c->rects[1];
    EXPECT_STREQ(tx->ass, "Dialogue: 0,,Default,,0,0,0,,hello");
    EXPECT_STREQ(tx->text, "hello");
    EXPECT_NE(tx->text, src.s.rects[1]->text);
    EXPECT_EQ(tx->flags, 1);
    // Releasing the frame frees the copy only (the sanitizer build checks).
    f.reset();
    EXPECT_STREQ(src.s.rects[1]->text, "hello");
}

TEST(WrapSubtitle, MoveClearsTheSource) {
    SubOwner src;
    make_bitmap_sub(&src.s);
    // Remembered before the call, which clears the source's pointer; finding the same array in the
    // frame shows that nothing was copied.
    AVSubtitleRect** rects = src.s.rects;
    cv::FramePtr f = cv::make_frame();
    ASSERT_EQ(wrap_subtitle(f.get(), &src.s, 0), 0);
    // The emptied source matters for ownership: otherwise SubOwner's destructor would free
    // rectangles that now belong to the frame.
    EXPECT_EQ(src.s.num_rects, 0u);
    EXPECT_EQ(src.s.rects, nullptr);
    EXPECT_EQ(sub_of(f.get())->rects, rects);
    // A reference shares the record; the last one frees it.
    cv::FramePtr ref(av_frame_clone(f.get()));
    // Drops the first of two references, so the record must survive through the clone.
    f.reset();
    EXPECT_EQ(sub_of(ref.get())->num_rects, 2u);
}

}  // namespace
