#include "cvtools/compat/enc_meta_map.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <utility>

namespace cv {

int EncMetaMap::push(const AVFrame* frame) {
    if (frame->pts == AV_NOPTS_VALUE)
        return 0;
    if (count_ == ring_.size()) {
        // Grow: re-lay the pending entries from the start of a larger ring.
        std::vector<Entry> bigger(ring_.empty() ? 16 : ring_.size() * 2);
        for (size_t i = 0; i < count_; i++) bigger[i] = std::move(at(i));
        ring_ = std::move(bigger);
        head_ = 0;
    }
    Entry& e = ring_[(head_ + count_) % ring_.size()];
    e.pts = frame->pts;
    e.duration = frame->pkt_duration;
    e.meta.reset();
    if (frame->opaque_ref) {
        e.meta.reset(av_buffer_ref(frame->opaque_ref));
        if (!e.meta)
            return AVERROR(ENOMEM);
    }
    count_++;
    return 0;
}

void EncMetaMap::pop_front() {
    ring_[head_].meta.reset();
    head_ = (head_ + 1) % ring_.size();
    count_--;
}

void EncMetaMap::erase(size_t i) {
    // Close the gap from the front: entries before i move up one place.
    for (size_t k = i; k > 0; k--) at(k) = std::move(at(k - 1));
    pop_front();
}

int EncMetaMap::attach(AVPacket* pkt, int64_t* duration) {
    if (duration)
        *duration = 0;
    if (!count_ || pkt->pts == AV_NOPTS_VALUE)
        return 0;

    size_t match = count_;
    for (size_t i = 0; i < count_; i++)
        if (at(i).pts == pkt->pts) {
            match = i;
            break;
        }
    if (match == count_) {
        // The newest frame not after the packet; the older ones are done.
        for (size_t i = count_; i-- > 0;)
            if (at(i).pts <= pkt->pts) {
                match = i;
                break;
            }
        if (match == count_)
            return 0;
        for (; match > 0; match--) pop_front();
    }

    Entry& e = at(match);
    if (duration)
        *duration = e.duration;
    if (e.meta && !pkt->opaque_ref)
        pkt->opaque_ref = e.meta.release();
    erase(match);

    // No later packet can carry a pts before this packet's dts.
    if (pkt->dts != AV_NOPTS_VALUE)
        while (count_ && at(0).pts < pkt->dts) pop_front();
    return 1;
}

void EncMetaMap::clear() {
    while (count_) pop_front();
}

}  // namespace cv
