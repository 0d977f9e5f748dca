// Output metadata, chapters, dispositions, programs and stream groups.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_mux_internal.h"
#include "cvtools/corvel_opt.h"

// Splits a metadata specifier into a type letter and an argument. *out is reset first, so empty
// text succeeds with the defaults of MetaSpec. For 's' the result keeps a pointer into text rather
// than a copy, so text must outlive *out.
int parse_meta_spec(void* logctx, const char* text, MetaSpec* out) {
    *out = MetaSpec{};
    if (!*text)
        return 0;
    switch (*text) {
    case 'g': out->type = 'g'; return 0;
    case 'c':
    case 'p':
        out->type = *text;
        // The index is read only after a colon, and base 0 also accepts hex and octal: "c:2" gives
        // chapter 2 and "p:0x10" gives program 16. Without a colon the default index stays; the
        // range is checked by the callers that use it.
        if (text[1] == ':')
            out->index = static_cast<int>(std::strtol(text + 2, nullptr, 0));
        return 0;
    case 's':
        out->type = 's';
        // Either the text ends after 's' or a colon follows. "s:a:0" leaves "a:0" as the stream
        // specifier, a plain "s" leaves an empty one, and "sa" is refused.
        if (text[1] && text[1] != ':') {
            av_log(logctx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", text + 1);
            return AVERROR(EINVAL);
        }
        out->stream_spec = text[1] ? text + 2 : "";
        return 0;
    default: av_log(logctx, AV_LOG_FATAL, "Invalid metadata type %c.\n", *text); return AVERROR(EINVAL);
    }
}

// Tests whether a specifier covers a target, where a null st stands for the file's global
// metadata. Chapter and program specifiers match neither kind. A negative result from
// stream_spec_check is passed on, so callers must compare with 0 instead of using the result as a
// boolean.
int meta_spec_matches(const AVFormatContext* s, const AVStream* st, const char* spec) {
    // An empty specifier matches both the global target and every stream; tag_kept has to allow
    // for this.
    if (!*spec)
        return 1;
    MetaSpec ms;
    // A malformed specifier counts as no match. mux_setup_metadata_chapters parses the
    // -keep_metadata specifiers beforehand, so errors in those are reported there.
    if (parse_meta_spec(nullptr, spec, &ms) < 0)
        return 0;
    switch (ms.type) {
    case 'g': return st == nullptr;
    case 's': return st ? stream_spec_check(s, st, ms.stream_spec) : 0;
    default: return 0;
    }
}

namespace {

// The re-encoding tag table.
constexpr unsigned kAudio = 1u << AVMEDIA_TYPE_AUDIO;
constexpr unsigned kAudioVideo = (1u << AVMEDIA_TYPE_VIDEO) | (1u << AVMEDIA_TYPE_AUDIO);
// One rule for dropping copied tags that may no longer be true of the output.
struct ReencodeTag {
    const char* key;
    // True when key is only the start of the tag name, so that "BPS" also covers "BPS-eng".
    bool prefix;
    // Bits of 1 << AVMediaType that must be re-encoded for the rule to apply: video is 1, audio is
    // 2, both are 3. Zero makes the rule unconditional, as for the brand tags at the end of the
    // table.
    unsigned mask;
};
constexpr ReencodeTag kReencodeTags[] = {
    {"iTunPGAP", false, kAudio},
    {"comment-iTunPGAP-eng", false, kAudio},
    {"iTunSMPB", false, kAudio},
    {"comment-iTunSMPB-eng", false, kAudio},
    {"gapless_playback", false, kAudio},
    {"iTunNORM", false, kAudio},
    {"comment-iTunNORM-eng", false, kAudio},
    {"encoded_by", false, kAudioVideo},
    {"encoding_tool", false, kAudioVideo},
    {"vendor_id", false, kAudioVideo},
    {"BPS", true, kAudioVideo},
    {"DURATION", true, kAudioVideo},
    {"NUMBER_OF_BYTES", true, kAudioVideo},
    {"NUMBER_OF_FRAMES", true, kAudioVideo},
    {"_STATISTICS_TAGS", true, kAudioVideo},
    {"_STATISTICS_WRITING_APP", true, kAudioVideo},
    {"_STATISTICS_WRITING_DATE_UTC", true, kAudioVideo},
    {"major_brand", false, 0},
    {"minor_version", false, 0},
    {"compatible_brands", false, 0},
};

bool row_matches(const ReencodeTag& row, const char* key) {
    return row.prefix ? av_strstart(key, row.key, nullptr) : !std::strcmp(key, row.key);
}

// Decides whether the user asked for a tag to survive, either through -keep_metadata or by setting
// the same key with -metadata. A specifier that fails to evaluate gives no protection.
bool tag_kept(const OutputFile* of, const FileOptions* o, const AVStream* st, const ReencodeTag& row, const char* key) {
    for (int i = 0; i < o->keep_metadata.nb_opt; i++) {
        const SpecValue& v = o->keep_metadata.opt[i];
        if (meta_spec_matches(of->format_ctx, st, v.specifier ? v.specifier : "") <= 0)
            continue;
        // For a prefix rule the option may name just the stem: "BPS" keeps "BPS-eng". The reverse
        // does not hold, since "BPS-eng" keeps only that exact key.
        if (!std::strcmp(v.u.str, key) || (row.prefix && !std::strcmp(v.u.str, row.key)))
            return true;
    }
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecValue& v = o->metadata.opt[i];
        const char* spec = v.specifier ? v.specifier : "";
        // meta_spec_matches would accept an empty specifier for a stream too, so it is skipped
        // here: a -metadata without a specifier does not protect a stream's tag.
        if (st && !*spec)
            continue;
        if (meta_spec_matches(of->format_ctx, st, spec) <= 0)
            continue;
        const char* eq = std::strchr(v.u.str, '=');
        const size_t len = eq ? static_cast<size_t>(eq - v.u.str) : std::strlen(v.u.str);
        // Both length and characters must agree, so "BPS=100" protects "BPS" but not "BPS-eng".
        if (std::strlen(key) == len && !std::strncmp(v.u.str, key, len))
            return true;
    }
    return false;
}

}  // namespace

