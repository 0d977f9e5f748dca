// The diagram formatters: a small graph of subgraph, shapes and links
// against golden text, the page template, link colouring, repeated links and
// the missing-id and missing-token messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cvtools/textformat/avtextformat.h"
#include "cvtools/textformat/tf_mermaid.h"
#include "harness/harness.h"
#include "harness/log_capture.h"

namespace {

// The tests send header, field and footer calls to a context over one section table and check the
// text collected in a string, or the errors logged. The Diagram fixture opens the buffer writer
// and the context and then sets the diagram config, which has to be in place before the root
// header. print_diagram() walks the whole table through node() and link(). Headers and footers
// pair up innermost first, and the output is read while context and writer are still open.
enum { D_ROOT, D_NODES, D_NODE, D_LINKS, D_LINK };

// Entries stand in enum order, so an id is also its index here. A link takes its ends from the
// printed fields src and dst, while a node or subgraph takes its id from the section data given to
// the header.
const TextSection diagram_sections[] = {
    {.id = D_ROOT, .name = "root", .flags = SECTION_WRAPPER, .children = {D_NODES, D_LINKS, -1}},
    {.id = D_NODES,
     .name = "nodes",
     .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {D_NODE, -1},
     .key_for_id = "id"},
    {.id = D_NODE, .name = "node", .flags = SECTION_SHAPE | SECTION_TEXT_BLOCK, .key_for_id = "id"},
    {.id = D_LINKS, .name = "links", .flags = SECTION_ARRAY, .children = {D_LINK, -1}},
    {.id = D_LINK, .name = "link", .flags = SECTION_HAS_LINKS, .key_for_source = "src", .key_for_target = "dst"},
};

constexpr const char css[] = "a{x:'1'}\nb{}";
constexpr const char page[] = "<html>\n__###__\n</html>\n";

struct Diagram {
    // Members are destroyed in reverse order: first the context, then the writer it prints
    // through, then the string the writer fills.
    std::string out;
    TextWriterPtr writer;
    TextContextPtr tctx;

