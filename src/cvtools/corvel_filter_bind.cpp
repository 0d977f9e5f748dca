// Binding graph inputs and outputs to their peers: encoders, other graphs'
// outputs, loopback decoders; the final binding pass over the complex graphs.
// Binding to input streams is in corvel_filter_stream.cpp.
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/corvel_main.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Copies entries up to, but not including, the one that is_end accepts. The source arrays carry no
// length, so each caller passes the end test that suits its type. A null src leaves dst empty, and
// clearing first drops whatever an earlier call stored.
template <typename T, typename IsEnd>
void copy_list(std::vector<T>& dst, const T* src, IsEnd is_end) {
    dst.clear();
    if (src)
        for (; !is_end(*src); src++) dst.push_back(*src);
}

}  // namespace

// "pts=<n>|key=value:key=value,pts=<n>|..." into the output's schedule.
int parse_reinit_opts(OutputFilter* ofp, const char* text) {
    OutputFilterPriv* op = ofp_priv(ofp);
    const char* p = text;
    while (*p) {
        // For "pts=0|b=1M,pts=500|b=2M" the comma is found at offset 10, so the first entry is the
        // ten characters "pts=0|b=1M". The last entry has no comma and runs to the end of the
        // text.
        const char* end = strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        cv::AvMallocPtr<char> entry(av_strndup(p, len));
        if (!entry)
            return AVERROR(ENOMEM);
        // Writing a terminator over the bar splits the private copy into two strings, "pts=0" and
        // "b=1M", and leaves the caller's text untouched. A missing bar is only remembered here
        // and refused together with the number checks below.
        char* bar = strchr(entry.get(), '|');
        if (bar)
            *bar = '\0';
        if (strncmp(entry.get(), "pts=", 4)) {
            av_log(ofp, AV_LOG_ERROR, "Invalid reinit identifier\n");
            return AVERROR(EINVAL);
        }
        const char* num = entry.get() + 4;
        char* num_end = nullptr;
        // strtoll reports overflow through errno alone, so it has to be cleared first. Base 0 also
        // accepts hexadecimal: "pts=0x10|..." gives 16.
        errno = 0;
        const long long pts = strtoll(num, &num_end, 0);
        // Refuses an empty number, trailing characters, overflow, a negative value and an entry
        // without a bar. The bar test must come before the dictionary is parsed, because that
        // parse starts at bar + 1.
        if (!*num || *num_end || errno || pts < 0 || !bar)
            return AVERROR(EINVAL);
        AVDictionary* d = nullptr;
        if (av_dict_parse_string(&d, bar + 1, "=", ":", 0) < 0) {
            av_dict_free(&d);
            av_log(ofp, AV_LOG_ERROR, "Error parsing encoder options\n");
            return AVERROR(EINVAL);
        }
        // The schedule entry takes ownership of the dictionary, so nothing is freed on this path.
        // With no text after the bar, d is still null and the entry has no options.
        op->reinit_schedule.push_back(ReinitEntry{pts, cv::DictPtr(d)});
        if (!end)
            break;
        // Steps over the comma and any whitespace after it, so entries may be spread over several
        // lines. After a trailing comma p stands on the terminator and the loop ends normally.
        p = end + 1;
        while (is_blank(*p)) p++;
    }
    return 0;
}

