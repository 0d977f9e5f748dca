// The "xml" formatter: an element per section, values as attributes, or as
// one element each in sections with variable fields.
#include <cerrno>
#include <cstddef>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Writes the section tree as nested XML elements, piece by piece, without building a document
// first. A header opens an element, values follow as attributes of its unfinished start tag or as
// child elements, and a footer closes it. The callbacks share within_tag, which says that a start
// tag still lacks its end, and indent_level, so headers and footers must come in matched pairs. An
// element's attributes must come before its child sections. xml_init settles the options first,
// because the root's header and footer both take their prefix from fully_qualified.
struct XmlPriv {
    const AVClass* av_class;
    int within_tag;
    int indent_level;
    int fully_qualified;
    int xsd_strict;
};

#define OFF(x) offsetof(XmlPriv, x)
// The long and the short name of an option store into the same field, so the one set last wins.
// The empty entry ends the list.
constexpr AVOption xml_options[] = {
    {"fully_qualified",
     "specify if the output should be fully qualified",
     OFF(fully_qualified),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     0,
     nullptr},
    {"q",
     "specify if the output should be fully qualified",
     OFF(fully_qualified),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     0,
     nullptr},
    {"xsd_strict",
     "ensure that the output is XSD compliant",
     OFF(xsd_strict),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     0,
     nullptr},
    {"x", "ensure that the output is XSD compliant", OFF(xsd_strict), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {},
};
#undef OFF

const AVClass xml_class = text_option_class("xml", xml_options);

// Begins with a space because it is printed directly after the root element's name.
constexpr const char qualified_attrs[] =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:vistel=\"urn:corvel:schema:vistel\""
    " xsi:schemaLocation=\"urn:corvel:schema:vistel vistel.xsd\"";

XmlPriv* priv(TextContext* tctx) { return formatter_priv<XmlPriv>(tctx); }

int xml_init(TextContext* tctx) {
    XmlPriv* p = priv(tctx);
    if (!p->xsd_strict)
        return 0;
    // Strict output forces the qualified form even if that option was left at 0, since prefix and
    // schema attributes depend on this field alone.
    p->fully_qualified = 1;
    // Only one setting is named per attempt: with both on, the message reports "unit", and
    // "prefix" is reported once units are off.
    const char* bad = tctx->print_units ? "unit" : tctx->scale_prefix ? "prefix" : nullptr;
    if (bad) {
        av_log(tctx, AV_LOG_ERROR,
               "XSD-compliant output selected but option '%s' was selected, XML output may be non-compliant.\n"
               "You need to disable such option with '-no%s'\n",
               bad, bad);
        return AVERROR(EINVAL);
    }
    return 0;
}

std::string xml_escape(const char* s) {
    // The entities of the library's XML escaping with double quotes escaped.
    // Line breaks and tabs become character references so that attribute
    // values keep them; other control characters cannot appear in XML 1.0
    // at all (not even as references) and become U+FFFD.
    std::string out;
    for (; *s; s++) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            // The cast matters where char is signed: UTF-8 bytes such as 0xC3 would be negative
            // there, compare below 32 and be replaced.
            if (static_cast<unsigned char>(*s) < 32)
                out += "\xEF\xBF\xBD";
            else
                out += *s;
        }
    }
    return out;
}

void indent(TextContext* tctx) { write_indent(tctx, priv(tctx)->indent_level * 4); }

const char* root_prefix(TextContext* tctx) { return priv(tctx)->fully_qualified ? "vistel:" : ""; }

void xml_header(TextContext* tctx, const TextSectionData* data) {
    XmlPriv* p = priv(tctx);
    const TextSection* s = tctx->section[tctx->level];
    const TextSection* parent = parent_section(tctx);
    if (tctx->level == 0) {
        writer_put_str(tctx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        writer_printf(tctx, "<%svistel%s>\n", root_prefix(tctx), p->fully_qualified ? qualified_attrs : "");
        return;
    }
    // The enclosing element has a child after all, so its start tag is ended here. With within_tag
    // at 0, its footer later writes a full closing tag.
    if (p->within_tag) {
        p->within_tag = 0;
        writer_put_str(tctx, ">\n");
    }
    if (parent && (parent->flags & SECTION_WRAPPER) && tctx->items_at_level[tctx->level - 1])
        writer_w8(tctx, '\n');
    // The root does not count, so a section directly below it has indent_level 1 and starts four
    // columns in.
    p->indent_level++;
    indent(tctx);
    if (s->flags & (SECTION_ARRAY | SECTION_VARIABLE_FIELDS)) {
        writer_printf(tctx, "<%s", s->name);
        if (s->flags & SECTION_HAS_TYPE) {
            const char* type = s->type_of ? s->type_of(data) : nullptr;
            writer_printf(tctx, " type=\"%s\"", xml_escape(type ? type : "").c_str());
        }
        writer_put_str(tctx, ">\n");
    } else {
        // The tag stays open for xml_value. The space written here is why the first attribute adds
        // none of its own.
        writer_printf(tctx, "<%s ", s->name);
        p->within_tag = 1;
    }
}

void xml_footer(TextContext* tctx) {
    XmlPriv* p = priv(tctx);
    const TextSection* s = tctx->section[tctx->level];
    if (tctx->level == 0) {
        writer_printf(tctx, "</%svistel>\n", root_prefix(tctx));
    } else if (p->within_tag) {
        // No child section ended the start tag, so the element closes itself on the same line.
        p->within_tag = 0;
        writer_put_str(tctx, "/>\n");
    } else {
        indent(tctx);
        writer_printf(tctx, "</%s>\n", s->name);
    }
    // Lowered only after the closing tag was indented, so that it lines up with the opening one.
    // The root never raised it.
    if (tctx->level > 0)
        p->indent_level--;
}

void xml_value(TextContext* tctx, const char* key, const std::string& value) {
    XmlPriv* p = priv(tctx);
    const TextSection* s = tctx->section[tctx->level];
    // Each value becomes a self-closing element one step deeper than its section. The key is
    // escaped here, but value must arrive escaped, as xml_string ensures; the digits from
    // xml_integer need none.
    if (s->flags & SECTION_VARIABLE_FIELDS) {
        p->indent_level++;
        indent(tctx);
        writer_printf(tctx, "<%s key=\"%s\"", s->item_name ? s->item_name : s->name, xml_escape(key).c_str());
        writer_printf(tctx, " value=\"%s\"/>\n", value.c_str());
        p->indent_level--;
        return;
    }
    if (tctx->items_at_level[tctx->level])
        writer_w8(tctx, ' ');
    writer_printf(tctx, "%s=\"%s\"", key, value.c_str());
}

void xml_integer(TextContext* tctx, const char* key, int64_t value) { xml_value(tctx, key, std::to_string(value)); }

void xml_string(TextContext* tctx, const char* key, const char* value) { xml_value(tctx, key, xml_escape(value)); }

}  // namespace

const TextFormatter xml_formatter = {
    .priv_class = &xml_class,
    .priv_size = sizeof(XmlPriv),
    .name = "xml",
    .init = xml_init,
    .uninit = nullptr,
    .print_section_header = xml_header,
    .print_section_footer = xml_footer,
    .print_integer = xml_integer,
    .print_string = xml_string,
    .flags = FMT_RESERVED_2,
};
