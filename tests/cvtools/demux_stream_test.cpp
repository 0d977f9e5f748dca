// Input stream options on made media: video side data from the command line
// (display matrix, mastering display, content light), hardware choice, the
// input frame rate, subtitle canvas; and files with several streams, of
// which only the used ones are read and counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "cvtools/corvel_demux.h"
#include "demux_fixture.h"
#include "harness/harness.h"
#include "harness/test_media.h"

namespace {

using demuxtest::GlobalsGuard;
using demuxtest::InputRun;
using demuxtest::ThreadLog;

// Opens generated media with command-line style options through InputRun and checks what the
// demuxer made of them: the return code, the fields and side data of InputStream, the log text and
// the packets delivered. The media are made once per suite and reach the tests through static
// members, while the GlobalsGuard member is built anew for each test. Most tests stop after
// opening, since the options already show in the stream by then; the tests with two audio streams
// also run the reading thread and compare the packet counts with the manifest of the generated
// file.
class DemuxStreams : public ::testing::Test {
  protected:
    // Runs once per suite, and DemuxVideoOptions inherits it as a suite of its own, so the media
    // are requested again there under the same names and the static members are assigned anew.
    static void SetUpTestSuite() {
        auto v = th::make_test_media("video", "demux_streams_video.nut");
        auto s = th::make_test_media("mkv-subs", "demux_streams_subs.mkv");
        auto m = th::make_test_media("asf-multi", "demux_streams_multi.wma", {"--streams", "2"});
        // Leaves the function if any of the media could not be made, because the lines below
        // dereference all three results.
        ASSERT_TRUE(v && s && m);
        video_ = v->path;
        subs_ = s->path;
        multi_ = *m;
    }
    static std::string video_, subs_;
    // Kept whole rather than as a path, because its manifest supplies the expected packet count of
    // each stream.
    static th::TestMedia multi_;
    GlobalsGuard globals_;
};
std::string DemuxStreams::video_, DemuxStreams::subs_;
th::TestMedia DemuxStreams::multi_;

struct VideoCase {
    // Becomes the last part of the test name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> opts;
    int result;
    const char* message;  // logged (any level), or null
};

// googletest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class DemuxVideoOptions : public DemuxStreams, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(DemuxVideoOptions, ResultAndMessage) {
    const VideoCase& c = GetParam();
    // Set up before the input is opened, because the messages checked below are logged while the
    // options are handled.
    ThreadLog log;
    InputRun in;
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-i", video_});
    EXPECT_EQ(in.open(args), c.result) << log.text();
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// In L(a,b) the maximum comes first, so L(10,20) asks for a maximum of 10 below a minimum of 20
// and is refused. 65536 and 70000 are both too large for 16 bits. The two warpdrive cases use the
// same options because a case holds a single message and the failure logs two. A message does not
// imply failure: the cuvid and nosuchfmt cases log one and still open with 0.
INSTANTIATE_TEST_SUITE_P(
    Demux, DemuxVideoOptions,
    ::testing::Values(
        VideoCase{"mastering_ok",
                  {"-mastering_display", "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)"},
                  0,
                  nullptr},
        VideoCase{"mastering_short",
                  {"-mastering_display", "G(1,2)B(3,4)"},
                  AVERROR(EINVAL),
                  "Failed to parse mastering display option\n"},
        VideoCase{"mastering_min_above_max",
                  {"-mastering_display", "G(1,2)B(3,4)R(5,6)WP(7,8)L(10,20)"},
                  AVERROR(EINVAL),
                  "Failed to parse mastering display option\n"},
        VideoCase{"mastering_chroma_too_big",
                  {"-mastering_display", "G(65536,2)B(3,4)R(5,6)WP(7,8)L(20,10)"},
                  AVERROR(EINVAL),
                  "Failed to parse mastering display option\n"},
        VideoCase{"light_ok", {"-content_light", "1000,400"}, 0, nullptr},
        VideoCase{"light_too_big",
                  {"-content_light", "70000,400"},
                  AVERROR(EINVAL),
                  "Failed to parse content light option\n"},
        VideoCase{
            "light_one_value", {"-content_light", "1000"}, AVERROR(EINVAL), "Failed to parse content light option\n"},
        VideoCase{"bad_rate", {"-r", "fast"}, AVERROR(EINVAL), "Error parsing framerate fast.\n"},
        VideoCase{"unknown_hwaccel", {"-hwaccel", "warpdrive"}, AVERROR(EINVAL), "Unrecognized hwaccel: warpdrive.\n"},
        VideoCase{"hwaccel_list", {"-hwaccel", "warpdrive"}, AVERROR(EINVAL), "Supported hwaccels: "},
        VideoCase{"cuvid_default_format",
                  {"-hwaccel", "cuvid"},
                  0,
                  "WARNING: defaulting hwaccel_output_format to cuda for compatibility with old commandlines."},
        VideoCase{"bad_hwaccel_format",
                  {"-hwaccel", "cuda", "-hwaccel_output_format", "nosuchfmt"},
                  0,
                  "Unrecognised hwaccel output format: nosuchfmt"}),
    [](const ::testing::TestParamInfo<VideoCase>& i) { return std::string(i.param.name); });

TEST_F(DemuxStreams, CommandLineSideData) {
    InputRun in;
    ASSERT_EQ(in.open({"-display_rotation", "90", "-display_hflip", "-mastering_display",
                       "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)", "-content_light",
                       "1000,400", "-i", video_}),
              0);
    const InputStream* ist = in.file()->streams[0];
    EXPECT_EQ(ist->matrix_overridden, 1);
    EXPECT_EQ(ist->mastering_set, 1);
    EXPECT_EQ(ist->light_set, 1);

    size_t size = 0;
    const auto* m =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(ist->st, AV_PKT_DATA_DISPLAYMATRIX, &size));
    // Stops the test before the matrix is read through a null pointer; the size check that follows
    // does the same for a matrix shorter than nine entries.
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(size, 9 * sizeof(int32_t));
    // A rotation by -90 degrees, then flipped horizontally.
    int32_t want[9];
    // Sets the whole matrix, so it has to come before the flip, which only changes the signs of
    // entries already there.
    av_display_rotation_set(want, -90);
    av_display_matrix_flip(want, 1, 0);
    for (int i = 0; i < 9; i++) EXPECT_EQ(m[i], want[i]) << i;

