// The muxing thread of an output file and the operations around it.
#include "cvtools/corvel_mux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/stereo3d.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_mux_internal.h"

// Carries the packets of one output file from the scheduler into the container. The thread loop
// adjusts stream-copied packets, then each packet goes through the stream's bitstream filters, the
// file's sync queue and a timestamp correction before it is written; a stage the stream doesn't
// use is skipped. Set-up comes first: each stream's codec parameters and time base are fixed and
// the stream is reported ready, then the header is written. The trailer step refuses to run
// without that header, and also closes the file and prints totals from the per-stream counters
// raised during writing. The counter here goes up once for each header written.
std::atomic<int> nb_output_dumped{0};

namespace {

// ---------------------------------------------------------------------------
// Writing one packet

// The output's size so far; -1 without an I/O context. The size the I/O
// context reports counts only what reached the file, not what waits in its
// buffer, so for a file written front to back the position is the better
// figure: -fs then ends the file near its limit rather than up to a whole
// buffer past it.
int64_t measure_output_size(const AVFormatContext* s) {
    if (!s->pb)
        return -1;
    const int64_t size = avio_size(s->pb);
    const int64_t pos = avio_tell(s->pb);
    // A size that is zero or an error code leaves only the position. The maximum matters when the
    // position was moved back: with size 5000 and position 200 the result is 5000, while with size
    // 5000 and position 6000 it is 6000.
    return size > 0 ? std::max(size, pos) : pos;
}

// "total:..ms, demux-decode: ..ms/..%" for -debug_ts; "N/A" without probes.
void latency_text(const AVPacket* pkt, char* buf, size_t size) {
    // One name more than there are probes, because a segment runs from one probe to the next and
    // the last one ends at "mux", the present moment. Two equal neighbours mean the time was spent
    // inside that stage, so it is printed under a single name.
    static constexpr const char* kProbeNames[PROBE_NB + 1] = {"demux",  "decode", "decode", "filter",
                                                              "filter", "encode", "encode", "mux"};
    const FrameMeta* fm = packet_meta_find(pkt);
    // INT64_MIN marks a probe the packet never passed, so the total counts from the first one that
    // was stamped.
    int first = -1;
    if (fm) {
        for (int i = 0; i < PROBE_NB; i++) {
            if (fm->latency_stamps[i] != INT64_MIN) {
                first = i;
                break;
            }
        }
    }
    if (first < 0) {
        std::snprintf(buf, size, "N/A");
        return;
    }
    const int64_t now = av_gettime_relative();
    // At least 1, since the total is the divisor of the percentages below.
    const int64_t total = std::max<int64_t>(now - fm->latency_stamps[first], 1);
    size_t len = static_cast<size_t>(std::snprintf(buf, size, "total:%gms", total / 1000.0));
    int cur = first;
    while (cur < PROBE_NB && len < size) {
        // Unstamped probes are skipped, so their time falls into the segment that spans them. When
        // no later stamp exists, the segment ends now.
        int next = cur + 1;
        while (next < PROBE_NB && fm->latency_stamps[next] == INT64_MIN) next++;
        const int64_t end = next < PROBE_NB ? fm->latency_stamps[next] : now;
        const int64_t seg = end - fm->latency_stamps[cur];
        // Only segments above 5 % of the total are printed: out of 10000 us, 500 us is left out
        // and 501 us is shown.
        if (seg * 100 > total * 5) {
            const char* a = kProbeNames[cur];
            const char* b = kProbeNames[next];
            int n;
            if (std::strcmp(a, b) != 0)
                n = std::snprintf(buf + len, size - len, ", %s-%s: %gms/%d%%", a, b, seg / 1000.0,
                                  static_cast<int>(seg * 100 / total));
            else
                n = std::snprintf(buf + len, size - len, ", %s: %gms/%d%%", a, seg / 1000.0,
                                  static_cast<int>(seg * 100 / total));
            if (n < 0)
                break;
            // snprintf returns the length it wanted, not what it stored. The clamp keeps the next
            // write offset inside the buffer once the text has been cut.
            len = std::min(size - 1, len + static_cast<size_t>(n));
        }
        cur = next;
    }
}

// Returns either a constant or the caller's buffer, so several calls within one log statement each
// need a buffer of their own.
const char* ts_or_nopts(int64_t ts, char* buf, size_t size) {
    if (ts == AV_NOPTS_VALUE)
        return "NOPTS";
    std::snprintf(buf, size, "%" PRId64, ts);
    return buf;
}

}  // namespace

