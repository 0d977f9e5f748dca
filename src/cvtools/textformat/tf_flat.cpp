// The "flat" formatter: one "path.to.key=value" line per value, the path
// made of section names and array positions, for shells to read.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Option-backed settings of the "flat" formatter; the AVClass pointer has to come first for
// AVOption to work on the struct.
struct FlatPriv {
    const AVClass* av_class;
    char* sep_str;
    int hierarchical;
};

#define OFF(x) offsetof(FlatPriv, x)
// Both separator entries write sep_str, so their defaults must agree.
constexpr AVOption flat_options[] = {
    {"sep_char", "set separator", OFF(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"s", "set separator", OFF(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    hierarchical_option("hierarchical", OFF(hierarchical)),
    hierarchical_option("h", OFF(hierarchical)),
    {},
};
#undef OFF

const AVClass flat_class = text_option_class("flat", flat_options);

// Checks the separator once, before any header uses it. The length is counted in bytes, so an
// empty string and a multi-byte UTF-8 character are both refused with EINVAL.
int flat_init(TextContext* tctx) {
    const FlatPriv* p = formatter_priv<FlatPriv>(tctx);
    if (std::strlen(p->sep_str) != 1) {
        av_log(tctx, AV_LOG_ERROR, "Item separator '%s' specified, but must contain a single character\n", p->sep_str);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Builds this level's key prefix from the parent's, so a parent's header must have run first.
// Array "packets" holding "packet" number 2 gives "packets.packet.2.", or "packet.2." with
// hierarchical off.
void flat_header(TextContext* tctx, const TextSectionData*) {
    const FlatPriv* p = formatter_priv<FlatPriv>(tctx);
    const int level = tctx->level;
    std::string& prefix = tctx->level_prefix[level];
    prefix.clear();
    // The root adds no name; its empty prefix is the start of every path.
    if (level == 0)
        return;
    const TextSection* s = tctx->section[level];
    const TextSection* parent = tctx->section[level - 1];
    prefix = tctx->level_prefix[level - 1];
    // Without hierarchical, wrappers and arrays just hand on the prefix they inherited.
    if (!p->hierarchical && (s->flags & (SECTION_WRAPPER | SECTION_ARRAY)))
        return;
    prefix += s->name;
    prefix += p->sep_str;
    if (parent->flags & SECTION_ARRAY) {
        prefix += std::to_string(element_number(tctx));
        prefix += p->sep_str;
    }
}

void flat_integer(TextContext* tctx, const char* key, int64_t value) {
    writer_printf(tctx, "%s%s=%lld\n", tctx->level_prefix[tctx->level].c_str(), key, static_cast<long long>(value));
}

void flat_string(TextContext* tctx, const char* key, const char* value) {
    std::string out = tctx->level_prefix[tctx->level];
    // Shell variable names take no punctuation, so "a-b" becomes "a_b". The test for > 0 also
    // turns bytes above 127 into '_' where char is signed, whatever the locale.
    for (const char* k = key; *k; k++) out += std::isalnum(static_cast<unsigned char>(*k)) && *k > 0 ? *k : '_';
    out += "=\"";
    for (const char* v = value; *v; v++) {
        // Inside double quotes a shell still interprets these four characters, so each gets a
        // backslash: 5$ is written as "5\$". Line breaks become two-character escapes, which keeps
        // one value on one line.
        switch (*v) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"':
        case '$':
        case '\\':
        case '`':
            out += '\\';
            out += *v;
            break;
        default: out += *v;
        }
    }
    out += "\"\n";
    writer_put_str(tctx, out.c_str());
}

}  // namespace

// No footer is needed, since each header rebuilds the prefix of its level.
const TextFormatter flat_formatter = {
    .priv_class = &flat_class,
    .priv_size = sizeof(FlatPriv),
    .name = "flat",
    .init = flat_init,
    .uninit = nullptr,
    .print_section_header = flat_header,
    .print_section_footer = nullptr,
    .print_integer = flat_integer,
    .print_string = flat_string,
    .flags = FMT_OPTIONAL_FIELDS | FMT_RESERVED_2,
};
