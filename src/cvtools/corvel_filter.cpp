// Placeholder of the filter graphs while they are being built: no graph can
// be created yet.
#include "cvtools/corvel_filter.h"

#include "cvtools/corvel_main.h"
#include "cvtools/stub_log.h"

struct FilterInputPriv {};
struct OutputFilterPriv {};
struct FilterGraphPriv {};

FilterInput::FilterInput() = default;
FilterInput::~FilterInput() = default;
OutputFilter::OutputFilter() = default;
OutputFilter::~OutputFilter() = default;
FilterGraph::FilterGraph() = default;
FilterGraph::~FilterGraph() = default;

int filtergraph_create(FilterGraph** pfg, char* desc, cv::Scheduler* sch, const OutputFilterSetup* setup) {
    (void)pfg;
    (void)sch;
    (void)setup;
    av_free(desc);
    return cv_not_built("Filter graph construction (filtergraph_create)");
}

int filtergraph_create_simple(FilterGraph** pfg, InputStream* ist, char* desc, cv::Scheduler* sch, unsigned enc_idx,
                              const OutputFilterSetup* setup) {
    (void)ist;
    (void)enc_idx;
    return filtergraph_create(pfg, desc, sch, setup);
}

int filtergraph_bind_all() {
    // Nothing can have been created, so there is nothing to bind.
    return nb_filtergraphs > 0 ? cv_not_built("Filter graph binding (filtergraph_bind_all)") : 0;
}

int output_filter_bind_encoder(OutputFilter*, unsigned, const OutputFilterSetup*) {
    return cv_not_built("Filter graph binding (output_filter_bind_encoder)");
}

int filter_input_bind_stream(FilterInput*, InputStream*, const ViewSelector*) {
    return cv_not_built("Filter graph binding (filter_input_bind_stream)");
}

int filter_input_bind_graph_output(FilterGraph*, FilterInput*, int) {
    return cv_not_built("Filter graph binding (filter_input_bind_graph_output)");
}

InputStream* find_unused_input_stream(enum AVMediaType) { return nullptr; }

void filtergraph_free(FilterGraph** pfg) {
    if (pfg)
        *pfg = nullptr;
}

void filtergraph_send_command(FilterGraph* fg, double time, const char* target, const char* command, const char* arg,
                              int all_filters) {
    (void)fg;
    (void)time;
    (void)target;
    (void)command;
    (void)arg;
    (void)all_filters;
    (void)cv_not_built("Sending filter commands (filtergraph_send_command)");
}

int filtergraph_thread(void*) { return cv_not_built("The filter thread"); }
