// A list of frame side data that lives outside any frame: the global side
// data of a decoder (handed to a filter input through the parameter frame)
// and of a filter graph output (handed to the encoder with the frame
// metadata). The installed libavutil keeps side data only inside frames, so
// this list mirrors the newer free-standing calls: new, add, clone, get,
// remove, free. Entries share their payload buffers by reference; metadata
// dictionaries are copied.
//
// Also here: the map between the frame and packet side-data types that
// exist in both forms, and the conversion of a container stream's side data
// into a list (decoders) and back (encoders, stream copy).
//
// Used by the decoder, the filter graphs, the encoders and the output side.
// Not thread-safe: a list belongs to one thread at a time.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cstddef>
#include <span>

#include "cvtools/compat/av_owners.h"

namespace cv {

// add()/add_new()/clone_entry() flags.
enum : unsigned {
    // Remove every existing entry of the type first.
    SD_FLAG_UNIQUE = 1u << 0,
    // When an entry of the type exists, replace its payload (and metadata)
    // instead of adding a second one.
    SD_FLAG_REPLACE = 1u << 1,
};

class SideDataList {
  public:
    SideDataList() = default;
    SideDataList(const SideDataList&) = delete;
    SideDataList& operator=(const SideDataList&) = delete;
    SideDataList(SideDataList&& o) noexcept : sd_(o.sd_), nb_(o.nb_) {
        o.sd_ = nullptr;
        o.nb_ = 0;
    }
    SideDataList& operator=(SideDataList&& o) noexcept;
    ~SideDataList() { clear(); }

    // A new entry with a zeroed payload of size bytes; null on allocation
    // failure (the list is unchanged then).
    AVFrameSideData* add_new(enum AVFrameSideDataType type, size_t size, unsigned flags = 0);
    // Adds an entry owning buf (taken even on failure). 0 or AVERROR(ENOMEM).
    [[nodiscard]] int add(enum AVFrameSideDataType type, BufferRefPtr buf, unsigned flags = 0);
    // Adds a copy of src sharing its payload, with its metadata copied.
    // 0 or AVERROR(ENOMEM).
    [[nodiscard]] int clone_entry(const AVFrameSideData* src, unsigned flags = 0);
    // The first entry of the type, or null.
    const AVFrameSideData* get(enum AVFrameSideDataType type) const;
    // Removes every entry of the type.
    void remove(enum AVFrameSideDataType type);
    // Removes every entry.
    void clear();

    // Makes this list a copy of other (payloads shared). 0 or
    // AVERROR(ENOMEM), after which this list is empty.
    [[nodiscard]] int clone_from(const SideDataList& other);
    // Replaces the list by the side data of frame. 0 or AVERROR(ENOMEM).
    [[nodiscard]] int clone_from_frame(const AVFrame* frame);
    // Adds every entry to frame (payloads shared). With only_missing, types
    // the frame already carries are skipped. 0 or AVERROR(ENOMEM).
    [[nodiscard]] int copy_to_frame(AVFrame* frame, bool only_missing) const;

    std::span<AVFrameSideData* const> entries() const { return {sd_, static_cast<size_t>(nb_)}; }
    int size() const { return nb_; }
    bool empty() const { return nb_ == 0; }

  private:
    AVFrameSideData* append(enum AVFrameSideDataType type, BufferRefPtr buf);

    AVFrameSideData** sd_ = nullptr;  // av_malloc'ed array of av_malloc'ed entries
    int nb_ = 0;
};

// The packet type of a frame side-data type that exists in both forms
// (display matrix, stereo 3D, replay gain, audio service type, mastering
// display, content light level, spherical, ICC profile); false otherwise.
bool side_data_frame_to_packet_type(enum AVFrameSideDataType in, enum AVPacketSideDataType* out);
bool side_data_packet_to_frame_type(enum AVPacketSideDataType in, enum AVFrameSideDataType* out);

// Appends to list the entries of the packet side data (a container stream's
// global side data) whose types have a frame form; others are skipped.
// Payloads are copied. 0 or AVERROR(ENOMEM).
[[nodiscard]] int stream_sd_to_list(const AVPacketSideData* sd, int nb_sd, SideDataList* list);
// Adds the entries of list that have a packet form to the stream's side
// data (replacing entries of the same type). 0 or AVERROR(ENOMEM).
[[nodiscard]] int list_to_stream(const SideDataList& list, AVStream* st);
// Copies the side data of one container stream to another (stream copy).
// 0 or AVERROR(ENOMEM).
[[nodiscard]] int stream_sd_copy(const AVStream* src, AVStream* dst);

}  // namespace cv