// Converts the packet to the stream's time base, then makes its timestamps acceptable to the
// container: dts no later than pts, and dts rising from packet to packet. It fails only under
// xerror, and the packet then still belongs to the caller.
int mux_fix_timestamps(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    AVStream* st = ost->container_stream;
    const AVFormatContext* s = of->format_ctx;

    // Copied audio may come in a time base too coarse for its frames. 1024 samples at 48000 Hz
    // last 21.33 ms, which a millisecond clock gives as 21, 21, 22. Rescaling with the frame's
    // sample count and a state kept from packet to packet stops that rounding from reaching the
    // output.
    if (!ost->encoder && ost->type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE &&
        st->codecpar->sample_rate > 0) {
        int duration = av_get_audio_frame_duration2(st->codecpar, pkt->size);
        // Zero means the length can't be told from the packet, so the codec's fixed frame size is
        // used.
        if (!duration)
            duration = st->codecpar->frame_size;
        const AVRational rate_tb{1, st->codecpar->sample_rate};
        pkt->dts =
            av_rescale_delta(pkt->time_base, pkt->dts, rate_tb, duration, &ost->audio_rescale_state, st->time_base);
        pkt->pts = pkt->dts;
        pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, st->time_base);
    } else {
        av_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
    }
    // Set only now, because the conversions above still read the packet's old time base.
    pkt->time_base = st->time_base;

    if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
        if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
            av_log(ost, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", pkt->dts,
                   pkt->pts);
            // The median of pts, dts and the last dts + 1.
            const int64_t a = pkt->pts, b = pkt->dts;
            // With pts 100, dts 105 and a last dts of 101, the candidates are 100, 105 and 102,
            // and both stamps become 102. Before the first write the third candidate is INT64_MIN,
            // so the smaller of pts and dts wins.
            const int64_t c = ost->prev_dts_written == INT64_MIN ? INT64_MIN : ost->prev_dts_written + 1;
            const int64_t med = std::max(std::min(a, b), std::min(std::max(a, b), c));
            pkt->pts = pkt->dts = med;
        }
        if ((ost->type == AVMEDIA_TYPE_AUDIO || ost->type == AVMEDIA_TYPE_VIDEO ||
             ost->type == AVMEDIA_TYPE_SUBTITLE) &&
            pkt->dts != AV_NOPTS_VALUE && ost->prev_dts_written != INT64_MIN) {
            // The lowest dts allowed: after 500 it is 501, or 500 again when the format accepts
            // equal timestamps.
            const int64_t max = ost->prev_dts_written + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
                // Small corrections of up to 2 ticks on audio and subtitles are logged at debug
                // level only; video and larger jumps give a warning.
                const int level = xerror                                                    ? AV_LOG_ERROR
                                  : (ost->type == AVMEDIA_TYPE_VIDEO || max - pkt->dts > 2) ? AV_LOG_WARNING
                                                                                            : AV_LOG_DEBUG;
                av_log(ost, level, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ",
                       ost->prev_dts_written, pkt->dts);
                if (xerror) {
                    av_log(ost, AV_LOG_FATAL, "aborting.\n");
                    return AVERROR(EINVAL);
                }
                av_log(ost, level,
                       "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
                // Compared before dts changes. A pts that was not behind dts is lifted along with
                // it, so it doesn't end up below the new dts; a missing pts is the smallest value
                // and stays missing.
                if (pkt->pts >= pkt->dts)
                    pkt->pts = std::max(pkt->pts, max);
                pkt->dts = max;
            }
        }
    }
    // A missing dts equals INT64_MIN, the mark for "nothing written yet", so the packet after it
    // skips the order check.
    ost->prev_dts_written = pkt->dts;
    return 0;
}

