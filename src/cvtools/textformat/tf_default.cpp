// The "default" formatter: "[SECTION]" ... "[/SECTION]" blocks of key=value
// lines; sections inside a plain section prefix their keys instead.
#include <cctype>
#include <cstddef>

extern "C" {
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Option-backed settings of the "default" formatter. AVOption needs the AVClass pointer to be the
// first member, and the options table writes the two ints through their offsets.
struct DefaultPriv {
    const AVClass* av_class;
    int noprint_wrappers;
    int nokey;
};

#define OFF(x) offsetof(DefaultPriv, x)
// Long and short names share one offset, so both entries of a pair must carry the same default.
// The empty entry ends the list.
constexpr AVOption default_options[] = {
    {"noprint_wrappers",
     "do not print headers and footers",
     OFF(noprint_wrappers),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     0,
     nullptr},
    {"nw", "do not print headers and footers", OFF(noprint_wrappers), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nokey", "force no key printing", OFF(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFF(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {},
};
#undef OFF

const AVClass default_class = text_option_class("default", default_options);

// Upper case, at most 31 characters.
std::string upcase(const char* s) {
    std::string out;
    // The cast to unsigned char keeps the argument in the range std::toupper accepts; a negative
    // char would be undefined behaviour.
    for (; *s && out.size() < 31; s++) out += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
    return out;
}

// Header and footer both ask this one test, so an opening line and its closing line appear or
// vanish together. A null parent counts as not plain.
bool prints_frame(TextContext* tctx) {
    const DefaultPriv* p = formatter_priv<DefaultPriv>(tctx);
    const TextSection* s = tctx->section[tctx->level];
    const TextSection* parent = parent_section(tctx);
    return !p->noprint_wrappers && !is_plain(parent) && !(s->flags & (SECTION_WRAPPER | SECTION_ARRAY));
}

void default_header(TextContext* tctx, const TextSectionData*) {
    const TextSection* s = tctx->section[tctx->level];
    const TextSection* parent = parent_section(tctx);
    std::string& prefix = tctx->level_prefix[tctx->level];
    // The string still holds the prefix of the previous section at this level. Under a parent that
    // isn't plain it stays empty, so outer prefixes don't carry on.
    prefix.clear();
    // Prefixes pile up with depth: a section with item name "tag" directly inside a framed plain
    // section gives "TAG:", and its key "lang" prints as "TAG:lang=".
    if (is_plain(parent)) {
        prefix = tctx->level_prefix[tctx->level - 1];
        prefix += upcase(s->item_name ? s->item_name : s->name);
        prefix += ':';
    }
    if (prints_frame(tctx))
        writer_printf(tctx, "[%s]\n", upcase(s->name).c_str());
}

void default_footer(TextContext* tctx) {
    if (prints_frame(tctx))
        writer_printf(tctx, "[/%s]\n", upcase(tctx->section[tctx->level]->name).c_str());
}

// With nokey set, the prefix and the "=" go along with the key, which leaves bare values.
void default_key(TextContext* tctx, const char* key) {
    if (!formatter_priv<DefaultPriv>(tctx)->nokey)
        writer_printf(tctx, "%s%s=", tctx->level_prefix[tctx->level].c_str(), key);
}

void default_integer(TextContext* tctx, const char* key, int64_t value) {
    default_key(tctx, key);
    // int64_t may be long or long long depending on the platform; the cast makes it match %lld.
    writer_printf(tctx, "%lld\n", static_cast<long long>(value));
}

void default_string(TextContext* tctx, const char* key, const char* value) {
    default_key(tctx, key);
    writer_printf(tctx, "%s\n", value);
}

}  // namespace

const TextFormatter default_formatter = {
    .priv_class = &default_class,
    .priv_size = sizeof(DefaultPriv),
    .name = "default",
    .init = nullptr,
    .uninit = nullptr,
    .print_section_header = default_header,
    .print_section_footer = default_footer,
    .print_integer = default_integer,
    .print_string = default_string,
    .flags = FMT_OPTIONAL_FIELDS,
};
