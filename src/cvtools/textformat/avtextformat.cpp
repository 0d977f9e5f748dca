// The formatter core: context opening and closing, the section and value
// calls, string validation and value formatting.
#include "cvtools/textformat/avtextformat.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avutil.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/common.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "cvtools/compat/av_owners.h"
#include "cvtools/textformat/tf_formatters.h"

// The library's logger and option system read the context's first member as
// its class and address its options by offset.
static_assert(std::is_standard_layout_v<TextContext>);

// The block comes from av_mallocz(), so it must go back through av_free(); strings that the option
// system allocated inside it have to be released first, while their pointers can still be read.
void FormatterPrivDeleter::operator()(void* p) const noexcept {
    if (!p)
        return;
    // The first pointer of the block is read as its class whether or not the formatter has one. A
    // private struct without options must therefore keep its first pointer-sized bytes null.
    if (*static_cast<const AVClass**>(p))
        av_opt_free(p);
    av_free(p);
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// The position in this table is also the iteration state of context_child_class_iterate(), and a
// name lookup takes the first match.
constexpr const TextFormatter* registry[] = {
    &default_formatter, &compact_formatter, &csv_formatter,     &flat_formatter,        &ini_formatter,
    &json_formatter,    &xml_formatter,     &mermaid_formatter, &mermaidhtml_formatter,
};

}  // namespace

std::span<const TextFormatter* const> text_formatters() { return registry; }

// Accepts a bare name or a name followed by "=" and options, so "json" and "json=x=1" both find
// the JSON formatter. Null or an unknown name gives null.
const TextFormatter* text_formatter_by_name(const char* text) {
    if (!text)
        return nullptr;
    for (const TextFormatter* f : registry) {
        const size_t n = std::strlen(f->name);
        // Checking the character after the name keeps "mermaidhtml" from matching "mermaid".
        // Reading text[n] stays in bounds, since the comparison has already found n non-null
        // characters.
        if (std::strncmp(text, f->name, n) == 0 && (text[n] == '=' || text[n] == '\0'))
            return f;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Context options

namespace {

#define TC_OFFSET(x) offsetof(TextContext, x)

// Long and short names write the same field. The constants share the unit "sv" with both integer
// options, which lets a user write sv=fail instead of a number. The empty last entry ends the
// table.
constexpr AVOption context_options[] = {
    {.name = "string_validation",
     .help = "set string validation mode",
     .offset = TC_OFFSET(string_validation),
     .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = STRING_VALIDATION_REPLACE},
     .min = 0,
     .max = 2,
     .flags = 0,
     .unit = "sv"},
    {.name = "sv",
     .help = "set string validation mode",
     .offset = TC_OFFSET(string_validation),
     .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = STRING_VALIDATION_REPLACE},
     .min = 0,
     .max = 2,
     .flags = 0,
     .unit = "sv"},
    {.name = "ignore",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = STRING_VALIDATION_IGNORE},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "sv"},
    {.name = "replace",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = STRING_VALIDATION_REPLACE},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "sv"},
    {.name = "fail",
     .help = nullptr,
     .offset = 0,
     .type = AV_OPT_TYPE_CONST,
     .default_val = {.i64 = STRING_VALIDATION_FAIL},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = "sv"},
    {.name = "string_validation_replacement",
     .help = "set string validation replacement string",
     .offset = TC_OFFSET(string_validation_replacement),
     .type = AV_OPT_TYPE_STRING,
     .default_val = {.str = ""},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = nullptr},
    // Applied last, so U+FFFD is the effective default.
    {.name = "svr",
     .help = "set string validation replacement string",
     .offset = TC_OFFSET(string_validation_replacement),
     .type = AV_OPT_TYPE_STRING,
     .default_val = {.str = "\xEF\xBF\xBD"},
     .min = 0,
     .max = 0,
     .flags = 0,
     .unit = nullptr},
    {},
};

#undef TC_OFFSET

// Lets an option search that starts at the context reach the formatter's private options. There is
// at most one child, so a non-null prev ends the walk; a private block without a class is not
// offered, since the option system could not read it.
void* context_child_next(void* obj, void* prev) {
    TextContext* tctx = static_cast<TextContext*>(obj);
    if (!prev && tctx->formatter && tctx->formatter->priv_class && tctx->priv)
        return tctx->priv.get();
    return nullptr;
}

