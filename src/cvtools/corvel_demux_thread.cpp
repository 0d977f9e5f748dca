// The demuxing thread of an input file: reads packets, repairs and offsets
// their timestamps, paces reading, runs the input bitstream filters and
// hands the packets to the scheduler.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

#include "cvtools/compat/av_owners.h"
#include "cvtools/compat/compat.h"
#include "cvtools/compat/sched_assert.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_run_state.h"
#include "cvtools/thread_queue.h"
#include "cvtools/corvel_opt.h"

namespace {

// A named object, because cv_ts2timestr is given the address of a time base and C++ can't take the
// address of a temporary.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// Codecs whose frames may be coded as fields (the parser's repeat_pict then
// counts fields); newer codec descriptors carry this as a property.
bool codec_is_field_based(enum AVCodecID id) {
    return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_H264;
}

const char* media_type_name(const InputStream* ist) {
    // The library returns null for an unknown type, which must not reach a %s.
    const char* s = av_get_media_type_string(ist->par->codec_type);
    return s ? s : "unknown";
}

// Compares (a, tb_a) with (b, tb_b): true when a is earlier.
bool earlier(int64_t a, AVRational tb_a, int64_t b, AVRational tb_b) { return av_compare_ts(a, tb_a, b, tb_b) < 0; }

// Lives on the stack of demux_thread for the whole run. Both packets are reused from one read to
// the next, so each has to be empty again before it is filled; f is only borrowed.
struct DemuxThread {
    InputFile* f;
    cv::PacketPtr pkt;      // the packet read
    cv::PacketPtr pkt_bsf;  // the spare: bitstream filter output
};

// Corrects the packet in a fixed order: timestamp wrap, file offset, scale, then the shift of
// earlier loop passes. The extremes recorded at the end thus describe final times, which
// seek_to_start needs to measure a pass. Missing timestamps are skipped throughout, because adding
// to AV_NOPTS_VALUE would make it look like a real time.
void ts_fixup(InputFile* f, InputStream* ist, AVPacket* pkt) {
    const AVRational tb = pkt->time_base;
    const int bits = ist->st->pts_wrap_bits;

    // A timestamp more than half the wrap range above the file's start is taken as lying before
    // it. With 33 bits and a start of 1000, 8589934092 exceeds 1000 + 2^32 and becomes -500.
    if (!ist->wrap_correction_done && f->start_time_effective != AV_NOPTS_VALUE && bits < 64) {
        const int64_t stime = av_rescale_q(f->start_time_effective, AV_TIME_BASE_Q, tb);
        const int64_t stime2 = stime + (int64_t{1} << bits);
        // Set in advance and cleared again when either timestamp was corrected, so the check goes
        // on until a packet arrives that needs no correction.
        ist->wrap_correction_done = 1;
        if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + (int64_t{1} << (bits - 1))) {
            pkt->dts -= int64_t{1} << bits;
            ist->wrap_correction_done = 0;
        }
        if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + (int64_t{1} << (bits - 1))) {
            pkt->pts -= int64_t{1} << bits;
            ist->wrap_correction_done = 0;
        }
    }

    const int64_t offset = av_rescale_q(f->ts_offset, AV_TIME_BASE_Q, tb);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += offset;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += offset;

    // The product is cut towards zero: 1001 scaled by 0.5 gives 500.
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts = static_cast<int64_t>(static_cast<double>(pkt->pts) * ist->ts_scale);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts = static_cast<int64_t>(static_cast<double>(pkt->dts) * ist->ts_scale);

    // Moves the packet behind all the earlier passes, by the length that seek_to_start has
    // measured.
    const int64_t shift = av_rescale_q(f->loop_duration, f->loop_duration_tb, tb);
    if (pkt->pts != AV_NOPTS_VALUE) {
        // Decoded audio ends where its decoder says (returned by the flush
        // request), so packet durations do not count there.
        const int64_t d = f->have_audio_dec ? 0 : pkt->duration;
        pkt->pts += shift;
        // Streams have different time bases, so the extremes are kept with their own base and
        // compared through av_compare_ts rather than as plain numbers.
        if (f->max_pts == AV_NOPTS_VALUE || earlier(f->max_pts, f->max_pts_tb, pkt->pts + d, tb)) {
            f->max_pts = pkt->pts + d;
            f->max_pts_tb = tb;
        }
        if (f->min_pts == AV_NOPTS_VALUE || earlier(pkt->pts, tb, f->min_pts, f->min_pts_tb)) {
            f->min_pts = pkt->pts;
            f->min_pts_tb = tb;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += shift;
}

// Gives the current packet the correction that later packets get from ts_f_offset, so that it
// doesn't keep the jump just detected.
void shift_by(AVPacket* pkt, int64_t delta_us) {
    const int64_t d = av_rescale_q(delta_us, AV_TIME_BASE_Q, pkt->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts -= d;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= d;
}

// The threshold is in seconds and delta in microseconds: with a threshold of 10, a jump in either
// direction has to exceed 10000000.
bool beyond(int64_t delta, float threshold_s) {
    return static_cast<float>(std::llabs(delta)) > threshold_s * static_cast<float>(AV_TIME_BASE);
}

// Compares the packet with next_dts, the time ist_dts_update predicted from the stream's previous
// packet. Formats flagged AVFMT_TS_DISCONT have a jump absorbed into an offset for the whole file;
// in other formats the implausible timestamp is removed. The caller guarantees a valid dts.
void ts_discontinuity_detect(InputFile* f, InputStream* ist, AVPacket* pkt) {
    const AVRational tb = pkt->time_base;
    const int bits = ist->st->pts_wrap_bits;
    const bool fmt_discont = f->ctx->iformat->flags & AVFMT_TS_DISCONT;
    // AV_ROUND_PASS_MINMAX passes INT64_MIN and INT64_MAX through unchanged instead of rescaling
    // them.
    const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const int64_t pkt_dts = av_rescale_q_rnd(pkt->dts, tb, AV_TIME_BASE_Q, rnd);
    bool disable = copyts;

    // With copyts, jumps are left alone except for a counter wrap: if adding 2^bits brings the
    // packet more than ten times closer to the prediction, correction is turned on again. For 33
    // bits at 90 kHz a wrap is about 95443.7 s, so a dts of 0.1 s after a prediction of 95443 s
    // qualifies.
    if (copyts && ist->next_dts != AV_NOPTS_VALUE && fmt_discont && bits < 60) {
        const int64_t wrap_dts = av_rescale_q_rnd(pkt->dts + (int64_t{1} << bits), tb, AV_TIME_BASE_Q, rnd);
        if (std::llabs(wrap_dts - ist->next_dts) < std::llabs(pkt_dts - ist->next_dts) / 10)
            disable = false;
    }

    if (ist->next_dts != AV_NOPTS_VALUE && !disable) {
        int64_t delta = pkt_dts - ist->next_dts;
        if (fmt_discont) {
            // Besides large jumps either way, a step back to more than 0.1 s before the previous
            // packet's time counts as a discontinuity, even below the threshold.
            if (beyond(delta, dts_delta_threshold) || pkt_dts + AV_TIME_BASE / 10 < ist->dts) {
                // If 5000000 was expected and 65000000 arrives, delta is 60000000: the offset
                // drops by 60 s and the packet itself moves back to 5000000.
                f->ts_offset_discont -= delta;
                av_log(ist, AV_LOG_WARNING,
                       "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64 "\n", ist->st->id,
                       delta, f->ts_offset_discont);
                shift_by(pkt, delta);
            }
        } else {
            if (beyond(delta, dts_error_threshold)) {
                av_log(ist, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
                       ist->next_dts, pkt->stream_index);
                // ist_dts_update then falls back on its prediction for this packet.
                pkt->dts = AV_NOPTS_VALUE;
            }
            if (pkt->pts != AV_NOPTS_VALUE) {
                const int64_t pkt_pts = av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q);
                // The pts is measured against the predicted dts too, and is judged on its own:
                // either timestamp can be dropped while the other stays.
                delta = pkt_pts - ist->next_dts;
                if (beyond(delta, dts_error_threshold)) {
                    av_log(ist, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                           ist->next_dts, pkt->stream_index);
                    pkt->pts = AV_NOPTS_VALUE;
                }
            }
        }
    } else if (ist->next_dts == AV_NOPTS_VALUE && !copyts && fmt_discont && f->last_ts != AV_NOPTS_VALUE) {
        // A stream's first packet has no prediction yet, so it is compared with the latest time
        // seen in any watched stream of the file.
        const int64_t delta = pkt_dts - f->last_ts;
        if (beyond(delta, dts_delta_threshold)) {
            f->ts_offset_discont -= delta;
            av_log(ist, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                   delta, f->ts_offset_discont);
            shift_by(pkt, delta);
        }
    }
    // Taken after the corrections above, so the next comparison between streams sees the adjusted
    // time.
    f->last_ts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
}

void ts_discontinuity_process(InputFile* f, InputStream* ist, AVPacket* pkt) {
    // The offset found so far is applied before detection, since a jump that is already accounted
    // for would otherwise be detected again on each packet.
    const int64_t offset = av_rescale_q(f->ts_offset_discont, AV_TIME_BASE_Q, pkt->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += offset;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += offset;
    const AVMediaType type = ist->par->codec_type;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->dts != AV_NOPTS_VALUE)
        ts_discontinuity_detect(f, ist, pkt);
}

// Leaves ist->dts as this packet's time and next_dts as the expected time of the next one, both in
// microseconds. The discontinuity check, the pacing and the recording limit work with these
// values, which exist even when packets carry no dts.
void ist_dts_update(InputStream* ist, const AVPacket* pkt) {
    const AVCodecParameters* par = ist->par.get();
    const AVRational avg = ist->st->avg_frame_rate;

    if (!ist->saw_first_ts) {
        // Decoding starts earlier than display by the reorder delay: a video_delay of 2 at 25
        // frames per second gives -80000. A known pts is then added to that.
        ist->first_dts = ist->dts = avg.num ? static_cast<int64_t>(-par->video_delay * AV_TIME_BASE / av_q2d(avg)) : 0;
        if (pkt->pts != AV_NOPTS_VALUE) {
            ist->dts += av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q);
            ist->first_dts = ist->dts;
        }
        ist->saw_first_ts = 1;
    }
    if (ist->next_dts == AV_NOPTS_VALUE)
        ist->next_dts = ist->dts;
    // A real dts replaces the prediction; without one, the predicted time stands for this packet.
    if (pkt->dts != AV_NOPTS_VALUE)
        ist->next_dts = av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
    ist->dts = ist->next_dts;

    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // Uses the frame size when the sample rate is known: 1024 samples at 48000 Hz add 21333
        // microseconds. The product is computed in 64 bits.
        if (par->sample_rate)
            ist->next_dts += (int64_t{AV_TIME_BASE} * par->frame_size) / par->sample_rate;
        else
            ist->next_dts += av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
        break;
    case AVMEDIA_TYPE_VIDEO:
        // With a forced rate the time is snapped to whole frames, so rounding errors don't build
        // up. At 25 frames per second 83000 is frame 2, and the next time becomes frame 3, or
        // 120000.
        if (ist->framerate.num) {
            const AVRational frame_tb = av_inv_q(ist->framerate);
            const int64_t n = av_rescale_q(ist->next_dts, AV_TIME_BASE_Q, frame_tb);
            ist->next_dts = av_rescale_q(n + 1, frame_tb, AV_TIME_BASE_Q);
        } else if (pkt->duration) {
            ist->next_dts += av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
        } else if (avg.num) {
            // Counts in fields, two to a frame by default. At 25 frames per second a field lasts
            // 20000 microseconds, so a repeat_pict of 2 gives 3 fields and adds 60000.
            const AVRational field_rate = av_mul_q(avg, AVRational{2, 1});
            int fields = 2;
            const AVCodecParserContext* parser = av_stream_get_parser(ist->st);
            if (codec_is_field_based(par->codec_id) && parser)
                fields = 1 + parser->repeat_pict;
            ist->next_dts += av_rescale_q(fields, av_inv_q(field_rate), AV_TIME_BASE_Q);
        }
        break;
    default: break;
    }
}

