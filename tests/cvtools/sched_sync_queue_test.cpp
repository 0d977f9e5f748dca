// StreamSyncQueue: -shortest, frame limits, fixed-size audio frames and the
// buffering bound.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/compat.h"
#include "cvtools/sync_queue.h"

namespace {

using cv::FramePtr;
using cv::StreamSyncQueue;
using cv::StreamSyncQueuePtr;

constexpr int kRate = 1000;

// Mono s16 audio whose samples hold their running index, time base 1/rate.
FramePtr audio(int nb_samples, int64_t first_sample, int rate = kRate) {
    FramePtr f = cv::make_frame();
    f->format = AV_SAMPLE_FMT_S16;
    f->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    f->sample_rate = rate;
    f->nb_samples = nb_samples;
    f->time_base = AVRational{1, rate};
    f->pts = first_sample;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    auto* s = reinterpret_cast<int16_t*>(f->data[0]);
    for (int i = 0; i < nb_samples; i++) s[i] = static_cast<int16_t>(first_sample + i);
    return f;
}

StreamSyncQueuePtr make_sq(int type, int64_t window_us = 10'000'000) {
    StreamSyncQueuePtr sq = StreamSyncQueue::create(type, window_us, nullptr);
    EXPECT_TRUE(sq);
    return sq;
}

struct Released {
    int stream;
    int64_t pts;
    int nb_samples;
};

// Fetches everything that can be released now.
void drain(StreamSyncQueue& sq, std::vector<Released>& out, int* last_ret = nullptr) {
    FramePtr f = cv::make_frame();
    int ret;
    while ((ret = sq.fetch(-1, cv::sq_frame(f.get()))) >= 0) {
        out.push_back({ret, f->pts, f->nb_samples});
        av_frame_unref(f.get());
    }
    if (last_ret)
        *last_ret = ret;
}

int64_t last_end(const std::vector<Released>& r, int stream) {
    int64_t end = AV_NOPTS_VALUE;
    for (const Released& x : r)
        if (x.stream == stream)
            end = x.pts + x.nb_samples;
    return end;
}

// Two limiting streams of 5 s and 8 s and a non-limiting one of 10 s, one
// frame of 1 s each, submitted in time order: everything ends at 5 s.
TEST(StreamSyncQueue, ShortestLimitingStreamEndsAll) {
    StreamSyncQueuePtr sq = make_sq(cv::SYNC_QUEUE_FRAMES);
    ASSERT_EQ(sq->add_stream(1), 0);
    ASSERT_EQ(sq->add_stream(1), 1);
    ASSERT_EQ(sq->add_stream(0), 2);
    const int64_t length_s[] = {5, 8, 10};

    std::vector<Released> out;
    int refused[3] = {};
    for (int64_t sec = 0; sec < 10; sec++) {
        for (int s = 0; s < 3; s++) {
            if (sec == length_s[s]) {
                // Only the shortest stream is still open at its end.
                int ret = sq->submit(s, cv::sq_none());
                EXPECT_EQ(ret, s == 0 ? 0 : AVERROR_EOF);
            } else if (sec < length_s[s]) {
                FramePtr f = audio(kRate, sec * kRate);
                int ret = sq->submit(s, cv::sq_frame(f.get()));
                if (ret == AVERROR_EOF)
                    refused[s]++;
                else
                    EXPECT_EQ(ret, 0);
            }
        }
        drain(*sq, out);
    }
    int ret = 0;
    drain(*sq, out, &ret);
    EXPECT_EQ(ret, AVERROR_EOF);
    for (int s = 0; s < 3; s++) EXPECT_EQ(last_end(out, s), 5 * kRate) << "stream " << s;
    // The longer streams were finished by the end of the shortest one.
    EXPECT_GT(refused[1], 0);
    EXPECT_GT(refused[2], 0);
    FramePtr f = audio(kRate, 20 * kRate);
    EXPECT_EQ(sq->submit(1, cv::sq_frame(f.get())), AVERROR_EOF);
}

TEST(StreamSyncQueue, FrameLimitFinishesTheStream) {
    StreamSyncQueuePtr sq = make_sq(cv::SYNC_QUEUE_FRAMES);
    ASSERT_EQ(sq->add_stream(1), 0);
    sq->limit_frames(0, 10);
    for (int i = 0; i < 10; i++) {
        FramePtr f = audio(100, i * 100);
        ASSERT_EQ(sq->submit(0, cv::sq_frame(f.get())), 0) << i;
    }
    FramePtr eleventh = audio(100, 1000);
    EXPECT_EQ(sq->submit(0, cv::sq_frame(eleventh.get())), AVERROR_EOF);
    EXPECT_NE(eleventh->buf[0], nullptr);  // not taken

    std::vector<Released> out;
    int ret = 0;
    drain(*sq, out, &ret);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(ret, AVERROR_EOF);

    // A limit below what already arrived ends the stream at once.
    StreamSyncQueuePtr sq2 = make_sq(cv::SYNC_QUEUE_FRAMES);
    ASSERT_EQ(sq2->add_stream(1), 0);
    for (int i = 0; i < 3; i++) {
        FramePtr f = audio(100, i * 100);
        ASSERT_EQ(sq2->submit(0, cv::sq_frame(f.get())), 0);
    }
    sq2->limit_frames(0, 2);
    FramePtr f = audio(100, 300);
    EXPECT_EQ(sq2->submit(0, cv::sq_frame(f.get())), AVERROR_EOF);
}

// Fixed-size output frames, both by copying across input frames (1000 into
// 1024) and by cutting aligned frames in place (4096 into 1024).
TEST(StreamSyncQueue, AudioIsCutIntoFixedSizeFrames) {
    struct Case {
        int in_samples;
        int nb_in;
        int chunk;
    };
    for (Case c : {Case{1000, 10, 1024}, Case{4096, 3, 1024}, Case{1024, 4, 1024}}) {
        SCOPED_TRACE(c.in_samples);
        StreamSyncQueuePtr sq = make_sq(cv::SYNC_QUEUE_FRAMES);
        ASSERT_EQ(sq->add_stream(0), 0);
        sq->set_frame_samples(0, c.chunk);
        const int total = c.in_samples * c.nb_in;

        std::vector<FramePtr> got;
        auto fetch_all = [&] {
            for (;;) {
                FramePtr f = cv::make_frame();
                int ret = sq->fetch(0, cv::sq_frame(f.get()));
                if (ret < 0)
                    return ret;
                got.push_back(std::move(f));
            }
        };
        for (int i = 0; i < c.nb_in; i++) {
            FramePtr f = audio(c.in_samples, static_cast<int64_t>(i) * c.in_samples, 48000);
            ASSERT_EQ(sq->submit(0, cv::sq_frame(f.get())), 0);
            EXPECT_EQ(fetch_all(), AVERROR(EAGAIN));
        }
        ASSERT_EQ(sq->submit(0, cv::sq_none()), 0);
        EXPECT_EQ(fetch_all(), AVERROR_EOF);

        int64_t next = 0;
        for (size_t k = 0; k < got.size(); k++) {
            const AVFrame* f = got[k].get();
            const int expect = static_cast<int>(std::min<int64_t>(c.chunk, total - next));
            EXPECT_EQ(f->nb_samples, expect) << k;
            EXPECT_EQ(f->pts, next) << k;
            EXPECT_EQ(cv_frame_duration(f), expect) << k;
            const auto* s = reinterpret_cast<const int16_t*>(f->data[0]);
            for (int i = 0; i < f->nb_samples; i++)
                ASSERT_EQ(s[i], static_cast<int16_t>(next + i)) << "frame " << k << " sample " << i;
            next += f->nb_samples;
        }
        EXPECT_EQ(next, total);
    }
}

// Frames made by copying samples across queued frames take their payload
// from the stream's pool: released promptly, they are reused, so a long run
// allocates no payload per frame.
TEST(StreamSyncQueue, CopiedFramesReuseTheirBuffers) {
    StreamSyncQueuePtr sq = make_sq(cv::SYNC_QUEUE_FRAMES);
    ASSERT_EQ(sq->add_stream(0), 0);
    sq->set_frame_samples(0, 1024);
    int64_t next = 0;
    int fetched = 0;
    FramePtr out = cv::make_frame();
    for (int i = 0; i < 200; i++) {
        FramePtr f = audio(1000, static_cast<int64_t>(i) * 1000, 48000);
        ASSERT_EQ(sq->submit(0, cv::sq_frame(f.get())), 0);
        while (sq->fetch(0, cv::sq_frame(out.get())) == 0) {
            ASSERT_EQ(out->nb_samples, 1024);
            ASSERT_EQ(out->pts, next);
            ASSERT_EQ(reinterpret_cast<const int16_t*>(out->data[0])[1023], static_cast<int16_t>(next + 1023));
            next += 1024;
            fetched++;
            av_frame_unref(out.get());
        }
    }
    EXPECT_EQ(fetched, 200 * 1000 / 1024);
    EXPECT_LE(sq->buffers_allocated(), 1u);
}

// One stream races ahead while the other limiting stream sends nothing: the
// buffering bound gives the silent stream an artificial time, so at most
// about one window of data waits.
TEST(StreamSyncQueue, RacingStreamIsBoundedByTheWindow) {
    constexpr int64_t kWindowUs = 1'000'000;
    StreamSyncQueuePtr sq = make_sq(cv::SYNC_QUEUE_FRAMES, kWindowUs);
    ASSERT_EQ(sq->add_stream(1), 0);
    ASSERT_EQ(sq->add_stream(1), 1);

    std::vector<Released> out;
    size_t max_waiting = 0;
    constexpr int kFrames = 50;  // 100 ms each
    for (int i = 0; i < kFrames; i++) {
        FramePtr f = audio(100, i * 100);
        ASSERT_EQ(sq->submit(0, cv::sq_frame(f.get())), 0);
        drain(*sq, out);
        max_waiting = std::max(max_waiting, static_cast<size_t>(i + 1) - out.size());
    }
    EXPECT_GT(out.size(), 0u);
    EXPECT_LE(max_waiting, 12u);
    for (const Released& r : out) EXPECT_EQ(r.stream, 0);
}

TEST(StreamSyncQueue, WithoutAHeadOnlyUntimedItemsPass) {
    // A limiting stream without any time yet: only packets without a
    // timestamp are released.
    StreamSyncQueuePtr sq = make_sq(cv::SYNC_QUEUE_PKTS);
    ASSERT_EQ(sq->add_stream(1), 0);
    ASSERT_EQ(sq->add_stream(0), 1);
    cv::PacketPtr p = cv::make_packet();
    p->time_base = AVRational{1, 1000};
    p->pts = AV_NOPTS_VALUE;
    ASSERT_EQ(sq->submit(1, cv::sq_packet(p.get())), 0);
    p->time_base = AVRational{1, 1000};
    p->pts = 0;
    p->duration = 10;
    ASSERT_EQ(sq->submit(1, cv::sq_packet(p.get())), 0);
    cv::PacketPtr out = cv::make_packet();
    EXPECT_EQ(sq->fetch(-1, cv::sq_packet(out.get())), 1);
    EXPECT_EQ(out->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(sq->fetch(-1, cv::sq_packet(out.get())), AVERROR(EAGAIN));

    // No limiting stream at all: everything passes.
    StreamSyncQueuePtr free_sq = make_sq(cv::SYNC_QUEUE_PKTS);
    ASSERT_EQ(free_sq->add_stream(0), 0);
    p->time_base = AVRational{1, 1000};
    p->pts = 100;
    ASSERT_EQ(free_sq->submit(0, cv::sq_packet(p.get())), 0);
    EXPECT_EQ(free_sq->fetch(-1, cv::sq_packet(out.get())), 0);
    EXPECT_EQ(out->pts, 100);
}

}  // namespace
