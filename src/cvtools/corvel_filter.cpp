// Placeholder of the filter graphs: no graph can be created yet.
#include "cvtools/corvel_filter.h"

#include "cvtools/corvel_main.h"
#include "cvtools/stub_log.h"

int filtergraph_create(FilterGraph** pfg, char* desc, cv::Scheduler* sch) {
    (void)pfg;
    (void)sch;
    av_free(desc);
    return cv_not_built("Filter graph construction (filtergraph_create)");
}

int filtergraph_bind_all() {
    // Nothing can have been created, so there is nothing to bind.
    return nb_filtergraphs > 0 ? cv_not_built("Filter graph binding (filtergraph_bind_all)") : 0;
}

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
