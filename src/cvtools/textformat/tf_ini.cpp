// The "ini" formatter: a "[section.path]" heading per plain section and
// key=value lines with INI escapes.
#include <cstddef>
#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Option-backed settings of the "ini" formatter, with the AVClass pointer first as AVOption
// requires.
struct IniPriv {
    const AVClass* av_class;
    int hierarchical;
};

#define OFF(x) offsetof(IniPriv, x)
constexpr AVOption ini_options[] = {
    hierarchical_option("hierarchical", OFF(hierarchical)),
    hierarchical_option("h", OFF(hierarchical)),
    {},
};
#undef OFF

const AVClass ini_class = text_option_class("ini", ini_options);

// Appends s to out, escaping the characters that have a meaning in the output: "a=b" becomes
// "a\=b". What out already holds is kept.
void ini_escape(std::string* out, const char* s) {
    char hex[8];
    for (; *s; s++) {
        // Unsigned, so that bytes from 0x80 up aren't taken for control characters below 32 and
        // pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
        case '\b': *out += "\\b"; break;
        case '\t': *out += "\\t"; break;
        case '\n': *out += "\\n"; break;
        case '\f': *out += "\\f"; break;
        case '\r': *out += "\\r"; break;
        case '#':
        case ':':
        case '=':
        case '\\':
            *out += '\\';
            *out += *s;
            break;
        default:
            if (c < 32) {
                // Byte 0x01 becomes \x0001: six characters and the terminator, which fit in hex.
                std::snprintf(hex, sizeof(hex), "\\x00%02x", c);
                *out += hex;
            } else {
                *out += *s;
            }
        }
    }
}

// Extends the parent's path and prints it as a heading for plain sections. Array "packets" holding
// "packet" number 2 gives "[packets.packet.2]", or "[packet.2]" with hierarchical off.
void ini_header(TextContext* tctx, const TextSectionData*) {
    const IniPriv* p = formatter_priv<IniPriv>(tctx);
    const int level = tctx->level;
    std::string& prefix = tctx->level_prefix[level];
    prefix.clear();
    // The root leaves its prefix empty, so paths begin with the names at level 1.
    if (level == 0) {
        writer_put_str(tctx, "# vistel output\n\n");
        return;
    }
    const TextSection* s = tctx->section[level];
    const TextSection* parent = tctx->section[level - 1];
    // A blank line sets this section off from what the parent already holds; the first item gets
    // none.
    if (tctx->items_at_level[level - 1])
        writer_w8(tctx, '\n');
    prefix = tctx->level_prefix[level - 1];
    if (p->hierarchical || is_plain(s)) {
        // The dot goes before a part rather than after it, so the path never ends in one and can
        // serve as the heading unchanged.
        if (!prefix.empty())
            prefix += '.';
        prefix += s->name;
        if (parent->flags & SECTION_ARRAY) {
            prefix += '.';
            prefix += std::to_string(element_number(tctx));
        }
    }
    // Wrappers and arrays only pass their path on to the sections inside them.
    if (is_plain(s))
        writer_printf(tctx, "[%s]\n", prefix.c_str());
}

// The key stands alone because the heading above already carries the path.
void ini_integer(TextContext* tctx, const char* key, int64_t value) {
    writer_printf(tctx, "%s=%lld\n", key, static_cast<long long>(value));
}

void ini_string(TextContext* tctx, const char* key, const char* value) {
    std::string out;
    // Key and value are escaped separately, which leaves the '=' added between them as the only
    // bare one on the line.
    ini_escape(&out, key);
    out += '=';
    ini_escape(&out, value);
    out += '\n';
    writer_put_str(tctx, out.c_str());
}

}  // namespace

const TextFormatter ini_formatter = {
    .priv_class = &ini_class,
    .priv_size = sizeof(IniPriv),
    .name = "ini",
    .init = nullptr,
    .uninit = nullptr,
    .print_section_header = ini_header,
    .print_section_footer = nullptr,
    .print_integer = ini_integer,
    .print_string = ini_string,
    .flags = FMT_OPTIONAL_FIELDS | FMT_RESERVED_2,
};
