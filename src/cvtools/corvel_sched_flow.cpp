// Scheduler data flow: the put and take operations of the node threads,
// delivery to several destinations, end of stream both ways, the pre-mux
// buffers, encoder sync groups and the throttling of demuxers and filter
// graphs.
#include "cvtools/corvel_sched.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <chrono>
#include <climits>

#include "cvtools/corvel_sched_internal.h"

namespace cv {
namespace sched_detail {

// ---- Throttling ---------------------------------------------------------

namespace {

// Returns 1 when the scheduler is stopping.
int gate_wait(Scheduler* sch, ThrottleGate& gate) {
    if (!gate.throttled.load())
        return 0;
    // Nothing held back may wait with this thread.
    deliver_held_wakeups();
    std::unique_lock<std::mutex> lk(gate.lock);
    while (gate.throttled.load() && !sch->stopping.load()) gate.cond.wait(lk);
    return sch->stopping.load();
}

void release_upstream(Scheduler* sch, NodeRef src);

void release_downstream(Scheduler* sch, NodeRef dst) {
    switch (dst.type) {
    case NODE_MUXER: return;
    case NODE_DECODER: {
        SchDec* dec = sch->dec[dst.idx].get();
        for (DecOutputLinks& o : dec->outputs)
            if (!o.dst.empty())
                release_downstream(sch, o.dst[0]);
        return;
    }
    case NODE_ENCODER: {
        SchEnc* enc = sch->enc[dst.idx].get();
        for (NodeRef r : enc->links.dst) release_downstream(sch, r);
        return;
    }
    case NODE_FILTER_IN: {
        SchFilterGraph* fg = sch->filters[dst.idx].get();
        if (fg->best_input == fg->nb_inputs())
            fg->want_throttled = 0;
        else
            release_upstream(sch, fg->inputs[fg->best_input].src);
        return;
    }
    default: cv_assert_named(0, "Invalid destination node type?");
    }
}

// Lets run whatever feeds src.
void release_upstream(Scheduler* sch, NodeRef src) {
    for (;;) {
        switch (src.type) {
        case NODE_DEMUXER: {
            SchDemux* d = sch->demux[src.idx].get();
            if (!d->want_throttled)
                return;
            d->want_throttled = 0;
            for (DemuxStreamLinks& ds : d->streams)
                if (!ds.dst.empty())
                    release_downstream(sch, ds.dst[0]);
            return;
        }
        case NODE_DECODER: src = sch->dec[src.idx]->src; continue;
        case NODE_ENCODER: src = sch->enc[src.idx]->src; continue;
        case NODE_FILTER_OUT: {
            SchFilterGraph* fg = sch->filters[src.idx].get();
            if (fg->best_input == fg->nb_inputs()) {
                fg->want_throttled = 0;
                return;
            }
            src = fg->inputs[fg->best_input].src;
            continue;
        }
        default: cv_assert_named(0, "Invalid source node type?");
        }
    }
}

}  // namespace

void gate_set(ThrottleGate& gate, int throttled) {
    std::lock_guard<std::mutex> lk(gate.lock);
    gate.throttled.exchange(throttled);
    gate.cond.notify_all();
}

// The queues a demuxer's streams feed first are throttled with it, so that
// their consumers do not run ahead on what is already queued.
void demux_queue_throttle(Scheduler* sch, SchDemux* d, int throttled) {
    for (DemuxStreamLinks& ds : d->streams) {
        if (ds.dst.empty())
            continue;
        const NodeRef dst = ds.dst[0];
        StageQueue* tq = nullptr;
        if (dst.type == NODE_DECODER)
            tq = sch->dec[dst.idx]->queue.get();
        else if (dst.type == NODE_ENCODER)
            tq = sch->enc[dst.idx]->queue.get();
        else if (dst.type == NODE_FILTER_IN && sch->filters[dst.idx]->nb_inputs() == 1)
            tq = sch->filters[dst.idx]->queue.get();
        if (tq)
            tq->set_throttled(throttled);
    }
}

void throttle_update_locked(Scheduler* sch) {
    if (sch->stopping.load())
        return;

    // The slowest and the fastest unfinished output stream.
    int64_t slowest = AV_NOPTS_VALUE;
    int64_t newest = AV_NOPTS_VALUE;
    bool have_unset = false;
    bool have_any = false;
    for (auto& mux : sch->mux) {
        for (const MuxStreamSlot& ms : mux->streams) {
            if (ms.source_done)
                continue;
            have_any = true;
            if (ms.end_ts == AV_NOPTS_VALUE) {
                have_unset = true;
                continue;
            }
            if (slowest == AV_NOPTS_VALUE || ms.end_ts < slowest)
                slowest = ms.end_ts;
            if (newest == AV_NOPTS_VALUE || ms.end_ts > newest)
                newest = ms.end_ts;
        }
    }
    if (have_unset || !have_any)
        slowest = AV_NOPTS_VALUE;
    sch->output_ts.store(newest);  // sequentially consistent: a full barrier

    for (auto& d : sch->demux) {
        d->was_throttled = d->gate.throttled.load();
        d->want_throttled = 1;
    }
    for (auto& fg : sch->filters) {
        fg->was_throttled = fg->gate.throttled.load();
        fg->want_throttled = 1;
    }

    // Release what feeds every output stream that is not too far ahead.
    bool have_released = false;
    for (auto& mux : sch->mux) {
        for (const MuxStreamSlot& ms : mux->streams) {
            if (ms.source_done)
                continue;
            const bool behind = slowest == AV_NOPTS_VALUE ? ms.end_ts == AV_NOPTS_VALUE
                                                          : ms.end_ts != AV_NOPTS_VALUE && ms.end_ts - slowest <= 99999;
            if (behind) {
                release_upstream(sch, ms.src);
                have_released = true;
            }
        }
    }
    // A graph input closed by the graph but still open upstream: let the
    // source run so that it sees the end.
    for (auto& fg : sch->filters)
        for (const FilterInputSlot& fi : fg->inputs)
            if (fi.consumer_done && !fi.producer_done)
                release_upstream(sch, fi.src);

    // Never stall: with nothing released, the first live source runs.
    if (!have_released) {
        bool released = false;
        for (auto& d : sch->demux) {
            if (!d->exited) {
                d->want_throttled = 0;
                released = true;
                break;
            }
        }
        if (!released) {
            for (auto& fg : sch->filters) {
                if (!fg->exited) {
                    fg->want_throttled = 0;
                    break;
                }
            }
        }
    }

    for (auto& d : sch->demux) {
        if (d->want_throttled != d->was_throttled) {
            gate_set(d->gate, d->want_throttled);
            demux_queue_throttle(sch, d.get(), d->want_throttled);
        }
    }
    for (auto& fg : sch->filters)
        if (fg->want_throttled != fg->was_throttled)
            gate_set(fg->gate, fg->want_throttled);
}

// ---- Muxers ---------------------------------------------------------------

namespace {

int64_t packet_end_us(const AVPacket* pkt) {
    if (!pkt || pkt->dts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    return av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
}

// Holds a packet (or the end, pkt null) for a muxer that has not started.
// With mux_start_lock held.
int mux_queue_packet(SchMux* mux, MuxStreamSlot* ms, AVPacket* pkt) {
    PreMuxBuffer& q = ms->pre_mux;
    // The end carries no data and always fits: refusing it would leave the
    // muxer, once started, waiting for this stream forever.
    if (!pkt) {
        q.end_queued = 1;
        return 0;
    }
    // Nothing follows the end of a stream.
    if (q.end_queued)
        return AVERROR(EINVAL);
    const size_t n = q.packets->can_read();
    if (n >= q.capacity) {
        // Free growth while the data stays small, then up to max_packets.
        const size_t size = static_cast<size_t>(pkt->size);
        const size_t limit = q.data_size + size > q.data_threshold ? q.max_packets : SIZE_MAX;
        const size_t new_size = FFMIN(2 * n, limit);
        if (new_size <= n) {
            av_log(&mux->log, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
            return AVERROR_BUFFER_TOO_SMALL;
        }
        q.capacity = new_size;
    }
    const uint64_t size = static_cast<uint64_t>(pkt->size);
    int ret = q.packets->write(pkt);
    if (ret < 0)
        return ret;
    q.data_size += size;
    return 0;
}

// Packet or end (pkt null) for muxer stream (m, s).
int send_to_mux(Scheduler* sch, SchMux* mux, unsigned stream_idx, AVPacket* pkt) {
    MuxStreamSlot* ms = &mux->streams[stream_idx];
    const int64_t end = packet_end_us(pkt);
    bool queued = false;

    if (!mux->started.load()) {
        std::lock_guard<std::mutex> lk(sch->mux_start_lock);
        // Checked again under the lock: the buffered packets must reach the
        // muxer before any later one.
        if (!mux->started.load()) {
            int ret = mux_queue_packet(mux, ms, pkt);
            if (ret < 0)
                return ret;
            queued = true;
        }
    }
    if (!queued) {
        if (pkt) {
            if (ms->closed_early)
                return AVERROR_EOF;
            int ret = mux->queue->put(stream_idx, pkt);
            if (ret < 0)
                return ret;
        } else {
            mux->queue->producer_done(stream_idx);
        }
    }

    // A packet without a time does not move the output on.
    if (pkt && end == AV_NOPTS_VALUE)
        return 0;
    std::lock_guard<std::mutex> lk(sch->flow_lock);
    if (pkt)
        ms->end_ts = end;
    else
        ms->source_done = 1;
    throttle_update_locked(sch);
    return 0;
}

}  // namespace

int mux_start(Scheduler* /*sch*/, SchMux* mux) {
    int ret = task_start(&mux->task);
    if (ret < 0)
        return ret;

    // Hand the buffered packets over in dts order across streams; a stream
    // whose packets are all handed over passes its end on next.
    for (;;) {
        int min_stream = -1;
        const AVPacket* min_pkt = nullptr;
        for (unsigned i = 0; i < mux->streams.size(); i++) {
            const PreMuxBuffer& q = mux->streams[i].pre_mux;
            const auto* pkt = static_cast<const AVPacket*>(q.packets->peek());
            if (!pkt && !q.end_queued)
                continue;
            if (!pkt || pkt->dts == AV_NOPTS_VALUE) {
                min_stream = static_cast<int>(i);
                break;
            }
            if (min_stream < 0 || av_compare_ts(pkt->dts, pkt->time_base, min_pkt->dts, min_pkt->time_base) < 0) {
                min_stream = static_cast<int>(i);
                min_pkt = pkt;
            }
        }
        if (min_stream < 0)
            break;

        MuxStreamSlot& ms = mux->streams[min_stream];
        auto* pkt = static_cast<AVPacket*>(ms.pre_mux.packets->peek());
        if (!pkt) {
            ms.pre_mux.end_queued = 0;
            mux->queue->producer_done(min_stream);
            continue;
        }
        // The put moves the packet out; what it refuses is released with
        // the buffer's element.
        ret = ms.closed_early ? 0 : mux->queue->put(min_stream, pkt);
        ms.pre_mux.packets->drain(1);
        if (ret == AVERROR_EOF)
            ms.closed_early = 1;
        else if (ret < 0)
            return ret;
    }
    mux->started.store(1);
    return 0;
}

// ---- Encoders -------------------------------------------------------------

namespace {

// Straight into the encoder's queue (frame null: end of input).
int send_to_enc_thread(SchEnc* enc, AVFrame* frame) {
    if (!frame) {
        enc->queue->producer_done(0);
        return 0;
    }
    if (enc->input_closed)
        return AVERROR_EOF;
    int ret = enc->queue->put(0, frame);
    if (ret < 0)
        enc->input_closed = 1;
    return ret;
}

// Through the group's sync queue, which hands frames of every member out in
// one order.
int send_to_enc_sq(Scheduler* sch, SchEnc* enc, AVFrame* frame) {
    EncSyncGroup* g = sch->sq_enc[enc->sq_idx[0]].get();

    // The end of an encoder in a group is the end of its output streams as
    // far as the throttling is concerned.
    if (!frame) {
        for (NodeRef dst : enc->links.dst) {
            if (dst.type != NODE_MUXER)
                continue;
            std::lock_guard<std::mutex> lk(sch->flow_lock);
            sch->mux[dst.idx]->streams[dst.idx_stream].source_done = 1;
            throttle_update_locked(sch);
        }
    }

    std::lock_guard<std::mutex> lk(g->lock);
    int ret = g->sq->submit(static_cast<unsigned>(enc->sq_idx[1]), frame ? sq_frame(frame) : sq_none());
    // A member whose stream is done (its frame limit reached, even a limit of
    // 0 before any frame) still drives the queue: what is queued goes out,
    // and once every stream is done every member's encoder learns of the end
    // (returning at once left a lone member's encoder waiting forever).
    const bool member_done = ret == AVERROR_EOF;
    if (ret < 0 && !member_done)
        return ret;

    for (;;) {
        ret = g->sq->fetch(-1, sq_frame(g->frame.get()));
        if (ret == AVERROR(EAGAIN))
            return member_done ? AVERROR_EOF : 0;
        if (ret < 0)
            break;
        const unsigned k = static_cast<unsigned>(ret);
        SchEnc* member = sch->enc[g->enc_idx[k]].get();
        ret = send_to_enc_thread(member, g->frame.get());
        if (ret < 0) {
            av_frame_unref(g->frame.get());
            if (ret != AVERROR_EOF)
                break;
            // That encoder takes nothing more: end its stream in the queue.
            // The stream may be done already; that is no failure.
            ret = g->sq->submit(k, sq_none());
            if (ret < 0 && ret != AVERROR_EOF)
                break;
        }
    }
    // Every stream finished, or a failure: end every member's input.
    for (unsigned idx : g->enc_idx) (void)send_to_enc_thread(sch->enc[idx].get(), nullptr);
    return ret;
}

}  // namespace

int send_to_enc(Scheduler* sch, SchEnc* enc, AVFrame* frame) {
    if (enc->open_cb && frame && !enc->opened) {
        int ret = enc->open_cb(enc->task.func_arg, frame);
        if (ret < 0)
            return ret;
        // The encoder needs frames of a fixed sample count: its sync queue
        // cuts them.
        if (ret > 0) {
            av_assert0(enc->sq_idx[0] >= 0);
            EncSyncGroup* g = sch->sq_enc[enc->sq_idx[0]].get();
            std::lock_guard<std::mutex> lk(g->lock);
            g->sq->set_frame_samples(static_cast<unsigned>(enc->sq_idx[1]), ret);
        }
        enc->opened = 1;
        // A frame without data only serves to open the encoder.
        if (!frame->buf[0]) {
            av_frame_unref(frame);
            return 0;
        }
    }
    if (enc->sq_idx[0] >= 0)
        return send_to_enc_sq(sch, enc, frame);
    return send_to_enc_thread(enc, frame);
}

// ---- Filter inputs --------------------------------------------------------

int close_filter_input(Scheduler* sch, SchFilterGraph* fg, unsigned in_idx) {
    std::lock_guard<std::mutex> lk(sch->flow_lock);
    FilterInputSlot& fi = fg->inputs[in_idx];
    if (!fi.producer_done) {
        fi.producer_done = 1;
        fg->queue->producer_done(in_idx);
        if (++fg->nb_inputs_producer_done == fg->nb_inputs())
            fg->queue->producer_done(fg->nb_inputs());
        throttle_update_locked(sch);
    }
    return 0;
}

// ---- Delivery to a list of destinations -----------------------------------

namespace {

// Puts an item to one destination; pkt/frame both null = close it.
int put_to_dst(Scheduler* sch, NodeRef dst, AVPacket* pkt, AVFrame* frame) {
    switch (dst.type) {
    case NODE_MUXER: return send_to_mux(sch, sch->mux[dst.idx].get(), dst.idx_stream, pkt);
    case NODE_DECODER:
        if (pkt)
            return sch->dec[dst.idx]->queue->put(0, pkt);
        sch->dec[dst.idx]->queue->producer_done(0);
        return 0;
    case NODE_ENCODER: return send_to_enc(sch, sch->enc[dst.idx].get(), frame);
    case NODE_FILTER_IN:
        if (frame)
            return sch->filters[dst.idx]->queue->put(dst.idx_stream, frame);
        return close_filter_input(sch, sch->filters[dst.idx].get(), dst.idx_stream);
    default: cv_assert_named(0, "Invalid destination node type?");
    }
    return AVERROR_BUG;
}

// The two kinds of item a destination list carries.
int new_ref(AVPacket* dst, const AVPacket* src) { return av_packet_ref(dst, src); }
// A frame without data is duplicated by its properties.
int new_ref(AVFrame* dst, const AVFrame* src) {
    return src->buf[0] ? av_frame_ref(dst, src) : av_frame_copy_props(dst, src);
}
void release(AVPacket* pkt) { av_packet_unref(pkt); }
void release(AVFrame* frame) { av_frame_unref(frame); }
AVPacket* as_packet(AVPacket* pkt) { return pkt; }
AVPacket* as_packet(AVFrame*) { return nullptr; }
AVFrame* as_frame(AVPacket*) { return nullptr; }
AVFrame* as_frame(AVFrame* frame) { return frame; }

// One destination: the item (or the end, item null), closing the
// destination when it answers AVERROR_EOF. A negative outcome releases the
// item.
template <typename Item>
int deliver_one(Scheduler* sch, NodeRef dst, uint8_t* finished, Item* item) {
    int ret;
    if (*finished) {
        ret = AVERROR_EOF;
    } else {
        ret = item ? put_to_dst(sch, dst, as_packet(item), as_frame(item)) : AVERROR_EOF;
        if (ret == AVERROR_EOF) {
            (void)put_to_dst(sch, dst, nullptr, nullptr);
            *finished = 1;
        }
    }
    if (ret < 0 && item)
        release(item);
    return ret;
}

template <typename Item>
int deliver_to_list(Scheduler* sch, DstLinks& links, Item* item, Item* spare, unsigned flags) {
    const size_t n = links.dst.size();
    size_t nb_done = 0;
    for (size_t i = 0; i < n; i++) {
        Item* to_send = item;
        // All but the last destination get new references.
        if (item && i < n - 1) {
            to_send = spare;
            int ret = new_ref(spare, item);
            if (ret < 0) {
                release(item);
                return ret;
            }
        }
        if (to_send && (flags & DEMUX_PUT_STREAMCOPY_EOF) && links.dst[i].type == NODE_MUXER) {
            // The stream copy ends here; decoders still get the packet.
            release(to_send);
            to_send = nullptr;
        }
        int ret = deliver_one(sch, links.dst[i], &links.dst_finished[i], to_send);
        if (ret < 0 && ret != AVERROR_EOF) {
            if (item)
                release(item);
            return ret;
        }
        if (ret == AVERROR_EOF)
            nb_done++;
    }
    if (item)
        release(item);  // only left over when there was no destination
    return nb_done == n ? AVERROR_EOF : 0;
}

}  // namespace

int deliver_to_dsts(Scheduler* sch, DstLinks& links, AVPacket* pkt, AVPacket* spare, unsigned flags) {
    return deliver_to_list(sch, links, pkt, spare, flags);
}

int deliver_to_dsts(Scheduler* sch, DstLinks& links, AVFrame* frame, AVFrame* spare) {
    return deliver_to_list(sch, links, frame, spare, 0);
}

}  // namespace sched_detail

using namespace sched_detail;

// ---- Data operations ------------------------------------------------------

namespace {

// The longest a muxer waits to hand a heartbeat to a busy decoder.
constexpr std::chrono::milliseconds kHeartbeatWait{100};

// A flush request: every decoder fed by the demuxer is flushed and reports
// its end time; the latest one comes back in the packet.
int demux_flush(Scheduler* sch, SchDemux* d, AVPacket* pkt) {
    av_assert0(!pkt->buf && !pkt->data && !pkt->side_data_elems);
    DecEndTs max_end{AV_NOPTS_VALUE, AVRational{0, 0}};

    for (DemuxStreamLinks& ds : d->streams) {
        for (size_t i = 0; i < ds.dst.size(); i++) {
            if (ds.dst[i].type != NODE_DECODER || ds.dst_finished[i])
                continue;
            SchDec* dec = sch->dec[ds.dst[i].idx].get();
            int ret = dec->queue->put(0, pkt);
            if (ret < 0)
                return ret;
            if (!dec->end_ts_queue)
                continue;
            DecEndTs ts;
            deliver_held_wakeups();
            ret = av_thread_message_queue_recv(dec->end_ts_queue.get(), &ts, 0);
            if (ret < 0)
                return ret;
            if (max_end.ts == AV_NOPTS_VALUE ||
                (ts.ts != AV_NOPTS_VALUE && av_compare_ts(max_end.ts, max_end.tb, ts.ts, ts.tb) < 0))
                max_end = ts;
        }
    }
    pkt->pts = max_end.ts;
    pkt->time_base = max_end.tb;
    return 0;
}

}  // namespace

int demuxer_put(Scheduler* sch, unsigned demux_idx, AVPacket* pkt, unsigned flags) {
    cv_assert_named(demux_idx < sch->nb_demux(), "demux_idx < sch->nb_demux");
    SchDemux* d = sch->demux[demux_idx].get();

    if (gate_wait(sch, d->gate)) {
        av_packet_unref(pkt);
        return AVERROR_EXIT;
    }
    if (pkt->stream_index == -1)
        return demux_flush(sch, d, pkt);

    cv_assert_named(pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < d->streams.size(),
                    "pkt->stream_index < d->nb_streams");
    return deliver_to_dsts(sch, d->streams[pkt->stream_index], pkt, d->send_pkt.get(), flags);
}

int decoder_take(Scheduler* sch, unsigned dec_idx, AVPacket* pkt) {
    cv_assert_named(dec_idx < sch->nb_dec(), "dec_idx < sch->nb_dec");
    SchDec* dec = sch->dec[dec_idx].get();

    // After a flush request the decoder's end time rides in this packet.
    if (dec->owe_end_ts) {
        DecEndTs ts{pkt->pts, pkt->time_base};
        int ret = av_thread_message_queue_send(dec->end_ts_queue.get(), &ts, 0);
        if (ret < 0)
            return ret;
        dec->owe_end_ts = 0;
    }
    av_packet_unref(pkt);

    int dummy = -1;
    int ret = dec->queue->take(&dummy, pkt);
    av_assert0(dummy <= 0);
    if (ret >= 0 && !pkt->data && !pkt->side_data_elems && dec->end_ts_queue)
        dec->owe_end_ts = 1;
    return ret;
}

int decoder_put(Scheduler* sch, unsigned dec_idx, unsigned out_idx, AVFrame* frame) {
    cv_assert_named(dec_idx < sch->nb_dec(), "dec_idx < sch->nb_dec");
    SchDec* dec = sch->dec[dec_idx].get();
    cv_assert_named(out_idx < dec->outputs.size(), "out_idx < dec->nb_outputs");
    return deliver_to_dsts(sch, dec->outputs[out_idx], frame, dec->send_frame.get());
}

int filter_take(Scheduler* sch, unsigned fg_idx, unsigned* in_idx, AVFrame* frame) {
    cv_assert_named(fg_idx < sch->nb_filters(), "fg_idx < sch->nb_filters");
    SchFilterGraph* fg = sch->filters[fg_idx].get();
    cv_assert_named(*in_idx <= fg->nb_inputs(), "*in_idx <= fg->nb_inputs");

    if (*in_idx != fg->best_input) {
        std::lock_guard<std::mutex> lk(sch->flow_lock);
        fg->best_input = *in_idx;
        throttle_update_locked(sch);
    }
    av_frame_unref(frame);

    if (*in_idx == fg->nb_inputs()) {
        int idx = -1;
        int ret = fg->queue->take(&idx, frame, TQ_NONBLOCK);
        if (ret == 0) {
            av_assert0(idx >= 0);
            *in_idx = static_cast<unsigned>(idx);
            return 0;
        }
        return gate_wait(sch, fg->gate) ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    // A particular input is wanted: wait for anything. The end of a single
    // input is carried in band, so its end report is not passed on.
    for (;;) {
        int idx = -1;
        int ret = fg->queue->take(&idx, frame);
        if (idx < 0)
            return AVERROR_EOF;
        if (ret >= 0) {
            *in_idx = static_cast<unsigned>(idx);
            return 0;
        }
    }
}

void filter_input_closed(Scheduler* sch, unsigned fg_idx, unsigned in_idx) {
    cv_assert_named(fg_idx < sch->nb_filters(), "fg_idx < sch->nb_filters");
    SchFilterGraph* fg = sch->filters[fg_idx].get();
    cv_assert_named(in_idx < fg->nb_inputs(), "in_idx < fg->nb_inputs");

    std::lock_guard<std::mutex> lk(sch->flow_lock);
    FilterInputSlot& fi = fg->inputs[in_idx];
    if (fi.consumer_done)
        return;
    fi.consumer_done = 1;
    fg->queue->consumer_done(in_idx);
    if (++fg->nb_inputs_consumer_done == fg->nb_inputs())
        fg->queue->consumer_done(fg->nb_inputs());
    throttle_update_locked(sch);
}

int filter_put(Scheduler* sch, unsigned fg_idx, unsigned out_idx, AVFrame* frame) {
    cv_assert_named(fg_idx < sch->nb_filters(), "fg_idx < sch->nb_filters");
    SchFilterGraph* fg = sch->filters[fg_idx].get();
    cv_assert_named(out_idx < fg->outputs.size(), "out_idx < fg->nb_outputs");
    const NodeRef dst = fg->outputs[out_idx].dst;

    int ret;
    if (dst.type == NODE_ENCODER) {
        SchEnc* enc = sch->enc[dst.idx].get();
        ret = send_to_enc(sch, enc, frame);
        if (ret == AVERROR_EOF && frame)
            (void)send_to_enc(sch, enc, nullptr);
    } else {
        SchFilterGraph* dst_fg = sch->filters[dst.idx].get();
        ret = frame ? dst_fg->queue->put(dst.idx_stream, frame) : close_filter_input(sch, dst_fg, dst.idx_stream);
        if (ret == AVERROR_EOF)
            (void)close_filter_input(sch, dst_fg, dst.idx_stream);
    }
    if (ret < 0 && frame)
        av_frame_unref(frame);
    return ret;
}

int filter_put_command(Scheduler* sch, unsigned fg_idx, AVFrame* frame) {
    cv_assert_named(fg_idx < sch->nb_filters(), "fg_idx < sch->nb_filters");
    SchFilterGraph* fg = sch->filters[fg_idx].get();
    if (!fg->queue)
        return AVERROR_EOF;
    return fg->queue->put(fg->nb_inputs(), frame);
}

void filter_want_no_input(Scheduler* sch, unsigned fg_idx) {
    cv_assert_named(fg_idx < sch->nb_filters(), "fg_idx < sch->nb_filters");
    SchFilterGraph* fg = sch->filters[fg_idx].get();
    std::lock_guard<std::mutex> lk(sch->flow_lock);
    fg->best_input = fg->nb_inputs();
    throttle_update_locked(sch);
}

int encoder_take(Scheduler* sch, unsigned enc_idx, AVFrame* frame) {
    cv_assert_named(enc_idx < sch->nb_enc(), "enc_idx < sch->nb_enc");
    SchEnc* enc = sch->enc[enc_idx].get();
    av_frame_unref(frame);
    int dummy = -1;
    int ret = enc->queue->take(&dummy, frame);
    av_assert0(dummy <= 0);
    return ret;
}

int encoder_put(Scheduler* sch, unsigned enc_idx, AVPacket* pkt) {
    cv_assert_named(enc_idx < sch->nb_enc(), "enc_idx < sch->nb_enc");
    SchEnc* enc = sch->enc[enc_idx].get();
    int ret = deliver_to_dsts(sch, enc->links, pkt, enc->send_pkt.get(), 0);
    return ret == AVERROR_EOF ? 0 : ret;
}

int muxer_take(Scheduler* sch, unsigned mux_idx, AVPacket* pkt) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    av_packet_unref(pkt);
    int stream_idx = -1;
    int ret = mux->queue->take(&stream_idx, pkt);
    pkt->stream_index = stream_idx;
    return ret;
}

void muxer_stream_closed(Scheduler* sch, unsigned mux_idx, unsigned stream_idx) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    cv_assert_named(stream_idx < mux->streams.size(), "stream_idx < mux->nb_streams");
    mux->queue->consumer_done(stream_idx);
    std::lock_guard<std::mutex> lk(sch->flow_lock);
    mux->streams[stream_idx].source_done = 1;
    throttle_update_locked(sch);
}

int muxer_heartbeat(Scheduler* sch, unsigned mux_idx, unsigned stream_idx, const AVPacket* pkt) {
    cv_assert_named(mux_idx < sch->nb_mux(), "mux_idx < sch->nb_mux");
    SchMux* mux = sch->mux[mux_idx].get();
    cv_assert_named(stream_idx < mux->streams.size(), "stream_idx < mux->nb_streams");
    for (unsigned dec_idx : mux->streams[stream_idx].heartbeat_targets) {
        AVPacket* hb = mux->heartbeat_pkt.get();
        int ret = av_packet_copy_props(hb, pkt);
        if (ret < 0)
            return ret;
        // A heartbeat target's output usually comes back to this muxer (a
        // subtitle stream of the same file): waiting for room without bound
        // could wait for this very thread. After kHeartbeatWait the beat is
        // dropped; the next one carries a later time anyway. A decoder that
        // has ended refuses it as well.
        (void)sch->dec[dec_idx]->queue->put_until(0, hb, std::chrono::steady_clock::now() + kHeartbeatWait);
        av_packet_unref(hb);
    }
    return 0;
}

}  // namespace cv
