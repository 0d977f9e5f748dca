// Unit tests of the output side's rules: timestamp repairs before writing,
// stream-copy trimming, metadata specifiers, the re-encoding tag filter and
// the overwrite check. Each drives the function with a small hand-made
// output file.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_mux_internal.h"
#include "cvtools/corvel_opt.h"
#include "harness/harness.h"
#include "harness/log_capture.h"

namespace {

// One output file of the given container holding one stream of type.
struct OneStreamFile {
    // ost is only a shortcut to of->streams[0]. The file owns the stream, and the destructor frees
    // both through free_output_file.
    OutputFile* of = nullptr;
    OutputStream* ost = nullptr;

    // Sets just the fields the tested functions read. The media type goes into both the
    // OutputStream and the container stream's codecpar, because specifiers such as "s:a" are
    // matched against the container stream.
    OneStreamFile(const char* format, AVMediaType type) {
        of = new_file(format);
        auto s = std::make_unique<OutputStream>();
        s->owner_file = of;
        s->type = type;
        s->container_stream = avformat_new_stream(of->format_ctx, nullptr);
        s->container_stream->time_base = AVRational{1, 1000};
        s->container_stream->codecpar->codec_type = type;
        s->params_premux.reset(avcodec_parameters_alloc());
        of->streams = static_cast<OutputStream**>(av_calloc(1, sizeof(OutputStream*)));
        of->streams[0] = ost = s.release();
        of->nb_streams = 1;
    }
    ~OneStreamFile() { free_output_file(&of); }
    OneStreamFile(const OneStreamFile&) = delete;
    OneStreamFile& operator=(const OneStreamFile&) = delete;

