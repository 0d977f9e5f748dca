// make_test_media: writes the test media the pipeline's tests read, with
// known content, and prints a manifest line that says what each file holds.
//
//   make_test_media [FAMILY] [OPTION]... OUT
//   make_test_media --list
//
// FAMILY picks a row of the family table below (its container, streams and
// events); the options then change that row's defaults. Without a FAMILY the
// call makes the "asf" family (WMA in ASF), so the older calls keep working.
// Everything is written in bit-exact mode with single-threaded encoders and
// fixed seeds: the same arguments always give the same bytes.
//
// Options (each family uses the ones that apply to its streams):
//   --format MUXER          container
//   --codec NAME            encoder of the first stream (the family says which)
//   --rate N --channels N   audio: rate and channels of every audio stream
//   --parts R:C,R:C...      audio: equal consecutive parts with their own rate
//                           and channels (a mid-stream parameter change)
//   --duration S            length in seconds (video: frames = S * fps)
//   --bitrate N             audio bit rate
//   --signal sine:F:A | noise:SEED:A | silence   one per channel; the last repeats
//   --streams N             number of audio streams (copies of the first)
//   --audio CODEC           adds an audio stream (video families)
//   --size WxH --fps N --frames N --gop N
//   --pts T,T,...           video timestamps in frame units (1/fps); sets --frames
//   --scene-cut N           the picture changes completely at frame N
//   --cover                 adds an attached picture (PNG)
//   --cue START:END:TEXT    subtitle cue (seconds); the first replaces the defaults
//   --attach-name NAME | --no-attach-name | --attach-bytes N
//                           attachment (1000 bytes, byte i = 7i+3 mod 256); no
//                           name is an empty one: matroska writes none without
//   --chapter S[:TITLE]     the first replaces the family's chapters
//   --tag K=V               container tag;  --stream-tag N:K=V  stream tag
//   --default N             stream N is the default of its type, the others not
//   --jump K:S[:N]          from packet K of stream N (0) on, timestamps +S seconds
//   --damage K[:N]          from packet K of stream N (0) on, packets cut to half
//   --no-packets            header and trailer only
//   --late S                MPEG-TS: a second program with a second stream starts at S
//   --bytes N --seed N      bad inputs: size and seed
//   --truncate BYTES        cut the finished file to BYTES bytes
//
// Manifest: one line on standard output per file, space-separated KEY=VALUE
// fields; values have '%', ' ', '\n' and '\r' percent-encoded. File fields:
// file, family, format, bytes, streams, duration (seconds), start, chapters,
// chapterI (START:END seconds), chapterI.title, tag.KEY, plus the events the family has:
// jump.stream/packet/pts/seconds, damage.stream/from/count, cut.frame/pts,
// split.time/byte, truncated. Stream fields are sI.KEY: type, codec, tb,
// packets, keys, first_pts, last_pts (in tb), start, end (seconds), and by kind
// rate, channels, samples, partJ.packet/pts/byte/rate/channels; width, height,
// frames, gop, pts (every packet's, for chosen timestamps); cues; filename, bytes;
// default, attached_pic, program.
//
// Timestamps are the file's, in its time base: encoders that prime (AAC, MP2,
// WMA) start before zero, and where the container cannot store that, every
// stream is moved by the same time (to its nearest tick) so that the earliest
// packet starts at 0 (MP4 keeps the negative start). Raw formats (MP2, s16le,
// MJPEG) store no timestamps: their streams have no tb, first_pts, last_pts or
// partJ.pts (the parts give partJ.byte instead); a cover picture has none
// either. Raw PCM is re-chunked by any reader: compare samples, not packets.
//
// Exit status: 0 written, 2 bad usage, 1 any library or file error.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/compat.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// ---------------------------------------------------------------- the plan

enum class SignalKind { Sine, Noise, Silence };

// What one channel plays. The kind decides which field counts: sample() reads freq for a sine, the
// generator built from seed for noise, and neither for silence.
struct Signal {
    SignalKind kind = SignalKind::Sine;
    double freq = 440.0;  // sine
    uint32_t seed = 1;    // noise
    // Peak as a fraction of full scale; parse_signal() keeps it within 0 to 1. An amplitude of 0.5
    // peaks near 16384 in 16-bit samples.
    double amp = 0.5;
};

// A stretch of an audio stream with constant parameters. AudioSource opens a new encoder for each
// part, since an open encoder keeps its rate and channel count.
struct AudioPart {
    int rate = 44100;
    int channels = 2;
};

struct Cue {
    double start = 0, end = 0;
    std::string text;
};

// Cover is encoded like video and reported as "video", but it is a kind of its own so that --size,
// --fps and the frame count taken from the duration, which look for Video, leave the picture
// alone.
enum class Kind { Audio, Video, Cover, Subtitle, Attachment };

// Everything needed to make one stream; the fields of other kinds keep their defaults and are not
// read. The sources hold references to these objects, so the vector that owns them must not grow,
// shrink or be reordered once make_source() has run.
struct StreamPlan {
    Kind kind = Kind::Audio;
    std::string codec;
    // Must hold at least one part: AudioSource opens part 0 unconditionally and describe() reports
    // it as the stream's rate and channels.
    std::vector<AudioPart> parts{AudioPart{}};  // audio: equal shares of the duration
    // Once parse_args() is done there is an entry for each channel of the widest part. sample()
    // indexes this by channel without a check.
    std::vector<Signal> signals;                // audio: per channel
    int64_t bitrate = 128000;
    int width = 64, height = 48;
    int fps = 10;
    int frames = 0;            // video: 0 means duration * fps
    int gop = 0;               // video: 0 leaves the encoder's default
    std::vector<int64_t> pts;  // video: explicit timestamps in 1/fps
    int scene_cut = -1;
    std::vector<Cue> cues;
    std::string attach_name = "data.bin";
    bool attach_has_name = true;
    int attach_bytes = 1000;
    // write_media() adds this to the packets' timestamps, and make_source() takes it off the audio
    // length, so a late audio stream still ends at the plan's duration.
    double start = 0;  // seconds: the stream's first timestamp
    int program = 0;   // MPEG-TS program id (0: the muxer's single program)
    bool is_default = false;
    std::vector<std::pair<std::string, std::string>> tags;
};

enum class Bad { None, Empty, Random, Text };

struct Chapter {
    double start = 0;
    std::string title;
};

// The whole job. A family preset fills it, the options change it, parse_args() completes the
// derived fields, and from make() on it is read as const.
struct Plan {
    std::string family;
    std::string format;
    double duration = 1.0;
    std::vector<StreamPlan> streams;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<Chapter> chapters;
    // Both jump_from and damage_from are zero-based packet numbers within their stream. Packet 0
    // is a valid choice, so -1 stands for "no such event" and the tests are ">= 0".
    int jump_stream = 0, jump_from = -1;
    double jump_seconds = 0;
    int damage_stream = 0, damage_from = -1;
    bool no_packets = false;
    double split = 0;  // > 0: a second muxing session starts here, holding the streams that start there
    Bad bad = Bad::None;
    int64_t bad_bytes = 4096;
    uint32_t seed = 1;
    int64_t truncate_at = -1;
    std::string out;
};

// A small deterministic generator (xorshift32), independent of the C library.
struct Noise {
    uint32_t state;
    // Xorshift maps a zero state to zero for ever, so a seed of 0 is replaced by a fixed nonzero
    // state.
    explicit Noise(uint32_t seed) : state(seed ? seed : 0x9e3779b9u) {}
    // A nonzero state stays nonzero through these three steps. The shift triple is the usual
    // full-period one for 32 bits; changing it changes all noise signals and random files for a
    // given seed.
    uint32_t next_u32() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Spreads the 32-bit value over -1 to 1: state 0x40000000 gives -0.5 and 0x80000000 gives 0.
    // The narrowing to float can round the very largest states up to exactly 1.
    float next() { return static_cast<float>(static_cast<double>(next_u32()) / 4294967296.0 * 2.0 - 1.0); }
};

// ---------------------------------------------------------------- families

StreamPlan audio(const char* codec) {
    StreamPlan s;
    s.codec = codec;
    return s;
}

StreamPlan video(const char* codec) {
    StreamPlan s;
    s.kind = Kind::Video;
    s.codec = codec;
    return s;
}

StreamPlan subtitles() {
    StreamPlan s;
    s.kind = Kind::Subtitle;
    s.codec = "subrip";
    s.cues = {{0.5, 1.5, "first cue"}, {2.0, 3.0, "second cue"}, {3.5, 4.5, "third cue"}};
    return s;
}

StreamPlan attachment() {
    StreamPlan s;
    s.kind = Kind::Attachment;
    s.codec = "bin_data";
    return s;
}

StreamPlan cover() {
    StreamPlan s;
    s.kind = Kind::Cover;
    s.codec = "png";
    // One picture whatever the duration: parse_args() computes frames from the duration for
    // Kind::Video, not for covers.
    s.frames = 1;
    return s;
}

