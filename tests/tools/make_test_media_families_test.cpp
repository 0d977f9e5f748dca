// The media maker's families: every family is made once, re-opened with the
// media libraries, and its manifest's figures are checked against what the
// file holds (streams, codecs, packet counts, timestamps, and the positions
// of interest: jumps, damage, parameter changes, segments, scene cuts, key
// frames, chapters, tags, dispositions, attachments). A second run must give
// the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/compat.h"
#include "harness/harness.h"
#include "harness/test_media.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

namespace {

// How a family's packets can be compared with the manifest.
enum class Framing {
    Packets,       // one packet per written packet, with its timestamps
    Pcm,           // raw samples, re-chunked by the demuxer: compare sample counts
    NoTimestamps,  // one packet per picture, timestamps made up by the demuxer
    Bad,           // not media
};

// What read_media gathers about one stream. The vectors pts, pos, key, failed, frame_rate and
// frame_channels each grow by one entry per packet read, so one index means the same packet in all
// of them; check_against_file relies on this when it sets frame_rate[at + 1] beside pts[at]. luma
// differs: it grows by one per decoded picture.
struct StreamRead {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    AVRational tb{0, 1};
    int disposition = 0;
    int program = 0;
    int rate = 0, channels = 0, width = 0, height = 0;
    std::string extradata;
    std::map<std::string, std::string> tags;
    std::vector<int64_t> pts, pos;
    std::vector<bool> key;
    int64_t bytes = 0;
    // Decoding, per packet: whether it failed, and the first frame's parameters.
    std::vector<bool> failed;
    // Both are 0 for a packet that gave no frame and for video, which first_nonzero skips over.
    std::vector<int> frame_rate, frame_channels;
    std::vector<double> luma;  // video: mean luma of each decoded picture
};

// open_ret is negative when opening or probing failed, and the vectors are then empty. The entries
// of s stand in the demuxer's stream order, so a packet's stream_index is also an index into s.
struct FileRead {
    int open_ret = 0;
    int streams = 0;
    std::map<std::string, std::string> tags;
    std::vector<std::pair<double, double>> chapters;
    std::vector<std::string> chapter_titles;
    std::vector<StreamRead> s;
};

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing the previous entry back
// moves on to the next one until null ends the loop. If two keys differ only in case, the later
// value replaces the earlier. A null dictionary gives an empty map.
std::map<std::string, std::string> tags_of(const AVDictionary* d) {
    std::map<std::string, std::string> out;
    const AVDictionaryEntry* e = nullptr;
    // Keys are compared as the library looks them up: without regard to case.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
        std::string k = e->key;
        // std::tolower needs a value in the range of unsigned char; a plain char can be negative
        // for bytes from 0x80 up.
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out[k] = e->value;
    }
    return out;
}

// A missing key reads as "(none)", which tells it from a tag with an empty value and shows up
// plainly in a failed comparison. An untitled chapter gets this as its title too.
std::string value_of(const std::map<std::string, std::string>& tags, const std::string& key) {
    auto it = tags.find(key);
    return it == tags.end() ? "(none)" : it->second;
}

