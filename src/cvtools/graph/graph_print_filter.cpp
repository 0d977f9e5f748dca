// Recording of one filter graph's description at the end of its filter
// thread: the graph, its inputs and outputs and, when it was configured,
// every filter with its links.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "cvtools/corvel_filter_internal.h"
#include "cvtools/graph/graph_print.h"
#include "cvtools/graph/graph_print_internal.h"

namespace {

// The finished records, one per filter graph.
std::mutex records_lock;
// The graph's address serves only as a lookup key and is not followed through the map. An entry
// stays until gp_take_record moves it out, which graph_print_filtergraph also does before it
// records the same graph again.
std::map<const FilterGraph*, std::string> records;  // guarded by records_lock

// The format must consume exactly two ints. The longest one used here, "Graph_%d_%d", needs at
// most 29 characters, so 64 bytes hold it; snprintf would cut a longer text instead of overrunning
// buf.
std::string fmt(const char* format, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, a, b);
    return buf;
}

// frames_ref must be non-null and its data an AVHWFramesContext, because the cast is unchecked;
// print_link_props tests the link's reference first. The section opened here nests inside the
// link's own section and is closed before returning.
void print_hw_frames(GraphPrintState* gps, const AVBufferRef* frames_ref) {
    const auto* hw = reinterpret_cast<const AVHWFramesContext*>(frames_ref->data);
    gp_section_header(gps, nullptr, SECTION_ID_HWFRAMESCONTEXT);
    gp_print_int(gps, "has_hw_frames_context", 1, gps->opt_flags);
    gp_print_str(gps, "hw_device_type", av_hwdevice_get_type_name(hw->device_ctx->type));
    const AVPixFmtDescriptor* hw_desc = av_pix_fmt_desc_get(hw->format);
    // The descriptor is null for a format the library does not know, such as AV_PIX_FMT_NONE. The
    // name and alias are then left out while the rest of the section is still written.
    if (hw_desc) {
        gp_print_str(gps, "hw_pixel_format", hw_desc->name);
        if (hw_desc->alias)
            gp_print_str(gps, "hw_pixel_format_alias", hw_desc->alias, gps->opt_flags);
    }
    const AVPixFmtDescriptor* sw_desc = av_pix_fmt_desc_get(hw->sw_format);
    if (sw_desc) {
        gp_print_str(gps, "sw_pixel_format", sw_desc->name);
        if (sw_desc->alias)
            gp_print_str(gps, "sw_pixel_format_alias", sw_desc->alias, gps->opt_flags);
    }
    gp_print_int(gps, "width", hw->width);
    gp_print_int(gps, "height", hw->height);
    gp_print_int(gps, "initial_pool_size", hw->initial_pool_size);
    gp_section_footer(gps);
}

// In compact mode 1920 and 1080 become one value "1920x1080"; otherwise they stay two integers
// under separate keys.
void print_size(GraphPrintState* gps, int w, int h) {
    if (gps->compact_text) {
        gp_print_str(gps, "size", fmt("%dx%d", w, h).c_str());
    } else {
        gp_print_int(gps, "width", w);
        gp_print_int(gps, "height", h);
    }
}

