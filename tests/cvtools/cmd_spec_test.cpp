// Stream specifiers against a container with several streams and programs,
// and the library option helpers that use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_log_capture.h"
#include "cmd_media.h"
#include "cvtools/cmdutils.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

using cmdtest::LogCapture;

namespace {

// Streams:      0 video eng default      id 0x100   program 3
//               1 audio eng default+forced "Main" id 0x1100  program 1
//               2 audio ger forced       id 0x1101  program 3
//               3 video attached picture (not usable) id 0x102  program 3
//               4 subtitle               id 0x1200
//               5 audio without parameters (not usable) id 0x1102
class Specifiers : public ::testing::Test {
  protected:
    // Builds the container from the table above. A fatal failure here makes googletest skip the
    // test body, so the tests can use s_ without checking it again.
    void SetUp() override {
        s_ = cmdtest::make_container(false);
        ASSERT_TRUE(s_);
        // A row's position becomes its stream index, because avformat_new_stream appends. The
        // program memberships below and the lists expected in SelectStreams use these indexes, so
        // moving a row means updating both.
        const cmdtest::StreamSetup streams[] = {
            {AVMEDIA_TYPE_VIDEO, 0x100, AV_DISPOSITION_DEFAULT, "eng", nullptr, true},
            {AVMEDIA_TYPE_AUDIO, 0x1100, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED, "eng", "Main", true},
            {AVMEDIA_TYPE_AUDIO, 0x1101, AV_DISPOSITION_FORCED, "ger", nullptr, true},
            {AVMEDIA_TYPE_VIDEO, 0x102, AV_DISPOSITION_ATTACHED_PIC, nullptr, nullptr, false},
            {AVMEDIA_TYPE_SUBTITLE, 0x1200, 0, nullptr, nullptr, true},
            {AVMEDIA_TYPE_AUDIO, 0x1102, 0, nullptr, nullptr, false},
        };
        for (const auto& c : streams) ASSERT_NE(cmdtest::add_stream(s_.get(), c), nullptr);
        // Program 3 is created before program 1, so ID 3 sits at place 0 of the program array. A
        // lookup that took the ID for a place would find nothing for p:3.
        ASSERT_NE(av_new_program(s_.get(), 3), nullptr);
        ASSERT_NE(av_new_program(s_.get(), 1), nullptr);
        for (unsigned idx : {0u, 2u, 3u}) av_program_add_stream_index(s_.get(), 3, idx);
        av_program_add_stream_index(s_.get(), 1, 1);
    }

    // The indexes of the streams the specifier matches.
    std::vector<int> matches(const char* spec) {
        std::vector<int> out;
        for (unsigned i = 0; i < s_->nb_streams; i++) {
            int r = stream_spec_check(s_.get(), s_->streams[i], spec);
            // Positive is a match, zero is no match, negative is an error. This function returns a
            // value, so a fatal ASSERT cannot be used; the failure is recorded and the loop goes
            // on.
            EXPECT_GE(r, 0) << spec;
            if (r > 0)
                out.push_back(static_cast<int>(i));
        }
        return out;
    }