// Removes from *m the tags that kReencodeTags marks as stale. mask holds the media types being
// encoded: one bit for a stream, the union over the file for global metadata. st is null for the
// global dictionary, and word only shapes the log message.
void filter_reencode_tags(OutputFile* of, const FileOptions* o, AVDictionary** m, const AVStream* st, const char* word,
                          unsigned mask) {
    const bool is_stream = !std::strcmp(word, "stream");
    void* logctx = of;
    // Messages about a stream's tags are logged in that stream's name; without a match the file
    // remains the log context.
    if (st) {
        for (int i = 0; i < of->nb_streams; i++)
            if (of->streams[i]->container_stream == st)
                logctx = of->streams[i];
    }
    for (const ReencodeTag& row : kReencodeTags) {
        if (row.mask && !(row.mask & mask))
            continue;
        bool removed = true;
        // Deleting an entry invalidates the iteration position, so each removal restarts the scan
        // from the beginning. The loop ends after a full pass that finds nothing to remove.
        while (removed) {
            removed = false;
            for (const AVDictionaryEntry* e = cv_dict_iterate(*m, nullptr); e; e = cv_dict_iterate(*m, e)) {
                if (!row_matches(row, e->key) || tag_kept(of, o, st, row, e->key))
                    continue;
                // Rules with a zero mask never pass this test, so the brand tags disappear without
                // a warning.
                if (row.mask & mask)
                    av_log(logctx, AV_LOG_WARNING,
                           "Discarding %s metadata '%s' because %s stream is being re-encoded. Use '-keep_metadata "
                           "%s' to keep it.\n",
                           word, e->key, is_stream ? "the" : "a", e->key);
                av_dict_set(m, e->key, nullptr, 0);
                removed = true;
                break;
            }
        }
    }
}

