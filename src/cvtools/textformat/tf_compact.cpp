// The "compact" and "csv" formatters: one line per section, values joined by
// a one-character separator. Sections inside a plain section (or typed array
// elements) add their values to the line of the section that owns them, with
// a key prefix; a section's line is written before the lines of the sections
// nested in it.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Collects output in memory, one LevelLine per nesting level, so that a section's line can keep
// growing while sections nested in it open and close. The header callback decides which level owns
// the coming values, the value callbacks append escaped text to that owner's line, and the footer
// passes the finished line to the enclosing owner or, if there is none, to the writer.
// compact_init has to run first, since the other callbacks take their CompactState from the
// context. Both formatters share these functions and differ in name and option defaults.
struct CompactPriv {
    const AVClass* av_class;
    char* item_sep_str;
    int nokey;
    char* escape_mode_str;
    int print_section;
};

enum class Escape { none, c, csv };

struct LevelLine {
    // Equal to the section's own level if it has a line of its own, a lower level if its values
    // join an outer line, and -1 if no line is open, when values go straight to the writer.
    int owner = -1;      // the level whose line receives this section's values
    unsigned count = 0;  // values on the line
    std::string line;
    std::string nested;  // finished lines of nested sections
};

struct CompactState : TextFormatterState {
    char sep = '|';
    Escape escape = Escape::c;
    LevelLine levels[TEXT_MAX_LEVELS];
    std::string scratch;
};