// Walks the option classes without needing a context. The opaque iterator holds the next registry
// index as a pointer value: null starts at 0, and after returning the class at index 3 it holds 4.
// Formatters without a class are skipped.
const AVClass* context_child_class_iterate(void** iter) {
    auto i = reinterpret_cast<uintptr_t>(*iter);
    for (; i < std::size(registry); i++) {
        if (registry[i]->priv_class) {
            *iter = reinterpret_cast<void*>(i + 1);
            return registry[i]->priv_class;
        }
    }
    *iter = reinterpret_cast<void*>(i);
    return nullptr;
}

// The formatter is null early in text_context_open() and after a failed init, and logging may
// still ask for a name then.
const char* context_item_name(void* obj) {
    const TextContext* tctx = static_cast<const TextContext*>(obj);
    return tctx->formatter ? tctx->formatter->name : "unknown";
}

const AVClass context_class = {
    .class_name = "AVTextContext",
    .item_name = context_item_name,
    .option = context_options,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_NA,
    .get_category = nullptr,
    .query_ranges = nullptr,
    .child_next = context_child_next,
    .child_class_iterate = context_child_class_iterate,
};

// The bytes as "0X" and two upper-case hexadecimal digits each.
std::string bytes_text(const uint8_t* p, size_t n) {
    // The bytes FF C3 give "0XFFC3"; no bytes give just "0X".
    std::string s = "0X";
    char hex[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(hex, sizeof(hex), "%02X", p[i]);
        s += hex;
    }
    return s;
}

// Parses pairs such as "sv=fail:svr=?" and sets them one by one. It stops at the first failure and
// leaves the earlier options set, so the context must not be used after an error.
int apply_options(TextContext* tctx, const char* options) {
    AVDictionary* raw = nullptr;
    int ret = av_dict_parse_string(&raw, options, "=", ":", 0);
    // Ownership is taken before ret is checked because a failed parse can leave entries in the
    // dictionary.
    cv::DictPtr opts(raw);
    if (ret < 0) {
        av_log(tctx, AV_LOG_ERROR, "Failed to parse option string '%s' provided to textformat context\n", options);
        return ret;
    }
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, which turns the lookup into an
    // iteration from the previous entry e.
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(opts.get(), "", e, AV_DICT_IGNORE_SUFFIX));) {
        // The search looks at child objects first, so a formatter's private option wins over a
        // context option of the same name.
        ret = av_opt_set(tctx, e->key, e->value, AV_OPT_SEARCH_CHILDREN);
        if (ret < 0) {
            av_log(tctx, AV_LOG_ERROR, "Failed to set option '%s' with value '%s' provided to textformat context\n",
                   e->key, e->value);
            return ret;
        }
    }
    return 0;
}

int open_hash(TextContext* tctx, const char* hash_name) {
    AVHashContext* h = nullptr;
    const int ret = av_hash_alloc(&h, hash_name);
    if (ret < 0) {
        // Only an unknown name gets the list of valid ones; other failures, such as lack of
        // memory, are just passed on.
        if (ret == AVERROR(EINVAL)) {
            std::string names;
            for (int i = 0; const char* n = av_hash_names(i); i++) {
                names += ' ';
                names += n;
            }
            av_log(tctx, AV_LOG_ERROR, "Unknown hash algorithm '%s'\nKnown algorithms:%s\n", hash_name, names.c_str());
        }
        return ret;
    }
    tctx->hash.reset(h);
    return 0;
}

// Decodes the replacement with the same flags that text_validate_string() applies to values,
// because a malformed replacement would put invalid text into the very strings being repaired. A
// null or empty replacement passes.
int check_replacement(TextContext* tctx) {
    const char* r = tctx->string_validation_replacement ? tctx->string_validation_replacement : "";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    const uint8_t* end = p + std::strlen(r);
    while (p < end) {
        const uint8_t* p0 = p;
        int32_t code;
        const int ret = av_utf8_decode(&code, &p, end, tctx->utf8_decode_flags);
        if (ret < 0) {
            // The decoder moves p past the bytes it read even when it fails, so p0 to p is exactly
            // the rejected sequence.
            const std::string bad = bytes_text(p0, static_cast<size_t>(p - p0));
            av_log(tctx, AV_LOG_ERROR, "Invalid UTF8 sequence %s found in string validation replace '%s'\n",
                   bad.c_str(), r);
            return ret;
        }
    }
    return 0;
}

}  // namespace

