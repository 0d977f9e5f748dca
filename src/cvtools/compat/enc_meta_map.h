// Carries each frame's side record (the reference-counted opaque_ref buffer)
// across an encoder to the packets made from it. The installed libavcodec
// cannot copy a frame's opaque data to its packets, so the encoder thread
// records {pts, record, duration} for every frame it sends and looks the
// record up again for every packet it receives.
//
// Matching: a packet whose pts equals a recorded frame's takes that frame's
// record (video encoders reorder frames, so that is the usual case);
// otherwise the newest frame whose pts is not after the packet's (audio
// encoders with priming or fixed frame sizes shift packets against frames).
// Frames that can no longer be matched are released: those older than a
// non-exact match, and those whose pts lies before the packet's dts (no
// later packet can carry such a pts).
//
// Owned by one encoder thread (the open callback runs before it uses the
// map); not thread-safe. No allocation per frame in steady state: the ring
// grows only when more frames are pending than ever before.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cvtools/compat/av_owners.h"

namespace cv {

class EncMetaMap {
  public:
    EncMetaMap() = default;
    EncMetaMap(const EncMetaMap&) = delete;
    EncMetaMap& operator=(const EncMetaMap&) = delete;
    EncMetaMap(EncMetaMap&&) = default;
    EncMetaMap& operator=(EncMetaMap&&) = default;

    // Records the frame sent to the encoder: its pts, a new reference to its
    // opaque_ref (none when it has no record) and its duration. Frames
    // without a pts are not recorded. 0 or AVERROR(ENOMEM).
    [[nodiscard]] int push(const AVFrame* frame);

    // Gives pkt (which must carry no opaque_ref yet) a reference to the
    // matching frame's record. *duration (may be null) gets the matched
    // frame's duration, 0 when nothing matched. 1 when a frame matched, 0
    // when none did (pkt unchanged).
    [[nodiscard]] int attach(AVPacket* pkt, int64_t* duration);

    // Releases every pending record (flush, restart).
    void clear();

    size_t pending() const { return count_; }

  private:
    struct Entry {
        int64_t pts = 0;
        int64_t duration = 0;
        BufferRefPtr meta;
    };
    Entry& at(size_t i) { return ring_[(head_ + i) % ring_.size()]; }
    void pop_front();
    void erase(size_t i);

    std::vector<Entry> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace cv