#define OFF(x) offsetof(CompactPriv, x)
// Each option has a long and a short name for the same field. Both entries need the same default,
// because defaults are applied in table order and the later entry wins.
#define COMPACT_OPTIONS(sep, nokey_default, escape)                                                                      \
    {                                                                                                                    \
        {"item_sep", "set item separator", OFF(item_sep_str), AV_OPT_TYPE_STRING, {.str = sep}, 0, 0, 0, nullptr},       \
            {"s", "set item separator", OFF(item_sep_str), AV_OPT_TYPE_STRING, {.str = sep}, 0, 0, 0, nullptr},          \
            {"nokey", "force no key printing", OFF(nokey), AV_OPT_TYPE_BOOL, {.i64 = nokey_default}, 0, 1, 0, nullptr},  \
            {"nk", "force no key printing", OFF(nokey), AV_OPT_TYPE_BOOL, {.i64 = nokey_default}, 0, 1, 0, nullptr},     \
            {"escape", "set escape mode", OFF(escape_mode_str), AV_OPT_TYPE_STRING, {.str = escape}, 0, 0, 0, nullptr},  \
            {"e", "set escape mode", OFF(escape_mode_str), AV_OPT_TYPE_STRING, {.str = escape}, 0, 0, 0, nullptr},       \
            {"print_section", "print section name", OFF(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr}, \
            {"p", "print section name", OFF(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr}, {},         \
    }
constexpr AVOption compact_options[] = COMPACT_OPTIONS("|", 0, "c");
constexpr AVOption csv_options[] = COMPACT_OPTIONS(",", 1, "csv");
#undef COMPACT_OPTIONS
#undef OFF

const AVClass compact_class = text_option_class("compact", compact_options);
const AVClass csv_class = text_option_class("csv", csv_options);

CompactState* state_of(TextContext* tctx) { return static_cast<CompactState*>(tctx->state.get()); }

int compact_init(TextContext* tctx) {
    const CompactPriv* p = formatter_priv<CompactPriv>(tctx);
    auto st = std::make_unique<CompactState>();
    // The length is in bytes, so a single character that takes two bytes in UTF-8 is refused as
    // well; the escape functions compare one char at a time.
    if (std::strlen(p->item_sep_str) != 1) {
        av_log(tctx, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n",
               p->item_sep_str);
        return AVERROR(EINVAL);
    }
    st->sep = p->item_sep_str[0];
    if (!std::strcmp(p->escape_mode_str, "none")) {
        st->escape = Escape::none;
    } else if (!std::strcmp(p->escape_mode_str, "c")) {
        st->escape = Escape::c;
    } else if (!std::strcmp(p->escape_mode_str, "csv")) {
        st->escape = Escape::csv;
    } else {
        av_log(tctx, AV_LOG_ERROR, "Unknown escape mode '%s'\n", p->escape_mode_str);
        return AVERROR(EINVAL);
    }
    tctx->state = std::move(st);
    return 0;
}

void c_escape(std::string* out, const char* s, char sep) {
    for (; *s; s++) {
        switch (*s) {
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\\': *out += "\\\\"; break;
        // With separator '|', a|b becomes a\|b. Because the test sits in the default branch, a
        // separator that is also one of the cases above is escaped once, not twice.
        default:
            if (*s == sep)
                *out += '\\';
            *out += *s;
        }
    }
}

void csv_escape(std::string* out, const char* s, char sep) {
    // With separator ',' the text a,"b" becomes "a,""b""". A quote in the text forces quoting, so
    // doubled quotes occur only inside a quoted value. The separator is never NUL, which strchr
    // would find at the end of every string.
    const bool quote = std::strchr(s, sep) || std::strpbrk(s, "\"\n\r");
    if (quote)
        *out += '"';
    for (; *s; s++) {
        if (*s == '"')
            *out += '"';
        *out += *s;
    }
    if (quote)
        *out += '"';
}

void compact_header(TextContext* tctx, const TextSectionData* data) {
    CompactState* st = state_of(tctx);
    const CompactPriv* p = formatter_priv<CompactPriv>(tctx);
    const int level = tctx->level;
    const TextSection* s = tctx->section[level];
    const TextSection* parent = parent_section(tctx);
    std::string& prefix = tctx->level_prefix[level];
    LevelLine& ll = st->levels[level];

    prefix.clear();
    // Inherited first, so that merged sections, wrappers and arrays, which return early below,
    // still lead to the enclosing line.
    ll.owner = level > 0 ? st->levels[level - 1].owner : -1;
    // These sections get no line of their own. An untyped section named tags holding the key title
    // yields tags:title=..., and prefixes add up over several merged levels. For a typed one, the
    // name side_data with type "Display Matrix" gives side_data/display_matrix: as prefix.
    if (parent && ((s->flags & SECTION_HAS_TYPE) || (!(s->flags & SECTION_ARRAY) && is_plain(parent)))) {
        prefix = tctx->level_prefix[level - 1];
        prefix += s->item_name ? s->item_name : s->name;
        if (s->flags & SECTION_HAS_TYPE) {
            prefix += '/';
            const char* type = s->type_of ? s->type_of(data) : "";
            for (const char* c = type ? type : ""; *c; c++) {
                const unsigned char u = static_cast<unsigned char>(*c);
                // The cast to unsigned char keeps the ctype calls defined for negative chars, and
                // the limit of 128 turns non-ASCII bytes into '_' whatever the locale.
                prefix += std::isalnum(u) && u < 128 ? static_cast<char>(std::tolower(u)) : '_';
            }
        }
        prefix += ':';
        return;
    }
    if (s->flags & (SECTION_WRAPPER | SECTION_ARRAY))
        return;
    ll.owner = level;
    ll.count = 0;
    ll.line.clear();
    ll.nested.clear();
    if (p->print_section)
        ll.line = s->name;
}

void compact_footer(TextContext* tctx) {
    CompactState* st = state_of(tctx);
    const int level = tctx->level;
    LevelLine& ll = st->levels[level];
    // Merged sections have already put their values on the owner's line, and wrappers and arrays
    // have no line to finish.
    if (ll.owner != level)
        return;
    ll.line += '\n';
    // Nested sections ended earlier, but their lines were held back until now because this line
    // could still receive values after them.
    ll.line += ll.nested;
    // The owner can lie further out than the direct parent: for an element at level 3 in an array
    // at level 2 whose owner is 1, the line goes to the nested text of level 1.
    const int parent_owner = level > 0 ? st->levels[level - 1].owner : -1;
    if (parent_owner >= 0)
        st->levels[parent_owner].nested += ll.line;
    else
        writer_put_str(tctx, ll.line.c_str());
    ll.line.clear();
    ll.nested.clear();
}

// Appends "[sep][prefix key=]" and the value text to the owning line.
void compact_value(TextContext* tctx, const char* key, const std::string& value) {
    CompactState* st = state_of(tctx);
    const CompactPriv* p = formatter_priv<CompactPriv>(tctx);
    const int owner = st->levels[tctx->level].owner;
    std::string& out = st->scratch;
    out.clear();
    // A printed section name already starts the line, so even the first value needs a separator:
    // frame|pts=0, but pts=0 with print_section off. The count is kept by the owner, so values of
    // merged sections are separated from the outer ones too.
    const bool sep =
        owner >= 0 ? (st->levels[owner].count != 0 || p->print_section) : tctx->items_at_level[tctx->level] != 0;
    if (sep)
        out += st->sep;
    // Without keys the section prefix is dropped as well, and a value is known only by its
    // position on the line.
    if (!p->nokey) {
        out += tctx->level_prefix[tctx->level];
        out += key;
        out += '=';
    }
    out += value;
    if (owner >= 0) {
        st->levels[owner].line += out;
        st->levels[owner].count++;
    } else {
        writer_put_str(tctx, out.c_str());
    }
}

void compact_integer(TextContext* tctx, const char* key, int64_t value) {
    compact_value(tctx, key, std::to_string(value));
}

void compact_string(TextContext* tctx, const char* key, const char* value) {
    CompactState* st = state_of(tctx);
    std::string escaped;
    switch (st->escape) {
    case Escape::none: escaped = value; break;
    case Escape::c: c_escape(&escaped, value, st->sep); break;
    case Escape::csv: csv_escape(&escaped, value, st->sep); break;
    }
    compact_value(tctx, key, escaped);
}

}  // namespace

// No uninit is needed: the context destroys the CompactState and frees the option strings along
// with the option block.
const TextFormatter compact_formatter = {
    .priv_class = &compact_class,
    .priv_size = sizeof(CompactPriv),
    .name = "compact",
    .init = compact_init,
    .uninit = nullptr,
    .print_section_header = compact_header,
    .print_section_footer = compact_footer,
    .print_integer = compact_integer,
    .print_string = compact_string,
    .flags = FMT_OPTIONAL_FIELDS,
};

// Same callbacks with the defaults of csv_options: a section prints as its name and bare values,
// such as frame,0,1.
const TextFormatter csv_formatter = {
    .priv_class = &csv_class,
    .priv_size = sizeof(CompactPriv),
    .name = "csv",
    .init = compact_init,
    .uninit = nullptr,
    .print_section_header = compact_header,
    .print_section_footer = compact_footer,
    .print_integer = compact_integer,
    .print_string = compact_string,
    .flags = FMT_OPTIONAL_FIELDS,
};
