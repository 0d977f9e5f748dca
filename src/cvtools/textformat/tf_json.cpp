// The "json" formatter: objects for sections, arrays for array sections,
// indented four spaces per level (or kept on one line per section with
// compact=1).
#include <cstddef>
#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Options and running state of the "json" formatter. Header and footer calls move indent_level up
// and down in pairs. The two separator strings point at literals chosen by json_init, so nothing
// has to be freed.
struct JsonPriv {
    const AVClass* av_class;
    int indent_level;
    int compact;
    const char* item_sep;
    const char* item_start_end;
};

#define OFF(x) offsetof(JsonPriv, x)
constexpr AVOption json_options[] = {
    {"compact", "enable compact output", OFF(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"c", "enable compact output", OFF(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {},
};
#undef OFF

const AVClass json_class = text_option_class("json", json_options);

JsonPriv* priv(TextContext* tctx) { return formatter_priv<JsonPriv>(tctx); }

// Derives the separators from compact, so the options must be set before this runs. A compact
// section then reads { "a": 1, "b": 2 }, while otherwise each item has its own line.
int json_init(TextContext* tctx) {
    JsonPriv* p = priv(tctx);
    p->item_sep = p->compact ? ", " : ",\n";
    p->item_start_end = p->compact ? " " : "\n";
    return 0;
}

// Appends s to out with JSON string escapes. A null s only logs a warning and leaves out as it
// was, so json_string prints such a value as "".
void json_escape(TextContext* tctx, std::string* out, const char* s) {
    if (!s) {
        av_log(tctx, AV_LOG_WARNING, "Cannot escape NULL string, returning NULL\n");
        return;
    }
    char hex[8];
    for (; *s; s++) {
        const unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
            if (c < 32) {
                std::snprintf(hex, sizeof(hex), "\\u00%02x", c);
                *out += hex;
            } else {
                *out += *s;
            }
        }
    }
}

void indent(TextContext* tctx) { write_indent(tctx, priv(tctx)->indent_level * 4); }

// Opens a section in the form its place allows: a wrapper is a bare object, an array gets its name
// and "[", an element of an array is a nameless object, and any other section is a named object.
void json_header(TextContext* tctx, const TextSectionData*) {
    JsonPriv* p = priv(tctx);
    const TextSection* s = tctx->section[tctx->level];
    const TextSection* parent = parent_section(tctx);
    // The comma after a sibling is written here, when the next section opens, so the last one gets
    // none.
    if (tctx->level && tctx->items_at_level[tctx->level - 1])
        writer_put_str(tctx, ",\n");
    if (s->flags & SECTION_WRAPPER) {
        writer_put_str(tctx, "{\n");
        p->indent_level++;
        return;
    }
    std::string name;
    json_escape(tctx, &name, s->name);
    // Indent first, then raise the level: the opening line stands at the parent's depth and the
    // contents one step deeper.
    indent(tctx);
    p->indent_level++;
    if (s->flags & SECTION_ARRAY) {
        writer_printf(tctx, "\"%s\": [\n", name.c_str());
    } else if (!parent || (parent->flags & SECTION_ARRAY)) {
        writer_printf(tctx, "{%s", p->item_start_end);
        // Elements of such an array can be of different kinds and have no name of their own, so
        // the name goes into a "type" field.
        if (parent && (parent->flags & SECTION_NUMBER_BY_TYPE)) {
            if (!p->compact)
                indent(tctx);
            writer_printf(tctx, "\"type\": \"%s\"", name.c_str());
            // Counts the type field as an item, so whatever comes next in this object is preceded
            // by a separator.
            tctx->items_at_level[tctx->level]++;
        }
    } else {
        writer_printf(tctx, "\"%s\": {%s", name.c_str(), p->item_start_end);
    }
}

// Undoes the header's level change before indenting, which lines the closing bracket up with the
// opening line.
void json_footer(TextContext* tctx) {
    JsonPriv* p = priv(tctx);
    const TextSection* s = tctx->section[tctx->level];
    // The root's brace is written without indent(), which would put out a blank even at width 0.
    if (tctx->level == 0) {
        p->indent_level--;
        writer_put_str(tctx, "\n}\n");
    } else if (s->flags & SECTION_ARRAY) {
        writer_w8(tctx, '\n');
        p->indent_level--;
        indent(tctx);
        writer_w8(tctx, ']');
    } else {
        writer_put_str(tctx, p->item_start_end);
        p->indent_level--;
        if (!p->compact)
            indent(tctx);
        writer_w8(tctx, '}');
    }
}

void item_start(TextContext* tctx) {
    JsonPriv* p = priv(tctx);
    const TextSection* parent = parent_section(tctx);
    // No separator before the first item, except where the header has already written a "type"
    // field.
    if (tctx->items_at_level[tctx->level] || (parent && (parent->flags & SECTION_NUMBER_BY_TYPE)))
        writer_put_str(tctx, p->item_sep);
    if (!p->compact)
        indent(tctx);
}

// Numbers go out unquoted, as in "width": 1920.
void json_integer(TextContext* tctx, const char* key, int64_t value) {
    item_start(tctx);
    std::string k;
    json_escape(tctx, &k, key);
    writer_printf(tctx, "\"%s\": %lld", k.c_str(), static_cast<long long>(value));
}

void json_string(TextContext* tctx, const char* key, const char* value) {
    item_start(tctx);
    std::string k, v;
    json_escape(tctx, &k, key);
    json_escape(tctx, &v, value);
    writer_printf(tctx, "\"%s\":", k.c_str());
    writer_printf(tctx, " \"%s\"", v.c_str());
}

}  // namespace

const TextFormatter json_formatter = {
    .priv_class = &json_class,
    .priv_size = sizeof(JsonPriv),
    .name = "json",
    .init = json_init,
    .uninit = nullptr,
    .print_section_header = json_header,
    .print_section_footer = json_footer,
    .print_integer = json_integer,
    .print_string = json_string,
    .flags = FMT_RESERVED_2,
};