namespace {

// Hands one packet to the container (consumed on every path). AVERROR_EOF
// once the file reached -fs.
int write_packet(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    AVFormatContext* s = of->format_ctx;

    const int64_t size = measure_output_size(s);
    of->current_size.store(size);
    // Tested before the write, so the packet that crosses the limit is still written and the next
    // one ends the file. The unknown size of -1 doesn't reach a limit of zero or more.
    if (size >= of->size_limit) {
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }

    int ret = mux_fix_timestamps(of, ost, pkt);
    if (ret < 0) {
        av_packet_unref(pkt);
        return ret;
    }

    if (debug_ts) {
        char b1[32], b2[32], b3[32], lat[512];
        latency_text(pkt, lat, sizeof(lat));
        av_log(ost, AV_LOG_INFO,
               "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
               ts_or_nopts(pkt->pts, b1, sizeof(b1)), cv_ts2timestr(pkt->pts, &ost->container_stream->time_base),
               ts_or_nopts(pkt->dts, b2, sizeof(b2)), cv_ts2timestr(pkt->dts, &ost->container_stream->time_base),
               ts_or_nopts(pkt->duration, b3, sizeof(b3)),
               cv_ts2timestr(pkt->duration, &ost->container_stream->time_base), pkt->size, lat);
    }

    ost->bytes_written += static_cast<uint64_t>(pkt->size);
    // fetch_add gives the count before this packet, so the statistics line numbers packets from 0.
    // Both counters go up before the muxer has accepted the packet.
    const uint64_t nb = ost->packet_count.fetch_add(1);
    // The container picks the stream by this index.
    pkt->stream_index = ost->index;
    if (ost->stats_pre_mux.io)
        stats_line_write(ost, &ost->stats_pre_mux, nullptr, pkt, nb);

    // Takes over the packet's data even on failure and leaves the packet blank for reuse. It may
    // hold packets back to interleave the streams by dts.
    ret = av_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error submitting a packet to the muxer: %s\n", cv_err2str(ret));
        av_packet_unref(pkt);
        return ret;
    }
    return 0;
}

// Writes pkt (null: the stream ended) through the file's sync queue when it
// has one. AVERROR_EOF: the stream (with *stream_ended) or the file ended.
int sync_queue_write(OutputFile* of, OutputStream* ost, AVPacket* pkt, int* stream_ended) {
    // Without a queue there is nothing to flush at the end of the stream, so a null packet simply
    // succeeds.
    if (ost->mux_queue_slot < 0)
        return pkt ? write_packet(of, ost, pkt) : 0;

    int ret = of->mux_sync_queue->submit(static_cast<unsigned>(ost->mux_queue_slot),
                                         pkt ? cv::sq_packet(pkt) : cv::sq_none());
    // A refused packet is released here. End of file from submit concerns this stream alone, which
    // the flag tells the caller.
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        if (ret == AVERROR_EOF)
            *stream_ended = 1;
        return ret;
    }
    // One submitted packet can release several, also from other streams, so the queue is drained
    // until it has nothing ready. The result of fetch is the index of the stream the packet
    // belongs to, which need not be ost.
    for (;;) {
        ret = of->mux_sync_queue->fetch(-1, cv::sq_packet(of->mux_sync_packet.get()));
        if (ret == AVERROR(EAGAIN))
            return 0;
        // The flag stays untouched here, so the thread reads this end of file as the end of the
        // whole output, not of one stream.
        if (ret < 0)
            return ret;  // AVERROR_EOF: every stream is done
        ret = write_packet(of, of->streams[ret], of->mux_sync_packet.get());
        if (ret < 0)
            return ret;
    }
}