// Ties an output to encoder enc_idx and copies the limits that encoder puts on the format. Each
// property is stored either as one fixed value in op->opts or, when setup leaves it open, as a
// list of accepted values; the configure_output functions turn these into filter arguments. The
// output must not be bound yet, and its media type must match the encoder's if one is given.
int output_filter_bind_encoder(OutputFilter* ofp, unsigned enc_idx, const OutputFilterSetup* setup) {
    FilterGraph* fg = ofp->graph;
    OutputFilterPriv* op = ofp_priv(ofp);
    av_assert0(!ofp->bound);
    av_assert0(!setup->enc || setup->enc->type == ofp->type);

    ofp->bound = 1;
    // Bit 1 of state stands for a finished binding and is set together with bound. Bit 2 is the
    // trial mark of bind_pass, which filtergraph_bind_all clears again; bit 1 is left alone there.
    op->state |= 1u;
    // A bound output is no longer looked up by label, so the label is released.
    av_freep(&ofp->linklabel);
    op->flags |= setup->flags;
    op->ts_offset = setup->ts_offset;
    op->enc_timebase = setup->output_tb;
    op->trim_start_us = setup->trim_start_us;
    op->trim_duration_us = setup->trim_duration_us;
    ofp->output_name = av_strdup(setup->name ? setup->name : "");
    if (!ofp->output_name)
        return AVERROR(ENOMEM);

    if (setup->reinit_opts) {
        int ret = parse_reinit_opts(ofp, setup->reinit_opts);
        if (ret < 0)
            return ret;
    }

    AVDictionary* d = nullptr;
    // A null sws_opts leaves d null, and the reset below then stores an empty dictionary. Once
    // op->sws_opts owns the copy, d must be cleared, or the next av_dict_copy would add the
    // resampler options to the scaler's dictionary.
    if (setup->sws_opts && av_dict_copy(&d, setup->sws_opts, 0) < 0)
        return AVERROR(ENOMEM);
    op->sws_opts.reset(d);
    d = nullptr;
    if (setup->swr_opts && av_dict_copy(&d, setup->swr_opts, 0) < 0)
        return AVERROR(ENOMEM);
    op->swr_opts.reset(d);
    if (op->flags & OFILTER_FLAG_24BIT_SAMPLES) {
        // av_dict_set may replace the dictionary pointer, so ownership is taken out of the holder
        // for the call. It is put back before ret is checked, so that the dictionary keeps an
        // owner when the call fails.
        d = op->swr_opts.release();
        const int ret = av_dict_set(&d, "output_sample_bits", "24", 0);
        op->swr_opts.reset(d);
        if (ret < 0)
            return ret;
    }

    if (fg->is_simple)
        av_strlcpy(op->log_name, fg->name, sizeof(op->log_name));
    else
        snprintf(op->log_name, sizeof(op->log_name), "->%s", ofp->output_name);

    OutputFilterOptions& o = op->opts;
    if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        o.format = setup->format;
        // A negative format means that none was chosen, and the same value ends the list. Sample
        // rates use 0 in both roles.
        if (o.format < 0)
            copy_list(op->formats, setup->formats, [](int f) { return f < 0; });
        o.sample_rate = setup->sample_rate;
        if (!o.sample_rate)
            copy_list(op->sample_rates, setup->sample_rates, [](int r) { return r == 0; });
        if (setup->ch_layout.nb_channels) {
            int ret = 0;
            // A layout of unspecified order tells only how many channels there are, so a real
            // layout with that count has to be picked. With 2 channels and a list of mono, stereo
            // and 5.1, mono fails the count test and stereo is copied.
            if (setup->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
                ret = av_channel_layout_copy(&o.ch_layout, &setup->ch_layout);
            } else {
                bool found = false;
                for (const AVChannelLayout* l = setup->ch_layouts; l && l->nb_channels; l++) {
                    if (l->nb_channels == setup->ch_layout.nb_channels) {
                        ret = av_channel_layout_copy(&o.ch_layout, l);
                        found = true;
                        break;
                    }
                }
                // Without a list, or when no entry has the right count, the library's default
                // layout for that many channels is used. found is separate from ret, so a failed
                // copy is reported and not replaced by the default.
                if (!found) {
                    av_channel_layout_uninit(&o.ch_layout);
                    av_channel_layout_default(&o.ch_layout, setup->ch_layout.nb_channels);
                }
            }
            if (ret < 0)
                return ret;
        } else {
            // No channel count was asked for, so every layout in the list is kept as a choice. The
            // list ends at an entry with zero channels.
            for (const AVChannelLayout* l = setup->ch_layouts; l && l->nb_channels; l++) {
                AVChannelLayout c{};
                int ret = av_channel_layout_copy(&c, l);
                if (ret < 0)
                    return ret;
                op->ch_layouts.push_back(c);
            }
        }
    } else if (ofp->type == AVMEDIA_TYPE_VIDEO) {
        o.width = setup->width;
        o.height = setup->height;
        o.format = setup->format;
        if (o.format < 0)
            copy_list(op->formats, setup->formats, [](int f) { return f < 0; });
        o.color_space = setup->color_space;
        // The colour space list ends at AVCOL_SPC_UNSPECIFIED and not at 0, because 0 is
        // AVCOL_SPC_RGB, a valid choice. The properties below do end their lists at 0.
        if (o.color_space == AVCOL_SPC_UNSPECIFIED)
            copy_list(op->color_spaces, setup->color_spaces, [](int v) { return v == AVCOL_SPC_UNSPECIFIED; });
        o.color_range = setup->color_range;
        if (!o.color_range)
            copy_list(op->color_ranges, setup->color_ranges, [](int v) { return v == 0; });
        o.alpha_mode = setup->alpha_mode;
        if (!o.alpha_mode)
            copy_list(op->alpha_modes, setup->alpha_modes, [](int v) { return v == 0; });
        o.chroma_location = setup->chroma_location;
        if (!o.chroma_location)
            copy_list(op->chroma_locations, setup->chroma_locations, [](int v) { return v == 0; });
        // The flag belongs to the graph and is only ever added to here, so one video output that
        // forbids conversion turns automatic conversion off for the whole graph in
        // filtergraph_configure.
        fg->disable_conversions |= static_cast<int>(op->flags & OFILTER_FLAG_DISABLE_CONVERT);

        op->fps.last_frame = cv::make_frame();
        if (!op->fps.last_frame)
            return AVERROR(ENOMEM);
        op->fps.fps_mode = setup->fps_mode;
        op->fps.framerate = setup->frame_rate;
        op->fps.framerate_max = setup->max_frame_rate;
        copy_list(op->fps.framerate_supported, setup->frame_rates,
                  [](AVRational r) { return r.num == 0 && r.den == 0; });
        // The encoder may be absent, as the assertion at the top allows, so it is tested before
        // its id is read.
        if (setup->enc && setup->enc->id == AV_CODEC_ID_MPEG4)
            op->fps.framerate_clip = 65535;
        op->fps.dup_warning = 1000;
    }

    return cv::link(fg->sch, cv::node_filter_out(fg->sch_idx, static_cast<unsigned>(ofp->index)),
                    cv::node_encoder(enc_idx));
}

