// Statistics files: the format grammar of -stats_enc_pre/-stats_enc_post/
// -stats_mux_pre, their shared output files and lines, and -vstats.
#include "cvtools/corvel_enc_stats.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avassert.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"

// Every StatsOutputFile naming this path writes through here; the lock
// keeps one line of one stream from mixing with another's.
struct StatsFileHandle {
    // The lookup key for sharing, compared as plain text.
    std::string path;           // set-up
    AVIOContext* io = nullptr;  // lock (set-up before the threads start)
    std::mutex lock;
};

// Stays null until vstats_write opens it under g_vstats_lock.
FILE* vstats_file = nullptr;

namespace {

// Set-up (main thread) and program end only.
std::vector<std::unique_ptr<StatsFileHandle>> g_stats_files;

// Serialises the -vstats lines of several encoder threads and the opening.
std::mutex g_vstats_lock;

// Bits that limit where a directive may appear. R_PRE and R_POST make add_directive refuse it on
// the wrong side of the encoder; R_INPUT only brings a warning.
enum Restriction : int { R_NONE = 0, R_PRE = 1, R_POST = 2, R_INPUT = 4 };

// Ties a directive's spelling in the format to its component kind and its Restriction bits.
struct Directive {
    const char* name;
    EncStatsKind kind;
    int restriction;
};

// Names are matched whole, so "t", "tb" and "tbi" cannot shadow one another and the order of the
// rows does not matter.
constexpr Directive kDirectives[] = {
    {.name = "fidx", .kind = ENC_STATS_FILE_IDX, .restriction = R_NONE},
    {.name = "sidx", .kind = ENC_STATS_STREAM_IDX, .restriction = R_NONE},
    {.name = "n", .kind = ENC_STATS_FRAME_NUM, .restriction = R_NONE},
    {.name = "ni", .kind = ENC_STATS_FRAME_NUM_IN, .restriction = R_INPUT},
    {.name = "tb", .kind = ENC_STATS_TIMEBASE, .restriction = R_NONE},
    {.name = "tbi", .kind = ENC_STATS_TIMEBASE_IN, .restriction = R_INPUT},
    {.name = "pts", .kind = ENC_STATS_PTS, .restriction = R_NONE},
    {.name = "t", .kind = ENC_STATS_PTS_TIME, .restriction = R_NONE},
    {.name = "ptsi", .kind = ENC_STATS_PTS_IN, .restriction = R_INPUT},
    {.name = "ti", .kind = ENC_STATS_PTS_TIME_IN, .restriction = R_INPUT},
    {.name = "dts", .kind = ENC_STATS_DTS, .restriction = R_POST},
    {.name = "dt", .kind = ENC_STATS_DTS_TIME, .restriction = R_POST},
    {.name = "sn", .kind = ENC_STATS_SAMPLE_NUM, .restriction = R_PRE},
    {.name = "samp", .kind = ENC_STATS_NB_SAMPLES, .restriction = R_PRE},
    {.name = "size", .kind = ENC_STATS_PKT_SIZE, .restriction = R_POST},
    {.name = "br", .kind = ENC_STATS_BITRATE, .restriction = R_POST},
    {.name = "abr", .kind = ENC_STATS_AVG_BITRATE, .restriction = R_POST},
    {.name = "key", .kind = ENC_STATS_KEYFRAME, .restriction = R_POST},
};

// Appends the component for one name found between braces. The components keep the order of the
// format, which is the order stats_line_write prints them in.
int add_directive(StatsOutputFile* stats, OutputStream* ost, int pre, const std::string& name) {
    for (const Directive& d : kDirectives) {
        if (name != d.name)
            continue;
        if ((d.restriction & R_POST) && pre) {
            av_log(ost, AV_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n", d.name, "post");
            return AVERROR(EINVAL);
        }
        if ((d.restriction & R_PRE) && !pre) {
            av_log(ost, AV_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n", d.name, "pre");
            return AVERROR(EINVAL);
        }
        if ((d.restriction & R_INPUT) && !ost->source_stream)
            av_log(ost, AV_LOG_WARNING,
                   "Format directive '%s' is unavailable, because this output stream has no associated input "
                   "stream\n",
                   d.name);
        stats->components.push_back(EncStatsComponent{.type = d.kind, .str = {}});
        return 0;
    }
    av_log(ost, AV_LOG_ERROR, "Invalid format directive: %s\n", name.c_str());
    return AVERROR(EINVAL);
}

// Turns the literal text gathered so far into a component. It has to run before a directive is
// added and once more at the end of the format, or text would move behind the directive or be
// lost.
void flush_literal(StatsOutputFile* stats, std::string* lit) {
    if (lit->empty())
        return;
    stats->components.push_back(EncStatsComponent{.type = ENC_STATS_LITERAL, .str = std::move(*lit)});
    // A moved-from string has no defined content, so it is emptied explicitly before more text is
    // gathered.
    lit->clear();
}

void appendf(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats one number or one pair of integers at a time, which the small buffer is sized for;
// longer output would be cut, not overrun.
void appendf(std::string* s, const char* fmt, ...) {
    char buf[64];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    // vsnprintf returns the length the full text would have had, hence the cap at 63 characters.
    if (n > 0)
        s->append(buf, static_cast<size_t>(std::min<int>(n, sizeof(buf) - 1)));
}

}  // namespace

// Parses the whole format before touching the file, so a malformed format creates no file. For
// example "{fidx} n={n}" becomes a file index, the literal " n=" and a frame number.
int enc_stats_parse(StatsOutputFile* stats, OutputStream* ost, int pre, const char* path, const char* format) {
    stats->components.clear();
    std::string lit;
    const char* p = format;
    while (*p) {
        if (*p == '\\') {
            // A trailing backslash stays literal.
            lit += p[1] ? p[1] : '\\';
            // An escaped character takes two places in the format, a lone final backslash one.
            // This is how "\\{" puts a brace into the literal text.
            p += p[1] ? 2 : 1;
            continue;
        }
        if (*p != '{') {
            lit += *p++;
            continue;
        }
        flush_literal(stats, &lit);
        p++;
        std::string name;
        bool closed = false;
        while (*p) {
            // Inside braces an escape can put even a closing brace into the name. A backslash at
            // the very end is taken as a plain character, and the missing brace is then reported.
            if (*p == '\\' && p[1]) {
                name += p[1];
                p += 2;
                continue;
            }
            if (*p == '}') {
                closed = true;
                p++;
                break;
            }
            name += *p++;
        }
        if (!closed) {
            av_log(ost, AV_LOG_ERROR, "Missing closing brace in: %s\n", format);
            return AVERROR(EINVAL);
        }
        if (name.empty()) {
            av_log(ost, AV_LOG_ERROR, "Empty formatting directive in: %s\n", format);
            return AVERROR(EINVAL);
        }
        int ret = add_directive(stats, ost, pre, name);
        if (ret < 0)
            return ret;
    }
    flush_literal(stats, &lit);

    // A path that is already open is not opened again; both records write through the same handle
    // and therefore take the same lock.
    for (const auto& h : g_stats_files)
        if (h->path == path) {
            stats->io = h.get();
            return 0;
        }

    auto h = std::make_unique<StatsFileHandle>();
    h->path = path;
    // On failure the handle is dropped with h and stats->io is left alone, so nothing refers to a
    // file that did not open.
    int ret = avio_open2(&h->io, path, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", path, cv_err2str(ret));
        return ret;
    }
    // The pointer stays valid while the table grows, because the vector moves its unique_ptrs and
    // not the handles they own.
    stats->io = h.get();
    g_stats_files.push_back(std::move(h));
    return 0;
}

// Exactly one source is used: the frame if there is one, otherwise the packet. Pre-encoding
// formats read frame fields and the others packet fields without a null test, relying on the
// restrictions that add_directive enforced with its pre argument.
void stats_line_write(OutputStream* ost, StatsOutputFile* stats, const AVFrame* frame, const AVPacket* pkt,
                      uint64_t counter) {
    if (!stats->io)
        return;
    const Encoder* e = ost->encoder;
    const AVRational tb = frame ? frame->time_base : pkt->time_base;
    const int64_t pts = frame ? frame->pts : pkt->pts;
    const FrameMeta* fm = frame ? frame_meta_find(frame) : packet_meta_find(pkt);
    // A record that never passed a decoder carries no input timestamps.
    const bool have_in_ts = fm && fm->decoded_pts != AV_NOPTS_VALUE;

    std::string& s = stats->line;
    // Clearing keeps the capacity, so later lines rarely need to allocate.
    s.clear();
    for (const EncStatsComponent& c : stats->components) {
        switch (c.type) {
        case ENC_STATS_LITERAL: s += c.str; break;
        case ENC_STATS_FILE_IDX: appendf(&s, "%d", ost->owner_file->index); break;
        case ENC_STATS_STREAM_IDX: appendf(&s, "%d", ost->index); break;
        case ENC_STATS_FRAME_NUM: appendf(&s, "%" PRIu64, counter); break;
        case ENC_STATS_FRAME_NUM_IN: appendf(&s, "%" PRIu64, fm ? fm->decoded_index : UINT64_MAX); break;
        case ENC_STATS_TIMEBASE: appendf(&s, "%d/%d", tb.num, tb.den); break;
        case ENC_STATS_TIMEBASE_IN: {
            const AVRational tbi = have_in_ts ? fm->decoded_tb : AVRational{0, 1};
            appendf(&s, "%d/%d", tbi.num, tbi.den);
            break;
        }
        case ENC_STATS_PTS: appendf(&s, "%" PRId64, pts); break;
        case ENC_STATS_PTS_TIME: appendf(&s, "%g", static_cast<double>(pts) * av_q2d(tb)); break;
        case ENC_STATS_PTS_IN: appendf(&s, "%" PRId64, have_in_ts ? fm->decoded_pts : INT64_MAX); break;
        case ENC_STATS_PTS_TIME_IN:
            appendf(&s, "%g", have_in_ts ? static_cast<double>(fm->decoded_pts) * av_q2d(fm->decoded_tb) : INFINITY);
            break;
        case ENC_STATS_DTS: appendf(&s, "%" PRId64, pkt->dts); break;
        case ENC_STATS_DTS_TIME: appendf(&s, "%g", static_cast<double>(pkt->dts) * av_q2d(tb)); break;
        // encode_frame writes its line before adding the frame's samples, so this is the position
        // of the frame's first sample: with 1024 samples per frame the lines show 0, 1024, 2048.
        case ENC_STATS_SAMPLE_NUM: appendf(&s, "%" PRIu64, e ? e->nb_samples_in : 0); break;
        case ENC_STATS_NB_SAMPLES: appendf(&s, "%d", frame->nb_samples); break;
        case ENC_STATS_PKT_SIZE: appendf(&s, "%d", pkt->size); break;
        case ENC_STATS_BITRATE: {
            // A duration of at least one tick avoids a division by zero. A packet of 1000 bytes
            // lasting one tick of 1/25 s gives 8000 / 0.04 = 200000 bits per second.
            const double dur = static_cast<double>(std::max<int64_t>(pkt->duration, 1)) * av_q2d(tb);
            appendf(&s, "%g", pkt->size * 8.0 / dur);
            break;
        }
        case ENC_STATS_AVG_BITRATE: {
            const double t = static_cast<double>(pkt->dts) * av_q2d(tb);
            // An average needs a positive dts; -1 stands for no value. In post-encoding lines the
            // byte count does not yet include this packet, since packet_out adds it afterwards.
            appendf(&s, "%g", t > 0 && e ? static_cast<double>(e->nb_bytes_out) * 8.0 / t : -1.0);
            break;
        }
        case ENC_STATS_KEYFRAME: s += (pkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N"; break;
        default: av_assert0(0);
        }
    }
    s += '\n';

    // The line is built without the lock and written under it in one piece, newline included. The
    // flush belongs inside too, as the I/O context's buffer is shared.
    std::lock_guard<std::mutex> lk(stats->io->lock);
    avio_write(stats->io->io, reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    avio_flush(stats->io->io);
}

// Builds the line piece by piece on the stack and takes the lock only to open the file and write.
// packet_out calls it before raising its counters, so the frame number starts at 0 and s_size
// leaves this packet out.
int vstats_write(OutputStream* ost, const AVPacket* pkt, int quality, int pict_type, double psnr) {
    const Encoder* e = ost->encoder;
    const AVCodecContext* ctx = e->enc_ctx.get();
    char line[512];
    int n = 0;
    auto put = [&](const char* fmt, auto... args) {
        // snprintf returns the untruncated length, so n can pass the end of the buffer; later
        // pieces are then skipped and the remaining size never goes negative.
        if (n < static_cast<int>(sizeof(line)))
            n += snprintf(line + n, sizeof(line) - n, fmt, args...);
    };
    const long long frame_number = static_cast<long long>(e->nb_packets_out);
    // Lambda units back to the quantiser scale: 236 / 118 gives 2.0.
    const double q = quality / static_cast<double>(FF_QP2LAMBDA);
    if (vstats_version <= 1)
        put("frame= %5lld q= %2.1f ", frame_number, q);
    else
        put("out= %2d st= %2d frame= %5lld q= %2.1f ", ost->owner_file->index, ost->index, frame_number, q);
    if (psnr >= 0)
        put("PSNR= %6.2f ", psnr);
    put("f_size= %6d ", pkt->size);
    // The floor of 0.01 s keeps the average finite for a zero or negative dts.
    const double ti1 = std::max(static_cast<double>(pkt->dts) * av_q2d(pkt->time_base), 0.01);
    // Takes the packet to last one tick of the encoder's time base: 1000 bytes at 1/25 give 8000 /
    // 0.04 / 1000 = 200 kbit/s.
    const double bitrate = pkt->size * 8.0 / av_q2d(ctx->time_base) / 1000.0;
    const double avg_bitrate = static_cast<double>(e->nb_bytes_out) * 8.0 / ti1 / 1000.0;
    put("s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
        static_cast<double>(e->nb_bytes_out) / 1024.0, ti1, bitrate, avg_bitrate);
    put("type= %c\n", av_get_picture_type_char(static_cast<enum AVPictureType>(pict_type)));
    // Brings n back to the text really stored, without the terminating zero.
    n = std::min<int>(n, sizeof(line) - 1);

    int err = 0;
    {
        std::lock_guard<std::mutex> lk(g_vstats_lock);
        // Tested under the lock, so that two encoder threads cannot both open the file and
        // truncate each other's lines.
        if (!vstats_file) {
            vstats_file = fopen(vstats_filename, "w");
            err = vstats_file ? 0 : errno;
        }
        if (vstats_file)
            fwrite(line, 1, static_cast<size_t>(n), vstats_file);
    }
    if (err) {
        // errno was saved right after fopen because releasing the lock may change it; perror reads
        // it from here.
        errno = err;
        perror("fopen");
        return AVERROR(err);
    }
    return 0;
}

// Must run after the last line has been written: the handles die with the table, and each
// StatsOutputFile still holds a plain pointer to one.
void close_stats_files() {
    for (auto& h : g_stats_files) avio_closep(&h->io);
    g_stats_files.clear();
}
