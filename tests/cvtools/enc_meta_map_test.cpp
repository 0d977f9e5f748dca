// The encoder's map from frames to packets: each packet gets the record of
// the frame it was made from, across reordering, priming and dropped frames.
#include <gtest/gtest.h>

#include <vector>

#include "cvtools/compat/enc_meta_map.h"
#include "cvtools/corvel_dec_meta.h"

namespace {

// A frame with pts p whose record says decoded_index = p.
cv::FramePtr frame_at(int64_t pts, int64_t duration = 1) {
    cv::FramePtr f = cv::make_frame();
    f->pts = pts;
    f->pkt_duration = duration;
    frame_meta_get(f.get())->decoded_index = static_cast<uint64_t>(pts);
    return f;
}

// The decoded_index the packet ends up with (-1: no record) and its
// matched duration.
std::pair<int64_t, int64_t> packet_for(cv::EncMetaMap* map, int64_t pts, int64_t dts) {
    cv::PacketPtr p = cv::make_packet();
    p->pts = pts;
    p->dts = dts;
    int64_t duration = -1;
    EXPECT_GE(map->attach(p.get(), &duration), 0);
    const FrameMeta* fm = packet_meta_find(p.get());
    return {fm ? static_cast<int64_t>(fm->decoded_index) : -1, duration};
}

}  // namespace

TEST(EncMetaMap, PacketsFindTheirFrames) {
    struct Pkt {
        int64_t pts, dts;
        int64_t expect_frame;  // -1: none
    };
    struct Case {
        const char* name;
        std::vector<int64_t> frames;
        std::vector<Pkt> packets;
        size_t left;  // records still pending afterwards
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 0},
        // I P B B: packets in decoding order carry their own frame's record.
        {"reordered", {0, 1, 2, 3}, {{0, -1, 0}, {3, 0, 3}, {1, 1, 1}, {2, 2, 2}}, 0},
        // An audio encoder with priming: packets start before the frames.
        {"priming", {0, 1024, 2048}, {{-1024, -1024, -1}, {0, 0, 0}, {1024, 1024, 1024}, {2048, 2048, 2048}}, 0},
        // Packets between frames take the newest earlier frame; older ones go.
        {"shifted", {0, 100, 200, 300}, {{150, 150, 100}, {250, 250, 200}}, 1},
        // A frame the encoder dropped is released once the dts passes it.
        {"dropped", {0, 1, 2, 3}, {{0, 0, 0}, {2, 2, 2}, {3, 3, 3}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::EncMetaMap map;
        for (int64_t pts : c.frames) ASSERT_EQ(map.push(frame_at(pts).get()), 0);
        for (const Pkt& p : c.packets) EXPECT_EQ(packet_for(&map, p.pts, p.dts).first, p.expect_frame) << p.pts;
        EXPECT_EQ(map.pending(), c.left);
    }
}

TEST(EncMetaMap, GrowsPastItsFirstRingAndKeepsOrder) {
    cv::EncMetaMap map;
    // A long encoder delay: 100 frames before the first packet.
    for (int64_t i = 0; i < 100; i++) ASSERT_EQ(map.push(frame_at(i, 7).get()), 0);
    EXPECT_EQ(map.pending(), 100u);
    for (int64_t i = 0; i < 100; i++) {
        auto [idx, dur] = packet_for(&map, i, i);
        EXPECT_EQ(idx, i);
        EXPECT_EQ(dur, 7);
        // Interleave new frames so the ring wraps.
        ASSERT_EQ(map.push(frame_at(100 + i, 7).get()), 0);
    }
    EXPECT_EQ(map.pending(), 100u);
    map.clear();
    EXPECT_EQ(map.pending(), 0u);
    EXPECT_EQ(packet_for(&map, 150, 150).first, -1);
}

TEST(EncMetaMap, FramesWithoutRecordOrPtsAreHarmless) {
    cv::EncMetaMap map;
    cv::FramePtr bare = cv::make_frame();
    bare->pts = 5;
    bare->pkt_duration = 3;
    ASSERT_EQ(map.push(bare.get()), 0);
    cv::FramePtr no_pts = frame_at(6);
    no_pts->pts = AV_NOPTS_VALUE;
    ASSERT_EQ(map.push(no_pts.get()), 0);
    EXPECT_EQ(map.pending(), 1u);
    auto [idx, dur] = packet_for(&map, 5, 5);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(dur, 3);
}
