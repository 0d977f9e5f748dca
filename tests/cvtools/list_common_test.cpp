// Listings, help, version and banner, log level and report file, called
// in-process with standard output captured.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"
#include "cvtools/opt_common.h"
#include "harness/harness.h"
#include "list_capture.h"

namespace {

using listtest::capture_stdout;
using listtest::LogCapture;

// Restores the process-wide log level, flags and callback after each test.
class ListCommon : public ::testing::Test {
  protected:
    // Saves the values found at the start instead of assuming defaults, so tests that ran earlier
    // in this process keep their effect.
    void SetUp() override {
        level_ = av_log_get_level();
        flags_ = av_log_get_flags();
    }
    // Runs even when a test stops at a failed ASSERT. libavutil has no getter for the log
    // callback, so the default one is put back rather than a saved one.
    void TearDown() override {
        av_log_set_level(level_);
        av_log_set_flags(flags_);
        av_log_set_callback(av_log_default_callback);
    }
    int level_ = 0, flags_ = 0;
};

// Splits with getline, so a last line without a newline counts as well. The match is exact,
// including trailing spaces, which some listing rows have.
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

// --- log level ---------------------------------------------------------------

struct LogLevelCase {
    // The option value to parse, along with the flags in force before it. The last three fields
    // are the return value and the state afterwards.
    const char* value;
    int start_flags;
    int ret;
    int level;  // expected level (start level is 32)
    int flags;  // expected flags
};

// Drives opt_loglevel through each form of its value: a name, a number, flags with and without a
// sign, and malformed text.
TEST_F(ListCommon, LogLevelValues) {
    const int SKIP = AV_LOG_SKIP_REPEATED, LVL = AV_LOG_PRINT_LEVEL;
    // The repeat flag works in reverse: AV_LOG_SKIP_REPEATED is set when repeating is off. For
    // "level+verbose" starting from SKIP, the unsigned "level" drops the old flags and sets LVL,
    // then "verbose" sets the level. With "+level" the old SKIP stays and LVL is added. The last
    // three cases must leave both level and flags untouched, even "level+bogus", whose first part
    // is valid, so nothing may be applied before the whole value has been parsed.
    const LogLevelCase cases[] = {
        {"quiet", SKIP, 0, AV_LOG_QUIET, SKIP},  // a bare level keeps the flags
        {"error", 0, 0, AV_LOG_ERROR, 0},
        {"+repeat+level", SKIP, 0, 32, LVL},              // +repeat clears skipping, +level adds the prefix
        {"-repeat", 0, 0, 32, SKIP},                      // -repeat turns skipping on
        {"level+verbose", SKIP, 0, AV_LOG_VERBOSE, LVL},  // unsigned first token: flags are absolute
        {"repeat+level+verbose", SKIP, 0, AV_LOG_VERBOSE, LVL},
        {"+level", SKIP, 0, 32, SKIP | LVL},  // keeps the level
        {"24", LVL, 0, AV_LOG_WARNING, LVL},
        {"trace", 0, 0, AV_LOG_TRACE, 0},
        {"bogus", SKIP, AVERROR(EINVAL), 32, SKIP},
        {"99x", 0, AVERROR(EINVAL), 32, 0},
        {"level+bogus", 0, AVERROR(EINVAL), 32, 0},
    };
    for (const LogLevelCase& c : cases) {
        SCOPED_TRACE(c.value);
        // Declared outside the inner block so that the results outlive the log capture.
        int ret, level, flags;
        {
            LogCapture log(AV_LOG_QUIET);
            // Set after the capture object is built, since that is given a level of its own, so
            // every case starts from 32 whatever came before.
            av_log_set_level(32);
            av_log_set_flags(c.start_flags);
            ret = opt_loglevel(nullptr, "loglevel", c.value);
            // Read while the capture is still in place, directly after the call, so that these are
            // the values opt_loglevel left behind.
            level = av_log_get_level();
            flags = av_log_get_flags();
        }
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(flags, c.flags);
    }
}

// Checks that the message for a bad value teaches the user the valid ones, in a fixed order:
// levels from quietest to most verbose, then the flags.
TEST_F(ListCommon, LogLevelErrorListsNamesAndFlags) {
    LogCapture log;
    ASSERT_EQ(opt_loglevel(nullptr, "loglevel", "bogus"), AVERROR(EINVAL));
    const std::string& s = log.str();
    EXPECT_NE(s.find("Invalid loglevel \"bogus\". Possible levels are numbers or:\n"), std::string::npos);
    EXPECT_EQ(log.level_of("Invalid loglevel"), AV_LOG_FATAL);
    // Each search starts where the previous name was found, so a name that is present but out of
    // order fails too.
    size_t pos = 0;
    for (const char* n : {"\"quiet\"\n", "\"panic\"\n", "\"fatal\"\n", "\"error\"\n", "\"warning\"\n", "\"info\"\n",
                          "\"verbose\"\n", "\"debug\"\n", "\"trace\"\n", "Possible flags are:\n", "\"repeat\"\n",
                          "\"level\"\n", "\"time\"\n", "\"datetime\"\n"}) {
        size_t next = s.find(n, pos);
        EXPECT_NE(next, std::string::npos) << n;
        // After a miss the position stays put, so the remaining names are still checked and one
        // missing name gives one failure.
        if (next != std::string::npos)
            pos = next;
    }
}

// --- listings ----------------------------------------------------------------

struct ListingCase {
    // Just a label for the failure trace. It is not passed to the handler, so "formats asf" and
    // "formats wav" make the same call and look for different rows.
    const char* name;
    // The common signature of the option handlers: a context, the option name and its argument.
    int (*fn)(void*, const char*, const char*);
    const char* header;      // text the output starts with
    // A null pointer skips this check, as for the devices listing, which may have no rows.
    const char* known_line;  // a whole line that must be present
};

// Calls every listing handler directly, so a wrong heading or column width shows up without
// starting the program.
TEST_F(ListCommon, ListingsHaveHeaderAndKnownLine) {
    // Some headings are given in full, down to the dashes, and others just by their first lines.
    // Spaces at the end of a row count: the sample format rows end with one after the depth.
    const ListingCase cases[] = {
        {"codecs", show_codecs,
         "Codecs:\n D..... = Decoding supported\n .E.... = Encoding supported\n ..V... = Video codec\n"
         " ..A... = Audio codec\n ..S... = Subtitle codec\n ..D... = Data codec\n ..T... = Attachment codec\n"
         " ...I.. = Intra frame-only codec\n ....L. = Lossy compression\n .....S = Lossless compression\n -------\n",
         " DEAIL. wmav2                Windows Media Audio 2"},
        {"decoders", show_decoders,
         "Decoders:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n .F.... = Frame-level multithreading\n"
         " ..S... = Slice-level multithreading\n ...X.. = Codec is experimental\n ....B. = Supports draw_horiz_band\n"
         " .....D = Supports direct rendering method 1\n ------\n",
         " A....D wmapro               Windows Media Audio 9 Professional"},
        {"encoders", show_encoders, "Encoders:\n V..... = Video\n",
         " A....D pcm_s16le            PCM signed 16-bit little-endian"},
        {"formats asf", show_formats,
         "Formats:\n D.. = Demuxing supported\n .E. = Muxing supported\n ..d = Is a device\n ---\n",
         " DE  asf             ASF (Advanced / Active Streaming Format)"},
        {"formats wav", show_formats, "Formats:\n", " DE  wav             WAV / WAVE (Waveform Audio)"},
        {"demuxers", show_demuxers, "Formats:\n", " D   asf             ASF (Advanced / Active Streaming Format)"},
        {"muxers", show_muxers, "Formats:\n", "  E  wav             WAV / WAVE (Waveform Audio)"},
        {"devices", show_devices, "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---\n", nullptr},
        {"filters", show_filters,
         "Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n  A = Audio input/output\n"
         "  V = Video input/output\n  N = Dynamic number and/or type of input/output\n"
         "  | = Source or sink filter\n  ------\n",
         " .. aformat           A->A       Convert the input audio to one of the specified formats."},
        {"filters source", show_filters, "Filters:\n",
         " .. abuffer           |->A       Buffer audio frames, and make them accessible to the filterchain."},
        {"layouts", show_layouts, "Individual channels:\nNAME           DESCRIPTION\nFL             front left\n",
         "stereo         FL+FR"},
        {"sample_fmts", show_sample_fmts, "name   depth\nu8        8 \n", "fltp     32 "},
        {"pix_fmts", show_pix_fmts,
         "Pixel formats:\nI.... = Supported Input  format for conversion\n.O... = Supported Output format for "
         "conversion\n..H.. = Hardware accelerated format\n...P. = Paletted format\n....B = Bitstream format\n"
         "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n-----\n",
         "IO... yuv420p                3             12      8-8-8"},
        {"bsfs", show_bsfs, "Bitstream filters:\n", "null"},
        {"protocols", show_protocols, "Supported file protocols:\nInput:\n", "  file"},
        {"dispositions", show_dispositions, "default\ndub\n", "attached_pic"},
        {"colors", show_colors, "name                             #RRGGBB\n",
         "AliceBlue                        #f0f8ff"},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        int ret = 0;
        // capture_stdout drops the return value of the function it runs, so the lambda carries it
        // out through ret.
        std::string out = capture_stdout([&] { ret = c.fn(nullptr, "", nullptr); });
        EXPECT_EQ(ret, 0);
        // A starts-with test. Output shorter than the header compares unequal and fails instead of
        // reading past its end.
        EXPECT_EQ(out.compare(0, std::strlen(c.header), c.header), 0) << out.substr(0, 400);
        if (c.known_line) {
            EXPECT_TRUE(has_line(out, c.known_line)) << c.known_line;
        }
    }
}

TEST_F(ListCommon, SampleFormatsStopAtTheLibrarysCount) {
    std::string out = capture_stdout([] { EXPECT_EQ(show_sample_fmts(nullptr, "", nullptr), 0); });
    int lines = 0;
    // Each comparison adds 1 for a newline and 0 otherwise.
    for (char ch : out) lines += ch == '\n';
    // One line per format means a loop that ran past the last one, or stopped early, changes the
    // count.
    EXPECT_EQ(lines, AV_SAMPLE_FMT_NB + 1);  // header plus every known format, no garbage
}

// Reads the printed table back and compares each row with the one before it: types must follow a
// fixed order and names must rise within a type.
TEST_F(ListCommon, CodecListIsSortedByTypeThenName) {
    std::string out = capture_stdout([] { EXPECT_EQ(show_codecs(nullptr, "", nullptr), 0); });
    std::istringstream in(out);
    std::string line, prev_name;
    // Zero means that no row has been seen yet, so the first row is compared with nothing.
    char prev_type = 0;
    // The order of the type letters, which is not alphabetical: video, audio, data, subtitle,
    // attachment.
    const std::string order = "VADST";
    int rows = 0;
    while (std::getline(in, line)) {
        // Keeps table rows only. In " DEAIL. wmav2" the flags fill positions 1 to 6, position 7 is
        // a space and the name starts at 8. Legend lines such as " D..... = Decoding supported"
        // have the same shape, so they are told apart by " = ". The title and the dashed rule are
        // too short to pass.
        if (line.size() < 9 || line[0] != ' ' || line[7] != ' ' || line.find(" = ") != std::string::npos)
            continue;
        // The third flag column holds the type, here "A" in " DEAIL. wmav2".
        char type = line[3];
        // Takes the text from position 8 up to the next space. For wmav2 that space is at 13,
        // which gives five characters.
        std::string name = line.substr(8, line.find(' ', 8) - 8);
        if (type == prev_type) {
            // Strictly less, so a codec listed twice fails as well as one out of order.
            EXPECT_LT(prev_name, name);
        } else if (prev_type) {
            // The position in the order string must rise at each change of type, so a type that
            // comes back after another one fails.
            EXPECT_LT(order.find(prev_type), order.find(type)) << line;
        }
        EXPECT_EQ(name.find("_deprecated"), std::string::npos);
        prev_type = type;
        prev_name = name;
        rows++;
    }
    // Without this the test would pass if the filter above skipped every line, for example after a
    // change of layout.
    EXPECT_GT(rows, 10);
}

// --- help --------------------------------------------------------------------

struct HelpCase {
    // The text after -h; an empty one asks for the basic help.
    const char* topic;
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

// Covers the general help levels and the "kind=name" topics, including missing and unknown names.
// The texts are looked for anywhere in the output, so their order is not checked here.
TEST_F(ListCommon, HelpTopics) {
    const char* usage = "usage: corvel [options] [[infile options] -i infile]... {[outfile options] outfile}...\n";
    // Mistakes are answered with a message, not an error code, which is why no case has a return
    // value. For "foo=bar" the message names just the part before "=". "encoder=wmapro" is a codec
    // that can be decoded but not encoded, and it must get a different message from a name that is
    // not known at all.
    const HelpCase cases[] = {
        {"",
         {usage, "Getting help:\n    -h      -- print basic options\n", "See man corvel for detailed description",
          "Print help / information / capabilities:\n",
          "Global options (affect whole program instead of just one file):\n", "Per-file options (output-only):\n",
          "Audio options:\n"},
         {"Advanced global options:", "Advanced information / capabilities:", "AVCodecContext AVOptions:",
          "Unknown help option"}},
        {"long",
         {usage, "Advanced global options:\n", "Advanced information / capabilities:\n", "Advanced Audio options:\n"},
         {"AVCodecContext AVOptions:"}},
        {"full",
         {"Advanced global options:\n", "AVCodecContext AVOptions:\n", "AVFormatContext AVOptions:\n",
          "SWResampler AVOptions:\n"},
         {}},
        {"foo",
         {"Unknown help option 'foo'.\n", usage, "Print help / information / capabilities:\n"},
         {"Advanced global options:"}},
        {"foo=bar", {"Unknown help option 'foo'.\n", usage}, {}},
        {"decoder=wmav2",
         {"Decoder wmav2 [Windows Media Audio 2]:\n    General capabilities: dr1 delay \n"
          "    Threading capabilities: none\n    Supported sample formats: fltp\n"},
         {usage}},
        {"encoder=pcm_s16le",
         {"Encoder pcm_s16le [PCM signed 16-bit little-endian]:\n    General capabilities: ",
          "    Supported sample formats: s16\n"},
         {}},
        {"encoder=nosuch", {"Codec 'nosuch' is not recognized by Corvel.\n"}, {usage}},
        {"decoder=", {"No codec name specified.\n"}, {usage}},
        {"encoder=wmapro",
         {"Codec 'wmapro' is known to Corvel, but no encoders for it are available. Corvel might need to be "
          "recompiled with additional external libraries.\n"},
         {}},
        {"demuxer=asf", {"Demuxer asf [ASF (Advanced / Active Streaming Format)]:\n"}, {}},
        {"muxer=wav",
         {"Muxer wav [WAV / WAVE (Waveform Audio)]:\n    Common extensions: wav.\n    Mime type: audio/x-wav.\n"
          "    Default audio codec: pcm_s16le.\n"},
         {}},
        {"muxer=nosuch", {"Unknown format 'nosuch'.\n"}, {}},
        {"filter=aformat",
         {"Filter aformat\n  Convert the input audio to one of the specified formats.\n    Inputs:\n"
          "       #0: default (audio)\n    Outputs:\n       #0: default (audio)\n"},
         {}},
        {"filter=abuffer", {"    Inputs:\n        none (source filter)\n"}, {}},
        {"filter=", {"No filter name specified.\n"}, {}},
        {"filter=nosuch", {"Unknown filter 'nosuch'.\n"}, {}},
        {"bsf=null", {"Bit stream filter null\n    Supported codecs:\n"}, {}},
        {"bsf=nosuch", {"Unknown bit stream filter 'nosuch'.\n"}, {}},
        {"protocol=nosuch", {"Unknown protocol 'nosuch'.\n"}, {}},
        {"protocol=", {"No protocol name specified.\n"}, {}},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.topic);
        // Starts at -1 so that the 0 expected below must come from show_help.
        int ret = -1;
        std::string out = capture_stdout([&] { ret = show_help(nullptr, "h", c.topic); });
        // Puts the default callback back between cases, so that whatever one call leaves installed
        // cannot affect the next.
        av_log_set_callback(av_log_default_callback);
        EXPECT_EQ(ret, 0);
        for (const char* p : c.present)
            EXPECT_NE(out.find(p), std::string::npos) << p << "\n---\n" << out.substr(0, 600);
        for (const char* a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a;
    }
}

// The section titles in their printing order; true for those of "-h long" only.
const std::pair<const char*, bool> kHelpSections[] = {
    {"Print help / information / capabilities:", false},
    {"Advanced information / capabilities:", true},
    {"Global options (affect whole program instead of just one file):", false},
    {"Advanced global options:", true},
    {"Per-file options (input and output):", false},
    {"Advanced per-file options (input and output):", true},
    {"Per-file options (input-only):", false},
    {"Advanced per-file options (input-only):", true},
    {"Per-file options (output-only):", false},
    {"Advanced per-file options (output-only):", true},
    {"Per-stream options:", false},
    {"Advanced per-stream options:", true},
    {"Video options:", false},
    {"Advanced Video options:", true},
    {"Audio options:", false},
    {"Advanced Audio options:", true},
    {"Subtitle options:", false},
    {"Advanced Subtitle options:", true},
    {"Data stream options:", true},
};

// Checks the structure of the general help instead of its wording: section order, at least one
// option in each section, and the empty lines between them.
TEST_F(ListCommon, HelpSectionsInOrderEachEndingWithAnEmptyLine) {
    for (const char* topic : {"", "long"}) {
        SCOPED_TRACE(topic);
        // Of the two topics, only "long" is not empty, and it alone may show the advanced
        // sections.
        const bool advanced = *topic != '\0';
        std::string out = capture_stdout([&] { EXPECT_EQ(show_help(nullptr, "h", topic), 0); });
        av_log_set_callback(av_log_default_callback);
        std::vector<std::string> lines;
        std::istringstream in(out);
        // getline removes the newlines, so an empty line in the output becomes an empty string
        // here.
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        size_t next = 0;  // index in kHelpSections the next title may have
        int sections = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            // Index of the title that equals this line. Reaching the end of the table means the
            // line is not a title, and it is passed over.
            size_t k = 0;
            while (k < std::size(kHelpSections) && lines[i] != kHelpSections[k].first) k++;
            if (k == std::size(kHelpSections))
                continue;
            sections++;
            // Sections may be left out but not repeated or moved. After title 0 the next index is
            // 1, so title 2 is fine in the basic help, while title 0 again would fail.
            EXPECT_GE(k, next) << lines[i] << " out of order";
            next = k + 1;
            if (!advanced) {
                EXPECT_FALSE(kHelpSections[k].second) << lines[i] << " in the basic help";
            }
            // Option lines up to the empty line that closes the section.
            size_t j = i + 1;
            for (; j < lines.size() && !lines[j].empty(); j++) EXPECT_EQ(lines[j][0], '-') << lines[j];
            // The loop stopped at once if the title is followed directly by an empty line, so j
            // equals i + 1 for a section without options.
            EXPECT_GT(j, i + 1) << lines[i] << " printed without options";
            // Reaching the end of the output here means that the closing empty line is missing.
            EXPECT_LT(j, lines.size()) << lines[i] << " not closed by an empty line";
        }
        // Lower bounds that leave room for adding or removing sections. They mainly stop the test
        // from passing when no title was recognised.
        EXPECT_GE(sections, advanced ? 10 : 5);
        // The last section's empty line, then the empty line after all sections.
        ASSERT_GE(out.size(), 3u);
        // The first newline ends the last option line and the other two are the empty lines.
        EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n");
    }
}

// Looks for one option that takes a stream specifier and an argument, and one that takes neither,
// to check both forms of the name column.
TEST_F(ListCommon, HelpOptionLinesShowSpecifierAndArgument) {
    std::string out = capture_stdout([] { EXPECT_EQ(show_help(nullptr, "h", "long"), 0); });
    av_log_set_callback(av_log_default_callback);
    // Every option line is "-%-17s  %s": the name column is padded to 17.
    bool per_stream = false, plain = false;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("-c[:<stream_spec>] <codec>", 0) == 0)
            per_stream = true;
        // The dash, "y" padded to 17 and the two separating spaces make 20 characters, so exactly
        // 18 spaces must follow "-y". A shorter line gives a shorter substring and does not match.
        if (line.rfind("-y ", 0) == 0 && line.substr(0, 20) == "-y" + std::string(18, ' '))
            plain = true;
    }
    EXPECT_TRUE(per_stream) << out.substr(0, 2000);
    EXPECT_TRUE(plain);
}

