// The "mermaid" and "mermaidhtml" formatters: the sections become a Mermaid
// flowchart (or entity-relationship diagram): subgraphs, shapes holding text
// blocks of value spans, and links between the ids the sections name.
// "mermaidhtml" wraps the diagram in the page template.
#include "cvtools/textformat/tf_mermaid.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "cvtools/textformat/tf_formatters.h"

namespace {

// Placeholder with two uses: in the directives below it marks where the CSS goes, and in the HTML
// template where the diagram goes.
constexpr const char token[] = "__###__";

constexpr const char init_flowchart[] =
    "%%{init: {\"theme\": \"base\",\"curve\": \"monotoneX\",\"rankSpacing\": 10,\"nodeSpacing\": 10,"
    "\"themeCSS\": \"__###__\",\"fontFamily\": \"Roboto,Segoe UI,sans-serif\",\"themeVariables\": { "
    "\"clusterBkg\": \"white\", \"primaryBorderColor\": \"gray\", \"lineColor\": \"gray\", "
    "\"secondaryTextColor\": \"gray\", \"tertiaryBorderColor\": \"gray\", \"primaryTextColor\": \"#666\", "
    "\"secondaryTextColor\": \"red\" },\"flowchart\": { \"subGraphTitleMargin\": { \"top\": -15, \"bottom\": 20 }, "
    "\"diagramPadding\": 20, \"curve\": \"monotoneX\" } }}%%\n\n";

constexpr const char init_er[] =
    "%%{init: {\"theme\": \"base\",\"layout\": \"elk\",\"curve\": \"monotoneX\",\"rankSpacing\": 65,"
    "\"nodeSpacing\": 60,\"themeCSS\": \"__###__\",\"fontFamily\": \"Roboto,Segoe UI,sans-serif\","
    "\"themeVariables\": { \"clusterBkg\": \"white\", \"primaryBorderColor\": \"gray\", \"lineColor\": \"gray\", "
    "\"secondaryTextColor\": \"gray\", \"tertiaryBorderColor\": \"gray\", \"primaryTextColor\": \"#666\", "
    "\"secondaryTextColor\": \"red\" },\"er\": { \"diagramPadding\": 12, \"entityPadding\": 4, "
    "\"minEntityWidth\": 150, \"minEntityHeight\": 20, \"curve\": \"monotoneX\" } }}%%\n\n";

// The gradients that fill file clusters and filter, decoder and encoder nodes.
constexpr const char gradient_line[] =
    "  gradient_def@{ shape: text, label: \""
    "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'><defs>"
    "<linearGradient id='cv-filtergradient' x1='0%' y1='0%' x2='0%' y2='100%'>"
    "<stop offset='0%' style='stop-color:hsl(0, 0%, 98.6%);'/>"
    "<stop offset='50%' style='stop-color:hsl(0, 0%, 100%);'/>"
    "<stop offset='100%' style='stop-color:hsl(0, 0%, 96.5%);'/>"
    "</linearGradient>"
    "<radialGradient id='cv-radgradient' cx='50%' cy='50%' r='100%' fx='45%' fy='40%'>"
    "<stop offset='25%' stop-color='hsl(0, 0%, 100%)'/>"
    "<stop offset='100%' stop-color='hsl(0, 0%, 96%)'/>"
    "</radialGradient>"
    "</defs></svg>"
    "\" }\n";

// Holds what AVOption sets, so it stays a plain struct with the AVClass pointer first. The C++
// objects live in MermaidState instead.
struct MermaidPriv {
    const AVClass* av_class;
    int link_coloring;
};

// What is known about the section now open at one level. The has_ flags tell a missing id from an
// empty one. The shape_ flags record which opening mermaid_header wrote, so that mermaid_footer
// can write the matching close.
struct LevelData {
    std::string id, type, src_id, dest_id;
    bool has_id = false, has_src = false, has_dest = false;
    int link_kind = 0;
    bool shape_is_text = false;
    bool shape_is_rounded = false;
    bool text_block_open = false;
};

// Everything the diagram needs between calls. levels and label_lines are indexed by section level.
// links fills up as sections close and is emptied at the end of each level 1 section, while
// links_seen is kept until uninit, so a link is written once in the whole output.
struct MermaidState : TextFormatterState {
    DiagramConfig config{DIAGRAM_FLOWCHART, "", nullptr};
    bool html = false;
    int indent = 0;
    LevelData levels[TEXT_MAX_LEVELS];
    unsigned label_lines[TEXT_MAX_LEVELS] = {};
    std::string links;                 // pending link lines
    std::set<std::string> links_seen;  // "src--dest" of links already written
};

#define OFF(x) offsetof(MermaidPriv, x)
// Shared by both formatter classes, since they use the same private struct.
constexpr AVOption mermaid_options[] = {
    {"link_coloring",
     "enable colored links (requires Mermaid >= 11.5)",
     OFF(link_coloring),
     AV_OPT_TYPE_BOOL,
     {.i64 = 1},
     0,
     1,
     0,
     nullptr},
    {},
};
#undef OFF

const AVClass mermaid_class = text_option_class("mermaid", mermaid_options);
const AVClass mermaidhtml_class = text_option_class("mermaidhtml", mermaid_options);

// The cast holds because both init functions put a MermaidState in the context. Code that may meet
// another formatter must check for FMT_DIAGRAM first, as text_diagram_config_set does.
MermaidState* state_of(TextContext* tctx) { return static_cast<MermaidState*>(tctx->state.get()); }

int mermaid_init(TextContext* tctx) {
    tctx->state = std::make_unique<MermaidState>();
    return 0;
}

int mermaidhtml_init(TextContext* tctx) {
    auto st = std::make_unique<MermaidState>();
    st->html = true;
    tctx->state = std::move(st);
    return 0;
}

void indent(TextContext* tctx) { write_indent(tctx, state_of(tctx)->indent * 2); }

// Every type other than entity-relationship is drawn as a flowchart.
bool flowchart(const MermaidState* st) { return st->config.diagram_type != DIAGRAM_ENTITY_RELATIONSHIP; }

// Continues after the inserted text, so a replacement that itself contains from isn't replaced
// again. from must not be empty, or the search would match at every position without end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// Gives a node or subgraph its CSS class in a statement of its own. Shapes with brackets don't
// need it, as their closing line carries the class after ":::".
void write_class_line(TextContext* tctx, const LevelData& d, const char* name) {
    if (!d.has_id)
        return;
    indent(tctx);
    writer_printf(tctx, "class %s cv-%s\n", d.id.c_str(), name);
}

// Ends the title of a subgraph, which stays open after the header so that the section's own values
// can go into it. Either the first child's header or the subgraph's footer gets here first; the
// flag makes the other call do nothing.
void close_text_block(TextContext* tctx, int level) {
    LevelData& d = state_of(tctx)->levels[level];
    if (!d.text_block_open)
        return;
    const std::string& label = tctx->level_prefix[level];
    if (!label.empty())
        writer_put_str(tctx, label.c_str());
    writer_put_str(tctx, "</div>\"]\n");
    d.text_block_open = false;
}

// Writes what comes before the first section: the page up to the token for HTML, the init
// directive with the CSS filled in, and the line naming the diagram type.
void root_header(TextContext* tctx) {
    MermaidState* st = state_of(tctx);
    std::string css;
    // The CSS ends up in a quoted string within a one-line directive, so newlines turn into blanks
    // and single quotes and backslashes are escaped.
    for (const char* c = st->config.diagram_css ? st->config.diagram_css : ""; *c; c++) {
        if (*c == '\n') {
            css += ' ';
            continue;
        }
        if (*c == '\'' || *c == '\\')
            css += '\\';
        css += *c;
    }
    const std::string directive = replace_all(flowchart(st) ? init_flowchart : init_er, token, css);
    if (st->html) {
        const char* tpl = st->config.html_template ? st->config.html_template : "";
        // The page is split at the first token. This half goes out now and the root's footer
        // writes the other, which puts the diagram in the token's place.
        const char* pos = std::strstr(tpl, token);
        if (!pos) {
            av_log(tctx, AV_LOG_ERROR, "Unable to locate the required token (__###__) in the html template.");
            return;
        }
        writer_put_str(tctx, std::string(tpl, static_cast<size_t>(pos - tpl)).c_str());
    }
    writer_put_str(tctx, directive.c_str());
    if (flowchart(st)) {
        writer_put_str(tctx, "flowchart LR\n");
        writer_put_str(tctx, gradient_line);
    } else {
        writer_put_str(tctx, "erDiagram\n");
    }
}

// Opens a section according to its flags, which can combine: a shape may also be a text block,
// whose div then lies inside the shape's label. The id and type come from data, which may be null.
void mermaid_header(TextContext* tctx, const TextSectionData* data) {
    MermaidState* st = state_of(tctx);
    const int level = tctx->level;
    const TextSection* s = tctx->section[level];
    const TextSection* parent = parent_section(tctx);
    if (level == 0) {
        root_header(tctx);
        return;
    }
    // Child sections can't stand inside the parent's title, so that title has to end before
    // anything of this section is written.
    if (parent && (parent->flags & SECTION_SUBGRAPH))
        close_text_block(tctx, level - 1);

    LevelData& d = st->levels[level];
    // Drops what an earlier section at this level left behind; otherwise its ids could turn up in
    // this section's links.
    d = LevelData{};
    const char* id = data ? data->id : nullptr;
    std::string& label = tctx->level_prefix[level];

    if (s->flags & SECTION_SUBGRAPH) {
        label.clear();
        writer_put_str(tctx, "\n");
        st->indent++;
        if (id) {
            indent(tctx);
            writer_printf(tctx, "subgraph %s[\"<div class=\"cv-%s\">", id, s->name);
        } else {
            av_log(tctx, AV_LOG_ERROR, "Unable to write subgraph start. Missing id field. Section: %s", s->name);
        }
        // From here the section's values are written into the title, until close_text_block runs.
        d.text_block_open = true;
    }
    if (s->flags & SECTION_SHAPE) {
        label.clear();
        writer_put_str(tctx, "\n");
        st->indent++;
        if (id) {
            indent(tctx);
            // The opening chosen here fixes the close in mermaid_footer: the label is left open in
            // quotes for the values. data can be read without a check because id came from it. Bit
            // 1 is tested before bit 2, so with both set the text shape wins.
            if (!flowchart(st)) {
                writer_printf(tctx, "%s {\n", id);
            } else if (data->flags & 1) {
                writer_printf(tctx, "%s@{ shape: text, label: \"", id);
                d.shape_is_text = true;
            } else if (data->flags & 2) {
                writer_printf(tctx, "%s([\"", id);
                d.shape_is_rounded = true;
            } else {
                writer_printf(tctx, "%s(\"", id);
            }
        } else {
            av_log(tctx, AV_LOG_ERROR, "Unable to write shape start. Missing id field. Section: %s", s->name);
        }
    }
    if (id && (s->flags & (SECTION_SUBGRAPH | SECTION_SHAPE))) {
        d.id = id;
        d.has_id = true;
    }
    if (s->flags & SECTION_TEXT_BLOCK) {
        if (data && data->type)
            writer_printf(tctx, "<div class=\"cv-%s %s\">", s->name, data->type);
        else
            writer_printf(tctx, "<div class=\"cv-%s\">", s->name);
    }
    // For sections with links, level_prefix collects the link's label instead of a key prefix.
    if (s->flags & SECTION_HAS_LINKS) {
        label.clear();
        st->label_lines[level] = 0;
        if (data && data->type)
            d.type = data->type;
    }
}

// Stores str (or clears it for integers, str null) in field.
void store(std::string* field, bool* has, const char* str) {
    *has = str != nullptr;
    *field = str ? str : "";
}

// Takes strings and integers alike: str is null for an integer, and num is 0 for a string. Keys
// the section names for ids, link ends or link kind are stored and not shown; other values become
// visible text or part of the link's label.
void mermaid_value(TextContext* tctx, const char* key, const char* str, int64_t num) {
    MermaidState* st = state_of(tctx);
    const int level = tctx->level;
    const TextSection* s = tctx->section[level];
    LevelData& d = st->levels[level];
    bool matched = false;
    // The four tests don't exclude each other, so one key can serve as both id and link source,
    // for example.
    if (s->key_for_id && !std::strcmp(s->key_for_id, key)) {
        store(&d.id, &d.has_id, str);
        matched = true;
    }
    if (s->key_for_target && !std::strcmp(s->key_for_target, key)) {
        store(&d.dest_id, &d.has_dest, str);
        matched = true;
    }
    if (s->key_for_source && !std::strcmp(s->key_for_source, key)) {
        store(&d.src_id, &d.has_src, str);
        matched = true;
    }
    if (s->key_for_link_kind && !std::strcmp(s->key_for_link_kind, key)) {
        d.link_kind = static_cast<int>(num);
        matched = true;
    }
    if (matched)
        return;

    // A subgraph takes values as text only while its title is open. After that they fall through
    // to the link label, if the section has links.
    if ((s->flags & (SECTION_SHAPE | SECTION_TEXT_BLOCK)) || ((s->flags & SECTION_SUBGRAPH) && d.text_block_open)) {
        // Entity attributes are written for strings only; integers and keys starting with '_' are
        // left out.
        if (!flowchart(st)) {
            if (!str || key[0] == '_')
                return;
            // Compares the value, not the key, with the ids stored so far, so ids have to arrive
            // before the fields that repeat them. A value equal to both the section's id and a
            // link end is marked PK.
            const char* col = (d.has_id && d.id == str)                                              ? "PK"
                              : ((d.has_dest && d.dest_id == str) || (d.has_src && d.src_id == str)) ? "FK"
                                                                                                     : "";
            indent(tctx);
            writer_printf(tctx, "    %s %s %s\n", key, str, col);
        } else if (str) {
            // The span sits inside a label delimited by double quotes, so a double quote in the
            // value would end it early.
            const std::string v = replace_all(str, "\"", "'");
            writer_printf(tctx, "<span class=\"%s\">%s</span>", key, v.c_str());
        } else {
            writer_printf(tctx, "<span class=\"%s\">%s: %lld</span>", key, key, static_cast<long long>(num));
        }
    } else if (s->flags & SECTION_HAS_LINKS) {
        std::string& label = tctx->level_prefix[level];
        // One line per value: string "a" and then integer n=5 give <span>a</span><br><span>n:
        // 5</span> and a line count of 2.
        if (!label.empty())
            label += "<br>";
        if (str) {
            label += "<span>";
            label += str;
            label += "</span>";
        } else {
            label += "<span>";
            label += key;
            label += ": " + std::to_string(num) + "</span>";
        }
        st->label_lines[level]++;
    }
}

void mermaid_integer(TextContext* tctx, const char* key, int64_t value) { mermaid_value(tctx, key, nullptr, value); }
void mermaid_string(TextContext* tctx, const char* key, const char* value) { mermaid_value(tctx, key, value, 0); }

// Cardinality marks for entity-relationship links; kinds outside 0 to 3 are drawn like 2.
const char* relation_text(int kind) {
    switch (kind) {
    case 0: return " ||--o{ ";
    case 1: return " }o--|| ";
    case 2: return " ||--|| ";
    case 3: return " }o--o{ ";
    default: return " ||--|| ";
    }
}

// Queues the link of the section being closed, provided both ends were given. With source a and
// destination b, a flowchart gets "a ==> b" and an entity-relationship diagram a relation with an
// empty label.
void add_link(TextContext* tctx) {
    MermaidState* st = state_of(tctx);
    const int level = tctx->level;
    const LevelData& d = st->levels[level];
    if (!d.has_src || !d.has_dest)
        return;
    // Direction counts: "a--b" and "b--a" are two links. For a repeated pair the first one stays,
    // with its label and type.
    if (!st->links_seen.insert(d.src_id + "--" + d.dest_id).second)
        return;
    std::string& out = st->links;
    if (!flowchart(st)) {
        out += "\n  " + d.src_id + relation_text(d.link_kind) + d.dest_id + " : \"\"";
        return;
    }
    // Coloured links need an id made of type and both ends: type "video" from a to b gives "a
    // video-a-b@==> b".
    if (!d.type.empty() && formatter_priv<MermaidPriv>(tctx)->link_coloring)
        out += "\n  " + d.src_id + " " + d.type + "-" + d.src_id + "-" + d.dest_id + "@==";
    else
        out += "\n  " + d.src_id + " ==";
    const std::string& label = tctx->level_prefix[level];
    // A label splits the arrow in two, as in a == "text" ==> b. As many blank lines follow the
    // text as it has lines of its own.
    if (!label.empty()) {
        out += " \"" + label;
        for (unsigned i = 0; i < st->label_lines[level]; i++) out += "<br>&nbsp;";
        out += "\" ==";
    }
    out += "> " + d.dest_id;
}

// Closes what mermaid_header opened, from the inside out: text block, then shape or subgraph. Only
// then is the link queued, once all values of the section are known.
void mermaid_footer(TextContext* tctx) {
    MermaidState* st = state_of(tctx);
    const int level = tctx->level;
    const TextSection* s = tctx->section[level];
    LevelData& d = st->levels[level];

    // Comes before the shape's close because the div is part of the shape's quoted label.
    if (s->flags & SECTION_TEXT_BLOCK)
        writer_put_str(tctx, "</div>");
    if (s->flags & SECTION_SHAPE) {
        if (!flowchart(st)) {
            indent(tctx);
            writer_put_str(tctx, "}\n\n");
        } else if (d.shape_is_text) {
            writer_put_str(tctx, "\"}\n");
            write_class_line(tctx, d, s->name);
        } else if (d.shape_is_rounded) {
            writer_printf(tctx, "\"]):::cv-%s\n", s->name);
        } else {
            writer_printf(tctx, "\"):::cv-%s\n", s->name);
        }
        // Lowered last, so that the closing and class lines share the indentation of the opening
        // line.
        st->indent--;
    } else if (s->flags & SECTION_SUBGRAPH) {
        // Does something only if no child section has ended the title already.
        close_text_block(tctx, level);
        indent(tctx);
        writer_put_str(tctx, "end\n");
        write_class_line(tctx, d, s->name);
        st->indent--;
    }
    if (s->flags & SECTION_HAS_LINKS)
        add_link(tctx);

    // The root's end completes the page with the template text after the token.
    if (level == 0) {
        writer_put_str(tctx, "\n");
        if (st->html && st->config.html_template) {
            const char* pos = std::strstr(st->config.html_template, token);
            if (pos)
                writer_put_str(tctx, pos + std::strlen(token));
        }
    } else if (level == 1) {
        // Links wait until the level 1 section has closed, which puts them after its nodes and
        // outside its subgraphs. add_link has already run above, so a link of the level 1 section
        // itself is included.
        if (!st->links.empty()) {
            writer_put_str(tctx, st->links.c_str());
            st->links.clear();
        }
        writer_put_str(tctx, "\n");
    }
}

// Copes with a context that has no state. The state object itself stays in the context's smart
// pointer.
int mermaid_uninit(TextContext* tctx) {
    if (MermaidState* st = state_of(tctx)) {
        st->links.clear();
        st->links_seen.clear();
    }
    return 0;
}

}  // namespace