// Runs pkt (null: flush) through the stream's bitstream filters, then writes
// what they give.
int bsf_write(OutputFile* of, OutputStream* ost, AVPacket* pkt, int* stream_ended) {
    if (!ost->bsf_chain)
        return sync_queue_write(of, ost, pkt, stream_ended);

    AVBSFContext* bsf = ost->bsf_chain.get();
    // The filter was initialised with its own input time base and expects timestamps in it.
    if (pkt)
        av_packet_rescale_ts(pkt, pkt->time_base, bsf->time_base_in);
    // A null packet tells the filter that no more input follows. On success the filter owns the
    // data; on failure it stays here and must be released.
    int ret = av_bsf_send_packet(bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        av_log(ost, AV_LOG_ERROR, "Error submitting a packet for bitstream filtering: %s\n", cv_err2str(ret));
        return ret;
    }
    AVPacket* out = ost->bsf_out_packet.get();
    for (;;) {
        // A filter may turn one packet into none or several, so it is read until it asks for more
        // input.
        ret = av_bsf_receive_packet(bsf, out);
        if (ret == AVERROR(EAGAIN))
            return 0;
        // Reached after the flush, once the filter has given its last packet. Only then may the
        // sync queue hear that the stream is over. An error from the queue outranks the normal
        // end.
        if (ret == AVERROR_EOF) {
            *stream_ended = 1;
            ret = sync_queue_write(of, ost, nullptr, stream_ended);
            return ret < 0 ? ret : AVERROR_EOF;
        }
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s", cv_err2str(ret));
            if (xerror)
                return ret;
            continue;
        }
        // mux_fix_timestamps converts from the packet's own time base, so it has to name the
        // filter's output time base.
        out->time_base = bsf->time_base_out;
        ret = sync_queue_write(of, ost, out, stream_ended);
        if (ret < 0)
            return ret;
    }
}

}  // namespace

