// The frame metadata record (copy on write through references), the
// free-standing side-data list and the packet-to-frame metadata ring.
#include <cstring>

extern "C" {
#include <libavutil/display.h>
}

#include "cvtools/compat/dec_meta_ring.h"
#include "cvtools/compat/side_data_list.h"
#include "cvtools/corvel_dec_meta.h"
#include "dec_test_util.h"

namespace {

// Shows the three ways to reach a record: find returns null on an empty slot and leaves it empty,
// peek fills the slot with an initial record, and get returns one that may be written. The find
// check must come first, because the peek changes what it would return.
TEST(FrameMeta, EmptySlotGetsTheInitialRecord) {
    cv::FramePtr f = cv::make_frame();
    EXPECT_EQ(frame_meta_find(f.get()), nullptr);
    const FrameMeta* m = frame_meta_peek(f.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->decoded_index, UINT64_MAX);
    EXPECT_EQ(m->decoded_pts, AV_NOPTS_VALUE);
    EXPECT_EQ(m->filter_frame_rate.num, 0);
    EXPECT_EQ(m->filter_frame_rate.den, 0);
    // The time stamps start at the lowest value and not at 0, so an unset stamp differs from one
    // taken at time 0.
    for (int64_t s : m->latency_stamps) EXPECT_EQ(s, INT64_MIN);
    EXPECT_EQ(m->enc_params, nullptr);
    EXPECT_TRUE(m->side_data.empty());
    EXPECT_EQ(m->reinit_opts, nullptr);
    // The record stays: get on an unshared record changes it in place.
    EXPECT_EQ(frame_meta_get(f.get()), m);
}

// A written record is never seen by the other references.
TEST(FrameMeta, SharedRecordIsCopiedBeforeWriting) {
    // Fills one field of each kind (plain value, array element, owned parameters, side data,
    // dictionary), as the copy has to treat them differently.
    cv::FramePtr a = cv::make_frame();
    FrameMeta* m = frame_meta_get(a.get());
    ASSERT_NE(m, nullptr);
    m->decoded_pts = 42;
    m->bits_per_raw_sample = 10;
    m->latency_stamps[PROBE_DEMUX] = 7;
    m->enc_params.reset(avcodec_parameters_alloc());
    m->enc_params->codec_id = AV_CODEC_ID_PCM_S16LE;
    // Comes from the av_ allocator because freeing the codec parameters also frees the extradata.
    // The padding is what libavcodec demands behind such data.
    m->enc_params->extradata = static_cast<uint8_t*>(av_mallocz(4 + AV_INPUT_BUFFER_PADDING_SIZE));
    m->enc_params->extradata_size = 4;
    AVFrameSideData* sd = m->side_data.add_new(AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    ASSERT_NE(sd, nullptr);
    av_display_rotation_set(reinterpret_cast<int32_t*>(sd->data), 90);
    AVDictionary* d = nullptr;
    av_dict_set(&d, "b", "128k", 0);
    // Passes ownership of the dictionary to the record, so d is not freed here.
    m->reinit_opts.reset(d);

    // Shares the record by hand through a second reference on opaque_ref. Reading through peek
    // must not copy, hence the same pointer.
    cv::FramePtr b(av_frame_alloc());
    b->opaque_ref = av_buffer_ref(a->opaque_ref);
    EXPECT_EQ(frame_meta_peek(b.get()), m);

    // The record now has two holders, so get makes a copy, puts it in b and drops b's hold on the
    // original. That leaves a as the sole holder, which the last check of this test depends on.
    FrameMeta* w = frame_meta_get(b.get());
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w, m);
    EXPECT_EQ(w->decoded_pts, 42);
    EXPECT_EQ(w->bits_per_raw_sample, 10);
    EXPECT_EQ(w->latency_stamps[PROBE_DEMUX], 7);
    ASSERT_NE(w->enc_params, nullptr);
    // The parameters and their extradata must be separate allocations, because each record frees
    // its own.
    EXPECT_NE(w->enc_params.get(), m->enc_params.get());
    EXPECT_NE(w->enc_params->extradata, m->enc_params->extradata);
    EXPECT_EQ(w->enc_params->codec_id, AV_CODEC_ID_PCM_S16LE);
    ASSERT_EQ(w->side_data.size(), 1);
    EXPECT_EQ(w->side_data.get(AV_FRAME_DATA_DISPLAYMATRIX)->data, sd->data);  // payload shared
    ASSERT_NE(w->reinit_opts, nullptr);
    EXPECT_STREQ(av_dict_get(w->reinit_opts.get(), "b", nullptr, 0)->value, "128k");

    // Clearing the list drops only the copy's reference to the matrix, so the original still has
    // its entry and the payload stays alive.
    w->decoded_pts = 1;
    w->side_data.clear();
    EXPECT_EQ(m->decoded_pts, 42);
    EXPECT_EQ(m->side_data.size(), 1);
    // a is the only holder of its record again: written in place.
    EXPECT_EQ(frame_meta_get(a.get()), m);
}

// av_packet_ref takes a new reference on opaque_ref, so q starts out with the very record of p.
// The later get on q must then copy before the write, leaving 1234 in p.
TEST(FrameMeta, PacketReferencesCarryTheRecord) {
    cv::PacketPtr p = cv::make_packet();
    FrameMeta* m = packet_meta_get(p.get());
    ASSERT_NE(m, nullptr);
    m->demux_dts_us = 1234;
    cv::PacketPtr q = cv::make_packet();
    ASSERT_GE(av_packet_ref(q.get(), p.get()), 0);
    EXPECT_EQ(packet_meta_peek(q.get())->demux_dts_us, 1234);
    FrameMeta* w = packet_meta_get(q.get());
    w->demux_dts_us = 1;
    EXPECT_EQ(packet_meta_find(p.get())->demux_dts_us, 1234);
}

// ---- SideDataList ---------------------------------------------------------------

cv::BufferRefPtr bytes(const char* s) {
    // The extra byte keeps the terminating zero, which text_of needs to read the payload back as a
    // string.
    cv::BufferRefPtr b(av_buffer_alloc(strlen(s) + 1));
    memcpy(b->data, s, strlen(s) + 1);
    return b;
}
// Gives a missing entry a visible text, so a failed lookup shows up as a readable mismatch.
const char* text_of(const AVFrameSideData* sd) { return sd ? reinterpret_cast<const char*>(sd->data) : "(none)"; }

// Traces one type through the flags. Plain adds give one, two, and get returns the first. REPLACE
// overwrites an existing entry, so the size stays 2 with three in front. UNIQUE drops the entries
// of that type before adding, which leaves four alone.
TEST(SideDataList, AddFlags) {
    cv::SideDataList l;
    ASSERT_EQ(l.add(AV_FRAME_DATA_A53_CC, bytes("one")), 0);
    ASSERT_EQ(l.add(AV_FRAME_DATA_A53_CC, bytes("two")), 0);
    EXPECT_EQ(l.size(), 2);
    EXPECT_STREQ(text_of(l.get(AV_FRAME_DATA_A53_CC)), "one");
    ASSERT_EQ(l.add(AV_FRAME_DATA_A53_CC, bytes("three"), cv::SD_FLAG_REPLACE), 0);
    EXPECT_EQ(l.size(), 2);
    EXPECT_STREQ(text_of(l.get(AV_FRAME_DATA_A53_CC)), "three");
    ASSERT_EQ(l.add(AV_FRAME_DATA_A53_CC, bytes("four"), cv::SD_FLAG_UNIQUE), 0);
    EXPECT_EQ(l.size(), 1);
    EXPECT_STREQ(text_of(l.get(AV_FRAME_DATA_A53_CC)), "four");
    ASSERT_EQ(l.add(AV_FRAME_DATA_ICC_PROFILE, bytes("icc")), 0);
    l.remove(AV_FRAME_DATA_A53_CC);
    EXPECT_EQ(l.size(), 1);
    EXPECT_EQ(l.get(AV_FRAME_DATA_A53_CC), nullptr);

    // The source is read after the move on purpose: it must be left empty, or both lists would own
    // the same entries.
    cv::SideDataList moved = std::move(l);
    EXPECT_TRUE(l.empty());
    EXPECT_STREQ(text_of(moved.get(AV_FRAME_DATA_ICC_PROFILE)), "icc");
}

// The payload is a counted buffer and can be shared, but the metadata dictionary has no reference
// count, so each entry needs its own.
TEST(SideDataList, CloneSharesPayloadAndCopiesMetadata) {
    cv::FramePtr f = cv::make_frame();
    AVFrameSideData* sd = av_frame_new_side_data(f.get(), AV_FRAME_DATA_REPLAYGAIN, 8);
    ASSERT_NE(sd, nullptr);
    av_dict_set(&sd->metadata, "k", "v", 0);
    cv::SideDataList l;
    ASSERT_EQ(l.clone_from_frame(f.get()), 0);
    const AVFrameSideData* c = l.get(AV_FRAME_DATA_REPLAYGAIN);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, sd->data);
    EXPECT_NE(c->metadata, sd->metadata);
    EXPECT_STREQ(av_dict_get(c->metadata, "k", nullptr, 0)->value, "v");

