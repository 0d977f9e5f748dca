// StageQueue: blocking at capacity, closing from both sides, order of end
// reports, throttling, release of dropped items, several producers, wake-ups
// held back by pipeline threads.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/corvel_sched.h"
#include "cvtools/thread_queue.h"
#include "harness/harness.h"

namespace {

using cv::PacketPtr;
using cv::StageQueue;
using cv::StageQueuePtr;

StageQueuePtr make_queue(unsigned nb_streams, unsigned size, int kind = cv::TQ_PACKETS) {
    StageQueuePtr tq = StageQueue::create(nb_streams, size, kind);
    EXPECT_TRUE(tq);
    return tq;
}

// A packet with a payload whose pts is its number.
PacketPtr numbered(int64_t n) {
    PacketPtr p = cv::make_packet();
    EXPECT_GE(av_new_packet(p.get(), 8), 0);
    p->pts = n;
    return p;
}

// Gives a blocked thread time to reach its wait. Only ever used where a
// faulty queue would let the thread finish: a slow machine can hide a fault
// but never fail a correct queue.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(StageQueue, CreateRejectsOversizedQueue) {
    EXPECT_EQ(StageQueue::create(0x10000, 0x10000, cv::TQ_PACKETS), nullptr);
}

TEST(StageQueueDeath, ZeroSizeAndBadStreamAreProgrammingErrors) {
    GTEST_FLAG_SET(death_test_style, th::death_test_style());
    EXPECT_DEATH(StageQueue::create(1, 0, cv::TQ_PACKETS), "queue_size");
    EXPECT_DEATH(
        {
            StageQueuePtr tq = StageQueue::create(2, 1, cv::TQ_PACKETS);
            PacketPtr p = cv::make_packet();
            (void)tq->put(2, p.get());
        },
        "stream_idx < tq->nb_streams");
}