// Raw PCM has no header: the reader is told its format, rate and channels.
FileRead read_media(const std::string& path, const th::MediaManifest& m) {
    FileRead f;
    AVFormatContext* raw = nullptr;
    const AVInputFormat* fmt = nullptr;
    cv::DictPtr opts;
    if (m.str("format") == "s16le") {
        fmt = av_find_input_format("s16le");
        AVDictionary* d = nullptr;
        av_dict_set(&d, "sample_rate", m.stream_str(0, "rate").c_str(), 0);
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, static_cast<int>(m.stream_num(0, "channels")));
        char name[64] = "";
        // The demuxer takes the layout as text, so the default layout for the manifest's channel
        // count is turned into its name: 2 channels become "stereo".
        av_channel_layout_describe(&layout, name, sizeof name);
        av_dict_set(&d, "ch_layout", name, 0);
        opts.reset(d);
    }
    // avformat_open_input replaces the dictionary it is given with one holding the options it did
    // not use. Ownership therefore leaves opts for the call, and whatever comes back is handed to
    // it again, on failure as well.
    AVDictionary* o = opts.release();
    f.open_ret = avformat_open_input(&raw, path.c_str(), fmt, &o);
    opts.reset(o);
    if (f.open_ret < 0)
        return f;
    cv::InputFormatContextPtr ic(raw);
    if ((f.open_ret = avformat_find_stream_info(ic.get(), nullptr)) < 0)
        return f;
    f.streams = static_cast<int>(ic->nb_streams);
    f.tags = tags_of(ic->metadata);
    for (unsigned i = 0; i < ic->nb_chapters; ++i) {
        const AVChapter* c = ic->chapters[i];
        // Chapter times count in the chapter's own time base and are stored in seconds: 1500 at
        // 1/1000 becomes 1.5.
        f.chapters.emplace_back(c->start * av_q2d(c->time_base), c->end * av_q2d(c->time_base));
        f.chapter_titles.push_back(value_of(tags_of(c->metadata), "title"));
    }
    std::vector<cv::CodecContextPtr> dec;
    // Streams found while reading (a later segment's) are added when their first packet comes.
    auto add_streams = [&] {
        // Starting at the number of streams already recorded makes repeated calls add only the new
        // ones.
        for (unsigned i = static_cast<unsigned>(f.s.size()); i < ic->nb_streams; ++i) {
            const AVStream* st = ic->streams[i];
            // An empty slot is added for every stream, before anything can skip the rest, so that
            // dec and f.s keep the same indices. The slot stays null for subtitles, attachments
            // and streams whose decoder does not open; their packets are recorded but not decoded.
            dec.emplace_back();
            StreamRead r;
            r.type = st->codecpar->codec_type;
            r.codec = avcodec_get_name(st->codecpar->codec_id);
            r.tb = st->time_base;
            r.disposition = st->disposition;
            r.rate = st->codecpar->sample_rate;
            r.channels = st->codecpar->ch_layout.nb_channels;
            r.width = st->codecpar->width;
            r.height = st->codecpar->height;
            if (st->codecpar->extradata)
                r.extradata.assign(reinterpret_cast<const char*>(st->codecpar->extradata),
                                   static_cast<std::size_t>(st->codecpar->extradata_size));
            r.tags = tags_of(st->metadata);
            // Programs list their streams and not the other way round, so all lists are searched.
            // If several name the stream, the last one wins; 0 stays if none does.
            for (unsigned p = 0; p < ic->nb_programs; ++p)
                for (unsigned k = 0; k < ic->programs[p]->nb_stream_indexes; ++k)
                    if (ic->programs[p]->stream_index[k] == i)
                        r.program = ic->programs[p]->id;
            f.s.push_back(r);
            if (r.type != AVMEDIA_TYPE_AUDIO && r.type != AVMEDIA_TYPE_VIDEO)
                continue;
            const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
            dec[i].reset(avcodec_alloc_context3(codec));
            if (!dec[i] || avcodec_parameters_to_context(dec[i].get(), st->codecpar) < 0 ||
                avcodec_open2(dec[i].get(), codec, nullptr) < 0)
                dec[i].reset();
        }
    };
    add_streams();
    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    while (av_read_frame(ic.get(), pkt.get()) >= 0) {
        // This has to come before the reference to f.s[i] is taken: add_streams can make the
        // vector grow and move, which would leave an earlier reference dangling.
        if (static_cast<std::size_t>(pkt->stream_index) >= f.s.size())
            add_streams();
        auto i = static_cast<std::size_t>(pkt->stream_index);
        StreamRead& r = f.s[i];
        r.pts.push_back(pkt->pts);
        r.pos.push_back(pkt->pos);
        r.key.push_back(pkt->flags & AV_PKT_FLAG_KEY);
        r.bytes += pkt->size;
        bool failed = false;
        int rate = 0, channels = 0;
        // A cover picture is a packet of a video stream. It is recorded like the others but not
        // decoded, so it adds no luma and never counts as failed.
        if (dec[i] && !(ic->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            failed = avcodec_send_packet(dec[i].get(), pkt.get()) < 0;
            int ret;
            // One packet may give several frames or none, so frames are taken until the decoder
            // returns an error code, which is judged after the loop.
            while ((ret = avcodec_receive_frame(dec[i].get(), frame.get())) >= 0) {
                if (!rate && !channels) {
                    rate = frame->sample_rate;
                    channels = frame->ch_layout.nb_channels;
                }
                if (r.type == AVMEDIA_TYPE_VIDEO && frame->data[0]) {
                    // Averages plane 0 over the picture. Rows are stepped by linesize[0] and not
                    // by the width, because the library may pad each row: a picture 100 wide can
                    // have rows 128 bytes apart.
                    double sum = 0;
                    for (int y = 0; y < frame->height; ++y)
                        for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
                    r.luma.push_back(sum / (frame->width * frame->height));
                }
                av_frame_unref(frame.get());
            }
            // EAGAIN means that the decoder wants more input and EOF that it is finished; both are
            // normal ends of the loop. Another code marks the packet as failed even though sending
            // it succeeded.
            failed |= ret != AVERROR(EAGAIN) && ret != AVERROR_EOF;
        }
        // Pushed for every packet, decoded or not, which keeps these three vectors in step with
        // pts, pos and key.
        r.failed.push_back(failed);
        r.frame_rate.push_back(rate);
        r.frame_channels.push_back(channels);
        av_packet_unref(pkt.get());
    }
    // Counted again because reading can reveal streams that were not known after probing.
    f.streams = static_cast<int>(ic->nb_streams);
    return f;
}