// Ties an input to the scheduler node src and takes over opts. type_src may differ from the
// input's own type: a subtitle source is drawn onto video frames and then feeds a video input.
int filter_input_bind_source(FilterInput* ifp, cv::NodeRef src, enum AVMediaType type_src, FilterInputOptions&& opts) {
    FilterGraph* fg = ifp->graph;
    FilterInputPriv* ip = ifp_priv(ifp);
    ifp->bound = 1;
    ifp->type_src = type_src;
    ifp->opts = std::move(opts);
    av_freep(&ifp->input_name);
    // Read from ifp->opts, since the caller's opts has been moved from by now. A missing name
    // becomes an empty string, so input_name is not null after success.
    ifp->input_name = av_strdup(ifp->opts.name ? ifp->opts.name.get() : "");
    if (!ifp->input_name)
        return AVERROR(ENOMEM);

    int ret = cv::link(fg->sch, src, cv::node_filter_in(fg->sch_idx, static_cast<unsigned>(ifp->index)));
    if (ret < 0)
        return ret;

    if (type_src == AVMEDIA_TYPE_SUBTITLE) {
        ip->sub2video_frame = cv::make_frame();
        if (!ip->sub2video_frame)
            return AVERROR(ENOMEM);
        // Subtitles bring no picture format of their own, so it is fixed here. This makes the
        // format known before the first subtitle arrives, which filtergraph_inputs_known tests
        // for. Times are in microseconds, 1/AV_TIME_BASE.
        ip->width = ifp->opts.sub2video_width;
        ip->height = ifp->opts.sub2video_height;
        ip->format = AV_PIX_FMT_BGRA;
        ip->time_base = AVRational{1, AV_TIME_BASE};
        av_log(fg, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ip->width, ip->height);
    }
    return 0;
}

