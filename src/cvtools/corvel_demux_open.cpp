// Opening an input file (open_input_file), dumping its attachments and the
// closing statistics (close_input_file).
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "cvtools/compat/log_class.h"
#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_demux_internal.h"
#include "cvtools/corvel_run_state.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"

namespace {

// av_log calls this for the message prefix. The name is a buffer in the record, so messages logged
// before the container is open show "in#0" and later ones "in#0/<format>".
const char* input_file_item_name(void* obj) { return static_cast<InputFile*>(obj)->name; }

// av_log reads the class pointer from the start of the object it is given, so av_class has to stay
// the first member of InputFile.
const AVClass input_file_class =
    cv::make_log_class("InputFile", 0, nullptr, input_file_item_name, AV_CLASS_CATEGORY_DEMUXER);

// The last value of a list, whatever its specifier (the container-level
// options -ar, -ac, -channel_layout, -r, -s and -pix_fmt).
const SpecValue* last_value(const SpecValueList& sl) { return sl.nb_opt ? &sl.opt[sl.nb_opt - 1] : nullptr; }

// Asks the demuxer's option table, not an instance: no demuxer is open yet, hence the fake-object
// search, which takes a pointer to the class pointer. A null fmt, meaning no -f was given, answers
// false.
bool has_private_option(const AVInputFormat* fmt, const char* name) {
    if (!fmt || !fmt->priv_class)
        return false;
    const AVClass* cls = fmt->priv_class;
    return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// Container options made from stream options (step 5 of the opening).
int set_container_options_from_streams(FileOptions* o, const AVInputFormat* fmt, AVDictionary** opts) {
    // The first error sticks: later steps run only while ret is not negative. sample_rate,
    // video_size and pixel_format are entered unasked; ch_layout and framerate only when a format
    // forced with -f has such an option.
    int ret = 0;
    if (const SpecValue* v = last_value(o->ar))
        ret = av_dict_set_int(opts, "sample_rate", v->u.i, 0);
    if (ret >= 0 && has_private_option(fmt, "ch_layout")) {
        if (const SpecValue* v = last_value(o->ac)) {
            char buf[32];
            // "2C" is libavutil's notation for two channels in no particular order, so -ac 2 fixes
            // the count without claiming a speaker layout.
            snprintf(buf, sizeof(buf), "%dC", v->u.i);
            ret = av_dict_set(opts, "ch_layout", buf, 0);
        }
        // Same key as the -ac entry above and written later, so it replaces it: with both options
        // given, -channel_layout wins.
        if (const SpecValue* v = last_value(o->channel_layout); ret >= 0 && v)
            ret = av_dict_set(opts, "ch_layout", v->u.str, 0);
    }
    if (ret >= 0 && has_private_option(fmt, "framerate"))
        if (const SpecValue* v = last_value(o->r))
            ret = av_dict_set(opts, "framerate", v->u.str, 0);
    if (const SpecValue* v = last_value(o->s); ret >= 0 && v)
        ret = av_dict_set(opts, "video_size", v->u.str, 0);
    if (const SpecValue* v = last_value(o->pix_fmt); ret >= 0 && v)
        ret = av_dict_set(opts, "pixel_format", v->u.str, 0);
    return ret;
}

// The forced decoders of -c:v, -c:a, -c:s and -c:d (step 6). Lookup
// failures are merged and returned after all four.
int set_forced_codecs(FileOptions* o, AVFormatContext* ic) {
    struct Forced {
        char letter;
        AVMediaType type;
    };
    static constexpr Forced kinds[] = {
        {.letter = 'v', .type = AVMEDIA_TYPE_VIDEO},
        {.letter = 'a', .type = AVMEDIA_TYPE_AUDIO},
        {.letter = 's', .type = AVMEDIA_TYPE_SUBTITLE},
        {.letter = 'd', .type = AVMEDIA_TYPE_DATA},
    };
    // An unknown name does not end the loop. The remaining types are still looked up, so one run
    // reports every bad -c value before the merged error is returned.
    int err = 0;
    for (const Forced& k : kinds) {
        const char* name = spec_value_for_type(&o->codec, k.letter);
        if (!name)
            continue;
        const AVCodec* c = nullptr;
        const int ret = find_codec_by_name(nullptr, name, k.type, false, &c);
        if (ret < 0) {
            err = prefer_real_error(err, ret);
            continue;
        }
        // The codec and its id are set as a pair on the context. This works only before
        // avformat_open_input, because the library consults them while opening and probing.
        switch (k.type) {
        case AVMEDIA_TYPE_VIDEO:
            ic->video_codec = c;
            ic->video_codec_id = c->id;
            break;
        case AVMEDIA_TYPE_AUDIO:
            ic->audio_codec = c;
            ic->audio_codec_id = c->id;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            ic->subtitle_codec = c;
            ic->subtitle_codec_id = c->id;
            break;
        default:
            ic->data_codec = c;
            ic->data_codec_id = c->id;
            break;
        }
    }
    return err;
}

// "pipe:" is matched as a prefix, so "pipe:0" counts as well; the other spellings must match in
// full. A match makes the caller switch keyboard interaction off.
bool url_is_stdin(const char* url) {
    return av_strstart(url, "pipe:", nullptr) || !strcmp(url, "fd:") || !strcmp(url, "handle:") ||
           !strcmp(url, "/dev/stdin");
}

// -t / -to (step 2). 0 or AVERROR(EINVAL).
int recording_time_of(const FileOptions* o, InputFile* f, int64_t* recording_time) {
    *recording_time = o->t;
    // INT64_MAX means "not given" for both options. With both present the value already copied
    // from -t stands and -to is ignored.
    if (o->t != INT64_MAX && o->to != INT64_MAX) {
        av_log(f, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (o->to != INT64_MAX) {
        // -to is a position and the result a length. With -ss 10 and -to 25 it is 25000000 -
        // 10000000 = 15000000 µs; without -ss the start counts as 0.
        const int64_t start = o->ss == INT64_MIN ? 0 : o->ss;
        // Equality is refused too, so a length derived from -to is never zero. A zero -t, by
        // contrast, passes the check below.
        if (o->to <= start) {
            av_log(f, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        *recording_time = o->to - start;
    }
    if (*recording_time != INT64_MAX && *recording_time < 0) {
        av_log(f, AV_LOG_ERROR, "-t value must be non-negative; aborting.\n");
        return AVERROR(EINVAL);
    }
    return 0;
}

// -readrate / -re and their companions (step 17). 0 or AVERROR(EINVAL).
int set_read_rate(const FileOptions* o, InputFile* f) {
    // The order matters: the rate is settled first, since the burst and catch-up settings mean
    // nothing without one and the catch-up default is computed from it.
    f->readrate = o->readrate;
    if (f->readrate < 0) {
        av_log(f, AV_LOG_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", f->readrate);
        return AVERROR(EINVAL);
    }
    // -re is shorthand for a rate of 1.0, but an explicit -readrate takes precedence over it.
    if (o->re) {
        if (f->readrate)
            av_log(f, AV_LOG_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", f->readrate);
        else
            f->readrate = 1.0f;
    }
    // A rate of 0 means unlimited reading. The companion options then only cause warnings, and
    // their fields keep the default of 0.
    if (!f->readrate) {
        if (o->readrate_initial_burst)
            av_log(f, AV_LOG_WARNING,
                   "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
        if (o->readrate_catchup)
            av_log(f, AV_LOG_WARNING, "Option -readrate_catchup ignored since neither -readrate nor -re were given\n");
        return 0;
    }
    // Zero stands for "not given", so an explicit 0 also becomes the default of half a second.
    f->readrate_initial_burst = o->readrate_initial_burst ? o->readrate_initial_burst : 0.5;
    if (f->readrate_initial_burst < 0) {
        av_log(f, AV_LOG_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n",
               f->readrate_initial_burst);
        return AVERROR(EINVAL);
    }
    // Catching up defaults to 5 % above the normal rate: 2.1 for a -readrate of 2. An explicit
    // value below the normal rate is refused, as reading could then never make up a delay.
    f->readrate_catchup = o->readrate_catchup ? o->readrate_catchup : f->readrate * 1.05f;
    if (f->readrate_catchup < f->readrate) {
        av_log(f, AV_LOG_ERROR, "Option -readrate_catchup is %0.3f; it must be at least equal to %0.3f.\n",
               f->readrate_catchup, f->readrate);
        return AVERROR(EINVAL);
    }
    return 0;
}

// -sseof (step 13) and the seek (steps 14-15). Returns the timestamp the
// offset is computed from; a failed seek only warns.
int64_t position_input(const FileOptions* o, InputFile* f, int64_t* start_time) {
    // Two results leave this function: *start_time is the requested start, or AV_NOPTS_VALUE for
    // none, and the return value is the same position on the container's own time line, or the
    // container's beginning when no start was requested.
    AVFormatContext* ic = f->ctx.get();
    *start_time = o->ss == INT64_MIN ? AV_NOPTS_VALUE : o->ss;
    if (o->ss != INT64_MIN && o->sseof != INT64_MIN) {
        av_log(f, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
    } else if (o->sseof != INT64_MIN) {
        // The caller checked that the value is negative.
        if (ic->duration > 0) {
            *start_time = o->sseof + ic->duration;
            // -sseof counts back from the end: -10 s in a 60 s file gives a start of 50 s. With
            // -70 s the sum is -10 s, so the request is dropped and reading begins at the start.
            if (*start_time < 0) {
                av_log(f, AV_LOG_WARNING, "-sseof value seeks to before start of file; ignored\n");
                *start_time = AV_NOPTS_VALUE;
            }
        } else {
            av_log(f, AV_LOG_WARNING, "Cannot use -sseof, file duration not known\n");
        }
    }

    // Containers need not begin at zero. With -ss 10 and a container start of 1.4 s the target is
    // 11.4 s; with -seek_timestamp the value is taken as an absolute timestamp and nothing is
    // added.
    int64_t timestamp = *start_time == AV_NOPTS_VALUE ? 0 : *start_time;
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        timestamp += ic->start_time;

    // Without a requested start no seek is made, yet the timestamp is still returned, because the
    // caller derives the offset from it.
    if (*start_time != AV_NOPTS_VALUE) {
        int64_t seek_ts = timestamp;
        // Demuxers without this flag seek by dts, which runs behind pts when frames are reordered.
        // One stream with a video delay is enough to move the target back by 3000000 / 23 = 130434
        // µs.
        if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
            bool dts_heuristic = false;
            for (unsigned i = 0; i < ic->nb_streams; i++)
                if (ic->streams[i]->codecpar->video_delay)
                    dts_heuristic = true;
            // Three twenty-thirds of a second back, so that the frames a
            // B-frame delay holds back are not lost.
            if (dts_heuristic)
                seek_ts -= 3 * AV_TIME_BASE / 23;
        }
        // The target is also the upper limit, so the seek may land earlier but not later. Stream
        // -1 makes the unit µs. Only seek_ts was moved back; the returned timestamp still names
        // the exact position asked for.
        if (avformat_seek_file(ic, -1, INT64_MIN, seek_ts, seek_ts, 0) < 0)
            av_log(f, AV_LOG_WARNING, "could not seek to position %0.3f\n", static_cast<double>(timestamp) / 1000000);
    }
    return timestamp;
}

// A whitelist of ASCII characters, compared by range so that the locale has no influence.
// "font.ttf" passes; "../font.ttf" fails on its first dot, "a/b" on the slash and "file:x" on the
// colon.
bool safe_attachment_name(const char* name) {
    if (!name[0] || name[0] == '.')
        return false;
    for (const char* p = name; *p; p++) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The output-overwrite rule for a dumped attachment: an existing file is
// replaced only with -y.
int check_attachment_overwrite(const char* filename) {
    // The two flags contradict each other, so the combination is an error even when the target
    // file does not exist.
    if (file_overwrite && no_file_overwrite) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return AVERROR(EINVAL);
    }
    struct stat sb;
    // A successful stat means that the name is taken. With -y the test is skipped and the file is
    // overwritten.
    if (!file_overwrite && stat(filename, &sb) == 0) {
        av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
        return AVERROR(EEXIST);
    }
    return 0;
}

}  // namespace

// value must not be null: an empty string selects the "filename" tag. A name given on the command
// line is used as written; only one taken from the tag goes through the character check.
int input_dump_attachment(InputFile* f, const AVStream* st, const char* value) {
    const AVCodecParameters* par = st->codecpar;
    // Having nothing to write is not a failure, so a specifier that matches several streams
    // carries on with the next one.
    if (!par->extradata_size) {
        av_log(f, AV_LOG_WARNING, "No extradata to dump.\n");
        return 0;
    }
    const char* filename = value;
    if (!filename[0]) {
        const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, 0);
        if (!e) {
            av_log(f, AV_LOG_FATAL, "No filename specified and no 'filename' tag");
            return AVERROR(EINVAL);
        }
        // The tag comes from the file: it must not name another folder, a
        // hidden file or a protocol.
        if (!safe_attachment_name(e->value)) {
            av_log(f, AV_LOG_FATAL, "Filename %s is unsafe\n", e->value);
            return AVERROR(EINVAL);
        }
        filename = e->value;
    }

    int ret = check_attachment_overwrite(filename);
    if (ret < 0)
        return ret;
    AVIOContext* out = nullptr;
    ret = avio_open2(&out, filename, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(f, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename);
        return ret;
    }
    // avio_write returns nothing; failures collect in out->error. After the flush that field has
    // to be read before avio_closep, which frees the context. The close result counts only if no
    // earlier error was found.
    avio_write(out, par->extradata, par->extradata_size);
    avio_flush(out);
    ret = out->error;
    const int close_ret = avio_closep(&out);
    if (ret >= 0)
        ret = close_ret;
    if (ret < 0)
        return ret;
    av_log(f, AV_LOG_INFO, "Wrote attachment (%d bytes) to '%s'\n", par->extradata_size, filename);
    return 0;
}

namespace {

// Each option value is applied to every stream it matches, and the first failure ends the run. If
// one explicit name matches two streams, the second finds the file just written and fails with
// AVERROR(EEXIST) unless -y is set.
int dump_attachments(FileOptions* o, InputFile* f) {
    AVFormatContext* ic = f->ctx.get();
    for (int i = 0; i < o->dump_attachment.nb_opt; i++) {
        const SpecValue& v = o->dump_attachment.opt[i];
        for (unsigned j = 0; j < ic->nb_streams; j++) {
            // Negative is a bad specifier, 0 no match, and a positive value a match.
            const int m = stream_spec_check(ic, ic->streams[j], v.specifier);
            if (m < 0)
                return m;
            if (!m)
                continue;
            const int ret = input_dump_attachment(f, ic->streams[j], v.u.str);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Opens the container (steps 3-10). 0 or a negative error.
int open_container(FileOptions* o, InputFile* f, const char** url) {
    // Stays null without -f, which leaves detection of the format to avformat_open_input.
    const AVInputFormat* file_iformat = nullptr;
    if (o->f) {
        file_iformat = av_find_input_format(o->f);
        if (!file_iformat) {
            av_log(f, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->f);
            return AVERROR(EINVAL);
        }
    }

    // Standard input. The linked container library may predate the "fd"
    // protocol; "pipe:" reads the same descriptor 0 there.
    if (!strcmp(*url, "-"))
        *url = avio_find_protocol_name("fd:") ? "fd:" : "pipe:";
    // Keyboard interaction would eat the data read from standard input.
    if (url_is_stdin(*url))
        stdin_interaction = 0;

    // The context is allocated by hand because forced codecs, flags and the interrupt callback
    // must be in place before the open. Until avformat_open_input takes over, each early return
    // has to free it.
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return AVERROR(ENOMEM);
    // Points at the group's own dictionary, which is changed in place: the open removes the
    // entries it uses, and what remains is examined at the end of this function.
    AVDictionary** format_opts = &o->group->format_opts;
    int ret = set_container_options_from_streams(o, file_iformat, format_opts);
    if (ret < 0) {
        avformat_free_context(raw);
        return ret;
    }
    ret = set_forced_codecs(o, raw);
    if (ret < 0) {
        avformat_free_context(raw);
        return ret;
    }
    // With this flag av_read_frame may return AVERROR(EAGAIN) instead of waiting for data.
    raw->flags |= AVFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        raw->flags |= AVFMT_FLAG_BITEXACT;
    // Installed before the open so that a blocked open can be interrupted too; it then ends with
    // AVERROR_EXIT, which is passed on below without a message.
    raw->interrupt_callback = int_cb;

    // Remembers whether the entry was added here. Formats that do not know the option leave it in
    // the dictionary, where it would be rejected as unknown, so an entry added here is removed
    // after the open. One set by the user stays and is reported.
    bool scan_all_pmts_set = false;
    if (!av_dict_get(*format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        ret = av_dict_set(format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        if (ret < 0) {
            avformat_free_context(raw);
            return ret;
        }
        scan_all_pmts_set = true;
    }

    // avformat_open_input frees the context on failure.
    ret = avformat_open_input(&raw, *url, file_iformat, format_opts);
    if (ret < 0) {
        if (ret != AVERROR_EXIT) {
            av_log(f, AV_LOG_ERROR, "Error opening input: %s\n", cv_err2str(ret));
            if (ret == AVERROR_PROTOCOL_NOT_FOUND)
                av_log(f, AV_LOG_ERROR, "Did you mean file:%s?\n", *url);
        }
        return ret;
    }
    // From here the record owns the container, and later failures need no freeing of their own.
    f->ctx.reset(raw);

    // Appends to "in#0", giving for example "in#0/wav". A long format name is cut to fit the
    // 32-byte buffer.
    av_strlcatf(f->name, sizeof(f->name), "/%s", raw->iformat->name);
    if (scan_all_pmts_set)
        av_dict_set(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    // Must run before the leftover check, which turns entries still in the dictionary into an
    // error.
    drop_dictionary_keys(format_opts, o->group->codec_opts);
    return reject_leftover_options(*format_opts);
}

int probe_streams(FileOptions* o, InputFile* f) {
    AVFormatContext* ic = f->ctx.get();
    AVDictionary** opts = nullptr;
    // Probing can discover further streams, while the options array was built for those known now.
    // It has to be freed with this earlier count, or the loop would run past its end.
    const unsigned orig_nb_streams = ic->nb_streams;
    int ret = probe_options_per_stream(ic, o->group->codec_opts, &opts);
    if (ret < 0)
        return ret;
    ret = avformat_find_stream_info(ic, opts);
    free_probe_options(opts, orig_nb_streams);
    // A failed probe is fatal only when the container has no stream at all; otherwise the message
    // is logged and opening goes on with what is known.
    if (ret < 0) {
        av_log(f, AV_LOG_FATAL, "could not find codec parameters\n");
        if (ic->nb_streams == 0)
            return ret;
    }
    return 0;
}

}  // namespace

InputFile::InputFile() : av_class(&input_file_class) {}

// The body runs before the members are destroyed, so streams and groups go while ctx is still
// alive; each stream's st points into that container. The records are C++ objects and are deleted,
// the pointer arrays come from the library's allocator.
InputFile::~InputFile() {
    for (int i = 0; i < nb_streams; i++) std::unique_ptr<InputStream>{streams[i]};
    av_freep(&streams);
    for (int i = 0; i < nb_stream_groups; i++) std::unique_ptr<InputStreamGroup>{stream_groups[i]};
    av_freep(&stream_groups);
}

// Runs the opening as numbered steps whose order matters: options that need no file are checked
// first, codec ids are fixed before probing, probing comes before seeking, and streams are created
// once the file is positioned.
int open_input_file(FileOptions* o, const char* url, cv::Scheduler* sch) {
    // 1. The record joins the list at once, so that every later failure
    // leaves it to the final clean-up.
    auto owned = std::make_unique<InputFile>();
    // If the list cannot grow, the unique_ptr still owns the record and frees it. Ownership passes
    // to the list only after the slot exists.
    int ret = array_grow(&input_file_list, &nb_input_files, nb_input_files + 1);
    if (ret < 0)
        return ret;
    InputFile* f = owned.release();
    input_file_list[nb_input_files - 1] = f;
    f->index = nb_input_files - 1;
    snprintf(f->name, sizeof(f->name), "in#%d", f->index);

    // Registered straight after joining the list, once per file and in the same order, which keeps
    // the scheduler's node index equal to f->index.
    ret = cv::register_demuxer(sch, demux_thread, f);
    if (ret < 0)
        return ret;
    f->sch = sch;

    // 2.
    int64_t recording_time = INT64_MAX;
    // Checked before the container is touched, so contradictory times fail without opening
    // anything.
    ret = recording_time_of(o, f, &recording_time);
    if (ret < 0)
        return ret;

    // 3.-10.
    ret = open_container(o, f, &url);
    if (ret < 0)
        return ret;
    AVFormatContext* ic = f->ctx.get();

    // 11. Forced codec ids must be in place before probing.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        // The decoder found here is thrown away. The call is made for its side effect of setting
        // the codec id of streams with a forced decoder, so no hardware type is asked for.
        const AVCodec* unused = nullptr;
        ret = input_choose_decoder(o, ic, ic->streams[i], HWDEC_NONE, AV_HWDEVICE_TYPE_NONE, &unused);
        if (ret < 0)
            return ret;
    }

    // 12.
    if (o->find_stream_info) {
        ret = probe_streams(o, f);
        if (ret < 0)
            return ret;
    }

    // 13.-15.
    if (o->ss == INT64_MIN && o->sseof != INT64_MIN && o->sseof >= 0) {
        // Only tested when -ss is absent, since -ss overrides -sseof. position_input relies on it:
        // zero or more would place the start at or beyond the end.
        av_log(f, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
        return AVERROR(EINVAL);
    }
    int64_t start_time = AV_NOPTS_VALUE;
    const int64_t timestamp = position_input(o, f, &start_time);

    // 16.
    f->start_time = start_time;
    f->recording_time = recording_time;
    f->input_sync_ref = o->isync;
    f->input_ts_offset = o->itsoffset;
    // The time that is to become zero in the output. Normally this is the position sought; with
    // -copyts it is 0, so timestamps are kept, unless -start_at_zero asks for the container's
    // start to be removed.
    int64_t offset_base;
    if (copyts)
        offset_base = start_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    else
        offset_base = timestamp;
    // Added to every timestamp read. For a target of 11.4 s and no -itsoffset it is -11400000 µs,
    // so a packet at 11.4 s comes out at 0; an -itsoffset of 2 s would make that 2 s.
    f->ts_offset = o->itsoffset - offset_base;
    f->accurate_seek = o->accurate_seek;
    f->loop = o->stream_loop;
    f->nb_streams_warn = static_cast<int>(ic->nb_streams);
    f->loop_duration = 0;
    f->loop_duration_tb = AVRational{1, 1};
    // AV_NOPTS_VALUE marks "nothing seen yet"; the demuxing thread narrows these down as it reads.
    f->min_pts = f->max_pts = AV_NOPTS_VALUE;
    f->min_pts_tb = f->max_pts_tb = AVRational{1, 1};

    // 17.
    ret = set_read_rate(o, f);
    if (ret < 0)
        return ret;

    // 18.-19.
    AVDictionary* used_raw = nullptr;
    // The dictionary goes into its owner before ret is tested, so entries recorded ahead of a
    // failure are freed too.
    ret = input_streams_create(f, o, &used_raw);
    cv::DictPtr used(used_raw);
    if (ret < 0)
        return ret;
    ret = input_stream_groups_create(f, o);
    if (ret < 0)
        return ret;

    // 20.
    av_dump_format(ic, f->index, url, 0);

    // 21.
    ret = warn_unused_codec_options(o->group->codec_opts, used.get(), f, 1);
    if (ret < 0)
        return ret;

    // 22.
    return dump_attachments(o, f);
}

// Also serves records that open_input_file left half built, so the container, a stream's
// parameters and its decoder may each be missing.
void close_input_file(InputFile** pf) {
    if (!pf || !*pf)
        return;
    std::unique_ptr<InputFile> f(*pf);
    *pf = nullptr;

    // read_started is written by the demuxing thread, so the scheduler must have been shut down
    // before this call.
    if (f->read_started && f->ctx) {
        av_log(f.get(), AV_LOG_VERBOSE, "Input file #%d (%s):\n", f->index, f->ctx->url);
        uint64_t total_packets = 0, total_size = 0;
        for (int j = 0; j < f->nb_streams; j++) {
            const InputStream* ist = f->streams[j];
            const AVMediaType type = ist->par ? ist->par->codec_type : AVMEDIA_TYPE_UNKNOWN;
            // discard is still 1 for a stream no consumer asked for. Such streams and attachments
            // are left out of the listing and of the totals as well.
            if (ist->discard || type == AVMEDIA_TYPE_ATTACHMENT)
                continue;
            total_size += ist->data_size;
            total_packets += ist->nb_packets;
            const char* type_name = av_get_media_type_string(type);
            av_log(f.get(), AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", f->index, j,
                   type_name ? type_name : "unknown");
            // The line for a stream is put together from several av_log calls and ends with the
            // "\n" below, so nothing else should be logged in between.
            av_log(f.get(), AV_LOG_VERBOSE, "%llu packets read (%llu bytes); ",
                   static_cast<unsigned long long>(ist->nb_packets), static_cast<unsigned long long>(ist->data_size));
            // A decoder exists only once decoding was requested; a stream that was only copied
            // shows just its packet counts.
            if (ist->decoding_needed && ist->decoder) {
                av_log(f.get(), AV_LOG_VERBOSE, "%llu frames decoded; %llu decode errors",
                       static_cast<unsigned long long>(ist->decoder->nb_frames_out),
                       static_cast<unsigned long long>(ist->decoder->nb_errors));
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(f.get(), AV_LOG_VERBOSE, " (%llu samples)",
                           static_cast<unsigned long long>(ist->decoder->nb_samples_out));
                av_log(f.get(), AV_LOG_VERBOSE, "; ");
            }
            av_log(f.get(), AV_LOG_VERBOSE, "\n");
        }
        av_log(f.get(), AV_LOG_VERBOSE, "  Total: %llu packets (%llu bytes) demuxed\n",
               static_cast<unsigned long long>(total_packets), static_cast<unsigned long long>(total_size));
    }
    // Streams (with their decoders) and groups go with the record, then the
    // container.
}
