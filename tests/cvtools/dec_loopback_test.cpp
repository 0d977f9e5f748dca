// Loopback decoders (-dec): creation from an output stream's encoder, the
// written errors, and decoding an encoder's packets, opened from the
// parameters its first packet carries.
#include <cstring>

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_run_state.h"
#include "dec_test_util.h"
#include "harness/harness.h"

using dectest::StreamPackets;

namespace {

// Stands in for an encoder: puts the packets of a file (the first carrying
// the codec parameters, as an encoder feeding a loopback decoder does),
// then takes its input to the end.
struct PacketEncoder {
    // Kept as the first member, which is what av_log requires of a struct that serves as a logging
    // context.
    const AVClass* cls = &schedtest::test_node_class;
    cv::Scheduler* sch = nullptr;
    unsigned idx = 0;
    const StreamPackets* sp = nullptr;
    // Cleared by the test that sends a first packet without parameters.
    bool attach_params = true;
};

// Puts its whole packet list before it takes a single frame. What it puts does not depend on its
// input; the frames are only drained. A failure is returned as the result of the task.
int packet_encoder_task(void* arg) {
    auto* c = static_cast<PacketEncoder*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    bool first = true;
    for (const cv::PacketPtr& src : c->sp->packets) {
        // Takes a new reference, so the packets in sp stay intact for the caller. av_packet_ref
        // overwrites the destination without releasing it, and the loop has no unref of its own,
        // so it relies on encoder_put leaving pkt blank.
        if (av_packet_ref(pkt.get(), src.get()) < 0)
            return AVERROR(ENOMEM);
        if (first && c->attach_params) {
            // The get call yields a record that may be written: if src carries one too, it is
            // copied first and src does not gain the parameters.
            FrameMeta* fm = packet_meta_get(pkt.get());
            fm->enc_params.reset(avcodec_parameters_alloc());
            if (avcodec_parameters_copy(fm->enc_params.get(), c->sp->par.get()) < 0)
                return AVERROR(ENOMEM);
        }
        first = false;
        const int ret = cv::encoder_put(c->sch, c->idx, pkt.get());
        if (ret < 0)
            return ret;
    }
    // A negative result from encoder_take is the normal way out of this loop, so the task still
    // reports success.
    cv::FramePtr f = cv::make_frame();
    while (cv::encoder_take(c->sch, c->idx, f.get()) >= 0) av_frame_unref(f.get());
    return 0;
}

// One output file with an audio stream whose encoder is the test node, and
// the lists the loopback creator reads; everything restored afterwards.
class LoopbackRig {
  public:
    // Points the global output file list at arrays inside this object. Only one rig may therefore
    // exist at a time, and the globals must be reset before it goes away.
    LoopbackRig() {
        of_.index = 0;
        ost_.type = AVMEDIA_TYPE_AUDIO;
        ost_.owner_file = &of_;
        streams_[0] = &ost_;
        of_.streams = streams_;
        of_.nb_streams = 1;
        files_[0] = &of_;
        output_file_list = files_;
        nb_output_files = 1;
        capture_.sch = pl_.sch();
        penc_.sch = pl_.sch();
        group_.codec_opts = nullptr;
    }
    // Frees the decoders first, then the list that holds them. The count must return to 0 because
    // run() and the tests look for their decoder at index 0, and the file list must not keep
    // pointing into a destroyed rig.
    ~LoopbackRig() {
        for (int i = 0; i < nb_loopback_decoders; i++) decoder_free(&loopback_decoders[i]);
        av_freep(&loopback_decoders);
        nb_loopback_decoders = 0;
        output_file_list = nullptr;
        nb_output_files = 0;
        ost_.encoder = nullptr;
        av_dict_free(&group_.codec_opts);
    }

    // The test encoder, fed by a test demuxer and decoder.
    void add_encoder(const StreamPackets* sp, bool attach_params = true) {
        // This chain exists only to give the encoder node an input. The packets that reach the
        // loopback decoder come from sp.
        schedtest::DemuxCtx& d = pl_.add_demux(1, 1);
        schedtest::DecCtx& dec = pl_.add_dec(cv::node_demux_stream(d.idx, 0));
        penc_.sp = sp;
        penc_.attach_params = attach_params;
        const int idx = cv::register_encoder(pl_.sch(), packet_encoder_task, &penc_, nullptr);
        ASSERT_GE(idx, 0);
        // The task reads idx through the pointer registered above, so setting it after
        // registration is early enough as long as run() has not been called.
        penc_.idx = static_cast<unsigned>(idx);
        ASSERT_EQ(cv::link(pl_.sch(), cv::node_decoder(dec.idx), cv::node_encoder(penc_.idx)), 0);
        // Without this call ost_.encoder stays null, which is the state behind the "has no
        // encoder" row in CreationErrors.
        enc_.sch_idx = penc_.idx;
        ost_.encoder = &enc_;
    }

