// Opening input files: the option checks and their messages, positioning
// (-ss, -sseof, -itsoffset), the stream options and input_stream_use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_demux_internal.h"
#include "demux_fixture.h"
#include "cvtools/corvel_opt_handlers.h"
#include "harness/harness.h"
#include "harness/test_media.h"

namespace {

using demuxtest::GlobalsGuard;
using demuxtest::InputRun;
using demuxtest::ThreadLog;

// A 3 s stereo file and a 30 s mono one, made once.
class DemuxOpen : public ::testing::Test {
  protected:
    // googletest calls this once per suite, so it runs for DemuxOpen and again for the derived
    // DemuxOptionChecks. The paths are static because each test gets a new fixture object.
    static void SetUpTestSuite() {
        short_file_ = th::make_media("demux_open_3s.wma", {"--duration", "3", "--tag", "title=three"});
        long_file_ = th::make_media("demux_open_30s.wma", {"--duration", "30", "--channels", "1"});
        ASSERT_FALSE(short_file_.empty());
        ASSERT_FALSE(long_file_.empty());
    }
    static std::string short_file_, long_file_;
    GlobalsGuard globals_;
};
std::string DemuxOpen::short_file_, DemuxOpen::long_file_;

// One row of the table below. A successful open() returns 0 and a failing one a negative code, so
// 1 is free to mean that any success will do.
struct OptionCase {
    const char* name;
    std::vector<std::string> opts;  // input options before -i
    int result;                     // expected result of the opening (1: any success)
    int level;                      // level of the message
    const char* message;
};

// googletest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class DemuxOptionChecks : public DemuxOpen, public ::testing::WithParamInterface<OptionCase> {};

// Opens the short file with the options of one row, then checks the return value and the message.
// Rows that expect a warning must still open, while rows that expect an error must return exactly
// the given code.
TEST_P(DemuxOptionChecks, ResultAndMessage) {
    const OptionCase& c = GetParam();
    ThreadLog log;
    InputRun in;
    std::vector<std::string> args = c.opts;
    args.push_back("-i");
    args.push_back(short_file_);
    const int ret = in.open(args);
    if (c.result == 1)
        EXPECT_GE(ret, 0) << log.text();
    else
        EXPECT_EQ(ret, c.result) << log.text();
    // level_of gives -100 when no line contains the text, so this one comparison checks both that
    // the message was logged and that its level is right. The text may be just a part of the line,
    // as in the bad_bsf row.
    EXPECT_EQ(log.level_of(c.message), c.level) << log.text();
}

const int kEinval = AVERROR(EINVAL);

// Several rows depend on the short file being 3 s long and stereo: -sseof -10 points to 7 s before
// its start, and a mono layout contradicts its 2 channels. The equal -ss 5 and -to 5 check the
// boundary, where a length of zero is already refused. The row name becomes part of the test name,
// so it must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Demux, DemuxOptionChecks,
    ::testing::Values(
        OptionCase{
            "t_and_to", {"-t", "1", "-to", "2"}, 1, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n"},
        OptionCase{"to_not_after_ss",
                   {"-ss", "5", "-to", "5"},
                   kEinval,
                   AV_LOG_ERROR,
                   "-to value smaller than -ss; aborting.\n"},
        OptionCase{"negative_t", {"-t", "-1"}, kEinval, AV_LOG_ERROR, "-t value must be non-negative; aborting.\n"},
        OptionCase{
            "unknown_format", {"-f", "nosuchformat"}, kEinval, AV_LOG_FATAL, "Unknown input format: 'nosuchformat'\n"},
        OptionCase{
            "positive_sseof", {"-sseof", "1"}, kEinval, AV_LOG_ERROR, "-sseof value must be negative; aborting\n"},
        OptionCase{"sseof_before_start",
                   {"-sseof", "-10"},
                   1,
                   AV_LOG_WARNING,
                   "-sseof value seeks to before start of file; ignored\n"},
        OptionCase{"ss_and_sseof",
                   {"-ss", "1", "-sseof", "-1"},
                   1,
                   AV_LOG_WARNING,
                   "Cannot use -ss and -sseof both, using -ss\n"},
        OptionCase{"negative_readrate",
                   {"-readrate", "-1"},
                   kEinval,
                   AV_LOG_ERROR,
                   "Option -readrate is -1.000; it must be non-negative.\n"},
        OptionCase{"re_and_readrate",
                   {"-re", "-readrate", "2"},
                   1,
                   AV_LOG_WARNING,
                   "Both -readrate and -re set. Using -readrate 2.000.\n"},
        OptionCase{"burst_without_rate",
                   {"-readrate_initial_burst", "1"},
                   1,
                   AV_LOG_WARNING,
                   "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n"},
        OptionCase{"catchup_without_rate",
                   {"-readrate_catchup", "2"},
                   1,
                   AV_LOG_WARNING,
                   "Option -readrate_catchup ignored since neither -readrate nor -re were given\n"},
        OptionCase{"catchup_below_rate",
                   {"-readrate", "2", "-readrate_catchup", "1"},
                   kEinval,
                   AV_LOG_ERROR,
                   "Option -readrate_catchup is 1.000; it must be at least equal to 2.000.\n"},
        OptionCase{"negative_burst",
                   {"-re", "-readrate_initial_burst", "-1"},
                   kEinval,
                   AV_LOG_ERROR,
                   "Option -readrate_initial_burst is -1.000; it must be non-negative.\n"},
        // The container has no sample_rate option: the option is left over.
        OptionCase{"format_option_left_over",
                   {"-ar", "22050"},
                   AVERROR_OPTION_NOT_FOUND,
                   AV_LOG_FATAL,
                   "Option sample_rate not found.\n"},
        OptionCase{"layout_of_other_count",
                   {"-ch_layout", "mono"},
                   kEinval,
                   AV_LOG_ERROR,
                   "Specified channel layout 'mono' has 1 channels, but input has 2 channels.\n"},
        OptionCase{
            "bad_layout", {"-ch_layout", "nosuch"}, kEinval, AV_LOG_ERROR, "Error parsing channel layout nosuch.\n"},
        OptionCase{"guessed_layout", {}, 1, AV_LOG_WARNING, "Guessed Channel Layout: stereo\n"},
        OptionCase{
            "bad_discard", {"-discard", "sometimes"}, kEinval, AV_LOG_ERROR, "Error parsing discard sometimes.\n"},
        OptionCase{"bad_apply_cropping",
                   {"-apply_cropping", "edges"},
                   kEinval,
                   AV_LOG_ERROR,
                   "Invalid apply_cropping value 'edges'.\n"},
        OptionCase{"drop_changed_and_reinit",
                   {"-reinit_filter", "1", "-drop_changed", "1"},
                   kEinval,
                   AV_LOG_ERROR,
                   "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n"},
        OptionCase{"bad_bsf",
                   {"-bsf:a", "nosuch_bsf"},
                   AVERROR_BSF_NOT_FOUND,
                   AV_LOG_ERROR,
                   "Error parsing bitstream filter sequence 'nosuch_bsf'"},
        OptionCase{"unknown_decoder",
                   {"-c:a", "nosuchcodec"},
                   AVERROR_DECODER_NOT_FOUND,
                   AV_LOG_FATAL,
                   "Unknown decoder 'nosuchcodec'\n"}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

TEST_F(DemuxOpen, NoLayoutGuessBeyondTheLimit) {
    ThreadLog log;
    InputRun in;
    // The file has 2 channels, one more than the limit of 1, so its layout must stay unspecified
    // instead of becoming stereo as in the guessed_layout row.
    ASSERT_EQ(in.open({"-guess_layout_max", "1", "-i", short_file_}), 0);
    EXPECT_FALSE(log.contains("Guessed Channel Layout"));
    EXPECT_EQ(in.file()->streams[0]->par->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
}

// Checks the fields that open_input_file fills in before anything is launched. As run() is not
// called, correct_start_times has not been applied to the offsets either.
TEST_F(DemuxOpen, RecordAfterOpening) {
    ThreadLog log;
    InputRun in;
    ASSERT_EQ(
        in.open({"-ss", "2", "-to", "5", "-itsoffset", "1", "-stream_loop", "3", "-isync", "0", "-i", long_file_}), 0);
    const InputFile* f = in.file();
    EXPECT_STREQ(f->name, "in#0/asf");
    // Times are kept in microseconds, so the 2 s of -ss become 2000000.
    EXPECT_EQ(f->start_time, 2000000);
    EXPECT_EQ(f->recording_time, 3000000);  // -to minus -ss
    EXPECT_EQ(f->input_ts_offset, 1000000);
    // Offset = -itsoffset minus the seek point (the container starts at 0).
    EXPECT_EQ(f->ts_offset, 1000000 - 2000000);
    EXPECT_EQ(f->loop, 3);
    EXPECT_EQ(f->input_sync_ref, 0);
    ASSERT_EQ(f->nb_streams, 1);
    const InputStream* ist = f->streams[0];
    EXPECT_STREQ(ist->name, "aist#0:0/wmav2");
    EXPECT_STREQ(ist->dec_name, "0:0");
    ASSERT_NE(ist->dec, nullptr);
    EXPECT_STREQ(ist->dec->name, "wmav2");
    EXPECT_EQ(ist->discard, 1);
    EXPECT_EQ(ist->st->discard, AVDISCARD_ALL);  // nobody uses it yet
    // Stays at -1 when -reinit_filter is not given, which keeps an unset option distinct from an
    // explicit 0 or 1.
    EXPECT_EQ(ist->reinit_filters, -1);
    EXPECT_TRUE(log.contains("Input #0, asf, from"));
}

// With -copyts the seek point is not subtracted, so only the 1 s of -itsoffset remains. Without it
// the same options would give 1000000 - 2000000 = -1000000, as in the test above.
TEST_F(DemuxOpen, CopytsKeepsTheTimestamps) {
    InputRun in;
    ASSERT_EQ(in.open({"-copyts", "-ss", "2", "-itsoffset", "1", "-i", long_file_}), 0);
    EXPECT_EQ(in.file()->ts_offset, 1000000);
}

TEST_F(DemuxOpen, SseofStartsBeforeTheEnd) {
    InputRun in;
    ASSERT_EQ(in.open({"-sseof", "-1", "-i", long_file_}), 0);
    const InputFile* f = in.file();
    // Compared with the duration the container reports, which need not be exactly 30 s. For a
    // duration of 30000000 the start would be 29000000.
    EXPECT_EQ(f->start_time, f->ctx->duration - 1000000);
}

// -re means a rate of 1. Where they are not given, the initial burst is 0.5 and the catch-up rate
// is 1.05 times the read rate, so a rate of 2 gives 2.1. The last case shows that explicit values
// replace both defaults.
TEST_F(DemuxOpen, ReadRateDefaults) {
    struct Case {
        std::vector<std::string> opts;
        float rate;
        double burst;
        float catchup;
    };
    const Case cases[] = {
        {{"-re"}, 1.0f, 0.5, 1.05f},
        {{"-readrate", "2"}, 2.0f, 0.5, 2.1f},
        {{"-readrate", "2", "-readrate_initial_burst", "3", "-readrate_catchup", "4"}, 2.0f, 3.0, 4.0f},
    };
    for (const Case& c : cases) {
        InputRun in;
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"-i", short_file_});
        ASSERT_EQ(in.open(args), 0);
        // The rates are floats and the default catch-up is a product, so they are compared with a
        // tolerance of a few units in the last place.
        EXPECT_FLOAT_EQ(in.file()->readrate, c.rate);
        EXPECT_DOUBLE_EQ(in.file()->readrate_initial_burst, c.burst);
        EXPECT_FLOAT_EQ(in.file()->readrate_catchup, c.catchup);
    }
}

TEST_F(DemuxOpen, StandardInputNamesSwitchKeyboardOff) {
    for (const char* url : {"-", "pipe:0"}) {
        // Set again for each name, because the previous turn leaves it at 0 and the check would
        // then pass without the second name doing anything. The fixture's guard puts the original
        // value back.
        stdin_interaction = 1;
        InputRun in;
        // Standard input is /dev/null or a terminal here: the opening fails,
        // but the setting is switched before.
        (void)in.open({"-f", "asf", "-i", url});
        EXPECT_EQ(stdin_interaction, 0) << url;
    }
}

// A tag that is a number as a whole is taken as one, in hexadecimal or decimal, so 0x31 and 49
// give the same value. Anything else is read as characters, the first in the lowest byte.
TEST_F(DemuxOpen, CodecTagFromTextOrNumber) {
    struct Case {
        const char* tag;
        uint32_t want;
    };
    // "ab" becomes 0x6261 with two zero bytes above it. "12ab" begins with digits but does not
    // parse to its end, so it has to be treated as text and not as the number 12.
    const Case cases[] = {
        {"abcd", MKTAG('a', 'b', 'c', 'd')}, {"0x31", 0x31}, {"49", 49},
        {"ab", MKTAG('a', 'b', 0, 0)},  // short texts are padded, never read beyond
        {"12ab", MKTAG('1', '2', 'a', 'b')},
    };
    for (const Case& c : cases) {
        InputRun in;
        ASSERT_EQ(in.open({"-tag", c.tag, "-i", short_file_}), 0);
        EXPECT_EQ(in.file()->streams[0]->st->codecpar->codec_tag, c.want) << c.tag;
    }
}

// Disabling a stream does not make the opening fail; the refusal comes when something asks for the
// stream. Both kinds of use are tried because each has its own word in the message.
TEST_F(DemuxOpen, DisabledStreamCannotBeUsed) {
    struct Case {
        int kind;
        const char* word;
    };
    for (const Case& c : {Case{INPUT_USE_STREAMCOPY, "streamcopy"}, Case{INPUT_USE_DECODE_FOR_OUTPUT, "decode"}}) {
        ThreadLog log;
        InputRun in;
        ASSERT_EQ(in.open({"-an", "-i", short_file_}), 0);
        cv::NodeRef src;
        EXPECT_EQ(input_stream_use(in.file()->streams[0], c.kind, nullptr, &src), AVERROR(EINVAL));
        EXPECT_EQ(log.level_of(std::string("Cannot ") + c.word + " a disabled input stream\n"), AV_LOG_ERROR);
        // A refused request must not leave the stream counted as used.
        EXPECT_EQ(in.file()->nb_streams_used, 0);
    }
}

// Two outputs may copy the same input stream. The second request has to return the same scheduler
// stream as the first and must not count the stream again, otherwise its packets would be
// registered twice.
TEST_F(DemuxOpen, StreamCopyUseRegistersOnce) {
    InputRun in;
    ASSERT_EQ(in.open({"-i", short_file_}), 0);
    InputStream* ist = in.file()->streams[0];
    cv::NodeRef a, b;
    ASSERT_EQ(input_stream_use(ist, INPUT_USE_STREAMCOPY, nullptr, &a), 0);
    ASSERT_EQ(input_stream_use(ist, INPUT_USE_STREAMCOPY, nullptr, &b), 0);
    EXPECT_EQ(a.type, cv::NODE_DEMUXER);
    EXPECT_EQ(a.idx, 0u);
    EXPECT_EQ(a.idx_stream, b.idx_stream);
    EXPECT_EQ(in.file()->nb_streams_used, 1);
    EXPECT_EQ(ist->discard, 0);
    EXPECT_EQ(ist->streamcopy_needed, 1);
    // Opening leaves the stream at AVDISCARD_ALL; the first use has to lift that, or the library
    // would not return its packets.
    EXPECT_EQ(ist->st->discard, AVDISCARD_NONE);
}

// Each input fails in a different way, and the library's own code has to come back through open()
// unchanged instead of being replaced by a general error.
TEST_F(DemuxOpen, LibraryErrorsOfBadInputs) {
    const std::string dir = th::scratch_dir("demux_bad_inputs");
    th::write_file(dir + "/empty.wma", "");
    std::string noise(4096, '\0');
    // A fixed formula instead of a random source keeps the bytes the same in each run. Values
    // range from 0 to 250: index 0 gives 13 and index 1 gives 7932 % 251 = 151.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    th::write_file(dir + "/noise.wma", noise);
    struct Case {
        std::string url;
        int result;
    };
    // The folder itself exists, so it has to be told apart from the missing file by EISDIR.
    const Case cases[] = {
        {dir + "/missing.wma", AVERROR(ENOENT)},
        {dir, AVERROR(EISDIR)},
        {dir + "/empty.wma", AVERROR_INVALIDDATA},
        {dir + "/noise.wma", AVERROR_INVALIDDATA},
    };
    for (const Case& c : cases) {
        ThreadLog log;
        InputRun in;
        EXPECT_EQ(in.open({"-i", c.url}), c.result) << c.url;
        // The failure has to be reported exactly once, even though it passes through several calls
        // on its way out.
        EXPECT_EQ(log.count("Error opening input: "), 1) << log.text();
    }
}

// The text before the colon is taken for a protocol name. The hint offers the file: prefix, which
// lets a file whose name contains a colon be opened.
TEST_F(DemuxOpen, ProtocolHint) {
    ThreadLog log;
    InputRun in;
    EXPECT_EQ(in.open({"-i", "nosuchproto:x.wma"}), AVERROR_PROTOCOL_NOT_FOUND);
    EXPECT_TRUE(log.contains("Did you mean file:nosuchproto:x.wma?\n"));
}

// -dump_attachment: the tag of the file names the output only when it is a
// plain name in the working folder.
TEST_F(DemuxOpen, AttachmentNames) {
    // The attachment names are relative, so the working folder is changed for the length of the
    // test. It belongs to the whole process and is not covered by GlobalsGuard, so it is set back
    // by hand at the end.
    const std::string dir = th::scratch_dir("demux_attachments");
    char* old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct Case {
        const char* tag;  // the stream's "filename" tag, null for none
        const char* value;
        int result;
        const char* message;
        const char* written;  // file expected afterwards, or null
    };
    // The tag is refused if it climbs out of the folder, is absolute, starts with a dot or is
    // empty; a missing tag has its own message. The two successful cases write different names, so
    // neither meets a file left by the other.
    const Case cases[] = {
        {"cover.bin", "", 0, "Wrote attachment (4 bytes) to 'cover.bin'\n", "cover.bin"},
        {"cover.bin", "mine.bin", 0, "Wrote attachment (4 bytes) to 'mine.bin'\n", "mine.bin"},
        {"../escape.bin", "", AVERROR(EINVAL), "Filename ../escape.bin is unsafe\n", nullptr},
        {"/tmp/abs.bin", "", AVERROR(EINVAL), "Filename /tmp/abs.bin is unsafe\n", nullptr},
        {".hidden", "", AVERROR(EINVAL), "Filename .hidden is unsafe\n", nullptr},
        {"", "", AVERROR(EINVAL), "Filename  is unsafe\n", nullptr},
        {nullptr, "", AVERROR(EINVAL), "No filename specified and no 'filename' tag", nullptr},
    };
    for (const Case& c : cases) {
        ThreadLog log;
        InputRun in;
        // Opened anew for each case, since the stream is altered below and closing the input frees
        // what was put into it.
        ASSERT_EQ(in.open({"-i", short_file_}), 0);
        // The test stands in for a container with an attachment stream.
        AVStream* st = in.file()->streams[0]->st;
        av_freep(&st->codecpar->extradata);
        // Allocated with the library's allocator because the codec parameters own the buffer and
        // release it with the matching function. The zeroed padding after the data is what
        // libavcodec requires of extradata.
        st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(4 + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(st->codecpar->extradata, "DATA", 4);
        // The size leaves out the padding, so exactly the 4 bytes of DATA may reach the written
        // file.
        st->codecpar->extradata_size = 4;
        // A null value removes the entry, which makes the last case one without a tag, while an
        // empty string tests a tag that is present but empty.
        av_dict_set(&st->metadata, "filename", c.tag, 0);
        // Calls the function directly instead of passing -dump_attachment, because the stream only
        // gets its attachment data after the file has been opened.
        ASSERT_EQ(input_dump_attachment(in.file(), st, c.value), c.result) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        if (c.written) {
            EXPECT_EQ(th::read_file(dir + "/" + c.written), "DATA");
        }
    }
    EXPECT_FALSE(th::file_exists(dir + "/../escape.bin"));
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

}  // namespace

namespace {

// The option handlers of output groups that read the opened input files,
// on real files.
class DemuxHandlers : public ::testing::Test {
  protected:
    // Stands in for the command line split: the handlers get an output group with just its kind
    // and name filled in, and the rest stays zeroed.
    void SetUp() override {
        group_.kind = &corvel_group_kinds[GROUP_OUTFILE];
        group_.arg = "out.wav";
    }
    // -target sets library options of the group.
    void TearDown() override {
        // av_dict_free also accepts a dictionary that was never filled and leaves the pointer
        // null, so tests that set no options need no special case.
        av_dict_free(&group_.codec_opts);
        av_dict_free(&group_.format_opts);
        av_dict_free(&group_.sws_dict);
        av_dict_free(&group_.swr_opts);
    }
    ArgGroup group_{};
    GlobalsGuard globals_;
};

// The handler looks up streams in the process-wide list of input files, so the InputRun must have
// opened its file first and stay alive while opt_map runs.
TEST_F(DemuxHandlers, MapOnOpenedFile) {
    auto m = th::make_test_media("asf-multi", "demux_handlers_multi.wma", {"--streams", "2"});
    ASSERT_TRUE(m);
    struct Case {
        std::vector<std::string> in_opts;
        const char* map;
        int result;
        int stream;           // mapped stream on success
        const char* message;  // on failure
    };
    // Both streams are audio, so the second audio stream and the stream with index 1 are the same.
    // The trailing question mark turns a map without a match into a success that adds nothing,
    // marked here by stream -1. With -an the stream matches but is disabled, which needs a
    // different message from no match.
    const Case cases[] = {
        {{}, "0:a:1", 0, 1, nullptr},
        {{}, "0:1", 0, 1, nullptr},
        {{}, "0:v", AVERROR(EINVAL), -1, "Stream map '0:v' matches no streams.\n"},
        {{}, "0:v?", 0, -1, nullptr},
        {{"-an"}, "0:a", AVERROR(EINVAL), -1, "Stream map '0:a' matches disabled streams.\n"},
    };
    for (const Case& c : cases) {
        ThreadLog log;
        InputRun in;
        std::vector<std::string> args = c.in_opts;
        args.insert(args.end(), {"-i", m->path});
        ASSERT_EQ(in.open(args), 0);
        // A new options object for each case, so the map count starts from zero and shows what
        // this one call added.
        FileOptionsOwner o(&group_);
        EXPECT_EQ(opt_map(o.get(), "map", c.map), c.result) << c.map;
        // The message is null in the successful rows, so it may be read only on failure.
        if (c.result < 0) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        } else if (c.stream >= 0) {
            ASSERT_EQ(o->nb_stream_maps, 1) << c.map;
            EXPECT_EQ(o->stream_maps[0].file_index, 0);
            EXPECT_EQ(o->stream_maps[0].stream_index, c.stream) << c.map;
        } else {
            EXPECT_EQ(o->nb_stream_maps, 0) << c.map;
        }
    }
}

// The target "vcd" carries no norm of its own, so the handler has to derive one from the opened
// inputs. A video at 25 frames per second leads to PAL; a file with audio alone has no frame rate
// to go by and must fail with EINVAL.
TEST_F(DemuxHandlers, TargetNormFromTheInputs) {
    auto pal = th::make_test_media("video", "demux_handlers_pal.avi", {"--format", "avi", "--fps", "25"});
    auto audio = th::make_test_media("asf", "demux_handlers_audio.wma");
    ASSERT_TRUE(pal && audio);
    struct Case {
        std::string input;
        int result;
        const char* message;
    };
    for (const Case& c :
         {Case{pal->path, 0, "Assuming PAL for target.\n"},
          Case{audio->path, AVERROR(EINVAL), "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"}}) {
        ThreadLog log;
        InputRun in;
        // The input has to be open before the handler is called, because its streams are the
        // source of the frame rate.
        ASSERT_EQ(in.open({"-i", c.input}), 0);
        FileOptionsOwner o(&group_);
        EXPECT_EQ(opt_target(o.get(), "target", "vcd"), c.result) << c.input;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

}  // namespace
