// Stream specifiers: parsing, matching against a container's streams, and
// the lookups of values keyed by specifier.
#include "cvtools/cmdutils.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/opt.h>
}

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Tests the ASCII ranges directly, so the locale has no effect on how a specifier is read. The
// parser uses it to tell a lone letter from the start of a longer word.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes the "no condition" state without freeing anything, so it must not run on a spec that
// still owns strings. The index and the media type need explicit values because zero would mean
// the first stream and AVMEDIA_TYPE_VIDEO.
void stream_spec_init(StreamSpec* ss) {
    memset(ss, 0, sizeof(*ss));
    ss->idx = -1;
    ss->media_type = AVMEDIA_TYPE_UNKNOWN;
    ss->stream_list = STREAM_LIST_ALL;
}

// Reads the number of a program, stream group or stream id element and moves
// *text past it (strtoll with base detection; out-of-range numbers saturate).
// No number: "Expected <what>, got: <rest>" and false.
bool read_list_id(const char** text, int64_t* id, const char* what, void* logctx) {
    char* end = nullptr;
    *id = strtoll(*text, &end, 0);
    // An end pointer that has not moved is the only sign of a missing number, since 0 is a valid
    // id. With base 0, "0x101" reads as 257 and "010" as 8.
    if (end == *text) {
        av_log(logctx, AV_LOG_ERROR, "Expected %s, got: %s\n", what, *text);
        return false;
    }
    *text = end;
    return true;
}

// Replaces the null that libavutil returns for an unknown type, because a null argument for %s is
// undefined behaviour in the trace message.
const char* media_type_name(int t) {
    const char* n = av_get_media_type_string(static_cast<AVMediaType>(t));
    return n ? n : "unknown";
}

}  // namespace

// Frees the three owned strings and restores the initial state. av_freep nulls each pointer, so a
// second release does no harm and the struct can be parsed into again.
void stream_spec_release(StreamSpec* ss) {
    av_freep(&ss->meta_key);
    av_freep(&ss->meta_val);
    av_freep(&ss->remainder);
    stream_spec_init(ss);
}