void asf(Plan& p) {
    p.format = "asf";
    p.streams = {audio("wmav2")};
}
void asf_multi(Plan& p) {
    p.format = "asf";
    p.streams = {audio("wmav2"), audio("wmav2")};
}
void asf_empty(Plan& p) {
    asf(p);
    // write_media() starts with every stream marked as ended, so the header is followed directly
    // by the trailer.
    p.no_packets = true;
}
void asf_damaged(Plan& p) {
    asf(p);
    p.duration = 2;
    p.damage_from = 10;
}
void asf_jump(Plan& p) {
    asf(p);
    p.duration = 2;
    p.jump_from = 20;
    p.jump_seconds = 5;
}
void ts_jump(Plan& p) {
    p.format = "mpegts";
    p.streams = {audio("mp2")};
    p.duration = 2;
    // An MP2 frame holds 1152 samples, so at 44100 Hz packet 20 begins about 0.52 s into the 2 s.
    // That leaves packets on both sides of the jump.
    p.jump_from = 20;
    p.jump_seconds = 5;
}
void ts_programs(Plan& p) {
    p.format = "mpegts";
    p.duration = 4;
    // The first muxing session holds stream a alone, the second holds both. With these numbers b
    // runs from 2 s to 4 s, because its encoded length is the duration less its start.
    p.split = 2;
    StreamPlan a = audio("mp2"), b = audio("mp2");
    a.program = 1;
    b.program = 2;
    b.start = p.split;
    b.parts = {{48000, 1}};
    p.streams = {a, b};
}
void wav(Plan& p) {
    p.format = "wav";
    StreamPlan a = audio("pcm_s16le");
    a.parts = {{48000, 2}};
    p.streams = {a};
}
void pcm(Plan& p) {
    wav(p);
    p.format = "s16le";
}
void mp2_mono(Plan& p) {
    p.format = "mp2";
    p.duration = 2;
    StreamPlan a = audio("mp2");
    // Two parts share the 2 s equally: one second of stereo, then one of mono, at the same rate.
    a.parts = {{44100, 2}, {44100, 1}};
    p.streams = {a};
}
void mkv_rate(Plan& p) {
    p.format = "matroska";
    p.duration = 2;
    StreamPlan a = audio("mp2");
    // The parts have no common sample clock, so the source's time base becomes 1/7056000, the
    // least common multiple of the two rates.
    a.parts = {{44100, 2}, {48000, 2}};
    p.streams = {a};
}
void m4a(Plan& p) {
    p.format = "mp4";
    p.streams = {audio("aac")};
}
void video_cfr(Plan& p) {
    p.format = "nut";
    p.streams = {video("ffv1")};
}
void video_irregular(Plan& p) {
    video_cfr(p);
    // Ten frames, taken from this list and not from the duration. At 10 frames per second the
    // steps vary from 0.1 s to 0.4 s and the last frame is at 1.7 s.
    p.streams[0].pts = {0, 1, 3, 4, 7, 8, 9, 12, 13, 17};
}
void video_dup(Plan& p) {
    video_cfr(p);
    p.format = "matroska";
    // Frames 3 and 4 both carry timestamp 3, which is 0.3 s at the default 10 frames per second.
    p.streams[0].pts = {0, 1, 2, 3, 3, 4, 5, 6};
}
void mpeg4_chapters(Plan& p) {
    p.format = "matroska";
    p.duration = 30;
    p.streams = {video("mpeg4"), audio("mp2")};
    p.chapters = {{10, "middle"}, {20, "end"}};
}
void mpeg4_gop(Plan& p) {
    p.format = "nut";
    p.duration = 4;
    StreamPlan v = video("mpeg4");
    // 4 s at 10 frames per second is 40 frames, so the regular key frames fall on 0, 12, 24 and
    // 36.
    v.gop = 12;
    p.streams = {v};
}
void scene_cut(Plan& p) {
    p.format = "nut";
    p.duration = 5;
    StreamPlan v = video("ffv1");
    // Halfway through the 50 frames that 5 s at 10 frames per second gives, that is at 2.5 s.
    v.scene_cut = 25;
    p.streams = {v};
}
void mjpeg(Plan& p) {
    p.format = "mjpeg";
    p.streams = {video("mjpeg")};
}
void mp4_cover(Plan& p) {
    p.format = "mp4";
    p.streams = {audio("aac"), cover()};
}
void srt(Plan& p) {
    p.format = "srt";
    p.duration = 5;
    p.streams = {subtitles()};
}
void mkv_subs(Plan& p) {
    p.format = "matroska";
    p.duration = 5;
    p.streams = {video("ffv1"), subtitles()};
}
void mkv_attach(Plan& p) {
    p.format = "matroska";
    p.streams = {audio("mp2"), attachment()};
}
void metadata(Plan& p) {
    p.format = "matroska";
    p.duration = 2;
    StreamPlan a = audio("mp2"), b = audio("mp2");
    a.tags = {{"title", "main"}, {"language", "eng"}};
    b.tags = {{"title", "commentary"}, {"language", "fre"}};
    // One explicit default makes open_session() ask the muxer to pass the flags through, so the
    // first stream is written as not default.
    b.is_default = true;
    p.streams = {a, b};
    p.tags = {{"title", "metadata sample"}, {"encoded_by", "make_test_media"}, {"comment", "two audio streams"}};
    p.chapters = {{0, "part one"}, {1, "part two"}};
}
// The three bad families leave the stream list empty. Options that need a stream must therefore
// cope with finding none, and make() goes to write_bad() instead of the muxer.
void bad_empty(Plan& p) { p.bad = Bad::Empty; }
void bad_random(Plan& p) { p.bad = Bad::Random; }
void bad_text(Plan& p) { p.bad = Bad::Text; }

// One row of the family table. The preset is handed a freshly constructed Plan and sets what
// differs from the defaults.
struct Family {
    const char* name;
    const char* summary;
    void (*preset)(Plan&);
    // The span points into the constexpr arrays below, which live as long as the program.
    std::span<const char* const> codecs;  // what --codec may name for the first stream; empty: no --codec
};

constexpr const char* wma_codecs[] = {"wmav1", "wmav2"};
constexpr const char* mp2_codecs[] = {"mp2", "mp2fixed"};
constexpr const char* pcm_codecs[] = {"pcm_s16le"};
constexpr const char* aac_codecs[] = {"aac"};
constexpr const char* lossless_codecs[] = {"ffv1", "rawvideo"};
constexpr const char* cut_codecs[] = {"ffv1", "rawvideo", "mpeg4"};
constexpr const char* mpeg4_codecs[] = {"mpeg4"};
constexpr const char* mjpeg_codecs[] = {"mjpeg"};

// The "asf" row must stay first: parse_args() falls back to families[0] when the first argument
// names no family. The name "ts-programs" is also compared literally by --late.
constexpr Family families[] = {
    {.name = "asf", .summary = "WMA audio in ASF", .preset = asf, .codecs = wma_codecs},
    {.name = "asf-multi",
     .summary = "several WMA streams in one ASF (--streams)",
     .preset = asf_multi,
     .codecs = wma_codecs},
    {.name = "asf-empty",
     .summary = "ASF with a complete header and no packets",
     .preset = asf_empty,
     .codecs = wma_codecs},
    {.name = "asf-damaged",
     .summary = "ASF whose packets from K on are cut to half (--damage)",
     .preset = asf_damaged,
     .codecs = wma_codecs},
    {.name = "asf-jump", .summary = "ASF with a timestamp jump (--jump)", .preset = asf_jump, .codecs = wma_codecs},
    {.name = "ts-jump",
     .summary = "MPEG-TS with MP2 audio and a timestamp jump (--jump)",
     .preset = ts_jump,
     .codecs = mp2_codecs},
    {.name = "ts-programs",
     .summary = "MPEG-TS of two segments; a second program and stream start at --late",
     .preset = ts_programs,
     .codecs = mp2_codecs},
    {.name = "wav", .summary = "PCM s16 WAV, 48 kHz (--channels 6)", .preset = wav, .codecs = pcm_codecs},
    {.name = "pcm", .summary = "raw s16le PCM", .preset = pcm, .codecs = pcm_codecs},
    {.name = "mp2-mono",
     .summary = "MP2 elementary stream: a stereo part, then a mono part",
     .preset = mp2_mono,
     .codecs = mp2_codecs},
    {.name = "mkv-rate",
     .summary = "matroska MP2 whose rate changes midway (44100 -> 48000)",
     .preset = mkv_rate,
     .codecs = mp2_codecs},
    {.name = "m4a", .summary = "MP4 with AAC audio (--format ipod for M4A)", .preset = m4a, .codecs = aac_codecs},
    {.name = "video",
     .summary = "ffv1 in NUT at a constant rate (--pts, --format matroska, --codec rawvideo)",
     .preset = video_cfr,
     .codecs = lossless_codecs},
    {.name = "video-irregular",
     .summary = "ffv1 in NUT with irregular timestamps",
     .preset = video_irregular,
     .codecs = lossless_codecs},
    {.name = "video-dup",
     .summary = "ffv1 in matroska with two packets of equal timestamps",
     .preset = video_dup,
     .codecs = lossless_codecs},
    {.name = "mpeg4-chapters",
     .summary = "mpeg4 video with MP2 audio in matroska, chapters at 10 s and 20 s",
     .preset = mpeg4_chapters,
     .codecs = mpeg4_codecs},
    {.name = "mpeg4-gop",
     .summary = "mpeg4 in NUT with a key frame every 12 frames (--gop)",
     .preset = mpeg4_gop,
     .codecs = mpeg4_codecs},
    {.name = "scene-cut",
     .summary = "ffv1 in NUT whose picture changes completely at frame 25 (--scene-cut)",
     .preset = scene_cut,
     .codecs = cut_codecs},
    {.name = "mjpeg", .summary = "raw MJPEG (no timestamps)", .preset = mjpeg, .codecs = mjpeg_codecs},
    {.name = "mp4-cover",
     .summary = "MP4 with AAC audio and an attached picture",
     .preset = mp4_cover,
     .codecs = aac_codecs},
    {.name = "srt", .summary = "SubRip subtitles (--cue)", .preset = srt, .codecs = {}},
    {.name = "mkv-subs",
     .summary = "matroska with ffv1 video and SubRip subtitles",
     .preset = mkv_subs,
     .codecs = lossless_codecs},
    {.name = "mkv-attach",
     .summary = "matroska with a 1000-byte attachment (--attach-name, --no-attach-name)",
     .preset = mkv_attach,
     .codecs = mp2_codecs},
    {.name = "metadata",
     .summary = "matroska with tags, two audio streams (the second default), chapters",
     .preset = metadata,
     .codecs = mp2_codecs},
    {.name = "empty", .summary = "an empty file", .preset = bad_empty, .codecs = {}},
    {.name = "random", .summary = "random bytes (--bytes, --seed)", .preset = bad_random, .codecs = {}},
    {.name = "text", .summary = "a text file", .preset = bad_text, .codecs = {}},
};

// An exact match gives a pointer into the static table. Null tells parse_args() that the argument
// is an option or the output file, so an output file with the bare name of a family is read as
// that family.
const Family* find_family(std::string_view name) {
    for (const Family& f : families)
        if (name == f.name)
            return &f;
    return nullptr;
}

// ---------------------------------------------------------------- the grammar

int usage(const std::string& why) {
    std::fprintf(stderr, "make_test_media: %s\n", why.c_str());
    std::fprintf(stderr, "usage: make_test_media [FAMILY] [OPTION]... OUT   (make_test_media --list: the families)\n");
    return 2;
}

// The whole string must be a finite number: "1.5s" fails because parsing stops at the "s", an
// empty string because nothing was read, and "inf" or "nan" by the last test. out is written even
// on failure, so callers must look at the result.
bool parse_double(const char* s, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s, &end);
    return errno == 0 && end != s && *end == '\0' && std::isfinite(out);
}

// Decimal only: "0x10" stops at the "x" and fails. A value outside 64 bits fails through errno,
// which is why errno is cleared first. As in parse_double(), out is written even on failure.
bool parse_int64(const char* s, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    out = v;
    return errno == 0 && end != s && *end == '\0';
}

// Both limits are inclusive. out is left untouched on failure, which lets callers pass plan fields
// directly.
bool parse_int(const std::string& s, int lo, int hi, int& out) {
    int64_t v = 0;
    if (!parse_int64(s.c_str(), v) || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Gives at least one field, even for an empty string, and keeps empty ones: "a," gives "a" and "".
std::vector<std::string> split(const std::string& s, char sep, std::size_t max_fields = 0) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = s.find(sep, from);
        // When max_fields is set, the last field takes the rest of the string with its separators.
        // With ':' and 3, "1:2:a:b" gives "1", "2" and "a:b", so cue texts and titles may contain
        // colons.
        if (at == std::string::npos || (max_fields && out.size() + 1 == max_fields)) {
            out.push_back(s.substr(from));
            return out;
        }
        out.push_back(s.substr(from, at - from));
        from = at + 1;
    }
}

