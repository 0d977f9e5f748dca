// The print context shared by the graph printing's files: a formatter
// context, or (while a filter thread records its graph) a record buffer, and
// the wrappers that send each section and value to one or the other.
#pragma once

extern "C" {
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <string>

#include "cvtools/textformat/avtextformat.h"
#include "cvtools/textformat/tf_mermaid.h"

// Ids of the graph section table.
enum GraphSectionId : int {
    SECTION_ID_ROOT,
    SECTION_ID_FILTERGRAPHS,
    SECTION_ID_FILTERGRAPH,
    SECTION_ID_GRAPH_INPUTS,
    SECTION_ID_GRAPH_INPUT,
    SECTION_ID_GRAPH_OUTPUTS,
    SECTION_ID_GRAPH_OUTPUT,
    SECTION_ID_FILTERS,
    SECTION_ID_FILTER,
    SECTION_ID_FILTER_INPUTS,
    SECTION_ID_FILTER_INPUT,
    SECTION_ID_FILTER_OUTPUTS,
    SECTION_ID_FILTER_OUTPUT,
    SECTION_ID_HWFRAMESCONTEXT,
    SECTION_ID_INPUTFILES,
    SECTION_ID_INPUTFILE,
    SECTION_ID_INPUTSTREAMS,
    SECTION_ID_INPUTSTREAM,
    SECTION_ID_OUTPUTFILES,
    SECTION_ID_OUTPUTFILE,
    SECTION_ID_OUTPUTSTREAMS,
    SECTION_ID_OUTPUTSTREAM,
    SECTION_ID_STREAMLINKS,
    SECTION_ID_STREAMLINK,
    SECTION_ID_DECODERS,
    SECTION_ID_DECODER,
    SECTION_ID_ENCODERS,
    SECTION_ID_ENCODER,
    GRAPH_SECTION_COUNT,
};

extern const TextSection graph_sections[GRAPH_SECTION_COUNT];

// Owned by one thread: a filter thread while recording, the main thread
// while printing.
struct GraphPrintState {
    TextContextPtr tctx;   // null while recording
    TextWriterPtr writer;  // the buffer sink of tctx
    DiagramConfig diagram{DIAGRAM_FLOWCHART, nullptr, nullptr};
    std::string* record = nullptr;  // set while recording
    int id_prefix_num = 0;
    int is_diagram = 0;
    int opt_flags = 0;  // TEXT_PRINT_OPTIONAL in diagram mode: marks the optional values
    int compact_text = 0;
    int skip_buffer_filters = 0;
    std::string scratch;
};

// (Re)initialises buf and creates a context: recording into buf, or
// printing into it through the -print_graphs_format formatter. 0,
// AVERROR(EINVAL) for an unknown format (logged), AVERROR(ENOMEM), the
// formatter's error.
[[nodiscard]] int graph_print_init(std::string* buf, std::unique_ptr<GraphPrintState>* out, int recording);

void gp_section_header(GraphPrintState* gps, const TextSectionData* data, int section_id);
void gp_section_footer(GraphPrintState* gps);
void gp_print_str(GraphPrintState* gps, const char* key, const char* value, int flags = 0);
void gp_print_int(GraphPrintState* gps, const char* key, int64_t value, int flags = 0);
void gp_print_unit_int(GraphPrintState* gps, const char* key, int64_t value, const char* unit);

// "G<prefix>_" and text with every character other than an ASCII letter or
// digit replaced by '_'.
std::string gp_prefixed_id(const GraphPrintState* gps, const char* text);
// text sanitised the same way, without the prefix.
std::string gp_sanitized(const char* text);

// Replays a record into a printing context. 0, or AVERROR_INVALIDDATA for a
// truncated or malformed record (logged).
int gp_replay(GraphPrintState* gps, const std::string& record);

struct FilterGraph;
// Takes (and forgets) the record of fg; empty when there is none. Any thread.
std::string gp_take_record(const FilterGraph* fg);