TEST(StageQueue, FullStreamBlocksOnlyItsOwnProducer) {
    StageQueuePtr tq = make_queue(2, 2);
    for (int i = 0; i < 2; i++) ASSERT_EQ(tq->put(0, numbered(i).get()), 0);
    // A put with a deadline gives up on the full stream; the caller keeps
    // its packet and the queue is unchanged.
    PacketPtr late = numbered(9);
    EXPECT_EQ(tq->put_until(0, late.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
              AVERROR(EAGAIN));
    EXPECT_NE(late->data, nullptr);
    EXPECT_EQ(late->pts, 9);

    std::atomic<bool> third_done{false};
    std::thread blocked([&] {
        EXPECT_EQ(tq->put(0, numbered(2).get()), 0);
        third_done = true;
    });
    // Producers of stream 1 are not held up by the full stream 0.
    std::thread other([&] {
        for (int i = 0; i < 2; i++) EXPECT_EQ(tq->put(1, numbered(100 + i).get()), 0);
    });
    other.join();
    settle();
    EXPECT_FALSE(third_done);

    // Taking one item of stream 0 lets the blocked producer in; items come
    // in the order they were put.
    PacketPtr out = cv::make_packet();
    int s = -1;
    ASSERT_EQ(tq->take(&s, out.get()), 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(out->pts, 0);
    av_packet_unref(out.get());
    blocked.join();
    EXPECT_TRUE(third_done);

    const std::pair<int, int64_t> expected[] = {{0, 1}, {1, 100}, {1, 101}, {0, 2}};
    for (auto [stream, pts] : expected) {
        ASSERT_EQ(tq->take(&s, out.get(), cv::TQ_NONBLOCK), 0);
        EXPECT_EQ(s, stream);
        EXPECT_EQ(out->pts, pts);
        av_packet_unref(out.get());
    }
    EXPECT_EQ(tq->take(&s, out.get(), cv::TQ_NONBLOCK), AVERROR(EAGAIN));
}

TEST(StageQueue, PutAfterConsumerCloseFailsThenIsInvalid) {
    StageQueuePtr tq = make_queue(2, 4);
    tq->consumer_done(0);
    PacketPtr p = numbered(7);
    // A put from outside the producers (a heartbeat) is refused as well but
    // leaves the end to the producer, which still gets AVERROR_EOF.
    EXPECT_EQ(tq->put_until(0, p.get(), std::chrono::steady_clock::now()), AVERROR_EOF);
    EXPECT_EQ(tq->put(0, p.get()), AVERROR_EOF);
    // The caller still owns its packet.
    EXPECT_NE(p->data, nullptr);
    EXPECT_EQ(p->pts, 7);
    EXPECT_EQ(tq->put(0, p.get()), AVERROR(EINVAL));
    // The other stream is unaffected.
    EXPECT_EQ(tq->put(1, p.get()), 0);
}

TEST(StageQueue, ConsumerCloseWakesEveryBlockedProducer) {
    StageQueuePtr tq = make_queue(1, 1);
    ASSERT_EQ(tq->put(0, numbered(0).get()), 0);
    constexpr int kProducers = 4;
    std::vector<int> results(kProducers, 0);
    std::vector<std::thread> producers;
    for (int i = 0; i < kProducers; i++)
        producers.emplace_back([&, i] {
            PacketPtr p = numbered(i + 1);
            results[i] = tq->put(0, p.get());
            // Refused items stay with the producer.
            if (results[i] == AVERROR_EOF) {
                EXPECT_NE(p->data, nullptr);
            }
        });
    settle();
    tq->consumer_done(0);
    for (auto& t : producers) t.join();
    for (int r : results) EXPECT_EQ(r, AVERROR_EOF);
}

TEST(StageQueue, EndOfStreamComesAfterEarlierItemsAndOnlyOnce) {
    StageQueuePtr tq = make_queue(2, 4);
    ASSERT_EQ(tq->put(0, numbered(0).get()), 0);
    ASSERT_EQ(tq->put(0, numbered(1).get()), 0);
    tq->producer_done(1);

    PacketPtr out = cv::make_packet();
    int s = -1;
    for (int64_t n : {0, 1}) {
        ASSERT_EQ(tq->take(&s, out.get()), 0);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(out->pts, n);
        av_packet_unref(out.get());
    }
    EXPECT_EQ(tq->take(&s, out.get()), AVERROR_EOF);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(tq->take(&s, out.get(), cv::TQ_NONBLOCK), AVERROR(EAGAIN));
    EXPECT_EQ(s, -1);
    // A put on a stream after its producer side ended is invalid.
    EXPECT_EQ(tq->put(1, numbered(9).get()), AVERROR(EINVAL));

    tq->producer_done(0);
    EXPECT_EQ(tq->take(&s, out.get()), AVERROR_EOF);
    EXPECT_EQ(s, 0);
}

TEST(StageQueue, EveryStreamDoneEndsEveryTake) {
    StageQueuePtr tq = make_queue(3, 2);
    tq->consumer_done(0);
    tq->consumer_done(2);
    tq->producer_done(1);
    PacketPtr out = cv::make_packet();
    int s = -1;
    EXPECT_EQ(tq->take(&s, out.get()), AVERROR_EOF);
    EXPECT_EQ(s, 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tq->take(&s, out.get()), AVERROR_EOF);
        EXPECT_EQ(s, -1);
        EXPECT_EQ(tq->take(&s, out.get(), cv::TQ_NONBLOCK), AVERROR_EOF);
        EXPECT_EQ(s, -1);
    }
}

TEST(StageQueue, ThrottleHidesItemsUntilClearedOrAStreamEnds) {
    StageQueuePtr tq = make_queue(2, 2);
    tq->set_throttled(1);
    ASSERT_EQ(tq->put(0, numbered(5).get()), 0);
    PacketPtr out = cv::make_packet();
    int s = -1;
    EXPECT_EQ(tq->take(&s, out.get(), cv::TQ_NONBLOCK), AVERROR(EAGAIN));

    // Cleared by set_throttled(0).
    std::atomic<bool> got{false};
    std::thread consumer([&] {
        PacketPtr o = cv::make_packet();
        int st = -1;
        EXPECT_EQ(tq->take(&st, o.get()), 0);
        EXPECT_EQ(o->pts, 5);
        got = true;
    });
    settle();
    EXPECT_FALSE(got);
    tq->set_throttled(0);
    consumer.join();

    // Cleared by the end of any stream, so that the end can be seen.
    tq->set_throttled(1);
    ASSERT_EQ(tq->put(0, numbered(6).get()), 0);
    got = false;
    std::thread consumer2([&] {
        PacketPtr o = cv::make_packet();
        int st = -1;
        EXPECT_EQ(tq->take(&st, o.get()), 0);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(o->pts, 6);
        EXPECT_EQ(tq->take(&st, o.get()), AVERROR_EOF);
        EXPECT_EQ(st, 1);
        got = true;
    });
    settle();
    EXPECT_FALSE(got);
    tq->producer_done(1);
    consumer2.join();
}

TEST(StageQueue, ItemsOfAClosedStreamAreReleasedNotReturned) {
    StageQueuePtr tq = make_queue(2, 4, cv::TQ_FRAMES);
    cv::FramePtr keep = cv::make_frame();
    keep->nb_samples = 16;
    keep->format = AV_SAMPLE_FMT_S16;
    keep->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    ASSERT_GE(av_frame_get_buffer(keep.get(), 0), 0);
    for (int i = 0; i < 3; i++) {
        cv::FramePtr f = cv::make_frame();
        ASSERT_GE(av_frame_ref(f.get(), keep.get()), 0);
        f->pts = i;
        ASSERT_EQ(tq->put(0, f.get()), 0);
        EXPECT_EQ(f->buf[0], nullptr);  // moved, not copied
    }
    EXPECT_EQ(av_buffer_get_ref_count(keep->buf[0]), 4);
    cv::FramePtr other = cv::make_frame();
    other->pts = 42;
    ASSERT_EQ(tq->put(1, other.get()), 0);

    tq->consumer_done(0);
    cv::FramePtr out = cv::make_frame();
    int s = -1;
    ASSERT_EQ(tq->take(&s, out.get()), 0);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(out->pts, 42);
    EXPECT_EQ(av_buffer_get_ref_count(keep->buf[0]), 1);
}

// Several producers, some sharing a stream: every item arrives once, each
// producer's items in its own order, each stream's end once and last.
TEST(StageQueue, ManyProducersKeepOrderAndEndEachStreamOnce) {
    constexpr unsigned kStreams = 3;
    constexpr int kProducersPerStream = 2;
    constexpr int kItems = 2000;
    StageQueuePtr tq = make_queue(kStreams, 2);
    std::atomic<int> left_per_stream[kStreams];
    for (auto& l : left_per_stream) l = kProducersPerStream;

    std::vector<std::thread> producers;
    for (unsigned s = 0; s < kStreams; s++)
        for (int p = 0; p < kProducersPerStream; p++)
            producers.emplace_back([&, s, p] {
                PacketPtr pkt = cv::make_packet();
                for (int i = 0; i < kItems; i++) {
                    ASSERT_GE(av_new_packet(pkt.get(), 4), 0);
                    pkt->pts = i;
                    pkt->pos = p;
                    ASSERT_EQ(tq->put(s, pkt.get()), 0);
                }
                if (--left_per_stream[s] == 0)
                    tq->producer_done(s);
            });

    int64_t next[kStreams][kProducersPerStream] = {};
    int ended[kStreams] = {};
    PacketPtr out = cv::make_packet();
    for (;;) {
        int s = -1;
        int ret = tq->take(&s, out.get());
        if (ret == AVERROR_EOF && s < 0)
            break;
        ASSERT_GE(s, 0);
        if (ret == AVERROR_EOF) {
            ended[s]++;
            continue;
        }
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(ended[s], 0) << "item after the end of stream " << s;
        EXPECT_EQ(out->pts, next[s][out->pos]++);
        av_packet_unref(out.get());
    }
    for (auto& t : producers) t.join();
    for (unsigned s = 0; s < kStreams; s++) {
        EXPECT_EQ(ended[s], 1);
        for (int p = 0; p < kProducersPerStream; p++) EXPECT_EQ(next[s][p], kItems);
    }
}

// The item FIFO recycles its blank objects: after the first round trips, a
// long run allocates none.
TEST(StageQueue, SteadyStateAllocatesNoItems) {
    StageQueuePtr tq = make_queue(2, 2);
    auto run = [&](int n) {
        std::thread producer([&] {
            PacketPtr pkt = cv::make_packet();
            for (int i = 0; i < n; i++) {
                pkt->pts = i;
                ASSERT_EQ(tq->put(i % 2, pkt.get()), 0);
            }
        });
        PacketPtr out = cv::make_packet();
        for (int i = 0; i < n; i++) {
            int s = -1;
            ASSERT_EQ(tq->take(&s, out.get()), 0);
        }
        producer.join();
    };
    run(100);
    const uint64_t warm = tq->pool_allocations();
    EXPECT_LE(warm, 2u * 2u + 1u);
    run(20000);
    EXPECT_EQ(tq->pool_allocations(), warm);
}

}  // namespace