// Ties output out_idx of fg_src to an input of another graph and marks both ends as bound. out_idx
// must be a valid index, and both ends must be unbound. A type mismatch is found before the output
// is touched.
int filter_input_bind_graph_output(FilterGraph* fg_src, FilterInput* ifp, int out_idx) {
    FilterGraph* fg = ifp->graph;
    OutputFilter* ofp = fg_src->outputs[out_idx];
    av_assert0(!ifp->bound);
    ifp->bound = 1;
    if (ifp->type != ofp->type) {
        av_log(fg, AV_LOG_ERROR, "Tried to connect %s output to %s input\n", av_get_media_type_string(ofp->type),
               av_get_media_type_string(ifp->type));
        return AVERROR(EINVAL);
    }
    ifp->type_src = ifp->type;
    av_freep(&ifp->input_name);
    // Both ends get the same name, built from the receiving side: input 0 of graph 1 gives
    // "fg:1:0". It is stored in opts.name as well, because the configuration code builds its
    // filter names from there.
    ifp->input_name = av_asprintf("fg:%d:%d", fg->index, ifp->index);
    if (!ifp->input_name)
        return AVERROR(ENOMEM);
    ifp->opts.name.reset(av_strdup(ifp->input_name));
    if (!ifp->opts.name)
        return AVERROR(ENOMEM);

    av_assert0(!ofp->bound);
    ofp->bound = 1;
    ofp_priv(ofp)->state |= 1u;
    av_freep(&ofp->linklabel);
    av_freep(&ofp->output_name);
    ofp->output_name = av_strdup(ifp->input_name);
    if (!ofp->output_name)
        return AVERROR(ENOMEM);
    ifp->ofilter_src = ofp;
    snprintf(ofp_priv(ofp)->log_name, sizeof(ofp_priv(ofp)->log_name), "->%s", ofp->output_name);

    return cv::link(fg->sch, cv::node_filter_out(fg_src->sch_idx, static_cast<unsigned>(out_idx)),
                    cv::node_filter_in(fg->sch_idx, static_cast<unsigned>(ifp->index)));
}

// ---- The final binding ------------------------------------------------------

namespace {

// The output of another complex graph that carries label (null label: any
// unbound output). Not committing, outputs already marked are skipped.
bool find_graph_output(const FilterGraph* self, const char* label, bool commit, FilterGraph** out_fg, int* out_idx) {
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph* other = filtergraph_list[i];
        if (other == self)
            continue;
        for (int j = 0; j < other->nb_outputs; j++) {
            OutputFilter* ofp = other->outputs[j];
            // In the trial pass, bound is still unset for outputs that were merely claimed, so
            // state has to keep two inputs from claiming the same one. In the committing pass
            // those marks must be ignored, or no claimed output could be found again.
            const unsigned state = ofp_priv(ofp)->state;
            if (ofp->bound || (!commit && state))
                continue;
            if (label && (!ofp->linklabel || strcmp(ofp->linklabel, label)))
                continue;
            *out_fg = other;
            *out_idx = j;
            return true;
        }
    }
    return false;
}