// Accepts "silence" or three fields such as "sine:440:0.5" and "noise:7:0.25". The amplitude is
// the last field of both long forms, so it is checked before the kind is known.
bool parse_signal(const std::string& text, Signal& sig) {
    if (text == "silence") {
        sig.kind = SignalKind::Silence;
        sig.amp = 0;
        return true;
    }
    std::vector<std::string> f = split(text, ':');
    if (f.size() != 3 || !parse_double(f[2].c_str(), sig.amp) || sig.amp < 0 || sig.amp > 1)
        return false;
    if (f[0] == "sine") {
        sig.kind = SignalKind::Sine;
        return parse_double(f[1].c_str(), sig.freq) && sig.freq >= 0;
    }
    if (f[0] == "noise") {
        int64_t seed;
        sig.kind = SignalKind::Noise;
        // Parsed as 64 bits and then limited, so that seeds up to 4294967295 pass and larger ones
        // are refused instead of wrapping.
        if (!parse_int64(f[1].c_str(), seed) || seed < 0 || seed > UINT32_MAX)
            return false;
        sig.seed = static_cast<uint32_t>(seed);
        return true;
    }
    return false;
}

std::string codec_list(std::span<const char* const> codecs) {
    std::string s;
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        // The last separator reads " or ": "wmav1 or wmav2" for two names, "ffv1, rawvideo or
        // mpeg4" for three.
        if (i)
            s += i + 1 == codecs.size() ? " or " : ", ";
        s += codecs[i];
    }
    return s;
}

// The pointer goes into p.streams and is invalid after a push_back there, so each option looks its
// stream up afresh. Null means that the plan has no stream of this kind.
StreamPlan* first_of(Plan& p, Kind kind) {
    for (StreamPlan& s : p.streams)
        if (s.kind == kind)
            return &s;
    return nullptr;
}

// The options given on the command line, kept apart from the plan so that
// --streams copies the first audio stream after its other options applied.
struct Extra {
    int streams = 0;
    // The first --cue or --chapter clears what the preset put there, and later ones append; these
    // flags tell the two cases apart. frames_given keeps the duration from overriding an explicit
    // --frames.
    bool cues_given = false, chapters_given = false, frames_given = false;
    std::vector<Signal> signals;
};

// Fills the plan in three steps: the family's preset, then the options in command-line order, then
// the fields that depend on the final set of streams. Returns 0, or the status 2 that usage()
// gives. Checks that depend on the number of streams wait for the last step where --streams may
// still change it.
int parse_args(int argc, char** argv, Plan& p) {
    int i = 1;
    const Family* fam = argc > 1 ? find_family(argv[1]) : nullptr;
    if (fam)
        ++i;
    else
        fam = &families[0];
    p.family = fam->name;
    fam->preset(p);
    Extra x;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument, whatever it looks like, and moves i past it. At the end of the
        // line it returns false and v stays empty, which options that split their value rely on:
        // they end up with too few fields.
        auto value = [&](std::string& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        int64_t n = 0;
        int k = 0;
        // Looked up again for each argument, because an earlier option may have added a stream and
        // moved the vector's storage.
        StreamPlan* first = p.streams.empty() ? nullptr : &p.streams[0];
        auto audio_streams = [&](auto&& fn) {
            for (StreamPlan& s : p.streams)
                if (s.kind == Kind::Audio)
                    fn(s);
        };
        if (a == "--format") {
            if (!value(v) || v.empty())
                return usage("--format needs a value");
            p.format = v;
        } else if (a == "--codec") {
            if (!value(v))
                return usage("--codec needs a value");
            // Families without streams have no codec list either, so this test also keeps the null
            // "first" from being used below.
            if (fam->codecs.empty())
                return usage(std::string("the ") + fam->name + " family takes no --codec");
            if (std::find_if(fam->codecs.begin(), fam->codecs.end(), [&](const char* c) { return v == c; }) ==
                fam->codecs.end())
                return usage("codec must be " + codec_list(fam->codecs));
            first->codec = v;
        } else if (a == "--rate") {
            if (!value(v) || !parse_int(v, 1, 192000, k))
                return usage("bad --rate");
            // Acts on the audio streams planned so far and on all their parts. Options apply in
            // order, so a later --parts replaces these values.
            audio_streams([&](StreamPlan& s) {
                for (AudioPart& part : s.parts) part.rate = k;
            });
        } else if (a == "--channels") {
            if (!value(v) || !parse_int(v, 1, 8, k))
                return usage("bad --channels");
            audio_streams([&](StreamPlan& s) {
                for (AudioPart& part : s.parts) part.channels = k;
            });
        } else if (a == "--parts") {
            std::vector<AudioPart> parts;
            if (!value(v))
                return usage("bad --parts");
            for (const std::string& f : split(v, ',')) {
                std::vector<std::string> rc = split(f, ':');
                AudioPart part;
                if (rc.size() != 2 || !parse_int(rc[0], 1, 192000, part.rate) || !parse_int(rc[1], 1, 8, part.channels))
                    return usage("bad --parts");
                parts.push_back(part);
            }
            StreamPlan* s = first_of(p, Kind::Audio);
            if (!s)
                return usage("--parts needs an audio stream");
            // Given to the first audio stream alone; --streams copies it to the others after the
            // loop.
            s->parts = parts;
        } else if (a == "--duration") {
            if (!value(v) || !parse_double(v.c_str(), p.duration) || p.duration < 0 || p.duration > 36000)
                return usage("bad --duration");
        } else if (a == "--bitrate") {
            if (!value(v) || !parse_int64(v.c_str(), n) || n < 1000)
                return usage("bad --bitrate");
            audio_streams([&](StreamPlan& s) { s.bitrate = n; });
        } else if (a == "--signal") {
            Signal s;
            if (!value(v) || !parse_signal(v, s))
                return usage("bad --signal");
            // Kept aside until all options are read: how many signals a stream needs depends on
            // its final channel count.
            x.signals.push_back(s);
        } else if (a == "--streams") {
            if (!value(v) || !parse_int(v, 1, 8, x.streams) || !first_of(p, Kind::Audio))
                return usage("bad --streams");
        } else if (a == "--audio") {
            if (!value(v) || v.empty())
                return usage("bad --audio");
            p.streams.push_back(audio(v.c_str()));
        } else if (a == "--size") {
            std::vector<std::string> wh;
            if (value(v))
                wh = split(v, 'x');
            StreamPlan* s = first_of(p, Kind::Video);
            int w = 0, h = 0;
            // Width and height must be even because the 4:2:0 chroma planes have half of each, and
            // paint() fills exactly w/2 by h/2 there. A missing value leaves wh empty and fails
            // here too.
            if (!s || wh.size() != 2 || !parse_int(wh[0], 16, 4096, w) || !parse_int(wh[1], 16, 4096, h) || w % 2 ||
                h % 2)
                return usage("bad --size");
            s->width = w;
            s->height = h;
        } else if (a == "--fps") {
            StreamPlan* s = first_of(p, Kind::Video);
            if (!value(v) || !s || !parse_int(v, 1, 120, s->fps))
                return usage("bad --fps");
        } else if (a == "--frames") {
            StreamPlan* s = first_of(p, Kind::Video);
            if (!value(v) || !s || !parse_int(v, 1, 100000, s->frames))
                return usage("bad --frames");
            x.frames_given = true;
        } else if (a == "--gop") {
            StreamPlan* s = first_of(p, Kind::Video);
            if (!value(v) || !s || !parse_int(v, 1, 1000, s->gop))
                return usage("bad --gop");
        } else if (a == "--pts") {
            StreamPlan* s = first_of(p, Kind::Video);
            if (!value(v) || !s)
                return usage("bad --pts");
            s->pts.clear();
            for (const std::string& f : split(v, ',')) {
                // Equal neighbours pass, as in "3,3", since duplicate timestamps are a case the
                // tests want; "4,3" is refused.
                if (!parse_int64(f.c_str(), n) || n < 0 || n > (int64_t{1} << 40) ||
                    (!s->pts.empty() && n < s->pts.back()))
                    return usage("bad --pts (non-negative, not decreasing)");
                s->pts.push_back(n);
            }
        } else if (a == "--scene-cut") {
            StreamPlan* s = first_of(p, Kind::Video);
            if (!value(v) || !s || !parse_int(v, 1, 100000, s->scene_cut))
                return usage("bad --scene-cut");
        } else if (a == "--cover") {
            if (!first_of(p, Kind::Cover))
                p.streams.push_back(cover());
        } else if (a == "--cue") {
            std::vector<std::string> f;
            // The limit of three fields leaves any further colons in the cue's text.
            if (value(v))
                f = split(v, ':', 3);
            Cue c;
            if (f.size() != 3 || !parse_double(f[0].c_str(), c.start) || !parse_double(f[1].c_str(), c.end) ||
                c.start < 0 || c.end < c.start || f[2].empty())
                return usage("bad --cue (START:END:TEXT)");
            c.text = f[2];
            StreamPlan* s = first_of(p, Kind::Subtitle);
            // A family without subtitles gets such a stream on the first --cue. Its stock cues are
            // dropped a few lines below, as cues_given is still false then.
            if (!s) {
                p.streams.push_back(subtitles());
                s = &p.streams.back();
            }
            if (!x.cues_given)
                s->cues.clear();
            x.cues_given = true;
            s->cues.push_back(c);
        } else if (a == "--attach-name" || a == "--no-attach-name" || a == "--attach-bytes") {
            // Any of the three attachment options adds the stream if the family has none. Of the
            // two name options, the last one given wins.
            StreamPlan* s = first_of(p, Kind::Attachment);
            if (!s) {
                p.streams.push_back(attachment());
                s = &p.streams.back();
            }
            if (a == "--no-attach-name") {
                s->attach_has_name = false;
            } else if (a == "--attach-name") {
                if (!value(v))
                    return usage("bad --attach-name");
                s->attach_name = v;
                s->attach_has_name = true;
            } else if (!value(v) || !parse_int(v, 1, 1 << 24, s->attach_bytes)) {
                return usage("bad --attach-bytes");
            }
        } else if (a == "--chapter") {
            std::vector<std::string> f;
            if (value(v))
                f = split(v, ':', 2);
            Chapter c;
            if (f.empty() || !parse_double(f[0].c_str(), c.start) || c.start < 0)
                return usage("bad --chapter (SECONDS[:TITLE])");
            c.title = f.size() > 1 ? f[1] : "chapter " + std::to_string(p.chapters.size() + 1);
            // The preset's chapters go before the order check, so the first given chapter is not
            // compared with them.
            if (!x.chapters_given)
                p.chapters.clear();
            x.chapters_given = true;
            // Starts must strictly increase, because a chapter ends where the next one starts; two
            // equal starts would make an empty chapter.
            if (!p.chapters.empty() && c.start <= p.chapters.back().start)
                return usage("bad --chapter (starts must increase)");
            p.chapters.push_back(c);
        } else if (a == "--tag" || a == "--stream-tag") {
            std::vector<std::string> f;
            int idx = -1;
            // The value is read here for both options. A missing one leaves v empty, which the
            // search for '=' below then refuses.
            if (value(v) && a == "--stream-tag") {
                f = split(v, ':', 2);
                if (f.size() != 2 || !parse_int(f[0], 0, 63, idx) || idx >= static_cast<int>(p.streams.size()))
                    return usage("--stream-tag needs N:KEY=VALUE");
                v = f[1];
            }
            // The first '=' separates key and value, so the value may hold more of them and may be
            // empty; the key may not be empty.
            auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage(a + " needs KEY=VALUE");
            // idx is still -1 for --tag, which selects the container's tags.
            auto& tags = idx < 0 ? p.tags : p.streams[static_cast<std::size_t>(idx)].tags;
            tags.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--default") {
            if (!value(v) || !parse_int(v, 0, 63, k) || k >= static_cast<int>(p.streams.size()))
                return usage("bad --default");
            for (StreamPlan& s : p.streams)
                if (s.kind == p.streams[static_cast<std::size_t>(k)].kind)
                    s.is_default = false;
            p.streams[static_cast<std::size_t>(k)].is_default = true;
        } else if (a == "--jump" || a == "--damage") {
            std::vector<std::string> f;
            if (value(v))
                f = split(v, ':');
            bool jump = a == "--jump";
            int from = 0, stream = 0;
            double secs = 0;
            // The number of required fields, which is also the index of the optional stream
            // number: "20:5:1" has it in f[2] for a jump, "10:1" in f[1] for damage.
            std::size_t want = jump ? 2 : 1;
            if (f.size() < want || f.size() > want + 1 || !parse_int(f[0], 0, 1 << 30, from) ||
                (jump && (!parse_double(f[1].c_str(), secs) || secs <= 0)) ||
                (f.size() > want && !parse_int(f[want], 0, 63, stream)))
                return usage(jump ? "bad --jump (K:SECONDS[:STREAM])" : "bad --damage (K[:STREAM])");
            if (jump) {
                p.jump_from = from;
                p.jump_seconds = secs;
                p.jump_stream = stream;
            } else {
                p.damage_from = from;
                p.damage_stream = stream;
            }
        } else if (a == "--no-packets") {
            p.no_packets = true;
        } else if (a == "--late") {
            if (!value(v) || !parse_double(v.c_str(), p.split) || p.split <= 0 || p.family != "ts-programs")
                return usage("bad --late (ts-programs only, seconds > 0)");
            // The ts-programs preset makes exactly two streams, and the family was checked just
            // above, so index 1 exists unless the plan has been changed before this. The start
            // must follow the split, as open_session() leaves out of the first session the streams
            // that start at or after it.
            p.streams[1].start = p.split;
        } else if (a == "--bytes") {
            if (!value(v) || !parse_int64(v.c_str(), p.bad_bytes) || p.bad_bytes < 0 || p.bad_bytes > (1 << 26))
                return usage("bad --bytes");
        } else if (a == "--seed") {
            if (!value(v) || !parse_int64(v.c_str(), n) || n < 0 || n > UINT32_MAX)
                return usage("bad --seed");
            p.seed = static_cast<uint32_t>(n);
        } else if (a == "--truncate") {
            if (!value(v) || !parse_int64(v.c_str(), p.truncate_at) || p.truncate_at < 0)
                return usage("bad --truncate");
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone "-" does not count as an option; it is taken as the output name below.
            return usage("unknown option " + a);
        } else if (p.out.empty()) {
            p.out = a;
        } else {
            return usage("only one output file");
        }
    }
    if (p.out.empty())
        return usage("no output file");
    // --streams would replace the two different streams by copies of the first and so lose the one
    // that starts at the split.
    if (p.split > 0 && x.streams > 0)
        return usage("bad --streams (the segments have their own streams)");
    if (x.streams > 0) {
        // A copy, since the vector it comes from is cleared below. The stream exists: --streams
        // was refused without one and no option removes streams.
        StreamPlan model = *first_of(p, Kind::Audio);
        std::vector<StreamPlan> keep;
        for (StreamPlan& s : p.streams)
            if (s.kind != Kind::Audio)
                keep.push_back(s);
        p.streams.clear();
        for (int s = 0; s < x.streams; ++s) p.streams.push_back(model);
        // Audio goes first, then the other streams in their old order, so stream numbers can
        // change: mpeg4-chapters has video 0 and audio 1, but with --streams 2 it has audio 0 and
        // 1 and video 2.
        p.streams.insert(p.streams.end(), keep.begin(), keep.end());
    }
    // A split at or after the end would leave the late stream, whose length is duration minus
    // start, with nothing to encode.
    if (p.split > 0 && p.split >= p.duration)
        return usage("--late must be before the end (--duration)");
    // Cues go out in time order, as every subtitle muxer wants them.
    for (StreamPlan& s : p.streams)
        std::stable_sort(s.cues.begin(), s.cues.end(), [](const Cue& a, const Cue& b) { return a.start < b.start; });
    // Signals: the given ones for every audio stream; otherwise a sine whose
    // frequency tells the streams apart.
    int audio_index = 0;
    for (StreamPlan& s : p.streams) {
        if (s.kind != Kind::Audio)
            continue;
        // Without --signal the streams get 440, 880, 1320 Hz and so on. The last signal is then
        // repeated up to the widest part's channel count. A repeated noise signal keeps its seed
        // and each channel has its own generator, so those channels carry equal samples.
        s.signals = x.signals;
        if (s.signals.empty())
            s.signals.push_back(Signal{.freq = 440.0 * (audio_index + 1)});
        int channels = 0;
        for (const AudioPart& part : s.parts) channels = std::max(channels, part.channels);
        while (static_cast<int>(s.signals.size()) < channels) s.signals.push_back(s.signals.back());
        ++audio_index;
    }
    // At least one frame, even for a duration of 0: 1.26 s at 10 frames per second rounds to 13.
    // An explicit --frames or a timestamp list takes precedence.
    for (StreamPlan& s : p.streams)
        if (s.kind == Kind::Video && !x.frames_given && s.pts.empty())
            s.frames = std::max(1, static_cast<int>(std::llround(p.duration * s.fps)));
    // Checked here because --streams can change how many streams there are.
    if (p.jump_from >= 0 && p.jump_stream >= static_cast<int>(p.streams.size()))
        return usage("bad --jump (no such stream)");
    if (p.damage_from >= 0 && p.damage_stream >= static_cast<int>(p.streams.size()))
        return usage("bad --damage (no such stream)");
    return 0;
}

