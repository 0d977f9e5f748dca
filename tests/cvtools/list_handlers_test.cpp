// Conversion option handlers on option records and input file records built
// in the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"
#include "harness/harness.h"
#include "list_capture.h"

namespace {

using listtest::LogCapture;

// Input files as the input side would leave them: a container with streams
// and one InputStream record per stream.
class FakeInputs {
  public:
    ~FakeInputs() {
        // The records do not own what the fake made: the container was never
        // opened and the streams belong to the fake.
        for (auto& f : files_) {
            // release() takes the container out of its smart pointer first, so nothing tries to
            // free it a second time. avformat_free_context() also frees the AVStreams, which
            // leaves every ist->st dangling until the records go, just after this loop.
            avformat_free_context(f->file.ctx.release());
            // streams points into ptrs, and ptrs is destroyed before file because members go in
            // reverse order. Clearing the pointer keeps the record from holding a dead array.
            f->file.streams = nullptr;
            f->file.nb_streams = 0;
        }
        // The globals point into list_, which dies with this object. Any FakeInputs resets them
        // when destroyed, even if another one set them last, so two instances that both hold files
        // must not overlap.
        input_file_list = nullptr;
        nb_input_files = 0;
    }
    // Adds a file with one stream per type; video streams get time base tb.
    InputFile* add(const std::vector<AVMediaType>& types, AVRational tb = {1, 25}) {
        // Each File lives on the heap so that &f->file stays valid while files_ grows. The
        // InputStream back pointers and the pointer returned to the test depend on that.
        auto f = std::make_unique<File>();
        f->file.index = static_cast<int>(files_.size());
        f->file.ctx.reset(avformat_alloc_context());
        for (AVMediaType t : types) {
            // The library numbers streams in order of creation, so a stream's index equals its
            // position in types. The expected stream numbers in the map tests rely on this.
            AVStream* st = avformat_new_stream(f->file.ctx.get(), nullptr);
            st->codecpar->codec_type = t;
            st->time_base = t == AVMEDIA_TYPE_VIDEO ? tb : AVRational{1, 44100};
            auto ist = std::make_unique<InputStream>();
            ist->file = &f->file;
            ist->index = st->index;
            ist->st = st;
            // The raw pointer has to be taken before the next line moves ownership away and leaves
            // ist null.
            f->ptrs.push_back(ist.get());
            f->streams.push_back(std::move(ist));
        }
        // The array address is taken only after the last push_back, since a growing vector may
        // move its storage.
        f->file.streams = f->ptrs.data();
        f->file.nb_streams = static_cast<int>(f->ptrs.size());
        files_.push_back(std::move(f));
        // Both the list and the global pointer are rebuilt on every call: adding a file can
        // reallocate list_, and input_file_list would then point at freed memory.
        list_.clear();
        for (auto& x : files_) list_.push_back(&x->file);
        input_file_list = list_.data();
        nb_input_files = static_cast<int>(list_.size());
        return &files_.back()->file;
    }