    // Only the format context is allocated and no file is opened, so the tests in this part run
    // without touching the disk. The caller owns the result.
    static OutputFile* new_file(const char* format) {
        auto f = std::make_unique<OutputFile>();
        avformat_alloc_output_context2(&f->format_ctx, nullptr, format, nullptr);
        std::snprintf(f->log_label, sizeof(f->log_label), "out#0/%s", format);
        return f.release();
    }
};

// ---------------------------------------------------------------------------
// Timestamp repairs

struct TsCase {
    const char* name;
    const char* format;  // "mp4": strict; "matroska": equal dts allowed
    AVMediaType type;
    int64_t prev_dts;  // INT64_MIN: nothing written yet
    // Packet times are in 1/1000, the same time base as the container stream, so no rescaling
    // blurs the expected values.
    int64_t pts, dts;
    int xerror;
    // Compared only when want_ret is not negative; a failing row leaves these at 0 as filler.
    int64_t want_pts, want_dts;
    int want_ret;
    const char* msg;  // a message that must appear ("" none)
    int msg_level;
};

// googletest finds this overload by argument lookup and prints the row's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const TsCase& c, std::ostream* os) { *os << c.name; }

class MuxTimestamps : public testing::TestWithParam<TsCase> {};

TEST_P(MuxTimestamps, Repair) {
    const TsCase& c = GetParam();
    OneStreamFile f(c.format, c.type);
    // Stands for the packets written before this one; the new dts is judged against it.
    f.ost->prev_dts_written = c.prev_dts;
    cv::PacketPtr pkt = cv::make_packet();
    pkt->pts = c.pts;
    pkt->dts = c.dts;
    pkt->time_base = AVRational{1, 1000};
    // The global is changed only around the call and restored before any expectation, so a failing
    // row cannot affect the next.
    const int saved = xerror;
    xerror = c.xerror;
    th::LogCapture log;
    const int ret = mux_fix_timestamps(f.of, f.ost, pkt.get());
    xerror = saved;
    EXPECT_EQ(ret, c.want_ret);
    if (ret >= 0) {
        EXPECT_EQ(pkt->pts, c.want_pts);
        EXPECT_EQ(pkt->dts, c.want_dts);
        // The stream must remember the repaired dts, not the one that came in, as the next packet
        // is compared with what was really written.
        EXPECT_EQ(f.ost->prev_dts_written, c.want_dts);
    }
    if (*c.msg) {
        EXPECT_EQ(log.level_of(c.msg), c.msg_level) << log.str();
    }
}

constexpr int64_t kNone = AV_NOPTS_VALUE;

// With prev 3, pts 8 and dts 10, the dts lies above the pts; the middle one of 8, 10 and 3 + 1 is
// 8, and both times take it. mp4 needs a rising dts, so 5 after 5 becomes 6, while matroska
// accepts 5 and raises only the 4. Audio that falls back slightly (5 after 5) is logged at debug
// level, but 7 after 10 warns. A missing pts stays missing although the dts is raised to 11. Data
// streams keep their 3 after 5.
INSTANTIATE_TEST_SUITE_P(
    Table, MuxTimestamps,
    testing::Values(TsCase{"InOrder", "mp4", AVMEDIA_TYPE_AUDIO, 4, 5, 5, 0, 5, 5, 0, "", 0},
                    TsCase{"FirstPacket", "mp4", AVMEDIA_TYPE_VIDEO, INT64_MIN, 0, 0, 0, 0, 0, 0, "", 0},
                    TsCase{"InvalidDtsMedian", "mp4", AVMEDIA_TYPE_AUDIO, 3, 8, 10, 0, 8, 8, 0,
                           "Invalid DTS: 10 PTS: 8", AV_LOG_WARNING},
                    TsCase{"EqualDtsVideoWarns", "mp4", AVMEDIA_TYPE_VIDEO, 5, 5, 5, 0, 6, 6, 0, "Non-monotonic DTS",
                           AV_LOG_WARNING},
                    TsCase{"EqualDtsAudioSmallGapDebug", "mp4", AVMEDIA_TYPE_AUDIO, 5, 5, 5, 0, 6, 6, 0,
                           "Non-monotonic DTS", AV_LOG_DEBUG},
                    TsCase{"AudioLargeGapWarns", "mp4", AVMEDIA_TYPE_AUDIO, 10, 7, 7, 0, 11, 11, 0, "Non-monotonic DTS",
                           AV_LOG_WARNING},
                    TsCase{"PtsBelowKeptWhenBelowDts", "mp4", AVMEDIA_TYPE_VIDEO, 10, kNone, 7, 0, kNone, 11, 0,
                           "changing to 11", AV_LOG_WARNING},
                    TsCase{"NonStrictAcceptsEqual", "matroska", AVMEDIA_TYPE_VIDEO, 5, 5, 5, 0, 5, 5, 0, "", 0},
                    TsCase{"NonStrictStillRaisesLower", "matroska", AVMEDIA_TYPE_VIDEO, 5, 4, 4, 0, 5, 5, 0,
                           "Non-monotonic DTS", AV_LOG_WARNING},
                    TsCase{"XerrorFails", "mp4", AVMEDIA_TYPE_VIDEO, 5, 5, 5, 1, 0, 0, AVERROR(EINVAL),
                           "Non-monotonic DTS", AV_LOG_ERROR},
                    TsCase{"DataStreamsUnchecked", "matroska", AVMEDIA_TYPE_DATA, 5, 3, 3, 0, 3, 3, 0, "", 0}),
    [](const testing::TestParamInfo<TsCase>& i) { return std::string(i.param.name); });

// Two ticks of 1/25 s are 2 * 90000 / 25 = 7200 ticks of 1/90000 s, and a duration of one tick is
// 3600. The packet's own time_base has to change along with the numbers, or a later reader would
// scale them twice.
TEST(MuxTimestamps, RescalesIntoTheStreamTimeBase) {
    OneStreamFile f("mp4", AVMEDIA_TYPE_VIDEO);
    f.ost->container_stream->time_base = AVRational{1, 90000};
    cv::PacketPtr pkt = cv::make_packet();
    pkt->pts = pkt->dts = 2;
    pkt->duration = 1;
    pkt->time_base = AVRational{1, 25};
    ASSERT_EQ(mux_fix_timestamps(f.of, f.ost, pkt.get()), 0);
    EXPECT_EQ(pkt->pts, 7200);
    EXPECT_EQ(pkt->dts, 7200);
    EXPECT_EQ(pkt->duration, 3600);
    EXPECT_EQ(pkt->time_base.den, 90000);
}

// ---------------------------------------------------------------------------
// Stream-copy trimming (-ss, -t, -copyinkf, -copypriorss)

struct CopyCase {
    const char* name;
    int64_t start_us;     // file -ss (INT64_MIN none)
    int64_t duration_us;  // file -t (INT64_MAX none)
    // 1 lets a copied stream begin with a packet that is not a key frame.
    int keep_nonkey;
    // The rows use -1 for unset and 0 for an explicit -copypriorss 0.
    int keep_before_start;
    // The point where copying starts, in microseconds like start_us; it can be set without a file
    // -ss, as the CopyPriorSsZeroDropsByPts row does.
    int64_t copy_start_us;
    // 1 means that an earlier packet of the stream was already kept, which lifts the wait for a
    // key frame.
    int begun;
    int key;
    int64_t pts, dts, demux_dts_us;  // packet in 1/1000
    // One of MUX_COPY_KEEP, MUX_COPY_DROP and MUX_COPY_END. The wanted times below count only for
    // KEEP.
    int want;
    int64_t want_pts, want_dts;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class MuxCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(MuxCopy, Verdict) {
    const CopyCase& c = GetParam();
    OneStreamFile f("matroska", AVMEDIA_TYPE_VIDEO);
    // All state that mux_copy_prepare depends on is set by hand, so each row shows one decision
    // without any earlier packets being sent.
    f.of->start_time = c.start_us;
    f.of->duration_limit = c.duration_us;
    f.ost->keep_leading_nonkey = c.keep_nonkey;
    f.ost->keep_before_start = c.keep_before_start;
    f.ost->copy_start_us = c.copy_start_us;
    f.ost->copy_begun = c.begun;
    cv::PacketPtr pkt = cv::make_packet();
    pkt->pts = c.pts;
    pkt->dts = c.dts;
    pkt->flags = c.key ? AV_PKT_FLAG_KEY : 0;
    pkt->time_base = AVRational{1, 1000};
    // The demuxer's estimate travels in the packet's metadata and is in microseconds, unlike pts
    // and dts. It takes the place of a missing dts: 30000 becomes 30 in 1/1000.
    packet_meta_get(pkt.get())->demux_dts_us = c.demux_dts_us;
    EXPECT_EQ(mux_copy_prepare(f.of, f.ost, pkt.get()), c.want);
    if (c.want == MUX_COPY_KEEP) {
        EXPECT_EQ(pkt->pts, c.want_pts);
        EXPECT_EQ(pkt->dts, c.want_dts);
        // A kept packet marks the copy as begun, so that non-key packets after it are let through.
        EXPECT_EQ(f.ost->copy_begun, 1);
    }
}

// With -ss at 5 s, a packet at 4000 is dropped and one at 5000 is kept and shifted to 0. A -t of 2
// s ends the stream at 2000 itself, so the limit is exclusive. With -ss 1 s and -t 2 s, a packet
// at 2500 lies 1500 into the output, below 2000, and is kept with that time: the duration counts
// from the start point and not from the beginning of the input.
INSTANTIATE_TEST_SUITE_P(
    Table, MuxCopy,
    testing::Values(
        CopyCase{"PlainKey", INT64_MIN, INT64_MAX, 0, -1, 0, 0, 1, 40, 40, 40000, MUX_COPY_KEEP, 40, 40},
        CopyCase{"LeadingNonKeyDropped", INT64_MIN, INT64_MAX, 0, -1, 0, 0, 0, 40, 40, 40000, MUX_COPY_DROP, 0, 0},
        CopyCase{"LeadingNonKeyKeptWithCopyinkf", INT64_MIN, INT64_MAX, 1, -1, 0, 0, 0, 40, 40, 40000, MUX_COPY_KEEP,
                 40, 40},
        CopyCase{"NonKeyAfterStartKept", INT64_MIN, INT64_MAX, 0, -1, 0, 1, 0, 80, 80, 80000, MUX_COPY_KEEP, 80, 80},
        CopyCase{"BeforeSsDropped", 5000000, INT64_MAX, 0, -1, 5000000, 0, 1, 4000, 4000, 4000000, MUX_COPY_DROP, 0, 0},
        CopyCase{"AtSsShifted", 5000000, INT64_MAX, 0, -1, 5000000, 0, 1, 5000, 5000, 5000000, MUX_COPY_KEEP, 0, 0},
        CopyCase{"CopyPriorSsZeroDropsByPts", INT64_MIN, INT64_MAX, 0, 0, 1000000, 0, 1, 500, 500, 500000,
                 MUX_COPY_DROP, 0, 0},
        CopyCase{"RecordingTimeEnds", INT64_MIN, 2000000, 0, -1, 0, 1, 1, 2000, 2000, 2000000, MUX_COPY_END, 0, 0},
        CopyCase{"RecordingTimeCountsFromSs", 1000000, 2000000, 0, -1, 1000000, 1, 1, 2500, 2500, 2500000,
                 MUX_COPY_KEEP, 1500, 1500},
        CopyCase{"MissingDtsFromEstimate", INT64_MIN, INT64_MAX, 0, -1, 0, 0, 1, 40, AV_NOPTS_VALUE, 30000,
                 MUX_COPY_KEEP, 40, 30}),
    [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Metadata specifiers

struct MetaCase {
    const char* text;
    // When ret is negative, the fields below are not compared.
    int ret;
    char type;
    int index;
    // What follows "s:", left unparsed for the later match against a stream.
    const char* stream_spec;
};

TEST(MuxMetaSpec, Table) {
    // An empty text means the same as "g". Characters after "g" are ignored, while "s" accepts
    // only a colon or the end. The index is read with the base taken from its prefix and stops at
    // the first character that does not fit, so "c:0x10x" gives 16.
    const MetaCase cases[] = {
        {"", 0, 'g', 0, ""},
        {"g", 0, 'g', 0, ""},
        {"gx", 0, 'g', 0, ""},
        {"c", 0, 'c', 0, ""},
        {"c:2", 0, 'c', 2, ""},
        {"c:0x10x", 0, 'c', 16, ""},
        {"p:3", 0, 'p', 3, ""},
        {"s", 0, 's', 0, ""},
        {"s:a:1", 0, 's', 0, "a:1"},
        {"sx", AVERROR(EINVAL), 0, 0, ""},
        {"x", AVERROR(EINVAL), 0, 0, ""},
    };
    for (const MetaCase& c : cases) {
        th::LogCapture log;
        MetaSpec ms;
        const int ret = parse_meta_spec(nullptr, c.text, &ms);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (ret < 0)
            continue;
        EXPECT_EQ(ms.type, c.type) << c.text;
        EXPECT_EQ(ms.index, c.index) << c.text;
        EXPECT_STREQ(ms.stream_spec, c.stream_spec) << c.text;
    }
    th::LogCapture log;
    MetaSpec ms;
    // The two failures name different things: for "sx" the message shows the text after the s, for
    // an unknown type the letter itself. Both are logged as fatal, yet the function returns an
    // error and does not exit.
    EXPECT_LT(parse_meta_spec(nullptr, "sx", &ms), 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Invalid metadata specifier x.\n")) << log.str();
    EXPECT_LT(parse_meta_spec(nullptr, "q", &ms), 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Invalid metadata type q.\n")) << log.str();
}

TEST(MuxMetaSpec, Matching) {
    OneStreamFile f("matroska", AVMEDIA_TYPE_AUDIO);
    const AVFormatContext* s = f.of->format_ctx;
    const AVStream* st = f.ost->container_stream;
    // A null stream stands for the file as a whole. The empty specifier matches at both levels,
    // "g" only the file, and "s:..." only a stream of that type.
    EXPECT_EQ(meta_spec_matches(s, nullptr, ""), 1);
    EXPECT_EQ(meta_spec_matches(s, st, ""), 1);
    EXPECT_EQ(meta_spec_matches(s, nullptr, "g"), 1);
    EXPECT_EQ(meta_spec_matches(s, st, "g"), 0);
    EXPECT_EQ(meta_spec_matches(s, st, "s:a"), 1);
    EXPECT_EQ(meta_spec_matches(s, st, "s:v"), 0);
    EXPECT_EQ(meta_spec_matches(s, nullptr, "s:a"), 0);
    // Chapter specifiers match neither a file nor a stream here, even though they parse correctly.
    EXPECT_EQ(meta_spec_matches(s, st, "c:0"), 0);
    // An unparsable specifier counts as no match and not as an error; the capture takes up the
    // message it logs.
    th::LogCapture log;
    EXPECT_EQ(meta_spec_matches(s, st, "sx"), 0);
}

// ---------------------------------------------------------------------------
// Re-encoding tag filter

// A value list as the option framework fills it (specifier text only).
void add_value(SpecValueList* sl, const char* spec, const char* value) {
    // The array grows by one element per call, and realloc leaves the new element uninitialised,
    // so it is zeroed before its fields are set.
    sl->opt = static_cast<SpecValue*>(av_realloc_array(sl->opt, sl->nb_opt + 1, sizeof(SpecValue)));
    SpecValue& v = sl->opt[sl->nb_opt++];
    memset(&v, 0, sizeof(v));
    // Both strings are av_malloc copies that belong to the list, so the callers may pass literals.
    v.specifier = av_strdup(spec);
    v.u.str = av_strdup(value);
    // The type tells readers of the list that u.str is the valid member of the union.
    sl->type = OPT_TYPE_STRING;
}

struct TagCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> keep;      // -keep_metadata (specifier, key)
    std::vector<std::pair<const char*, const char*>> metadata;  // -metadata (specifier, key=value)
    bool stream;                                                // filter the stream's tags, else the file's
    // One bit for each media type that is re-encoded, at the position of its AVMEDIA_TYPE value; 0
    // means that everything is copied.
    unsigned mask;
    std::vector<std::string> left;  // keys left, in order
    // The text expected straight after "Discarding " in a warning; an empty list checks no
    // warnings.
    std::vector<std::string> warned;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class MuxReencodeTags : public testing::TestWithParam<TagCase> {};

TEST_P(MuxReencodeTags, Filter) {
    const TagCase& c = GetParam();
    OneStreamFile f("matroska", AVMEDIA_TYPE_AUDIO);
    FileOptionsOwner o(nullptr);
    for (auto& [spec, key] : c.keep) add_value(&o->keep_metadata, spec, key);
    for (auto& [spec, kv] : c.metadata) add_value(&o->metadata, spec, kv);
    AVDictionary* d = nullptr;
    // The mix covers a harmless tag (title), tags tied to the encoded data, one with a language
    // suffix (BPS-eng), one that concerns audio alone (iTunSMPB) and major_brand, which no row
    // expects to survive.
    for (const char* k : {"title", "encoded_by", "BPS-eng", "DURATION", "major_brand", "iTunSMPB"})
        av_dict_set(&d, k, "v", 0);
    th::LogCapture log;
    filter_reencode_tags(f.of, o.get(), &d, c.stream ? f.ost->container_stream : nullptr,
                         c.stream ? "stream" : "format", c.mask);
    std::vector<std::string> left;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last entry back
    // in continues after it, so this loop visits the whole dictionary.
    for (const AVDictionaryEntry* e = av_dict_get(d, "", nullptr, AV_DICT_IGNORE_SUFFIX); e;
         e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))
        left.emplace_back(e->key);
    av_dict_free(&d);
    EXPECT_EQ(left, c.left);
    for (const std::string& w : c.warned)
        EXPECT_TRUE(log.contains("Discarding " + w, AV_LOG_WARNING)) << w << "\n" << log.str();
    EXPECT_FALSE(log.contains("'major_brand'")) << "major_brand goes silently";
}

constexpr unsigned kA = 1u << AVMEDIA_TYPE_AUDIO;
constexpr unsigned kV = 1u << AVMEDIA_TYPE_VIDEO;

// Without re-encoding only major_brand goes. iTunSMPB stays when only video is re-encoded. A
// -keep_metadata value of "BPS" or "BPS-eng" saves BPS-eng alike, and one given for "g" does not
// help a stream. Setting a key with -metadata also protects it, but at the level it was set for:
// without a specifier that is the file, so a stream's encoded_by is still discarded unless the
// specifier is "s".
INSTANTIATE_TEST_SUITE_P(
    Table, MuxReencodeTags,
    testing::Values(
        TagCase{"NothingReencoded", {}, {}, false, 0, {"title", "encoded_by", "BPS-eng", "DURATION", "iTunSMPB"}, {}},
        TagCase{"AudioReencoded",
                {},
                {},
                false,
                kA,
                {"title"},
                {"format metadata 'encoded_by' because a stream is being re-encoded. Use '-keep_metadata encoded_by' "
                 "to keep it.",
                 "format metadata 'iTunSMPB'"}},
        TagCase{"VideoKeepsAudioOnlyTags",
                {},
                {},
                true,
                kV,
                {"title", "iTunSMPB"},
                {"stream metadata 'BPS-eng' because the stream"}},
        TagCase{"KeepExactKey", {{"", "encoded_by"}}, {}, false, kA, {"title", "encoded_by"}, {}},
        TagCase{"KeepPrefixRow", {{"", "BPS"}}, {}, false, kA, {"title", "BPS-eng"}, {}},
        TagCase{"KeepPrefixByFullKey", {{"", "BPS-eng"}}, {}, false, kA, {"title", "BPS-eng"}, {}},
        TagCase{"KeepGlobalOnlyAtFileLevel", {{"g", "encoded_by"}}, {}, true, kA, {"title"}, {}},
        TagCase{"KeepStreamSpecifier", {{"s:a", "encoded_by"}}, {}, true, kA, {"title", "encoded_by"}, {}},
        TagCase{"MetadataSetKeepsKey", {}, {{"", "encoded_by=x"}}, false, kA, {"title", "encoded_by"}, {}},
        TagCase{"UnspecifiedMetadataNotForStreams", {}, {{"", "encoded_by=x"}}, true, kA, {"title"}, {}},
        TagCase{"StreamMetadataKeepsStreamKey", {}, {{"s", "encoded_by=x"}}, true, kA, {"title", "encoded_by"}, {}}),
    [](const testing::TestParamInfo<TagCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Overwrite check

struct FlagsGuard {
    // The member initializers copy the three globals at construction and the destructor writes
    // them back, also when an ASSERT leaves the test early.
    int y = file_overwrite, n = no_file_overwrite, in = stdin_interaction;
    ~FlagsGuard() {
        file_overwrite = y;
        no_file_overwrite = n;
        stdin_interaction = in;
    }
};

struct OverwriteCase {
    const char* name;
    bool exists;
    int y, n, interaction;
    int want;
    // The part of the message after the quoted path; empty means that no message is checked.
    const char* msg;
};

TEST(MuxOverwrite, Table) {
    const std::string dir = th::scratch_dir("mux_overwrite");
    const std::string present = dir + "/present.wav";
    th::write_file(present, "x");
    // An existing file is refused when there is nobody to ask, and with -n even when interaction
    // is on. -y lets it through. Giving both is an error in itself, which the last row shows with
    // a file that does not exist.
    const OverwriteCase cases[] = {
        {"Missing", false, 0, 0, 0, 0, ""},
        {"ExistsNoInteraction", true, 0, 0, 0, AVERROR(EEXIST), "already exists. Exiting.\n"},
        {"ExistsWithN", true, 0, 1, 1, AVERROR(EEXIST), "already exists. Exiting.\n"},
        {"ExistsWithY", true, 1, 0, 0, 0, ""},
        {"BothYAndN", false, 1, 1, 0, AVERROR(EINVAL), ""},
    };
    for (const OverwriteCase& c : cases) {
        // Built anew on each pass, so every row starts from the original flags and not from those
        // of the row before.
        FlagsGuard guard;
        file_overwrite = c.y;
        no_file_overwrite = c.n;
        stdin_interaction = c.interaction;
        th::LogCapture log;
        const std::string path = c.exists ? present : dir + "/missing.wav";
        EXPECT_EQ(check_output_overwrite(path.c_str()), c.want) << c.name;
        if (*c.msg) {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, "File '" + path + "' " + c.msg)) << c.name << log.str();
        }
    }
    FlagsGuard guard;
    // With overwriting and questions both off, a name treated as an existing file would be
    // refused, so the 0 below comes from the protocol.
    file_overwrite = 0;
    stdin_interaction = 0;
    // Only the file protocol is checked.
    EXPECT_EQ(check_output_overwrite("pipe:"), 0);
}

}  // namespace
