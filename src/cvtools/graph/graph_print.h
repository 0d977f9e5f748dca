// Printing of the run's execution graph (-print_graphs, -print_graphs_file).
// The entry point calls graph_print_all once after the run. This module is
// still a placeholder: graph_print_all refuses with AVERROR(ENOSYS).
#pragma once

struct FilterGraph;
struct InputFile;
struct OutputFile;

// Prints all filter graphs, input files and output files. 0 or an error.
[[nodiscard]] int graph_print_all(FilterGraph** graphs, int nb_graphs, InputFile** ifiles, int nb_ifiles,
                                  OutputFile** ofiles, int nb_ofiles);
