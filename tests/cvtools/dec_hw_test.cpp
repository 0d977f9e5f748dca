// Hardware device choice when a decoder opens. This machine has no devices:
// creation fails, and registered test devices (allocated, never
// initialised) stand in for existing ones.
#include "cvtools/corvel_hw.h"
#include "dec_test_util.h"

using dectest::DecoderRig;
using dectest::StreamPackets;

namespace {

// Describes a stream by its parameters alone. The packet list stays empty, because the cases below
// look only at what creating the decoder does and never decode.
StreamPackets video_stream(enum AVCodecID id) {
    StreamPackets sp;
    sp.par.reset(avcodec_parameters_alloc());
    sp.par->codec_type = AVMEDIA_TYPE_VIDEO;
    sp.par->codec_id = id;
    sp.par->format = AV_PIX_FMT_YUV420P;
    sp.par->width = 16;
    sp.par->height = 16;
    sp.tb = AVRational{1, 90000};
    return sp;
}

// One row of the table. The fields from codec to device are inputs, and those from fails on are
// expectations. When fails is true, attached and hwaccel_id_after are not checked, so their values
// in such a row carry no meaning.
struct HwCase {
    const char* name;
    enum AVCodecID codec;
    const char* registered;  // a test device of type vaapi under this name, or null
    int hwaccel_id;
    enum AVHWDeviceType type;
    const char* device;
    bool fails;
    bool attached;
    int hwaccel_id_after;
    const char* log;  // expected in the log, or null
};

class HwSetup : public ::testing::TestWithParam<HwCase> {
  protected:
    // Runs after each case, even when an ASSERT returned early, so a card registered by one case
    // cannot turn up in a later one that expects to find no device.
    void TearDown() override { hw_device_release_all(); }
};

TEST_P(HwSetup, DeviceChoice) {
    const HwCase& c = GetParam();
    if (c.registered) {
        // The reference is not released here. Once it is registered, the release in TearDown is
        // the only cleanup the test does.
        AVBufferRef* ref = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
        ASSERT_NE(ref, nullptr);
        ASSERT_GE(hw_device_register_for_test(c.registered, AV_HWDEVICE_TYPE_VAAPI, ref), 0);
    }
    StreamPackets sp = video_stream(c.codec);
    DecoderSetup setup;
    setup.hwaccel_id = c.hwaccel_id;
    setup.hwaccel_device_type = c.type;
    setup.hwaccel_device = c.device;
    // Has to exist before create(), since the messages under test are logged while the decoder is
    // being set up.
    schedtest::LogCapture log;
    DecoderRig rig;
    const int ret = rig.create(sp, setup);
    // Any negative code will do. The general message is checked here and the specific reason
    // further down through c.log.
    if (c.fails) {
        EXPECT_LT(ret, 0);
        EXPECT_NE(log.str().find("Hardware device setup failed for decoder"), std::string::npos) << log.str();
    } else {
        ASSERT_EQ(ret, 0) << log.str();
        EXPECT_EQ(rig.dec()->dec_ctx->hw_device_ctx != nullptr, c.attached);
        if (c.attached) {
            EXPECT_EQ(rig.dec()->dec_ctx->extra_hw_frames, 2);
        }
        // The choice can change during setup: AutoWithoutDevice goes in as HWDEC_AUTO and comes
        // out as HWDEC_NONE, while AutoWithoutConfigurations keeps HWDEC_AUTO although no device
        // is attached.
        EXPECT_EQ(rig.dec()->hwaccel_id, c.hwaccel_id_after);
    }
    // A null log means the text is not checked, not that nothing may be logged.
    if (c.log) {
        EXPECT_NE(log.str().find(c.log), std::string::npos) << log.str();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, HwSetup,
    ::testing::Values(
        HwCase{"ByTypeWithoutDevice", AV_CODEC_ID_H264, nullptr, HWDEC_BY_TYPE, AV_HWDEVICE_TYPE_VAAPI, nullptr, true,
               false, HWDEC_BY_TYPE, "No device available for decoder: device type vaapi needed for codec h264.\n"},
        HwCase{"AutoWithoutDevice", AV_CODEC_ID_H264, nullptr, HWDEC_AUTO, AV_HWDEVICE_TYPE_NONE, nullptr, false, false,
               HWDEC_NONE, "Auto hwaccel disabled: no device found.\n"},
        // A decoder without hardware configurations stays in software quietly.
        HwCase{"AutoWithoutConfigurations", AV_CODEC_ID_RAWVIDEO, nullptr, HWDEC_AUTO, AV_HWDEVICE_TYPE_NONE, nullptr,
               false, false, HWDEC_AUTO, nullptr},
        HwCase{"AutoTakesAnExistingDevice", AV_CODEC_ID_H264, "card", HWDEC_AUTO, AV_HWDEVICE_TYPE_NONE, nullptr, false,
               true, HWDEC_AUTO, "Using auto hwaccel type vaapi with existing device card.\n"},
        HwCase{"NamedDeviceOfTheType", AV_CODEC_ID_H264, "card", HWDEC_BY_TYPE, AV_HWDEVICE_TYPE_VAAPI, "card", false,
               true, HWDEC_BY_TYPE, nullptr},
        HwCase{"NamedDeviceOfAnotherType", AV_CODEC_ID_H264, "card", HWDEC_BY_TYPE, AV_HWDEVICE_TYPE_CUDA, "card", true,
               false, HWDEC_BY_TYPE,
               "Invalid hwaccel device specified for decoder: device card of type vaapi is not usable with hwaccel "
               "cuda.\n"},
        HwCase{"ByTypeTakesTheOnlyDevice", AV_CODEC_ID_H264, "card", HWDEC_BY_TYPE, AV_HWDEVICE_TYPE_VAAPI, nullptr,
               false, true, HWDEC_BY_TYPE, nullptr},
        // An unknown name without a hardware choice: software.
        HwCase{"UnknownNameWithoutChoice", AV_CODEC_ID_H264, nullptr, HWDEC_NONE, AV_HWDEVICE_TYPE_NONE, "nothing",
               false, false, HWDEC_NONE, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