// Call this after init, which creates the state, and before the root header, which reads the
// settings. EINVAL is returned for null arguments, for a formatter that draws no diagrams and for
// a context without state.
int text_diagram_config_set(TextContext* tctx, const DiagramConfig* config) {
    if (!tctx || !config || !(tctx->formatter->flags & FMT_DIAGRAM) || !tctx->state)
        return AVERROR(EINVAL);
    // Copies the pointers to the CSS and the template, not their text. The template is read again
    // in the root's footer, so it must stay valid until then.
    state_of(tctx)->config = *config;
    return 0;
}

const TextFormatter mermaid_formatter = {
    .priv_class = &mermaid_class,
    .priv_size = sizeof(MermaidPriv),
    .name = "mermaid",
    .init = mermaid_init,
    .uninit = mermaid_uninit,
    .print_section_header = mermaid_header,
    .print_section_footer = mermaid_footer,
    .print_integer = mermaid_integer,
    .print_string = mermaid_string,
    .flags = FMT_DIAGRAM,
};

// Differs from "mermaid" only in its name, its class and the init function, which sets html; the
// shared callbacks test that flag.
const TextFormatter mermaidhtml_formatter = {
    .priv_class = &mermaidhtml_class,
    .priv_size = sizeof(MermaidPriv),
    .name = "mermaidhtml",
    .init = mermaidhtml_init,
    .uninit = mermaid_uninit,
    .print_section_header = mermaid_header,
    .print_section_footer = mermaid_footer,
    .print_integer = mermaid_integer,
    .print_string = mermaid_string,
    .flags = FMT_DIAGRAM,
};
