// Output file opening: time limits, the container, stream mapping and
// automatic selection, attachments, the destination with its overwrite
// check, forced key frames and the sync queues of -shortest and -frames.
#include "cvtools/corvel_mux_init.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_internal.h"
#include "cvtools/corvel_opt.h"

namespace {

// Appends a new file to output_file_list. Null when memory runs out.
OutputFile* output_file_append() {
    // The list and its count are grown through local copies, and the globals are assigned only
    // once growth has succeeded. Until it is stored, the new record belongs to the unique_ptr, so
    // the early return frees it.
    auto of = std::make_unique<OutputFile>();
    OutputFile** list = output_file_list;
    int nb = nb_output_files;
    if (array_grow(&list, &nb, nb + 1) < 0)
        return nullptr;
    output_file_list = list;
    of->index = nb - 1;
    std::snprintf(of->log_label, sizeof(of->log_label), "out#%d", of->index);
    // The slot is filled before the count goes up, so a loop bounded by nb_output_files does not
    // meet an empty entry.
    output_file_list[nb - 1] = of.release();
    nb_output_files = nb;
    return output_file_list[nb - 1];
}

// ---------------------------------------------------------------------------
// Overwrite check

bool input_uses_same_path(const char* path, int* which) {
    // Compares path with the url of each open input as exact text and reports the index of the
    // first match through which. which is left untouched when nothing matches.
    for (int i = 0; i < nb_input_files; i++) {
        const InputFile* f = input_file_list[i];
        // Formats flagged AVFMT_NOFILE do their own I/O, so their url need not name a file that
        // writing the output would destroy.
        if (!f || !f->ctx || !f->ctx->iformat || (f->ctx->iformat->flags & AVFMT_NOFILE))
            continue;
        if (f->ctx->url && !std::strcmp(path, f->ctx->url)) {
            *which = i;
            return true;
        }
    }
    return false;
}

// Reads one answer line from standard input: true when it starts with y/Y.
bool read_yes() {
    // Kept as int so that EOF stays distinct from every character. Only the first character
    // decides, and the rest of the line is drained so that a later prompt does not read leftovers.
    // An empty line or end of input counts as no.
    int c = std::getchar();
    const bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF) c = std::getchar();
    return yes;
}

}  // namespace

