// Conversion options: the per-file option record, the process-wide settings
// and the handlers that only forward a value to another option or to the
// group's codec dictionary.
#include "cvtools/corvel_opt.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include <climits>
#include <cstring>

// Global defaults stand until an option overwrites them, while a per-file record is initialised,
// filled by handlers and released. Most handlers send their value back through the option parser
// under another key, so the target's own table entry stores it. The others write directly: profile
// and bitrate go to the codec dictionary of the record's group, attachment names to an array the
// record owns. Release walks the same table the parser uses, then frees what that loop does not
// cover.
int file_overwrite = 0;
int no_file_overwrite = 0;
int ignore_unknown = 0;
int copy_unknown = 0;
int recast_media = 0;
int do_benchmark = 0;
int do_benchmark_all = 0;
int stdin_interaction = 1;
int do_pkt_dump = 0;
int do_hex_dump = 0;
float frame_drop_threshold = 0;
int copyts = 0;
int start_at_zero = 0;
int copytb = -1;
float dts_delta_threshold = 10;
float dts_error_threshold = 3600 * 30;
int xerror = 0;
int filter_buffered_frames = 0;
int filter_complex_threads = 0;
int print_graphs = 0;
char* print_graphs_file = nullptr;
char* print_graphs_format = nullptr;
int auto_conversion_filters = 1;
int print_stats = -1;
int debug_ts = 0;
// The float literal matters: 2 / 3 in integers would give 0.
float max_error_rate = 2.0f / 3;
int vstats_version = 2;

int64_t stats_period = 500000;
AVIOContext* progress_avio = nullptr;
int abort_on_flags = 0;
char* filter_threads = nullptr;
char* vstats_filename = nullptr;

const ArgGroupKind corvel_group_kinds[3] = {
    {"output url", nullptr, OPTF_OUTPUT},
    {"input url", "i", OPTF_INPUT},
    {"loopback decoder", "dec", OPTF_DECODER},
};

void release_global_settings() {
    av_freep(&print_graphs_file);
    av_freep(&print_graphs_format);
    av_freep(&filter_threads);
    av_freep(&vstats_filename);
}

// Overwrites the record without freeing anything, so one that has been filled must be released
// first. The group is only borrowed.
void file_options_init(FileOptions* o, ArgGroup* group) {
    memset(o, 0, sizeof(*o));
    o->group = group;

    // Zero is a usable time, so an extreme value marks an option that was not given.
    o->ss = INT64_MIN;
    o->sseof = INT64_MIN;
    o->accurate_seek = 1;
    o->isync = -1;
    o->find_stream_info = 1;
    o->map_chapters = INT_MAX;
    o->t = INT64_MAX;
    o->to = INT64_MAX;
    o->fs = INT64_MAX;
    o->muxdelay = 0.7f;
    o->shortest_buf_duration = 10.0f;
}

void file_options_release(FileOptions* o) {
    // Every list and string field is filled by some table record; releasing
    // through the table keeps this in step with it. Aliases share a field,
    // and a released list is empty, so a second release does nothing.
    for (const CmdOption* po = corvel_option_table(); po->name; po++) {
        // Only records with this flag have their offset applied to o.
        if (!(po->flags & OPTF_IN_RECORD))
            continue;
        void* dst = reinterpret_cast<uint8_t*>(o) + po->u.off;
        // The list test comes first because a per-stream option may also have string type; its
        // field is then a list, and freeing it as a char pointer would corrupt the record.
        if (po->flags & OPTF_BY_SPEC)
            spec_value_list_release(static_cast<SpecValueList*>(dst));
        else if (po->type == OPT_TYPE_STRING)
            av_freep(static_cast<char**>(dst));
    }

    // Labels go before the array that holds their pointers. A null label is harmless to av_freep.
    for (int i = 0; i < o->nb_stream_maps; i++) av_freep(&o->stream_maps[i].linklabel);
    av_freep(&o->stream_maps);

    for (int i = 0; i < o->nb_attachments; i++) av_freep(&o->attachments[i]);
    av_freep(&o->attachments);

    av_dict_free(&o->streamid);
    // Clears the counts too, or a second release would index the freed arrays. The result is
    // zeros, not defaults: t is 0 rather than INT64_MAX, so reuse needs file_options_init.
    memset(o, 0, sizeof(*o));
}