// Decides whether a stream-copied packet is kept, dropped or ends the stream, and moves a kept one
// onto the output's timeline. Packets of encoded streams don't come through here.
int mux_copy_prepare(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    const int64_t start = of->start_time == INT64_MIN ? 0 : of->start_time;
    const FrameMeta* fm = packet_meta_find(pkt);
    const int64_t dts_est = fm ? fm->demux_dts_us : AV_NOPTS_VALUE;

    // Both limits are in microseconds. With a start of 10 s and a duration of 5 s, the first
    // packet estimated at 15000000 or later ends the stream, even if none was kept before.
    if (of->duration_limit != INT64_MAX && dts_est != AV_NOPTS_VALUE && dts_est >= of->duration_limit + start)
        return MUX_COPY_END;

    // These tests only choose the first packet. Once one is kept, later ones pass whether or not
    // they are key frames.
    if (!ost->copy_begun) {
        // A decoder generally can't start on a packet that isn't a key frame.
        if (!(pkt->flags & AV_PKT_FLAG_KEY) && !ost->keep_leading_nonkey)
            return MUX_COPY_DROP;
        if (ost->keep_before_start == 0) {
            // The pts decides where there is one, otherwise the dts estimated at demuxing. A
            // packet with neither passes this test.
            if (pkt->pts != AV_NOPTS_VALUE) {
                if (pkt->pts < av_rescale_q(ost->copy_start_us, AV_TIME_BASE_Q, pkt->time_base))
                    return MUX_COPY_DROP;
            } else if (dts_est != AV_NOPTS_VALUE && dts_est < ost->copy_start_us) {
                return MUX_COPY_DROP;
            }
        }
        if (of->start_time != INT64_MIN && dts_est != AV_NOPTS_VALUE && dts_est < of->start_time)
            return MUX_COPY_DROP;
    }

    // The start time in packet ticks: 10 s at 1/90000 is 900000, so a pts of 990000 becomes 90000.
    const int64_t offset = av_rescale_q(start, AV_TIME_BASE_Q, pkt->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= offset;
    // A missing dts is filled from the estimate, which still includes the start time; the
    // subtraction below then removes it. For audio the pts is rebuilt from dts, replacing the
    // value computed above. This must precede that subtraction, or the offset would be taken off
    // twice.
    if (pkt->dts == AV_NOPTS_VALUE) {
        if (dts_est != AV_NOPTS_VALUE)
            pkt->dts = av_rescale_q(dts_est, AV_TIME_BASE_Q, pkt->time_base);
    } else if (ost->type == AVMEDIA_TYPE_AUDIO) {
        pkt->pts = pkt->dts - offset;
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts -= offset;
    ost->copy_begun = 1;
    return MUX_COPY_KEEP;
}

// Runs until the scheduler reports every stream finished, the file ends early, or an error occurs.
// The first two return 0, an error returns its code.
int mux_thread(void* arg) {
    auto* of = static_cast<OutputFile*>(arg);
    cv::PacketPtr pkt = cv::make_packet();
    cv::PacketPtr heartbeat = cv::make_packet();
    if (!pkt || !heartbeat)
        return AVERROR(ENOMEM);
    cv::set_thread_name("mux%d:%s", of->index, of->format_ctx->oformat->name);

    int ret = 0;
    for (;;) {
        // Two results matter: a negative stream index means all streams are done, while a negative
        // return with a valid index means that one stream has ended and must be flushed.
        ret = cv::muxer_take(of->scheduler, static_cast<unsigned>(of->sched_index), pkt.get());
        const int sched_stream = pkt->stream_index;
        if (sched_stream < 0) {
            av_log(of, AV_LOG_VERBOSE, "All streams finished\n");
            ret = 0;
            break;
        }
        OutputStream* ost = of->streams[of->sched_stream_map[static_cast<size_t>(sched_stream)]];
        AVPacket* p = ret < 0 ? nullptr : pkt.get();
        int stream_ended = 0;
        if (p) {
            p->stream_index = ost->index;
            const int flags = p->flags;
            p->flags &= ~AV_PKT_FLAG_TRUSTED;
            ret = 0;
            if (!ost->encoder) {
                const int verdict = mux_copy_prepare(of, ost, p);
                if (verdict == MUX_COPY_DROP) {
                    av_packet_unref(p);
                    continue;
                }
                // The packet is past the end, so it is replaced by null, which makes the filters
                // and the sync queue flush this stream.
                if (verdict == MUX_COPY_END) {
                    av_packet_unref(p);
                    p = nullptr;
                    stream_ended = 1;
                }
            }
            // Each key packet also sends a pulse that carries just its pts and time base. It has
            // to go out before bsf_write, which uses up the packet, and after the copy step, which
            // shifted the pts.
            if (p && (flags & AV_PKT_FLAG_KEY)) {
                av_packet_unref(heartbeat.get());
                heartbeat->opaque = reinterpret_cast<void*>(PACKET_MARK_DURATION_PULSE);
                heartbeat->pts = p->pts;
                heartbeat->time_base = p->time_base;
                ret = cv::muxer_heartbeat(of->scheduler, static_cast<unsigned>(of->sched_index),
                                          static_cast<unsigned>(sched_stream), heartbeat.get());
                if (ret < 0) {
                    if (p)
                        av_packet_unref(p);
                    av_log(ost, AV_LOG_ERROR, "Error muxing a packet\n");
                    break;
                }
            }
        } else {
            stream_ended = 1;
        }

        ret = bsf_write(of, ost, p, &stream_ended);
        if (p)
            av_packet_unref(p);
        if (ret == AVERROR_EOF && !stream_ended && !p) {
            // The stream ended before the bitstream filters or the sync queue
            // said so: it is finished all the same.
            stream_ended = 1;
        }
        // A flush can succeed without anyone reporting the end, for instance with neither filters
        // nor queue. It is turned into end of file so that the stream is still closed below.
        if (ret >= 0 && stream_ended && !p)
            ret = AVERROR_EOF;
        // End of file has two meanings. With stream_ended only this stream is closed and the loop
        // serves the others; without it the size limit was reached or the sync queue is finished,
        // and the whole file stops without error.
        if (ret == AVERROR_EOF) {
            if (stream_ended) {
                cv::muxer_stream_closed(of->scheduler, static_cast<unsigned>(of->sched_index),
                                        static_cast<unsigned>(sched_stream));
                continue;
            }
            av_log(of, AV_LOG_VERBOSE, "Muxer returned EOF\n");
            ret = 0;
            break;
        }
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error muxing a packet\n");
            break;
        }
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Set-up of the muxer side

int write_header_if_ready(void* arg) {
    auto* of = static_cast<OutputFile*>(arg);
    AVFormatContext* s = of->format_ctx;
    int ret = avformat_write_header(s, &of->muxer_options);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n", cv_err2str(ret));
        return ret;
    }
    of->header_done = 1;
    av_dump_format(s, of->index, s->url, 1);
    nb_output_dumped.fetch_add(1);
    return 0;
}

// Passes codec parameters along the chain from encoder to params_premux, through the bitstream
// filters if there are any, to the container stream. A null enc_ctx means no encoder, and
// params_premux must then already be filled.
int init_output_stream_muxing(OutputFile* of, OutputStream* ost, const AVCodecContext* enc_ctx) {
    AVStream* st = ost->container_stream;
    int ret;

    if (enc_ctx) {
        // A time base already chosen for the stream is kept. Otherwise the encoder's is taken in
        // lowest terms, such as 2/50 as 1/25.
        if (st->time_base.num <= 0 || st->time_base.den <= 0) {
            AVRational tb = enc_ctx->time_base;
            av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
            st->time_base = tb;
        }
        st->avg_frame_rate = enc_ctx->framerate;
        st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
        ret = avcodec_parameters_from_context(ost->params_premux.get(), enc_ctx);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
            return ret;
        }
    }

    if (ost->bsf_chain) {
        AVBSFContext* bsf = ost->bsf_chain.get();
        ret = avcodec_parameters_copy(bsf->par_in, ost->params_premux.get());
        if (ret < 0)
            return ret;
        // Input parameters and time base must be set before av_bsf_init, and the output ones are
        // valid only after it. The container gets the output side, since that describes the
        // packets it will receive.
        bsf->time_base_in = st->time_base;
        ret = av_bsf_init(bsf);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", bsf->filter->name);
            return ret;
        }
        ret = avcodec_parameters_copy(st->codecpar, bsf->par_out);
        if (ret < 0)
            return ret;
        st->time_base = bsf->time_base_out;
        ost->bsf_out_packet = cv::make_packet();
        if (!ost->bsf_out_packet)
            return AVERROR(ENOMEM);
    } else {
        ret = avcodec_parameters_copy(st->codecpar, ost->params_premux.get());
        if (ret < 0)
            return ret;
    }

    if (ost->stereo_layout_set) {
        size_t size = 0;
        AVStereo3D* s3d = av_stereo3d_alloc();
        if (!s3d)
            return AVERROR(ENOMEM);
        s3d->type = static_cast<AVStereo3DType>(ost->stereo_layout);
        if (av_stream_get_side_data(st, AV_PKT_DATA_STEREO3D, &size))
            av_log(ost, AV_LOG_INFO, "Overriding existing stereoscopic 3D side data\n");
        // On success the stream owns the allocation, so it is freed here only when the call fails.
        ret = av_stream_add_side_data(st, AV_PKT_DATA_STEREO3D, reinterpret_cast<uint8_t*>(s3d), sizeof(*s3d));
        if (ret < 0) {
            av_free(s3d);
            return ret;
        }
        const char* fmt = of->format_ctx->oformat->name;
        if (!std::strcmp(fmt, "matroska") || !std::strcmp(fmt, "webm")) {
            const char* mode = ost->stereo_layout == AV_STEREO3D_2D           ? "mono"
                               : ost->stereo_layout == AV_STEREO3D_SIDEBYSIDE ? "left_right"
                                                                              : "top_bottom";
            av_dict_set(&st->metadata, "stereo_mode", mode, 0);
        }
    }

    // Done after the filters have settled the stream's time base: a hint of 10 in units of 1/1
    // becomes 10000 at 1/1000.
    if (ost->duration_hint > 0 && ost->duration_hint_tb.num > 0)
        st->duration = av_rescale_q(ost->duration_hint, ost->duration_hint_tb, st->time_base);

    // Reported last, because the header is built from the parameters, side data and metadata set
    // above. A negative index marks a stream without a place in the scheduler.
    if (ost->sched_index >= 0)
        return cv::muxer_stream_ready(of->scheduler, static_cast<unsigned>(of->sched_index),
                                      static_cast<unsigned>(ost->sched_index));
    return 0;
}

