// End-to-end tests of the output side through the built corvel: WMA to WAV
// against an independent decode, stream copy into other containers, -map and
// automatic selection, limits, metadata and programs, the overwrite question
// and outputs that cannot be written. Inputs are made at test time with
// make_test_media; outputs are read back with the media libraries.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "reference_decode.h"
#include "wav_parse.h"

namespace {

// An empty needle is found at position 0, so the answer is then true. A table entry without a
// message therefore has to be told apart before the call, as the mapping tests do.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Values copied out of an AVStream, so that they stay usable after probe() has closed the format
// context.
struct ProbedStream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    int channels = 0;
    // Counted by reading the file through, not taken from a header field, so it tells what a
    // demuxer really gets back.
    int64_t packets = 0;
    // Bit mask of AV_DISPOSITION_* flags; test single bits with & and not the whole value.
    int disposition = 0;
    std::map<std::string, std::string> tags;
};

// Result of probe(). While ok is false the other fields can be empty defaults, so a test should
// assert ok before it looks at streams, or an index into the vector may be out of range.
struct Probed {
    bool ok = false;
    std::string format;
    std::vector<ProbedStream> streams;
    std::map<std::string, std::string> tags;
    double duration = 0;  // seconds
    unsigned nb_chapters = 0;
    std::vector<std::pair<int, std::vector<unsigned>>> programs;  // id, stream indexes
    std::map<int, std::string> program_services;                  // id -> service name (MPEG-TS writes the title there)
};

// Flattens a dictionary into a map. The empty key together with AV_DICT_IGNORE_SUFFIX matches each
// entry in turn, and passing the previous entry back continues the walk. A null dictionary gives
// an empty map, and of entries with equal keys the last one stays.
std::map<std::string, std::string> tags_of(const AVDictionary* d) {
    std::map<std::string, std::string> m;
    for (const AVDictionaryEntry* e = av_dict_get(d, "", nullptr, AV_DICT_IGNORE_SUFFIX); e;
         e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))
        m[e->key] = e->value;
    return m;
}

// Reads a file back with libavformat and copies everything the tests compare. It returns early
// with ok still false when the file cannot be opened or analysed; a failed open leaves no context
// behind, while a failed analysis has one that must be closed here.
Probed probe(const std::string& path) {
    Probed p;
    AVFormatContext* s = nullptr;
    if (avformat_open_input(&s, path.c_str(), nullptr, nullptr) < 0)
        return p;
    // Formats with little header information, MPEG-TS among them, get codec parameters such as the
    // channel count from the first packets, so this has to come before codecpar is read below.
    if (avformat_find_stream_info(s, nullptr) < 0) {
        avformat_close_input(&s);
        return p;
    }
    p.format = s->iformat->name;
    p.tags = tags_of(s->metadata);
    p.nb_chapters = s->nb_chapters;
    // The container duration is in microseconds, so 2000000 becomes 2.0. An unknown duration is
    // AV_NOPTS_VALUE, which is negative, and ends up as 0.
    p.duration = s->duration > 0 ? s->duration / 1e6 : 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        ProbedStream ps;
        ps.type = s->streams[i]->codecpar->codec_type;
        ps.codec = avcodec_get_name(s->streams[i]->codecpar->codec_id);
        ps.channels = s->streams[i]->codecpar->ch_layout.nb_channels;
        ps.disposition = s->streams[i]->disposition;
        ps.tags = tags_of(s->streams[i]->metadata);
        p.streams.push_back(ps);
    }
    for (unsigned i = 0; i < s->nb_programs; i++) {
        // Builds the vector from a pointer pair covering nb_stream_indexes elements; the numbers
        // index p.streams, because that vector is filled in the same order as s->streams.
        std::vector<unsigned> idx(s->programs[i]->stream_index,
                                  s->programs[i]->stream_index + s->programs[i]->nb_stream_indexes);
        p.programs.emplace_back(s->programs[i]->id, idx);
        if (const AVDictionaryEntry* e = av_dict_get(s->programs[i]->metadata, "service_name", nullptr, 0))
            p.program_services[s->programs[i]->id] = e->value;
    }
    AVPacket* pkt = av_packet_alloc();
    // Any negative result ends the loop, end of file and read errors alike. A file that breaks off
    // in the middle thus still gets ok set and shows up as a lower packet count.
    while (av_read_frame(s, pkt) >= 0) {
        // Some demuxers add streams while packets are being read. p.streams was sized before that,
        // so packets of such a late stream are left uncounted instead of indexing past the end.
        if (pkt->stream_index >= 0 && static_cast<size_t>(pkt->stream_index) < p.streams.size())
            p.streams[static_cast<size_t>(pkt->stream_index)].packets++;
        // The same packet is used for each read, so its data reference has to be dropped before
        // the next one.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&s);
    p.ok = true;
    return p;
}

// Media shared by the tests of this file.
struct Media {
    std::string meta;     // matroska: two stereo mp2 streams (the second default), tags, 2 chapters
    std::string gop;      // mpeg4 in NUT, 4 s at 10 fps, a key frame every 12 frames
    std::string stereo;   // 2 s, 44100 Hz, 2 channels, tags
    std::string mono;     // 1 s, 22050 Hz, 1 channel
    std::string stereo2;  // 1 s, 2 channels, different signal
};