    // Runs -dec <arg> with an optional -c value.
    int create(const char* arg, const char* codec = nullptr) {
        // Owns the options for the length of this call. The entry built below is allocated with
        // av_mallocz and av_strdup and not freed here; its cleanup is left to the owner.
        FileOptionsOwner o(&group_);
        if (codec) {
            o->codec.opt = static_cast<SpecValue*>(av_mallocz(sizeof(SpecValue)));
            o->codec.nb_opt = 1;
            o->codec.type = OPT_TYPE_STRING;
            o->codec.opt[0].specifier = av_strdup("");
            o->codec.opt[0].u.str = av_strdup(codec);
        }
        return decoder_create_loopback(o.get(), arg, pl_.sch());
    }

    // Links loopback decoder 0 to the capture node and runs.
    int run() {
        // Needs a successful create() beforehand, otherwise the list has no entry 0 to read.
        Decoder* dp = loopback_decoders[0];
        cv::NodeRef src;
        EXPECT_EQ(decoder_request_view(dp, nullptr, &src), 0);
        // The capture node is registered as an encoder because that is the kind of node that takes
        // decoded frames. It then needs a place for its output too, hence the mux stream linked
        // below.
        int ret = cv::register_encoder(pl_.sch(), dectest::capture_task, &capture_, nullptr);
        EXPECT_GE(ret, 0);
        capture_.idx = static_cast<unsigned>(ret);
        EXPECT_EQ(cv::link(pl_.sch(), src, cv::node_encoder(capture_.idx)), 0);
        schedtest::MuxCtx& mux = pl_.add_mux(1);
        EXPECT_EQ(cv::link(pl_.sch(), cv::node_encoder(capture_.idx), cv::node_mux_stream(mux.idx, 0)), 0);
        pl_.all_ready();
        // Hands back the pipeline's result, so a test can compare it with the exact error a
        // decoder task ended with.
        return pl_.run();
    }

    dectest::Capture& capture() { return capture_; }
    // Public so that a test can put codec options in before create(), which passes the group on.
    // The destructor frees the dictionary.
    ArgGroup group_{};