// --- version and banner ------------------------------------------------------

std::string lib_line(const char* indent, const char* name, unsigned maj, unsigned min, unsigned mic, unsigned rt) {
    char buf[128];
    // Builds one library line of the version text: the version from the headers on the left, the
    // running library's on the right. The latter is packed into one number, with the major part
    // above bit 16, the minor in bits 8 to 15 and the micro in the low 8 bits. For example
    // 0x3C0364 prints as "60.  3.100".
    std::snprintf(buf, sizeof(buf), "%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u", indent, name, maj, min, mic, rt >> 16,
                  (rt >> 8) & 0xff, rt & 0xff);
    return buf;
}

// The same facts as in the banner, but on standard output and in the plain form.
TEST_F(ListCommon, VersionHasNoIndentAndNoConfiguration) {
    std::string out = capture_stdout([] { EXPECT_EQ(show_version(nullptr, "version", nullptr), 0); });
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(out.rfind("corvel version ", 0), 0u) << out;
    EXPECT_NE(out.find(" Copyright (c) 2000-2026 "), std::string::npos);
    EXPECT_NE(out.find("\nbuilt with "), std::string::npos);
    EXPECT_EQ(out.find("configuration:"), std::string::npos);
    // Any line that starts with two spaces would be left over from the indented banner form.
    for (const char* l : {"\n  ", "\n  built"}) EXPECT_EQ(out.find(l), std::string::npos) << l;
    // The header version comes from macros compiled into this test and the other from calling the
    // library, so the line is right for whichever libavutil is in use.
    EXPECT_TRUE(has_line(out, lib_line("", "avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR,
                                       LIBAVUTIL_VERSION_MICRO, avutil_version())))
        << out;
    EXPECT_TRUE(has_line(out, lib_line("", "avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR,
                                       LIBAVCODEC_VERSION_MICRO, avcodec_version())));
}