void debug_ts_line(const InputFile* f, const InputStream* ist, const AVPacket* pkt, const char* stage) {
    av_log(nullptr, AV_LOG_INFO,
           "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
           "duration_time:%s\n",
           stage, f->index, pkt->stream_index, media_type_name(ist), cv_ts2str(pkt->pts),
           cv_ts2timestr(pkt->pts, &pkt->time_base), cv_ts2str(pkt->dts), cv_ts2timestr(pkt->dts, &pkt->time_base),
           cv_ts2str(pkt->duration), cv_ts2timestr(pkt->duration, &pkt->time_base));
}

// -re / -readrate: waits until the packet's position is due.
void readrate_sleep(InputFile* f) {
    // Pacing follows the stream that is furthest behind and sleeps only when even that one is
    // ahead of the permitted position. All times are in microseconds.
    int64_t file_start = 0;
    // With copyts the timestamps keep their original origin, so the start has to be taken off
    // before they are compared with elapsed time.
    if (copyts) {
        file_start = (start_at_zero || f->start_time_effective == AV_NOPTS_VALUE) ? 0 : f->start_time_effective;
        file_start += f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time;
    }
    const auto burst_until = static_cast<int64_t>(f->readrate_initial_burst * AV_TIME_BASE);

    const InputStream* lead = nullptr;
    int64_t position = 0, stream_offset = 0;
    for (int i = 0; i < f->nb_streams; i++) {
        const InputStream* ist = f->streams[i];
        // Streams that are unused or finished, or that haven't had a packet yet, would hold the
        // position back for good.
        if (ist->discard || ist->finished || ist->first_dts == AV_NOPTS_VALUE)
            continue;
        const int64_t off = FFMAX(ist->first_dts, file_start);
        const int64_t pos = ist->dts - off;
        if (!lead || pos < position) {
            lead = ist;
            position = pos;
            stream_offset = off;
        }
    }
    // Within the initial burst, reading isn't slowed at all.
    if (!lead || position <= burst_until)
        return;

    const int64_t now = av_gettime_relative();
    const int64_t elapsed = now - f->wallclock_start;
    // The position allowed by now. With a burst of 0.5 s, a rate of 2 and 3 s elapsed it is
    // 6500000, so a stream at 7000000 waits for half a second.
    int64_t limit = burst_until + static_cast<int64_t>(f->readrate * static_cast<float>(elapsed));
    const int64_t lag = FFMAX(limit - position, 0);

    // Catching up begins once reading is more than 0.3 s late. While it is under way, it restarts
    // from the present position only if the lag has grown by another 0.3 s.
    if ((!f->lag && lag > 0.3 * AV_TIME_BASE) ||
        (f->lag && static_cast<double>(lag) > static_cast<double>(f->lag) + 0.3 * AV_TIME_BASE)) {
        // A non-zero lag marks catching up as active; the time and position saved with it are
        // where the faster rate starts counting.
        f->lag = lag;
        f->resume_wc = now;
        f->resume_pts = position;
        av_log(f, f->lag_warned ? AV_LOG_DEBUG : AV_LOG_WARNING,
               "Resumed reading at pts %0.3f with rate %0.3f after a lag of %0.3fs\n",
               static_cast<double>(position + stream_offset) / AV_TIME_BASE, f->readrate_catchup,
               static_cast<double>(lag) / AV_TIME_BASE);
        f->lag_warned = 1;
    }
    if (f->lag) {
        // Tested against the normal limit: once the position reaches it, the state is cleared and
        // the ordinary rate applies again.
        if (limit - position <= 0) {
            f->lag = f->resume_wc = f->resume_pts = 0;
        } else {
            // Until then the limit grows from the resume point at the catch-up rate, not without
            // bound.
            limit = f->resume_pts + static_cast<int64_t>(f->readrate_catchup * static_cast<float>(now - f->resume_wc));
        }
    }
    if (limit < position) {
        // Consumers may still be waiting for a wakeup about packets already queued, so these go
        // out before the thread sleeps.
        cv::deliver_held_wakeups();
        // av_usleep takes an unsigned count, so longer waits are capped before the cast.
        av_usleep(static_cast<unsigned>(FFMIN(position - limit, int64_t{UINT_MAX})));
    }
}