// Consumes the specifier from left to right. Media type, group, program and disposition let the
// loop go on; index, stream id, metadata and 'u' end it. For "v:1" the first pass stores the video
// type and skips the colon, the second stores idx 1 and stops. After success the caller must
// release ss; after a negative return it is already released. ss is initialised without freeing,
// so one that was filled before must be released first.
int stream_spec_parse(StreamSpec* ss, const char* spec, int allow_remainder, void* logctx) {
    char* endptr = nullptr;
    int ret;
    // A disposition that evaluates to 0 ("disp:0") is still one given.
    bool have_disposition = false;

    stream_spec_init(ss);
    av_log(logctx, AV_LOG_TRACE, "Parsing stream specifier: %s\n", spec);

    while (*spec) {
        if (*spec >= '0' && *spec <= '9') {  // stream index
            long v = strtol(spec, &endptr, 0);
            // Holds because the branch was entered on a digit, so strtol consumes at least that
            // character.
            av_assert0(endptr > spec);
            // An index beyond int range can match no stream; it must not wrap to "any".
            ss->idx = v > INT_MAX ? INT_MAX : static_cast<int>(v);
            spec = endptr;
            av_log(logctx, AV_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ss->idx, spec);
            // An index counts among the streams that pass the conditions read before it, so it
            // closes the list: "1:v" leaves ":v" over instead of reading a media type.
            break;
        } else if ((*spec == 'v' || *spec == 'a' || *spec == 's' || *spec == 'd' || *spec == 't' || *spec == 'V') &&
                   !ascii_alnum(spec[1])) {  // media type
            // A letter followed by another letter or digit does not get here, so "disp:" is not
            // taken for data nor "video" for v. The check also refuses "v:V", since both letters
            // store the video type.
            if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
                av_log(logctx, AV_LOG_ERROR, "Stream type specified multiple times\n");
                ret = AVERROR(EINVAL);
                goto fail;
            }
            switch (*spec) {
            case 'v': ss->media_type = AVMEDIA_TYPE_VIDEO; break;
            case 'a': ss->media_type = AVMEDIA_TYPE_AUDIO; break;
            case 's': ss->media_type = AVMEDIA_TYPE_SUBTITLE; break;
            case 'd': ss->media_type = AVMEDIA_TYPE_DATA; break;
            case 't': ss->media_type = AVMEDIA_TYPE_ATTACHMENT; break;
            case 'V':
                ss->media_type = AVMEDIA_TYPE_VIDEO;
                ss->no_apic = 1;
                break;
            }
            spec++;
            av_log(logctx, AV_LOG_TRACE, "Parsed media type: %s; remainder: %s\n", media_type_name(ss->media_type),
                   spec);
        } else if (*spec == 'g' && spec[1] == ':') {  // stream group
            if (ss->stream_list != STREAM_LIST_ALL)
                goto multiple_stream_lists;
            spec += 2;
            if (*spec == '#' || (*spec == 'i' && spec[1] == ':')) {
                ss->stream_list = STREAM_LIST_GROUP_ID;
                // Skips one character for "#5" and two for "i:5"; the comparison still sees the
                // old position of spec.
                spec += 1 + (*spec == 'i');
            } else {
                ss->stream_list = STREAM_LIST_GROUP_IDX;
            }
            if (!read_list_id(&spec, &ss->list_id, "stream group idx/ID", logctx)) {
                ret = AVERROR(EINVAL);
                goto fail;
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed stream group %s: %lld; remainder: %s\n",
                   ss->stream_list == STREAM_LIST_GROUP_ID ? "ID" : "index", static_cast<long long>(ss->list_id), spec);
        } else if (*spec == 'p' && spec[1] == ':') {  // program
            if (ss->stream_list != STREAM_LIST_ALL)
                goto multiple_stream_lists;
            ss->stream_list = STREAM_LIST_PROGRAM;
            spec += 2;
            if (!read_list_id(&spec, &ss->list_id, "program ID", logctx)) {
                ret = AVERROR(EINVAL);
                goto fail;
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed program ID: %lld; remainder: %s\n",
                   static_cast<long long>(ss->list_id), spec);
        } else if (!strncmp(spec, "disp:", 5)) {  // disposition
            if (have_disposition) {
                av_log(logctx, AV_LOG_ERROR, "Multiple disposition specifiers\n");
                ret = AVERROR(EINVAL);
                goto fail;
            }
            spec += 5;
            // The list of names is measured by its permitted characters and copied, because
            // av_opt_eval_flags needs a terminated string while the specifier may go on after a
            // colon.
            size_t len = 0;
            while (ascii_alnum(spec[len]) || spec[len] == '_' || spec[len] == '+') len++;
            char* disp = av_strndup(spec, len);
            if (!disp) {
                ret = AVERROR(ENOMEM);
                goto fail;
            }
            const AVClass* st_class = av_stream_get_class();
            // AV_OPT_SEARCH_FAKE_OBJ lets the option be found through the class alone, with no
            // AVStream at hand. The names are then combined into one mask: "default+forced" gives
            // 0x1 | 0x40 = 0x41. An empty list is refused without being evaluated.
            const AVOption* o = av_opt_find(&st_class, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
            av_assert0(o);
            ret = len ? av_opt_eval_flags(&st_class, o, disp, &ss->disposition) : AVERROR(EINVAL);
            av_freep(&disp);
            if (ret < 0) {
                av_log(logctx, AV_LOG_ERROR, "Invalid disposition specifier\n");
                goto fail;
            }
            have_disposition = true;
            spec += len;
            av_log(logctx, AV_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n",
                   static_cast<unsigned>(ss->disposition), spec);
        } else if (*spec == '#' || (*spec == 'i' && spec[1] == ':')) {  // stream id
            // The id names one stream; combined with a program or group it
            // would silently drop that condition.
            if (ss->stream_list != STREAM_LIST_ALL)
                goto multiple_stream_lists;
            ss->stream_list = STREAM_LIST_STREAM_ID;
            spec += 1 + (*spec == 'i');
            if (!read_list_id(&spec, &ss->list_id, "stream ID", logctx)) {
                ret = AVERROR(EINVAL);
                goto fail;
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed stream ID: %lld; remainder: %s\n", static_cast<long long>(ss->list_id),
                   spec);
            break;
        } else if (*spec == 'm' && spec[1] == ':') {  // metadata
            spec += 2;
            // av_get_token resolves quotes and backslash escapes and stops at an unprotected
            // colon, so a quoted key may contain one. "m:language:eng" gives the key language and
            // the value eng; with "m:language" meta_val stays null, which stream_passes takes as
            // any value.
            ss->meta_key = av_get_token(&spec, ":");
            if (!ss->meta_key) {
                ret = AVERROR(ENOMEM);
                goto fail;
            }
            if (*spec == ':') {
                spec++;
                ss->meta_val = av_get_token(&spec, ":");
                if (!ss->meta_val) {
                    ret = AVERROR(ENOMEM);
                    goto fail;
                }
            }
            av_log(logctx, AV_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s\n", ss->meta_key,
                   ss->meta_val ? ss->meta_val : "<any value>", spec);
            break;
        } else if (*spec == 'u' && (spec[1] == '\0' || spec[1] == ':')) {  // usable only
            ss->usable_only = 1;
            spec++;
            av_log(logctx, AV_LOG_ERROR, "Parsed 'usable only'\n");
            break;
        } else {
            break;
        }

        // Reached only after elements that others may follow. The branches that break leave their
        // colon in place, and the remainder code below skips it.
        if (*spec == ':')
            spec++;
    }

    // Whatever is left was not recognised as an element. With allow_remainder it is handed over as
    // a copy without its leading colon, so "v:0:abc" gives the remainder "abc". When the specifier
    // was used up, remainder stays null.
    if (*spec) {
        if (!allow_remainder) {
            av_log(logctx, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n", spec);
            ret = AVERROR(EINVAL);
            goto fail;
        }
        if (*spec == ':')
            spec++;
        ss->remainder = av_strdup(spec);
        if (!ss->remainder) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
    }
    return 0;

// Sets its own message and error code, then runs on into fail.
multiple_stream_lists:
    av_log(logctx, AV_LOG_ERROR, "Cannot combine multiple program/group designators in a single stream specifier\n");
    ret = AVERROR(EINVAL);

fail:
    stream_spec_release(ss);
    return ret;
}

// Every condition of the specifier except its index and its stream list.
static bool stream_passes(const StreamSpec* ss, const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    if (ss->media_type != AVMEDIA_TYPE_UNKNOWN) {
        if (par->codec_type != ss->media_type)
            return false;
        // Only 'V' sets no_apic, so a cover picture stored as a video stream passes "v" but not
        // "V".
        if (ss->no_apic && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return false;
    }
    if (ss->meta_key) {
        // With flags of 0 the key is found regardless of case, while the value below must be equal
        // byte for byte.
        const AVDictionaryEntry* tag = av_dict_get(st->metadata, ss->meta_key, nullptr, 0);
        if (!tag)
            return false;
        if (ss->meta_val && strcmp(tag->value, ss->meta_val))
            return false;
    }
    // Video and audio count as usable once their basic parameters are known. An unknown type is
    // refused, and the remaining types, such as subtitles and data, pass without a check.
    if (ss->usable_only) {
        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            if (!par->width || !par->height || par->format == AV_PIX_FMT_NONE)
                return false;
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (!par->sample_rate || !par->ch_layout.nb_channels || par->format == AV_SAMPLE_FMT_NONE)
                return false;
            break;
        case AVMEDIA_TYPE_UNKNOWN: return false;
        default: break;
        }
    }
    // All requested bits must be set, and extra ones do not matter: for 0x41 a stream with 0x1
    // fails and one with 0x43 passes. A mask of 0 sets no condition.
    if (ss->disposition && (st->disposition & ss->disposition) != ss->disposition)
        return false;
    return true;
}

// Walks a list of candidates in order and counts those that pass until it meets st; that count is
// the position of st among the matches and is compared with idx. For "a:1" on the streams video,
// audio, audio, stream 1 is met at count 0 and refused, stream 2 at count 1 and accepted. Streams
// are compared by pointer, so st must belong to s. The result is 1 or 0, never an error code.
int stream_spec_match(const StreamSpec* ss, const AVFormatContext* s, const AVStream* st, void* logctx) {
    const unsigned* indexes = nullptr;  // candidate stream indexes (a program's)
    unsigned nb_candidates = 0;
    unsigned first = 0;

    switch (ss->stream_list) {
    case STREAM_LIST_ALL:
        // Without an index the position of st is irrelevant and st alone is tested. With one, the
        // streams before it have to be walked too, or the count would be wrong.
        if (ss->idx == -1) {
            first = static_cast<unsigned>(st->index);
            nb_candidates = 1;
        } else {
            nb_candidates = static_cast<unsigned>(st->index) + 1;
        }
        break;
    case STREAM_LIST_STREAM_ID:
        if (st->id != ss->list_id)
            return 0;
        // The parser stops after a stream id, so a parsed spec has idx -1 here and one candidate
        // is enough.
        first = static_cast<unsigned>(st->index);
        nb_candidates = 1;
        break;
    case STREAM_LIST_PROGRAM: {
        const AVProgram* p = nullptr;
        for (unsigned i = 0; i < s->nb_programs; i++) {
            if (s->programs[i]->id == ss->list_id) {
                p = s->programs[i];
                break;
            }
        }
        if (!p) {
            av_log(logctx, AV_LOG_WARNING, "No program with ID %lld exists, stream specifier can never match\n",
                   static_cast<long long>(ss->list_id));
            return 0;
        }
        // The program's own list sets the order in which an index counts: with stream_index {3,
        // 1}, index 0 means stream 3. A stream outside the list is not met in the walk and ends at
        // the final return 0.
        indexes = p->stream_index;
        nb_candidates = p->nb_stream_indexes;
        break;
    }
    case STREAM_LIST_GROUP_ID:
    case STREAM_LIST_GROUP_IDX:
        // The linked libraries have no stream groups, so no container has one.
        av_log(logctx, AV_LOG_WARNING, "No stream group with group %s %lld exists, stream specifier can never match\n",
               ss->stream_list == STREAM_LIST_GROUP_ID ? "ID" : "index", static_cast<long long>(ss->list_id));
        return 0;
    }

    int nb_matched = 0;
    for (unsigned i = 0; i < nb_candidates; i++) {
        unsigned index = indexes ? indexes[i] : first + i;
        // Keeps an entry that names no existing stream from reading past the end of s->streams;
        // such an entry is not counted.
        if (index >= s->nb_streams)
            continue;
        const AVStream* candidate = s->streams[index];
        if (!stream_passes(ss, candidate)) {
            // Once st itself fails, later candidates cannot change the answer. Another stream that
            // fails is merely left out of the count.
            if (candidate == st)
                return 0;
            continue;
        }
        if (candidate == st)
            return ss->idx == -1 || ss->idx == nb_matched;
        nb_matched++;
    }
    return 0;
}

// Returns 1 or 0 for the match and a negative code for a specifier that does not parse, so callers
// must test for an error before taking nonzero as yes. Text left over after the specifier is such
// an error.
int stream_spec_check(const AVFormatContext* s, const AVStream* st, const char* spec) {
    StreamSpec ss;
    int ret = stream_spec_parse(&ss, spec, 0, nullptr);
    if (ret < 0)
        return ret;
    ret = stream_spec_match(&ss, s, st, nullptr);
    stream_spec_release(&ss);
    return ret;
}

bool stream_group_spec_match(const StreamSpec* ss, const AVFormatContext*, const CvStreamGroup*, void*) {
    // Only group specifiers without an index could match, and no container
    // of the linked libraries has groups.
    (void)ss;
    return false;
}

// ---------------------------------------------------------------------------
// Value lookups

void spec_value_list_release(SpecValueList* sl) {
    for (int i = 0; i < sl->nb_opt; i++) {
        SpecValue* e = &sl->opt[i];
        av_freep(&e->specifier);
        stream_spec_release(&e->stream_spec);
        // Only a string list owns memory through its values. The type has to be read before the
        // memset below clears it.
        if (sl->type == OPT_TYPE_STRING)
            av_freep(&e->u.str);
    }
    av_freep(&sl->opt);
    // A zero count and a null array make a repeated release a no-op. The option behind opt_canon
    // is only forgotten here, not freed.
    memset(sl, 0, sizeof(*sl));
}

namespace {

// "-codec/-c/-acodec/..." for the warning about several matching values.
void append_option_names(AVBPrint* bp, const CmdOption* canon) {
    av_bprintf(bp, "-%s", canon->name);
    if (canon->flags & OPTF_HAS_ALIASES) {
        for (const char* const* a = canon->u1.names; a && *a; a++) av_bprintf(bp, "/-%s", *a);
    }
}

// A type without a case adds nothing, which leaves the value blank in the warning.
void value_text(AVBPrint* bp, const SpecValueList* sl, const SpecValue* e) {
    switch (sl->type) {
    case OPT_TYPE_STRING: av_bprintf(bp, "%s", e->u.str ? e->u.str : ""); break;
    case OPT_TYPE_INTEGER: av_bprintf(bp, "%d", e->u.i); break;
    case OPT_TYPE_INTEGER64: av_bprintf(bp, "%lld", static_cast<long long>(e->u.i64)); break;
    case OPT_TYPE_FLOAT32: av_bprintf(bp, "%f", e->u.f); break;
    case OPT_TYPE_FLOAT64: av_bprintf(bp, "%f", e->u.dbl); break;
    default: break;
    }
}

// Tests every entry instead of stopping at the first hit, because a later entry overrides earlier
// ones and the number of hits decides whether to warn. The result points into sl->opt, so it is
// valid only as long as that array is.
const SpecValue* last_match_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s,
                                       const AVStream* st, CmdOptionType type) {
    // An empty list leaves before the type is asserted; after a release, for example, its type is
    // merely zeroed.
    if (!sl->nb_opt)
        return nullptr;
    av_assert0(sl->type == type);

    const SpecValue* last = nullptr;
    int matches = 0;
    for (int i = 0; i < sl->nb_opt; i++) {
        if (stream_spec_match(&sl->opt[i].stream_spec, s, st, logctx) > 0) {
            last = &sl->opt[i];
            matches++;
        }
    }
    if (matches > 1 && sl->opt_canon) {
        AVBPrint names, value;
        // AV_BPRINT_SIZE_AUTOMATIC keeps the text inside the struct's own buffer, so the warning
        // needs no allocation and an overlong value is cut off in the message only.
        av_bprint_init(&names, 0, AV_BPRINT_SIZE_AUTOMATIC);
        av_bprint_init(&value, 0, AV_BPRINT_SIZE_AUTOMATIC);
        append_option_names(&names, sl->opt_canon);
        value_text(&value, sl, last);
        av_log(logctx, AV_LOG_WARNING,
               "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' "
               "will be used.\n",
               names.str, st->index, sl->opt_canon->name, last->specifier[0] ? ":" : "", last->specifier, value.str);
        av_bprint_finalize(&names, nullptr);
        av_bprint_finalize(&value, nullptr);
    }
    return last;
}

}  // namespace