    // Onto a frame: only the types it lacks, when asked.
    cv::FramePtr g = cv::make_frame();
    // The frame already has an entry of this type with 4 bytes, while the one in the list has 8.
    // With true the frame's entry stays and nothing is added; with false the list's entry is
    // appended, making two of the same type.
    ASSERT_NE(av_frame_new_side_data(g.get(), AV_FRAME_DATA_REPLAYGAIN, 4), nullptr);
    ASSERT_EQ(l.copy_to_frame(g.get(), true), 0);
    EXPECT_EQ(g->nb_side_data, 1);
    EXPECT_EQ(g->side_data[0]->size, 4u);
    ASSERT_EQ(l.copy_to_frame(g.get(), false), 0);
    EXPECT_EQ(g->nb_side_data, 2);
}

// Goes from stream to list, from list to stream and from stream to stream. The streams belong to
// fmt and are freed with it.
TEST(SideDataList, StreamSideDataConversions) {
    cv::OutputFormatContextPtr fmt(avformat_alloc_context());
    AVStream* st = avformat_new_stream(fmt.get(), nullptr);
    uint8_t* m = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    ASSERT_NE(m, nullptr);
    av_display_rotation_set(reinterpret_cast<int32_t*>(m), -90);
    // No frame form: skipped.
    ASSERT_NE(av_stream_new_side_data(st, AV_PKT_DATA_CPB_PROPERTIES, 4), nullptr);

    cv::SideDataList l;
    ASSERT_EQ(cv::stream_sd_to_list(st->side_data, st->nb_side_data, &l), 0);
    ASSERT_EQ(l.size(), 1);
    const AVFrameSideData* sd = l.get(AV_FRAME_DATA_DISPLAYMATRIX);
    ASSERT_NE(sd, nullptr);
    // Stream side data is plain memory without a reference count, so the list must hold a copy and
    // not a pointer into the stream.
    EXPECT_NE(sd->data, m);
    EXPECT_EQ(memcmp(sd->data, m, 9 * sizeof(int32_t)), 0);

    AVStream* out = avformat_new_stream(fmt.get(), nullptr);
    ASSERT_EQ(cv::list_to_stream(l, out), 0);
    ASSERT_EQ(out->nb_side_data, 1);
    EXPECT_EQ(out->side_data[0].type, AV_PKT_DATA_DISPLAYMATRIX);
    AVStream* copy = avformat_new_stream(fmt.get(), nullptr);
    // A copy between streams needs no frame form, so the entry that the list skipped is kept here
    // and the count is 2 instead of 1.
    ASSERT_EQ(cv::stream_sd_copy(st, copy), 0);
    EXPECT_EQ(copy->nb_side_data, 2);
}

