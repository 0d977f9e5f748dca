// Option framework: option lookup, command-line splitting, value storage,
// the library option fallback, number parsing and the start-up pre-scan.
// Stream specifiers and value lookups are in cmdutils_spec.cpp, library
// option helpers and small utilities in cmdutils_util.cpp.
#include "cvtools/cmdutils.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cvtools/compat/compat.h"

// Turns the command line into stored option values in two steps. split_command_line sorts the
// arguments: per-file options collect in cur_group until a file name or separator closes it, the
// rest go to global_opts, and names outside the table are offered to the libraries' option
// classes. Library options gather in these four dictionaries, which finish_group moves into the
// group it closes. Later apply_group checks each option against its group's kind and
// store_option_value converts and writes it. The dictionaries are shared without a lock, and the
// groups point into argv, which must outlive them.
AVDictionary* codec_opts = nullptr;
AVDictionary* format_opts = nullptr;
AVDictionary* sws_dict = nullptr;
AVDictionary* swr_opts = nullptr;

// Flags of 0 make apply_group skip its check of whether an option suits the group.
const ArgGroupKind global_group_kind = {"global", nullptr, 0};

// Frees what no group has taken over. av_dict_free also nulls each pointer, so a second call does
// nothing and a new split starts with empty dictionaries.
void release_library_option_dicts() {
    av_dict_free(&codec_opts);
    av_dict_free(&format_opts);
    av_dict_free(&sws_dict);
    av_dict_free(&swr_opts);
}

// ---------------------------------------------------------------------------
// Table lookups

void check_option_table(const CmdOption* options) {
    // The table ends at the entry with a null name. A broken rule aborts the program, because
    // av_assert0 is active in every build.
    for (const CmdOption* po = options; po->name; po++) {
        // apply_group compares these flags with those of the group's kind, so a per-file option
        // has to say where it belongs.
        if (po->flags & OPTF_PER_FILE)
            av_assert0(po->flags & (OPTF_INPUT | OPTF_OUTPUT | OPTF_DECODER));
        // A function option calls back instead of writing to a destination, so it can have neither
        // a record offset nor a value list. Other types need a value or not by their type alone,
        // which leaves OPTF_TAKES_ARG without meaning for them.
        if (po->type == OPT_TYPE_FUNC)
            av_assert0(!(po->flags & (OPTF_IN_RECORD | OPTF_BY_SPEC)));
        else
            av_assert0(!(po->flags & OPTF_TAKES_ARG));
        // Lists live in the per-file record; a stream specifier needs a list.
        if (po->flags & OPTF_BY_SPEC)
            av_assert0(po->flags & OPTF_IN_RECORD);
        // Together with the rule above, per-stream implies by-spec, which implies a place in the
        // record; function options are thereby excluded from both.
        if (po->flags & OPTF_PER_STREAM)
            av_assert0(po->flags & OPTF_BY_SPEC);
    }
}

// Does not return null: an unknown name yields the table's terminating entry, so callers test
// po->name.
const CmdOption* lookup_option(const CmdOption* options, const char* key) {
    // A leading slash asks for the value to be read from a file, which store_option_value handles;
    // it is not part of the name.
    if (*key == '/')
        key++;
    const CmdOption* po = options;
    for (; po->name; po++) {
        size_t len = strlen(po->name);
        // The name must end where the key ends or a specifier starts: "c:v" matches an entry "c",
        // but "codec" does not, as its second character is neither ':' nor the end.
        if (!strncmp(key, po->name, len) && (key[len] == ':' || key[len] == '\0'))
            break;
    }
    return po;
}

// A boolean takes no argument of its own; the callers supply "1", or "0" for the "no" form.
bool option_needs_value(const CmdOption* po) {
    if (po->type == OPT_TYPE_FUNC)
        return po->flags & OPTF_TAKES_ARG;
    return po->type != OPT_TYPE_BOOLEAN;
}

// ---------------------------------------------------------------------------
// Splitting

