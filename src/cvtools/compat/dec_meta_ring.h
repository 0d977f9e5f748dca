// Carries each packet's metadata record over to the frames decoded from it.
// Newer libavcodec does this itself (it copies the packet's opaque_ref to
// its frames); the installed one only passes an integer, reordered_opaque,
// from the codec context to each frame it produces (frame threads included).
// The decoder therefore numbers its packets: before each send it stores the
// packet's record under a fresh number in a small ring and puts the number
// in reordered_opaque; each frame finds its record by the number it carries.
// An entry lives until the ring wraps round (64 packets later), so a packet
// that yields several frames, or frames that come out reordered, still find
// theirs.
//
// Owned and used by one decoder thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <cstdint>

#include "cvtools/compat/av_owners.h"

namespace cv {

class DecMetaRing {
  public:
    static constexpr int kSize = 64;

    // Takes the packet's record (its opaque_ref moves into the ring; none
    // when it has no record) and numbers ctx->reordered_opaque for the next
    // send. Always 0.
    [[nodiscard]] int before_send(AVCodecContext* ctx, AVPacket* pkt);
    // Gives frame a reference of the record of the packet it was decoded
    // from (replacing its opaque_ref); a frame whose number is unknown or
    // too old keeps what it has. 0 or AVERROR(ENOMEM).
    [[nodiscard]] int attach(AVFrame* frame) const;
    // Forgets every entry (after a flush).
    void clear();

  private:
    struct Entry {
        int64_t seq = 0;
        BufferRefPtr meta;
    };
    std::array<Entry, kSize> ring_{};
    int64_t seq_ = 0;  // the last number given out; 0 = none yet
};

}  // namespace cv