// Builds the context in a fixed order: defaults, private block, caller settings, options, hash,
// replacement check, then the formatter's init. The output pointer stays null unless all of them
// succeed. The context keeps the formatter and writer pointers as given, so both must outlive it.
int text_context_open(TextContext** ptctx, const TextFormatter* formatter, TextWriterContext* writer,
                      const char* options, const TextSection* sections, int nb_sections, TextKeyFilter key_filter,
                      int optional_mode, int print_units, int scale_prefix, int binary_byte_prefix, int time_as_hms,
                      int dump_style, const char* hash_name) {
    *ptctx = nullptr;
    TextContextPtr tctx(new (std::nothrow) TextContext());
    if (!tctx)
        return AVERROR(ENOMEM);
    // The option system finds the option table through this member, so it must be set before the
    // defaults are applied.
    tctx->av_class = &context_class;
    av_opt_set_defaults(tctx.get());
    tctx->formatter = formatter;
    tctx->writer = writer;

    if (formatter->priv_size) {
        // Zeroed memory gives private fields without an option default a known start, and leaves
        // the class pointer null for formatters that have no class.
        tctx->priv.reset(av_mallocz(formatter->priv_size));
        if (!tctx->priv)
            return AVERROR(ENOMEM);
        if (formatter->priv_class) {
            *static_cast<const AVClass**>(tctx->priv.get()) = formatter->priv_class;
            // Must come before apply_options(), or the defaults would overwrite what the user
            // chose.
            av_opt_set_defaults(tctx->priv.get());
        }
    }

    tctx->key_filter = key_filter;
    tctx->optional_mode = optional_mode;
    tctx->print_units = print_units;
    tctx->scale_prefix = scale_prefix;
    tctx->binary_byte_prefix = binary_byte_prefix;
    tctx->time_as_hms = time_as_hms;
    tctx->dump_style = dump_style;

    if (nb_sections > TEXT_MAX_SECTIONS) {
        av_log(tctx.get(), AV_LOG_ERROR,
               "The number of section definitions (%d) is larger than the maximum allowed (%d)\n", nb_sections,
               TEXT_MAX_SECTIONS);
        return AVERROR(EINVAL);
    }
    // The span refers to the caller's array and does not copy it, so the section definitions must
    // live as long as the context. A zero or negative count gives an empty span, which makes every
    // section id invalid.
    tctx->sections = std::span<const TextSection>(sections, nb_sections > 0 ? static_cast<size_t>(nb_sections) : 0);
    // -1 means that no section is open; the first header raises it to 0.
    tctx->level = -1;

    int ret;
    if (options && (ret = apply_options(tctx.get(), options)) < 0)
        return ret;
    if (hash_name && (ret = open_hash(tctx.get(), hash_name)) < 0)
        return ret;
    // Has to follow the options, since they may have changed the replacement.
    if ((ret = check_replacement(tctx.get())) < 0)
        return ret;
    // Runs last so that the formatter sees its final options, the sections and the hash.
    if (formatter->init && (ret = formatter->init(tctx.get())) < 0) {
        // The formatter did not start: its uninit must not run on a half state.
        tctx->formatter = nullptr;
        return ret;
    }
    *ptctx = tctx.release();
    return 0;
}

// Releases everything even when the formatter's uninit fails, and returns that failure afterwards.
// The caller's pointer is cleared first, so a second call returns AVERROR(EINVAL) rather than
// freeing twice.
int text_context_close(TextContext** ptctx) {
    if (!ptctx || !*ptctx)
        return AVERROR(EINVAL);
    std::unique_ptr<TextContext> tctx(*ptctx);
    *ptctx = nullptr;
    int ret = 0;
    // Runs while the state, private data and writer pointer are still in place, as the formatter
    // may need them to finish its output.
    if (tctx->formatter && tctx->formatter->uninit)
        ret = tctx->formatter->uninit(tctx.get());
    tctx->state.reset();
    tctx->priv.reset();
    // Frees the option strings held by the context itself, such as the replacement. It needs the
    // class pointer, so it must come before the unique_ptr deletes the object on return.
    av_opt_free(tctx.get());
    return ret;
}