    cv::OutputFormatContextPtr s_;
};

// Parts joined by colons narrow the choice, and a plain number counts within what the other parts
// left. For a:1 the audio streams are 1, 2 and 5, and position 1 gives stream 2; for p:3:1 the
// program holds 0, 2 and 3, and position 1 again gives 2.
TEST_F(Specifiers, SelectStreams) {
    // V leaves out the attached picture that v accepts. disp needs all the named flags, so
    // default+forced fits stream 1 alone while forced fits 1 and 2. u drops streams 3 and 5, whose
    // parameters are unset, but keeps the subtitle. IDs may be decimal: #4608 is 0x1200, stream 4.
    struct Case {
        const char* spec;
        std::vector<int> streams;
    } cases[] = {
        {"", {0, 1, 2, 3, 4, 5}},
        {"2", {2}},
        {"0x2", {2}},
        {"a", {1, 2, 5}},
        {"a:1", {2}},
        {"a:2", {5}},
        {"a:3", {}},
        {"v", {0, 3}},
        {"V", {0}},
        {"s", {4}},
        {"d", {}},
        {"p:3", {0, 2, 3}},
        {"p:3:v", {0, 3}},
        {"p:3:a", {2}},
        {"p:3:1", {2}},
        {"p:3:a:0", {2}},
        {"p:1:a", {1}},
        {"#0x1100", {1}},
        {"i:0x1100", {1}},
        {"#4608", {4}},
        {"a:#0x1101", {2}},
        {"v:#0x1101", {}},
        {"m:language:eng", {0, 1}},
        {"m:language:ger", {2}},
        {"m:language", {0, 1, 2}},
        {"m:title", {1}},
        {"m:title:Main", {1}},
        {"a:m:language:eng", {1}},
        {"disp:default+forced", {1}},
        {"disp:forced", {1, 2}},
        {"a:disp:default", {1}},
        {"disp:attached_pic", {3}},
        {"u", {0, 1, 2, 4}},
        {"a:u", {1, 2}},
        {"a:disp:forced:1", {2}},
        {"99999999999", {}},  // too large an index matches nothing, not everything
    };
    LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(matches(c.spec), c.streams) << "'" << c.spec << "'";
}

// Naming an absent program or group is not an error: matches still requires a result of zero or
// more, the list is empty and a warning gives the reason. g:0 is a group index, while g:#5 and
// g:i:7 are group IDs.
TEST_F(Specifiers, MissingProgramOrGroupWarns) {
    struct Case {
        const char* spec;
        const char* warning;
    } cases[] = {
        {"p:9", "No program with ID 9 exists, stream specifier can never match\n"},
        {"g:0", "No stream group with group index 0 exists, stream specifier can never match\n"},
        {"g:#5", "No stream group with group ID 5 exists, stream specifier can never match\n"},
        {"g:i:7:a", "No stream group with group ID 7 exists, stream specifier can never match\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(matches(c.spec), std::vector<int>{}) << c.spec;
        EXPECT_TRUE(log.has(AV_LOG_WARNING, c.warning)) << c.spec << log.text();
    }
}

struct ParseErrorCase {
    const char* spec;
    const char* message;
};

// The return code is the same for all rows, so the message tells the reasons apart. In a:0x the
// number ends after 0 and the x is garbage. A disposition of zero still counts as given, so
// disp:0:disp:default is a repeat.
TEST(SpecifierParse, Errors) {
    const ParseErrorCase cases[] = {
        {"a:0x", "Trailing garbage at the end of a stream specifier: x\n"},
        {"x", "Trailing garbage at the end of a stream specifier: x\n"},
        {"ab", "Trailing garbage at the end of a stream specifier: ab\n"},
        {"a:v", "Stream type specified multiple times\n"},
        {"V:a", "Stream type specified multiple times\n"},
        {"p:1:g:2", "Cannot combine multiple program/group designators in a single stream specifier\n"},
        {"p:1:p:2", "Cannot combine multiple program/group designators in a single stream specifier\n"},
        {"p:1:#3", "Cannot combine multiple program/group designators in a single stream specifier\n"},
        {"p:", "Expected program ID, got: \n"},
        {"p:x", "Expected program ID, got: x\n"},
        {"p::v", "Expected program ID, got: :v\n"},
        {"#", "Expected stream ID, got: \n"},
        {"i:", "Expected stream ID, got: \n"},
        {"g:", "Expected stream group idx/ID, got: \n"},
        {"g:#", "Expected stream group idx/ID, got: \n"},
        {"disp:nonsense", "Invalid disposition specifier\n"},
        {"disp:", "Invalid disposition specifier\n"},
        {"disp:default:disp:forced", "Multiple disposition specifiers\n"},
        {"disp:0:disp:default", "Multiple disposition specifiers\n"},
        {"0:a", "Trailing garbage at the end of a stream specifier: :a\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // No release follows the parse, which is right only while a failed parse leaves nothing
        // owned; the checks below hold that rule.
        StreamSpec ss;
        // The third argument 0 forbids a remainder, so 0:a fails with :a as garbage. With 1 the
        // same text parses and hands back a, as FieldsAndRemainder shows.
        EXPECT_EQ(stream_spec_parse(&ss, c.spec, 0, nullptr), AVERROR(EINVAL)) << c.spec;
        EXPECT_TRUE(log.has(AV_LOG_ERROR, c.message)) << c.spec << ": " << log.text();
        // A failed parse leaves a cleared specifier that owns nothing.
        EXPECT_EQ(ss.idx, -1);
        EXPECT_EQ(ss.meta_key, nullptr);
        EXPECT_EQ(ss.remainder, nullptr);
    }
}

TEST(SpecifierParse, FieldsAndRemainder) {
    LogCapture log;
    StreamSpec ss;
    // The text splits into p:3, V for video without attached pictures, m with a key and a value,
    // and the remainder. The literal holds a single backslash, which keeps the next colon inside
    // the key lang:x; the quotes are removed from the value.
    ASSERT_EQ(stream_spec_parse(&ss, "p:3:V:m:lang\\:x:'a b':rest", 1, nullptr), 0);
    EXPECT_EQ(ss.stream_list, STREAM_LIST_PROGRAM);
    EXPECT_EQ(ss.list_id, 3);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(ss.no_apic, 1);
    EXPECT_STREQ(ss.meta_key, "lang:x");
    EXPECT_STREQ(ss.meta_val, "a b");
    EXPECT_STREQ(ss.remainder, "rest");
    // The specifier owns its strings, so it is released before the next parse writes to the same
    // object.
    stream_spec_release(&ss);

    // The remainder comes back without the colon that separated it. In a:1:view:2 the type and
    // index are consumed and view:2 is left, its own colon intact.
    struct Case {
        const char* spec;
        const char* remainder;  // null: none
    } cases[] = {
        {"0:a", "a"}, {"a:1:view:2", "view:2"}, {"u:x", "x"}, {"v", nullptr}, {"#1:?", "?"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(stream_spec_parse(&ss, c.spec, 1, nullptr), 0) << c.spec;
        if (c.remainder)
            EXPECT_STREQ(ss.remainder, c.remainder) << c.spec;
        else
            EXPECT_EQ(ss.remainder, nullptr) << c.spec;
        stream_spec_release(&ss);
    }
    ASSERT_EQ(stream_spec_parse(&ss, "g:i:0x10:a", 0, nullptr), 0);
    EXPECT_EQ(ss.stream_list, STREAM_LIST_GROUP_ID);
    EXPECT_EQ(ss.list_id, 16);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_AUDIO);
    // The other three arguments are null, so this passes only if the call answers false without
    // reading through them.
    EXPECT_FALSE(stream_group_spec_match(&ss, nullptr, nullptr, nullptr));
    stream_spec_release(&ss);
}

// Codec options of a file for one stream of it.
TEST(LibraryOptions, CodecOptionsForStream) {
    LogCapture log;
    auto out = cmdtest::make_container(true);
    ASSERT_TRUE(out);
    AVStream* v = cmdtest::add_stream(out.get(), {AVMEDIA_TYPE_VIDEO, 0, 0, nullptr, nullptr, true});
    AVStream* a = cmdtest::add_stream(out.get(), {AVMEDIA_TYPE_AUDIO, 0, 0, nullptr, nullptr, true});
    ASSERT_TRUE(v && a);
    const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    ASSERT_NE(pcm, nullptr);

    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "b:a", "64k", 0);
    av_dict_set(&opts, "g:v", "12", 0);
    av_dict_set(&opts, "threads", "2", 0);
    av_dict_set(&opts, "abufsize", "99", 0);  // bufsize under the audio letter
    // The owner is made after the last av_dict_set, because opts is null until the first one
    // allocates the dictionary.
    cv::DictPtr opts_owner(opts);

    AVDictionary* used = nullptr;
    AVDictionary* got = nullptr;
    ASSERT_EQ(codec_options_for_stream(opts, AV_CODEC_ID_PCM_S16LE, out.get(), a, pcm, &got, &used), 0);
    cv::DictPtr got_owner(got), used_owner(used);
    // An exact lookup. The marker keeps a missing key distinct from an empty value, which is what
    // the used dictionary stores.
    auto value = [](const AVDictionary* d, const char* k) -> std::string {
        const AVDictionaryEntry* e = av_dict_get(d, k, nullptr, AV_DICT_MATCH_CASE);
        return e ? e->value : "<absent>";
    };
    EXPECT_EQ(value(got, "b"), "64k");
    EXPECT_EQ(value(got, "g"), "<absent>");  // for video streams only
    EXPECT_EQ(value(got, "threads"), "2");
    EXPECT_EQ(value(got, "bufsize"), "99");
    // The used dictionary keeps keys as the user wrote them, while got has the specifier or media
    // letter stripped: abufsize here, bufsize there.
    EXPECT_EQ(value(used, "b:a"), "");
    EXPECT_EQ(value(used, "abufsize"), "");
    EXPECT_EQ(value(used, "g:v"), "<absent>");

    // Nothing left unused once both streams took theirs.
    AVDictionary* got_v = nullptr;
    ASSERT_EQ(codec_options_for_stream(opts, AV_CODEC_ID_NONE, out.get(), v, nullptr, &got_v, &used), 0);
    cv::DictPtr got_v_owner(got_v);
    // The second call may have changed the pointer in used, so the owner is set again. release
    // comes first, or the reset could free the dictionary that used still points to.
    used_owner.release();
    used_owner.reset(used);
    EXPECT_EQ(value(got_v, "g"), "12");
    log.clear();
    EXPECT_EQ(warn_unused_codec_options(opts, used, nullptr, 0), 0);
    EXPECT_EQ(log.text(AV_LOG_WARNING), "");

    // A malformed specifier in a key is an error.
    AVDictionary* bad = nullptr;
    // The option name is b and its specifier a:0x, which also fails in SpecifierParse. The error
    // must be passed on with no dictionary handed back.
    av_dict_set(&bad, "b:a:0x", "1", 0);
    cv::DictPtr bad_owner(bad);
    AVDictionary* none = nullptr;
    EXPECT_EQ(codec_options_for_stream(bad, AV_CODEC_ID_NONE, out.get(), a, nullptr, &none, nullptr), AVERROR(EINVAL));
    EXPECT_EQ(none, nullptr);
}

TEST(LibraryOptions, ProbeOptionsPerStream) {
    auto in = cmdtest::make_container(false);
    // A non-null filler that is not dereferenced: it shows that the call itself writes null when
    // there are no streams.
    AVDictionary** per = reinterpret_cast<AVDictionary**>(1);
    ASSERT_EQ(probe_options_per_stream(in.get(), nullptr, &per), 0);
    EXPECT_EQ(per, nullptr);  // no streams, no dictionaries
    cmdtest::add_stream(in.get(), {AVMEDIA_TYPE_AUDIO, 0, 0, nullptr, nullptr, true});
    cmdtest::add_stream(in.get(), {AVMEDIA_TYPE_VIDEO, 0, 0, nullptr, nullptr, true});
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "ar:a", "8000", 0);
    cv::DictPtr owner(opts);
    ASSERT_EQ(probe_options_per_stream(in.get(), opts, &per), 0);
    ASSERT_NE(per, nullptr);
    EXPECT_NE(av_dict_get(per[0], "ar", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(per[1], "ar", nullptr, 0), nullptr);
    // The array does not carry its length, so the count must still be the one it was made with.
    free_probe_options(per, in->nb_streams);
}

TEST(LibraryOptions, UnusedLeftoverAndDropped) {
    LogCapture log;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "b", "1M", 0);       // encoding only
    av_dict_set(&opts, "strict", "-2", 0);  // also a format option: never reported
    cv::DictPtr owner(opts);
    // A null used dictionary means that nothing was taken. With 1 as the last argument b is
    // refused as a non-decoding option; the later call with 0 merely warns about it.
    EXPECT_EQ(warn_unused_codec_options(opts, nullptr, nullptr, 1), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Codec AVOption b (set bitrate (in bits/s)) is not a decoding option.\n"))
        << log.text();
    log.clear();
    EXPECT_EQ(warn_unused_codec_options(opts, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(log.has(AV_LOG_WARNING,
                        "Codec AVOption b (set bitrate (in bits/s)) has not been used for any "
                        "stream. The most likely reason is either wrong type (e.g. a video option "
                        "with no video streams) or that it is a private option of some decoder "
                        "which was not actually used for any stream.\n"))
        << log.text();
    EXPECT_FALSE(log.contains("strict"));

    // The keys decide and the values are left empty. b is removed, STRICT does not match strict,
    // and so one of the two entries remains.
    AVDictionary* drop = nullptr;
    av_dict_set(&drop, "b", "", 0);
    av_dict_set(&drop, "STRICT", "", 0);  // keys are compared with case
    cv::DictPtr drop_owner(drop);
    AVDictionary* left = nullptr;
    // A copy, since opts has its own owner. left gets an owner after the drop, because removing
    // entries can change the pointer.
    av_dict_copy(&left, opts, 0);
    drop_dictionary_keys(&left, drop);
    cv::DictPtr left_owner(left);
    EXPECT_EQ(av_dict_count(left), 1);
    log.clear();
    EXPECT_EQ(reject_leftover_options(left), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Option strict not found.\n"));
    EXPECT_EQ(reject_leftover_options(nullptr), 0);
}

TEST(Utilities, ArrayGrowAndAppend) {
    LogCapture log;
    int* ints = nullptr;
    int nb = 0;
    ASSERT_EQ(array_grow(&ints, &nb, 3), 0);
    EXPECT_EQ(nb, 3);
    EXPECT_EQ(ints[0] | ints[1] | ints[2], 0);
    // The 7 marks an old element: it must survive the growth, while added elements come zeroed.
    ints[2] = 7;
    ASSERT_EQ(array_grow(&ints, &nb, 5), 0);
    EXPECT_EQ(ints[2], 7);
    EXPECT_EQ(ints[4], 0);
    ASSERT_EQ(array_grow(&ints, &nb, 2), 0);  // never shrinks
    EXPECT_EQ(nb, 5);
    av_freep(&ints);

    // One element is 2^20 bytes, so 4096 of them make 2^32, more than a 32-bit int can hold. The
    // request must fail and leave the count at 0.
    struct Big {
        char data[1 << 20];
    };
    Big* big = nullptr;
    int nb_big = 0;
    EXPECT_EQ(array_grow(&big, &nb_big, 4096), AVERROR(ERANGE));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Array too big.\n"));
    EXPECT_EQ(nb_big, 0);

    struct Rec {
        int a;
        double b;
    };
    // An array of pointers to separately allocated records, so the cleanup below frees the records
    // first and then the array that holds their addresses.
    Rec** recs = nullptr;
    int nb_recs = 0;
    for (int i = 0; i < 3; i++) {
        Rec* r = array_append_new(&recs, &nb_recs);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->a, 0);
        r->a = i;
    }
    EXPECT_EQ(nb_recs, 3);
    EXPECT_EQ(recs[2]->a, 2);
    for (int i = 0; i < nb_recs; i++) av_freep(&recs[i]);
    av_freep(&recs);
}

TEST(Utilities, ReadWholeFileFailure) {
    LogCapture log;
    EXPECT_EQ(read_whole_file("/nonexistent/dir/file.txt"), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error opening file /nonexistent/dir/file.txt.\n"));
}

// Results are whole degrees below 360: -90 becomes 270, and -360.4 rounds to a full turn and
// becomes 0. One degree off a quarter turn, as with 89 or -179, passes quietly, while 45 is
// reported as odd.
TEST(Utilities, DisplayRotation) {
    struct Case {
        double set;  // clockwise angle given to the matrix
        double degrees;
        bool odd;
    } cases[] = {
        {0, 0, false}, {90, 90, false}, {-90, 270, false},  {180, 180, false}, {45, 45, true},     {-1, 359, false},
        {1, 1, false}, {89, 89, false}, {-179, 181, false}, {360, 0, false},   {-360.4, 0, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        int32_t m[9];
        av_display_rotation_set(m, c.set);
        EXPECT_NEAR(display_rotation_degrees(m), c.degrees, 1e-9) << c.set;
        EXPECT_EQ(log.contains("Odd rotation angle.\n", AV_LOG_WARNING), c.odd) << c.set;
    }
    EXPECT_EQ(display_rotation_degrees(nullptr), 0);
    const int32_t zero[9] = {};
    EXPECT_EQ(display_rotation_degrees(zero), 0);  // no angle in a degenerate matrix
}

}  // namespace