// ---------------------------------------------------------------------------
// SDP

int write_sdp(const char* path) {
    std::vector<AVFormatContext*> ctxs;
    for (int i = 0; i < nb_output_files; i++) {
        AVFormatContext* s = output_file_list[i]->format_ctx;
        if (s && !std::strcmp(s->oformat->name, "rtp"))
            ctxs.push_back(s);
    }
    if (ctxs.empty()) {
        av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
        return AVERROR(EINVAL);
    }
    std::vector<char> sdp(16384);
    int ret = av_sdp_create(ctxs.data(), static_cast<int>(ctxs.size()), sdp.data(), static_cast<int>(sdp.size()));
    if (ret < 0)
        return ret;
    if (!path) {
        std::printf("SDP:\n%s\n", sdp.data());
        std::fflush(stdout);
        return 0;
    }
    AVIOContext* io = nullptr;
    // The interrupt callback lets a blocked open be broken off.
    ret = avio_open2(&io, path, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", path);
        return ret;
    }
    // Only the text is written, not the rest of the 16384-byte buffer.
    avio_write(io, reinterpret_cast<const unsigned char*>(sdp.data()), static_cast<int>(std::strlen(sdp.data())));
    return avio_closep(&io);
}

// ---------------------------------------------------------------------------
// Trailer