// Hands one packet of ist to the scheduler (label for the messages).
int do_send(InputFile* f, InputStream* ist, AVPacket* pkt, unsigned flags, const char* label) {
    // A stream whose consumers are all done takes nothing more (only the
    // output of a bitstream filter flush can still arrive for it).
    if (ist->finished) {
        av_packet_unref(pkt);
        return 0;
    }
    // From here on the packet carries the scheduler's stream index. Code that looks up f->streams
    // or the container's streams by this field has to run earlier.
    pkt->stream_index = ist->sch_idx_stream;
    const int ret = cv::demuxer_put(f->sch, static_cast<unsigned>(f->index), pkt, flags);
    // The end of one stream isn't the end of the file. It is marked finished and counted once, and
    // AVERROR_EOF goes up only when every used stream is done; until then 0 keeps the thread
    // reading.
    if (ret == AVERROR_EOF) {
        av_packet_unref(pkt);
        av_log(ist, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
        ist->finished = 1;
        if (++f->nb_streams_finished == f->nb_streams_used) {
            av_log(f, AV_LOG_VERBOSE, "All consumers are done\n");
            return AVERROR_EOF;
        }
        return 0;
    }
    if (ret < 0) {
        // AVERROR_EXIT is an ordinary request to stop and isn't reported as an error.
        if (ret != AVERROR_EXIT)
            av_log(f, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", label, cv_err2str(ret));
        return ret;
    }
    return 0;
}

// Sends pkt of ist (null: end of the bitstream filter chain) through the
// stream's filters, if any.
int demux_send(DemuxThread* t, InputStream* ist, AVPacket* pkt, unsigned flags) {
    InputFile* f = t->f;
    // A null packet only makes sense as the end signal for a filter chain.
    cv_assert_named(ist->bsf || pkt, "ds->bsf || (dsg && dsg->graph) || pkt");

    // Subtitle streams can stay silent for long, so each timed packet first sends a marked packet
    // with the same time to the streams that asked for one. It goes ahead of the real packet.
    if (pkt && pkt->pts != AV_NOPTS_VALUE && f->heartbeat_pkt) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream* other = f->streams[i];
            if (other->finished || !other->wanted_heartbeat)
                continue;
            AVPacket* hb = f->heartbeat_pkt.get();
            hb->pts = pkt->pts;
            hb->time_base = pkt->time_base;
            hb->opaque = reinterpret_cast<void*>(PACKET_MARK_SUBTITLE_PULSE);
            const int ret = do_send(f, other, hb, 0, "heartbeat");
            if (ret < 0)
                return ret;
        }
    }

    if (!ist->bsf) {
        // Without filters this is the last point at which packets of an unused stream are dropped.
        if (ist->discard) {
            av_packet_unref(pkt);
            return 0;
        }
        return do_send(f, ist, pkt, flags, "demuxed");
    }

    AVBSFContext* bsf = ist->bsf.get();
    if (pkt) {
        // The chain was initialised for this time base in set_bitstream_filters, so packets have
        // to be converted before they are submitted.
        av_packet_rescale_ts(pkt, pkt->time_base, bsf->time_base_in);
        pkt->time_base = bsf->time_base_in;
    }
    // On success the chain takes over the packet's content; on failure it stays here and has to be
    // released. A null packet tells the chain that no more input follows.
    int ret = av_bsf_send_packet(bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        av_log(ist, AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n", cv_err2str(ret));
        return ret;
    }
    // One input packet can yield none, one or several outputs, so the chain is drained until it
    // asks for more input. AVERROR_EOF appears after the null packet and is passed up without a
    // message, as flush_bsfs expects it.
    for (;;) {
        ret = av_bsf_receive_packet(bsf, t->pkt_bsf.get());
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(ist, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", cv_err2str(ret));
            return ret;
        }
        // The filters may change the time base, so each output packet is labelled with that of the
        // chain's output.
        t->pkt_bsf->time_base = bsf->time_base_out;
        ret = do_send(f, ist, t->pkt_bsf.get(), 0, "filtered");
        if (ret < 0)
            return ret;
    }
}

// Signals the end to each filter chain and sends on what it still holds. AVERROR_EOF is the
// expected outcome here.
int flush_bsfs(DemuxThread* t) {
    InputFile* f = t->f;
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream* ist = f->streams[i];
        if (!ist->bsf)
            continue;
        int ret = demux_send(t, ist, nullptr, 0);
        if (ret != AVERROR_EOF) {
            // A result of 0 would mean that the chain asked for more input after its end, which is
            // reported as an internal error.
            ret = ret >= 0 ? AVERROR_BUG : ret;
            av_log(ist, AV_LOG_ERROR, "Error flushing BSFs: %s\n", cv_err2str(ret));
            return ret;
        }
        // Clears the end state, without which the chain would take no packets in the next pass of
        // a loop.
        av_bsf_flush(ist->bsf.get());
    }
    return 0;
}