static void release_group(ArgGroup* g) {
    // Frees the array alone: the keys and values in it are pointers into argv or string literals.
    av_freep(&g->opts);
    g->nb_opts = 0;
    av_dict_free(&g->codec_opts);
    av_dict_free(&g->format_opts);
    av_dict_free(&g->sws_dict);
    av_dict_free(&g->swr_opts);
}

// Also usable after a failed split, since split_command_line zeroes the structure before anything
// can fail. It leaves everything zeroed, so calling it twice does no harm.
void release_split(CmdLineSplit* split) {
    for (int i = 0; i < split->nb_groups; i++) {
        ArgGroupList* l = &split->groups[i];
        for (int j = 0; j < l->nb_groups; j++) release_group(&l->groups[j]);
        av_freep(&l->groups);
    }
    av_freep(&split->groups);
    release_group(&split->global_opts);
    release_group(&split->cur_group);
    memset(split, 0, sizeof(*split));
    // Library options given after the last file name were not moved into a group and are still in
    // the shared dictionaries.
    release_library_option_dicts();
}

// Closes the group being collected as a group of kind index kind_idx.
static int finish_group(CmdLineSplit* split, int kind_idx, const char* arg) {
    ArgGroupList* l = &split->groups[kind_idx];
    // A failure here comes before anything has moved, so the options are still where release_split
    // will free them.
    int ret = array_grow(&l->groups, &l->nb_groups, l->nb_groups + 1);
    if (ret < 0)
        return ret;
    ArgGroup* g = &l->groups[l->nb_groups - 1];
    *g = split->cur_group;
    // Set after the structure copy, which would otherwise overwrite them with the empty fields of
    // cur_group.
    g->kind = l->kind;
    g->arg = arg;
    g->codec_opts = codec_opts;
    g->format_opts = format_opts;
    g->sws_dict = sws_dict;
    g->swr_opts = swr_opts;
    // The group now owns the dictionaries. Without these resets they would be freed twice, and the
    // options of one file would carry over to the next.
    codec_opts = nullptr;
    format_opts = nullptr;
    sws_dict = nullptr;
    swr_opts = nullptr;
    // Cleared without freeing, because the opts array now belongs to the closed group.
    memset(&split->cur_group, 0, sizeof(split->cur_group));
    return 0;
}

static int add_parsed_option(CmdLineSplit* split, const CmdOption* po, const char* key, const char* val) {
    // An option that is not per-file goes to the global group wherever it stands on the command
    // line.
    ArgGroup* g = (po->flags & OPTF_PER_FILE) ? &split->cur_group : &split->global_opts;
    int ret = array_grow(&g->opts, &g->nb_opts, g->nb_opts + 1);
    if (ret < 0)
        return ret;
    g->opts[g->nb_opts - 1] = ParsedOption{po, key, val};
    return 0;
}

static const char* or_empty(const char* s) { return s ? s : ""; }