namespace {

// Where one side of a -map_metadata points.
int meta_target(void* logctx, AVFormatContext* s, const MetaSpec& ms, bool output, AVDictionary*** out) {
    switch (ms.type) {
    case 'g': *out = &s->metadata; return 0;
    case 'c':
        if (ms.index < 0 || static_cast<unsigned>(ms.index) >= s->nb_chapters) {
            av_log(logctx, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "chapter", ms.index);
            return AVERROR(EINVAL);
        }
        *out = &s->chapters[ms.index]->metadata;
        return 0;
    case 'p':
        if (ms.index < 0 || static_cast<unsigned>(ms.index) >= s->nb_programs) {
            av_log(logctx, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "program", ms.index);
            return AVERROR(EINVAL);
        }
        *out = &s->programs[ms.index]->metadata;
        return 0;
    default: {
        // An output stream specifier may cover several streams, so null tells map_metadata_one to
        // loop over them. An input specifier yields the first matching stream, and no match is an
        // error.
        if (output) {
            *out = nullptr;  // every matching stream, handled by the caller
            return 0;
        }
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const int r = stream_spec_check(s, s->streams[i], ms.stream_spec);
            if (r < 0)
                return r;
            if (r > 0) {
                *out = &s->streams[i]->metadata;
                return 0;
            }
        }
        av_log(logctx, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", ms.stream_spec);
        return AVERROR(EINVAL);
    }
    }
}

// Records which automatic copies the -map_metadata options replace. One instance collects the
// flags over all options before mux_setup_metadata_chapters makes those copies.
struct ManualCopies {
    bool global = false;
    bool streams = false;
    bool chapters = false;
};

// Applies one -map_metadata option: out_spec selects the destination and value holds the input
// index with an optional specifier.
int map_metadata_one(OutputFile* of, const char* out_spec, const char* value, ManualCopies* manual) {
    char* end = nullptr;
    const long idx = std::strtol(value, &end, 0);
    // Skips the separator after the number: "0:s:1" gives index 0 and input specifier "s:1", while
    // "0" gives an empty specifier.
    const char* in_spec = *end ? end + 1 : "";
    if (idx >= nb_input_files) {
        av_log(of, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", static_cast<int>(idx));
        return AVERROR(EINVAL);
    }
    MetaSpec in_ms, out_ms;
    int ret = parse_meta_spec(of, in_spec, &in_ms);
    if (ret < 0)
        return ret;
    ret = parse_meta_spec(of, out_spec, &out_ms);
    if (ret < 0)
        return ret;

    // "-map_metadata -1" (no input, no output specifier) turns all three
    // automatic copies off.
    const bool none = idx < 0 && !*out_spec;
    // A type named on either side turns off its automatic copy. Mapping from 'g' to 's', for
    // instance, disables both the global and the stream copies.
    if (in_ms.type == 'g' || out_ms.type == 'g' || none)
        manual->global = true;
    if (in_ms.type == 's' || out_ms.type == 's' || none)
        manual->streams = true;
    if (in_ms.type == 'c' || out_ms.type == 'c' || none)
        manual->chapters = true;
    // A negative index has no source to copy from; its effect is limited to the flags set above.
    if (idx < 0)
        return 0;

    AVFormatContext* is = input_file_list[idx]->ctx.get();
    AVFormatContext* os = of->format_ctx;
    AVDictionary** src = nullptr;
    ret = meta_target(of, is, in_ms, false, &src);
    if (ret < 0)
        return ret;
    AVDictionary** dst = nullptr;
    ret = meta_target(of, os, out_ms, true, &dst);
    if (ret < 0)
        return ret;
    // Existing keys are kept, so when several mappings supply the same key the first one wins.
    if (dst)
        return av_dict_copy(dst, *src, AV_DICT_DONT_OVERWRITE);
    for (unsigned i = 0; i < os->nb_streams; i++) {
        const int r = stream_spec_check(os, os->streams[i], out_ms.stream_spec);
        if (r < 0)
            return r;
        if (r > 0) {
            ret = av_dict_copy(&os->streams[i]->metadata, *src, AV_DICT_DONT_OVERWRITE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Appends the input's chapters to the output, shifted to the output's start and cut to its
// duration limit. For -ss 10 s, -t 8 s, a zero ts_offset and a time base of 1/1000, a chapter
// 5000–25000 has offset 10000 and limit 8000, and comes out as 0–8000.
int copy_chapters(OutputFile* of, const InputFile* ifile, bool copy_metadata) {
    AVFormatContext* is = ifile->ctx.get();
    AVFormatContext* os = of->format_ctx;
    if (!is->nb_chapters)
        return 0;
    // Room is reserved for every input chapter, but nb_chapters grows only as chapters are added,
    // so skipped ones leave unused slots and no gaps.
    auto** grown = static_cast<AVChapter**>(
        av_realloc_array(os->chapters, os->nb_chapters + is->nb_chapters, sizeof(*os->chapters)));
    if (!grown)
        return AVERROR(ENOMEM);
    // Stored at once because the reallocation may have released the old array.
    os->chapters = grown;
    const int64_t start = of->start_time == INT64_MIN ? 0 : of->start_time;
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        const AVChapter* in = is->chapters[i];
        const int64_t offset = av_rescale_q(start - ifile->ts_offset, AV_TIME_BASE_Q, in->time_base);
        // INT64_MAX means no limit and must bypass the rescaling; the test before limit + offset
        // likewise avoids an overflow.
        const int64_t limit = of->duration_limit == INT64_MAX
                                  ? INT64_MAX
                                  : av_rescale_q(of->duration_limit, AV_TIME_BASE_Q, in->time_base);
        if (in->end < offset)
            continue;
        // Ends the loop instead of skipping one chapter, which relies on the input chapters being
        // ordered by start time.
        if (limit != INT64_MAX && in->start > limit + offset)
            break;
        auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!out)
            return AVERROR(ENOMEM);
        out->id = in->id;
        out->time_base = in->time_base;
        out->start = std::max<int64_t>(0, in->start - offset);
        out->end = std::min<int64_t>(limit, in->end - offset);
        if (copy_metadata && av_dict_copy(&out->metadata, in->metadata, 0) < 0) {
            av_free(out);
            return AVERROR(ENOMEM);
        }
        os->chapters[os->nb_chapters++] = out;
    }
    return 0;
}

}  // namespace

// Fills the output's metadata and chapters from the inputs. Explicit mappings come first and the
// automatic copies do not overwrite, so mapped values take precedence. Tag filtering follows the
// copying at each level, because it has to see the copied tags. All output streams must exist by
// now.
int mux_setup_metadata_chapters(OutputFile* of, const FileOptions* o) {
    AVFormatContext* oc = of->format_ctx;
    ManualCopies manual;
    int ret;
    for (int i = 0; i < o->map_metadata.nb_opt; i++) {
        const SpecValue& v = o->map_metadata.opt[i];
        ret = map_metadata_one(of, v.specifier ? v.specifier : "", v.u.str, &manual);
        if (ret < 0)
            return ret;
    }

    int chapters_from = -1;
    // INT_MAX stands for no choice, which selects the first input that has chapters. A negative
    // value copies none.
    if (o->map_chapters == INT_MAX) {
        for (int i = 0; i < nb_input_files; i++) {
            if (input_file_list[i]->ctx->nb_chapters) {
                chapters_from = i;
                break;
            }
        }
    } else {
        chapters_from = o->map_chapters;
        if (chapters_from >= nb_input_files) {
            av_log(of, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", chapters_from);
            return AVERROR(EINVAL);
        }
    }
    if (chapters_from >= 0) {
        // Chapters are copied even when their metadata is mapped by hand; only their tags are then
        // left out.
        ret = copy_chapters(of, input_file_list[chapters_from], !manual.chapters);
        if (ret < 0)
            return ret;
    }

    if (!manual.global && nb_input_files) {
        ret = av_dict_copy(&oc->metadata, input_file_list[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
        if (ret < 0)
            return ret;
        // With a duration limit the input's duration tag would no longer describe the output.
        if (of->duration_limit != INT64_MAX)
            av_dict_set(&oc->metadata, "duration", nullptr, 0);
        // These tags are dropped only after the automatic copy; with manually mapped global
        // metadata this branch does not run.
        for (const char* k : {"creation_time", "company_name", "product_name", "product_version"})
            av_dict_set(&oc->metadata, k, nullptr, 0);
    }

    // Checks the -keep_metadata specifiers without applying them. tag_kept treats a bad specifier
    // as no match, so errors have to be caught here.
    for (int i = 0; i < o->keep_metadata.nb_opt; i++) {
        const char* spec = o->keep_metadata.opt[i].specifier ? o->keep_metadata.opt[i].specifier : "";
        MetaSpec ms;
        ret = parse_meta_spec(of, spec, &ms);
        if (ret < 0)
            return ret;
        if (ms.type == 'c' || ms.type == 'p') {
            av_log(of, AV_LOG_WARNING,
                   "-keep_metadata:%s: chapter and program metadata filtering is not supported and will be "
                   "ignored.\n",
                   spec);
        } else if (ms.type == 's') {
            for (int j = 0; j < of->nb_streams; j++) {
                ret = stream_spec_check(oc, of->streams[j]->container_stream, ms.stream_spec);
                if (ret < 0)
                    return ret;
            }
        }
    }

    unsigned mask = 0;
    // The range test prevents a shift by a negative type such as AVMEDIA_TYPE_UNKNOWN. With
    // encoded video and copied audio the mask is 1: "encoded_by" (mask 3) is filtered from the
    // global tags, "iTunSMPB" (mask 2) is not.
    for (int i = 0; i < of->nb_streams; i++)
        if (of->streams[i]->encoder && of->streams[i]->type >= 0 && of->streams[i]->type < 32)
            mask |= 1u << of->streams[i]->type;
    filter_reencode_tags(of, o, &oc->metadata, nullptr, "format", mask);

    if (!manual.streams) {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream* ost = of->streams[i];
            // Streams without an input stream, such as complex graph outputs, have no tags to
            // inherit.
            if (!ost->source_stream)
                continue;
            ret = av_dict_copy(&ost->container_stream->metadata, ost->source_stream->st->metadata,
                               AV_DICT_DONT_OVERWRITE);
            if (ret < 0)
                return ret;
        }
    }
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        // A copied stream gets mask 0, so only the unconditional rules apply to it.
        const unsigned m = ost->encoder && ost->type >= 0 && ost->type < 32 ? 1u << ost->type : 0;
        filter_reencode_tags(of, o, &ost->container_stream->metadata, ost->container_stream, "stream", m);
    }
    return 0;
}

namespace {

// Applies the -metadata options in order, overwriting earlier values including copied ones.
// Chapters and programs addressed by index must have been created before.
int set_metadata(OutputFile* of, const FileOptions* o) {
    AVFormatContext* oc = of->format_ctx;
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecValue& v = o->metadata.opt[i];
        const char* eq = std::strchr(v.u.str, '=');
        if (!eq) {
            av_log(of, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", v.u.str);
            return AVERROR(EINVAL);
        }
        const std::string key(v.u.str, static_cast<size_t>(eq - v.u.str));
        // An empty value becomes null, which makes av_dict_set delete the key: "title=" removes
        // the title. Only the first '=' separates, so "title=a=b" sets "a=b".
        const char* value = *(eq + 1) ? eq + 1 : nullptr;
        MetaSpec ms;
        int ret = parse_meta_spec(of, v.specifier ? v.specifier : "", &ms);
        if (ret < 0)
            return ret;
        switch (ms.type) {
        case 'g': av_dict_set(&oc->metadata, key.c_str(), value, 0); break;
        case 'c':
            if (ms.index < 0 || static_cast<unsigned>(ms.index) >= oc->nb_chapters) {
                av_log(of, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", ms.index);
                return AVERROR(EINVAL);
            }
            av_dict_set(&oc->chapters[ms.index]->metadata, key.c_str(), value, 0);
            break;
        case 'p':
            if (ms.index < 0 || static_cast<unsigned>(ms.index) >= oc->nb_programs) {
                av_log(of, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", ms.index);
                return AVERROR(EINVAL);
            }
            av_dict_set(&oc->programs[ms.index]->metadata, key.c_str(), value, 0);
            break;
        default:
            for (unsigned j = 0; j < oc->nb_streams; j++) {
                ret = stream_spec_check(oc, oc->streams[j], ms.stream_spec);
                if (ret < 0)
                    return ret;
                if (ret > 0)
                    av_dict_set(&oc->streams[j]->metadata, key.c_str(), value, 0);
            }
            break;
        }
    }
    return 0;
}

// Sets stream dispositions in two passes: the first inherits from the input streams and collects
// the option texts, the second applies either those texts or the automatic default.
int set_dispositions(OutputFile* of, const FileOptions* o) {
    AVFormatContext* oc = of->format_ctx;
    int count[AVMEDIA_TYPE_NB] = {};
    bool have_default[AVMEDIA_TYPE_NB] = {};
    std::vector<const char*> texts(static_cast<size_t>(of->nb_streams), nullptr);
    bool any_manual = false;

    for (int i = 0; i < of->nb_streams; i++) of->streams[i]->container_stream->disposition = 0;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        AVStream* st = ost->container_stream;
        const int t = ost->type;
        if (t >= 0 && t < AVMEDIA_TYPE_NB)
            count[t]++;
        spec_value_for_stream(ost, &o->disposition, oc, st, &texts[static_cast<size_t>(i)]);
        any_manual |= texts[static_cast<size_t>(i)] != nullptr;
        if (ost->source_stream) {
            st->disposition = ost->source_stream->st->disposition;
            if ((st->disposition & AV_DISPOSITION_DEFAULT) && t >= 0 && t < AVMEDIA_TYPE_NB)
                have_default[t] = true;
        }
    }
    // One -disposition match on any stream disables the automatic default for the whole file. The
    // texts are applied after inheritance so that they can modify the inherited flags.
    if (any_manual) {
        for (int i = 0; i < of->nb_streams; i++) {
            const char* text = texts[static_cast<size_t>(i)];
            if (!text)
                continue;
            const int ret = apply_disposition_text(of->streams[i]->container_stream, text);
            if (ret < 0)
                return ret;
        }
        return 0;
    }
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream* ost = of->streams[i];
        const int t = ost->type;
        // A default is chosen only for a type with several streams and no inherited default; the
        // first that is not an attached picture gets it. Cover art plus one video stream counts as
        // two, so the video becomes default.
        if (t < 0 || t >= AVMEDIA_TYPE_NB || count[t] <= 1 || have_default[t] ||
            (ost->container_stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        ost->container_stream->disposition |= AV_DISPOSITION_DEFAULT;
        have_default[t] = true;
    }
    return 0;
}

// Creates one program from a definition such as "title=News:st=0:st=1". Recognised keys are
// removed once used, so the final loop should meet only "st" entries and can reject the rest.
int add_program(OutputFile* of, const char* spec, int i) {
    AVDictionary* raw = nullptr;
    // AV_DICT_MULTIKEY keeps repeated "st" keys as separate entries; otherwise each would replace
    // the one before.
    int ret = av_dict_parse_string(&raw, spec, "=", ":", AV_DICT_MULTIKEY);
    // Takes ownership before the error check, so entries parsed ahead of a failure are freed as
    // well.
    cv::DictPtr dict(raw);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error parsing program definition %s\n", spec);
        return ret;
    }
    // Without program_num, programs are numbered from 1 in option order.
    int num = i + 1;
    if (const AVDictionaryEntry* e = av_dict_get(dict.get(), "program_num", nullptr, 0)) {
        long long v = 0;
        if (parse_c_integer(e->value, &v))
            num = static_cast<int>(v);
        else
            num = static_cast<int>(std::strtol(e->value, nullptr, 0));
        // av_dict_set may free the dictionary and null the pointer when the last entry goes, so
        // ownership is released for the call and the resulting pointer taken back.
        raw = dict.release();
        av_dict_set(&raw, "program_num", nullptr, 0);
        dict.reset(raw);
    }
    AVProgram* program = av_new_program(of->format_ctx, num);
    if (!program)
        return AVERROR(ENOMEM);
    if (const AVDictionaryEntry* e = av_dict_get(dict.get(), "title", nullptr, 0)) {
        av_dict_set(&program->metadata, "title", e->value, 0);
        raw = dict.release();
        av_dict_set(&raw, "title", nullptr, 0);
        dict.reset(raw);
    }
    for (const AVDictionaryEntry* e = cv_dict_iterate(dict.get(), nullptr); e; e = cv_dict_iterate(dict.get(), e)) {
        if (std::strcmp(e->key, "st")) {
            av_log(of, AV_LOG_FATAL, "Unknown program key %s.\n", e->key);
            return AVERROR(EINVAL);
        }
        av_program_add_stream_index(of->format_ctx, num, static_cast<unsigned>(std::strtol(e->value, nullptr, 0)));
    }
    return 0;
}

}  // namespace

// Refuses any non-empty stream group option, then creates the programs. This has to precede
// mux_setup_metadata_dispositions when -metadata addresses a program by index.
int mux_setup_groups_programs(OutputFile* of, const FileOptions* o) {
    for (int i = 0; i < o->stream_group.nb_opt; i++) {
        if (o->stream_group.opt[i].u.str && *o->stream_group.opt[i].u.str) {
            av_log(of, AV_LOG_ERROR, "%s is not supported by the linked libraries\n", "Stream groups");
            return AVERROR(ENOSYS);
        }
    }
    for (int i = 0; i < o->program.nb_opt; i++) {
        const int ret = add_program(of, o->program.opt[i].u.str, i);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int mux_setup_metadata_dispositions(OutputFile* of, const FileOptions* o) {
    int ret = set_metadata(of, o);
    if (ret < 0)
        return ret;
    ret = set_dispositions(of, o);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
        return ret;
    }
    return 0;
}

// Evaluates a disposition expression with the library's own flag names. The stream is changed only
// when the whole text is valid.
int apply_disposition_text(AVStream* st, const char* text) {
    // The linked libavformat's AVStream carries no logging class, so the
    // stream's option table is used through a stand-in object.
    const AVClass* cls = av_stream_get_class();
    void* fake = &cls;
    const AVOption* opt = av_opt_find(fake, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    if (!opt)
        return AVERROR_OPTION_NOT_FOUND;
    // Starting from the current flags makes "+" and "-" relative: with default (1) set, "+forced"
    // gives 0x41, while plain "forced" replaces it with 0x40.
    int value = st->disposition;
    const int ret = av_opt_eval_flags(fake, opt, text, &value);
    if (ret < 0)
        return ret;
    st->disposition = value;
    return 0;
}