// Returns 0 when the destination may be opened for writing, otherwise a negative code: EINVAL for
// contradictory options or an output that is also an input, EEXIST when an existing file is to be
// kept. It may block on standard input while waiting for an answer.
int check_output_overwrite(const char* path) {
    if (file_overwrite && no_file_overwrite) {
        std::fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return AVERROR(EINVAL);
    }
    // A path that no protocol claims cannot be tested here, so it passes. The existence and
    // same-input checks below apply to the "file" protocol alone.
    const char* proto = avio_find_protocol_name(path);
    if (!proto)
        return 0;
    const bool is_file = !std::strcmp(proto, "file");

    // With flags 0, avio_check tests for existence only and returns 0 when the file is there. A
    // negative result, such as a missing file, skips the question.
    if (!file_overwrite && is_file && avio_check(path, 0) == 0) {
        // The question is asked only if standard input may be used and -n was not given; otherwise
        // an existing file is an error straight away.
        if (stdin_interaction && !no_file_overwrite) {
            std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path);
            std::fflush(stderr);
            // The terminal goes back to its normal mode so that the answer can be typed as a line,
            // and SIGINT regains its default action so that Ctrl-C at the prompt ends the process.
            // terminal_setup is called again only after a yes, since the other answer leads to
            // exit.
            terminal_restore();
            std::signal(SIGINT, SIG_DFL);
            if (!read_yes()) {
                av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
                return AVERROR(EEXIST);
            }
            terminal_setup();
        } else {
            av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", path);
            return AVERROR(EEXIST);
        }
    }

    // This check runs even with -y or after a yes: opening the output truncates the file, which
    // would destroy the input while it is still to be read.
    int which = -1;
    if (is_file && input_uses_same_path(path, &which)) {
        av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", path, which);
        av_log(nullptr, AV_LOG_WARNING, "Corvel cannot edit existing files in-place.\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Automatic selection

namespace {

// Added to a stream's base score, which is the pixel count for video and the channel count for
// audio. A default 1280x720 stream scores 921600 + 5000000 = 5921600 and beats a plain 1920x1080
// one at 2073600, but loses to a plain 3840x2160 one at 8294400. The bonus for seen packets
// outweighs both.
constexpr int64_t kNewPacketsBonus = 100000000;
constexpr int64_t kDefaultBonus = 5000000;

// A stream the user discarded entirely does not take part in automatic selection, whatever its
// score would be.
bool stream_usable(const InputStream* ist, enum AVMediaType type) {
    return ist->discard_set_by_user != AVDISCARD_ALL && ist->st->codecpar->codec_type == type;
}

int64_t new_packets_and_default(const AVStream* st) {
    return ((st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) ? kNewPacketsBonus : 0) +
           ((st->disposition & AV_DISPOSITION_DEFAULT) ? kDefaultBonus : 0);
}

// Picks at most one video stream in two rounds: the best of each input file, then the best among
// those winners. Comparisons are strict, so a tie keeps the earlier stream or file, and a score of
// 0 (unknown dimensions and no bonus) is never chosen. Finding nothing is not an error.
int auto_select_video(OutputFile* of, const FileOptions* o) {
    const AVOutputFormat* fmt = of->format_ctx->oformat;
    if (av_guess_codec(fmt, nullptr, of->format_ctx->url, nullptr, AVMEDIA_TYPE_VIDEO) == AV_CODEC_ID_NONE)
        return 0;
    // This tag as the query result marks a container that takes video only as attached pictures,
    // such as cover art. It reverses the treatment of attached pictures in the loop below.
    const int qcr = avformat_query_codec(fmt, fmt->video_codec, 0);
    const bool apic_container = qcr == static_cast<int>(MKTAG('A', 'P', 'I', 'C'));

    // No input has stream groups with these libraries: only streams compete.
    InputStream* best = nullptr;
    int64_t best_score = 0;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile* f = input_file_list[i];
        InputStream* file_best = nullptr;
        int64_t file_best_score = 0;
        for (int j = 0; j < f->nb_streams; j++) {
            InputStream* ist = f->streams[j];
            if (!stream_usable(ist, AVMEDIA_TYPE_VIDEO))
                continue;
            const AVStream* st = ist->st;
            const bool attached = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
            int64_t score =
                static_cast<int64_t>(st->codecpar->width) * st->codecpar->height + new_packets_and_default(st);
            // In an ordinary container a cover picture gets the lowest score that can still win,
            // replacing its area and bonuses, so it is used only when no real video scores higher.
            if (!apic_container && attached)
                score = 1;
            // Here only attached pictures compete, and they keep their full score of area plus
            // bonuses.
            if (apic_container && !attached)
                continue;
            if (score > file_best_score) {
                file_best_score = score;
                file_best = ist;
            }
        }
        if (file_best) {
            const AVStream* st = file_best->st;
            const bool attached = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
            // The default flag counts only against streams of the same file, so its bonus is
            // removed before files are compared. The condition mirrors where the bonus was really
            // added: a picture fixed at 1 never had it, and subtracting would give 1 - 5000000,
            // which could not beat the starting 0.
            if ((st->disposition & AV_DISPOSITION_DEFAULT) && (apic_container || !attached))
                file_best_score -= kDefaultBonus;
            // For example, a default 1280x720 winner of file 0 now counts 921600 and loses to a
            // plain 1920x1080 winner of file 1 at 2073600.
            if (file_best_score > best_score) {
                best_score = file_best_score;
                best = file_best;
            }
        }
    }
    if (!best)
        return 0;
    return create_output_stream(of, o, AVMEDIA_TYPE_VIDEO, best, nullptr, nullptr, nullptr);
}

// Works in the same two rounds as auto_select_video, with the channel count as base score. Within
// a file, default stereo (5000002) beats plain six-channel audio (6); between files the same two
// streams compare as 2 against 6, and the six-channel one wins.
int auto_select_audio(OutputFile* of, const FileOptions* o) {
    if (av_guess_codec(of->format_ctx->oformat, nullptr, of->format_ctx->url, nullptr, AVMEDIA_TYPE_AUDIO) ==
        AV_CODEC_ID_NONE)
        return 0;
    InputStream* best = nullptr;
    int64_t best_score = 0;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile* f = input_file_list[i];
        InputStream* file_best = nullptr;
        int64_t file_best_score = 0;
        for (int j = 0; j < f->nb_streams; j++) {
            InputStream* ist = f->streams[j];
            if (!stream_usable(ist, AVMEDIA_TYPE_AUDIO))
                continue;
            const int64_t score = ist->st->codecpar->ch_layout.nb_channels + new_packets_and_default(ist->st);
            if (score > file_best_score) {
                file_best_score = score;
                file_best = ist;
            }
        }
        if (file_best) {
            // No further condition is needed here, because every audio score received the bonus
            // when the flag was set.
            if (file_best->st->disposition & AV_DISPOSITION_DEFAULT)
                file_best_score -= kDefaultBonus;
            if (file_best_score > best_score) {
                best_score = file_best_score;
                best = file_best;
            }
        }
    }
    if (!best)
        return 0;
    return create_output_stream(of, o, AVMEDIA_TYPE_AUDIO, best, nullptr, nullptr, nullptr);
}

// Unlike the other selectors, this one takes every usable data stream of all inputs whose codec is
// exactly the one guessed for the output format. The first failure stops it.
int auto_select_data(OutputFile* of, const FileOptions* o) {
    const enum AVCodecID id =
        av_guess_codec(of->format_ctx->oformat, nullptr, of->format_ctx->url, nullptr, AVMEDIA_TYPE_DATA);
    if (id == AV_CODEC_ID_NONE)
        return 0;
    for (InputStream* ist = next_input_stream(nullptr); ist; ist = next_input_stream(ist)) {
        if (stream_usable(ist, AVMEDIA_TYPE_DATA) && ist->st->codecpar->codec_id == id) {
            const int ret = create_output_stream(of, o, AVMEDIA_TYPE_DATA, ist, nullptr, nullptr, nullptr);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Takes the first usable subtitle stream, in input order, that the output can plausibly encode.
// Without a subtitle codec option and without an encoder for the format's default subtitle codec,
// no stream is added.
int auto_select_subtitle(OutputFile* of, const FileOptions* o) {
    const char* name = spec_value_for_type(&o->codec, 's');
    const AVCodec* enc = avcodec_find_encoder(of->format_ctx->oformat->subtitle_codec);
    if (!name && !enc)
        return 0;
    // Stays null when only the codec option is present. The test below then passes on name alone
    // and does not touch the descriptor.
    const AVCodecDescriptor* enc_desc = enc ? avcodec_descriptor_get(enc->id) : nullptr;
    const int text_bitmap = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    for (InputStream* ist = next_input_stream(nullptr); ist; ist = next_input_stream(ist)) {
        if (!stream_usable(ist, AVMEDIA_TYPE_SUBTITLE))
            continue;
        const AVCodecDescriptor* in_desc = avcodec_descriptor_get(ist->st->codecpar->codec_id);
        // An explicit codec choice accepts any input. Otherwise both descriptors must be known,
        // and text must meet text or bitmap meet bitmap; a codec that declares neither kind is let
        // through. A bitmap input with a text-only default encoder is therefore passed over, and
        // the search goes on.
        const bool ok = name || (in_desc && enc_desc &&
                                 ((in_desc->props & enc_desc->props & text_bitmap) || !(in_desc->props & text_bitmap) ||
                                  !(enc_desc->props & text_bitmap)));
        if (!ok)
            continue;
        // Returning from inside the loop limits the selection to one subtitle stream, whether or
        // not its creation succeeds.
        return create_output_stream(of, o, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr, nullptr);
    }
    return 0;
}

using AutoSelectFunc = int (*)(OutputFile*, const FileOptions*);
// By media type number: video 0, audio 1, data 2, subtitle 3.
constexpr AutoSelectFunc kAutoSelect[] = {auto_select_video, auto_select_audio, auto_select_data, auto_select_subtitle};

// ---------------------------------------------------------------------------
// Mapping

int map_complex_unlabelled(OutputFile* of, const FileOptions* o, unsigned* disable_mask) {
    // Gives this file a stream for every filtergraph output that has no label and is not bound
    // yet. Labelled outputs are left to map_manual, which finds them by name.
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph* fg = filtergraph_list[i];
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter* ofilter = fg->outputs[j];
            if (ofilter->linklabel || ofilter->bound)
                continue;
            av_log(of, AV_LOG_VERBOSE, "Creating output stream from unlabeled output of complex filtergraph %d.",
                   fg->index);
            if (!o->nb_stream_maps)
                av_log(of, AV_LOG_VERBOSE, " This overrides automatic %s mapping.",
                       av_get_media_type_string(ofilter->type));
            av_log(of, AV_LOG_VERBOSE, "\n");
            const int ret = create_output_stream(of, o, ofilter->type, nullptr, ofilter, nullptr, nullptr);
            if (ret < 0)
                return ret;
            // The bit tells setup_output_file that this type is already served, so automatic
            // selection does not add a second stream of it. The range test keeps the shift valid
            // for an unknown (negative) type and leaves out types that have no automatic selector.
            if (ofilter->type >= 0 && ofilter->type < 4)
                *disable_mask |= 1u << ofilter->type;
        }
    }
    return 0;
}

// Attachments and unknown types have no switch of their own, so they are never reported as
// disabled.
bool type_disabled(const FileOptions* o, enum AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO: return o->vn;
    case AVMEDIA_TYPE_AUDIO: return o->an;
    case AVMEDIA_TYPE_SUBTITLE: return o->sn;
    case AVMEDIA_TYPE_DATA: return o->dn;
    default: return false;
    }
}

// Turns one map entry into at most one stream. A disabled entry, a type switched off for this file
// and an ignored unknown type all return 0 without adding anything, so success does not imply a
// new stream.
int map_manual(OutputFile* of, const FileOptions* o, const StreamMapEntry* map) {
    if (map->disabled)
        return 0;
    // A label refers to a filtergraph output and is resolved before the file and stream indexes
    // are looked at. An output already bound does not match, so reusing a label ends in the error
    // below, just like an unknown one.
    if (map->linklabel) {
        for (int i = 0; i < nb_filtergraphs; i++) {
            FilterGraph* fg = filtergraph_list[i];
            for (int j = 0; j < fg->nb_outputs; j++) {
                OutputFilter* ofilter = fg->outputs[j];
                if (ofilter->linklabel && !ofilter->bound && !std::strcmp(ofilter->linklabel, map->linklabel)) {
                    av_log(of, AV_LOG_VERBOSE,
                           "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
                           fg->index, map->linklabel);
                    return create_output_stream(of, o, ofilter->type, nullptr, ofilter, nullptr, nullptr);
                }
            }
        }
        av_log(of, AV_LOG_FATAL,
               "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
               map->linklabel);
        return AVERROR(EINVAL);
    }

    // The indexes are used directly, so the entry must already name an existing input file and
    // stream.
    InputStream* ist = input_file_list[map->file_index]->streams[map->stream_index];
    // Mapping a stream that was discarded on the input side contradicts itself and is an error,
    // whereas a type switched off on the output side is skipped quietly just below.
    if (ist->discard_set_by_user == AVDISCARD_ALL) {
        av_log(of, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map->file_index,
               map->stream_index);
        return AVERROR(EINVAL);
    }
    const enum AVMediaType type = ist->st->codecpar->codec_type;
    if (type_disabled(o, type))
        return 0;
    // copy_unknown is tested first, so it wins when both options are set and the stream is then
    // mapped like any other. With ignore_unknown alone the stream is dropped with a warning; with
    // neither, opening the file fails.
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE &&
        type != AVMEDIA_TYPE_DATA && type != AVMEDIA_TYPE_ATTACHMENT && !copy_unknown) {
        av_log(of, ignore_unknown ? AV_LOG_WARNING : AV_LOG_FATAL, "Cannot map stream #%d:%d - unsupported type.\n",
               map->file_index, map->stream_index);
        if (ignore_unknown)
            return 0;
        av_log(of, AV_LOG_FATAL,
               "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
               "If you want them copied, please use -copy_unknown\n");
        return AVERROR(EINVAL);
    }
    // Views exist only in video, so a view selector on another type is rejected rather than
    // dropped.
    if (map->vs.kind != VIEW_SELECTOR_NONE && type != AVMEDIA_TYPE_VIDEO) {
        av_log(of, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
               av_get_media_type_string(type));
        return AVERROR(EINVAL);
    }
    return create_output_stream(of, o, type, ist, nullptr, &map->vs, nullptr);
}

