// Filter graphs: simple graphs (one per encoded output stream) and complex
// graphs (-filter_complex / -lavfi), their inputs and outputs.
//
// The entry point creates one complex graph per description, binds all of
// them once every file is open, sends console commands to them and frees
// them at the end of the program. This module is still a placeholder:
// filtergraph_create refuses with AVERROR(ENOSYS); with no graph,
// filtergraph_bind_all has nothing to do and succeeds.
#pragma once

extern "C" {
#include <libavutil/avutil.h>
}

#include <atomic>
#include <cstdint>

#include "cvtools/corvel_sched.h"

struct FilterGraph;

struct FilterInput {
    FilterGraph* graph;
    char* name;  // description of the pad
    int index;
    enum AVMediaType type;
};

struct OutputFilter {
    const AVClass* av_class;
    FilterGraph* graph;
    char* name;  // description of the pad
    int index;
    enum AVMediaType type;
    // Written by the filter thread, read by the progress report.
    std::atomic<uint64_t> frames_duplicated;  // atomic
    std::atomic<uint64_t> frames_dropped;     // atomic
};

struct FilterGraph {
    const AVClass* av_class;
    int index;  // position in filtergraph_list; -1 for a simple graph
    FilterInput** inputs;
    int nb_inputs;
    OutputFilter** outputs;
    int nb_outputs;
    int is_simple;
};

// Creates a graph from desc (ownership taken, freed on every path). With
// pfg null the graph is complex and appended to filtergraph_list.
[[nodiscard]] int filtergraph_create(FilterGraph** pfg, char* desc, cv::Scheduler* sch);
// Binds every complex graph's free inputs and checks its outputs.
[[nodiscard]] int filtergraph_bind_all();
// Frees a graph; accepts a null *pfg, sets it null.
void filtergraph_free(FilterGraph** pfg);
// Hands a console command to the graph's thread (time in seconds, -1 now).
void filtergraph_send_command(FilterGraph* fg, double time, const char* target, const char* command, const char* arg,
                              int all_filters);