    const auto* md = reinterpret_cast<const AVMasteringDisplayMetadata*>(
        av_stream_get_side_data(ist->st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size));
    ASSERT_NE(md, nullptr);
    // The text lists green, blue, red; the record red, green, blue.
    EXPECT_EQ(av_cmp_q(md->display_primaries[0][0], AVRational{34000, 50000}), 0);
    // First index is the colour, second is x or y: [1][1] is the y of green, the second number in
    // G(13250,34500). Chromaticities count in units of 1/50000, and av_cmp_q compares values, so a
    // reduced fraction would match as well.
    EXPECT_EQ(av_cmp_q(md->display_primaries[1][1], AVRational{34500, 50000}), 0);
    EXPECT_EQ(av_cmp_q(md->display_primaries[2][0], AVRational{7500, 50000}), 0);
    EXPECT_EQ(av_cmp_q(md->white_point[1], AVRational{16450, 50000}), 0);
    // Luminance counts in units of 1/10000: 10000000 gives a maximum of 1000 and 50 gives a
    // minimum of 0.005.
    EXPECT_EQ(av_cmp_q(md->max_luminance, AVRational{10000000, 10000}), 0);
    EXPECT_EQ(av_cmp_q(md->min_luminance, AVRational{50, 10000}), 0);
    EXPECT_TRUE(md->has_primaries && md->has_luminance);

    const auto* cl = reinterpret_cast<const AVContentLightMetadata*>(
        av_stream_get_side_data(ist->st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size));
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->MaxCLL, 1000u);
    EXPECT_EQ(cl->MaxFALL, 400u);
}

TEST_F(DemuxStreams, HardwareChoiceAndRate) {
    InputRun in;
    ASSERT_EQ(in.open({"-hwaccel", "nvdec", "-hwaccel_device", "gpu0", "-r", "30000/1001", "-i", video_}), 0);
    const InputStream* ist = in.file()->streams[0];
    // nvdec is the cuda device type.
    EXPECT_EQ(ist->setup.hwaccel_id, HWDEC_BY_TYPE);
    EXPECT_EQ(ist->setup.hwaccel_device_type, AV_HWDEVICE_TYPE_CUDA);
    EXPECT_STREQ(ist->setup.hwaccel_device, "gpu0");
    // Compared as a fraction, so the rate must be exactly 30000/1001 and not a rounded 29.97.
    EXPECT_EQ(av_cmp_q(ist->framerate, AVRational{30000, 1001}), 0);
    // ffv1 has no hardware decoder: the default one stays.
    ASSERT_NE(ist->dec, nullptr);
    EXPECT_STREQ(ist->dec->name, "ffv1");
}