// ---------------------------------------------------------------------------
// Attachments

int add_attachment(OutputFile* of, const FileOptions* o, const char* path) {
    // Loads the whole file into memory and stores it as the extradata of a new attachment stream.
    // The stream is created only after the read succeeded, so an unreadable file adds none.
    AVIOContext* pb = nullptr;
    int ret = avio_open2(&pb, path, AVIO_FLAG_READ, &int_cb, nullptr);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Could not open attachment file %s.\n", path);
        return ret;
    }
    // Closes the input on every return below, success included; the stream keeps only the bytes
    // copied into buf.
    struct IoCloser {
        AVIOContext** pb;
        ~IoCloser() { avio_closep(pb); }
    } closer{&pb};

    // A negative size is an error code and is passed on. A size of zero becomes AVERROR_EOF, so an
    // empty attachment is refused too.
    const int64_t len = avio_size(pb);
    if (len <= 0) {
        av_log(of, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path);
        return len ? static_cast<int>(len) : AVERROR_EOF;
    }
    // Both the read length and extradata_size are int, so the length together with its padding has
    // to fit in one.
    if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        av_log(of, AV_LOG_FATAL, "Attachment %s too large.\n", path);
        return AVERROR(ERANGE);
    }
    cv::AvMallocPtr<uint8_t> buf(
        static_cast<uint8_t*>(av_malloc(static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!buf)
        return AVERROR(ENOMEM);
    const int got = avio_read(pb, buf.get(), static_cast<int>(len));
    if (got < 0) {
        av_log(of, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", path, cv_err2str(got));
        return got;
    }
    // A file that shrank after its size was taken, or a read that ended early, is refused instead
    // of being attached in part.
    if (got != len) {
        av_log(of, AV_LOG_FATAL, "Could not read all %lld bytes for attachment file %s\n", static_cast<long long>(len),
               path);
        return AVERROR(EIO);
    }
    // libavcodec requires extradata to be followed by zeroed padding, because its bitstream
    // readers may read beyond the end. extradata_size below leaves the padding out.
    std::memset(buf.get() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    av_log(of, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", path);
    OutputStream* ost = nullptr;
    ret = create_output_stream(of, o, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, nullptr, &ost);
    if (ret < 0)
        return ret;
    // Must come from the libavutil allocator, since release_output_stream frees it with av_freep.
    ost->attach_path = av_strdup(path);
    if (!ost->attach_path)
        return AVERROR(ENOMEM);
    // The buffer passes to the codec parameters only after the last step that can fail; until then
    // buf frees it on an early return.
    ost->params_premux->extradata = buf.release();
    ost->params_premux->extradata_size = static_cast<int>(len);

    // Only the last path component is published: "/media/fonts/a.ttf" gives "a.ttf". A filename
    // tag already on the stream is kept.
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    AVStream* st = ost->container_stream;
    if (!av_dict_get(st->metadata, "filename", nullptr, 0))
        av_dict_set(&st->metadata, "filename", name, AV_DICT_DONT_OVERWRITE);
    return 0;
}

// ---------------------------------------------------------------------------
// Sync queues (-shortest, -frames, fixed-size audio frames)

bool needs_fixed_frames(const OutputStream* ost) {
    // An encoder without the variable frame size capability must receive audio frames of one set
    // size, and fixed_frame_size asks for the same on any other encoder. Either one makes
    // setup_sync_queues create a queue even without -shortest or -frames.
    if (ost->type != AVMEDIA_TYPE_AUDIO || !ost->encoder || !ost->encoder->enc_ctx)
        return false;
    const AVCodec* c = ost->encoder->enc_ctx->codec;
    return !(c->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || ost->encoder->fixed_frame_size;
}

// Counts what the streams need, then sets up none, one or both of two queues: a scheduler group in
// front of the encoders and a packet queue in front of the muxer. The encoders must already exist,
// as the decision depends on them. shortest_buf_duration is in seconds, so 10 becomes 10000000
// microseconds.
int setup_sync_queues(OutputFile* of, const FileOptions* o) {
    const int64_t buf_duration_us = static_cast<int64_t>(o->shortest_buf_duration * 1000000);
    int nb_interleaved = 0, nb_av_enc = 0, nb_audio_fs = 0;
    bool limit_frames = false, limit_frames_av_enc = false;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        const bool av = ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO;
        // -1 means the stream does not pass through the muxer queue. It is set before attachments
        // are skipped, so they get it as well.
        ost->mux_queue_slot = -1;
        if (ost->type == AVMEDIA_TYPE_ATTACHMENT)
            continue;
        nb_interleaved++;
        nb_av_enc += av && ost->encoder;
        nb_audio_fs += needs_fixed_frames(ost);
        limit_frames |= ost->frame_limit < INT64_MAX;
        limit_frames_av_enc |= ost->frame_limit < INT64_MAX && av && ost->encoder;
    }
    // No queue is needed when -shortest has just one stream to consider, no stream has a frame
    // limit and no audio encoder needs fixed frames. INT64_MAX as frame_limit stands for no limit.
    if (!((o->shortest && nb_interleaved > 1) || (nb_interleaved > 0 && limit_frames) || nb_audio_fs))
        return 0;

    // Once any one of these reasons holds, every encoded audio and video stream joins the group,
    // including those without a limit of their own.
    if ((o->shortest && nb_av_enc > 1) || limit_frames_av_enc || nb_audio_fs) {
        const int sq = cv::register_sync_group(of->scheduler, buf_duration_us, of);
        if (sq < 0)
            return sq;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream* ost = of->streams[i];
            if (!ost->encoder || (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO))
                continue;
            const int ret = cv::join_sync_group(of->scheduler, static_cast<unsigned>(sq),
                                                static_cast<unsigned>(ost->sched_index_enc),
                                                o->shortest || ost->frame_limit < INT64_MAX, ost->frame_limit);
            if (ret < 0)
                return ret;
        }
    }

    // True when some stream is not encoded audio or video, such as a copy or a subtitle, and so
    // cannot be handled before encoding. Encoded video with copied audio gives 2 > 1 and gets a
    // packet queue; two encoded streams give 2 > 2 and do not. Every stream except attachments
    // then joins, encoded ones too, so that all are measured together.
    if (nb_interleaved > nb_av_enc) {
        of->mux_sync_queue = cv::StreamSyncQueue::create(cv::SYNC_QUEUE_PKTS, buf_duration_us, of);
        of->mux_sync_packet = cv::make_packet();
        if (!of->mux_sync_queue || !of->mux_sync_packet)
            return AVERROR(ENOMEM);
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream* ost = of->streams[i];
            if (ost->type == AVMEDIA_TYPE_ATTACHMENT)
                continue;
            const int slot = of->mux_sync_queue->add_stream(o->shortest || ost->frame_limit < INT64_MAX);
            if (slot < 0)
                return slot;
            ost->mux_queue_slot = slot;
            // The INT64_MAX marker is kept out of the queue, so a limit is set only where one was
            // asked for.
            if (ost->frame_limit < INT64_MAX)
                of->mux_sync_queue->limit_frames(static_cast<unsigned>(slot), static_cast<uint64_t>(ost->frame_limit));
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Steps of setup_output_file

int setup_time_limits(OutputFile* of, const FileOptions* o) {
    // Reduces -ss, -t and -to to a start and a duration in microseconds. INT64_MAX means -t or -to
    // is unset and INT64_MIN means -ss is unset. When both -t and -to are given, -t wins with a
    // warning.
    int64_t recording_time = o->t;
    const int64_t stop_time = o->to;
    if (stop_time != INT64_MAX && recording_time != INT64_MAX) {
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (stop_time != INT64_MAX && recording_time == INT64_MAX) {
        // -to is a position, so the start is subtracted: -ss 10 -to 25 gives 25000000 - 10000000 =
        // 15000000. An end equal to the start is rejected as well, while an explicit -t 0 is
        // accepted below.
        const int64_t start = o->ss == INT64_MIN ? 0 : o->ss;
        if (stop_time <= start) {
            av_log(nullptr, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        recording_time = stop_time - start;
    }
    if (recording_time != INT64_MAX && recording_time < 0) {
        av_log(nullptr, AV_LOG_ERROR, "-t value must be non-negative; aborting.\n");
        return AVERROR(EINVAL);
    }
    of->duration_limit = recording_time;
    of->start_time = o->ss;
    of->size_limit = o->fs;
    return 0;
}

// Links each stream flagged as a heartbeat to the source of every other subtitle stream here that
// is encoded and whose input uses fix_sub_duration. Streams may pair in either order, so the
// stream list must be complete. Negative scheduler indexes are skipped before the casts to
// unsigned.
void setup_heartbeats(OutputFile* of) {
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (!ost->fix_sub_duration_heartbeat || ost->sched_index < 0)
            continue;
        for (int j = 0; j < of->nb_streams; j++) {
            OutputStream* sub = of->streams[j];
            if (sub == ost || sub->type != AVMEDIA_TYPE_SUBTITLE || !sub->encoder || !sub->source_stream ||
                !sub->source_stream->fix_sub_duration || sub->sched_index_src < 0)
                continue;
            (void)cv::add_heartbeat_target(of->scheduler, static_cast<unsigned>(of->sched_index),
                                           static_cast<unsigned>(ost->sched_index),
                                           static_cast<unsigned>(sub->sched_index_src));
        }
    }
}

// Rejects a -stereo3d specifier that matches any non-video stream, even if it matches video too,
// or that matches no video at all. An empty specifier addresses all streams, so it is not held to
// this rule.
int validate_stereo3d(OutputFile* of, const FileOptions* o) {
    for (int i = 0; i < o->stereo3d.nb_opt; i++) {
        const SpecValue& v = o->stereo3d.opt[i];
        if (!v.specifier || !*v.specifier)
            continue;
        int video = 0, other = 0;
        for (int j = 0; j < of->nb_streams; j++) {
            // A negative result, meaning the specifier could not be evaluated, counts as no match
            // here.
            const int m = stream_spec_match(&v.stream_spec, of->format_ctx, of->streams[j]->container_stream, of);
            if (m <= 0)
                continue;
            if (of->streams[j]->type == AVMEDIA_TYPE_VIDEO)
                video++;
            else
                other++;
        }
        if (other) {
            av_log(of, AV_LOG_ERROR, "-stereo3d is only valid for video streams (specifier '%s').\n", v.specifier);
            return AVERROR(EINVAL);
        }
        if (!video) {
            av_log(of, AV_LOG_ERROR, "Stream specifier '%s' for -stereo3d matches no video streams.\n", v.specifier);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

int open_destination(OutputFile* of, const char* filename) {
    AVFormatContext* oc = of->format_ctx;
    const AVOutputFormat* fmt = oc->oformat;
    // Formats that write a numbered series need a pattern such as img%03d.png in the name to form
    // each file name.
    if ((fmt->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
        av_log(of, AV_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
               "format '%s'.\n",
               oc->url, fmt->name);
        return AVERROR(EINVAL);
    }
    // These muxers open their own output, so nothing is opened here. image2 without a number
    // pattern writes to one known name, which makes the overwrite check meaningful; with a pattern
    // the names are not known yet and the check is skipped.
    if (fmt->flags & AVFMT_NOFILE) {
        if (!std::strcmp(fmt->name, "image2") && !av_filename_number_test(oc->url))
            return check_output_overwrite(filename);
        return 0;
    }
    int ret = check_output_overwrite(filename);
    if (ret < 0)
        return ret;
    // The overwrite check has to come first because opening for writing truncates the file.
    // avio_open2 takes the options it recognises out of muxer_options and leaves the rest there
    // for the muxer.
    ret = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, &of->muxer_options);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error opening output %s: %s\n", filename, cv_err2str(ret));
        return ret;
    }
    return 0;
}

// Only encoded video is concerned: a copied stream has no encoder that could place a key frame. A
// stream that no option value matches keeps its settings.
int setup_forced_keyframes(OutputFile* of, const FileOptions* o) {
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (ost->type != AVMEDIA_TYPE_VIDEO || !ost->encoder)
            continue;
        const char* spec = nullptr;
        spec_value_for_stream(ost, &o->force_key_frames, of->format_ctx, ost->container_stream, &spec);
        if (!spec)
            continue;
        const int ret = keyframe_spec_parse(ost, &ost->kf, spec, of->format_ctx);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Error processing forced keyframes\n");
            return ret;
        }
    }
    return 0;
}

}  // namespace

// Builds one output file from its options, in an order that later steps rely on. On an error the
// partly built record stays in output_file_list, so callers must not free it here;
// free_output_file copes with the members not yet set.
int setup_output_file(FileOptions* o, const char* filename, cv::Scheduler* sch) {
    OutputFile* of = output_file_append();
    if (!of)
        return AVERROR(ENOMEM);

    int ret = setup_time_limits(of, o);
    if (ret < 0)
        return ret;

    // Working on a copy lets this file consume entries without changing the option group.
    ret = av_dict_copy(&of->muxer_options, o->group->format_opts, 0);
    if (ret < 0)
        return ret;

    if (!std::strcmp(filename, "-"))
        filename = "pipe:";

    AVFormatContext* oc = nullptr;
    ret = avformat_alloc_output_context2(&oc, nullptr, o->f, filename);
    // The context pointer is the test for success. The return value only supplies the error code,
    // with ENOMEM as fallback should it not be negative.
    if (!oc) {
        av_log(of, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", filename, cv_err2str(ret));
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    of->format_ctx = oc;
    av_strlcatf(of->log_label, sizeof(of->log_label), "/%s", oc->oformat->name);
    if (of->duration_limit != INT64_MAX)
        oc->duration = of->duration_limit;
    // Set before open_destination, which hands this callback to avio_open2 so that a blocking open
    // can be interrupted.
    oc->interrupt_callback = int_cb;

    // The file is also marked bitexact when the flag comes in through -fflags. That string is only
    // evaluated here, without changing the context, and the option stays in muxer_options.
    if (o->bitexact) {
        oc->flags |= AVFMT_FLAG_BITEXACT;
        of->bitexact = 1;
    } else if (const AVDictionaryEntry* e = av_dict_get(of->muxer_options, "fflags", nullptr, 0)) {
        const AVOption* opt = av_opt_find(oc, "fflags", nullptr, 0, 0);
        int fflags = 0;
        if (opt && av_opt_eval_flags(oc, opt, e->value, &fflags) >= 0 && (fflags & AVFMT_FLAG_BITEXACT))
            of->bitexact = 1;
    }

    // A result that is not negative is the muxer's index in the scheduler. Registration precedes
    // the heartbeat and sync queue steps, which use of->scheduler and of->sched_index. A negative
    // queue size is raised to 0, as the cast to unsigned would otherwise make it huge.
    ret = cv::register_muxer(sch, mux_thread, write_header_if_ready, of, !std::strcmp(oc->oformat->name, "rtp"),
                             static_cast<unsigned>(std::max(o->thread_queue_size, 0)));
    if (ret < 0)
        return ret;
    of->scheduler = sch;
    of->sched_index = ret;

    // Bit positions follow the media type numbers, which puts data (4) before subtitles (8). With
    // -an and -sn the mask is 2 | 8 = 10, leaving types 0 and 2 to automatic selection. Explicit
    // maps do not consult it and use type_disabled instead.
    unsigned disable_mask = (o->vn ? 1u : 0u) | (o->an ? 2u : 0u) | (o->dn ? 4u : 0u) | (o->sn ? 8u : 0u);
    ret = map_complex_unlabelled(of, o, &disable_mask);
    if (ret < 0)
        return ret;

    if (o->nb_stream_maps) {
        av_log(of, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
        for (int i = 0; i < o->nb_stream_maps; i++) {
            ret = map_manual(of, o, &o->stream_maps[i]);
            if (ret < 0)
                return ret;
        }
    } else {
        av_log(of, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
        for (unsigned t = 0; t < 4; t++) {
            if (disable_mask & (1u << t))
                continue;
            ret = kAutoSelect[t](of, o);
            if (ret < 0)
                return ret;
        }
    }

    // Attachments come after the mapped streams, so they take the last stream positions, and
    // having maps does not suppress them.
    for (int i = 0; i < o->nb_attachments; i++) {
        ret = add_attachment(of, o, o->attachments[i]);
        if (ret < 0)
            return ret;
    }

    setup_heartbeats(of);

    // Audio padding can go on without end, so with -shortest it is handed to the filter output
    // only when the file also has a video stream that can bring it to a close.
    if (o->shortest) {
        bool have_video = false;
        for (int i = 0; i < of->nb_streams; i++) have_video |= of->streams[i]->type == AVMEDIA_TYPE_VIDEO;
        if (have_video) {
            for (int i = 0; i < of->nb_streams; i++) {
                OutputStream* ost = of->streams[i];
                if (ost->type != AVMEDIA_TYPE_AUDIO || !ost->apad || !ost->filter_output)
                    continue;
                // The earlier value is released first and the filter output receives a copy of its
                // own, so it does not depend on the pointer that is cleared below.
                av_freep(&ost->filter_output->apad);
                ost->filter_output->apad = av_strdup(ost->apad);
                if (!ost->filter_output->apad)
                    return AVERROR(ENOMEM);
            }
        }
    }
    for (int i = 0; i < of->nb_streams; i++) of->streams[i]->apad = nullptr;

    // An empty file is accepted only for formats that declare they can work without streams.
    if (!of->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
        av_dump_format(oc, of->index, oc->url, 1);
        av_log(of, AV_LOG_ERROR, "Output file does not contain any stream\n");
        return AVERROR(EINVAL);
    }

    ret = validate_stereo3d(of, o);
    if (ret < 0)
        return ret;

    // Runs once all streams exist, so options used by any of them are on record. The record is
    // dropped before the result is checked, which covers the error return too.
    ret = warn_unused_codec_options(o->group->codec_opts, of->codec_options_used, of, 0);
    av_dict_free(&of->codec_options_used);
    if (ret < 0)
        return ret;

    // Opening waits until mapping and option checks have passed, so a mistake found by them leaves
    // an existing output file intact.
    ret = open_destination(of, filename);
    if (ret < 0)
        return ret;

    // The muxer expects microseconds as text: 0.5 seconds becomes "500000". Flags of 0 make this
    // replace a preload value given among the muxer options.
    if (o->muxpreload) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%d", static_cast<int>(o->muxpreload * 1000000));
        av_dict_set(&of->muxer_options, "preload", buf, 0);
    }
    oc->max_delay = static_cast<int>(o->muxdelay * 1000000);

    ret = mux_setup_metadata_chapters(of, o);
    if (ret < 0)
        return ret;
    ret = mux_setup_groups_programs(of, o);
    if (ret < 0)
        return ret;
    ret = mux_setup_metadata_dispositions(of, o);
    if (ret < 0)
        return ret;

    ret = setup_forced_keyframes(of, o);
    if (ret < 0)
        return ret;

    ret = setup_sync_queues(of, o);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error setting up output sync queues\n");
        return ret;
    }

    // Allocated with av_strdup because free_output_file releases it with av_freep. For "-" it
    // holds "pipe:", the name substituted above.
    of->url = av_strdup(filename);
    if (!of->url)
        return AVERROR(ENOMEM);

    // Must stay last: reporting the final stream ready can write the header immediately, and by
    // then the destination, options, metadata and queue slots have to be in place. Encoded streams
    // are skipped because they are completed when their encoder opens and its parameters are
    // known.
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        if (ost->encoder)
            continue;
        ret = init_output_stream_muxing(of, ost, nullptr);
        if (ret < 0)
            return ret;
    }
    return 0;
}