// The link's media type, format, size or audio layout and time base. The
// installed library keeps no colour properties on links, so color_range and
// color_space are never printed.
void print_link_props(GraphPrintState* gps, const AVFilterLink* link) {
    char buf[256];
    gp_print_str(gps, "media_type", av_get_media_type_string(link->type), gps->opt_flags);
    // A media type without a case of its own adds nothing between the media type and the time
    // base.
    switch (link->type) {
    case AVMEDIA_TYPE_SUBTITLE:
        // A zero in either dimension means there is no size to show, so the lines are left out
        // rather than printed as 0.
        if (link->w && link->h)
            print_size(gps, link->w, link->h);
        break;
    case AVMEDIA_TYPE_AUDIO:
        av_channel_layout_describe(&link->ch_layout, buf, sizeof(buf));
        gp_print_str(gps, "channel_layout", buf);
        gp_print_unit_int(gps, "channels", link->ch_layout.nb_channels, "ch");
        if (gps->compact_text) {
            // Dividing by 1000.0 keeps the fraction: 44100 gives "44.1 kHz". buf still held the
            // channel layout until now, so this reuse relies on gp_print_str being done with its
            // text when it returns.
            std::snprintf(buf, sizeof(buf), "%.1f kHz", link->sample_rate / 1000.0);
            gp_print_str(gps, "sample_rate", buf);
        } else {
            gp_print_unit_int(gps, "sample_rate", link->sample_rate, "Hz");
        }
        break;
    case AVMEDIA_TYPE_VIDEO: {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(link->format));
        // On a hardware link the link's format names only the hardware surface, so the software
        // format is fetched from the frames context and the two are joined, for example "vaapi |
        // nv12". A "?" stands in for a null name, which must not reach %s.
        if (link->hw_frames_ctx) {
            const auto* hw = reinterpret_cast<const AVHWFramesContext*>(link->hw_frames_ctx->data);
            const char* sw = av_get_pix_fmt_name(hw->sw_format);
            std::snprintf(buf, sizeof(buf), "%s | %s", name ? name : "?", sw ? sw : "?");
            gp_print_str(gps, "format", buf);
        } else {
            gp_print_str(gps, "format", name ? name : "?");
        }
        print_size(gps, link->w, link->h);
        gp_print_str(gps, "sar", fmt("%d:%d", link->sample_aspect_ratio.num, link->sample_aspect_ratio.den).c_str());
        break;
    }
    default: break;
    }
    gp_print_str(gps, "time_base", fmt("%d/%d", link->time_base.num, link->time_base.den).c_str(), gps->opt_flags);
    // The hardware frames come last because they open a nested section; all plain values of the
    // link are written before it.
    if (link->hw_frames_ctx)
        print_hw_frames(gps, link->hw_frames_ctx);
}

// Filled by graph_print_filtergraph while it writes the graph's inputs and outputs, then read by
// print_filter, so those loops must run before any filter is printed. A key's presence alone marks
// a filter as an end of the graph, even when its value is empty.
struct Endpoints {
    std::map<std::string, std::string> inputs;   // source instance name -> label or input name
    std::map<std::string, std::string> outputs;  // sink instance name -> output name
};

// A link points straight at its own pad, so index 0 is the right one and not the filter's first
// pad. A null pad or a null name gives "pad".
const char* pad_name(const AVFilterPad* pads) {
    const char* n = pads ? avfilter_pad_get_name(pads, 0) : nullptr;
    return n ? n : "pad";
}