// ---------------------------------------------------------------- sources

int fail(const std::string& what, int err) {
    // Prints the library's text for the error and returns 1, the exit status. Functions that call
    // fail() thus return 0 or 1, while the sources below return negative library codes; the
    // callers convert at that border.
    std::fprintf(stderr, "make_test_media: %s: %s\n", what.c_str(), cv_err2str(err));
    return 1;
}

// Drains an encoder's packets into out (appended, timestamps in the encoder's time base).
int drain(AVCodecContext* enc, AVPacket* pkt, std::vector<cv::PacketPtr>& out) {
    // The encoder is read until it wants more input (EAGAIN) or is fully flushed (EOF). Both are
    // the normal end here and become 0.
    int ret;
    while ((ret = avcodec_receive_packet(enc, pkt)) >= 0) {
        cv::PacketPtr p = cv::make_packet();
        if (!p)
            return AVERROR(ENOMEM);
        // Moving leaves pkt blank and ready for the next receive, while the queue owns the data.
        av_packet_move_ref(p.get(), pkt);
        out.push_back(std::move(p));
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

// One stream's packets, made on demand in time order. next() returns 0 with a
// packet (timestamps in tb), AVERROR_EOF at the end, or a library error.
class Source {
  public:
    virtual ~Source() = default;
    virtual int next(AVPacket* pkt) = 0;
    virtual int fill_params(AVCodecParameters* par) = 0;
    // Set by open(). Timestamps from next() are in this unit, and open_session() offers it to the
    // muxer before any packet exists.
    AVRational tb{1, 1000};
    int64_t frames = 0;                // pictures or audio frames fed to the encoder
    int64_t samples = 0;               // audio samples per channel fed to the encoder
    std::vector<int64_t> part_packet;  // audio: index of the first packet of each part
  protected:
    std::vector<cv::PacketPtr> queue_;
    std::size_t queue_at_ = 0;
    // EAGAIN means that the queue is empty for now, not that the stream has ended; the callers
    // then feed the encoder. Packets leave by a moving index, and the vector is cleared once the
    // last one is out.
    int pop(AVPacket* pkt) {
        if (queue_at_ >= queue_.size())
            return AVERROR(EAGAIN);
        av_packet_move_ref(pkt, queue_[queue_at_++].get());
        if (queue_at_ == queue_.size()) {
            queue_.clear();
            queue_at_ = 0;
        }
        return 0;
    }
};

// Opens encoder `name` single-threaded in bit-exact mode, after setup(arg)
// fills its parameters. Returns 0 or a library error.
int open_encoder(const std::string& name, cv::CodecContextPtr& out, void (*setup)(AVCodecContext*, const void*),
                 const void* arg) {
    // Looked up by encoder name, not codec id, so that mp2 and mp2fixed, two encoders of one
    // codec, can be told apart.
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    out.reset(avcodec_alloc_context3(codec));
    if (!out)
        return AVERROR(ENOMEM);
    // The global-header flag puts codec headers into the extradata, where fill_params() finds them
    // before the first packet. Bit-exact mode and the single thread keep the output the same from
    // run to run.
    out->flags |= AV_CODEC_FLAG_BITEXACT | AV_CODEC_FLAG_GLOBAL_HEADER;
    out->thread_count = 1;
    // Must run before avcodec_open2(), which reads these settings and fixes them.
    setup(out.get(), arg);
    return avcodec_open2(out.get(), codec, nullptr);
}

// Encodes the parts of one audio stream one after the other, each with its own encoder, and joins
// them on a single time line. next() hands out queued packets and calls feed() when there are
// none; feed() moves through encoding, flushing and opening the next part.
class AudioSource final : public Source {
  public:
    AudioSource(const StreamPlan& s, double duration) : plan_(s), duration_(duration) {}

    int open() {
        // The least common multiple of the rates gives a tick in which a sample of any part is a
        // whole number: for 44100 and 48000 it is 7056000, with 160 and 147 ticks per sample.
        // AVRational holds ints, hence the limit.
        int64_t l = 1;
        for (const AudioPart& part : plan_.parts) l = std::lcm(l, static_cast<int64_t>(part.rate));
        if (l > INT32_MAX)
            return AVERROR(EINVAL);
        tb = AVRational{1, static_cast<int>(l)};
        // One generator per channel, made once for the stream, so noise runs on across parts while
        // a sine starts again at phase zero in each.
        for (const Signal& sig : plan_.signals) noise_.emplace_back(sig.seed);
        pkt_ = cv::make_packet();
        frame_ = cv::make_frame();
        if (!pkt_ || !frame_)
            return AVERROR(ENOMEM);
        return open_part(0);
    }

    // The stream is described by its first part, as a muxer's header only can.
    int fill_params(AVCodecParameters* par) override {
        // first_ is empty while part 0 is being encoded, so enc_ is then the first part's encoder.
        // A later session may ask again after the part has changed, and must get the same answer.
        return avcodec_parameters_from_context(par, first_ ? first_.get() : enc_.get());
    }

    int next(AVPacket* pkt) override {
        while (true) {
            if (pop(pkt) == 0) {
                // From the part's encoder time base (1/rate) to tb, after the parts before.
                const AVRational etb{1, plan_.parts[part_].rate};
                // An encoder counts from zero in its own part. For a second part at 48000 Hz after
                // one second at 44100 Hz, sample 1152 becomes 1152 * 147 + 7056000.
                for (int64_t* ts : {&pkt->pts, &pkt->dts})
                    if (*ts != AV_NOPTS_VALUE)
                        *ts = av_rescale_q(*ts, etb, tb) + offset_;
                pkt->duration = av_rescale_q(pkt->duration, etb, tb);
                ++emitted_;
                return 0;
            }
            if (done_)
                return AVERROR_EOF;
            // One call may queue no packet at all, as an encoder can hold frames back or a new
            // part may just have opened, so the loop goes round again.
            if (int ret = feed(); ret < 0)
                return ret;
        }
    }

  private:
    struct Setup {
        const AudioPart* part;
        int64_t bitrate;
    };

    static void setup(AVCodecContext* c, const void* arg) {
        const auto* st = static_cast<const Setup*>(arg);
        const AudioPart* part = st->part;
        c->bit_rate = st->bitrate;
        // Takes the first sample format the encoder lists. fill_frame() has to know it, or
        // encoding ends with ENOSYS.
        c->sample_fmt = c->codec->sample_fmts ? c->codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        c->sample_rate = part->rate;
        // With a time base of one sample, a frame's pts is simply its sample number within the
        // part.
        c->time_base = AVRational{1, part->rate};
        av_channel_layout_default(&c->ch_layout, part->channels);
    }

    int open_part(std::size_t i) {
        part_ = i;
        part_done_ = 0;
        flushed_ = false;
        // Equal shares of time, not of samples: 2 s in two parts gives 44100 samples at 44100 Hz
        // and 48000 at 48000 Hz.
        part_total_ = std::llround(duration_ * plan_.parts[i].rate / static_cast<double>(plan_.parts.size()));
        // Saves the first encoder before open_encoder() resets enc_, which would destroy it.
        // Encoders of later parts are not kept.
        if (enc_ && !first_)
            first_ = std::move(enc_);
        const Setup st{&plan_.parts[i], plan_.bitrate};
        if (int ret = open_encoder(plan_.codec, enc_, setup, &st); ret < 0)
            return ret;
        // feed() opens a part once all earlier packets have been handed out, so the count so far
        // is the index of this part's first packet.
        part_packet.push_back(emitted_);
        // PCM encoders accept any length and report 0; they get blocks of 1024 samples.
        frame_size_ = enc_->frame_size > 0 ? enc_->frame_size : 1024;
        // The old buffer has the previous part's layout. av_frame_get_buffer() needs an empty
        // frame whose format, sample count and channel layout are already set, so these lines must
        // keep their order.
        av_frame_unref(frame_.get());
        frame_->format = enc_->sample_fmt;
        frame_->sample_rate = enc_->sample_rate;
        frame_->nb_samples = frame_size_;
        if (int ret = av_channel_layout_copy(&frame_->ch_layout, &enc_->ch_layout); ret < 0)
            return ret;
        return av_frame_get_buffer(frame_.get(), 0);
    }

    // n counts from the start of the part. A sine is computed from n directly, so no error builds
    // up; noise advances its generator, so this must be called once per channel for each sample,
    // in order.
    double sample(int c, int64_t n, double rate) {
        const Signal& s = plan_.signals[static_cast<std::size_t>(c)];
        switch (s.kind) {
        case SignalKind::Sine: return s.amp * std::sin(2 * M_PI * s.freq * static_cast<double>(n) / rate);
        case SignalKind::Noise: return s.amp * noise_[static_cast<std::size_t>(c)].next();
        case SignalKind::Silence: return 0.0;
        }
        return 0.0;
    }

    int fill_frame(int n) {
        const int ch = frame_->ch_layout.nb_channels;
        const double rate = frame_->sample_rate;
        const auto fmt = static_cast<AVSampleFormat>(frame_->format);
        const bool planar = av_sample_fmt_is_planar(fmt);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < ch; ++c) {
                const double v = sample(c, part_done_ + i, rate);
                uint8_t* plane = frame_->extended_data[planar ? c : 0];
                // A planar format has one plane per channel; an interleaved one puts all in plane
                // 0, where sample 3 of channel 1 in stereo sits at 3 * 2 + 1 = 7.
                const int at = planar ? i : i * ch + c;
                switch (fmt) {
                case AV_SAMPLE_FMT_FLT:
                case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(plane)[at] = static_cast<float>(v); break;
                case AV_SAMPLE_FMT_S16:
                case AV_SAMPLE_FMT_S16P:
                    // Clamped before scaling, so the cast cannot overflow; the range is symmetric,
                    // -32767 to 32767.
                    reinterpret_cast<int16_t*>(plane)[at] =
                        static_cast<int16_t>(std::lrint(std::clamp(v, -1.0, 1.0) * 32767.0));
                    break;
                case AV_SAMPLE_FMT_S32:
                case AV_SAMPLE_FMT_S32P:
                    reinterpret_cast<int32_t*>(plane)[at] =
                        static_cast<int32_t>(std::lrint(std::clamp(v, -1.0, 1.0) * 2147483647.0));
                    break;
                default: return AVERROR(ENOSYS);
                }
            }
        }
        return 0;
    }

    // Encodes one more frame of the current part; at its end flushes the
    // encoder, and once those packets are out, opens the next part.
    int feed() {
        if (flushed_) {
            // This runs on the first feed() after the flush, when pop() has found the queue empty,
            // so the old part's last packets have already received the old offset. One second at
            // 44100 Hz adds 7056000 ticks in the 1/7056000 base.
            offset_ += av_rescale_q(part_total_, AVRational{1, plan_.parts[part_].rate}, tb);
            if (part_ + 1 < plan_.parts.size())
                return open_part(part_ + 1);
            done_ = true;
            return 0;
        }
        int ret;
        if (part_done_ >= part_total_) {
            flushed_ = true;
            // A null frame tells the encoder to give up what it holds. A part of zero samples
            // comes straight here.
            ret = avcodec_send_frame(enc_.get(), nullptr);
        } else {
            // The last frame may be short: 44100 samples in frames of 1152 make 38 full frames and
            // one of 324.
            const int n = static_cast<int>(std::min<int64_t>(frame_size_, part_total_ - part_done_));
            // The encoder may still hold a reference to the last frame's buffer. This makes a
            // private copy in that case, so that filling the frame does not alter audio already
            // sent.
            if ((ret = av_frame_make_writable(frame_.get())) < 0)
                return ret;
            frame_->nb_samples = n;
            if ((ret = fill_frame(n)) < 0)
                return ret;
            // fill_frame() and this timestamp both use part_done_ as the frame's first sample, so
            // it may advance only after them.
            frame_->pts = part_done_;
            part_done_ += n;
            samples += n;
            ++frames;
            ret = avcodec_send_frame(enc_.get(), frame_.get());
        }
        return ret < 0 ? ret : drain(enc_.get(), pkt_.get(), queue_);
    }

    const StreamPlan& plan_;
    double duration_;
    cv::CodecContextPtr enc_, first_;
    cv::PacketPtr pkt_;
    cv::FramePtr frame_;
    std::vector<Noise> noise_;
    std::size_t part_ = 0;
    // part_total_ and part_done_ count samples of the current part, offset_ is the length of the
    // finished parts in ticks of tb, and emitted_ counts packets over the whole stream.
    int64_t part_total_ = 0, part_done_ = 0, offset_ = 0, emitted_ = 0;
    int frame_size_ = 1024;
    bool flushed_ = false, done_ = false;
};