// ---------------------------------------------------------------------------
// Sections

void text_section_header(TextContext* tctx, const TextSectionData* data, int section_id) {
    if (section_id < 0 || static_cast<size_t>(section_id) >= tctx->sections.size()) {
        av_log(tctx, AV_LOG_ERROR, "Invalid section_id for section_header: %d\n", section_id);
        return;
    }
    // The level, counters and section pointer are all set before the formatter is called, so its
    // callback already sees the new section as the current one. Nesting deeper than
    // TEXT_MAX_LEVELS aborts.
    tctx->level++;
    av_assert0(tctx->level < TEXT_MAX_LEVELS);
    tctx->items_at_level[tctx->level] = 0;
    std::memset(tctx->kinds_at_level[tctx->level], 0, sizeof(tctx->kinds_at_level[tctx->level]));
    tctx->section[tctx->level] = &tctx->sections[static_cast<size_t>(section_id)];
    if (tctx->formatter->print_section_header)
        tctx->formatter->print_section_header(tctx, data);
}

void text_section_footer(TextContext* tctx) {
    if (tctx->level < 0 || tctx->level >= TEXT_MAX_LEVELS) {
        av_log(tctx, AV_LOG_ERROR, "Invalid level for section_footer: %d\n", tctx->level);
        return;
    }
    const TextSection* s = tctx->section[tctx->level];
    if (!s) {
        av_log(tctx, AV_LOG_ERROR, "Invalid section access at level %d\n", tctx->level);
        return;
    }
    // A child section counts as an item of its parent when it closes, not when it opens. In a
    // parent with no values of its own, the header of the third child thus sees 2 at the parent's
    // level. The top level has no parent to update.
    if (tctx->level > 0) {
        tctx->items_at_level[tctx->level - 1]++;
        tctx->kinds_at_level[tctx->level - 1][s->id]++;
    }
    if (tctx->formatter->print_section_footer)
        tctx->formatter->print_section_footer(tctx);
    // Cleared only after the footer callback, which still needs the current section. The null
    // entry lets later calls detect a level that has no section.
    tctx->section[tctx->level] = nullptr;
    tctx->level--;
}

// ---------------------------------------------------------------------------
// Values

namespace {

bool value_wanted(TextContext* tctx, const char* key, int flags) {
    if (tctx->optional_mode == 0)
        return false;
    // In mode -1 the formatter decides: optional values are dropped unless it carries
    // FMT_OPTIONAL_FIELDS. Values not marked optional go on to the key filter.
    if (tctx->optional_mode == -1 && (flags & TEXT_PRINT_OPTIONAL) && !(tctx->formatter->flags & FMT_OPTIONAL_FIELDS))
        return false;
    if (tctx->key_filter && !tctx->key_filter(tctx, key))
        return false;
    return true;
}

// Printing a value with no section open (level -1) aborts, while an empty slot at a valid level is
// only logged and the value skipped.
bool section_known(TextContext* tctx) {
    av_assert0(tctx->level >= 0 && tctx->level < TEXT_MAX_LEVELS);
    if (!tctx->section[tctx->level]) {
        av_log(tctx, AV_LOG_ERROR, "Invalid section access at level %d\n", tctx->level);
        return false;
    }
    return true;
}

}  // namespace

int text_print_integer(TextContext* tctx, const char* key, int64_t value, int flags) {
    av_assert0(key);
    // An unwanted value returns 0 like a printed one but leaves the item counter alone. The filter
    // comes first, so a dropped value never reaches the level assertion.
    if (!value_wanted(tctx, key, flags) || !section_known(tctx))
        return 0;
    tctx->formatter->print_integer(tctx, key, value);
    // Counted after printing, so the formatter sees 0 for the first item of a section and can tell
    // it from later ones.
    tctx->items_at_level[tctx->level]++;
    return 0;
}