namespace {

void print_final_stats(OutputFile* of, int64_t file_size) {
    uint64_t video = 0, audio = 0, subtitle = 0, other = 0, extradata = 0, total_packets = 0, total_bytes = 0;
    av_log(of, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, of->url ? of->url : "");
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        const AVCodecParameters* par = ost->container_stream->codecpar;
        const uint64_t bytes = ost->bytes_written;
        const uint64_t packets = ost->packet_count.load();
        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: video += bytes; break;
        case AVMEDIA_TYPE_AUDIO: audio += bytes; break;
        case AVMEDIA_TYPE_SUBTITLE: subtitle += bytes; break;
        default: other += bytes; break;
        }
        extradata += static_cast<uint64_t>(std::max(par->extradata_size, 0));
        total_packets += packets;
        total_bytes += bytes;

        const char* type_name = av_get_media_type_string(par->codec_type);
        av_log(of, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, i, type_name ? type_name : "unknown");
        if (ost->encoder) {
            av_log(of, AV_LOG_VERBOSE, "%llu frames encoded",
                   static_cast<unsigned long long>(ost->encoder->nb_frames_in));
            if (par->codec_type == AVMEDIA_TYPE_AUDIO)
                av_log(of, AV_LOG_VERBOSE, " (%llu samples)",
                       static_cast<unsigned long long>(ost->encoder->nb_samples_in));
            av_log(of, AV_LOG_VERBOSE, "; ");
        }
        av_log(of, AV_LOG_VERBOSE, "%llu packets muxed (%llu bytes); \n", static_cast<unsigned long long>(packets),
               static_cast<unsigned long long>(bytes));
    }
    av_log(of, AV_LOG_VERBOSE, "  Total: %llu packets (%llu bytes) muxed\n",
           static_cast<unsigned long long>(total_packets), static_cast<unsigned long long>(total_bytes));

    char overhead[16] = "unknown";
    const uint64_t payload = video + audio + subtitle + other + extradata;
    // The overhead stays "unknown" when the size is missing or below the payload, where the
    // unsigned subtraction would wrap. A file of 1050000 bytes with 1000000 bytes of payload and
    // headers gives 5.000000%.
    if (payload > 0 && file_size > 0 && static_cast<uint64_t>(file_size) >= payload)
        std::snprintf(
            overhead, sizeof(overhead), "%f%%",
            100.0 * static_cast<double>(static_cast<uint64_t>(file_size) - payload) / static_cast<double>(payload));
    av_log(of, AV_LOG_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global headers:%1.0fKiB muxing "
           "overhead: %s\n",
           video / 1024.0, audio / 1024.0, subtitle / 1024.0, other / 1024.0, extradata / 1024.0, overhead);
}