// Paints picture `index` (scene 0 before the cut, 1 after): a moving diagonal
// ramp; the scenes differ in direction, brightness and colour.
void paint(AVFrame* f, int64_t index, int scene) {
    const int w = f->width, h = f->height;
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    if (fmt == AV_PIX_FMT_RGB24) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* px = f->data[0] + y * f->linesize[0] + 3 * x;
                px[0] = static_cast<uint8_t>(x * 4);
                px[1] = static_cast<uint8_t>(y * 4);
                px[2] = static_cast<uint8_t>(128 + index * 16);
            }
        return;
    }
    // Luma is 16 to 143 in scene 0 and 172 to 235 in scene 1. The ranges do not meet, so every
    // luma pixel changes at the cut.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f->data[0][y * f->linesize[0] + x] = scene == 0
                                                     ? static_cast<uint8_t>(16 + ((x * 2 + y + index * 3) & 0x7f))
                                                     : static_cast<uint8_t>(235 - ((x + y * 2 + index * 5) & 0x3f));
    // Chroma is flat and depends on the scene alone; it has half the luma's width and height.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            f->data[1][y * f->linesize[1] + x] = scene == 0 ? 100 : 200;
            f->data[2][y * f->linesize[2] + x] = scene == 0 ? 150 : 60;
        }
}

AVPixelFormat picture_format(const std::string& codec) {
    if (codec == "mjpeg")
        return AV_PIX_FMT_YUVJ420P;
    if (codec == "png")
        return AV_PIX_FMT_RGB24;
    return AV_PIX_FMT_YUV420P;
}

// Encodes painted frames for video streams and for cover pictures, which are streams of one frame.
// The frame object is reused, and its number alone decides the picture, so content does not depend
// on the chosen timestamps.
class VideoSource final : public Source {
  public:
    explicit VideoSource(const StreamPlan& s) : plan_(s) {}