struct BannerCase {
    // The whole command line, program name first, as main would receive it.
    std::vector<const char*> argv;
    bool shown;
};

// Calls show_banner with made-up command lines and checks from the log whether it printed or
// stayed silent.
TEST_F(ListCommon, BannerShowsConfigurationUnlessHidden) {
    const BannerCase cases[] = {
        {{"corvel"}, true},
        {{"corvel", "-i", "x.wma", "y.wav"}, true},
        {{"corvel", "-hide_banner"}, false},
        {{"corvel", "-nohide_banner"}, false},  // the "no" form names the same option
        {{"corvel", "-version"}, false},
    };
    for (const BannerCase& c : cases) {
        SCOPED_TRACE(c.argv.back());
        std::vector<char*> argv;
        // The function takes char pointers as main does, so the const of the literals is cast
        // away; writing through them would be undefined behaviour.
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        LogCapture log(AV_LOG_INFO);
        show_banner(static_cast<int>(argv.size()), argv.data(), corvel_option_table());
        // Comparing with the expected value checks both directions: all parts present when shown,
        // and none when hidden.
        EXPECT_EQ(log.has("corvel version "), c.shown);
        EXPECT_EQ(log.has("  configuration: "), c.shown);
        EXPECT_EQ(log.has("  built with "), c.shown);
        EXPECT_EQ(log.has(lib_line("  ", "avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR,
                                   LIBAVFORMAT_VERSION_MICRO, avformat_version())),
                  c.shown);
        // The libraries found are the ones the tool was built with.
        EXPECT_FALSE(log.has("WARNING: library configuration mismatch"));
    }
}

