// The registered formatters (one source file each) and the helpers several
// of them share. Included by the registry in avtextformat.cpp and by the
// formatter sources; callers outside this folder use text_formatter_by_name.
#pragma once

#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "cvtools/textformat/avtextformat.h"

extern const TextFormatter default_formatter;
extern const TextFormatter compact_formatter;
extern const TextFormatter csv_formatter;
extern const TextFormatter flat_formatter;
extern const TextFormatter ini_formatter;
extern const TextFormatter json_formatter;
extern const TextFormatter xml_formatter;
extern const TextFormatter mermaid_formatter;
extern const TextFormatter mermaidhtml_formatter;

// The "hierarchical" switch of the flat and ini formatters (under its long and
// short name): whether a key carries the names of its enclosing sections.
constexpr AVOption hierarchical_option(const char* name, int offset) {
    return {name,       "write each key with the names of its enclosing sections",
            offset,     AV_OPT_TYPE_BOOL,
            {.i64 = 1}, 0,
            1,          0,
            nullptr};
}

// A section kind that is neither a wrapper nor an array.
inline bool is_plain(const TextSection* s) { return s && !(s->flags & (SECTION_WRAPPER | SECTION_ARRAY)); }

// "%*c" indentation: width n (at least one character, as printf writes it).
inline void write_indent(TextContext* tctx, int width) { writer_printf(tctx, "%*c", width, ' '); }

// The number an array element gets in flat and ini keys: its position among
// the parent's closed sections of its kind, or among all the parent's items.
inline unsigned element_number(const TextContext* tctx) {
    const TextSection* parent = tctx->section[tctx->level - 1];
    const TextSection* s = tctx->section[tctx->level];
    return (parent->flags & SECTION_NUMBER_BY_TYPE) ? tctx->kinds_at_level[tctx->level - 1][s->id]
                                                    : tctx->items_at_level[tctx->level - 1];
}