    explicit Diagram(const char* spec, const char* html_template = page) {
        TextWriterContext* w = nullptr;
        EXPECT_EQ(text_writer_open_buffer(&w, &out), 0);
        writer.reset(w);
        // The lookup accepts the whole spec and the options are what follows the first '=':
        // "mermaid=link_coloring=0" passes "link_coloring=0", plain "mermaid" passes null.
        const char* eq = std::strchr(spec, '=');
        TextContext* t = nullptr;
        EXPECT_EQ(text_context_open(&t, text_formatter_by_name(spec), w, eq ? eq + 1 : nullptr, diagram_sections,
                                    static_cast<int>(std::size(diagram_sections)), nullptr, -1, 1, 0, 0, 0, 0, nullptr),
                  0);
        tctx.reset(t);
        const DiagramConfig config{DIAGRAM_FLOWCHART, css, html_template};
        EXPECT_EQ(text_diagram_config_set(t, &config), 0);
    }
};

// The optional field is printed for every node, but with the optional mode of -1 used above the
// diagram drops it: the test without an id expects the closing div right after the name.
void node(TextContext* t, const char* id, const char* type, int flags, const char* name, bool count) {
    const TextSectionData d{id, type, flags};
    text_section_header(t, &d, D_NODE);
    (void)text_print_string(t, "name", name, 0);
    if (count)
        (void)text_print_integer(t, "count", 2, 0);
    (void)text_print_string(t, "hidden", "optional", TEXT_PRINT_OPTIONAL);
    text_section_footer(t);
}

// With labelled set, the link text gets two lines, "48 kHz" and "ch: 2": the label stands without
// its key, the number with it.
void link(TextContext* t, const char* type, const char* src, const char* dst, bool labelled) {
    const TextSectionData d{nullptr, type, 0};
    text_section_header(t, &d, D_LINK);
    (void)text_print_string(t, "src", src, 0);
    (void)text_print_string(t, "dst", dst, 0);
    if (labelled) {
        (void)text_print_string(t, "label", "48 kHz", 0);
        (void)text_print_integer(t, "ch", 2, 0);
    }
    text_section_footer(t);
}

// The subgraph is closed before the links open, because both sections are children of the root.
void print_diagram(TextContext* t) {
    text_section_header(t, nullptr, D_ROOT);
    const TextSectionData g{"G", nullptr, 0};
    text_section_header(t, &g, D_NODES);
    node(t, "a", "audio", 0, "A \"x\"", true);
    node(t, "b", nullptr, 2, "B", false);
    node(t, "t", nullptr, 1, "T", false);
    text_section_footer(t);
    text_section_header(t, nullptr, D_LINKS);
    link(t, "audio", "a", "b", true);
    link(t, "audio", "a", "b", false);  // the same ends again: written once
    link(t, nullptr, "b", "t", false);
    text_section_footer(t);
    text_section_footer(t);
}

std::string golden_mermaid() { return th::read_file(std::string(TF_GOLDEN_DIR) + "/textformat_mermaid.txt"); }

TEST(Mermaid, DiagramMatchesGoldenText) {
    Diagram d("mermaid");
    print_diagram(d.tctx.get());
    EXPECT_EQ(d.out, golden_mermaid());
    // rfind() from position 0 can match at the very start only, so this is a prefix check.
    EXPECT_EQ(d.out.rfind("%%{init:", 0), 0u);
}

TEST(Mermaid, HtmlWrapsTheDiagramInThePage) {
    Diagram d("mermaidhtml");
    print_diagram(d.tctx.get());
    // The diagram takes the place of the token alone; the line end that follows the token in the
    // page is kept.
    EXPECT_EQ(d.out, "<html>\n" + golden_mermaid() + "\n</html>\n");
}

TEST(Mermaid, LinkColouringOffWritesPlainLinks) {
    Diagram d("mermaid=link_coloring=0");
    print_diagram(d.tctx.get());
    EXPECT_EQ(d.out.find("@=="), std::string::npos);
    EXPECT_NE(d.out.find("\n  a == \"<span>48 kHz</span><br><span>ch: 2</span><br>&nbsp;<br>&nbsp;\" ==> b\n"),
              std::string::npos)
        << d.out;
}

TEST(Mermaid, ShapeWithoutIdLogsAndStillCloses) {
    Diagram d("mermaid");
    // Created after the fixture, so it holds messages from the section calls and none from opening
    // the context.
    th::LogCapture log;
    TextContext* t = d.tctx.get();
    text_section_header(t, nullptr, D_ROOT);
    const TextSectionData g{"G", nullptr, 0};
    text_section_header(t, &g, D_NODES);
    node(t, nullptr, nullptr, 0, "N", false);
    text_section_footer(t);
    text_section_footer(t);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unable to write shape start. Missing id field. Section: node"));
    EXPECT_NE(d.out.find("\n<div class=\"cv-node\"><span class=\"name\">N</span></div>\"):::cv-node\n"),
              std::string::npos)
        << d.out;
}

TEST(Mermaid, SubgraphWithoutIdLogs) {
    Diagram d("mermaid");
    th::LogCapture log;
    text_section_header(d.tctx.get(), nullptr, D_ROOT);
    text_section_header(d.tctx.get(), nullptr, D_NODES);
    text_section_footer(d.tctx.get());
    text_section_footer(d.tctx.get());
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unable to write subgraph start. Missing id field. Section: nodes"));
}

// The fixture's config call still returns 0 with this template. The error comes at the root
// header, which must then write nothing at all instead of half a page.
TEST(Mermaid, TemplateWithoutTokenIsRefused) {
    Diagram d("mermaidhtml", "<html></html>");
    th::LogCapture log;
    text_section_header(d.tctx.get(), nullptr, D_ROOT);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unable to locate the required token (__###__) in the html template."));
    EXPECT_EQ(d.out, "");
}

TEST(Mermaid, ConfigOnlyForDiagramFormatters) {
    std::string out;
    TextWriterContext* w = nullptr;
    ASSERT_EQ(text_writer_open_buffer(&w, &out), 0);
    TextWriterPtr owner(w);
    TextContext* t = nullptr;
    ASSERT_EQ(text_context_open(&t, text_formatter_by_name("json"), w, nullptr, diagram_sections, 5, nullptr, -1, 0, 0,
                                0, 0, 0, nullptr),
              0);
    TextContextPtr ctx(t);
    // A plain text format has no diagram to configure, so the call has to return an error and not
    // ignore the config.
    const DiagramConfig config{DIAGRAM_FLOWCHART, css, nullptr};
    EXPECT_EQ(text_diagram_config_set(t, &config), AVERROR(EINVAL));
}

TEST(Mermaid, EntityRelationshipDiagram) {
    Diagram d("mermaid");
    const DiagramConfig config{DIAGRAM_ENTITY_RELATIONSHIP, "", nullptr};
    // The fixture has already set a flowchart config; this second call, made before any header,
    // replaces it.
    ASSERT_EQ(text_diagram_config_set(d.tctx.get(), &config), 0);
    TextContext* t = d.tctx.get();
    text_section_header(t, nullptr, D_ROOT);
    const TextSectionData g{"G", nullptr, 0};
    text_section_header(t, &g, D_NODES);
    // Opened by hand because node() prints no key with a leading underscore. Such a key must not
    // reach the diagram, while name becomes the attribute row "name A".
    const TextSectionData n{"a", nullptr, 0};
    text_section_header(t, &n, D_NODE);
    (void)text_print_string(t, "name", "A", 0);
    (void)text_print_string(t, "_skip", "x", 0);
    text_section_footer(t);
    text_section_footer(t);
    text_section_header(t, nullptr, D_LINKS);
    // No node b was opened; the link is still written from its two end names.
    link(t, nullptr, "a", "b", false);
    text_section_footer(t);
    text_section_footer(t);
    EXPECT_EQ(d.out.rfind("%%{init: {\"theme\": \"base\",\"layout\": \"elk\"", 0), 0u) << d.out;
    EXPECT_NE(d.out.find("}}%%\n\nerDiagram\n"), std::string::npos);
    EXPECT_NE(d.out.find("\n    a {\n<div class=\"cv-node\">        name A \n</div>    }\n\n"), std::string::npos)
        << d.out;
    EXPECT_EQ(d.out.find("_skip"), std::string::npos);
    EXPECT_NE(d.out.find("\n  a ||--o{ b : \"\"\n"), std::string::npos) << d.out;
}

}  // namespace