std::string type_name(AVMediaType t) {
    const char* n = av_get_media_type_string(t);
    return n ? n : "unknown";
}

// Finds the first figure that a decoder reported, passing over packets without a frame: {0, 0,
// 44100} gives 44100. The result is 0 if no packet gave one.
int first_nonzero(const std::vector<int>& v) {
    for (int x : v)
        if (x)
            return x;
    return 0;
}

// Takes the largest timestamp and not the last, since packets come in decoding order and
// presentation times need not rise with it: 0, 120, 40, 80 gives 120. Entries without a timestamp
// are passed over; AV_NOPTS_VALUE comes back when there is no other.
int64_t max_pts(const std::vector<int64_t>& v) {
    int64_t m = AV_NOPTS_VALUE;
    for (int64_t x : v) m = x != AV_NOPTS_VALUE && (m == AV_NOPTS_VALUE || x > m) ? x : m;
    return m;
}

// One run of the media maker. family and args go to th::make_test_media, and framing selects which
// figures check_against_file can compare.
struct FamilyCase {
    const char* family;
    std::vector<std::string> args;
    Framing framing;
};

// A family may have several rows with different arguments, as mkv-attach does, so both tests put
// the row number into the output name. By family name alone those rows would share one name. A new
// row is picked up by both tests.
const FamilyCase family_cases[] = {
    {"asf", {"--duration", "2", "--tag", "title=two seconds"}, Framing::Packets},
    {"asf-multi", {"--streams", "3", "--codec", "wmav1"}, Framing::Packets},
    {"asf-empty", {}, Framing::Packets},
    {"asf-damaged", {"--damage", "12"}, Framing::Packets},
    {"asf-jump", {"--jump", "15:4"}, Framing::Packets},
    {"ts-jump", {}, Framing::Packets},
    {"ts-programs", {"--late", "1.5"}, Framing::Packets},
    {"wav", {"--channels", "6"}, Framing::Pcm},
    {"pcm", {}, Framing::Pcm},
    {"mp2-mono", {}, Framing::NoTimestamps},
    {"mkv-rate", {}, Framing::Packets},
    {"m4a", {}, Framing::Packets},
    {"video", {"--format", "matroska", "--codec", "rawvideo"}, Framing::Packets},
    {"video-irregular", {}, Framing::Packets},
    {"video-dup", {}, Framing::Packets},
    {"mpeg4-chapters", {}, Framing::Packets},
    {"mpeg4-gop", {}, Framing::Packets},
    {"scene-cut", {}, Framing::Packets},
    {"mjpeg", {}, Framing::NoTimestamps},
    {"mp4-cover", {}, Framing::Packets},
    {"srt", {"--cue", "1:2:one", "--cue", "2.5:4:two words"}, Framing::Packets},
    {"mkv-subs", {}, Framing::Packets},
    {"mkv-attach", {}, Framing::Packets},
    {"mkv-attach", {"--attach-name", "../escape.bin"}, Framing::Packets},
    {"mkv-attach", {"--no-attach-name"}, Framing::Packets},
    {"metadata", {}, Framing::Packets},
    {"empty", {}, Framing::Bad},
    {"random", {"--seed", "5", "--bytes", "3000"}, Framing::Bad},
    {"text", {}, Framing::Bad},
};