// End of a pass: the flush request collects the decoders' end time, the
// file is rewound and the next pass is shifted by the length of this one.
int seek_to_start(DemuxThread* t) {
    InputFile* f = t->f;
    AVPacket* pkt = t->pkt.get();
    av_packet_unref(pkt);
    // An empty packet with stream index -1 is the flush request. The scheduler's answer, the end
    // time and its time base, comes back in the same packet.
    pkt->stream_index = -1;
    int ret = cv::demuxer_put(f->sch, static_cast<unsigned>(f->index), pkt, 0);
    if (ret < 0)
        return ret;
    // Read before av_packet_unref, which resets both fields.
    const int64_t end_ts = pkt->pts;
    const AVRational end_tb = pkt->time_base;
    av_packet_unref(pkt);

    AVFormatContext* ic = f->ctx.get();
    // The upper bound equals the target, so the seek lands at or before the start of the file and
    // never after it.
    ret = avformat_seek_file(ic, -1, INT64_MIN, ic->start_time, ic->start_time, 0);
    if (ret < 0)
        return ret;

    if (end_ts != AV_NOPTS_VALUE &&
        (f->max_pts == AV_NOPTS_VALUE || earlier(f->max_pts, f->max_pts_tb, end_ts, end_tb))) {
        f->max_pts = end_ts;
        f->max_pts_tb = end_tb;
    }
    // Since max_pts already contains the shift of earlier passes, the result grows from pass to
    // pass. If a pass runs from 0 to 1000, the second one is shifted by 1000 and ends at 2000, and
    // the third is shifted by 2000.
    if (f->max_pts != AV_NOPTS_VALUE) {
        const int64_t min_pts =
            f->min_pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(f->min_pts, f->min_pts_tb, f->max_pts_tb);
        f->loop_duration = f->max_pts - min_pts;
        f->loop_duration_tb = f->max_pts_tb;
    }
    // Only positive counts go down; a negative one stays as it is and repeats the file without
    // end.
    if (f->loop > 0)
        f->loop--;
    return 0;
}