  private:
    schedtest::Pipeline pl_;
    OutputFile of_;
    OutputStream ost_;
    Encoder enc_;
    OutputStream* streams_[1] = {};
    OutputFile* files_[1] = {};
    PacketEncoder penc_;
    dectest::Capture capture_;
};

// One second of audio is enough for the comparison and keeps the repeated calls in CreationErrors
// short.
StreamPackets wma() {
    const std::string path = th::make_media("dec_wmav2_short.wma", {"--codec", "wmav2", "--duration", "1"});
    return dectest::read_stream(path);
}

// Decodes the same packets twice, once plainly and once through the encoder node and the loopback
// decoder, and expects identical frames.
TEST(LoopbackDecoder, DecodesTheEncodersPacketsLikeTheDirectPath) {
    StreamPackets sp = wma();
    ASSERT_FALSE(sp.packets.empty());
    const std::vector<dectest::PlainFrame> plain = dectest::plain_decode(sp);

    LoopbackRig rig;
    rig.add_encoder(&sp);
    ASSERT_EQ(rig.create("0:0"), 0);
    ASSERT_EQ(nb_loopback_decoders, 1);
    Decoder* dp = loopback_decoders[0];
    EXPECT_EQ(dp->index, 0);
    EXPECT_EQ(dp->type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(dp->dec_ctx, nullptr);  // opened by the first packet
    ASSERT_EQ(rig.run(), 0);

    // The codec name was never given to create(). It comes from the parameters on the first
    // packet, so it can only be checked after the run.
    EXPECT_STREQ(dp->log_name, "dec:wmav2");
    const auto& frames = rig.capture().frames;
    ASSERT_EQ(frames.size(), plain.size());
    for (size_t i = 0; i < frames.size(); i++) {
        const AVFrame* f = frames[i].get();
        const AVFrame* p = plain[i].frame.get();
        // Must hold before the memcmp, which would otherwise read past the shorter buffer. The
        // samples are planar floats, so each channel has its own plane of nb_samples * 4 bytes;
        // 2048 samples make 8192 bytes.
        ASSERT_EQ(f->nb_samples, p->nb_samples) << i;
        for (int c = 0; c < f->ch_layout.nb_channels; c++)
            EXPECT_EQ(memcmp(f->extended_data[c], p->extended_data[c], f->nb_samples * sizeof(float)), 0) << i;
    }
}

// With an empty packet list the encoder task skips its put loop and goes straight to draining. The
// decoder then meets the end of its input without ever having had parameters to open with.
TEST(LoopbackDecoder, ThatNeverGetsAPacketFails) {
    StreamPackets empty;
    empty.par.reset(avcodec_parameters_alloc());
    LoopbackRig rig;
    rig.add_encoder(&empty);
    ASSERT_EQ(rig.create("0:0"), 0);
    schedtest::LogCapture log;
    EXPECT_EQ(rig.run(), AVERROR(EINVAL));
    EXPECT_NE(log.str().find("Cannot initialize a standalone decoder\n"), std::string::npos);
}

// The packets themselves are valid here; only the parameters are left off. The result differs from
// the EINVAL of the test above, so the two situations can be told apart.
TEST(LoopbackDecoder, FirstPacketWithoutParametersIsABug) {
    StreamPackets sp = wma();
    LoopbackRig rig;
    rig.add_encoder(&sp, false);
    ASSERT_EQ(rig.create("0:0"), 0);
    EXPECT_EQ(rig.run(), AVERROR_BUG);
}

TEST(LoopbackDecoder, CreationErrors) {
    struct Row {
        const char* arg;
        const char* codec;
        bool with_encoder;
        int result;
        const char* message;
    };
    // A missing stream index is reported as -1, as the row "0" shows. The row "0x0/0x0" pins down
    // that hexadecimal numbers and a separator other than a colon are accepted.
    const Row rows[] = {
        {"1:0", nullptr, true, AVERROR(EINVAL), "Invalid output file index '1' in 1:0\n"},
        {"-1:0", nullptr, true, AVERROR(EINVAL), "Invalid output file index '-1' in -1:0\n"},
        {"0:1", nullptr, true, AVERROR(EINVAL), "Invalid output stream index '1' in 0:1\n"},
        {"0", nullptr, true, AVERROR(EINVAL), "Invalid output stream index '-1' in 0\n"},
        {"0x0/0x0", nullptr, true, 0, nullptr},
        {"0:0", nullptr, false, AVERROR(EINVAL), "Output stream 0:0 has no encoder\n"},
        {"0:0", "no_such_codec", true, AVERROR_DECODER_NOT_FOUND, "No such decoder: no_such_codec\n"},
        {"0:0", "wmav2", true, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.arg);
        // Declared before the rig, which keeps a pointer to it, so it is destroyed after the rig.
        // A new rig for each row also empties the decoder list, without which the count of 1 below
        // would fail from the second row on.
        StreamPackets sp = wma();
        LoopbackRig rig;
        if (r.with_encoder)
            rig.add_encoder(&sp);
        schedtest::LogCapture log;
        EXPECT_EQ(rig.create(r.arg, r.codec), r.result);
        if (r.message) {
            EXPECT_NE(log.str().find(r.message), std::string::npos) << log.str();
        }
        // The decoder is in the list either way; the entry point frees it.
        EXPECT_EQ(nb_loopback_decoders, 1);
    }
}

TEST(LoopbackDecoder, ManualViewSelectionWarnsAndExcludesSpecifiers) {
    LoopbackRig rig;
    StreamPackets sp = wma();
    rig.add_encoder(&sp);
    // Has to be set before create(), as the warning is expected during creation.
    av_dict_set(&rig.group_.codec_opts, "view_ids", "0", 0);
    schedtest::LogCapture log;
    ASSERT_EQ(rig.create("0:0"), 0);
    EXPECT_NE(log.str().find("Manually selecting views with -view_ids is not recommended"), std::string::npos);
    Decoder* dp = loopback_decoders[0];
    // Once views are chosen by option, even a plain index 0 is refused, while a request without a
    // selector still succeeds.
    const ViewSelector vs{VIEW_SELECTOR_IDX, 0};
    cv::NodeRef ref;
    EXPECT_EQ(decoder_request_view(dp, &vs, &ref), AVERROR(EINVAL));
    EXPECT_EQ(decoder_request_view(dp, nullptr, &ref), 0);
    char* name = nullptr;
    // Allocates the name for the caller, who must free it.
    EXPECT_EQ(decoder_attach_filter_input(dp, &name, nullptr, &ref), 0);
    EXPECT_STREQ(name, "dec0");
    av_free(name);
}

}  // namespace