// Rebuilds src sequence by sequence. With the bytes 61 FF 62 and the replacement "?", replace mode
// gives "a?b", ignore mode copies all three bytes, and fail mode returns AVERROR_INVALIDDATA with
// only "a" in out.
int text_validate_string(TextContext* tctx, std::string* out, const char* src) {
    // src must not point into out, because out is emptied before src is read.
    out->clear();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(src);
    const uint8_t* end = p + std::strlen(src);
    int invalid_count = 0;
    while (p < end) {
        const uint8_t* p0 = p;
        int32_t code;
        const bool invalid = av_utf8_decode(&code, &p, end, tctx->utf8_decode_flags) < 0;
        if (invalid) {
            const std::string bad = bytes_text(p0, static_cast<size_t>(p - p0));
            av_log(tctx, AV_LOG_DEBUG, "Invalid UTF-8 sequence '%s' found in string '%s'\n", bad.c_str(), src);
            invalid_count++;
            if (tctx->string_validation == STRING_VALIDATION_FAIL) {
                av_log(tctx, AV_LOG_ERROR, "Invalid UTF-8 sequence found in string '%s'\n", src);
                return AVERROR_INVALIDDATA;
            }
            if (tctx->string_validation == STRING_VALIDATION_REPLACE)
                out->append(tctx->string_validation_replacement ? tctx->string_validation_replacement : "");
        }
        if (!invalid || tctx->string_validation == STRING_VALIDATION_IGNORE)
            out->append(reinterpret_cast<const char*>(p0), static_cast<size_t>(p - p0));
    }
    if (invalid_count && tctx->string_validation == STRING_VALIDATION_REPLACE)
        av_log(tctx, AV_LOG_WARNING, "%d invalid UTF-8 sequence(s) found in string '%s', replaced with '%s'\n",
               invalid_count, src, tctx->string_validation_replacement);
    return 0;
}

// Validation applies only with TEXT_PRINT_VALIDATE, and then to the key as well as the value. If
// either is rejected, the formatter is not called and the error is returned.
int text_print_string(TextContext* tctx, const char* key, const char* value, int flags) {
    av_assert0(key && value);
    if (!value_wanted(tctx, key, flags) || !section_known(tctx))
        return 0;
    int ret = 0;
    if (flags & TEXT_PRINT_VALIDATE) {
        std::string k, v;
        ret = text_validate_string(tctx, &k, key);
        if (ret >= 0)
            ret = text_validate_string(tctx, &v, value);
        if (ret >= 0) {
            tctx->formatter->print_string(tctx, k.c_str(), v.c_str());
        } else {
            const char* section_name = tctx->section[tctx->level]->alt_name;
            av_log(tctx, AV_LOG_ERROR, "Invalid key=value string combination %s=%s in section %s\n", key, value,
                   section_name ? section_name : tctx->section[tctx->level]->name);
        }
    } else {
        tctx->formatter->print_string(tctx, key, value);
    }
    tctx->items_at_level[tctx->level]++;
    return ret;
}