namespace {

// The object FIFO under the queues: order, peek in place, drain, and a pool
// that stops allocating once it holds as many blanks as were ever queued.
TEST(ObjFifo, MovesInOrderAndRecyclesBlanks) {
    std::unique_ptr<cv::ObjFifo> fifo = cv::ObjFifo::alloc_packets();
    ASSERT_TRUE(fifo);
    PacketPtr p = cv::make_packet();
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++) {
            ASSERT_GE(av_new_packet(p.get(), 4), 0);
            p->pts = i;
            ASSERT_EQ(fifo->write(p.get()), 0);
            EXPECT_EQ(p->data, nullptr);  // moved out of the caller's packet
        }
        EXPECT_EQ(fifo->can_read(), 4u);
        EXPECT_EQ(static_cast<AVPacket*>(fifo->peek(2))->pts, 2);
        EXPECT_EQ(fifo->peek(4), nullptr);
        static_cast<AVPacket*>(fifo->peek(0))->pts = 100;  // changed in place
        ASSERT_EQ(fifo->read(p.get()), 0);
        EXPECT_EQ(p->pts, 100);
        av_packet_unref(p.get());
        fifo->drain(2);
        ASSERT_EQ(fifo->read(p.get()), 0);
        EXPECT_EQ(p->pts, 3);
        av_packet_unref(p.get());
        EXPECT_EQ(fifo->read(p.get()), AVERROR(EAGAIN));
        EXPECT_EQ(fifo->objects_allocated(), 4u);
    }
}