// Makes the inputs on the first call and hands out the same paths afterwards, so the cost is paid
// once per test process. All tests share these files, so a test must write its outputs elsewhere,
// which is what the scratch directories are for.
const Media& media() {
    static const Media m = [] {
        Media r;
        // Two seconds against one second in the other audio files: several tests tell the sources
        // apart by packet count or duration, so keep the lengths different. The encoded_by tag is
        // there for the test of tags dropped on re-encoding.
        r.stereo = th::make_media("mux_stereo.wma", {"--duration", "2", "--channels", "2", "--tag", "title=Hello",
                                                     "--tag", "encoded_by=maker", "--tag", "artist=Someone"});
        // One channel, where the other audio inputs have two, lets the mapping tests identify the
        // source of an output stream by its channel count.
        r.mono = th::make_media("mux_mono.wma",
                                {"--duration", "1", "--channels", "1", "--rate", "22050", "--tag", "title=Mono"});
        r.stereo2 =
            th::make_media("mux_stereo2.wma", {"--duration", "1", "--channels", "2", "--signal", "noise:7:0.3"});
        r.meta = th::make_media("mux_meta.mkv", {"metadata"});
        // At 10 fps a group of 12 frames puts a key frame at each multiple of 1.2 s. The packet
        // counts expected by the video copy test follow from these numbers.
        r.gop = th::make_media("mux_gop.nut", {"mpeg4-gop", "--gop", "12"});
        return r;
    }();
    return m;
}

// Runs the program inside cwd, so that relative output names land in the test's own directory.
// With -nostdin it cannot ask about an existing file and refuses instead; the prompt tests bypass
// this helper for that reason. opt is taken by value, so setting cwd here leaves the caller's
// object unchanged and reusable, and a cwd already set in it is replaced.
th::Result corvel(const std::vector<std::string>& args, const std::string& cwd, th::Options opt = {}) {
    std::vector<std::string> full = {"-hide_banner", "-nostdin"};
    full.insert(full.end(), args.begin(), args.end());
    opt.cwd = cwd;
    return th::run(th::bin("corvel"), full, opt);
}

// A stage of the pipeline that is still a placeholder refuses the run with
// this text; what depends on it cannot be tested yet.
bool stage_missing(const th::Result& r) { return contains(r.err, "is not built yet"); }
// GTEST_SKIP returns from the function it stands in, so this has to be a macro; inside a helper
// function it would leave just the helper. Use it before the status is asserted, because a refused
// run would otherwise count as a failure. The do-while makes it one statement that takes a
// semicolon.
#define SKIP_IF_STAGE_MISSING(r)                                 \
    do {                                                         \
        if (stage_missing(r))                                    \
            GTEST_SKIP() << "a pipeline stage is not built yet"; \
    } while (0)

// ---------------------------------------------------------------------------
// The everyday path

TEST(MuxCli, WmaToWavMatchesAnIndependentDecode) {
    const Media& m = media();
    ASSERT_FALSE(m.stereo.empty());
    const std::string dir = th::scratch_dir("mux_wma_wav");
    const th::Result r = corvel({"-i", m.stereo, "out.wav"}, dir);
    SKIP_IF_STAGE_MISSING(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const wavparse::Wav w = wavparse::parse_wav(th::read_file(dir + "/out.wav"));
    ASSERT_TRUE(w.ok) << w.why;
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.bits, 16);

    // The expected samples come from refdec in this process and not from a second corvel run, so
    // an error in the program's own decoding cannot hide by appearing on both sides.
    refdec::Pcm ref;
    ASSERT_EQ(refdec::decode_to_s16(m.stereo.c_str(), {}, &ref), 0);
    EXPECT_EQ(w.samples(), ref.samples());
    // -1 stands for no differing position. The sample counts are compared separately above, so a
    // wrong length is reported as a length.
    EXPECT_EQ(wavparse::first_difference(w.data, ref.s16), -1);
    // The log repeats the output name as it was given on the command line, hence the relative name
    // without the scratch directory.
    EXPECT_TRUE(contains(r.err, "Output #0, wav, to 'out.wav'")) << r.err;
    EXPECT_TRUE(contains(r.err, "muxing overhead")) << r.err;
}