    int open() {
        if (int ret = open_encoder(plan_.codec, enc_, setup, &plan_); ret < 0)
            return ret;
        tb = enc_->time_base;
        pkt_ = cv::make_packet();
        frame_ = cv::make_frame();
        if (!pkt_ || !frame_)
            return AVERROR(ENOMEM);
        frame_->format = enc_->pix_fmt;
        frame_->width = enc_->width;
        frame_->height = enc_->height;
        return av_frame_get_buffer(frame_.get(), 0);
    }

    int fill_params(AVCodecParameters* par) override { return avcodec_parameters_from_context(par, enc_.get()); }

    // A timestamp list decides the number of frames by its length and overrides the frames field.
    int count() const { return plan_.pts.empty() ? plan_.frames : static_cast<int>(plan_.pts.size()); }

    int next(AVPacket* pkt) override {
        while (true) {
            if (pop(pkt) == 0)
                return 0;
            if (done_)
                return AVERROR_EOF;
            int ret;
            if (frames >= count()) {
                ret = avcodec_send_frame(enc_.get(), nullptr);
                // Set before the flushed packets are out; that works because the loop tries pop()
                // before it looks at done_.
                done_ = true;
            } else {
                // The encoder may still refer to the previous picture; painting over a shared
                // buffer would change it.
                ret = av_frame_make_writable(frame_.get());
                if (ret < 0)
                    return ret;
                paint(frame_.get(), frames, plan_.scene_cut >= 0 && frames >= plan_.scene_cut);
                frame_->pts = plan_.pts.empty() ? frames : plan_.pts[static_cast<std::size_t>(frames)];
                // The cut is a key frame where the encoder takes the hint (mpeg4), as its
                // scene detection would make it; intra-only codecs ignore it.
                frame_->pict_type = frames == plan_.scene_cut ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
                ++frames;
                ret = avcodec_send_frame(enc_.get(), frame_.get());
            }
            if (ret >= 0)
                ret = drain(enc_.get(), pkt_.get(), queue_);
            if (ret < 0)
                return ret;
            // Fills in durations the encoder left at 0. write_media() computes a stream's end as
            // pts plus duration, so without this the last frame would have no length.
            for (cv::PacketPtr& q : queue_)
                if (q->duration == 0)
                    q->duration = 1;  // one frame in the encoder's time base
        }
    }

  private:
    static void setup(AVCodecContext* c, const void* arg) {
        const auto* s = static_cast<const StreamPlan*>(arg);
        c->width = s->width;
        c->height = s->height;
        c->pix_fmt = picture_format(s->codec);
        c->time_base = AVRational{1, s->fps};
        c->framerate = AVRational{s->fps, 1};
        if (s->gop > 0)
            c->gop_size = s->gop;
        // Without B-frames packets leave in frame order, so packet N is frame N. describe() relies
        // on this when it looks up the timestamp of the scene cut.
        c->max_b_frames = 0;
        // Small pictures need little: keep the files small.
        c->bit_rate = s->codec == "mpeg4" ? 100000 : 400000;
    }

    const StreamPlan& plan_;
    cv::CodecContextPtr enc_;
    cv::PacketPtr pkt_;
    cv::FramePtr frame_;
    bool done_ = false;
};

// Needs no encoder: each cue's text becomes one packet in milliseconds. The cues must already be
// in time order, which parse_args() sees to, because write_media() expects that of each source.
class SubtitleSource final : public Source {
  public:
    explicit SubtitleSource(const StreamPlan& s) : plan_(s) {}
    int open() {
        tb = AVRational{1, 1000};
        return 0;
    }
    int fill_params(AVCodecParameters* par) override {
        par->codec_type = AVMEDIA_TYPE_SUBTITLE;
        par->codec_id = AV_CODEC_ID_SUBRIP;
        return 0;
    }
    int next(AVPacket* pkt) override {
        if (at_ >= plan_.cues.size())
            return AVERROR_EOF;
        const Cue& c = plan_.cues[at_++];
        int ret = av_new_packet(pkt, static_cast<int>(c.text.size()));
        if (ret < 0)
            return ret;
        std::memcpy(pkt->data, c.text.data(), c.text.size());
        pkt->pts = pkt->dts = std::llround(c.start * 1000);
        // The end is rounded on its own before the subtraction, so pts plus duration is exactly
        // the rounded end: 0.5 to 1.5 s gives 500 and 1000.
        pkt->duration = std::llround(c.end * 1000) - pkt->pts;
        pkt->flags |= AV_PKT_FLAG_KEY;
        ++frames;
        return 0;
    }

  private:
    const StreamPlan& plan_;
    std::size_t at_ = 0;
};

// The bytes of an attachment: a counter pattern anyone can recompute.
std::vector<uint8_t> attachment_bytes(int n) {
    std::vector<uint8_t> b(static_cast<std::size_t>(n));
    // Starts 3, 10, 17; byte 36 is 255 and byte 37 wraps to 6.
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<uint8_t>((i * 7 + 3) & 0xff);
    return b;
}

// An attachment travels in the codec parameters' extradata, written with the header, so this
// source yields no packets at all.
class AttachmentSource final : public Source {
  public:
    explicit AttachmentSource(const StreamPlan& s) : plan_(s) {}
    int open() { return 0; }
    int fill_params(AVCodecParameters* par) override {
        par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        par->codec_id = AV_CODEC_ID_BIN_DATA;
        std::vector<uint8_t> b = attachment_bytes(plan_.attach_bytes);
        // Allocated with the library's allocator because the parameters own the block and free it
        // with the matching call. FFmpeg expects zeroed padding after extradata; the size set
        // below leaves it out.
        par->extradata = static_cast<uint8_t*>(av_mallocz(b.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return AVERROR(ENOMEM);
        std::memcpy(par->extradata, b.data(), b.size());
        par->extradata_size = static_cast<int>(b.size());
        return 0;
    }
    int next(AVPacket*) override { return AVERROR_EOF; }

  private:
    const StreamPlan& plan_;
};

// ---------------------------------------------------------------- the manifest

std::string escape(std::string_view v) {
    std::string out;
    for (char c : v) {
        switch (c) {
        case '%': out += "%25"; break;
        case ' ': out += "%20"; break;
        case '\n': out += "%0A"; break;
        case '\r': out += "%0D"; break;
        default: out += c;
        }
    }
    return out;
}

struct Manifest {
    std::string line;
    void add(const std::string& key, const std::string& value) {
        if (!line.empty())
            line += ' ';
        line += key + "=" + escape(value);
    }
    void add(const std::string& key, int64_t v) { add(key, std::to_string(v)); }
    void add_seconds(const std::string& key, double s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", s);
        add(key, buf);
    }
};

// What was written on one stream, in the muxer's time base.
struct Written {
    AVRational tb{1, 1};
    int64_t packets = 0, keys = 0;
    int64_t first_pts = AV_NOPTS_VALUE, last_pts = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;
    // Packets without a timestamp are entered too, so the index stays equal to the packet number
    // that part and cut lookups use.
    std::vector<int64_t> pts;           // per packet
    // Filled for raw formats alone: the file position just before each packet was written.
    std::vector<int64_t> byte;          // per packet, for formats without a header per packet
    int64_t jump_pts = AV_NOPTS_VALUE;  // the first jumped packet
    int64_t damaged = 0;
};

// ---------------------------------------------------------------- writing

const char* type_name(Kind k) {
    switch (k) {
    case Kind::Audio: return "audio";
    case Kind::Video:
    case Kind::Cover: return "video";
    case Kind::Subtitle: return "subtitle";
    case Kind::Attachment: return "attachment";
    }
    return "data";
}

// Writes the deliberately bad inputs without the media libraries. Bad::Empty matches neither
// branch, so the file is created with no bytes.
int write_bad(const Plan& p) {
    std::string bytes;
    if (p.bad == Bad::Random) {
        Noise n(p.seed);
        bytes.resize(static_cast<std::size_t>(p.bad_bytes));
        // Uses the top byte of each generator step, so a given seed and size always produce the
        // same file.
        for (char& c : bytes) c = static_cast<char>(n.next_u32() >> 24);
    } else if (p.bad == Bad::Text) {
        for (int i = 1; bytes.size() < static_cast<std::size_t>(p.bad_bytes); ++i)
            bytes += "line " + std::to_string(i) + ": this is a text file, not media.\n";
        // The loop stops at the first whole line that reaches the size; this cuts the text to
        // exactly that many bytes, often in mid-line.
        bytes.resize(static_cast<std::size_t>(p.bad_bytes));
    }
    FILE* f = std::fopen(p.out.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_test_media: writing %s: %s\n", p.out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

// One muxing session: its context and the plan-stream -> muxer-stream map.
struct Session {
    cv::OutputFormatContextPtr oc;
    std::vector<int> map;  // -1: the plan stream is not in this session
};

// Builds the muxer context for one session and writes its header; returns 0, or 1 after printing
// the error. "later" marks the second session, which takes in every stream. The sources carry on
// from one session to the next, so timestamps do not restart.
int open_session(const Plan& p, std::vector<std::unique_ptr<Source>>& src, AVIOContext* pb, bool later, Session& s) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, p.format.c_str(), p.out.c_str());
    if (ret < 0)
        return fail("container " + p.format, ret);
    // The session owns the context from here on, so the early returns below release it.
    s.oc.reset(raw);
    AVFormatContext* oc = raw;
    oc->flags |= AVFMT_FLAG_BITEXACT;
    for (const auto& [k, v] : p.tags) av_dict_set(&oc->metadata, k.c_str(), v.c_str(), 0);
    for (std::size_t i = 0; i < p.chapters.size(); ++i) {
        auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!ch)
            return fail("chapter", AVERROR(ENOMEM));
        ch->id = static_cast<int64_t>(i) + 1;
        ch->time_base = AVRational{1, 1000};
        ch->start = std::llround(p.chapters[i].start * 1000);
        // A chapter runs to the next one's start, the last to the end of the plan: starts at 10
        // and 20 in a 30 s plan give 10 to 20 and 20 to 30.
        ch->end = std::llround((i + 1 < p.chapters.size() ? p.chapters[i + 1].start : p.duration) * 1000);
        av_dict_set(&ch->metadata, "title", p.chapters[i].title.c_str(), 0);
        av_dynarray_add(&oc->chapters, reinterpret_cast<int*>(&oc->nb_chapters), ch);
        // On failure av_dynarray_add() frees the array and sets the pointer to null, so the
        // pointer is what has to be tested.
        if (!oc->chapters)
            return fail("chapter", AVERROR(ENOMEM));
    }
    s.map.assign(p.streams.size(), -1);
    for (std::size_t i = 0; i < p.streams.size(); ++i) {
        const StreamPlan& sp = p.streams[i];
        // A stream left out keeps -1 in the map; write_media() reads that as a sign to change
        // sessions.
        if (p.split > 0 && !later && sp.start >= p.split)
            continue;
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st)
            return fail("new stream", AVERROR(ENOMEM));
        s.map[i] = st->index;
        // A wish only: writing the header may choose another time base, so packets are rescaled
        // later to whatever st->time_base then holds.
        st->time_base = src[i]->tb;
        if ((ret = src[i]->fill_params(st->codecpar)) < 0)
            return fail("stream parameters", ret);
        for (const auto& [k, v] : sp.tags) av_dict_set(&st->metadata, k.c_str(), v.c_str(), 0);
        if (sp.kind == Kind::Attachment) {
            // The type name that reads back as binary data (a generic one reads back as no codec).
            av_dict_set(&st->metadata, "mimetype", "binary", 0);
            // A muxer refuses an attachment without a name tag; an empty one is as close as it writes.
            av_dict_set(&st->metadata, "filename", sp.attach_has_name ? sp.attach_name.c_str() : "", 0);
        }
        if (sp.kind == Kind::Cover)
            st->disposition |= AV_DISPOSITION_ATTACHED_PIC;
        if (sp.is_default)
            st->disposition |= AV_DISPOSITION_DEFAULT;
        if (sp.program > 0) {
            // Derived from the program number, so a stream has the same id in both sessions: 0x100
            // for program 1, 0x101 for program 2.
            st->id = 0x100 + sp.program - 1;
            if (!av_new_program(oc, sp.program))
                return fail("program", AVERROR(ENOMEM));
            av_program_add_stream_index(oc, sp.program, static_cast<unsigned>(st->index));
        }
    }
    // Matroska marks the first stream of a type default unless told otherwise:
    // with an explicit default, say it of every stream.
    bool any_default = false;
    for (const StreamPlan& sp : p.streams) any_default |= sp.is_default;
    if (any_default)
        av_opt_set(oc->priv_data, "default_mode", "passthrough", 0);
    oc->pb = pb;
    ret = avformat_write_header(oc, nullptr);
    if (ret < 0)
        return fail("writing the header", ret);
    return 0;
}