int split_command_line(CmdLineSplit* split, int argc, char** argv, const CmdOption* options, const ArgGroupKind* kinds,
                       int nb_kinds) {
    memset(split, 0, sizeof(*split));
    split->groups = static_cast<ArgGroupList*>(av_calloc(nb_kinds, sizeof(*split->groups)));
    if (!split->groups)
        return AVERROR(ENOMEM);
    split->nb_groups = nb_kinds;
    for (int i = 0; i < nb_kinds; i++) split->groups[i].kind = &kinds[i];
    split->global_opts.kind = &global_group_kind;
    split->global_opts.arg = "";

    av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");

    int optindex = 1;
    // The value -2 cannot match before a "--" has been seen, as optindex is at least 1.
    int dashdash = -2;  // index of the argument after "--"
    while (optindex < argc) {
        const char* opt = argv[optindex++];
        int ret;
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", opt);

        if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
            // For "--" at argv[3] this stores 4. Reading argv[4] raises optindex to 5, which
            // equals dashdash + 1, so that argument counts as a file name even if it starts with a
            // dash. The one after it is read normally again.
            dashdash = optindex;
            continue;
        }
        // A file name closes the group being collected as an output.
        if (opt[0] != '-' || !opt[1] || dashdash + 1 == optindex) {
            // Kind 0 must therefore be the output kind. A lone "-" also gets here and counts as a
            // file name.
            ret = finish_group(split, 0, opt);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", kinds[0].name);
            continue;
        }
        opt++;

        bool matched_separator = false;
        for (int i = 0; i < nb_kinds; i++) {
            // Separators are compared in full and before the option table is searched; a kind
            // without one can't be chosen here.
            if (!kinds[i].sep || strcmp(kinds[i].sep, opt))
                continue;
            if (optindex >= argc || !argv[optindex]) {
                av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                return AVERROR(EINVAL);
            }
            const char* arg = argv[optindex++];
            ret = finish_group(split, i, arg);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", kinds[i].name, arg);
            matched_separator = true;
            break;
        }
        if (matched_separator)
            continue;

        // The table comes before the libraries, so its entry wins when both know a name.
        const CmdOption* po = lookup_option(options, opt);
        if (po->name) {
            const char* arg;
            if (po->flags & OPTF_EXIT) {
                // The argument of an informational option is optional.
                arg = optindex < argc ? argv[optindex++] : nullptr;
            } else if (option_needs_value(po)) {
                if (optindex >= argc || !argv[optindex]) {
                    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
                    return AVERROR(EINVAL);
                }
                arg = argv[optindex++];
            } else {
                // Booleans and functions without an argument get here; the next argument is left
                // for the following round.
                arg = "1";
            }
            ret = add_parsed_option(split, po, opt, arg);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name,
                   or_empty(po->help), or_empty(arg));
            continue;
        }

        if (optindex < argc && argv[optindex]) {
            // The next argument is only tried as a value here; optindex moves past it once the
            // libraries accept the pair. Otherwise it stays in place for the "no" form below.
            ret = route_library_option(opt, argv[optindex]);
            if (ret >= 0) {
                av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", opt, argv[optindex]);
                optindex++;
                continue;
            }
            // The name was known but its value was refused or could not be stored, so trying other
            // meanings would hide the real error.
            if (ret != AVERROR_OPTION_NOT_FOUND) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", opt, argv[optindex]);
                return ret;
            }
        }

        // Tried last, so that an option whose real name starts with "no" is found under that name
        // first. The key keeps the prefix, while the value "0" carries the negation.
        if (opt[0] == 'n' && opt[1] == 'o') {
            po = lookup_option(options, opt + 2);
            if (po->name && po->type == OPT_TYPE_BOOLEAN) {
                ret = add_parsed_option(split, po, opt, "0");
                if (ret < 0)
                    return ret;
                av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name,
                       or_empty(po->help));
                continue;
            }
        }

        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", opt);
        return AVERROR_OPTION_NOT_FOUND;
    }

    // No file name followed to close this group, so its options belong to no file. That earns a
    // warning and does not fail the split.
    if (split->cur_group.nb_opts || av_dict_count(codec_opts) || av_dict_count(format_opts))
        av_log(nullptr, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");

    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Library option fallback

// A class option with an empty flags field is internal and not settable.
static const AVOption* find_class_option(const AVClass* const* cls, const char* name) {
    // There is no object yet, so the address of the class pointer is passed as a fake one. The
    // child search also covers the private options of the individual codecs or formats.
    const AVOption* o = av_opt_find(const_cast<const AVClass**>(cls), name, nullptr, 0,
                                    AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (o && !o->flags)
        return nullptr;
    return o;
}

// Flags-type values starting with '+' or '-' add to what is already set.
static int dict_flags_for(const AVOption* o, const char* arg) {
    // With "+a" followed by "+b" the dictionary holds "+a+b", whereas a plain "b" replaces the
    // earlier value.
    return (o->type == AV_OPT_TYPE_FLAGS && (arg[0] == '-' || arg[0] == '+')) ? AV_DICT_APPEND : 0;
}

int route_library_option(const char* opt, const char* arg) {
    // Takes effect at once, so the rest of the splitting is already logged at debug level. The
    // name then goes through the normal lookup as well.
    if (!strcmp(opt, "debug") || !strcmp(opt, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);

    char opt_stripped[128];
    const char* colon = strchr(opt, ':');
    // The size includes the terminator: for "b:v" the colon is at 1, keep is 2, and one character,
    // "b", is copied. Without a colon the buffer's size is the limit.
    size_t keep = colon ? static_cast<size_t>(colon - opt) + 1 : sizeof(opt_stripped);
    av_strlcpy(opt_stripped, opt, FFMIN(sizeof(opt_stripped), keep));

    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    bool consumed = false;
    int ret;

    const AVOption* o = find_class_option(&cc, opt_stripped);
    // Accepts a media letter in front of a codec option: if "ab" is not found, "b" is looked up.
    // The dictionary key remains the full "ab".
    if (!o && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
        o = find_class_option(&cc, opt + 1);
    if (o) {
        // Stored under the name as typed, specifier included; the stripped name served for the
        // lookup alone.
        ret = av_dict_set(&codec_opts, opt, arg, dict_flags_for(o, arg));
        if (ret < 0)
            return ret;
        consumed = true;
    }
    // Tried even if the codecs took the option, since both layers may know a name. The unstripped
    // name is used, so "b:v" with its specifier finds nothing here.
    if ((o = find_class_option(&fc, opt))) {
        ret = av_dict_set(&format_opts, opt, arg, dict_flags_for(o, arg));
        if (ret < 0)
            return ret;
        if (consumed)
            av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", opt);
        consumed = true;
    }

    // The scaler, and after it the resampler, are asked only if no earlier class took the option,
    // so these two do not share one.
    if (!consumed) {
        const AVClass* sc = sws_get_class();
        if ((o = find_class_option(&sc, opt))) {
            static const char* const refused[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
            for (const char* r : refused) {
                if (!strcmp(opt, r)) {
                    av_log(nullptr, AV_LOG_ERROR,
                           "Directly using swscale dimensions/format options is not supported, "
                           "please use the -s or -pix_fmt options\n");
                    // This differs from the not-found code, so split_command_line stops here and
                    // does not go on to the "no" form.
                    return AVERROR(EINVAL);
                }
            }
            ret = av_dict_set(&sws_dict, opt, arg, dict_flags_for(o, arg));
            if (ret < 0)
                return ret;
            consumed = true;
        }
    }
    if (!consumed) {
        const AVClass* rc = swr_get_class();
        if ((o = find_class_option(&rc, opt))) {
            ret = av_dict_set(&swr_opts, opt, arg, dict_flags_for(o, arg));
            if (ret < 0)
                return ret;
            consumed = true;
        }
    }
    return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Numbers

int parse_number_arg(const char* context, const char* numstr, CmdOptionType type, double min, double max, double* dst) {
    const char* text = numstr ? numstr : "";
    char* tail = nullptr;
    // av_strtod understands unit suffixes, so "10k" gives 10000. Whatever it could not read is
    // left in tail and makes the text invalid.
    double d = av_strtod(text, &tail);
    // An empty text converts nothing; it is not a number either.
    if (*tail || tail == text)
        av_log(nullptr, AV_LOG_FATAL, "Expected number for %s but found: %s\n", context, text);
    else if (d < min || d > max)
        av_log(nullptr, AV_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n", context, text, min, max);
    else if (type == OPT_TYPE_INTEGER64 && std::trunc(d) != d)
        av_log(nullptr, AV_LOG_FATAL, "Expected int64 for %s but found %s\n", context, text);
    else if (type == OPT_TYPE_INTEGER && std::trunc(d) != d)
        av_log(nullptr, AV_LOG_FATAL, "Expected int for %s but found %s\n", context, text);
    else {
        *dst = d;
        // The destination is written on success only; after an error the caller's variable is
        // unchanged.
        return 0;
    }
    return AVERROR(EINVAL);
}

// ---------------------------------------------------------------------------
// Storing values

static int store_typed_value(void* dst, const CmdOption* po, const char* opt, const char* arg,
                             cv::AvMallocPtr<char>& file_value) {
    double num;
    int ret;
    switch (po->type) {
    case OPT_TYPE_STRING: {
        // The buffer read from a file is handed over as it is, while an argument from argv is
        // duplicated, so that the slot owns its string in both cases.
        char* str = file_value ? file_value.release() : av_strdup(arg);
        if (!str)
            return AVERROR(ENOMEM);
        char** slot = static_cast<char**>(dst);
        // Repeating an option replaces its string. The slot must hold null or a string from
        // av_malloc, so a default may not be a literal. The new string is obtained first, and a
        // failed allocation keeps the old one.
        av_freep(slot);
        *slot = str;
        return 0;
    }
    case OPT_TYPE_BOOLEAN:
    case OPT_TYPE_INTEGER:
        // The int limits make the cast below exact, and the integer type makes "1.5" an error
        // instead of cutting it to 1.
        ret = parse_number_arg(opt, arg, OPT_TYPE_INTEGER64, INT_MIN, INT_MAX, &num);
        if (ret < 0)
            return ret;
        *static_cast<int*>(dst) = static_cast<int>(num);
        return 0;
    case OPT_TYPE_INTEGER64:
        ret = parse_number_arg(opt, arg, OPT_TYPE_INTEGER64, static_cast<double>(INT64_MIN),
                               static_cast<double>(INT64_MAX), &num);
        if (ret < 0)
            return ret;
        // 2^63 is within the limits as a double but not representable.
        *static_cast<int64_t*>(dst) = num >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(num);
        return 0;
    case OPT_TYPE_FLOAT32:
        ret = parse_number_arg(opt, arg, OPT_TYPE_FLOAT32, -INFINITY, INFINITY, &num);
        if (ret < 0)
            return ret;
        // Converting a double beyond float's range is undefined, so a value such as 1e39 is turned
        // into infinity first.
        if (num > FLT_MAX)
            num = INFINITY;
        else if (num < -FLT_MAX)
            num = -INFINITY;
        *static_cast<float*>(dst) = static_cast<float>(num);
        return 0;
    case OPT_TYPE_FLOAT64:
        ret = parse_number_arg(opt, arg, OPT_TYPE_FLOAT64, -INFINITY, INFINITY, &num);
        if (ret < 0)
            return ret;
        *static_cast<double*>(dst) = num;
        return 0;
    case OPT_TYPE_DURATION: {
        int64_t us = 0;
        // The last argument selects durations instead of dates; the result is in microseconds, so
        // "1.5" gives 1500000.
        ret = av_parse_time(&us, arg ? arg : "", 1);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", opt, or_empty(arg));
            return ret;
        }
        *static_cast<int64_t*>(dst) = us;
        return 0;
    }
    case OPT_TYPE_FUNC: break;
    }
    // Function options are handled by store_option_value before it calls this, so reaching this
    // point is a programming error.
    return AVERROR_BUG;
}

// Removes the element that a failed store appended.
static void drop_last_spec_value(SpecValueList* sl) {
    // The value itself needs no release, because a failed store has not written one. Zeroing the
    // element matters for string options, which free the old pointer in a slot before filling it.
    SpecValue* e = &sl->opt[sl->nb_opt - 1];
    av_freep(&e->specifier);
    stream_spec_release(&e->stream_spec);
    memset(e, 0, sizeof(*e));
    sl->nb_opt--;
}

int store_option_value(void* optctx, const CmdOption* po, const char* opt, const char* arg, const CmdOption* options) {
    // For by-spec options this is the address of the list, and dst is redirected to the new
    // element further down. Function options do not use it.
    void* dst = (po->flags & OPTF_IN_RECORD) ? static_cast<uint8_t*>(optctx) + po->u.off : po->u.dst_ptr;
    cv::AvMallocPtr<char> file_value;
    int ret;

    if (*opt == '/') {
        opt++;
        // Without a value there is nothing to load, so a slash before a boolean is refused.
        if (!option_needs_value(po)) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Requested to load an argument from file for an option '%s' which does not "
                   "take an argument\n",
                   po->name);
            return AVERROR(EINVAL);
        }
        file_value = read_whole_file(or_empty(arg));
        if (!file_value) {
            av_log(nullptr, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n", opt,
                   or_empty(arg));
            return AVERROR(EINVAL);
        }
        // Points into file_value, which must stay alive until the value has been stored or the
        // callback has returned.
        arg = file_value.get();
    }

    SpecValueList* sl = nullptr;
    if (po->flags & OPTF_BY_SPEC) {
        sl = static_cast<SpecValueList*>(dst);
        // Everything after the first colon is the specifier: "c:v:0" gives "v:0", and a plain "c"
        // gives an empty one.
        const char* colon = strchr(opt, ':');
        char* spec = av_strdup(colon ? colon + 1 : "");
        if (!spec)
            return AVERROR(ENOMEM);
        ret = array_grow(&sl->opt, &sl->nb_opt, sl->nb_opt + 1);
        if (ret < 0) {
            // The list does not own the text yet. From the assignment to the element on,
            // drop_last_spec_value frees it.
            av_free(spec);
            return ret;
        }
        SpecValue* e = &sl->opt[sl->nb_opt - 1];
        e->specifier = spec;
        if (po->flags & OPTF_PER_STREAM) {
            // Other by-spec options keep the specifier as plain text.
            ret = stream_spec_parse(&e->stream_spec, spec, 0, nullptr);
            if (ret < 0) {
                drop_last_spec_value(sl);
                return ret;
            }
        }
        // From here on the value is stored in the new element, just as it would be in a plain
        // variable.
        dst = &e->u;
    }

    if (po->type == OPT_TYPE_FUNC) {
        ret = po->u.func_arg(optctx, opt, arg);
        if (ret < 0) {
            // Asking for the list of devices ends with an error code too, but it is what the user
            // wanted, so no failure is logged.
            bool quiet = !strcmp(opt, "init_hw_device") && arg && !strcmp(arg, "list");
            if (!quiet)
                av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", or_empty(arg), opt,
                       cv_err2str(ret));
            return ret;
        }
    } else {
        ret = store_typed_value(dst, po, opt, arg, file_value);
        if (ret < 0) {
            if (sl)
                drop_last_spec_value(sl);
            return ret;
        }
    }

    // Informational options end with this code even though they succeeded, which also stops
    // apply_group. Callers have to tell it apart from a real failure.
    if (po->flags & OPTF_EXIT)
        return AVERROR_EXIT;

    if (sl) {
        // Records how the value lies in memory: store_typed_value writes a boolean as an int and a
        // duration as an int64_t.
        sl->type = po->type == OPT_TYPE_BOOLEAN    ? OPT_TYPE_INTEGER
                   : po->type == OPT_TYPE_DURATION ? OPT_TYPE_INTEGER64
                                                   : po->type;
        // An alias is recorded under the entry it stands for; if that name is not in the table,
        // the alias itself is kept.
        const CmdOption* canon = po;
        if (po->flags & OPTF_IS_ALIAS) {
            const CmdOption* c = lookup_option(options, po->u1.name);
            if (c->name)
                canon = c;
        }
        sl->opt_canon = canon;
    }
    return 0;
}

// Returns how many further arguments were used, 1 or 0, so that a caller walking through argv
// knows how far to advance; errors are negative.
int parse_single_option(void* optctx, const char* opt, const char* arg, const CmdOption* options) {
    const CmdOption* po = lookup_option(options, opt);
    if (!po->name && opt[0] == 'n' && opt[1] == 'o') {
        po = lookup_option(options, opt + 2);
        if (po->name && po->type == OPT_TYPE_BOOLEAN)
            arg = "0";
    } else if (po->name && po->type == OPT_TYPE_BOOLEAN) {
        // A boolean ignores the argument passed in, which may be the next word of the command
        // line.
        arg = "1";
    }

    if (!po->name) {
        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'\n", opt);
        return AVERROR(EINVAL);
    }
    if (option_needs_value(po) && !arg) {
        av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", opt);
        return AVERROR(EINVAL);
    }
    int ret = store_option_value(optctx, po, opt, arg, options);
    if (ret < 0)
        return ret;
    return option_needs_value(po) ? 1 : 0;
}

int apply_group(void* optctx, const ArgGroup* g, const CmdOption* options) {
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", g->kind->name, or_empty(g->arg));
    for (int i = 0; i < g->nb_opts; i++) {
        const ParsedOption* o = &g->opts[i];
        // The two must share a flag: an option marked OPTF_INPUT alone gives 0 against a kind with
        // OPTF_OUTPUT and is refused.
        if (g->kind->flags && !(g->kind->flags & o->opt->flags)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input "
                   "option to an output file or vice versa. Move this option before the file it "
                   "belongs to.\n",
                   o->key, or_empty(o->opt->help), g->kind->name, or_empty(g->arg));
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key, or_empty(o->opt->help),
               or_empty(o->val));
        // Options are applied in the order they were typed, so a later plain value replaces an
        // earlier one while by-spec values add up. After an error the values stored so far remain.
        int ret = store_option_value(optctx, o->opt, o->key, o->val, options);
        if (ret < 0)
            return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Pre-scan

int find_option_position(int argc, char** argv, const CmdOption* options, const char* name) {
    for (int i = 1; i < argc; i++) {
        const char* cur = argv[i];
        if (!cur || cur[0] != '-' || !cur[1])
            continue;
        cur++;
        const CmdOption* po = lookup_option(options, cur);
        if (!po->name && cur[0] == 'n' && cur[1] == 'o')
            po = lookup_option(options, cur + 2);
        // A known option is compared by its table name, which ignores specifiers and a "no"
        // prefix; an unknown one must match in full.
        if (po->name ? !strcmp(name, po->name) : !strcmp(cur, name))
            return i;
        // Steps over the value so that it is not mistaken for an option. An unknown name is
        // assumed to take one, which also covers separators that are not in the table.
        if (!po->name || option_needs_value(po))
            i++;
    }
    // Index 0 holds the program's name and is not searched, so 0 can mean "not found".
    return 0;
}

static bool is_report_safe_char(unsigned char c) {
    // The first range covers the digits and + , - . / and the colon; the second @ and the
    // capitals. The characters between them, such as = and ?, cause quoting.
    return (c >= '+' && c <= ':') || (c >= '@' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
}

void write_quoted_command_line(FILE* f, int argc, char** argv) {
    fputs("Command line:\n", f);
    for (int i = 0; i < argc; i++) {
        // Read as unsigned so that bytes from 128 up compare as large values and print as two hex
        // digits: the UTF-8 bytes of é become \xc3\xa9.
        const unsigned char* a = reinterpret_cast<const unsigned char*>(or_empty(argv[i]));
        if (i)
            fputc(' ', f);
        bool safe = *a != '\0';  // an empty argument is shown as ""
        for (const unsigned char* p = a; *p && safe; p++) safe = is_report_safe_char(*p);
        if (safe) {
            fputs(reinterpret_cast<const char*>(a), f);
            continue;
        }
        fputc('"', f);
        for (const unsigned char* p = a; *p; p++) {
            unsigned char c = *p;
            // Control characters are written as codes, a tab as \x09, which keeps the command on
            // one line.
            if (c < 32 || c >= 127)
                fprintf(f, "\\x%02x", c);
            else if (c == '"' || c == '$' || c == '\\' || c == '`')
                fprintf(f, "\\%c", c);
            else
                fputc(c, f);
        }
        fputc('"', f);
    }
    fputc('\n', f);
    // Flushed at once, so that the line reaches the file even if the program ends abnormally
    // later.
    fflush(f);
}

// Frees the strings, then the array that holds them. The count is reset so that a second call
// finds nothing to free.
void global_options_release(GlobalOptions* go) {
    for (int i = 0; i < go->nb_filtergraphs; i++) av_freep(&go->filtergraphs[i]);
    av_freep(&go->filtergraphs);
    go->nb_filtergraphs = 0;
}
