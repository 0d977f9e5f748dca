// Diagram configuration of the "mermaid" and "mermaidhtml" formatters. The
// graph printing hands it to a diagram context before the first section.
#pragma once

#include "cvtools/textformat/avtextformat.h"

enum DiagramType : int { DIAGRAM_FLOWCHART = 0, DIAGRAM_ENTITY_RELATIONSHIP = 1 };

struct DiagramConfig {
    DiagramType diagram_type;
    const char* diagram_css;    // style sheet text
    const char* html_template;  // page template holding the token "__###__" (mermaidhtml)
};

// Gives the diagram configuration to a context of a diagram formatter; the
// texts must outlive the context. 0, or AVERROR(EINVAL) when the context's
// formatter draws no diagrams.
[[nodiscard]] int text_diagram_config_set(TextContext* tctx, const DiagramConfig* config);