// ---------------------------------------------------------------------------
// Forwarding handlers

static int forward(void* optctx, const char* key, const char* arg) {
    int ret = parse_single_option(optctx, key, arg, corvel_option_table());
    // Positive parser results become 0; errors pass through unchanged.
    return ret < 0 ? ret : 0;
}

int opt_video_codec(void* optctx, const char*, const char* arg) { return forward(optctx, "codec:v", arg); }
int opt_audio_codec(void* optctx, const char*, const char* arg) { return forward(optctx, "codec:a", arg); }
int opt_subtitle_codec(void* optctx, const char*, const char* arg) { return forward(optctx, "codec:s", arg); }
int opt_data_codec(void* optctx, const char*, const char* arg) { return forward(optctx, "codec:d", arg); }
int opt_video_frames(void* optctx, const char*, const char* arg) { return forward(optctx, "frames:v", arg); }
int opt_audio_frames(void* optctx, const char*, const char* arg) { return forward(optctx, "frames:a", arg); }
int opt_data_frames(void* optctx, const char*, const char* arg) { return forward(optctx, "frames:d", arg); }
int opt_video_filters(void* optctx, const char*, const char* arg) { return forward(optctx, "filter:v", arg); }
int opt_audio_filters(void* optctx, const char*, const char* arg) { return forward(optctx, "filter:a", arg); }
int opt_audio_qscale(void* optctx, const char*, const char* arg) { return forward(optctx, "q:a", arg); }

// -vtag, -atag, -stag: "tag:" and the option's media letter. Like the other
// forwarding handlers it ignores a suffix of its own key: only the name
// (the key up to its first ':') picks the target.
int opt_old2new(void* optctx, const char* opt, const char* arg) {
    int name_len = static_cast<int>(strcspn(opt, ":"));
    // For "vtag:1" name_len is 4, so three characters from opt + 1 give "tag", and the first
    // letter completes "tag:v".
    cv::AvMallocPtr<char> key(av_asprintf("%.*s:%c", name_len - 1, opt + 1, *opt));
    if (!key)
        return AVERROR(ENOMEM);
    return forward(optctx, key.get(), arg);
}

int opt_qscale(void* optctx, const char* opt, const char* arg) {
    if (!strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return forward(optctx, "q:v", arg);
    }
    // Skips the six letters of "qscale" and keeps the suffix: "qscale:a" becomes "q:a".
    cv::AvMallocPtr<char> key(av_asprintf("q%s", opt + 6));
    if (!key)
        return AVERROR(ENOMEM);
    return forward(optctx, key.get(), arg);
}

static AVDictionary** group_codec_opts(void* optctx) {
    auto* o = static_cast<FileOptions*>(optctx);
    return o->group ? &o->group->codec_opts : nullptr;
}

int opt_profile(void* optctx, const char* opt, const char* arg) {
    AVDictionary** d = group_codec_opts(optctx);
    if (!d)
        return AVERROR_BUG;
    if (!strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        opt = "profile:v";
    }
    // Flags 0 make the dictionary copy both strings and replace an earlier value under the same
    // key, so the last option wins. A key with its own specifier, such as "profile:a", is stored
    // unchanged.
    return av_dict_set(d, opt, arg, 0);
}

int opt_bitrate(void* optctx, const char* opt, const char* arg) {
    AVDictionary** d = group_codec_opts(optctx);
    if (!d)
        return AVERROR_BUG;
    if (!strcmp(opt, "ab")) {
        opt = "b:a";
    } else if (!strcmp(opt, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        opt = "b:v";
    }
    return av_dict_set(d, opt, arg, 0);
}

int opt_attach(void* optctx, const char*, const char* arg) {
    auto* o = static_cast<FileOptions*>(optctx);
    char* name = av_strdup(arg);
    if (!name)
        return AVERROR(ENOMEM);
    // The name is duplicated before the array grows, so a failed copy leaves no empty slot. If
    // growing fails, the name still belongs to this function and is freed here.
    int ret = array_grow(&o->attachments, &o->nb_attachments, o->nb_attachments + 1);
    if (ret < 0) {
        av_free(name);
        return ret;
    }
    // The count already includes the new slot, hence the - 1. From here file_options_release frees
    // the name.
    o->attachments[o->nb_attachments - 1] = name;
    return 0;
}