// Writes one filter section with two nested lists, inputs then outputs. Each header needs its
// footer in reverse order, or what follows would land in the wrong section.
void print_filter(GraphPrintState* gps, const AVFilterContext* f, const Endpoints& ends) {
    // The same id names the section and is repeated as filter_id in each link. It must outlive
    // data, which only points at its characters. With prefix 0, "Parsed_scale_0" becomes
    // "G0_Parsed_scale_0".
    const std::string id = gp_prefixed_id(gps, f->name);
    const TextSectionData data{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_FILTER);
    gp_print_str(gps, "filter_name", f->filter->name);
    if (f->filter->description)
        gp_print_str(gps, "description", f->filter->description, gps->opt_flags);
    gp_print_int(gps, "nb_inputs", f->nb_inputs, gps->opt_flags);
    gp_print_int(gps, "nb_outputs", f->nb_outputs, gps->opt_flags);
    if (f->hw_device_ctx) {
        const auto* dev = reinterpret_cast<const AVHWDeviceContext*>(f->hw_device_ctx->data);
        gp_print_int(gps, "has_hw_device_context", 1, gps->opt_flags);
        gp_print_str(gps, "hw_device_type", av_hwdevice_get_type_name(dev->type), gps->opt_flags);
    }
    // The library's default is -1, so only a positive request is worth a line.
    if (f->extra_hw_frames > 0)
        gp_print_int(gps, "extra_hw_frames", f->extra_hw_frames);

    gp_section_header(gps, nullptr, SECTION_ID_FILTER_INPUTS);
    for (unsigned j = 0; j < f->nb_inputs; j++) {
        const AVFilterLink* link = f->inputs[j];
        // A pad that is not connected has a null link and is skipped without renumbering: with
        // pads 0 and 2 linked, the indices printed are 0 and 2.
        if (!link)
            continue;
        const TextSectionData ld{nullptr, av_get_media_type_string(link->type), 0};
        gp_section_header(gps, &ld, SECTION_ID_FILTER_INPUT);
        gp_print_int(gps, "input_index", j, gps->opt_flags);
        gp_print_str(gps, "pad_name", pad_name(link->dstpad), gps->opt_flags);
        // A link coming from one of the graph's sources is given the id of what feeds that source:
        // the name "0:1" becomes "in_0_1", without the graph prefix. Any other source filter gets
        // the prefixed id under which print_filter writes it.
        const auto in = ends.inputs.find(link->src->name);
        const std::string src_id =
            in != ends.inputs.end() ? gp_sanitized(("in_" + in->second).c_str()) : gp_prefixed_id(gps, link->src->name);
        gp_print_str(gps, "source_filter_id", src_id.c_str());
        gp_print_str(gps, "source_pad_name", pad_name(link->srcpad), gps->opt_flags);
        gp_print_str(gps, "filter_id", id.c_str());
        print_link_props(gps, link);
        gp_section_footer(gps);
    }
    gp_section_footer(gps);

    gp_section_header(gps, nullptr, SECTION_ID_FILTER_OUTPUTS);
    for (unsigned j = 0; j < f->nb_outputs; j++) {
        const AVFilterLink* link = f->outputs[j];
        if (!link)
            continue;
        gp_section_header(gps, nullptr, SECTION_ID_FILTER_OUTPUT);
        // The mirror case for sinks: an output named "v.0" becomes "out_v_0", while a link to an
        // inner filter uses that filter's prefixed id.
        const auto out = ends.outputs.find(link->dst->name);
        const std::string dst_id = out != ends.outputs.end() ? gp_sanitized(("out_" + out->second).c_str())
                                                             : gp_prefixed_id(gps, link->dst->name);
        gp_print_str(gps, "dest_filter_id", dst_id.c_str());
        gp_print_int(gps, "output_index", j);
        gp_print_str(gps, "pad_name", pad_name(link->srcpad));
        gp_print_str(gps, "dest_pad_name", pad_name(link->dstpad), gps->opt_flags);
        gp_print_str(gps, "filter_id", id.c_str());
        print_link_props(gps, link);
        gp_section_footer(gps);
    }
    gp_section_footer(gps);
    // The footer before this one closed the list of outputs; this one closes the filter itself.
    gp_section_footer(gps);
}

}  // namespace

// Moves the text out and erases the entry under one lock, so two callers cannot both receive the
// same record; the second gets an empty string.
std::string gp_take_record(const FilterGraph* fg) {
    std::string r;
    std::lock_guard<std::mutex> lock(records_lock);
    auto it = records.find(fg);
    if (it != records.end()) {
        r = std::move(it->second);
        records.erase(it);
    }
    return r;
}