// The checks that every family's manifest keys call for.
void check_against_file(const FamilyCase& c, const th::MediaManifest& m, const FileRead& f) {
    EXPECT_EQ(m.num("bytes"), static_cast<int64_t>(th::read_file(m.str("file")).size()));
    if (c.framing == Framing::Bad) {
        EXPECT_EQ(m.streams(), 0);
        // Opening may succeed on such bytes if a demuxer takes them for its format, so that is
        // accepted as long as no stream comes out.
        EXPECT_TRUE(f.open_ret < 0 || f.streams == 0) << "opened as media";
        return;
    }
    // A failed ASSERT returns from this function only, before the indexing below can go wrong; the
    // calling loop goes on with the next family.
    ASSERT_GE(f.open_ret, 0) << cv_err2str(f.open_ret);
    ASSERT_EQ(f.streams, m.streams());
    for (int i = 0; i < f.streams; ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const StreamRead& r = f.s[static_cast<std::size_t>(i)];
        EXPECT_EQ(type_name(r.type), m.stream_str(i, "type"));
        // MPEG-TS does not say which layer its MPEG audio is: the demuxer calls it mp3.
        const bool ts_mpa = m.str("format") == "mpegts" && m.stream_str(i, "codec") == "mp2";
        EXPECT_EQ(r.codec, ts_mpa ? "mp3" : m.stream_str(i, "codec"));
        // The manifest gives timestamps where the file keeps them.
        const bool timed = m.stream_has(i, "tb") && c.framing == Framing::Packets;
        if (timed) {
            EXPECT_EQ(std::to_string(r.tb.num) + "/" + std::to_string(r.tb.den), m.stream_str(i, "tb"));
        }
        if (c.framing == Framing::Pcm) {
            // Samples take two bytes each, so this gives samples per channel: with 6 channels, 12
            // bytes make one. The packet count is not compared, as it depends on how the demuxer
            // cuts the data.
            EXPECT_EQ(r.bytes / (2 * r.channels), m.stream_num(i, "samples"));
        } else {
            EXPECT_EQ(static_cast<int64_t>(r.pts.size()), m.stream_num(i, "packets"));
        }
        if (timed && !r.pts.empty()) {
            // first_pts belongs to the first packet in file order, while last_pts is the largest
            // timestamp and may belong to a packet before the end.
            EXPECT_EQ(r.pts.front(), m.stream_num(i, "first_pts"));
            EXPECT_EQ(max_pts(r.pts), m.stream_num(i, "last_pts"));
            int64_t keys = 0;
            for (bool k : r.key) keys += k;
            EXPECT_EQ(keys, m.stream_num(i, "keys"));
        }
        if (m.stream_has(i, "rate")) {
            // A stream found only while reading has its parameters from its first decoded frame.
            const bool probed = r.rate > 0;
            EXPECT_EQ(probed ? r.rate : first_nonzero(r.frame_rate), m.stream_num(i, "rate"));
            EXPECT_EQ(probed ? r.channels : first_nonzero(r.frame_channels), m.stream_num(i, "channels"));
        }
        if (m.stream_has(i, "width")) {
            EXPECT_EQ(r.width, m.stream_num(i, "width"));
            EXPECT_EQ(r.height, m.stream_num(i, "height"));
        }
        if (m.stream_num(i, "attached_pic") == 1) {
            EXPECT_TRUE(r.disposition & AV_DISPOSITION_ATTACHED_PIC);
        }
        if (m.stream_has(i, "program")) {
            EXPECT_EQ(r.program, m.stream_num(i, "program"));
        }
        if (m.stream_has(i, "filename")) {
            EXPECT_EQ(value_of(r.tags, "filename"), m.stream_str(i, "filename"));
            EXPECT_EQ(static_cast<int64_t>(r.extradata.size()), m.stream_num(i, "bytes"));
        }
        if (m.stream_has(i, "pts")) {
            // Joins the timestamps in packet order, in the manifest's form: 0, 40 and 120 become
            // "0,40,120". A changed order fails as well as a changed value.
            std::string list;
            for (int64_t t : r.pts) list += (list.empty() ? "" : ",") + std::to_string(t);
            EXPECT_EQ(list, m.stream_str(i, "pts"));
        }
        if (m.stream_has(i, "cues")) {
            EXPECT_EQ(static_cast<int64_t>(r.pts.size()), m.stream_num(i, "cues"));
        }
        if (m.stream_has(i, "gop")) {
            // Key frames must fall on the multiples of gop and nowhere else: with 12, packets 0,
            // 12 and 24 are key, and 1 to 11 are not.
            const int64_t gop = m.stream_num(i, "gop");
            for (std::size_t k = 0; k < r.key.size(); ++k) {
                EXPECT_EQ(r.key[k], k % static_cast<std::size_t>(gop) == 0) << "packet " << k;
            }
        }
        for (const auto& [key, value] : m.fields()) {
            const std::string prefix = th::MediaManifest::stream_key(i, "tag.");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The rest of the key is looked up as it stands in a map with lowercased keys,
            // so the manifest has to write tag names in lower case. Tags that only the file holds
            // are not an error.
            if (key.rfind(prefix, 0) == 0) {
                EXPECT_EQ(value_of(r.tags, key.substr(prefix.size())), value) << key;
            }
        }
        // Parameter changes: the part's first packet has its timestamp, and
        // the packet after it decodes with the part's rate and channels, the one before
        // it with the first part's (a decoder may report a change one packet late).
        for (int j = 1; m.stream_has(i, "part" + std::to_string(j) + ".packet"); ++j) {
            // Numbering starts at 1 because the stream's own rate and channels describe the first
            // part. The loop ends at the first number without a packet field, so the numbers must
            // have no gaps.
            const std::string pk = "part" + std::to_string(j) + ".";
            const auto at = static_cast<std::size_t>(m.stream_num(i, pk + "packet"));
            ASSERT_LT(at, r.pts.size());
            if (m.stream_has(i, pk + "pts")) {
                EXPECT_EQ(r.pts[at], m.stream_num(i, pk + "pts"));
            }
            if (m.stream_has(i, pk + "byte")) {
                EXPECT_EQ(r.pos[at], m.stream_num(i, pk + "byte"));
            }
            // With a change at packet 40, packet 41 must show the new figures and packet 39 the
            // stream's first ones. Packet 40 is left out here; only its timestamp and byte
            // position are compared. A change needs a packet on both sides.
            EXPECT_EQ(r.frame_rate[at + 1], m.stream_num(i, pk + "rate"));
            EXPECT_EQ(r.frame_channels[at + 1], m.stream_num(i, pk + "channels"));
            EXPECT_EQ(r.frame_rate[at - 1], m.stream_num(i, "rate"));
            EXPECT_EQ(r.frame_channels[at - 1], m.stream_num(i, "channels"));
        }
    }
    // Without a default stream in the manifest the flags are not compared. With one, the streams
    // not marked as default must lack the flag.
    bool explicit_default = false;
    for (int i = 0; i < f.streams; ++i) explicit_default |= m.stream_num(i, "default") == 1;
    if (explicit_default) {
        for (int i = 0; i < f.streams; ++i) {
            EXPECT_EQ((f.s[static_cast<std::size_t>(i)].disposition & AV_DISPOSITION_DEFAULT) != 0,
                      m.stream_num(i, "default") == 1)
                << "stream " << i;
        }
    }
    for (const auto& [key, value] : m.fields()) {
        if (key.rfind("tag.", 0) == 0) {
            EXPECT_EQ(value_of(f.tags, key.substr(4)), value) << key;
        }
    }
    ASSERT_EQ(static_cast<int64_t>(f.chapters.size()), m.num("chapters"));
    for (std::size_t k = 0; k < f.chapters.size(); ++k) {
        const std::string want = m.str("chapter" + std::to_string(k));
        // A chapter is written as start:end in seconds. atof stops at the colon, so "0.5:1.25"
        // gives 0.5 from the whole string and 1.25 from what follows the colon.
        const double start = std::atof(want.c_str()), end = std::atof(want.substr(want.find(':') + 1).c_str());
        EXPECT_NEAR(f.chapters[k].first, start, 1e-3) << k;
        EXPECT_NEAR(f.chapters[k].second, end, 1e-3) << k;
        EXPECT_EQ(f.chapter_titles[k], m.str("chapter" + std::to_string(k) + ".title"));
    }
    if (m.has("jump.packet")) {
        const StreamRead& r = f.s[static_cast<std::size_t>(m.num("jump.stream"))];
        const auto k = static_cast<std::size_t>(m.num("jump.packet"));
        ASSERT_LT(k, r.pts.size());
        EXPECT_EQ(r.pts[k], m.num("jump.pts"));
        // The step into packet k must be at least the jump's length and the step before it under
        // 0.1 s, which places the jump at k and not earlier. Timestamps 900, 950 and 5000 at
        // 1/1000 give steps of 0.05 and 4.05 s, enough for a jump of 4. Looking back twice needs k
        // to be 2 or more.
        EXPECT_GE((r.pts[k] - r.pts[k - 1]) * av_q2d(r.tb), m.real("jump.seconds"));
        EXPECT_LT((r.pts[k - 1] - r.pts[k - 2]) * av_q2d(r.tb), 0.1);
    }
    if (m.has("damage.from")) {
        const StreamRead& r = f.s[static_cast<std::size_t>(m.num("damage.stream"))];
        const auto from = static_cast<std::size_t>(m.num("damage.from"));
        int64_t failed = 0;
        for (std::size_t k = 0; k < r.failed.size(); ++k) {
            // Damage runs from the first damaged packet to the end. With 42 packets and from at
            // 30, packets 0 to 29 must decode and 30 to 41 must fail, which makes a count of 12.
            EXPECT_EQ(r.failed[k], k >= from) << "packet " << k;
            failed += r.failed[k];
        }
        EXPECT_EQ(failed, m.num("damage.count"));
    }
    if (m.has("split.byte")) {
        // The second segment's stream appears only there.
        const StreamRead& late = f.s.back();
        ASSERT_FALSE(late.pos.empty());
        // Streams are appended as they are found, so the last entry is the latest. Its first
        // packet must lie at or after the split, and the first stream's before it.
        EXPECT_GE(late.pos.front(), m.num("split.byte"));
        EXPECT_LT(f.s.front().pos.front(), m.num("split.byte"));
    }
    if (m.has("cut.frame")) {
        const StreamRead& r = f.s.front();
        const auto cut = static_cast<std::size_t>(m.num("cut.frame"));
        ASSERT_LT(cut, r.luma.size());
        // cut is used as a packet index here and as a picture index into luma, so each packet has
        // to give one picture, in the same order.
        EXPECT_EQ(r.pts[cut], m.num("cut.pts"));
        // Mean luma must change by more than 40 at the cut and by less than 10 elsewhere: means of
        // 60, 62 and 120 with the cut at 2 pass, with differences of 2 and 58.
        for (std::size_t k = 1; k < r.luma.size(); ++k) {
            if (k == cut) {
                EXPECT_GT(std::fabs(r.luma[k] - r.luma[k - 1]), 40.0);
            } else {
                EXPECT_LT(std::fabs(r.luma[k] - r.luma[k - 1]), 10.0) << "frame " << k;
            }
        }
    }
}