// One read packet from reading to sending. 0 to read on, or the thread's
// result.
int handle_packet(DemuxThread* t, AVPacket* pkt) {
    InputFile* f = t->f;
    AVFormatContext* ic = f->ctx.get();

    if (do_pkt_dump)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, do_hex_dump, ic->streams[pkt->stream_index]);

    // Packets of streams that turned up after the records were created, or whose consumers are
    // done, are dropped here. The first test also protects the array access in the second.
    if (pkt->stream_index >= f->nb_streams || f->streams[pkt->stream_index]->finished) {
        if (pkt->stream_index >= f->nb_streams_warn) {
            const AVStream* st = ic->streams[pkt->stream_index];
            const char* type = av_get_media_type_string(st->codecpar->codec_type);
            av_log(f, AV_LOG_WARNING, "New %s stream with index %d at pos:%" PRId64 " and DTS:%ss\n",
                   type ? type : "unknown", pkt->stream_index, pkt->pos, cv_ts2timestr(pkt->dts, &st->time_base));
            // Each new index is reported once; a packet of stream 5 also silences the message for
            // the indices below it.
            f->nb_streams_warn = pkt->stream_index + 1;
        }
        av_packet_unref(pkt);
        return 0;
    }
    InputStream* ist = f->streams[pkt->stream_index];

    // A damaged packet is still processed after the warning, unless xerror makes it fatal.
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
        av_log(f, xerror ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt input packet in stream %d\n", pkt->stream_index);
        if (xerror) {
            av_packet_unref(pkt);
            return AVERROR_INVALIDDATA;
        }
    }

    // fm refers to data that travels with the packet, so it must not be used after demux_send has
    // given the packet away.
    FrameMeta* fm = packet_meta_get(pkt);
    if (!fm) {
        av_packet_unref(pkt);
        return AVERROR(ENOMEM);
    }
    // The helpers below take the time base from the packet, so it has to be set before any of them
    // runs.
    pkt->time_base = ist->st->time_base;
    if (debug_ts)
        debug_ts_line(f, ist, pkt, "demuxer");
    ts_fixup(f, ist, pkt);
    if (debug_ts)
        debug_ts_line(f, ist, pkt, "demuxer+tsfixup");
    // Has to run between its neighbours: it needs the times corrected by ts_fixup, and it compares
    // them with a prediction that ist_dts_update is about to replace.
    ts_discontinuity_process(f, ist, pkt);
    ist_dts_update(ist, pkt);
    fm->demux_dts_us = ist->dts;

    unsigned flags = 0;
    // INT64_MAX means no limit. With copyts the timestamps aren't moved to zero, so the limit
    // moves instead: 10 s of recording with a start time of 5 s and start_at_zero ends at 15 s.
    if (f->recording_time != INT64_MAX) {
        int64_t start = 0;
        if (copyts) {
            start = f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time;
            start += (start_at_zero || f->start_time_effective == AV_NOPTS_VALUE) ? 0 : f->start_time_effective;
        }
        if (ist->dts >= f->recording_time + start)
            flags |= cv::DEMUX_PUT_STREAMCOPY_EOF;
    }

    ist->nb_packets++;
    ist->data_size += static_cast<uint64_t>(pkt->size);
    fm->latency_stamps[PROBE_DEMUX] = av_gettime_relative();

    if (debug_ts)
        av_log(nullptr, AV_LOG_INFO,
               "demuxer+corvel -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
               "duration:%s duration_time:%s off:%s off_time:%s\n",
               f->index, pkt->stream_index, media_type_name(ist), cv_ts2str(pkt->pts),
               cv_ts2timestr(pkt->pts, &pkt->time_base), cv_ts2str(pkt->dts), cv_ts2timestr(pkt->dts, &pkt->time_base),
               cv_ts2str(pkt->duration), cv_ts2timestr(pkt->duration, &pkt->time_base), cv_ts2str(f->ts_offset),
               cv_ts2timestr(f->ts_offset, &kMicroseconds));

    // Comes after ist_dts_update, because the wait is computed from the time of this very packet.
    if (f->readrate)
        readrate_sleep(f);

    return demux_send(t, ist, pkt, flags);
}