// Builds the record in a local string and publishes it as the last step. With a null graph the
// inputs and outputs are described without filter ids and the filters section is left out. If
// initialisation fails, its error is returned and the graph has no record, since the earlier one
// is already gone.
int graph_print_filtergraph(FilterGraph* fg, const AVFilterGraph* graph) {
    (void)gp_take_record(fg);  // an earlier record is replaced
    // Declared before state, which writes into it through a pointer, so the string is destroyed
    // after the state.
    std::string record;
    std::unique_ptr<GraphPrintState> state;
    int ret = graph_print_init(&record, &state, 1);
    if (ret < 0)
        return ret;
    GraphPrintState* gps = state.get();
    gp_section_header(gps, nullptr, SECTION_ID_FILTERGRAPH);
    gp_print_int(gps, "graph_index", fg->index);
    gp_print_str(gps, "name", fmt("Graph %d.%d", gps->id_prefix_num, fg->index).c_str());
    const std::string graph_id = fmt("Graph_%d_%d", gps->id_prefix_num, fg->index);
    gp_print_str(gps, "id", graph_id.c_str());
    gp_print_str(gps, "description", fg->graph_desc ? fg->graph_desc : "");

    Endpoints ends;
    std::string id = gp_prefixed_id(gps, "Input_File");
    TextSectionData data{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_GRAPH_INPUTS);
    for (int i = 0; i < fg->nb_inputs; i++) {
        const FilterInput* ifp = fg->inputs[i];
        // Null when the graph is not configured or the input has no private data; the filter lines
        // and the entry in ends are then skipped.
        const AVFilterContext* src = graph && ifp->priv ? ifp->priv->filter : nullptr;
        gp_section_header(gps, nullptr, SECTION_ID_GRAPH_INPUT);
        gp_print_int(gps, "input_index", i);
        if (ifp->linklabel)
            gp_print_str(gps, "link_label", ifp->linklabel);
        if (src) {
            gp_print_str(gps, "filter_id", gp_prefixed_id(gps, src->name).c_str());
            gp_print_str(gps, "filter_name", src->filter->name);
            // The bound source's name ("%d:%d") comes first: it is what the
            // decoder's id is made of, so the diagram joins the two.
            const char* label = ifp->input_name ? ifp->input_name : ifp->linklabel ? ifp->linklabel : ifp->name;
            // The entry is made even with an empty label, because print_filter and the skip test
            // below look for the key.
            ends.inputs[src->name] = label ? label : "";
        }
        gp_print_str(gps, "media_type", av_get_media_type_string(ifp->type));
        gp_section_footer(gps);
    }
    gp_section_footer(gps);

    id = gp_prefixed_id(gps, "Output_File");
    // id has just been given new text, so the pointer kept in data may be stale and has to be
    // taken again.
    data = TextSectionData{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_GRAPH_OUTPUTS);
    for (int i = 0; i < fg->nb_outputs; i++) {
        const OutputFilter* ofp = fg->outputs[i];
        const AVFilterContext* sink = graph && ofp->priv ? ofp->priv->filter : nullptr;
        const char* name = ofp->output_name ? ofp->output_name : ofp->name;
        gp_section_header(gps, nullptr, SECTION_ID_GRAPH_OUTPUT);
        gp_print_int(gps, "output_index", i);
        gp_print_str(gps, "name", name ? name : "");
        if (ofp->linklabel)
            gp_print_str(gps, "link_label", ofp->linklabel);
        if (sink) {
            gp_print_str(gps, "filter_id", gp_prefixed_id(gps, sink->name).c_str());
            gp_print_str(gps, "filter_name", sink->filter->name);
            ends.outputs[sink->name] = name ? name : "";
        }
        gp_print_str(gps, "media_type", av_get_media_type_string(ofp->type));
        gp_section_footer(gps);
    }
    gp_section_footer(gps);

    if (graph) {
        data = TextSectionData{graph_id.c_str(), nullptr, 0};
        gp_section_header(gps, &data, SECTION_ID_FILTERS);
        // In diagram mode the name, description and id already written for the graph are repeated
        // inside this section.
        if (gps->is_diagram) {
            gp_print_str(gps, "name", fmt("Graph %d.%d", gps->id_prefix_num, fg->index).c_str());
            gp_print_str(gps, "description", fg->graph_desc ? fg->graph_desc : "");
            gp_print_str(gps, "id", graph_id.c_str());
        }
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            const AVFilterContext* f = graph->filters[i];
            // Leaving out the sources and sinks does not break the links of their neighbours, as
            // print_filter replaces these filters by their "in_" or "out_" ids.
            if (gps->skip_buffer_filters && (ends.inputs.count(f->name) || ends.outputs.count(f->name)))
                continue;
            print_filter(gps, f, ends);
        }
        gp_section_footer(gps);
    }
    gp_section_footer(gps);

    // The lock covers just the move of the finished text, so threads recording different graphs do
    // not wait for each other during the walk.
    std::lock_guard<std::mutex> lock(records_lock);
    records[fg] = std::move(record);
    return 0;
}