int close_session(Session& s) {
    // The trailer also writes out packets the muxer still holds for interleaving, so the file
    // position marks the end of the session only after this call.
    int ret = av_write_trailer(s.oc.get());
    s.oc->pb = nullptr;  // shared by the sessions; closed by the caller
    return ret < 0 ? fail("writing the trailer", ret) : 0;
}

// The source is stored even if open() failed; the returned code tells the caller not to use it.
template <typename S>
int open_source(const StreamPlan& sp, std::unique_ptr<Source>& out, auto... args) {
    auto s = std::make_unique<S>(sp, args...);
    int ret = s->open();
    out = std::move(s);
    return ret;
}

// Makes the source of one stream. Returns 0 or a library error.
int make_source(const StreamPlan& sp, double duration, std::unique_ptr<Source>& out) {
    switch (sp.kind) {
    // A late stream gets only the time that is left: with a duration of 4 and a start of 2 it
    // encodes 2 s.
    case Kind::Audio: return open_source<AudioSource>(sp, out, duration - sp.start);
    case Kind::Video:
    case Kind::Cover: return open_source<VideoSource>(sp, out);
    case Kind::Subtitle: return open_source<SubtitleSource>(sp, out);
    case Kind::Attachment: return open_source<AttachmentSource>(sp, out);
    }
    return AVERROR(EINVAL);
}

// Encoders that prime (AAC, MP2, WMA) start before zero. A container that
// cannot store negative timestamps would have the muxer shift them, out of
// sight of the manifest: shift them here instead, every stream by the same
// time, so that the earliest packet starts at zero. lift[i] receives stream
// i's shift in its source time base, applied to the pending packets here and
// to later ones by the caller.
void lift_start(const Plan& p, const AVOutputFormat* fmt, const std::vector<std::unique_ptr<Source>>& src,
                std::vector<cv::PacketPtr>& pending, const std::vector<bool>& full, std::vector<int64_t>& lift) {
    if (fmt->flags & AVFMT_TS_NEGATIVE)
        return;
    // The earliest timestamp, exactly, in its own stream's time base.
    int64_t earliest = 0;
    // Starts from zero, so only negative timestamps can replace it. If none is found, earliest
    // stays 0 and the loop below does nothing.
    AVRational earliest_tb{1, 1};
    for (std::size_t i = 0; i < p.streams.size(); ++i) {
        if (!full[i])
            continue;
        for (int64_t ts : {pending[i]->pts, pending[i]->dts})
            if (ts != AV_NOPTS_VALUE && av_compare_ts(ts, src[i]->tb, earliest, earliest_tb) < 0) {
                earliest = ts;
                earliest_tb = src[i]->tb;
            }
    }
    for (std::size_t i = 0; i < p.streams.size() && earliest < 0; ++i) {
        // The nearest tick in a coarse time base (video at 1/fps), but never below zero.
        lift[i] = av_rescale_q_rnd(-earliest, earliest_tb, src[i]->tb, AV_ROUND_NEAR_INF);
        if (!full[i])
            continue;
        // Rounding to the nearest tick may fall short of this stream's own negative start; the
        // larger shift brings it to zero at least.
        for (int64_t ts : {pending[i]->pts, pending[i]->dts})
            if (ts != AV_NOPTS_VALUE)
                lift[i] = std::max(lift[i], -ts);
        for (int64_t* ts : {&pending[i]->pts, &pending[i]->dts})
            if (*ts != AV_NOPTS_VALUE)
                *ts += lift[i];
    }
}

