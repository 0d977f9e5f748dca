// Printing of the run's execution graph (-print_graphs, -print_graphs_file,
// -print_graphs_format): every filter graph with its inputs, outputs,
// filters and links, the input files and streams, decoders, encoders,
// output files and streams, and the copy and transcode links between them,
// in one of the structured text formats (textformat/).
//
// Callers: each filter thread calls graph_print_filtergraph when it ends
// (while its configured graph still exists), which records the graph's
// description privately; the entry point calls graph_print_all once after
// the run, which replays those records with the file and codec sections and
// emits the text.
#pragma once

struct AVFilterGraph;
struct FilterGraph;
struct InputFile;
struct OutputFile;

// Records the description of fg, with the filters of graph (its configured
// library graph, or null when it never got configured). Replaces an earlier
// record of the same graph. Any thread; several at once. 0, AVERROR(EINVAL)
// for an unknown -print_graphs_format, AVERROR(ENOMEM).
int graph_print_filtergraph(FilterGraph* fg, const AVFilterGraph* graph);

// Prints the recorded filter graphs (complex graphs in order, then the
// simple graph of every output stream), the files and codecs, to the log
// (-print_graphs) and/or the -print_graphs_file file ("-": standard
// output). Main thread, after every filter thread has ended. 0; the error of
// the formatter set-up, of opening or of closing the file (logged).
[[nodiscard]] int graph_print_all(FilterGraph** graphs, int nb_graphs, InputFile** ifiles, int nb_ifiles,
                                  OutputFile** ofiles, int nb_ofiles);

// Resources compiled into the program.
enum GraphResource : int { RESOURCE_GRAPH_CSS = 0, RESOURCE_GRAPH_HTML = 1 };
// The text of a resource, kept in a process-wide store (any thread); null
// when it cannot be stored.
const char* get_resource(GraphResource id);
// Empties the store.
void free_resources();
