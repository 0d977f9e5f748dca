// Filter graph construction: the records, their logging classes, creating a
// graph from its description (learning its inputs and outputs) and freeing it.
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_filter.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cstddef>
#include <cstring>

#include "cvtools/compat/compat.h"
#include "cvtools/compat/graph_parse.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_opt.h"

namespace {

const char* filtergraph_item_name(void* obj) { return static_cast<FilterGraph*>(obj)->name; }

// The zero parent offset means these messages have no parent context. Logging with a FilterGraph
// pointer works because av_class is its first member, which av_log reads to find this class.
const AVClass filtergraph_class =
    cv::make_log_class("FilterGraph", 0, nullptr, filtergraph_item_name, AV_CLASS_CATEGORY_FILTER);

// Called by av_log with the OutputFilter itself. The log name lives in priv, so the fixed text
// covers an object whose priv is not yet set.
const char* ofilter_item_name(void* obj) {
    auto* ofp = static_cast<OutputFilter*>(obj);
    return ofp->priv ? ofp->priv->log_name : "OutputFilter";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The graph is the log parent of its outputs.
constexpr int kOutputFilterGraphOffset = static_cast<int>(offsetof(OutputFilter, log_parent));
#pragma GCC diagnostic pop

// The offset tells av_log where in OutputFilter to read the parent pointer. A null log_parent
// simply leaves the parent prefix out, which filtergraph_create_simple relies on.
const AVClass ofilter_class =
    cv::make_log_class("OutputFilter", kOutputFilterGraphOffset, nullptr, ofilter_item_name, AV_CLASS_CATEGORY_FILTER);

#define OFFSET(x) offsetof(OutputFilterOptions, x)
constexpr int kFlags = AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM;
// Each row maps an option name to a field of OutputFilterOptions, and av_opt_set_defaults in
// add_output writes the defaults given here. The row with a null name ends the table and must stay
// last.
const AVOption ofilter_options[] = {
    {"video_size", "", OFFSET(width), AV_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, 0, kFlags, nullptr},
    {"pixel_format", "", OFFSET(format), AV_OPT_TYPE_PIXEL_FMT, {.i64 = -1}, -1, INT32_MAX, kFlags, nullptr},
    {"colorspace",
     "",
     OFFSET(color_space),
     AV_OPT_TYPE_INT,
     {.i64 = AVCOL_SPC_UNSPECIFIED},
     0,
     INT32_MAX,
     kFlags,
     nullptr},
    {"color_range", "", OFFSET(color_range), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, kFlags, nullptr},
    {"alpha_mode", "", OFFSET(alpha_mode), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, kFlags, nullptr},
    {"chroma_location", "", OFFSET(chroma_location), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, kFlags, nullptr},
    {"ar", "", OFFSET(sample_rate), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, kFlags, nullptr},
    {"ch_layout", "", OFFSET(ch_layout), AV_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kFlags, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET

// "Parsed_anull_0:default" for a filter with one pad on that side, the
// filter's name otherwise.
char* describe_pad(const AVFilterInOut* io, bool input) {
    // The result is a new string the caller owns, or null when memory runs out. With several pads
    // on the side they all get the same text: both inputs of an overlay filter are described as
    // "overlay".
    const AVFilterContext* ctx = io->filter_ctx;
    const AVFilterPad* pads = input ? ctx->input_pads : ctx->output_pads;
    const unsigned nb_pads = input ? ctx->nb_inputs : ctx->nb_outputs;
    if (nb_pads > 1)
        return av_strdup(ctx->filter->name);
    return av_asprintf("%s:%s", ctx->name, avfilter_pad_get_name(pads, io->pad_idx));
}

char type_letter(enum AVMediaType type) {
    // av_get_media_type_string returns null for an unknown type, hence the '?' fallback. Video
    // gives 'v' and audio 'a'.
    const char* s = av_get_media_type_string(type);
    return s ? s[0] : '?';
}

}  // namespace

const AVClass output_filter_options_class =
    cv::make_log_class("OutputFilter", 0, ofilter_options, av_default_item_name, AV_CLASS_CATEGORY_FILTER);

// The fifo stores frame pointers, and freeing it releases only its own buffer, so the frames still
// queued are read out and freed first. The loop ends when a read from the empty fifo fails.
void FrameFifoDeleter::operator()(AVFifo* f) const noexcept {
    AVFrame* frame = nullptr;
    while (av_fifo_read(f, &frame, 1) >= 0) av_frame_free(&frame);
    av_fifo_freep2(&f);
}

// A channel layout with a custom order owns an allocated map that the implicit member destructors
// would not free, so each one held here is uninitialised by hand.
OutputFilterPriv::~OutputFilterPriv() {
    av_channel_layout_uninit(&ch_layout);
    av_channel_layout_uninit(&opts.ch_layout);
    for (AVChannelLayout& l : ch_layouts) av_channel_layout_uninit(&l);
}

// The constructors and destructors are defined here rather than in the header because the
// unique_ptr members point to types only declared there, and destroying them needs the complete
// type.
FilterInput::FilterInput() = default;
FilterInput::~FilterInput() = default;
OutputFilter::OutputFilter() = default;
OutputFilter::~OutputFilter() = default;
FilterGraph::FilterGraph() = default;
FilterGraph::~FilterGraph() = default;

namespace {

// Builds one graph input from a pad the parser left open and appends it to the graph. The name and
// label are copies, because the parser's list is freed once filtergraph_create has walked it.
int add_input(FilterGraph* fg, const AVFilterInOut* io) {
    auto ifp = std::make_unique<FilterInput>();
    ifp->priv = std::make_unique<FilterInputPriv>();
    ifp->graph = fg;
    // The count before the append is the new position, so the first input gets index 0.
    ifp->index = fg->nb_inputs;
    ifp->type = avfilter_pad_get_type(io->filter_ctx->input_pads, io->pad_idx);
    // Room for 8 frame pointers to begin with; the fifo grows by itself when more are written.
    ifp->priv->frame_queue.reset(av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW));
    ifp->name = describe_pad(io, true);
    if (io->name) {
        ifp->linklabel = av_strdup(io->name);
        if (!ifp->linklabel)
            return AVERROR(ENOMEM);
    }
    if (!ifp->priv->frame_queue || !ifp->name)
        return AVERROR(ENOMEM);
    FilterGraphPriv* p = fg->priv.get();
    // The raw pointer must be taken before the move on the next line empties ifp.
    p->input_ptrs.push_back(ifp.get());
    p->inputs.push_back(std::move(ifp));
    // Appending can move the vector's storage, so the public array pointer and count are refreshed
    // after every push.
    fg->inputs = p->input_ptrs.data();
    fg->nb_inputs = static_cast<int>(p->input_ptrs.size());

    // The type is checked only after the input is stored in the graph, so that filtergraph_free
    // finds it and releases its strings when this fails.
    const enum AVMediaType type = p->input_ptrs.back()->type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
        av_log(fg, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        return AVERROR(ENOSYS);
    }
    return 0;
}

// The counterpart of add_input for an open output pad. A null setup leaves flags, side data and
// crop values at their initial state; simple graphs come this way and hand their setup to
// output_filter_bind_encoder later.
int add_output(FilterGraph* fg, const AVFilterInOut* io, const OutputFilterSetup* setup) {
    auto ofp = std::make_unique<OutputFilter>();
    ofp->priv = std::make_unique<OutputFilterPriv>();
    OutputFilterPriv* op = ofp->priv.get();
    ofp->av_class = &ofilter_class;
    ofp->graph = fg;
    ofp->index = fg->nb_outputs;
    ofp->log_parent = fg;
    ofp->type = avfilter_pad_get_type(io->filter_ctx->output_pads, io->pad_idx);
    // The class pointer must be in place before av_opt_set_defaults, which finds the option table
    // through the first member of opts.
    op->opts.av_class = &output_filter_options_class;
    av_opt_set_defaults(&op->opts);
    // The first output of a graph, if video, logs as "vo0"; the second, if audio, as "ao1".
    snprintf(op->log_name, sizeof(op->log_name), "%co%d", type_letter(ofp->type), ofp->index);
    ofp->name = describe_pad(io, false);
    if (!ofp->name)
        return AVERROR(ENOMEM);
    if (io->name) {
        ofp->linklabel = av_strdup(io->name);
        if (!ofp->linklabel)
            return AVERROR(ENOMEM);
    }
    if (setup) {
        op->flags = setup->flags;
        if (setup->side_data) {
            int ret = op->side_data.clone_from(*setup->side_data);
            if (ret < 0)
                return ret;
            // The matrix is copied out only if the entry is large enough to fill displaymatrix; a
            // missing or shorter entry leaves the field as it was.
            if (const AVFrameSideData* sd = op->side_data.get(AV_FRAME_DATA_DISPLAYMATRIX);
                sd && sd->size >= sizeof(op->displaymatrix))
                memcpy(op->displaymatrix, sd->data, sizeof(op->displaymatrix));
        }
        op->crop_top = setup->crop_top;
        op->crop_bottom = setup->crop_bottom;
        op->crop_left = setup->crop_left;
        op->crop_right = setup->crop_right;
    }
    FilterGraphPriv* p = fg->priv.get();
    p->output_ptrs.push_back(ofp.get());
    p->outputs.push_back(std::move(ofp));
    fg->outputs = p->output_ptrs.data();
    fg->nb_outputs = static_cast<int>(p->output_ptrs.size());
    return 0;
}

}  // namespace

// Parses the description into a temporary library graph to learn its open pads, turns these into
// inputs and outputs, then registers the filter thread with the scheduler. ret carries the first
// error past the remaining steps to one shared cleanup.
int filtergraph_create(FilterGraph** pfg, char* desc, cv::Scheduler* sch, const OutputFilterSetup* setup) {
    cv::AvMallocPtr<char> desc_owner(desc);
    if (pfg)
        *pfg = nullptr;

    auto fg = std::make_unique<FilterGraph>();
    fg->priv = std::make_unique<FilterGraphPriv>();
    fg->av_class = &filtergraph_class;
    // With nb_filtergraphs at 2, a complex graph gets index 2 and the name "fc#2". A graph
    // returned through pfg gets -1, and filtergraph_create_simple replaces its name.
    fg->index = pfg ? -1 : nb_filtergraphs;
    fg->graph_desc = desc_owner.release();
    fg->disable_conversions = !auto_conversion_filters;
    fg->nb_threads = -1;
    fg->sch = sch;
    snprintf(fg->name, sizeof(fg->name), "fc#%d", fg->index);
    fg->priv->frame = cv::make_frame();
    fg->priv->frame_enc = cv::make_frame();
    if (!fg->priv->frame || !fg->priv->frame_enc) {
        // Failures go through filtergraph_free rather than the unique_ptr, since the destructors
        // do not free the C strings.
        FilterGraph* raw = fg.release();
        filtergraph_free(&raw);
        return AVERROR(ENOMEM);
    }

    int ret = 0;
    {
        // This graph lives only for this block. The pad lists point at its filter contexts, so
        // they are walked inside the block, and their owners, declared deeper, are destroyed
        // before it.
        cv::FilterGraphPtr graph(avfilter_graph_alloc());
        if (!graph) {
            ret = AVERROR(ENOMEM);
        } else {
            graph->nb_threads = 1;
            AVFilterInOut* ins = nullptr;
            AVFilterInOut* outs = nullptr;
            ret = cv_graph_parse(graph.get(), fg->graph_desc, hw_device_for_filters(), &ins, &outs, fg.get());
            cv::FilterInOutPtr ins_owner(ins), outs_owner(outs);
            for (AVFilterInOut* io = ins; ret >= 0 && io; io = io->next) ret = add_input(fg.get(), io);
            for (AVFilterInOut* io = outs; ret >= 0 && io; io = io->next) ret = add_output(fg.get(), io, setup);
        }
    }
    // Zero inputs are accepted here, as for a description that begins with a source filter; only a
    // lack of outputs is refused.
    if (ret >= 0 && fg->nb_outputs == 0) {
        av_log(fg.get(), AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        ret = AVERROR(ENOSYS);
    }
    if (ret >= 0) {
        // A non-negative result is the scheduler's index for the graph. The scheduler is given the
        // raw pointer, which stays valid because later release calls pass on ownership without
        // moving the object.
        ret = cv::register_filter_graph(sch, static_cast<unsigned>(fg->nb_inputs),
                                        static_cast<unsigned>(fg->nb_outputs), filtergraph_thread, fg.get());
        if (ret >= 0)
            fg->sch_idx = static_cast<unsigned>(ret);
    }
    if (ret < 0) {
        FilterGraph* raw = fg.release();
        filtergraph_free(&raw);
        return ret;
    }

    if (pfg) {
        *pfg = fg.release();
        return 0;
    }
    // The result goes to a local first: when the reallocation fails, the old list is still
    // allocated and filtergraph_list must keep pointing to it.
    FilterGraph** list = static_cast<FilterGraph**>(
        av_realloc_array(filtergraph_list, static_cast<size_t>(nb_filtergraphs) + 1, sizeof(*filtergraph_list)));
    if (!list) {
        // Registered but never started: the scheduler leaves it alone.
        cv::unregister_filter_graph(sch, fg->sch_idx);
        FilterGraph* raw = fg.release();
        filtergraph_free(&raw);
        return AVERROR(ENOMEM);
    }
    filtergraph_list = list;
    filtergraph_list[nb_filtergraphs++] = fg.release();
    return 0;
}

// Creates the graph, then checks its shape and binds both ends. Once creation has succeeded *pfg
// is set, so on a later error the caller still receives the graph and has to free it; if creation
// itself fails, *pfg is not written.
int filtergraph_create_simple(FilterGraph** pfg, InputStream* ist, char* desc, cv::Scheduler* sch, unsigned enc_idx,
                              const OutputFilterSetup* setup) {
    FilterGraph* fg = nullptr;
    int ret = filtergraph_create(&fg, desc, sch, nullptr);
    if (ret < 0)
        return ret;
    *pfg = fg;
    fg->is_simple = 1;
    // Indexing is valid before the count check below because filtergraph_create refuses a graph
    // without outputs. inputs[0] has no such guarantee and is used only after the check.
    fg->outputs[0]->log_parent = nullptr;
    // The output side passes the stream's type in the setup's encoder.
    const enum AVMediaType type = setup && setup->enc ? setup->enc->type : AVMEDIA_TYPE_UNKNOWN;
    // A video encoder and the setup name "#0:1" give "vf#0:1". Text beyond the 31 characters that
    // fit is cut off.
    snprintf(fg->name, sizeof(fg->name), "%cf%s", type_letter(type), setup && setup->name ? setup->name : "");

    if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
        av_log(fg, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d "
               "input(s) and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) "
               "instead.\n",
               fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
        return AVERROR(EINVAL);
    }
    // Without an encoder in the setup, type is AVMEDIA_TYPE_UNKNOWN, so a video or audio output is
    // rejected here.
    if (fg->outputs[0]->type != type) {
        av_log(fg, AV_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               av_get_media_type_string(fg->outputs[0]->type), av_get_media_type_string(type));
        return AVERROR(EINVAL);
    }

    ret = filter_input_bind_stream(fg->inputs[0], ist, setup ? &setup->vs : nullptr);
    if (ret < 0)
        return ret;
    ret = output_filter_bind_encoder(fg->outputs[0], enc_idx, setup);
    if (ret < 0)
        return ret;
    // A negative count means not set and keeps the -1 from creation, while 0 is passed on as a
    // real value.
    if (setup && setup->nb_threads >= 0)
        fg->nb_threads = setup->nb_threads;
    return 0;
}

// Frees the strings by hand and leaves the structures to their unique_ptrs. It touches neither the
// scheduler registration nor filtergraph_list, so those are the caller's concern.
void filtergraph_free(FilterGraph** pfg) {
    if (!pfg || !*pfg)
        return;
    // Ownership is taken first, but the object is destroyed only on return, after the loops have
    // used its inputs and outputs.
    std::unique_ptr<FilterGraph> fg(*pfg);
    *pfg = nullptr;
    if (fg->priv) {
        for (auto& ifp : fg->priv->inputs) {
            av_freep(&ifp->name);
            av_freep(&ifp->input_name);
            av_freep(&ifp->linklabel);
        }
        for (auto& ofp : fg->priv->outputs) {
            av_freep(&ofp->name);
            av_freep(&ofp->linklabel);
            av_freep(&ofp->output_name);
            av_freep(&ofp->apad);
        }
    }
    av_freep(&fg->graph_desc);
}