// Makes all sources, then merges their packets in time order into one or two muxing sessions on
// the same file, recording in w what was written. Returns 0, or 1 with the error already printed.
// The sources stay in src because describe() reads their counters.
int write_media(const Plan& p, std::vector<Written>& w, std::vector<std::unique_ptr<Source>>& src,
                int64_t& split_byte) {
    src.resize(p.streams.size());
    w.assign(p.streams.size(), Written{});
    // Done before the output file is opened, so a codec that cannot be opened does not touch the
    // file.
    for (std::size_t i = 0; i < p.streams.size(); ++i)
        if (int ret = make_source(p.streams[i], p.duration, src[i]); ret < 0)
            return fail("stream " + std::to_string(i) + " (" + p.streams[i].codec + ")", ret);

    // Pending packets, one per source; the earliest goes out first.
    std::vector<cv::PacketPtr> pending(p.streams.size());
    // With no_packets every stream counts as ended from the start, and the loop below stops in its
    // first pass.
    std::vector<bool> full(p.streams.size(), false), ended(p.streams.size(), p.no_packets);
    std::vector<int64_t> lift(p.streams.size(), 0);
    bool lifted = false;
    cv::PacketPtr pkt = cv::make_packet();
    for (cv::PacketPtr& q : pending) q = cv::make_packet();
    if (!pkt || std::find(pending.begin(), pending.end(), nullptr) != pending.end())
        return fail("allocation", AVERROR(ENOMEM));

    AVIOContext* pb = nullptr;
    int ret = avio_open(&pb, p.out.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0)
        return fail(p.out, ret);
    auto close_pb = [&] {
        int r = avio_closep(&pb);
        return r < 0 ? fail("closing the file", r) : 0;
    };
    Session s;
    if (int r = open_session(p, src, pb, false, s)) {
        (void)close_pb();
        return r;
    }
    bool in_second = false;
    const bool raw_format = s.oc->oformat->flags & AVFMT_NOTIMESTAMPS;
    int err = 0;
    // Each pass refills the empty slots, picks the earliest pending packet and writes it. Holding
    // one packet per live stream is enough, because each source delivers in time order.
    while (err == 0) {
        int pick = -1;
        for (std::size_t i = 0; i < p.streams.size() && err == 0; ++i) {
            if (ended[i])
                continue;
            if (!full[i]) {
                int r = src[i]->next(pending[i].get());
                if (r == AVERROR_EOF) {
                    ended[i] = true;
                    continue;
                }
                full[i] = true;
                if (r < 0) {
                    err = fail("encoding stream " + std::to_string(i), r);
                    break;
                }
                // A stream that starts late carries its start in its timestamps.
                int64_t shift =
                    av_rescale_q(std::llround(p.streams[i].start * 1000), AVRational{1, 1000}, src[i]->tb) + lift[i];
                // A start of 2 s in a 1/48000 base adds 96000. lift is still zero for the first
                // packets; lift_start() moves those itself, so no packet is lifted twice.
                for (int64_t* ts : {&pending[i]->pts, &pending[i]->dts})
                    if (*ts != AV_NOPTS_VALUE)
                        *ts += shift;
            }
            // The decoding time decides the order, as muxers expect it; the presentation time
            // stands in where there is none.
            const auto ts = [&](std::size_t k) {
                return pending[k]->dts != AV_NOPTS_VALUE ? pending[k]->dts : pending[k]->pts;
            };
            // Strictly less, so on equal times the lower stream number goes first and the order of
            // packets is fixed.
            if (pick < 0 || av_compare_ts(ts(i), src[i]->tb, ts(static_cast<std::size_t>(pick)),
                                          src[static_cast<std::size_t>(pick)]->tb) < 0)
                pick = static_cast<int>(i);
        }
        // This point is reached once, when each live stream has its first packet pending and
        // nothing has been written: the earliest start is known and can still be moved.
        if (!lifted && !err && pick >= 0) {
            lifted = true;
            lift_start(p, s.oc->oformat, src, pending, full, lift);
        }
        if (err || pick < 0)
            break;
        const auto i = static_cast<std::size_t>(pick);
        av_packet_move_ref(pkt.get(), pending[i].get());
        full[i] = false;
        if (p.split > 0 && !in_second) {
            int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            // The change comes with the first packet at or after the split, or with one from a
            // stream the first session lacks. The second test matters because priming can put a
            // late stream's first packet just before the split; without it the index -1 would be
            // used below.
            if (s.map[i] < 0 || av_compare_ts(t, src[i]->tb, std::llround(p.split * 1000), AVRational{1, 1000}) >= 0) {
                if ((err = close_session(s)) != 0)
                    break;
                avio_flush(pb);
                split_byte = avio_tell(pb);
                // Frees the finished context before the next one is built. close_session() has
                // already detached the file, so it stays open for the second session.
                s = Session{};
                if ((err = open_session(p, src, pb, true, s)) != 0)
                    break;
                in_second = true;
            }
        }
        AVStream* st = s.oc->streams[s.map[i]];
        // From here on the packet is in the muxer's time base, the unit the jump, the Written
        // record and the manifest use.
        av_packet_rescale_ts(pkt.get(), src[i]->tb, st->time_base);
        pkt->stream_index = st->index;
        Written& wr = w[i];
        wr.tb = st->time_base;
        // wr.packets has not been raised yet, so it is this packet's zero-based number. The jump
        // comes after the choice of the earliest packet, so it does not alter the order in which
        // the streams are merged.
        if (static_cast<int>(i) == p.jump_stream && p.jump_from >= 0 && wr.packets >= p.jump_from) {
            int64_t by = av_rescale_q(std::llround(p.jump_seconds * 1000), AVRational{1, 1000}, st->time_base);
            for (int64_t* t : {&pkt->pts, &pkt->dts})
                if (*t != AV_NOPTS_VALUE)
                    *t += by;
            if (wr.packets == p.jump_from)
                wr.jump_pts = pkt->pts;
        }
        if (static_cast<int>(i) == p.damage_stream && p.damage_from >= 0 && wr.packets >= p.damage_from) {
            // Keeps the first half, rounded down, so 5 bytes become 2. Timestamps and duration
            // stay as they were.
            av_shrink_packet(pkt.get(), pkt->size / 2);
            ++wr.damaged;
        }
        ++wr.packets;
        wr.keys += (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        wr.pts.push_back(pkt->pts);
        if (pkt->pts != AV_NOPTS_VALUE) {
            if (wr.first_pts == AV_NOPTS_VALUE)
                wr.first_pts = pkt->pts;
            // The largest timestamp so far, not simply the latest packet's.
            wr.last_pts = wr.last_pts == AV_NOPTS_VALUE ? pkt->pts : std::max(wr.last_pts, pkt->pts);
            wr.end = std::max(wr.end == AV_NOPTS_VALUE ? 0 : wr.end, pkt->pts + pkt->duration);
        }
        if (raw_format) {
            // Raw formats have no timestamps to find a part by, so the byte offset is noted
            // instead, before the packet is written. av_write_frame() bypasses the interleaving
            // queue, which would make the position lag behind.
            avio_flush(pb);
            wr.byte.push_back(avio_tell(pb));
            ret = av_write_frame(s.oc.get(), pkt.get());
            // av_write_frame() leaves the packet with the caller, so it is released here;
            // av_interleaved_write_frame() in the other branch takes over the reference.
            av_packet_unref(pkt.get());
        } else {
            ret = av_interleaved_write_frame(s.oc.get(), pkt.get());
        }
        if (ret < 0)
            err = fail("writing a packet", ret);
    }
    // A stream without packets did not get its time base in the loop, so it is taken from the
    // muxer for the manifest.
    for (std::size_t i = 0; i < p.streams.size(); ++i)
        if (s.map[i] >= 0 && w[i].packets == 0)
            w[i].tb = s.oc->streams[s.map[i]]->time_base;
    if (err == 0)
        err = close_session(s);
    else
        s.oc->pb = nullptr;
    int cret = close_pb();
    return err ? err : cret;
}

std::string rational(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

double seconds(int64_t ts, AVRational tb) { return ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * av_q2d(tb); }

// Prints the manifest line from three sources: the plan for what was asked, w for what the muxer
// was given, and src for what the encoders were fed. For bad inputs there are no streams, and w
// and src are empty.
void describe(const Plan& p, const std::vector<Written>& w, const std::vector<std::unique_ptr<Source>>& src,
              int64_t split_byte, int64_t bytes) {
    const AVOutputFormat* fmt = p.bad == Bad::None ? av_guess_format(p.format.c_str(), nullptr, nullptr) : nullptr;
    const bool timestamps = fmt && !(fmt->flags & AVFMT_NOTIMESTAMPS);
    Manifest m;
    m.add("file", p.out);
    m.add("family", p.family);
    m.add("format", p.bad == Bad::None ? p.format : "none");
    m.add("bytes", bytes);
    m.add("streams", static_cast<int64_t>(p.streams.size()));
    double start = 0, end = 0;
    bool any = false;
    for (const Written& wr : w) {
        if (wr.first_pts == AV_NOPTS_VALUE)
            continue;
        double s = seconds(wr.first_pts, wr.tb), e = seconds(wr.end, wr.tb);
        // The first stream with timestamps replaces the initial zeros; otherwise a file that
        // starts after zero would be reported as starting at 0.
        start = any ? std::min(start, s) : s;
        end = any ? std::max(end, e) : e;
        any = true;
    }
    m.add_seconds("duration", end - start);
    m.add_seconds("start", start);
    m.add("chapters", static_cast<int64_t>(p.chapters.size()));
    for (std::size_t i = 0; i < p.chapters.size(); ++i) {
        double ce = i + 1 < p.chapters.size() ? p.chapters[i + 1].start : p.duration;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.3f:%.3f", p.chapters[i].start, ce);
        m.add("chapter" + std::to_string(i), buf);
        m.add("chapter" + std::to_string(i) + ".title", p.chapters[i].title);
    }
    for (const auto& [k, v] : p.tags) m.add("tag." + k, v);
    for (std::size_t i = 0; i < p.streams.size(); ++i) {
        const StreamPlan& sp = p.streams[i];
        const Written& wr = w[i];
        const Source& so = *src[i];
        const std::string k = "s" + std::to_string(i) + ".";
        m.add(k + "type", type_name(sp.kind));
        // mp2fixed names an encoder; the codec in the file is mp2.
        m.add(k + "codec", sp.kind == Kind::Audio && sp.codec == "mp2fixed" ? "mp2" : sp.codec);
        // Timestamps only where the file keeps them: not in raw formats, not on a cover picture.
        const bool stamped = timestamps && sp.kind != Kind::Cover && sp.kind != Kind::Attachment;
        if (stamped)
            m.add(k + "tb", rational(wr.tb));
        m.add(k + "packets", wr.packets);
        m.add(k + "keys", wr.keys);
        if (wr.first_pts != AV_NOPTS_VALUE) {
            if (stamped) {
                m.add(k + "first_pts", wr.first_pts);
                m.add(k + "last_pts", wr.last_pts);
            }
            m.add_seconds(k + "start", seconds(wr.first_pts, wr.tb));
            m.add_seconds(k + "end", seconds(wr.end, wr.tb));
        }
        m.add(k + "default", sp.is_default ? 1 : 0);
        if (!sp.tags.empty())
            for (const auto& [tk, tv] : sp.tags) m.add(k + "tag." + tk, tv);
        switch (sp.kind) {
        case Kind::Audio:
            m.add(k + "rate", sp.parts[0].rate);
            m.add(k + "channels", sp.parts[0].channels);
            m.add(k + "samples", so.samples);
            m.add(k + "frames", so.frames);
            if (sp.program)
                m.add(k + "program", sp.program);
            // Part 0 is described by the stream's own rate and channels. The bound on part_packet
            // leaves out parts whose encoder was not opened, as with --no-packets.
            for (std::size_t j = 1; j < sp.parts.size() && j < so.part_packet.size(); ++j) {
                const std::string pk = k + "part" + std::to_string(j) + ".";
                const auto at = static_cast<std::size_t>(so.part_packet[j]);
                m.add(pk + "rate", sp.parts[j].rate);
                m.add(pk + "channels", sp.parts[j].channels);
                m.add(pk + "packet", so.part_packet[j]);
                // The index can lie past the end when a part was opened but none of its packets
                // was written.
                if (at < wr.pts.size() && stamped)
                    m.add(pk + "pts", wr.pts[at]);
                if (at < wr.byte.size())
                    m.add(pk + "byte", wr.byte[at]);
            }
            break;
        case Kind::Video:
        case Kind::Cover:
            m.add(k + "width", sp.width);
            m.add(k + "height", sp.height);
            m.add(k + "frames", so.frames);
            if (sp.gop > 0)
                m.add(k + "gop", sp.gop);
            if (!sp.pts.empty() && stamped) {
                std::string list;
                // The timestamps after conversion to the muxer's time base, not the frame units
                // given to --pts.
                for (int64_t t : wr.pts) list += (list.empty() ? "" : ",") + std::to_string(t);
                m.add(k + "pts", list);
            }
            if (sp.kind == Kind::Cover)
                m.add(k + "attached_pic", 1);
            if (sp.scene_cut >= 0) {
                m.add("cut.frame", sp.scene_cut);
                // Uses the frame number as a packet number, which holds because the encoder runs
                // without B-frames. A cut beyond the last frame gets no cut.pts.
                if (static_cast<std::size_t>(sp.scene_cut) < wr.pts.size() && stamped)
                    m.add("cut.pts", wr.pts[static_cast<std::size_t>(sp.scene_cut)]);
            }
            break;
        case Kind::Subtitle: m.add(k + "cues", static_cast<int64_t>(sp.cues.size())); break;
        case Kind::Attachment:
            m.add(k + "filename", sp.attach_has_name ? sp.attach_name : "");
            m.add(k + "bytes", sp.attach_bytes);
            break;
        }
    }
    if (p.jump_from >= 0) {
        m.add("jump.stream", p.jump_stream);
        m.add("jump.packet", p.jump_from);
        m.add("jump.pts", w[static_cast<std::size_t>(p.jump_stream)].jump_pts);
        m.add_seconds("jump.seconds", p.jump_seconds);
    }
    if (p.damage_from >= 0) {
        m.add("damage.stream", p.damage_stream);
        m.add("damage.from", p.damage_from);
        m.add("damage.count", w[static_cast<std::size_t>(p.damage_stream)].damaged);
    }
    if (p.split > 0) {
        m.add_seconds("split.time", p.split);
        m.add("split.byte", split_byte);
    }
    if (p.truncate_at >= 0)
        m.add("truncated", p.truncate_at);
    std::printf("%s\n", m.line.c_str());
}

// Writes the file, cuts it if asked, measures it and prints the manifest. The cut comes before
// measuring, so "bytes" is the final size, while the stream fields still describe everything that
// was written before the cut.
int make(const Plan& p) {
    std::vector<Written> w;
    std::vector<std::unique_ptr<Source>> src;
    int64_t split_byte = -1;
    int ret = p.bad != Bad::None ? write_bad(p) : write_media(p, w, src, split_byte);
    if (ret)
        return ret;
    if (p.truncate_at >= 0 && truncate(p.out.c_str(), p.truncate_at) != 0) {
        std::fprintf(stderr, "make_test_media: truncating %s: %s\n", p.out.c_str(), std::strerror(errno));
        return 1;
    }
    // Measured from the finished file, which works alike for media and bad inputs; -1 stays if the
    // size cannot be read.
    FILE* f = std::fopen(p.out.c_str(), "rb");
    int64_t bytes = -1;
    if (f && std::fseek(f, 0, SEEK_END) == 0)
        bytes = std::ftell(f);
    if (f)
        std::fclose(f);
    describe(p, w, src, split_byte, bytes);
    return 0;
}

int list() {
    for (const Family& f : families) std::printf("%-16s %s\n", f.name, f.summary);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the sole argument; together with others, --list reaches parse_args() and
    // is refused as an unknown option.
    if (argc == 2 && std::string_view(argv[1]) == "--list")
        return list();
    // Must outlive the sources, which keep references into its streams. make() creates and
    // destroys them within its own call.
    Plan p;
    if (int r = parse_args(argc, argv, p))
        return r;
    av_log_set_level(AV_LOG_ERROR);
    return make(p);
}
