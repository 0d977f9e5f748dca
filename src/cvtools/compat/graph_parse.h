// Parsing a filter graph description into a library graph, as the filter
// graphs need it: the open inputs and outputs come back in the order the
// description names them (the installed parser returns them out of order:
// labelled ones reversed, before unlabelled ones), and the filter hardware
// device, if any, is given to every filter.
//
// The installed library applies filter options inside its parser, so option
// values loaded from files ("/option=path") are refused before parsing.
//
// Used by the filter graph module: once at creation to learn the pads, and at
// every configuration.
#pragma once

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/buffer.h>
}

// Parses desc into graph. On success *inputs and *outputs (owned by the
// caller, avfilter_inout_free) list the unconnected pads in description order:
// by the position of their filter in the graph, then by pad index.
// 0; AVERROR(ENOSYS) for a "/"-prefixed option key (logged against logctx);
// the parser's error (logged by the library); AVERROR(ENOMEM).
[[nodiscard]] int cv_graph_parse(AVFilterGraph* graph, const char* desc, AVBufferRef* hwdev, AVFilterInOut** inputs,
                                 AVFilterInOut** outputs, void* logctx = nullptr);

// Whether desc sets a filter option whose key starts with "/" (a value to be
// loaded from a file). Exposed for tests.
bool cv_graph_desc_has_file_option(const char* desc);
