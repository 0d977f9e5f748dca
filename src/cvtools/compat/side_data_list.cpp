// Free-standing frame side-data lists and the stream side-data conversions.
#include "cvtools/compat/side_data_list.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <cstring>
#include <utility>

namespace cv {

namespace {

// Frees what the entry refers to before the entry itself, then nulls the caller's slot. The data
// pointer needs no free of its own because it points into buf.
void free_entry(AVFrameSideData** psd) {
    AVFrameSideData* sd = *psd;
    av_buffer_unref(&sd->buf);
    av_dict_free(&sd->metadata);
    av_freep(psd);
}

struct TypePair {
    AVFrameSideDataType frame;
    AVPacketSideDataType packet;
};

// Searched in both directions with the first hit taken, so a type must not appear in two rows. The
// conversions that use this table skip types without a row.
constexpr TypePair kTypeMap[] = {
    {.frame = AV_FRAME_DATA_DISPLAYMATRIX, .packet = AV_PKT_DATA_DISPLAYMATRIX},
    {.frame = AV_FRAME_DATA_STEREO3D, .packet = AV_PKT_DATA_STEREO3D},
    {.frame = AV_FRAME_DATA_REPLAYGAIN, .packet = AV_PKT_DATA_REPLAYGAIN},
    {.frame = AV_FRAME_DATA_AUDIO_SERVICE_TYPE, .packet = AV_PKT_DATA_AUDIO_SERVICE_TYPE},
    {.frame = AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, .packet = AV_PKT_DATA_MASTERING_DISPLAY_METADATA},
    {.frame = AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, .packet = AV_PKT_DATA_CONTENT_LIGHT_LEVEL},
    {.frame = AV_FRAME_DATA_SPHERICAL, .packet = AV_PKT_DATA_SPHERICAL},
    {.frame = AV_FRAME_DATA_ICC_PROFILE, .packet = AV_PKT_DATA_ICC_PROFILE},
};

}  // namespace

// Without the self check, clear() would free the very entries about to be taken. Afterwards o is
// an empty list that can be filled again.
SideDataList& SideDataList::operator=(SideDataList&& o) noexcept {
    if (this != &o) {
        clear();
        sd_ = std::exchange(o.sd_, nullptr);
        nb_ = std::exchange(o.nb_, 0);
    }
    return *this;
}

void SideDataList::clear() {
    for (int i = 0; i < nb_; i++) free_entry(&sd_[i]);
    av_freep(&sd_);
    nb_ = 0;
}

// Compacts in place and keeps the order of the survivors: removing A from A, B, A frees slot 0,
// moves B from slot 1 to slot 0, frees slot 2 and sets nb_ to 1. Slots past nb_ are stale and must
// not be read.
void SideDataList::remove(enum AVFrameSideDataType type) {
    int kept = 0;
    for (int i = 0; i < nb_; i++) {
        if (sd_[i]->type == type)
            free_entry(&sd_[i]);
        else
            sd_[kept++] = sd_[i];
    }
    nb_ = kept;
}

const AVFrameSideData* SideDataList::get(enum AVFrameSideDataType type) const {
    for (int i = 0; i < nb_; i++)
        if (sd_[i]->type == type)
            return sd_[i];
    return nullptr;
}

AVFrameSideData* SideDataList::append(enum AVFrameSideDataType type, BufferRefPtr buf) {
    auto* grown = static_cast<AVFrameSideData**>(av_realloc_array(sd_, nb_ + 1, sizeof(*sd_)));
    if (!grown)
        return nullptr;
    // Stored at once because the realloc may have moved the array and freed the old block. If the
    // entry allocation below fails, nb_ is unchanged and the list stays valid.
    sd_ = grown;
    auto* entry = static_cast<AVFrameSideData*>(av_mallocz(sizeof(AVFrameSideData)));
    if (!entry)
        return nullptr;
    entry->type = type;
    entry->data = buf->data;
    entry->size = buf->size;
    entry->buf = buf.release();
    sd_[nb_++] = entry;
    return entry;
}

// Consumes buf whether it succeeds or not. A null buf counts as out of memory, so callers may pass
// a fresh allocation unchecked. With both flags set, the removal leaves nothing to replace and the
// buffer is appended.
int SideDataList::add(enum AVFrameSideDataType type, BufferRefPtr buf, unsigned flags) {
    if (!buf)
        return AVERROR(ENOMEM);
    if (flags & SD_FLAG_UNIQUE)
        remove(type);
    if (flags & SD_FLAG_REPLACE) {
        for (int i = 0; i < nb_; i++) {
            AVFrameSideData* sd = sd_[i];
            if (sd->type != type)
                continue;
            // The old metadata goes with the old buffer, while the entry keeps its place and
            // address.
            av_buffer_unref(&sd->buf);
            av_dict_free(&sd->metadata);
            sd->data = buf->data;
            sd->size = buf->size;
            sd->buf = buf.release();
            return 0;
        }
    }
    return append(type, std::move(buf)) ? 0 : AVERROR(ENOMEM);
}

AVFrameSideData* SideDataList::add_new(enum AVFrameSideDataType type, size_t size, unsigned flags) {
    BufferRefPtr buf(av_buffer_allocz(size));
    if (!buf)
        return nullptr;
    if (add(type, std::move(buf), flags) < 0)
        return nullptr;
    // add() either appended or replaced in place: the entry of that type
    // whose buffer is the new one is the last touched.
    for (int i = nb_ - 1; i >= 0; i--)
        if (sd_[i]->type == type)
            return sd_[i];
    return nullptr;
}

int SideDataList::clone_entry(const AVFrameSideData* src, unsigned flags) {
    BufferRefPtr buf;
    if (src->buf) {
        buf.reset(av_buffer_ref(src->buf));
    } else {
        // A source without a buffer has its bytes copied into a new one, so that each list entry
        // has a buf; copy_to_frame() relies on that.
        buf.reset(av_buffer_alloc(src->size));
        if (buf)
            memcpy(buf->data, src->data, src->size);
    }
    if (!buf)
        return AVERROR(ENOMEM);
    // Copied before add() so that a failed copy leaves the list as it was. Until md is attached to
    // an entry, this function must free it.
    AVDictionary* md = nullptr;
    if (src->metadata && av_dict_copy(&md, src->metadata, 0) < 0) {
        av_dict_free(&md);
        return AVERROR(ENOMEM);
    }
    const int ret = add(src->type, std::move(buf), flags);
    if (ret < 0) {
        av_dict_free(&md);
        return ret;
    }
    for (int i = nb_ - 1; i >= 0; i--) {
        if (sd_[i]->type == src->type) {
            av_dict_free(&sd_[i]->metadata);
            sd_[i]->metadata = md;
            return 0;
        }
    }
    av_dict_free(&md);
    return 0;
}

// Leaves either a full copy or an empty list. Without the self check, clear() would destroy the
// source.
int SideDataList::clone_from(const SideDataList& other) {
    if (&other == this)
        return 0;
    clear();
    for (const AVFrameSideData* sd : other.entries()) {
        if (clone_entry(sd) < 0) {
            clear();
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

int SideDataList::clone_from_frame(const AVFrame* frame) {
    clear();
    for (int i = 0; i < frame->nb_side_data; i++) {
        if (clone_entry(frame->side_data[i]) < 0) {
            clear();
            return AVERROR(ENOMEM);
        }
    }
    return 0;
}

// Shares buffers by reference but copies metadata. An error midway leaves the entries added so far
// on the frame. With only_missing the frame is asked again for each entry, so of two entries with
// one type only the first reaches a frame that had none.
int SideDataList::copy_to_frame(AVFrame* frame, bool only_missing) const {
    for (const AVFrameSideData* sd : entries()) {
        if (only_missing && av_frame_get_side_data(frame, sd->type))
            continue;
        AVBufferRef* buf = av_buffer_ref(sd->buf);
        if (!buf)
            return AVERROR(ENOMEM);
        AVFrameSideData* out = av_frame_new_side_data_from_buf(frame, sd->type, buf);
        if (!out) {
            // On failure the frame has not taken the reference, so it is dropped here.
            av_buffer_unref(&buf);
            return AVERROR(ENOMEM);
        }
        if (sd->metadata && av_dict_copy(&out->metadata, sd->metadata, 0) < 0)
            return AVERROR(ENOMEM);
    }
    return 0;
}

bool side_data_frame_to_packet_type(enum AVFrameSideDataType in, enum AVPacketSideDataType* out) {
    for (const TypePair& p : kTypeMap) {
        if (p.frame == in) {
            *out = p.packet;
            return true;
        }
    }
    return false;
}

bool side_data_packet_to_frame_type(enum AVPacketSideDataType in, enum AVFrameSideDataType* out) {
    for (const TypePair& p : kTypeMap) {
        if (p.packet == in) {
            *out = p.frame;
            return true;
        }
    }
    return false;
}

int stream_sd_to_list(const AVPacketSideData* sd, int nb_sd, SideDataList* list) {
    for (int i = 0; i < nb_sd; i++) {
        enum AVFrameSideDataType type;
        if (!side_data_packet_to_frame_type(sd[i].type, &type))
            continue;
        // The unique flag makes each stream record displace what the list held under that type, so
        // the last of several wins.
        AVFrameSideData* entry = list->add_new(type, sd[i].size, SD_FLAG_UNIQUE);
        if (!entry)
            return AVERROR(ENOMEM);
        if (sd[i].size)
            memcpy(entry->data, sd[i].data, sd[i].size);
    }
    return 0;
}

int list_to_stream(const SideDataList& list, AVStream* st) {
    for (const AVFrameSideData* sd : list.entries()) {
        enum AVPacketSideDataType type;
        if (!side_data_frame_to_packet_type(sd->type, &type))
            continue;
        uint8_t* dst = av_stream_new_side_data(st, type, sd->size);
        if (!dst)
            return AVERROR(ENOMEM);
        if (sd->size)
            memcpy(dst, sd->data, sd->size);
    }
    return 0;
}

// Copies types as they are, without the table, so those with no frame counterpart are kept too.
int stream_sd_copy(const AVStream* src, AVStream* dst) {
    for (int i = 0; i < src->nb_side_data; i++) {
        const AVPacketSideData& sd = src->side_data[i];
        uint8_t* out = av_stream_new_side_data(dst, sd.type, sd.size);
        if (!out)
            return AVERROR(ENOMEM);
        if (sd.size)
            memcpy(out, sd.data, sd.size);
    }
    return 0;
}

}  // namespace cv