// Finds a source for each unbound input, in order. With commit false, matches with other graphs
// are only marked; with commit true they are made. Both passes scan graphs and outputs in the same
// order, so the second repeats the choices of the first. Graph outputs are tried before input
// streams, for labelled and unlabelled inputs alike.
int bind_pass(FilterGraph* fg, bool commit) {
    for (int i = 0; i < fg->nb_inputs; i++) {
        FilterInput* ifp = fg->inputs[i];
        if (ifp->bound)
            continue;
        int ret = 0;
        FilterGraph* src_fg = nullptr;
        int src_idx = 0;
        if (ifp->linklabel && !strncmp(ifp->linklabel, "dec:", 4)) {
            // This call gets no commit argument, so it runs in the trial pass too. An input it has
            // bound is skipped by later passes.
            ret = bind_input_to_decoder(fg, ifp);
            if (ret < 0) {
                av_log(fg, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n", ifp->name);
                return ret;
            }
        } else if (ifp->linklabel) {
            if (find_graph_output(fg, ifp->linklabel, commit, &src_fg, &src_idx)) {
                if (!commit) {
                    ofp_priv(src_fg->outputs[src_idx])->state |= 2u;
                    continue;
                }
                av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n",
                       ifp->linklabel, src_fg->index, src_idx);
                ret = filter_input_bind_graph_output(src_fg, ifp, src_idx);
                if (ret < 0) {
                    av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %s\n", ifp->linklabel);
                    return ret;
                }
            } else {
                ret = bind_input_to_stream_label(fg, ifp, commit);
                if (ret < 0)
                    return ret;
            }
        } else {
            if (find_graph_output(fg, nullptr, commit, &src_fg, &src_idx)) {
                if (!commit) {
                    ofp_priv(src_fg->outputs[src_idx])->state |= 2u;
                    continue;
                }
                av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled filtergraph input to filtergraph output %d:%d\n",
                       src_fg->index, src_idx);
                ret = filter_input_bind_graph_output(src_fg, ifp, src_idx);
                if (ret < 0) {
                    av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %d:%d\n", src_fg->index, src_idx);
                    return ret;
                }
            } else {
                ret = bind_input_to_unused_stream(fg, ifp, commit);
                if (ret < 0)
                    return ret;
            }
        }
    }
    return 0;
}

}  // namespace

// Runs trial passes until no output is left over, then commits. An unclaimed output is an error in
// a user's graph, while an internal graph that has one is removed and the trial starts again.
int filtergraph_bind_all() {
    for (;;) {
        // Drops the claims of the previous round. They may come from inputs of a graph that has
        // since been removed, and would make an output look used when nobody reads it.
        for (int i = 0; i < nb_filtergraphs; i++)
            for (int j = 0; j < filtergraph_list[i]->nb_outputs; j++)
                ofp_priv(filtergraph_list[i]->outputs[j])->state &= ~2u;
        for (int i = 0; i < nb_filtergraphs; i++) {
            int ret = bind_pass(filtergraph_list[i], false);
            if (ret < 0)
                return ret;
        }
        bool restart = false;
        for (int i = nb_filtergraphs - 1; i >= 0 && !restart; i--) {
            FilterGraph* fg = filtergraph_list[i];
            for (int j = 0; j < fg->nb_outputs; j++) {
                OutputFilter* ofp = fg->outputs[j];
                if (ofp->bound || ofp_priv(ofp)->state)
                    continue;
                const char* label = ofp->linklabel ? ofp->linklabel : "unlabeled";
                if (!fg->is_internal) {
                    av_log(fg, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n", ofp->name, j, label);
                    return AVERROR(EINVAL);
                }
                av_log(fg, AV_LOG_DEBUG, "Internal filter '%s' has output %d (%s) unconnected. Removing graph\n",
                       ofp->name, j, label);
                // The scheduler entry goes first because the call reads fg, which the next line
                // frees.
                cv::unregister_filter_graph(fg->sch, fg->sch_idx);
                filtergraph_free(&filtergraph_list[i]);
                // Closes the gap so the list stays dense: with 5 graphs and i = 2, the 2 pointers
                // behind it move down one place. fg and ofp are dangling from here on, so both
                // loops are left at once.
                memmove(&filtergraph_list[i], &filtergraph_list[i + 1],
                        sizeof(*filtergraph_list) * static_cast<size_t>(nb_filtergraphs - i - 1));
                nb_filtergraphs--;
                restart = true;
                break;
            }
        }
        if (!restart)
            break;
    }
    for (int i = 0; i < nb_filtergraphs; i++) {
        int ret = bind_pass(filtergraph_list[i], true);
        if (ret < 0)
            return ret;
    }
    return 0;
}
