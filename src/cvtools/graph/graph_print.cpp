// Placeholder of the execution graph printing.
#include "cvtools/graph/graph_print.h"

#include "cvtools/stub_log.h"

int graph_print_all(FilterGraph** graphs, int nb_graphs, InputFile** ifiles, int nb_ifiles, OutputFile** ofiles,
                    int nb_ofiles) {
    (void)graphs;
    (void)nb_graphs;
    (void)ifiles;
    (void)nb_ifiles;
    (void)ofiles;
    (void)nb_ofiles;
    return cv_not_built("Execution graph printing (graph_print_all)");
}