TEST(MuxCli, ReencodingDropsEncoderTagsAndCopyKeepsThem) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_tags");
    th::Result r = corvel({"-i", m.stereo, "-c:a", "copy", "copy.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Probed p = probe(dir + "/copy.wav");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.tags["title"], "Hello");
    EXPECT_EQ(p.tags.count("encoded_by"), 1u) << "kept with stream copy";

    r = corvel({"-i", m.stereo, "enc.wav"}, dir);
    SKIP_IF_STAGE_MISSING(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "Discarding format metadata 'encoded_by' because a stream is being re-encoded. Use "
                         "'-keep_metadata encoded_by' to keep it."))
        << r.err;
    // encoded_by is gone while title stays: re-encoding drops tags that describe the old encoding,
    // not the tags that describe the content.
    p = probe(dir + "/enc.wav");
    EXPECT_EQ(p.tags.count("encoded_by"), 0u);
    EXPECT_EQ(p.tags["title"], "Hello");

    // Needs no skip check of its own, because the encoding run before it has already got past the
    // one above. It combines three edits in one run: keeping a tag that would be dropped, removing
    // one and adding one.
    r = corvel({"-i", m.stereo, "-keep_metadata", "encoded_by", "-metadata", "title=", "-metadata", "comment=Made",
                "keep.wav"},
               dir);
    ASSERT_EQ(r.status, 0) << r.err;
    p = probe(dir + "/keep.wav");
    // Absence is tested with count(), since operator[] would insert an empty entry and make a
    // later count() of the same key return 1.
    EXPECT_EQ(p.tags.count("encoded_by"), 1u);
    EXPECT_EQ(p.tags.count("title"), 0u) << "an empty value removes the key";
    EXPECT_EQ(p.tags["comment"], "Made");

    // A file index of -1 maps metadata from no input, so even a stream copy, which would otherwise
    // keep the tags, loses them.
    r = corvel({"-i", m.stereo, "-c", "copy", "-map_metadata", "-1", "none.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    p = probe(dir + "/none.wav");
    EXPECT_EQ(p.tags.count("title"), 0u);
    EXPECT_EQ(p.tags.count("artist"), 0u);
}

// ---------------------------------------------------------------------------
// Stream copy

struct CopyCase {
    const char* name;
    std::vector<std::string> args;  // before the output name
    const char* out;
    const char* format;
    int64_t min_packets, max_packets;  // -1: as many as the input has
};

// GoogleTest finds this overload through the argument's type and prints the case name with a
// failure. Without it the parameter would be shown as raw bytes. The other parameter structs have
// one for the same reason.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class MuxCopy : public testing::TestWithParam<CopyCase> {};

// Copies the stereo input into one container per case and compares packet counts with a probe of
// the input itself, so no absolute count depends on how the WMA encoder splits the audio.
TEST_P(MuxCopy, IntoContainer) {
    const CopyCase& c = GetParam();
    const Media& m = media();
    const std::string dir = th::scratch_dir(std::string("mux_copy_") + c.name);
    const Probed in = probe(m.stereo);
    ASSERT_TRUE(in.ok);
    // Options apply to the output named after them, so the case's own arguments go between the
    // common ones and the output name, which must be last.
    std::vector<std::string> args = {"-i", m.stereo, "-c", "copy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.out);
    const th::Result r = corvel(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Probed p = probe(dir + "/" + c.out);
    ASSERT_TRUE(p.ok);
    // A demuxer may carry a list of names, such as "matroska,webm", so the expected name is
    // searched for and not compared as a whole.
    EXPECT_TRUE(contains(p.format, c.format)) << p.format;
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].codec, "wmav2");
    // Resolves -1 to the input's count. The limits 3 and 3 demand exactly three packets, -1 and -1
    // demand as many as the input has, and 1 and -1 accept anything from one packet up to that
    // number.
    const int64_t want_min = c.min_packets < 0 ? in.streams[0].packets : c.min_packets;
    const int64_t want_max = c.max_packets < 0 ? in.streams[0].packets : c.max_packets;
    EXPECT_GE(p.streams[0].packets, want_min);
    EXPECT_LE(p.streams[0].packets, want_max);
}

// Each name becomes part of the test name, where GoogleTest accepts letters, digits and
// underscores, and also part of the scratch directory. Keep names distinct across both tables of
// this suite, because the directory name does not include the table's name.
INSTANTIATE_TEST_SUITE_P(Table, MuxCopy,
                         testing::Values(CopyCase{"Asf", {}, "out.wma", "asf", -1, -1},
                                         CopyCase{"Matroska", {}, "out.mka", "matroska", -1, -1},
                                         CopyCase{"Wav", {}, "out.wav", "wav", 1, -1},
                                         CopyCase{
                                             "WithBitstreamFilter", {"-bsf:a", "null"}, "bsf.mka", "matroska", -1, -1},
                                         CopyCase{"FrameLimit", {"-frames:a", "3"}, "frames.mka", "matroska", 3, 3}),
                         [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

// Trimming a copy by -ss and -t goes by the demuxer's decoding-time estimate.
INSTANTIATE_TEST_SUITE_P(Trimmed, MuxCopy,
                         testing::Values(CopyCase{"DurationLimit", {"-t", "0.5"}, "short.mka", "matroska", 5, 16},
                                         CopyCase{
                                             "StartAndLimit", {"-ss", "1", "-t", "0.5"}, "ss.mka", "matroska", 5, 16}),
                         [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

TEST(MuxCli, FileSizeLimitEndsWithAValidFile) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_fs");
    const th::Result r = corvel({"-i", m.stereo, "-c", "copy", "-fs", "8000", "out.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = th::read_file(dir + "/out.wav");
    // The limit is a point at which writing stops and not a cap on the size: the accepted range is
    // 8000 to 9023 bytes, which leaves room for the packet that crosses it.
    EXPECT_GE(data.size(), 8000u);
    EXPECT_LT(data.size(), 8000u + 1024u) << "one packet past the limit at most";
    const Probed p = probe(dir + "/out.wav");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_GT(p.streams[0].packets, 0);
    // Fewer packets than the input prove that the limit ended the run; more than none, in a file
    // that opens, prove that it was still finished properly.
    EXPECT_LT(p.streams[0].packets, probe(m.stereo).streams[0].packets);
}

// ---------------------------------------------------------------------------
// Mapping and automatic selection

struct MapCase {
    const char* name;
    std::vector<std::string> args;  // inputs: 0 = stereo, 1 = mono; then maps
    int status;                     // 0 or non-zero (-1)
    // In output order, so a case also checks the order in which the maps were given.
    std::vector<int> channels;      // output streams' channel counts
    // Left empty, no message is looked for.
    const char* err = "";
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MuxMap : public testing::TestWithParam<MapCase> {};

// Input 0 has two channels and input 1 has one, so the list of channel counts shows which input
// each output stream came from: {1, 2} means the mono file first, then the stereo one.
TEST_P(MuxMap, Streams) {
    const MapCase& c = GetParam();
    const Media& m = media();
    const std::string dir = th::scratch_dir(std::string("mux_map_") + c.name);
    std::vector<std::string> args = {"-i", m.stereo, "-i", m.mono};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-c", "copy", "out.mka"});
    const th::Result r = corvel(args, dir);
    if (c.status == 0) {
        ASSERT_EQ(r.status, 0) << r.err;
        const Probed p = probe(dir + "/out.mka");
        ASSERT_TRUE(p.ok);
        std::vector<int> got;
        for (const ProbedStream& s : p.streams) got.push_back(s.channels);
        EXPECT_EQ(got, c.channels);
    } else {
        EXPECT_NE(r.status, 0);
        // A leftover file is accepted as long as it cannot be opened or has no streams. The
        // existence test comes first, so a missing file is not probed.
        EXPECT_FALSE(th::file_exists(dir + "/out.mka") && probe(dir + "/out.mka").ok &&
                     !probe(dir + "/out.mka").streams.empty())
            << "a failed set-up writes no usable file";
    }
    if (*c.err) {
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
}

// Automatic takes the stereo stream because it has more channels. Negative starts from both files,
// {2, 1}, and -0:a then removes the stereo stream, leaving {1}. The question mark in
// OptionalMissing turns a map without a match into no error, while Missing shows the same map
// failing without it. In DisabledTypeSkipped -an stands between two maps yet affects both, since
// it is an option of the whole output; nothing is left, which is the same error as -an alone.
INSTANTIATE_TEST_SUITE_P(
    Table, MuxMap,
    testing::Values(MapCase{"Automatic", {}, 0, {2}}, MapCase{"ByIndex", {"-map", "1:0"}, 0, {1}},
                    MapCase{"ByType", {"-map", "1:a", "-map", "0:a"}, 0, {1, 2}},
                    MapCase{"WholeFiles", {"-map", "0", "-map", "1"}, 0, {2, 1}},
                    MapCase{"Negative", {"-map", "0", "-map", "1", "-map", "-0:a"}, 0, {1}},
                    MapCase{"OptionalMissing", {"-map", "1:a", "-map", "0:v?"}, 0, {1}},
                    MapCase{"Missing", {"-map", "0:v"}, -1, {}, "matches no streams"},
                    MapCase{
                        "MissingLabel", {"-map", "[nolabel]"}, -1, {}, "Output with label 'nolabel' does not exist"},
                    MapCase{"DisabledTypeSkipped",
                            {"-map", "0:a", "-an", "-map", "1:a"},
                            -1,
                            {},
                            "Output file does not contain any stream"},
                    MapCase{"NoAudioNoStreams", {"-an"}, -1, {}, "Output file does not contain any stream"}),
    [](const testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

TEST(MuxCli, AutomaticAudioPrefersMoreChannelsAcrossFilesAndTheFirstOnATie) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_auto");
    // A 2-channel stream in the second file beats the first file's mono one.
    th::Result r = corvel({"-i", m.mono, "-i", m.stereo2, "-c", "copy", "a.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Probed p = probe(dir + "/a.mka");
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].channels, 2);
    // Two 2-channel files: strictly greater is needed, so the first one wins.
    r = corvel({"-i", m.stereo, "-i", m.stereo2, "-c", "copy", "b.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    p = probe(dir + "/b.mka");
    ASSERT_EQ(p.streams.size(), 1u);
    // Both candidates have two channels, so the channel count cannot tell them apart. The packet
    // count can, because the first file lasts two seconds and the second one.
    EXPECT_EQ(p.streams[0].packets, probe(m.stereo).streams[0].packets);
}

TEST(MuxCli, TwoOutputsFromOneInput) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_two_outputs");
    // The options before a.mka belong to it alone, so -c copy has to be repeated for b.wma and the
    // limit of ten frames applies to b.wma only.
    const th::Result r = corvel({"-i", m.stereo, "-c", "copy", "a.mka", "-c", "copy", "-frames:a", "10", "b.wma"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Probed a = probe(dir + "/a.mka");
    const Probed b = probe(dir + "/b.wma");
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.streams.size(), 1u);
    ASSERT_EQ(b.streams.size(), 1u);
    // A strictly larger count shows that reaching the limit of one output did not end the other.
    EXPECT_GT(a.streams[0].packets, b.streams[0].packets);
}

TEST(MuxCli, DispositionsDefaultAndManual) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_disposition");
    th::Result r = corvel({"-i", m.stereo, "-i", m.mono, "-map", "0:a", "-map", "1:a", "-c", "copy", "auto.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Probed p = probe(dir + "/auto.mka");
    ASSERT_EQ(p.streams.size(), 2u);
    // With no -disposition given, the first of the two audio streams is marked as default and the
    // second is not.
    EXPECT_TRUE(p.streams[0].disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_FALSE(p.streams[1].disposition & AV_DISPOSITION_DEFAULT);

    r = corvel({"-i", m.stereo, "-i", m.mono, "-map", "0:a", "-map", "1:a", "-c", "copy", "-disposition:a:1", "default",
                "manual.mka"},
               dir);
    ASSERT_EQ(r.status, 0) << r.err;
    p = probe(dir + "/manual.mka");
    ASSERT_EQ(p.streams.size(), 2u);
    // Setting a disposition by hand on one stream also switches off the automatic choice;
    // otherwise both streams would be marked default here.
    EXPECT_FALSE(p.streams[0].disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_TRUE(p.streams[1].disposition & AV_DISPOSITION_DEFAULT);
}

TEST(MuxCli, ProgramsInMpegTs) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_program");
    // Stream 1 is put into both programs and stream 0 into the first alone. Neither program gives
    // a program_num, so the numbers 1 and 2 checked below come from the order on the command line.
    const th::Result r = corvel({"-i", m.stereo, "-i", m.mono, "-map", "0:a", "-map", "1:a", "-c:a", "mp2", "-program",
                                 "title=Main:st=0:st=1", "-program", "st=1", "out.ts"},
                                dir);
    // A missing encoder ends the run with an error too, so this has to be recognised before the
    // status is asserted.
    if (contains(r.err, "Unknown encoder 'mp2'"))
        GTEST_SKIP() << "no mp2 encoder in this build";
    SKIP_IF_STAGE_MISSING(r);
    ASSERT_EQ(r.status, 0) << r.err;
    Probed p = probe(dir + "/out.ts");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.programs.size(), 2u);
    EXPECT_EQ(p.programs[0].first, 1);
    EXPECT_EQ(p.programs[0].second.size(), 2u);
    // The MPEG-TS muxer writes a program's title as its service name.
    EXPECT_EQ(p.program_services[1], "Main");
    EXPECT_EQ(p.programs[1].first, 2);
    // The index refers to the streams as they are read back, and stream 1 must be the only member,
    // which shows that st=1 was not widened to both streams.
    EXPECT_EQ(p.programs[1].second, std::vector<unsigned>{1});
}

// ---------------------------------------------------------------------------
// Failures

struct FailCase {
    const char* name;
    std::vector<std::string> args;  // after the input
    int status;                     // -1: any non-zero
    const char* err;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class MuxFail : public testing::TestWithParam<FailCase> {};

// Runs one command line and checks how it ends and what it says. Not each case is a failure: those
// with status 0 must succeed and are here for their warning.
TEST_P(MuxFail, MessageAndStatus) {
    const FailCase& c = GetParam();
    const Media& m = media();
    const std::string dir = th::scratch_dir(std::string("mux_fail_") + c.name);
    std::vector<std::string> args = {"-i", m.stereo};
    // The table holds fixed text, while the input's path is known only once the media has been
    // made, so the word SAME is replaced by that path here.
    for (const std::string& a : c.args) args.push_back(a == "SAME" ? m.stereo : a);
    const th::Result r = corvel(args, dir);
    // A run that hung has no meaningful exit status, so the test stops here instead of accepting
    // it as an expected failure.
    ASSERT_FALSE(r.timed_out);
    // Checked apart from the status, so that a crash does not pass as the orderly refusal a case
    // expects.
    EXPECT_EQ(r.signal, 0) << r.err;
    if (c.status >= 0)
        EXPECT_EQ(r.status, c.status) << r.err;
    else
        EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
}

// /dev/full opens normally and fails on writing, so DevFull reaches the write path; it needs -y
// because the device exists. ToBeforeSs uses equal times, so -to must be strictly greater.
// EmptyOutputWarns seeks to 5 s in a 2 s input. The newline in EmptyCopyWarns matters: it shows
// that the hint about -ss and -t is absent there. EmptyOutputAborts is the same run with
// -abort_on, which turns the warning into a failure. OutputIsInput passes -y to show that
// permission to overwrite does not cover the input.
INSTANTIATE_TEST_SUITE_P(
    Table, MuxFail,
    testing::Values(
        FailCase{"MissingFolder",
                 {"-c", "copy", "no/such/dir/out.wav"},
                 -1,
                 "Error opening output no/such/dir/out.wav: No such file"},
        FailCase{"DevFull", {"-y", "-c", "copy", "-f", "matroska", "/dev/full"}, -1, "No space left on device"},
        FailCase{"ToBeforeSs", {"-ss", "10", "-to", "10", "x.wav"}, -1, "-to value smaller than -ss; aborting."},
        FailCase{"CopyFromComplexGraph",
                 {"-filter_complex", "[0:a]anull[out]", "-map", "[out]", "-c:a", "copy", "x.mka"},
                 -1,
                 "Streamcopy requested for output stream fed from a complex filtergraph."},
        FailCase{"SimpleAndComplexFilter",
                 {"-filter_complex", "[0:a]anull[out]", "-map", "[out]", "-af", "anull", "x.mka"},
                 -1,
                 "Simple and complex filtering cannot be used together for the same stream."},
        FailCase{"ZeroTimeBase", {"-c", "copy", "-time_base", "0:1", "x.mka"}, -1, "Invalid time base: 0:1"},
        FailCase{"StereoOnAudio",
                 {"-c", "copy", "-stereo3d:a", "sbs", "x.mka"},
                 -1,
                 "-stereo3d is only valid for video streams (specifier 'a')."},
        FailCase{"InvalidStreamId", {"-streamid", "0:12x", "x.wav"}, -1, "Invalid stream id: 12x"},
        FailCase{"StreamGroupsUnsupported",
                 {"-c", "copy", "-stream_group", "type=iamf_audio_element:st=0", "x.mka"},
                 -1,
                 "Stream groups is not supported by the linked libraries"},
        FailCase{"UnknownProgramKey",
                 {"-c", "copy", "-program", "program_num=5:foo=1", "x.mka"},
                 -1,
                 "Unknown program key foo."},
        FailCase{
            "InvalidMetadataSpecifier", {"-c", "copy", "-metadata:s:x", "foo=bar", "x.mka"}, -1, "stream specifier: x"},
        FailCase{"FilterWithCopy",
                 {"-c", "copy", "-af", "anull", "x.mka"},
                 -1,
                 "Filtering and streamcopy cannot be used together."},
        FailCase{"EmptyOutputWarns",
                 {"-ss", "5", "x.wav"},
                 0,
                 "Output file is empty, nothing was encoded(check -ss / -t / -frames parameters if used)"},
        FailCase{"EmptyCopyWarns",
                 {"-c", "copy", "-frames:a", "0", "x.mka"},
                 0,
                 "Output file is empty, nothing was encoded\n"},
        FailCase{"EmptyOutputAborts",
                 {"-c", "copy", "-frames:a", "0", "-abort_on", "empty_output", "x.mka"},
                 -1,
                 "Output file is empty, nothing was encoded"},
        FailCase{"OutputIsInput", {"-y", "-c", "copy", "SAME"}, -1, "same as Input #0 - exiting"}),
    [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The overwrite question

TEST(MuxCli, ExistingOutputWithoutTerminal) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_exists");
    // The short text is a marker: finding it unchanged after a refused run proves the file was not
    // opened for writing and truncated.
    th::write_file(dir + "/out.mka", "old");
    th::Result r = corvel({"-i", m.stereo, "-c", "copy", "out.mka"}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "File 'out.mka' already exists. Exiting.")) << r.err;
    EXPECT_EQ(th::read_file(dir + "/out.mka"), "old");

    r = corvel({"-n", "-i", m.stereo, "-c", "copy", "out.mka"}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(th::read_file(dir + "/out.mka"), "old");

    // Giving both flags is an error of its own; neither takes precedence over the other.
    r = corvel({"-y", "-n", "-i", m.stereo, "-c", "copy", "out.mka"}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Error, both -y and -n supplied. Exiting.")) << r.err;

    // Has to stay last, since it replaces the marker the earlier checks depend on.
    r = corvel({"-y", "-i", m.stereo, "-c", "copy", "out.mka"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(probe(dir + "/out.mka").ok);
}

struct PromptCase {
    const char* name;
    const char* answer;  // bytes typed; "" = end of input
    bool overwritten;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class MuxPrompt : public testing::TestWithParam<PromptCase> {};

// Starts the program on a pseudo-terminal and without -nostdin, because the question is asked only
// when there is a terminal to answer it. Everything it prints is then looked for in r.out.
TEST_P(MuxPrompt, Answer) {
    const PromptCase& c = GetParam();
    const Media& m = media();
    const std::string dir = th::scratch_dir(std::string("mux_prompt_") + c.name);
    th::write_file(dir + "/out.mka", "old");
    th::Options opt;
    opt.cwd = dir;
    th::Pty pty;
    ASSERT_TRUE(pty.start(th::bin("corvel"), {"-hide_banner", "-i", m.stereo, "-c", "copy", "out.mka"}, opt));
    // Waiting for the full question keeps the answer from being typed before the program is ready
    // to read it.
    ASSERT_TRUE(pty.wait_for("File 'out.mka' already exists. Overwrite? [y/N] ")) << pty.output();
    // An empty answer string stands for end of input: byte 4 is Ctrl-D, which a terminal in line
    // mode turns into end of file at the start of a line. A bare Enter is a different case and is
    // written as "\n".
    if (*c.answer)
        pty.send(c.answer);
    else
        pty.send("\x04");
    const th::Result r = pty.wait_exit(20000);
    if (c.overwritten) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(probe(dir + "/out.mka").ok);
    } else {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "Not overwriting - exiting")) << r.out;
        // A refusal must leave the old content alone, just as when no question can be asked.
        EXPECT_EQ(th::read_file(dir + "/out.mka"), "old");
    }
}

// "Yes" is accepted as well as "y", so neither the case of the first letter nor what follows it
// matters. An empty line and end of input both count as no, in line with the capital N in the
// question.
INSTANTIATE_TEST_SUITE_P(Table, MuxPrompt,
                         testing::Values(PromptCase{"Yes", "y\n", true}, PromptCase{"UpperYes", "Yes\n", true},
                                         PromptCase{"No", "n\n", false}, PromptCase{"Empty", "\n", false},
                                         PromptCase{"EndOfInput", "", false}),
                         [](const testing::TestParamInfo<PromptCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Two streams of one file, chapters and metadata maps

TEST(MuxCli, DefaultStreamWinsWithinAFile) {
    const Media& m = media();
    // An empty path means the input could not be made; stopping here gives a clearer failure than
    // a command line with an empty input name.
    ASSERT_FALSE(m.meta.empty());
    const std::string dir = th::scratch_dir("mux_default_wins");
    // Both streams have two channels; only the second is default.
    const th::Result r = corvel({"-i", m.meta, "-c", "copy", "out.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Probed p = probe(dir + "/out.mka");
    ASSERT_EQ(p.streams.size(), 1u);
    // The title is what distinguishes the two streams in the output. Between files a tie in
    // channels goes to the first, but here the default flag decides and the second stream wins.
    // at() throws when the tag is missing, which GoogleTest reports as a failure.
    EXPECT_EQ(p.streams[0].tags.at("title"), "commentary");
}

TEST(MuxCli, ChaptersAndMetadataMaps) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_chapters");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        unsigned chapters;
        std::vector<std::string> titles;  // per output stream
        const char* file_title;           // "" = absent
    };
    // StreamMapToAll has one source, the first audio stream matched by 0:s:a, and copies its tags
    // to both outputs, hence "main" twice. NothingMapped loses the file and stream titles but
    // keeps both chapters, as chapters have their own option, tested by NoChapters. In
    // SetPerStream a:1 counts from zero and so names the second audio stream. ChaptersAfterStart
    // keeps one of the two chapters once the start is moved to 1.2 s.
    const Case cases[] = {
        {"Automatic", {"-map", "0"}, 2, {"main", "commentary"}, "metadata sample"},
        {"NoChapters", {"-map", "0", "-map_chapters", "-1"}, 0, {"main", "commentary"}, "metadata sample"},
        {"ChaptersAfterStart", {"-map", "0", "-ss", "1.2"}, 1, {"main", "commentary"}, "metadata sample"},
        {"StreamMapToAll", {"-map", "0", "-map_metadata:s:a", "0:s:a"}, 2, {"main", "main"}, "metadata sample"},
        {"NothingMapped", {"-map", "0", "-map_metadata", "-1"}, 2, {"", ""}, ""},
        {"SetPerStream", {"-map", "0", "-metadata:s:a:1", "title=second"}, 2, {"main", "second"}, "metadata sample"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", m.meta, "-c", "copy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // All cases write into one directory, and an existing output would be refused without -y,
        // so each case needs its own file name.
        const std::string out = std::string(c.name) + ".mka";
        args.push_back(out);
        const th::Result r = corvel(args, dir);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        const Probed p = probe(dir + "/" + out);
        ASSERT_TRUE(p.ok) << c.name;
        EXPECT_EQ(p.nb_chapters, c.chapters) << c.name;
        ASSERT_EQ(p.streams.size(), c.titles.size()) << c.name;
        for (size_t i = 0; i < c.titles.size(); i++) {
            const auto it = p.streams[i].tags.find("title");
            // A missing title compares as an empty string, so "" in the table means that the
            // stream has no title.
            EXPECT_EQ(it == p.streams[i].tags.end() ? "" : it->second, c.titles[i]) << c.name << " stream " << i;
        }
        const auto ft = p.tags.find("title");
        EXPECT_EQ(ft == p.tags.end() ? "" : ft->second, c.file_title) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Video stream copy

TEST(MuxCli, VideoCopyStartsAtAKeyFrame) {
    const Media& m = media();
    ASSERT_FALSE(m.gop.empty());
    const std::string dir = th::scratch_dir("mux_video_copy");
    // Key frames at 0, 1.2, 2.4 and 3.6 s: -ss 1 starts at the one at 1.2 s.
    th::Result r = corvel({"-i", m.gop, "-c", "copy", "-ss", "1", "-t", "2", "ss.mkv"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Probed p = probe(dir + "/ss.mkv");
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].codec, "mpeg4");
    // From the key frame at 1.2 s up to 3.0 s there are 18 frames at 10 fps; two full seconds
    // counted from that key frame would be 20. The range accepts either end point.
    EXPECT_GE(p.streams[0].packets, 18);
    EXPECT_LE(p.streams[0].packets, 20);

    // -copyinkf keeps the packets before that key frame as well.
    r = corvel({"-i", m.gop, "-c", "copy", "-ss", "1", "-t", "2", "-copyinkf", "inkf.mkv"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    p = probe(dir + "/inkf.mkv");
    ASSERT_EQ(p.streams.size(), 1u);
    // From 1.0 s to 3.0 s there are 20 frames, two more than when copying waits for the key frame
    // at 1.2 s.
    EXPECT_GE(p.streams[0].packets, 20);

    r = corvel({"-i", m.gop, "-c", "copy", "all.mkv"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The control run: 4 s at 10 fps are 40 packets, so the smaller counts above come from the
    // trimming and not from packets lost in copying.
    EXPECT_EQ(probe(dir + "/all.mkv").streams[0].packets, 40);
}

// An attachment of zero bytes is refused with the same message as one whose size cannot be found
// out, and the run fails instead of storing an empty entry.
TEST(MuxCli, EmptyAttachmentFails) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_attach_empty");
    th::write_file(dir + "/empty.bin", "");
    const th::Result r = corvel({"-i", m.stereo, "-c", "copy", "-attach", "empty.bin", "out.mka"}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Could not get size of the attachment empty.bin.")) << r.err;
}

TEST(MuxCli, AttachmentIsStored) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_attach");
    th::write_file(dir + "/notes.txt", "some notes");
    // Matroska needs a MIME type for an attachment, so it is supplied here; the specifier s:t
    // addresses attachment streams, so the audio stream's tags stay as they are.
    const th::Result r = corvel(
        {"-i", m.stereo, "-c", "copy", "-attach", "notes.txt", "-metadata:s:t", "mimetype=text/plain", "out.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Probed p = probe(dir + "/out.mka");
    // The attachment reads back as a stream of its own, placed after the audio stream.
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[1].type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(p.streams[1].tags.at("filename"), "notes.txt");
}

}  // namespace

namespace {

// -shortest: a 2 s and a 1 s stream end together at about 1 s, whether copied
// (the file's sync queue) or encoded (the encoders' sync group).
TEST(MuxCli, ShortestEndsWithTheShortestStream) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_shortest");
    for (const char* codec : {"copy", "pcm_s16le"}) {
        // The codec is part of the name, so the second pass does not meet the first one's file and
        // get refused.
        const std::string out = std::string("shortest_") + codec + ".mka";
        const th::Result r =
            corvel({"-i", m.stereo, "-i", m.mono, "-map", "0:a", "-map", "1:a", "-c:a", codec, "-shortest", out}, dir);
        ASSERT_EQ(r.status, 0) << codec << "\n" << r.err;
        const Probed p = probe(dir + "/" + out);
        ASSERT_EQ(p.streams.size(), 2u) << codec;
        // The lower bound catches an output cut far too early, the upper one an output that ran on
        // towards the 2 s of the longer stream.
        EXPECT_GT(p.duration, 0.8) << codec;
        EXPECT_LT(p.duration, 1.3) << codec;
    }
    // The same maps without -shortest: the file then lasts as long as the longer stream, which
    // shows that the option caused the cut above.
    const th::Result r =
        corvel({"-i", m.stereo, "-i", m.mono, "-map", "0:a", "-map", "1:a", "-c:a", "copy", "all.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(probe(dir + "/all.mka").duration, 1.8);
}

}  // namespace

namespace {

// -pre: a preset file found through TRELVO_DATADIR, and one with a bad line.
TEST(MuxCli, PresetFiles) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_presets");
    // "-pre good" finds this file by the encoder's name, a hyphen and the preset name, while the
    // file for "bad" carries the preset name alone, so both ways of naming are covered. The
    // comment and the blank line must be skipped. The rate is 44100 * 2 channels * 16 bits =
    // 1411200.
    th::write_file(dir + "/pcm_s16le-good.avpreset", "# a comment\n\nb=1411200\n");
    th::write_file(dir + "/bad.avpreset", "b=1000\nno equals sign here\n");
    th::Options opt;
    opt.env = {{"TRELVO_DATADIR", dir}};
    th::Result r = corvel({"-i", m.stereo, "-pre", "good", "good.wav"}, dir, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    r = corvel({"-i", m.stereo, "-pre", "bad", "bad.wav"}, dir, opt);
    EXPECT_NE(r.status, 0);
    // Two messages are expected: the first names the cause, the second comes from the caller,
    // which reports a preset with a bad line in the same words as one that was not found.
    EXPECT_TRUE(contains(r.err, "Invalid line found in the preset file.")) << r.err;
    EXPECT_TRUE(contains(r.err, "Preset bad specified, but could not be opened.")) << r.err;
    r = corvel({"-i", m.stereo, "-pre", "missing", "missing.wav"}, dir, opt);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Preset missing specified, but could not be opened.")) << r.err;
}

// -tag: a number, or up to four characters as a little-endian code (the
// container refuses "abc" for this codec and names the code it got).
TEST(MuxCli, CodecTags) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_tags_fourcc");
    th::Result r = corvel({"-y", "-i", m.stereo, "-c", "copy", "-tag:a", "abc", "out.nut"}, dir);
    EXPECT_NE(r.status, 0);
    // The fourth character is missing from "abc", so that byte of the code is zero and is printed
    // as [0].
    EXPECT_TRUE(contains(r.err, "Tag abc[0] incompatible with output codec")) << r.err;

    // The text is read as a hexadecimal number, not as characters. -y is passed because the
    // refused run before may have left an out.nut behind.
    r = corvel({"-y", "-i", m.stereo, "-c", "copy", "-tag:a", "0x161", "out.nut"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Opened directly because probe() does not record the codec tag.
    AVFormatContext* s = nullptr;
    ASSERT_EQ(avformat_open_input(&s, (dir + "/out.nut").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(s->nb_streams, 1u);
    EXPECT_EQ(s->streams[0]->codecpar->codec_tag, 0x161u);
    avformat_close_input(&s);
}

}  // namespace

namespace {

// An rtp output asks for an SDP description: into -sdp_file, else on
// standard output after "SDP:". Packets go to a local UDP port nobody reads.
TEST(MuxCli, SdpForRtpOutputs) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_sdp");
    // RTP's L16 format is 16-bit big-endian PCM, which is why the encoder is pcm_s16be and not the
    // little-endian one used for WAV.
    th::Result r =
        corvel({"-i", m.mono, "-c:a", "pcm_s16be", "-f", "rtp", "rtp://127.0.0.1:23457", "-sdp_file", "out.sdp"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sdp = th::read_file(dir + "/out.sdp");
    // The port in the media line is the one from the output address, and the rate and channel
    // count in the line checked next are those of the mono input.
    EXPECT_TRUE(contains(sdp, "m=audio 23457 RTP/AVP")) << sdp;
    EXPECT_TRUE(contains(sdp, "L16/22050/1")) << sdp;

    r = corvel({"-i", m.mono, "-c:a", "pcm_s16be", "-f", "rtp", "rtp://127.0.0.1:23457"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
    // printed on standard output before the description.
    EXPECT_EQ(r.out.rfind("SDP:\nv=0", 0), 0u) << r.out;
}

// -debug_ts: one "muxer <-" line per packet, with the latency pieces.
TEST(MuxCli, DebugTsLines) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_debug_ts");
    th::Result r = corvel({"-debug_ts", "-i", m.mono, "-frames:a", "3", "out.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    // The search resumes one character past the last hit, so each line is counted once and the
    // loop moves on.
    for (size_t at = r.err.find("muxer <- pts:"); at != std::string::npos; at = r.err.find("muxer <- pts:", at + 1))
        lines++;
    EXPECT_EQ(lines, 3u) << r.err;
    // 2048 bytes are 1024 samples of one 16-bit channel.
    EXPECT_TRUE(contains(r.err, "size:2048 latency(total:")) << r.err;

    // Copied packets pass through the same logging as encoded ones. Both timestamps of the first
    // packet must be 0; its duration is left open.
    r = corvel({"-debug_ts", "-i", m.mono, "-c", "copy", "-frames:a", "2", "copy.mka"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "muxer <- pts:0 pts_time:0 dts:0 dts_time:0 duration:")) << r.err;
}

}  // namespace

namespace {

// Outputs of a complex graph: an unlabelled one replaces automatic audio
// selection, a labelled one is taken by -map; both carry the same samples as
// the plain conversion.
TEST(MuxCli, ComplexGraphOutputs) {
    const Media& m = media();
    const std::string dir = th::scratch_dir("mux_complex");
    // Decoded once and compared with both outputs. anull passes samples through unchanged, so a
    // difference would come from how the graph is connected, not from the filter.
    refdec::Pcm ref;
    ASSERT_EQ(refdec::decode_to_s16(m.stereo.c_str(), {}, &ref), 0);
    // The output name has to be the last element of each list, since args.back() is used below to
    // find the file again.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-filter_complex", "[0:a]anull", "unlabelled.wav"},
          std::vector<std::string>{"-filter_complex", "[0:a]anull[out]", "-map", "[out]", "labelled.wav"}}) {
        std::vector<std::string> full = {"-i", m.stereo};
        full.insert(full.end(), args.begin(), args.end());
        const th::Result r = corvel(full, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const wavparse::Wav w = wavparse::parse_wav(th::read_file(dir + "/" + args.back()));
        ASSERT_TRUE(w.ok) << args.back() << ": " << w.why;
        EXPECT_EQ(wavparse::first_difference(w.data, ref.s16), -1) << args.back();
    }
}

}  // namespace