// The type of dst picks the overload and with it the list type expected; a non-empty list of
// another type fails the assertion. Without a match *dst is not written, so callers can set their
// default first. The string stays owned by the list and dangles after spec_value_list_release.
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           const char** dst) {
    if (const SpecValue* e = last_match_for_stream(logctx, sl, s, st, OPT_TYPE_STRING))
        *dst = e->u.str;
}
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           int* dst) {
    if (const SpecValue* e = last_match_for_stream(logctx, sl, s, st, OPT_TYPE_INTEGER))
        *dst = e->u.i;
}
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           int64_t* dst) {
    if (const SpecValue* e = last_match_for_stream(logctx, sl, s, st, OPT_TYPE_INTEGER64))
        *dst = e->u.i64;
}
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           double* dst) {
    if (const SpecValue* e = last_match_for_stream(logctx, sl, s, st, OPT_TYPE_FLOAT64))
        *dst = e->u.dbl;
}

// No container of the linked libraries has stream groups, so nothing ever
// matches a group and the destination stays untouched; the list type is
// still checked like for streams.
static void check_group_lookup(const SpecValueList* sl, CmdOptionType type) {
    if (sl->nb_opt)
        av_assert0(sl->type == type);
}
void spec_value_for_group(void*, const SpecValueList* sl, const AVFormatContext*, const CvStreamGroup*, const char**) {
    check_group_lookup(sl, OPT_TYPE_STRING);
}
void spec_value_for_group(void*, const SpecValueList* sl, const AVFormatContext*, const CvStreamGroup*, int*) {
    check_group_lookup(sl, OPT_TYPE_INTEGER);
}
void spec_value_for_group(void*, const SpecValueList* sl, const AVFormatContext*, const CvStreamGroup*, int64_t*) {
    check_group_lookup(sl, OPT_TYPE_INTEGER64);
}
void spec_value_for_group(void*, const SpecValueList* sl, const AVFormatContext*, const CvStreamGroup*, double*) {
    check_group_lookup(sl, OPT_TYPE_FLOAT64);
}

// Compares the specifier's text rather than its parsed form, so no stream is needed: the letter
// 'a' finds "a" but not "a:0". The first such entry is returned, and its string still belongs to
// the list.
const char* spec_value_for_type(const SpecValueList* sl, char letter) {
    if (!sl->nb_opt)
        return nullptr;
    av_assert0(sl->type == OPT_TYPE_STRING);
    for (int i = 0; i < sl->nb_opt; i++) {
        const char* spec = sl->opt[i].specifier;
        if (spec[0] == letter && spec[1] == '\0')
            return sl->opt[i].u.str;
    }
    return nullptr;
}