TEST(MakeTestMediaFamilies, ManifestFiguresAreWhatTheFileHolds) {
    av_log_set_level(AV_LOG_QUIET);  // damaged and bad files are meant to make the libraries complain
    int row = 0;
    for (const FamilyCase& c : family_cases) {
        SCOPED_TRACE(c.family);
        auto made = th::make_test_media(c.family, "mtmf_" + std::to_string(row++) + c.family, c.args);
        // This ends the whole test and not just the row, because made is dereferenced next. A
        // mismatch inside check_against_file lets the later rows run.
        ASSERT_TRUE(made);
        EXPECT_EQ(made->manifest.str("family"), c.family);
        check_against_file(c, made->manifest, read_media(made->path, made->manifest));
    }
}

// Makes each row twice under different names and compares the whole files, so a random identifier
// or the output name written into a file would show up as a difference.
TEST(MakeTestMediaFamilies, SameArgumentsGiveSameBytes) {
    int row = 0;
    for (const FamilyCase& c : family_cases) {
        SCOPED_TRACE(c.family);
        const std::string name = std::to_string(row++) + c.family;
        auto a = th::make_test_media(c.family, "mtmf_a_" + name, c.args);
        auto b = th::make_test_media(c.family, "mtmf_b_" + name, c.args);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(th::read_file(a->path), th::read_file(b->path));
    }
}

}  // namespace