TEST_F(DemuxStreams, SubtitleCanvas) {
    struct Case {
        const char* size;
        int result;
        // Looked at only when the result is 0; the failing case leaves them at zero.
        int w, h;
    };
    for (const Case& c :
         {Case{"320x240", 0, 320, 240}, Case{"hd720", 0, 1280, 720}, Case{"wide", AVERROR(EINVAL), 0, 0}}) {
        // A new log and input for each case, so that a message from an earlier pass cannot satisfy
        // a later check.
        ThreadLog log;
        InputRun in;
        EXPECT_EQ(in.open({"-canvas_size:s", c.size, "-fix_sub_duration", "-i", subs_}), c.result) << c.size;
        if (c.result < 0) {
            EXPECT_TRUE(log.contains(std::string("Invalid canvas size: ") + c.size + ".\n"));
            // After a failed open there is no stream to inspect.
            continue;
        }
        const InputStream* sub = in.file()->streams[1];
        // The canvas size ends up in the codec parameters of the subtitle stream; a size name
        // works like numbers, hd720 giving 1280x720.
        EXPECT_EQ(sub->par->width, c.w);
        EXPECT_EQ(sub->par->height, c.h);
        EXPECT_EQ(sub->fix_sub_duration, 1);
    }
}

// Only the stream that is used is read; the other one never delivers a
// packet and is missing from the statistics.
TEST_F(DemuxStreams, UnusedStreamIsNeverRead) {
    ThreadLog log(AV_LOG_VERBOSE);
    InputRun in;
    ASSERT_EQ(in.open({"-i", multi_.path}), 0);
    ASSERT_EQ(in.file()->nb_streams, 2);
    // Only stream 1 gets a consumer, which leaves stream 0 unused although the file holds both.
    ASSERT_EQ(in.run({1}), 0);
    EXPECT_EQ(static_cast<int64_t>(in.packets().size()), multi_.manifest.stream_num(1, "packets"));
    // Packets the probing buffered may still come out of the container for
    // the unused stream; they are dropped, never delivered.
    EXPECT_LE(in.file()->streams[0]->nb_packets, 1u);
    // The statistics are logged on closing, so the log checks below must come after this call and
    // the look at the stream's counter before it.
    close_input_file(&input_file_list[0]);
    EXPECT_TRUE(log.contains("  Input stream #0:1 (audio): ")) << log.text();
    EXPECT_FALSE(log.contains("  Input stream #0:0 ")) << log.text();
    // The total equals the packets of stream 1 alone, which shows that the unused stream adds
    // nothing to it.
    EXPECT_TRUE(log.contains("  Total: " + std::to_string(multi_.manifest.stream_num(1, "packets")) + " packets ("));
}

// One stream's consumer stops early: the thread says so once, keeps
// reading the other stream to the end and ends with success.
TEST_F(DemuxStreams, OneStreamsConsumersDone) {
    ThreadLog log(AV_LOG_VERBOSE);
    InputRun in;
    ASSERT_EQ(in.open({"-i", multi_.path}), 0);
    // Stream 0's consumer stops after 5 packets while stream 1's has no limit; the run must still
    // return 0.
    ASSERT_EQ(in.run({0, 1}, 5, 0), 0);
    EXPECT_EQ(in.packets(0).size(), 5u);
    EXPECT_EQ(static_cast<int64_t>(in.packets(1).size()), multi_.manifest.stream_num(1, "packets"));
    EXPECT_EQ(log.count("All consumers of this stream are done\n"), 1) << log.text();
    // This message is for the case where no consumer is left, which must not arise here because
    // stream 1 is read to its end.
    EXPECT_FALSE(log.contains("All consumers are done\n"));
    EXPECT_EQ(in.file()->streams[0]->finished, 1);
    // The flag marks a stream whose consumer left early, not one that reached the end of the file,
    // so it stays 0 here even after the run.
    EXPECT_EQ(in.file()->streams[1]->finished, 0);
}

}  // namespace