TEST(SetThreadName, KeepsFifteenCharacters) {
    std::string name;
    std::thread t([&] {
        cv::set_thread_name("dmx%d:%s", 12, "averylongformatname");
        char buf[32] = {};
        prctl(PR_GET_NAME, buf);
        name = buf;
    });
    t.join();
    EXPECT_EQ(name, "dmx12:averylong");
}

}  // namespace

namespace {

// A thread that holds back the wake-up of a sleeping consumer must deliver it
// before it waits itself; here it waits for the very answer that consumer
// sends, so a wake-up kept across the wait would stall both forever.
TEST(StageQueueHeldWakeups, DeliveredBeforeTheHolderWaits) {
    StageQueuePtr to_consumer = make_queue(1, 2);
    StageQueuePtr answers = make_queue(1, 2);
    std::thread consumer([&] {
        PacketPtr p = cv::make_packet();
        int idx = -1;
        ASSERT_EQ(to_consumer->take(&idx, p.get()), 0);
        PacketPtr a = numbered(p->pts + 100);
        ASSERT_EQ(answers->put(0, a.get()), 0);
    });
    settle();  // the consumer sleeps in take
    std::atomic<int64_t> answer{-1};
    std::thread holder([&] {
        cv::hold_wakeups(true);
        PacketPtr p = numbered(7);
        ASSERT_EQ(to_consumer->put(0, p.get()), 0);  // one item of two: held back
        PacketPtr a = cv::make_packet();
        int idx = -1;
        if (answers->take(&idx, a.get()) == 0)  // waits: delivers first
            answer = a->pts;
        cv::hold_wakeups(false);
    });
    consumer.join();
    holder.join();
    EXPECT_EQ(answer.load(), 107);
}

// A consumer thread that takes one item and counts it.
std::thread take_one(StageQueue* tq, std::atomic<int>* taken) {
    return std::thread([tq, taken] {
        PacketPtr p = cv::make_packet();
        int idx = -1;
        if (tq->take(&idx, p.get()) == 0)
            (*taken)++;
    });
}

// Held back: a sleeping consumer stays asleep while the holder runs and the
// stream has room, and wakes once the stream is full or the holder delivers.
TEST(StageQueueHeldWakeups, ConsumerWakesWhenTheStreamIsFullOrOnDelivery) {
    for (bool fill : {true, false}) {
        SCOPED_TRACE(fill ? "stream filled" : "delivered");
        StageQueuePtr tq = make_queue(1, 2);
        std::atomic<int> taken{0};
        std::thread consumer = take_one(tq.get(), &taken);
        settle();
        cv::hold_wakeups(true);
        PacketPtr a = numbered(1);
        ASSERT_EQ(tq->put(0, a.get()), 0);
        settle();
        EXPECT_EQ(taken.load(), 0) << "woken although the wake-up was held back";
        if (fill) {
            PacketPtr b = numbered(2);
            ASSERT_EQ(tq->put(0, b.get()), 0);
        } else {
            cv::deliver_held_wakeups();
        }
        consumer.join();
        EXPECT_EQ(taken.load(), 1);
        cv::hold_wakeups(false);
    }
}

// Without holding turned on (any thread outside the pipeline), a put wakes
// the consumer at once.
TEST(StageQueueHeldWakeups, OtherThreadsWakeAtOnce) {
    StageQueuePtr tq = make_queue(1, 2);
    std::atomic<int> taken{0};
    std::thread consumer = take_one(tq.get(), &taken);
    settle();
    PacketPtr a = numbered(1);
    ASSERT_EQ(tq->put(0, a.get()), 0);
    consumer.join();
    EXPECT_EQ(taken.load(), 1);
}

}  // namespace
