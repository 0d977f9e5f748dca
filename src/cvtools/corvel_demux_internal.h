// Pieces of the input side shared by its source files: the opening
// (corvel_demux_open), the input streams (corvel_demux_stream) and the
// demuxing thread (corvel_demux_thread). Not for other modules.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "cvtools/corvel_demux.h"

struct FileOptions;

// Creates file->streams, one per container stream in container order, with
// the group's per-stream options applied. Codec options taken for some
// stream are recorded in *used. 0, AVERROR(EINVAL) for option errors,
// AVERROR(ENOMEM), or a library error (decoder lookup, bitstream filters).
[[nodiscard]] int input_streams_create(InputFile* f, FileOptions* o, AVDictionary** used);

// Creates file->stream_groups from the container's stream groups (none with
// the linked libraries). 0 or a negative error.
[[nodiscard]] int input_stream_groups_create(InputFile* f, FileOptions* o);

// The decoder for st: the last -c value that matches it, else (with a
// hardware device type for a video stream) the first decoder offering that
// device, else the default decoder of the codec id; *out may become null.
// Sets st's codec id (and with -recast_media its media type) to a named
// decoder's. 0 or the lookup's error.
[[nodiscard]] int input_choose_decoder(const FileOptions* o, AVFormatContext* s, AVStream* st, int hwaccel_id,
                                       enum AVHWDeviceType hwaccel_device_type, const AVCodec** out);

// Writes the extradata of st to the file named value, or (value empty) by
// the stream's "filename" tag, which must be a plain name: letters, digits,
// '-', '_' and '.', not starting with '.'. 0 (also when there is no
// extradata, with a warning); AVERROR(EINVAL) for a missing or unsafe name;
// AVERROR(EEXIST) for an existing file without -y; an I/O error.
[[nodiscard]] int input_dump_attachment(InputFile* f, const AVStream* st, const char* value);