namespace {

struct Prefix {
    double bin_val;
    double dec_val;
    const char* bin_str;
    const char* dec_str;
};

// Row i holds 1024^i and 1000^i. value_text() computes the row number from a logarithm, so the
// rows must stay in order without gaps; row 0 leaves a value unchanged.
constexpr Prefix prefixes[] = {
    {1.0, 1.0, "", ""},
    {1.024e3, 1e3, "Ki", "K"},
    {1.048576e6, 1e6, "Mi", "M"},
    {1.073741824e9, 1e9, "Gi", "G"},
    {1.099511627776e12, 1e12, "Ti", "T"},
    {1.125899906842624e15, 1e15, "Pi", "P"},
};

// The text of a unit value (at most 127 bytes).
std::string value_text(const TextContext* tctx, double vald, int64_t vali, TextValueFormat format, const char* unit) {
    char buf[128];
    // The order of the enum matters: formats below the DOUBLE marker take their number from vali,
    // the others from vald.
    const bool is_int = format < AV_TEXTFORMAT_VALUE_FMT_DOUBLE;
    // Clock form ignores units and prefixes. For 3725.5, s is 3725, which gives 1 hour, 62 % 60 =
    // 2 minutes and 3725.5 - 60 * 62 = 5.5 seconds: "1:02:05.500000".
    if (format == TEXT_VALUE_FMT_SECONDS && tctx->time_as_hms) {
        const int64_t s = static_cast<int64_t>(vald);
        const int hours = static_cast<int>(s / 3600);
        const int minutes = static_cast<int>((s / 60) % 60);
        const double secs = vald - 60.0 * static_cast<double>(s / 60);
        std::snprintf(buf, sizeof(buf), "%d:%02d:%09.6f", hours, minutes, secs);
        return buf;
    }
    // The value is taken as an amplitude ratio: 0.5 gives about -6.0, and 0 gives minus infinity.
    if (format == TEXT_VALUE_FMT_DECIBEL)
        vald = 20 * std::log10(vald);
    else if (is_int)
        vald = static_cast<double>(vali);

    const char* prefix = "";
    bool scaled = false;
    // Values up to 1 have no larger prefix to move to and stay as they are, which also keeps zero
    // and negative numbers away from the logarithm.
    if (tctx->scale_prefix && vald > 1) {
        long long index;
        if (format == TEXT_VALUE_FMT_BYTES && tctx->binary_byte_prefix) {
            // Each binary step is 10 powers of two: 1536 has a log2 of about 10.58, so index is 1
            // and the result 1.5 "Ki". Values beyond the table stay in its last row.
            index = static_cast<long long>(std::log2(vald) / 10);
            index = av_clip64(index, 0, std::size(prefixes) - 1);
            vald /= prefixes[index].bin_val;
            prefix = prefixes[index].bin_str;
        } else {
            // Each decimal step is 3 powers of ten: 44100 has a log10 of about 4.64, so index is 1
            // and the result 44.1 "K".
            index = static_cast<long long>(std::log10(vald) / 3);
            index = av_clip64(index, 0, std::size(prefixes) - 1);
            vald /= prefixes[index].dec_val;
            prefix = prefixes[index].dec_str;
        }
        scaled = true;
        // Keeps the integer in step with the scaled value, so 2000 prints as "2" with "K". If
        // scaling leaves a fraction, the integer branch below is passed over and 44100 prints as
        // "44.100000".
        vali = static_cast<int64_t>(vald);
    }

    if (format == TEXT_VALUE_FMT_DECIBEL)
        std::snprintf(buf, sizeof(buf), "%.1f", vald);
    else if (is_int && !(scaled && vald != static_cast<double>(static_cast<long long>(vald))))
        std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(vali));
    else
        std::snprintf(buf, sizeof(buf), "%f", vald);

    const bool show_unit = tctx->print_units && unit && unit[0];
    std::string text = buf;
    // One space separates the number from whatever follows, and prefix and unit are joined: "2
    // KHz", or "2 K" when units are off.
    if (prefix[0] || show_unit)
        text += ' ';
    text += prefix;
    if (tctx->print_units && unit)
        text += unit;
    if (text.size() > sizeof(buf) - 1)
        text.resize(sizeof(buf) - 1);
    return text;
}

}  // namespace

void text_print_unit_int(TextContext* tctx, const char* key, int64_t value, const char* unit) {
    const std::string t = value_text(tctx, 0, value, TEXT_VALUE_FMT_INT, unit);
    (void)text_print_string(tctx, key, t.c_str(), 0);
}

void text_print_unit_double(TextContext* tctx, const char* key, double value, TextValueFormat format,
                            const char* unit) {
    std::string t;
    // Integer formats drop the fraction toward zero, so 7.9 is passed on as 7.
    if (format < AV_TEXTFORMAT_VALUE_FMT_DOUBLE)
        t = value_text(tctx, 0, static_cast<int64_t>(value), format, unit);
    else
        t = value_text(tctx, value, 0, format, unit);
    (void)text_print_string(tctx, key, t.c_str(), 0);
}

void text_print_rational(TextContext* tctx, const char* key, AVRational q, char sep) {
    char buf[64];
    // The fraction is printed as given, without reduction: 2 and 4 with '/' give "2/4".
    std::snprintf(buf, sizeof(buf), "%d%c%d", q.num, sep, q.den);
    (void)text_print_string(tctx, key, buf, 0);
}