int demux_loop(DemuxThread* t) {
    InputFile* f = t->f;
    AVPacket* pkt = t->pkt.get();
    // Reading a pipe or a network stream can block for as long as its writer
    // likes: nothing this thread holds back may wait with it. A plain file
    // does not block, so its packets may wake their consumers a queue at a time.
    const bool input_can_block = !f->ctx->pb || !(f->ctx->pb->seekable & AVIO_SEEKABLE_NORMAL);
    for (;;) {
        if (input_can_block)
            cv::deliver_held_wakeups();
        int ret = av_read_frame(f->ctx.get(), pkt);
        // No data yet is not the end of the pass, so reading is tried again after 10 ms.
        if (ret == AVERROR(EAGAIN)) {
            cv::deliver_held_wakeups();
            av_usleep(10000);
            continue;
        }
        // A read error ends the pass in the same way as the end of the file. It becomes the
        // thread's result only with xerror, and only if no further pass follows.
        if (ret < 0) {
            int pass_ret;
            if (ret == AVERROR_EOF) {
                av_log(f, AV_LOG_VERBOSE, "EOF while reading input\n");
                pass_ret = AVERROR_EOF;
            } else {
                av_log(f, AV_LOG_ERROR, "Error during demuxing: %s\n", cv_err2str(ret));
                pass_ret = xerror ? ret : 0;
            }
            // Done at the end of each pass, before any rewind, so that packets held in the filters
            // still go out with the times of their own pass.
            const int flush_ret = flush_bsfs(t);
            if (f->loop == 0)
                return prefer_real_error(pass_ret == AVERROR_EOF ? 0 : pass_ret, flush_ret);
            ret = seek_to_start(t);
            if (ret < 0)
                return ret;
            continue;
        }
        ret = handle_packet(t, pkt);
        // Includes AVERROR_EOF, which here means that all consumers are done; it ends the thread
        // even if passes remain.
        if (ret < 0)
            return ret;
    }
}

}  // namespace