// ---- DecMetaRing ------------------------------------------------------------------

TEST(DecMetaRing, FramesFindTheirPacketsRecordUntilTheRingWraps) {
    // Needs no codec: the context serves only to receive the number that before_send writes to
    // reordered_opaque.
    cv::CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    cv::DecMetaRing ring;
    std::vector<int64_t> seq;
    cv::PacketPtr p = cv::make_packet();
    // Sends one packet more than the ring has slots, so the last one, stamped 100 + kSize,
    // overwrites the first, stamped 100.
    for (int i = 0; i < cv::DecMetaRing::kSize + 1; i++) {
        packet_meta_get(p.get())->demux_dts_us = 100 + i;
        ASSERT_EQ(ring.before_send(ctx.get(), p.get()), 0);
        // Keeps the number for later, since the next before_send replaces it in the context.
        seq.push_back(ctx->reordered_opaque);
        // Leaves the packet blank, so the next round starts from a record of its own.
        av_packet_unref(p.get());
    }
    cv::FramePtr f = cv::make_frame();
    // Out of order, as reordered video gives them.
    for (int i : {5, 3, cv::DecMetaRing::kSize}) {
        // Plays the part of the decoder, which copies the packet's number to the frame it gives
        // out.
        f->reordered_opaque = seq[i];
        ASSERT_EQ(ring.attach(f.get()), 0);
        ASSERT_NE(frame_meta_find(f.get()), nullptr);
        EXPECT_EQ(frame_meta_find(f.get())->demux_dts_us, 100 + i);
        // Clears the record just attached. Without this the null check after the loop could find a
        // leftover.
        av_frame_unref(f.get());
    }
    // The first number was overwritten by the last: no record.
    f->reordered_opaque = seq[0];
    // A number whose record is gone is not an error: attach returns 0 and leaves the frame without
    // one.
    ASSERT_EQ(ring.attach(f.get()), 0);
    EXPECT_EQ(frame_meta_find(f.get()), nullptr);
    // Number 5 was found before, so the null that follows can only come from the clearing.
    ring.clear();
    f->reordered_opaque = seq[5];
    ASSERT_EQ(ring.attach(f.get()), 0);
    EXPECT_EQ(frame_meta_find(f.get()), nullptr);
}

}  // namespace