// The empty-output checks. 0 or AVERROR(EINVAL) under -abort_on.
int check_empty_output(OutputFile* of) {
    int ret = 0;
    // Cleared by any encoder that isn't purely in its first pass. The message for an empty file
    // then adds the hint about the parameters.
    bool pass1_only = true;
    uint64_t total_packets = 0;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (ost->encoder && ost->encoder->enc_ctx) {
            const int pass = ost->encoder->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2);
            if (pass != AV_CODEC_FLAG_PASS1)
                pass1_only = false;
        }
        const uint64_t packets = ost->packet_count.load();
        total_packets += packets;
        // The loop goes on after a hit, so each empty stream gets its own message.
        if (!packets && (abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
            av_log(ost, AV_LOG_FATAL, "Empty output stream\n");
            ret = AVERROR(EINVAL);
        }
    }
    if (!total_packets) {
        const int fatal = abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT;
        av_log(of, fatal ? AV_LOG_FATAL : AV_LOG_WARNING, "Output file is empty, nothing was encoded%s\n",
               pass1_only ? "" : "(check -ss / -t / -frames parameters if used)");
        if (fatal)
            ret = AVERROR(EINVAL);
    }
    return ret;
}

}  // namespace

int write_output_trailer(OutputFile* of) {
    AVFormatContext* s = of->format_ctx;
    if (!of->header_done) {
        av_log(of, AV_LOG_ERROR,
               "Nothing was written into output file, because at least one of its streams received no packets.\n");
        return AVERROR(EINVAL);
    }
    int ret = av_write_trailer(s);
    if (ret < 0)
        av_log(of, AV_LOG_ERROR, "Error writing trailer: %s\n", cv_err2str(ret));
    // Measured between trailer and close: the trailer adds bytes, and closing clears the I/O
    // context, after which the size would read -1.
    const int64_t size = measure_output_size(s);
    of->current_size.store(size);
    // Formats with this flag don't use an I/O context opened by the caller, so there is none to
    // close.
    if (!(s->oformat->flags & AVFMT_NOFILE)) {
        const int close_ret = avio_closep(&s->pb);
        if (close_ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error closing file: %s\n", cv_err2str(close_ret));
            // A close error replaces only success or end of file; an earlier trailer error is
            // kept.
            if (ret >= 0 || ret == AVERROR_EOF)
                ret = close_ret;
        }
    }
    print_final_stats(of, size);
    const int empty = check_empty_output(of);
    // A real write or close error wins over the empty-output check, and that check wins over a
    // plain end of file. The statistics are printed in every case.
    if (ret < 0 && ret != AVERROR_EOF)
        return ret;
    if (ret == AVERROR_EOF)
        return empty < 0 ? empty : AVERROR_EOF;
    return empty;
}