int demux_thread(void* arg) {
    // The thread takes no ownership of the file; the two packets are freed when t goes out of
    // scope.
    DemuxThread t{.f = static_cast<InputFile*>(arg), .pkt = cv::make_packet(), .pkt_bsf = cv::make_packet()};
    InputFile* f = t.f;
    if (!t.pkt || !t.pkt_bsf)
        return AVERROR(ENOMEM);

    AVFormatContext* ic = f->ctx.get();
    cv::set_thread_name("dmx%d:%s", f->index, ic->iformat->name);

    // A program whose streams are all unused is discarded as a whole. This reads the discard marks
    // that input_stream_use clears, so the consumers have to be set up before the thread starts.
    for (unsigned i = 0; i < ic->nb_programs; i++) {
        AVProgram* p = ic->programs[i];
        bool all_discarded = true;
        for (unsigned j = 0; j < p->nb_stream_indexes; j++)
            if (p->stream_index[j] < static_cast<unsigned>(f->nb_streams) && !f->streams[p->stream_index[j]]->discard)
                all_discarded = false;
        p->discard = all_discarded ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
    }

    f->read_started = 1;
    // readrate_sleep measures elapsed time from here, so it has to be set before the first packet
    // is read.
    f->wallclock_start = av_gettime_relative();

    const int ret = demux_loop(&t);
    // A requested stop and the end of all consumers are normal endings and are reported as
    // success.
    return ret == AVERROR_EXIT || ret == AVERROR_EOF ? 0 : ret;
}