// A timestamp is unset when it is AV_NOPTS_VALUE, a duration when it is 0; a timestamp of 0 is a
// real time. "N/A" is marked optional so that value_wanted() can drop it.
void text_print_time(TextContext* tctx, const char* key, int64_t ts, const AVRational* time_base, int is_duration) {
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0)) {
        (void)text_print_string(tctx, key, "N/A", TEXT_PRINT_OPTIONAL);
        return;
    }
    // A ts of 135000 in a time base of 1/90000 gives 1.5 seconds.
    const double d = static_cast<double>(ts) * av_q2d(*time_base);
    text_print_unit_double(tctx, key, d, TEXT_VALUE_FMT_SECONDS, "s");
}

// Uses the same test for unset values as text_print_time(), but prints the raw count in time base
// units.
void text_print_ts(TextContext* tctx, const char* key, int64_t ts, int is_duration) {
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0)) {
        (void)text_print_string(tctx, key, "N/A", TEXT_PRINT_OPTIONAL);
        return;
    }
    (void)text_print_integer(tctx, key, ts, 0);
}

void text_print_data(TextContext* tctx, const char* key, const uint8_t* data, int size) {
    // The newline puts the first row of the dump on a line of its own. With a size of 0 it is the
    // whole value.
    std::string out = "\n";
    char tmp[16];
    if (tctx->dump_style == 1) {
        // 60 bytes become 80 characters plus the terminator. As 60 is a multiple of 3, only the
        // last line can carry padding.
        char b64[AV_BASE64_SIZE(60)];
        while (size > 0) {
            const int l = FFMIN(size, 60);
            av_base64_encode(b64, sizeof(b64), data, l);
            out += b64;
            out += '\n';
            data += l;
            size -= l;
        }
    } else {
        unsigned offset = 0;
        while (size > 0) {
            std::snprintf(tmp, sizeof(tmp), "%08x: ", offset);
            out += tmp;
            const int l = FFMIN(size, 16);
            int i;
            for (i = 0; i < l; i++) {
                std::snprintf(tmp, sizeof(tmp), "%02x", data[i]);
                out += tmp;
                if (i & 1)
                    out += ' ';
            }
            // Fills the hex part to 41 columns so that the text column lines up. A full row uses
            // 32 digits and 8 spaces and gets 1 more; a row of 3 bytes uses 6 digits and 1 space
            // and gets 34.
            out.append(static_cast<size_t>(41 - 2 * i - i / 2), ' ');
            for (i = 0; i < l; i++) out += (data[i] >= 32 && data[i] <= 126) ? static_cast<char>(data[i]) : '.';
            out += '\n';
            offset += static_cast<unsigned>(l);
            data += l;
            size -= l;
        }
    }
    (void)text_print_string(tctx, key, out.c_str(), 0);
}

// Prints nothing when the context was opened without a hash name.
void text_print_data_hash(TextContext* tctx, const char* key, const uint8_t* data, int size) {
    if (!tctx->hash)
        return;
    // Two hex digits per digest byte, with 64 bytes left for the algorithm name, the colon and the
    // terminator.
    char buf[AV_HASH_MAX_SIZE * 2 + 64];
    // The one hash context is reused for every value, so it must be reset before each.
    av_hash_init(tctx->hash.get());
    av_hash_update(tctx->hash.get(), data, static_cast<size_t>(size));
    const int len = std::snprintf(buf, sizeof(buf), "%s:", av_hash_get_name(tctx->hash.get()));
    // Writes over the terminator after the colon, which gives one string of the form
    // "name:digest".
    av_hash_final_hex(tctx->hash.get(), reinterpret_cast<uint8_t*>(buf) + len, static_cast<int>(sizeof(buf)) - len);
    (void)text_print_string(tctx, key, buf, 0);
}

// ---------------------------------------------------------------------------
// Writing

void writer_w8(TextContext* tctx, int b) { tctx->writer->writer->writer_w8(tctx->writer, b); }

void writer_put_str(TextContext* tctx, const char* str) { tctx->writer->writer->writer_put_str(tctx->writer, str); }

void writer_printf(TextContext* tctx, const char* fmt, ...) {
    va_list vl;
    va_start(vl, fmt);
    // The callee consumes vl, so it can't be read again here; only va_end() may follow.
    tctx->writer->writer->writer_vprintf(tctx->writer, fmt, vl);
    va_end(vl);
}