// The configuration is one long string of options, and this listing must break it so that each
// option has a line of its own.
TEST_F(ListCommon, BuildconfOnePiecePerOption) {
    std::string out = capture_stdout([] { EXPECT_EQ(show_buildconf(nullptr, "buildconf", nullptr), 0); });
    av_log_set_callback(av_log_default_callback);
    // Must stop on failure, as the next step cuts off this prefix by its length.
    ASSERT_EQ(out.rfind("\n  configuration:\n", 0), 0u) << out;
    std::istringstream in(out.substr(std::strlen("\n  configuration:\n")));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("    ", 0), 0u) << line;
        // The search starts at position 4, after the indentation. The option's own dashes begin
        // there with no space left before them, so a match means that a second option is on the
        // same line.
        EXPECT_EQ(line.find(" --", 4), std::string::npos) << line;
        n++;
    }
    // At least two lines are needed to show that the string was split at all.
    EXPECT_GT(n, 1);
}

// Good and bad values for handlers that change settings of the library. In "12x" the number is
// valid but text follows it, and the whole value must be refused.
TEST_F(ListCommon, LibrarySettings) {
    LogCapture log;
    EXPECT_EQ(opt_max_alloc(nullptr, "max_alloc", "12x"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has("Invalid max_alloc \"12x\".\n"));
    // This is the largest int, so a limit that takes hold in this process does not get in the way
    // of later allocations.
    EXPECT_EQ(opt_max_alloc(nullptr, "max_alloc", "2147483647"), 0);
    EXPECT_LT(opt_cpuflags(nullptr, "cpuflags", "nosuchflag"), 0);
    EXPECT_EQ(opt_cpucount(nullptr, "cpucount", "2"), 0);
    EXPECT_LT(opt_cpucount(nullptr, "cpucount", "-5"), 0);
    EXPECT_LT(opt_cpucount(nullptr, "cpucount", "abc"), 0);
    // The lowest count accepted, in contrast to -5 above. It comes last, after the call that set
    // 2.
    EXPECT_EQ(opt_cpucount(nullptr, "cpucount", "-1"), 0);
}

// --- report file (once per process: each case runs in a child) -------------

struct ReportCase {
    const char* name;
    std::string env;  // CVREPORT text; "{dir}" is the scratch folder
    // What init_report must return: 0, or an AVERROR code when no report is started.
    int ret;
    // The name after the template has been expanded, so "r%q%p.txt" is listed as "rcorvel.txt".
    std::string file;                     // expected report file name in the folder, "" none
    std::vector<std::string> log_has;     // messages on the normal log
    std::vector<std::string> report_has;  // text in the report
    std::vector<std::string> report_lacks;
    std::string retry_env = {};  // a second attempt after the first, which must succeed
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // Moves past the inserted text each time, so a replacement that contains the searched text
    // does not loop forever. The searched text must not be empty, as that is found at every
    // position.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// Runs each case in a forked child, because a report that is open would carry over to the next
// case. The child logs to a file and reports success through its exit status; the parent then
// reads the log and the report.
TEST_F(ListCommon, ReportFile) {
    // Three kinds of outcome. An unknown key, an unknown % escape or trailing text that cannot be
    // parsed still gives a report and returns 0. An invalid level or a file that cannot be opened
    // gives an error and no report. The last case fails first with level 32 and then succeeds
    // without a level, and must be back at 48, with the debug line in the report.
    const ReportCase cases[] = {
        {"template and level",
         "file={dir}/%p-%%.log:level=32",
         0,
         "corvel-%.log",
         {},
         {"corvel started on ", "Report written to \"{dir}/corvel-%.log\"\nLog level: 32\n", "an info line\n"},
         {"a debug line"}},
        {"dropped escape", "file={dir}/r%q%p.txt", 0, "rcorvel.txt", {}, {"Log level: 48\n"}, {}},
        {"unknown key", "file={dir}/k.log:colour=red", 0, "k.log", {"Unknown key 'colour' in CVREPORT\n"}, {}, {}},
        {"bad level", "file={dir}/b.log:level=loud", AVERROR(EINVAL), "", {"Invalid report file level\n"}, {}, {}},
        {"parse failure",
         "file={dir}/p.log:junk",
         0,
         "p.log",
         {"Failed to parse CVREPORT environment variable: "},
         {},
         {}},
        {"unopenable", "file={dir}/no/such/dir/x.log", AVERROR(ENOENT), "", {"Failed to open report \""}, {}, {}},
        // The level of a failed attempt does not stick to the next one.
        {"level of a failed attempt",
         "level=32:file={dir}/no/such/dir/x.log",
         AVERROR(ENOENT),
         "again.log",
         {},
         {"Log level: 48\n", "a debug line\n"},
         {},
         "file={dir}/again.log"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case in the array names the folder, since the case names contain
        // spaces.
        const std::string dir = th::scratch_dir(std::string("list_report_") + std::to_string(&c - cases));
        const std::string env = replace_all(c.env, "{dir}", dir);
        const std::string logpath = dir + "/stderr.txt";
        // Output still buffered at the fork would be copied into the child and could be written
        // twice.
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Sends the default log output of the child to a file that the parent can read. Exit
            // status 100 marks a failure to set this up.
            if (!std::freopen(logpath.c_str(), "w", stderr))
                _exit(100);
            // The normal log stops at info, so a debug line in the report shows that the report
            // has a level of its own.
            av_log_set_level(AV_LOG_INFO);
            int ret = init_report(env.c_str(), nullptr);
            const std::string retry = replace_all(c.retry_env, "{dir}", dir);
            // Most cases have no second attempt, and that counts as success.
            const bool retried_ok = retry.empty() || init_report(retry.c_str(), nullptr) == 0;
            // Two probe messages on either side of the level 32 limit: a report at 32 has just the
            // first, one at 48 has both.
            av_log(nullptr, AV_LOG_INFO, "an info line\n");
            av_log(nullptr, AV_LOG_DEBUG, "a debug line\n");
            report_close();
            // _exit does not flush stdio buffers, so this has to be done by hand before leaving.
            std::fflush(stderr);
            // The child uses no test macros, since failures recorded in its copy of the process
            // would never reach the parent. Leaving with _exit also keeps it from running the
            // parent's exit handlers.
            _exit(ret == c.ret && retried_ok ? 0 : 1);
        }
        int status = 0;
        // Waiting here also makes sure that both files are complete before they are read.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unexpected result";
        const std::string err = th::read_file(logpath);
        for (const std::string& s : c.log_has) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
        // No report is expected for this case, so there is nothing to open.
        if (c.file.empty())
            continue;
        const std::string report = th::read_file(dir + "/" + c.file);
        EXPECT_FALSE(report.empty()) << c.file;
        for (const std::string& s : c.report_has)
            EXPECT_NE(report.find(replace_all(s, "{dir}", dir)), std::string::npos) << s << "\n" << report;
        for (const std::string& s : c.report_lacks) EXPECT_EQ(report.find(s), std::string::npos) << s;
    }
}

}  // namespace