  private:
    struct File {
        InputFile file{};
        std::vector<std::unique_ptr<InputStream>> streams;
        std::vector<InputStream*> ptrs;
    };
    std::vector<std::unique_ptr<File>> files_;
    std::vector<InputFile*> list_;
};

// One output group's option record.
class ListOutputRecord : public ::testing::Test {
  protected:
    // Handlers reach the group's dictionaries through the record, so group_ must stay in place for
    // as long as o_ is in use.
    void SetUp() override {
        group_.kind = &corvel_group_kinds[GROUP_OUTFILE];
        group_.arg = "out.wav";
        file_options_init(&o_, &group_);
    }
    // The target tables also call this in the middle of a test, followed by SetUp(). That works
    // because av_dict_free() sets each pointer to null as it frees.
    void TearDown() override {
        file_options_release(&o_);
        av_dict_free(&group_.codec_opts);
        av_dict_free(&group_.format_opts);
        av_dict_free(&group_.sws_dict);
        av_dict_free(&group_.swr_opts);
        release_library_option_dicts();
    }
    // Returns null for a missing key, and EXPECT_STREQ reports that as a mismatch. The result
    // points into the dictionary, so it is good only until that entry changes. With flags 0 the
    // whole key must match, ignoring case.
    const char* codec_opt(const char* key) const {
        const AVDictionaryEntry* e = av_dict_get(group_.codec_opts, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
    const char* format_opt(const char* key) const {
        const AVDictionaryEntry* e = av_dict_get(group_.format_opts, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
    // The string values of a list as "spec=value" items.
    static std::vector<std::string> values(const SpecValueList& l) {
        // Reads the string member of the union, so it must be given string lists only; for integer
        // lists such as ar and ac use u.i. An entry without a specifier comes out with a leading
        // '=', as in "=25".
        std::vector<std::string> v;
        for (int i = 0; i < l.nb_opt; i++) v.push_back(std::string(l.opt[i].specifier) + "=" + l.opt[i].u.str);
        return v;
    }
    ArgGroup group_{};
    FileOptions o_{};
    FakeInputs inputs_;
};

// --- -map --------------------------------------------------------------------

struct MapEntry {
    // What one StreamMapEntry should hold. A stream of -1 means that no single stream was picked,
    // as for the label "[0:a]", which names a type and not an index.
    int file, stream, disabled;
    const char* label;  // null: none
};
struct MapCase {
    const char* name;
    std::vector<AVMediaType> streams;  // of input 0
    std::vector<const char*> maps;     // applied in order; only the last may fail
    int ret;
    // Compared after failures too. The unterminated label "[out" returns an error and still leaves
    // its entry in the list, while the other failing maps leave none.
    std::vector<MapEntry> entries;
    const char* message;  // in the log, or null
    int level;            // of the message
};

using AVM = AVMediaType;
constexpr AVM V = AVMEDIA_TYPE_VIDEO, A = AVMEDIA_TYPE_AUDIO;

// A map beginning with '-' removes nothing: it marks matching earlier entries as disabled. After
// "0" and "-0:v" on one video and two audio streams, three entries remain and the first has
// disabled set to 1. Used first, it has no entry to match and fails like any other map without a
// match.
TEST_F(ListOutputRecord, MapTable) {
    // In "-1:a" the minus is read as the negation sign, which is why the message names file 1 and
    // not -1. For labels, "[0:1]" yields stream 1 because input 0 has it, whereas "[3:a]" names an
    // input that does not exist and keeps file and stream at 0.
    const MapCase cases[] = {
        {"whole file", {V, A, A}, {"0"}, 0, {{0, 0, 0, nullptr}, {0, 1, 0, nullptr}, {0, 2, 0, nullptr}}, nullptr, 0},
        {"second audio", {V, A, A}, {"0:a:1"}, 0, {{0, 2, 0, nullptr}}, nullptr, 0},
        {"negative after whole",
         {V, A, A},
         {"0", "-0:v"},
         0,
         {{0, 0, 1, nullptr}, {0, 1, 0, nullptr}, {0, 2, 0, nullptr}},
         nullptr,
         0},
        {"negative first",
         {V, A},
         {"-0:v"},
         AVERROR(EINVAL),
         {},
         "Stream map '-0:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
         AV_LOG_FATAL},
        {"optional no video",
         {A},
         {"0:v?"},
         0,
         {},
         "Stream map '0:v?' matches no streams; ignoring.\n",
         AV_LOG_VERBOSE},
        {"no video",
         {A},
         {"0:v"},
         AVERROR(EINVAL),
         {},
         "Stream map '0:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
         AV_LOG_FATAL},
        {"index past inputs", {A}, {"1"}, AVERROR(EINVAL), {}, "Invalid input file index: 1.\n", AV_LOG_FATAL},
        {"negative index", {A}, {"-1:a"}, AVERROR(EINVAL), {}, "Invalid input file index: 1.\n", AV_LOG_FATAL},
        {"trailing garbage",
         {A, A},
         {"0:a:1x"},
         AVERROR(EINVAL),
         {},
         "Trailing garbage after stream specifier: x\n",
         AV_LOG_ERROR},
        {"bad specifier", {A}, {"0:p:"}, AVERROR(EINVAL), {}, "Invalid stream specifier: p:\n", AV_LOG_ERROR},
        {"output label", {A}, {"[out]"}, 0, {{0, 0, 0, "out"}}, nullptr, 0},
        {"label naming input", {A}, {"[0:a]"}, 0, {{0, -1, 0, "0:a"}}, nullptr, 0},
        {"label naming one stream", {A, A}, {"[0:1]"}, 0, {{0, 1, 0, "0:1"}}, nullptr, 0},
        {"label of a missing input", {A}, {"[3:a]"}, 0, {{0, 0, 0, "3:a"}}, nullptr, 0},
        {"unterminated label",
         {A},
         {"[out"},
         AVERROR(EINVAL),
         {{0, 0, 0, "out"}},
         "Invalid output link label: [out.\n",
         AV_LOG_ERROR},
        {"view selector", {V}, {"0:v:vidx:1"}, 0, {{0, 0, 0, nullptr}}, nullptr, 0},
        {"bad view", {V}, {"0:v:vpos:up"}, AVERROR(EINVAL), {}, "Invalid view position: up\n", AV_LOG_ERROR},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Maps append to the record, so without a fresh one the entries of earlier cases would be
        // counted again.
        file_options_release(&o_);
        file_options_init(&o_, &group_);
        // Local to one pass: its destructor clears the input globals, and the next case again
        // starts with its file as input 0.
        FakeInputs inputs;
        inputs.add(c.streams);
        LogCapture log;
        int ret = 0;
        // Each call overwrites ret, so only the result of the last map is checked. An earlier
        // failure would show only through the entries.
        for (const char* m : c.maps) ret = opt_map(&o_, "map", m);
        EXPECT_EQ(ret, c.ret);
        // This has to stop the test, because the loop below indexes stream_maps by the expected
        // count.
        ASSERT_EQ(o_.nb_stream_maps, static_cast<int>(c.entries.size()));
        for (size_t i = 0; i < c.entries.size(); i++) {
            const StreamMapEntry& m = o_.stream_maps[i];
            const MapEntry& e = c.entries[i];
            EXPECT_EQ(m.file_index, e.file) << i;
            EXPECT_EQ(m.stream_index, e.stream) << i;
            EXPECT_EQ(m.disabled, e.disabled) << i;
            if (e.label) {
                ASSERT_NE(m.linklabel, nullptr);
                EXPECT_STREQ(m.linklabel, e.label);
            } else {
                EXPECT_EQ(m.linklabel, nullptr);
            }
            // Holds for every entry, whether it came from a specifier or from a label.
            EXPECT_EQ(m.group_index, -1);
        }
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.str();
            EXPECT_EQ(log.level_of(c.message), c.level);
        }
    }
}

TEST_F(ListOutputRecord, MapViewSelectorIsRecorded) {
    inputs_.add({V});
    ASSERT_EQ(opt_map(&o_, "map", "0:v:vpos:right"), 0);
    ASSERT_EQ(o_.nb_stream_maps, 1);
    EXPECT_EQ(o_.stream_maps[0].vs.kind, VIEW_SELECTOR_POS);
    // "right" is stored as 2 and "left" as 1, the same values the ViewSelector parser test
    // expects.
    EXPECT_EQ(o_.stream_maps[0].vs.value, 2);
}

TEST_F(ListOutputRecord, MapOfDisabledStream) {
    InputFile* f = inputs_.add({A});
    // The stream still matches "0:a" by type, but the user has discarded it. The handler reports
    // this case with its own message instead of claiming that nothing matched.
    f->streams[0]->discard_set_by_user = AVDISCARD_ALL;
    LogCapture log;
    EXPECT_EQ(opt_map(&o_, "map", "0:a"), AVERROR(EINVAL));
    EXPECT_TRUE(
        log.has("Stream map '0:a' matches disabled streams.\nTo ignore this, add a trailing '?' to the "
                "map.\n"));
    EXPECT_EQ(o_.nb_stream_maps, 0);
    // The trailing '?' turns this failure into success too, not just the one for a specifier
    // without a match.
    EXPECT_EQ(opt_map(&o_, "map", "0:a?"), 0);
}

// --- -target -----------------------------------------------------------------

TEST_F(ListOutputRecord, TargetVcdGuessesPalFromInput) {
    // The audio stream comes first, so the search has to pass over it to reach the video. Without
    // a prefix the norm follows from the video time base: 1/25 gives PAL, 1001/30000 gives NTSC,
    // and 1/30 fits neither and is an error.
    inputs_.add({A, V}, {1, 25});
    LogCapture log;
    ASSERT_EQ(opt_target(&o_, "target", "vcd"), 0);
    EXPECT_TRUE(log.has("Assuming PAL for target.\n"));
    EXPECT_EQ(log.level_of("Assuming PAL"), AV_LOG_INFO);
    EXPECT_EQ(values(o_.s), std::vector<std::string>{"=352x288"});
    EXPECT_EQ(values(o_.r), std::vector<std::string>{"=25"});
    // The codec entries carry the specifiers v and a, while size and rate are stored with an empty
    // one.
    EXPECT_EQ(values(o_.codec), (std::vector<std::string>{"v=mpeg1video", "a=mp2"}));
    ASSERT_NE(o_.f, nullptr);
    EXPECT_STREQ(o_.f, "vcd");
    EXPECT_FLOAT_EQ(o_.muxpreload, 0.44f);
    // The target's encoder settings go to the group's codec dictionary and the packet size to its
    // format dictionary, not to fields of the record.
    ASSERT_NE(codec_opt("g"), nullptr);
    EXPECT_STREQ(codec_opt("g"), "15");
    EXPECT_STREQ(codec_opt("b:v"), "1150000");
    EXPECT_STREQ(codec_opt("bufsize:v"), "327680");
    EXPECT_STREQ(format_opt("packetsize"), "2324");
}

struct TargetCase {
    const char* value;
    // Only den is tested, so {0, 0} leaves the input list empty and the target must bring its own
    // prefix.
    AVRational video_tb;  // {0,0}: no input files
    int ret;
    const char* size;
    const char* rate;
    const char* pix_fmt;  // null: not set
    const char* gop;      // null: not set
    const char* message;
};

TEST_F(ListOutputRecord, TargetTable) {
    // The prefix is cut off before the name is looked up, so "pal-xyz" and "xyz" give the same
    // message. The bare "xyz" gets a 1/25 input so that an unknown norm cannot be the reason for
    // its failure. The film prefix shares the NTSC picture size and group length but runs at
    // 24000/1001.
    const TargetCase cases[] = {
        {"ntsc-dvd", {0, 0}, 0, "720x480", "30000/1001", "yuv420p", "18", nullptr},
        {"pal-svcd", {0, 0}, 0, "480x576", "25", "yuv420p", "15", nullptr},
        {"film-vcd", {0, 0}, 0, "352x240", "24000/1001", nullptr, "18", nullptr},
        {"dvd", {1001, 30000}, 0, "720x480", "30000/1001", "yuv420p", "18", "Assuming NTSC for target.\n"},
        {"pal-dv", {0, 0}, 0, "720x576", "25", "yuv420p", nullptr, nullptr},
        {"ntsc-dv", {0, 0}, 0, "720x480", "30000/1001", "yuv411p", nullptr, nullptr},
        {"ntsc-dv50", {0, 0}, 0, "720x480", "30000/1001", "yuv422p", nullptr, nullptr},
        {"xyz", {1, 25}, AVERROR(EINVAL), nullptr, nullptr, nullptr, nullptr, "Unknown target: xyz\n"},
        {"pal-xyz", {0, 0}, AVERROR(EINVAL), nullptr, nullptr, nullptr, nullptr, "Unknown target: xyz\n"},
        {"vcd",
         {0, 0},
         AVERROR(EINVAL),
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n"},
        {"vcd", {1, 30}, AVERROR(EINVAL), nullptr, nullptr, nullptr, nullptr, "Could not determine norm"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.value);
        // The order matters: TearDown() has to free the dictionaries while group_ still points to
        // them. Clearing group_ first would leak them, and SetUp() must come last to build a
        // record for the emptied group.
        TearDown();
        group_ = ArgGroup{};
        SetUp();
        FakeInputs inputs;
        if (c.video_tb.den)
            inputs.add({V}, c.video_tb);
        LogCapture log;
        EXPECT_EQ(opt_target(&o_, "target", c.value), c.ret);
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.str();
        }
        // Failing cases have null size and rate, and building a std::string from those would be
        // undefined behaviour.
        if (c.ret < 0)
            continue;
        EXPECT_EQ(values(o_.s), std::vector<std::string>{std::string("=") + c.size});
        EXPECT_EQ(values(o_.r), std::vector<std::string>{std::string("=") + c.rate});
        // A null here is a real expectation: the list must be empty, as for film-vcd.
        if (c.pix_fmt)
            EXPECT_EQ(values(o_.pix_fmt), std::vector<std::string>{std::string("=") + c.pix_fmt});
        else
            EXPECT_EQ(o_.pix_fmt.nb_opt, 0);
        // A null gop only skips the check and does not prove the option absent. The full settings
        // test below does that for the dv targets by counting the dictionary entries.
        if (c.gop) {
            ASSERT_NE(codec_opt("g"), nullptr);
            EXPECT_STREQ(codec_opt("g"), c.gop);
        }
    }
}

// Every setting of the four targets, as the standards fix them.
struct TargetSettings {
    const char* value;
    // An empty vector means the target must add nothing to that list, not that the list goes
    // unchecked.
    std::vector<std::string> codec, s, r, pix_fmt;
    const char* format;
    std::vector<int> ar, ac;
    std::vector<std::pair<const char*, const char*>> codec_opts, format_opts;
    float muxpreload;  // 0: left unset
};

// Each dictionary is compared by its number of entries and then key by key, so a missing, a wrong
// and an extra option all fail the test.
TEST_F(ListOutputRecord, TargetSetsEveryValueOfItsTable) {
    const TargetSettings cases[] = {
        {"pal-vcd",
         {"v=mpeg1video", "a=mp2"},
         {"=352x288"},
         {"=25"},
         {},
         "vcd",
         {44100},
         {2},
         {{"g", "15"},
          {"b:v", "1150000"},
          {"maxrate:v", "1150000"},
          {"minrate:v", "1150000"},
          {"bufsize:v", "327680"},
          {"b:a", "224000"}},
         {{"packetsize", "2324"}, {"muxrate", "1411200"}},
         0.44f},
        {"ntsc-svcd",
         {"v=mpeg2video", "a=mp2"},
         {"=480x480"},
         {"=30000/1001"},
         {"=yuv420p"},
         "svcd",
         {44100},
         {},
         {{"g", "18"},
          {"b:v", "2040000"},
          {"maxrate:v", "2516000"},
          {"minrate:v", "0"},
          {"bufsize:v", "1835008"},
          {"scan_offset", "1"},
          {"b:a", "224000"}},
         {{"packetsize", "2324"}},
         0},
        {"pal-dvd",
         {"v=mpeg2video", "a=ac3"},
         {"=720x576"},
         {"=25"},
         {"=yuv420p"},
         "dvd",
         {48000},
         {},
         {{"g", "15"},
          {"b:v", "6000000"},
          {"maxrate:v", "9000000"},
          {"minrate:v", "0"},
          {"bufsize:v", "1835008"},
          {"b:a", "448000"}},
         {{"packetsize", "2048"}, {"muxrate", "10080000"}},
         0},
        {"film-dv", {}, {"=720x480"}, {"=24000/1001"}, {"=yuv411p"}, "dv", {48000}, {2}, {}, {}, 0},
        {"pal-dv", {}, {"=720x576"}, {"=25"}, {"=yuv420p"}, "dv", {48000}, {2}, {}, {}, 0},
        {"pal-dv50", {}, {"=720x576"}, {"=25"}, {"=yuv422p"}, "dv", {48000}, {2}, {}, {}, 0},
    };
    // The counterpart of values() for integer lists. It drops the specifiers, so only the numbers
    // and their order are compared.
    auto ints = [](const SpecValueList& l) {
        std::vector<int> v;
        for (int i = 0; i < l.nb_opt; i++) v.push_back(l.opt[i].u.i);
        return v;
    };
    for (const TargetSettings& c : cases) {
        SCOPED_TRACE(c.value);
        // Targets do not overwrite library options already in the group, so settings left from the
        // previous case would hide those of this one.
        TearDown();
        group_ = ArgGroup{};
        SetUp();
        LogCapture log;
        ASSERT_EQ(opt_target(&o_, "target", c.value), 0) << log.str();
        EXPECT_EQ(values(o_.codec), c.codec);
        EXPECT_EQ(values(o_.s), c.s);
        EXPECT_EQ(values(o_.r), c.r);
        EXPECT_EQ(values(o_.pix_fmt), c.pix_fmt);
        ASSERT_NE(o_.f, nullptr);
        EXPECT_STREQ(o_.f, c.format);
        EXPECT_EQ(ints(o_.ar), c.ar);
        EXPECT_EQ(ints(o_.ac), c.ac);
        EXPECT_EQ(av_dict_count(group_.codec_opts), static_cast<int>(c.codec_opts.size()));
        for (const auto& [key, value] : c.codec_opts) EXPECT_STREQ(codec_opt(key), value) << key;
        EXPECT_EQ(av_dict_count(group_.format_opts), static_cast<int>(c.format_opts.size()));
        for (const auto& [key, value] : c.format_opts) EXPECT_STREQ(format_opt(key), value) << key;
        // Zero only skips the comparison. An unexpected preload in an svcd, dvd or dv target would
        // not be noticed here.
        if (c.muxpreload) {
            EXPECT_FLOAT_EQ(o_.muxpreload, c.muxpreload);
        }
    }
}

TEST_F(ListOutputRecord, TargetKeepsTheGroupsOwnLibraryOptions) {
    // Set before the target, as if the user had given -g for this output. The target would put 15
    // there for PAL, but it keeps the 7 and fills in only keys that are absent, such as b:v.
    av_dict_set(&group_.codec_opts, "g", "7", 0);
    ASSERT_EQ(opt_target(&o_, "target", "pal-dvd"), 0);
    EXPECT_STREQ(codec_opt("g"), "7");
    EXPECT_STREQ(codec_opt("b:v"), "6000000");
}

// --- presets -----------------------------------------------------------------

class ListPresets : public ListOutputRecord {
  protected:
    void SetUp() override {
        ListOutputRecord::SetUp();
        // The folder is named after the running test, so preset files of different tests do not
        // mix.
        dir_ = th::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The old values are copied before the first setenv(), because a pointer from getenv() may
        // become invalid once the environment changes.
        for (const char* v : {"CORVEL_DATADIR", "HOME"}) {
            const char* s = std::getenv(v);
            saved_.push_back({v, s ? std::string(s) : std::string(), s != nullptr});
        }
        setenv("CORVEL_DATADIR", dir_.c_str(), 1);
        // With HOME unset, presets in the home folder of whoever runs the tests cannot be found by
        // accident.
        unsetenv("HOME");
    }
    // A variable that was unset before is unset again and not set to an empty string, since the
    // two states differ for code that calls getenv().
    void TearDown() override {
        for (auto& s : saved_) {
            if (s.set)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        ListOutputRecord::TearDown();
    }
    // name may include folders below the scratch folder, such as "home/.corvel/x.cvpreset"; the
    // tests that do so create those folders first. The full path is returned for fpre, which takes
    // a path and not a preset name.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        th::write_file(path, text);
        return path;
    }
    struct Saved {
        // Points at a string literal from SetUp(), so it needs no copy, unlike value.
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
    std::string dir_;
};

TEST_F(ListPresets, MissingFileForFpre) {
    LogCapture log;
    EXPECT_EQ(opt_preset(&o_, "fpre", "/nonexistent/dir/x.cvpreset"), AVERROR(ENOENT));
    EXPECT_TRUE(log.has("File for preset '/nonexistent/dir/x.cvpreset' not found\n"));
    EXPECT_EQ(log.level_of("File for preset"), AV_LOG_FATAL);
    // Besides the usual not found error, this old preset name gets a hint about the options that
    // replace it.
    EXPECT_EQ(opt_preset(&o_, "apre", "libx264-lossless_fast"), AVERROR(ENOENT));
    EXPECT_TRUE(log.has("Please use -preset <speed> -qp 0\n"));
}

TEST_F(ListPresets, LinesReachOptionsAndCodecDictionary) {
    // Comment lines, empty lines and lines holding just a carriage return are skipped. A carriage
    // return at the end of a setting is dropped as well, so "g=12\r\n" gives the value 12.
    std::string path = write("p.cvpreset",
                             "# comment\n"
                             "\n"
                             "\r\n"
                             "b=1M\n"
                             "g=12\r\n"
                             "acodec=pcm_s16le\n"
                             "ar=22050\n");
    LogCapture log;
    ASSERT_EQ(opt_preset(&o_, "fpre", path.c_str()), 0) << log.str();
    // -b goes to the codec dictionary as b:v (with its ambiguity warning).
    ASSERT_NE(codec_opt("b:v"), nullptr);
    EXPECT_STREQ(codec_opt("b:v"), "1M");
    // A library option lands in this group's codec dictionary only.
    ASSERT_NE(codec_opt("g"), nullptr);
    EXPECT_STREQ(codec_opt("g"), "12");
    // codec_opts is the process-wide dictionary here, not the member of group_. An entry in it
    // would mean that the preset of one output leaked beyond its own group.
    EXPECT_EQ(av_dict_get(codec_opts, "g", nullptr, 0), nullptr);
    // Preset lines go through the normal option table, so acodec ends up as a codec entry with
    // specifier a, just as on the command line.
    EXPECT_EQ(values(o_.codec), std::vector<std::string>{"a=pcm_s16le"});
    ASSERT_EQ(o_.ar.nb_opt, 1);
    EXPECT_EQ(o_.ar.opt[0].u.i, 22050);
    EXPECT_EQ(o_.preset_depth, 0);
    // Each applied line is logged with the preset path, which shows the value after the line
    // ending was removed.
    EXPECT_TRUE(log.has("cvpreset[" + path + "]: set 'g' = '12'\n"));
    EXPECT_FALSE(log.has("Unrecognized option"));
}

TEST_F(ListPresets, SearchOrderAndCodecSpecificName) {
    write("fast.cvpreset", "ac=1\n");
    // Only the name with the codec in front exists for "hq", so it can be found only once an audio
    // codec has been chosen.
    write("pcm_s16le-hq.cvpreset", "ac=2\n");
    ASSERT_EQ(opt_preset(&o_, "apre", "fast"), 0);
    ASSERT_EQ(o_.ac.nb_opt, 1);
    EXPECT_EQ(o_.ac.opt[0].u.i, 1);
    LogCapture log;
    EXPECT_EQ(opt_preset(&o_, "apre", "hq"), AVERROR(ENOENT));  // no audio codec chosen yet
    // The check is for a value of at least 0 because a successful parse need not return exactly 0.
    ASSERT_GE(parse_single_option(&o_, "c:a", "pcm_s16le", corvel_option_table()), 0);
    ASSERT_EQ(opt_preset(&o_, "apre", "hq"), 0);
    // Each ac line appends an entry instead of replacing the last one, so the newest value is at
    // the end of the list.
    EXPECT_EQ(o_.ac.opt[o_.ac.nb_opt - 1].u.i, 2);
    // $HOME/.corvel is searched after CORVEL_DATADIR.
    unsetenv("CORVEL_DATADIR");
    std::string home = dir_ + "/home";
    std::filesystem::create_directories(home + "/.corvel");
    th::write_file(home + "/.corvel/slow.cvpreset", "ac=6\n");
    setenv("HOME", home.c_str(), 1);
    // No video codec has been chosen, so only the plain name can match. The ac line still applies:
    // vpre decides how the file is found, not which options it may set.
    ASSERT_EQ(opt_preset(&o_, "vpre", "slow"), 0);
    EXPECT_EQ(o_.ac.opt[o_.ac.nb_opt - 1].u.i, 6);
}

// Directories in order; within one, the plain name before the codec's.
TEST_F(ListPresets, FirstDirectoryThenPlainNameWins) {
    const std::string home = dir_ + "/home";
    std::filesystem::create_directories(home + "/.corvel");
    setenv("HOME", home.c_str(), 1);
    ASSERT_GE(parse_single_option(&o_, "c:a", "pcm_s16le", corvel_option_table()), 0);
    // x shows that the first directory wins, and z that the plain name beats the codec's within
    // one directory. y settles the mix: the codec's name in the first directory is taken before
    // the plain name in the second, so 3 is expected and not 4.
    struct {
        const char* value;
        std::vector<std::pair<std::string, const char*>> files;  // path below the scratch folder, text
        int channels;
    } cases[] = {
        {"x", {{"x.cvpreset", "ac=1\n"}, {"home/.corvel/x.cvpreset", "ac=2\n"}}, 1},
        {"y", {{"pcm_s16le-y.cvpreset", "ac=3\n"}, {"home/.corvel/y.cvpreset", "ac=4\n"}}, 3},
        {"z", {{"z.cvpreset", "ac=5\n"}, {"pcm_s16le-z.cvpreset", "ac=6\n"}}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        for (const auto& [path, text] : c.files) write(path, text);
        LogCapture log;
        ASSERT_EQ(opt_preset(&o_, "apre", c.value), 0) << log.str();
        // All cases append to the same record, so the last entry belongs to the current one. The
        // presets have different names, and files left by earlier cases do not interfere.
        EXPECT_EQ(o_.ac.opt[o_.ac.nb_opt - 1].u.i, c.channels);
    }
}

struct PresetErrorCase {
    const char* name;
    const char* text;
    const char* message;  // "%s" is the preset path
};

TEST_F(ListPresets, Errors) {
    // In the syntax case the valid first line does not rescue the file: one bad line makes the
    // whole call fail. An empty value counts as a syntax error even though the option itself
    // exists.
    const PresetErrorCase cases[] = {
        {"syntax", "ac=2\nnovalue\n", "%s: Invalid syntax: 'novalue'\n"},
        {"empty value", "b=\n", "%s: Invalid syntax: 'b='\n"},
        {"unknown option", "nosuchoption=1\n",
         "%s: Invalid option or argument: 'nosuchoption=1', parsed as "
         "'nosuchoption' = '1'\n"},
        {"bad value", "t=later\n", "%s: Invalid option or argument: 't=later', parsed as 't' = 'later'\n"},
    };
    for (const PresetErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write(std::string(c.name) + ".cvpreset", c.text);
        LogCapture log;
        EXPECT_EQ(opt_preset(&o_, "fpre", path.c_str()), AVERROR(EINVAL));
        std::string msg = c.message;
        // Relies on "%s" being in every message of the table; without it find() returns npos and
        // replace() throws.
        msg.replace(msg.find("%s"), 2, path);
        EXPECT_TRUE(log.has(msg)) << log.str();
        EXPECT_EQ(log.level_of(msg), AV_LOG_FATAL);
        // The depth must return to zero on the error paths too. The cases share one record, and a
        // level left behind by each would soon make later presets fail as nested too deeply.
        EXPECT_EQ(o_.preset_depth, 0);
    }
}

TEST_F(ListPresets, SelfLoadingPresetStopsAtFourthLevel) {
    std::string path = dir_ + "/self.cvpreset";
    // The ac line comes before the line that loads the file again, so every level that gets read
    // adds exactly one entry and the list length counts the levels.
    write("self.cvpreset", "ac=1\nfpre=" + path + "\n");
    LogCapture log;
    EXPECT_EQ(opt_preset(&o_, "fpre", path.c_str()), AVERROR(EINVAL));
    EXPECT_TRUE(log.has("too deep recursion\n"));
    EXPECT_EQ(o_.ac.nb_opt, 3);  // three levels read their first line
    EXPECT_EQ(o_.preset_depth, 0);
}

// --- small handlers ----------------------------------------------------------

TEST_F(ListOutputRecord, StatsPeriod) {
    // The handler writes to a global that later tests may read, so the old value is put back at
    // the end. The checks in between are EXPECTs, which let the test run on to that line.
    const int64_t saved = stats_period;
    // Seconds go in and microseconds are stored, so 0.25 becomes 250000. Rejected values leave the
    // period alone, which makes the order matter: "soon" expects the 250000 set by the case before
    // it.
    struct {
        const char* value;
        int ret;
        int64_t period;
        const char* message;
    } cases[] = {
        {"0", AVERROR(EINVAL), saved, "stats_period 0 must be positive.\n"},
        {"-1", AVERROR(EINVAL), saved, "stats_period -1 must be positive.\n"},
        {"2", 0, 2000000, "corvel stats and -progress period set to 2.\n"},
        {"0.25", 0, 250000, "corvel stats and -progress period set to 0.25.\n"},
        {"soon", AVERROR(EINVAL), 250000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        EXPECT_EQ(opt_stats_period(nullptr, "stats_period", c.value), c.ret);
        EXPECT_EQ(stats_period, c.period);
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.str();
        }
    }
    stats_period = saved;
}

TEST_F(ListOutputRecord, StreamId) {
    LogCapture log;
    ASSERT_EQ(opt_streamid(&o_, "streamid", "0:33"), 0);
    // The part before the colon becomes the dictionary key and the part after it the value, both
    // kept as text.
    const AVDictionaryEntry* e = av_dict_get(o_.streamid, "0", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "33");
    EXPECT_EQ(opt_streamid(&o_, "streamid", "33"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has("Invalid value '33' for option 'streamid', required syntax is 'index:value'\n"));
    EXPECT_EQ(log.level_of("Invalid value '33'"), AV_LOG_FATAL);
    // Only the first 15 characters count: the colon after them is not seen.
    EXPECT_EQ(opt_streamid(&o_, "streamid", "123456789012345:1"), AVERROR(EINVAL));
}

TEST_F(ListOutputRecord, AbortOn) {
    const int saved = abort_on_flags;
    EXPECT_EQ(opt_abort_on(nullptr, "abort_on", "empty_output+empty_output_stream"), 0);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT | ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    // The second call replaces the earlier set instead of adding to it, so the flag for empty
    // output is gone afterwards.
    EXPECT_EQ(opt_abort_on(nullptr, "abort_on", "empty_output_stream"), 0);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    // A plain number is accepted in place of the names.
    EXPECT_EQ(opt_abort_on(nullptr, "abort_on", "1"), 0);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT);
    LogCapture log(AV_LOG_QUIET);
    EXPECT_LT(opt_abort_on(nullptr, "abort_on", "nothing_at_all"), 0);
    // A text that does not parse leaves the flags from the last good call in place.
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT);
    abort_on_flags = saved;
}

TEST_F(ListOutputRecord, TimestampBecomesCreationTime) {
    LogCapture log;
    ASSERT_EQ(opt_recording_timestamp(&o_, "timestamp", "2020-01-02T03:04:05Z"), 0);
    // The first '=' comes from values() and its empty specifier; the rest is the stored text. The
    // trailing Z of the input is written out as +0000.
    EXPECT_EQ(values(o_.metadata), std::vector<std::string>{"=creation_time=2020-01-02T03:04:05+0000"});
    EXPECT_TRUE(log.has("timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"));
    EXPECT_EQ(log.level_of("timestamp is deprecated"), AV_LOG_WARNING);
    ASSERT_EQ(opt_recording_timestamp(&o_, "timestamp", "now"), 0);
    ASSERT_EQ(o_.metadata.nb_opt, 2);
    std::string now = o_.metadata.opt[1].u.str;
    // The current time cannot be compared exactly, so only its shape is checked: rfind() with
    // position 0 tests for a prefix, and the length must equal that of a full timestamp.
    EXPECT_EQ(now.rfind("creation_time=20", 0), 0u) << now;
    EXPECT_EQ(now.size(), std::strlen("creation_time=2020-01-02T03:04:05+0000")) << now;
    EXPECT_LT(opt_recording_timestamp(&o_, "timestamp", "yesterday-ish"), 0);
}

TEST_F(ListOutputRecord, Timecode) {
    ASSERT_EQ(opt_timecode(&o_, "timecode", "01:00:00:00"), 0);
    // The metadata entry has the specifier g, unlike the creation time with its empty one. The
    // same timecode is also passed to the encoder as gop_timecode.
    EXPECT_EQ(values(o_.metadata), std::vector<std::string>{"g=timecode=01:00:00:00"});
    EXPECT_STREQ(codec_opt("gop_timecode"), "01:00:00:00");
}

TEST(ListGlobalHandlers, FilterComplexCollectsCopies) {
    GlobalOptions go{};
    std::string desc = "anull[out]";
    ASSERT_EQ(opt_filter_complex(&go, "filter_complex", desc.c_str()), 0);
    // Changing the caller's buffer after the call shows that the handler stored its own copy. A
    // stored pointer would now read "Xnull[out]".
    desc[0] = 'X';
    ASSERT_EQ(opt_filter_complex(&go, "lavfi", "aformat=s16"), 0);
    ASSERT_EQ(go.nb_filtergraphs, 2);
    EXPECT_STREQ(go.filtergraphs[0], "anull[out]");
    EXPECT_STREQ(go.filtergraphs[1], "aformat=s16");
    global_options_release(&go);
}

TEST(ListGlobalHandlers, StringSettingsAreReplaced) {
    ASSERT_EQ(opt_filter_threads(nullptr, "filter_threads", "3"), 0);
    ASSERT_EQ(opt_filter_threads(nullptr, "filter_threads", "4"), 0);
    EXPECT_STREQ(filter_threads, "4");
    ASSERT_EQ(opt_vstats_file(nullptr, "vstats_file", "v.log"), 0);
    EXPECT_STREQ(vstats_filename, "v.log");
    // This form takes no argument and makes up a name from the time of day, replacing the one set
    // just above.
    ASSERT_EQ(opt_vstats(nullptr, "vstats", nullptr), 0);
    std::string name = vstats_filename;
    EXPECT_EQ(name.rfind("vstats_", 0), 0u);
    // Checks only the length of the made-up name, since the six digits in it depend on the clock.
    EXPECT_EQ(name.size(), std::strlen("vstats_HHMMSS.log"));
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
    // av_freep() also sets the globals to null, so tests that run later do not find freed strings.
    av_freep(&filter_threads);
    av_freep(&vstats_filename);
}

TEST(ListGlobalHandlers, ProgressOutput) {
    std::string dir = th::scratch_dir("list_progress");
    std::string path = dir + "/progress.txt";
    ASSERT_EQ(opt_progress(nullptr, "progress", path.c_str()), 0);
    ASSERT_NE(progress_avio, nullptr);
    avio_printf(progress_avio, "progress=end\n");
    // Has to come before the file is read, because the text may still be in the write buffer. It
    // also sets progress_avio to null, which lets the last check show that a failed open leaves it
    // null.
    avio_closep(&progress_avio);
    EXPECT_EQ(th::read_file(path), "progress=end\n");
    LogCapture log;
    EXPECT_LT(opt_progress(nullptr, "progress", (dir + "/no/such/dir/p.txt").c_str()), 0);
    // The message goes on with the system's error text, which differs between platforms, so only
    // the part before it is compared.
    EXPECT_TRUE(log.has("Failed to open progress URL \"" + dir + "/no/such/dir/p.txt\": "));
    EXPECT_EQ(progress_avio, nullptr);
}

// The limit must be a whole number that is not negative, so a fraction is refused just like a
// word.
TEST(ListGlobalHandlers, TimelimitRejectsBadValues) {
    LogCapture log(AV_LOG_QUIET);
    EXPECT_EQ(opt_timelimit(nullptr, "timelimit", "-1"), AVERROR(EINVAL));
    EXPECT_EQ(opt_timelimit(nullptr, "timelimit", "1.5"), AVERROR(EINVAL));
    EXPECT_EQ(opt_timelimit(nullptr, "timelimit", "ten"), AVERROR(EINVAL));
}

// --- parsers -----------------------------------------------------------------

TEST(ListParsers, FpsMode) {
    struct {
        const char* text;
        int ret;
        int mode;
    } cases[] = {
        {"cfr", 0, FPS_MODE_CFR},      {"VFR", 0, FPS_MODE_VFR},      {"PassThrough", 0, FPS_MODE_PASSTHROUGH},
        {"auto", 0, FPS_MODE_AUTO},    {"drop", AVERROR(EINVAL), 99}, {"", AVERROR(EINVAL), 99},
        {"cfr ", AVERROR(EINVAL), 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The 99 is none of the expected modes, so finding it afterwards proves that a rejected
        // text leaves the output untouched. Case is ignored, but the whole text must match: "cfr"
        // with a space after it is refused.
        int mode = 99;
        LogCapture log;
        // The last two arguments are the file and stream index and serve the message, where they
        // appear as #1:2.
        EXPECT_EQ(parse_fps_mode(c.text, &mode, 1, 2), c.ret);
        EXPECT_EQ(mode, c.mode);
        if (c.ret < 0) {
            std::string msg = std::string("Invalid value ") + c.text + " specified for fps_mode of #1:2.\n";
            EXPECT_TRUE(log.has(msg)) << log.str();
            EXPECT_EQ(log.level_of("Invalid value"), AV_LOG_FATAL);
        }
    }
}

TEST(ListParsers, ViewSelector) {
    // Text that does not begin with a selector is no error: the kind becomes none and the cursor
    // stays put, as for "views:1". Numbers may be hexadecimal, so 0x10 gives 16. Position words
    // must match in full, and "lefty" is refused even though it starts with "left".
    struct {
        const char* text;
        int ret;
        int kind;
        int value;
        const char* rest;  // where the cursor is left
        const char* message;
    } cases[] = {
        {"view:all", 0, VIEW_SELECTOR_ALL, 0, "", nullptr},
        {"view:3?", 0, VIEW_SELECTOR_ID, 3, "?", nullptr},
        {"vidx:0x10", 0, VIEW_SELECTOR_IDX, 16, "", nullptr},
        {"vpos:left", 0, VIEW_SELECTOR_POS, 1, "", nullptr},
        {"vpos:right?", 0, VIEW_SELECTOR_POS, 2, "?", nullptr},
        {"vpos:lefty", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view position: lefty\n"},
        {"vpos:up", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view position: up\n"},
        {"view:", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view ID: \n"},
        {"vidx:x", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view index: x\n"},
        {"?", 0, VIEW_SELECTOR_NONE, 0, "?", nullptr},
        {"views:1", 0, VIEW_SELECTOR_NONE, 0, "views:1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser moves this past what it has read and leaves a trailing '?' for the caller,
        // which in a map marks it as optional.
        const char* cursor = c.text;
        // Starts at -1 in both fields, so the zeros expected for a missing selector prove that the
        // parser wrote them.
        ViewSelector vs{-1, -1};
        LogCapture log;
        EXPECT_EQ(parse_view_selector(&cursor, &vs), c.ret);
        if (c.ret < 0) {
            EXPECT_TRUE(log.has(c.message)) << log.str();
            EXPECT_EQ(log.level_of(c.message), AV_LOG_ERROR);
            // Where the cursor and the selector end up after an error is not part of what is
            // tested.
            continue;
        }
        EXPECT_EQ(vs.kind, c.kind);
        EXPECT_EQ(vs.value, c.value);
        EXPECT_STREQ(cursor, c.rest);
    }
}

TEST(ListParsers, FindCodecByName) {
    struct {
        const char* name;
        AVMediaType type;
        bool encoder;
        int ret;
        const char* found;
        const char* message;
    } cases[] = {
        {"pcm_s16le", AVMEDIA_TYPE_AUDIO, true, 0, "pcm_s16le", nullptr},
        {"wmav2", AVMEDIA_TYPE_AUDIO, false, 0, "wmav2", nullptr},
        {"nosuch", AVMEDIA_TYPE_AUDIO, true, AVERROR_ENCODER_NOT_FOUND, nullptr, "Unknown encoder 'nosuch'\n"},
        {"nosuch", AVMEDIA_TYPE_AUDIO, false, AVERROR_DECODER_NOT_FOUND, nullptr, "Unknown decoder 'nosuch'\n"},
        {"wmapro", AVMEDIA_TYPE_AUDIO, true, AVERROR_ENCODER_NOT_FOUND, nullptr, "Unknown encoder 'wmapro'\n"},
        {"pcm_s16le", AVMEDIA_TYPE_VIDEO, true, AVERROR(EINVAL), nullptr, "Invalid encoder type 'pcm_s16le'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null dummy that must not be dereferenced. It shows that a failed lookup sets the
        // output to null instead of leaving it as it was.
        const AVCodec* codec = reinterpret_cast<const AVCodec*>(1);
        LogCapture log;
        EXPECT_EQ(find_codec_by_name(nullptr, c.name, c.type, c.encoder, &codec), c.ret);
        if (c.found) {
            ASSERT_NE(codec, nullptr);
            EXPECT_STREQ(codec->name, c.found);
        } else {
            EXPECT_EQ(codec, nullptr);
            EXPECT_TRUE(log.has(c.message)) << log.str();
            EXPECT_EQ(log.level_of(c.message), AV_LOG_FATAL);
        }
    }
    // With this global set, the type check is lifted, and the audio codec refused for video in the
    // table above is now accepted. It is reset right after, since it would loosen the check for
    // later tests too.
    recast_media = 1;
    const AVCodec* codec = nullptr;
    EXPECT_EQ(find_codec_by_name(nullptr, "pcm_s16le", AVMEDIA_TYPE_VIDEO, true, &codec), 0);
    recast_media = 0;
}

TEST(ListParsers, FindCodecByCodecName) {
    // A codec name whose decoder is named differently: the codec's default
    // decoder is taken and the match logged.
    const AVCodecDescriptor* desc = nullptr;
    const AVCodec* dec = nullptr;
    // Needs a codec whose default decoder has another name and whose own name belongs to no
    // decoder. If a decoder had that name, the lookup by decoder name would succeed and the
    // fallback to the codec name would never run.
    while ((desc = avcodec_descriptor_next(desc))) {
        dec = avcodec_find_decoder(desc->id);
        if (dec && std::strcmp(dec->name, desc->name) && !avcodec_find_decoder_by_name(desc->name))
            break;
    }
    // desc is null once all descriptors have been tried. Which decoders exist depends on how the
    // library was built, so this is a skip and not a failure.
    if (!desc)
        GTEST_SKIP() << "every decoder is named after its codec here";
    LogCapture log;
    const AVCodec* codec = nullptr;
    // Passing the descriptor's own type keeps the media type check from rejecting the match.
    ASSERT_EQ(find_codec_by_name(nullptr, desc->name, desc->type, false, &codec), 0);
    EXPECT_EQ(codec, dec);
    std::string msg = std::string("Matched decoder '") + dec->name + "' for codec '" + desc->name + "'.\n";
    EXPECT_TRUE(log.has(msg)) << log.str();
    EXPECT_EQ(log.level_of(msg), AV_LOG_VERBOSE);
}

}  // namespace

namespace {

TEST(ListGlobalHandlers, SdpFileGoesToTheScheduler) {
    // Owns the scheduler until the end of the test; go.sch only borrows it, so the handler can
    // reach it through the global options. Only the return value is checked.
    cv::SchedulerPtr sch = cv::scheduler_create();
    ASSERT_NE(sch, nullptr);
    GlobalOptions go{};
    go.sch = sch.get();
    EXPECT_EQ(opt_sdp_file(&go, "sdp_file", "session.sdp"), 0);
}

}  // namespace
