// Output stream creation: the container stream, encoder or stream copy, the
// scheduler nodes and links, the simple filter graph of encoded streams, and
// the stream-copy parameters.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/codec_supported.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_mux_internal.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"

// Accepts a whole string as an integer in C notation, so "16", "0x10" and "020" all give 16. Empty
// text, trailing characters and values out of range return false and leave *out untouched.
bool parse_c_integer(const char* text, long long* out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale value from an earlier call would otherwise
    // reject good input.
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || *end || errno)
        return false;
    *out = v;
    return true;
}

namespace {

const char* type_name(enum AVMediaType type) {
    const char* s = av_get_media_type_string(type);
    return s ? s : "unknown";
}

// Appends a new stream to the file. Null when memory runs out.
OutputStream* output_stream_append(OutputFile* of, enum AVMediaType type) {
    // The object stays in a unique_ptr until a slot in the file's list is ready, so a failed
    // growth frees it. From then on the list holds it as a raw pointer.
    auto ost = std::make_unique<OutputStream>();
    OutputStream** list = of->streams;
    int nb = of->nb_streams;
    // Growth works on local copies of the pointer and the count. The file's count rises only after
    // the new slot is filled, so it never covers an unset entry.
    if (array_grow(&list, &nb, nb + 1) < 0)
        return nullptr;
    of->streams = list;
    ost->owner_file = of;
    ost->index = nb - 1;
    ost->type = type;
    const char* tn = av_get_media_type_string(type);
    // The label starts with the first letter of the media type. The second stream of file 0, if it
    // is video, becomes "vost#0:1"; a type without a name gives '?'.
    std::snprintf(ost->log_label, sizeof(ost->log_label), "%cost#%d:%d", tn ? tn[0] : '?', of->index, ost->index);
    of->streams[nb - 1] = ost.release();
    of->nb_streams = nb;
    return of->streams[nb - 1];
}

// Chooses the encoder from -codec, or from the container's default when no name is given. Success
// with *enc null means that nothing is encoded, either for "copy" or for a type that has no
// encoder here. The codec id is stored only when an encoder is looked up, and streamcopy_init
// fills it for a copy.
int choose_encoder(OutputFile* of, const FileOptions* o, OutputStream* ost, const AVCodec** enc) {
    AVStream* st = ost->container_stream;
    const char* name = nullptr;
    spec_value_for_stream(ost, &o->codec, of->format_ctx, st, &name);
    *enc = nullptr;

    // Data, attachment and similar streams can only be copied. Having no codec name is as good as
    // "copy" for them.
    if (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO && ost->type != AVMEDIA_TYPE_SUBTITLE) {
        if (name && std::strcmp(name, "copy")) {
            av_log(ost, AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n", name,
                   type_name(ost->type));
            return AVERROR(ENOSYS);
        }
        return 0;
    }
    if (!name) {
        const enum AVCodecID id =
            av_guess_codec(of->format_ctx->oformat, nullptr, of->format_ctx->url, nullptr, ost->type);
        ost->params_premux->codec_id = id;
        *enc = avcodec_find_encoder(id);
        if (!*enc) {
            av_log(ost, AV_LOG_FATAL,
                   "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably "
                   "disabled. Please choose an encoder manually.\n",
                   of->format_ctx->oformat->name, avcodec_get_name(id));
            return AVERROR_ENCODER_NOT_FOUND;
        }
        return 0;
    }
    // "copy" falls through with *enc still null.
    if (std::strcmp(name, "copy")) {
        const int ret = find_codec_by_name(ost, name, ost->type, true, enc);
        if (ret < 0)
            return ret;
        ost->params_premux->codec_id = (*enc)->id;
    }
    return 0;
}

// The tag the copy keeps: only one the container maps back to the same codec,
// or any when it has no table or no tag for that codec.
bool keep_copied_tag(const AVOutputFormat* fmt, const AVCodecParameters* par) {
    if (!fmt->codec_tag)
        return true;
    if (av_codec_get_id(fmt->codec_tag, par->codec_tag) == par->codec_id)
        return true;
    // The tag does not map back to this codec. It is still kept if the container has no tag of its
    // own to offer, so false means that a better one exists.
    unsigned int tag = 0;
    return !av_codec_get_tag2(fmt->codec_tag, par->codec_id, &tag);
}

// Fills the output parameters from the source stream, with the codec options applied on top. It
// must run after mux_stream_options, since it reads the tag, forced rate, aspect, time base and
// start handling set there. *codec_opts may be replaced, so the caller has to take the pointer
// back.
int streamcopy_init(OutputFile* of, const FileOptions* o, OutputStream* ost, AVDictionary** codec_opts) {
    InputStream* ist = ost->source_stream;
    InputFile* ifile = ist->file;
    AVStream* st = ost->container_stream;
    AVCodecParameters* par = ost->params_premux.get();

    const char* filter = nullptr;
    spec_value_for_stream(ost, &o->filter, of->format_ctx, st, &filter);
    if (filter) {
        av_log(ost, AV_LOG_ERROR,
               "Filtergraph '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
               "together.\n",
               filter);
        return AVERROR(EINVAL);
    }

    // The context is only a carrier and opens no codec. The source parameters go in, the options
    // change them, and the result is exported to the premux parameters.
    cv::CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(ctx.get(), ist->par.get());
    if (ret >= 0)
        ret = av_opt_set_dict(ctx.get(), codec_opts);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error setting up codec context options.\n");
        return ret;
    }
    // The export below overwrites the whole parameter set, including a tag given with -tag, so
    // that tag is saved first.
    const uint32_t tag_before = par->codec_tag;
    ret = avcodec_parameters_from_context(par, ctx.get());
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
        return ret;
    }
    // There are three outcomes. A tag from the user is restored. Without one, the source tag stays
    // if the container can carry it, and otherwise 0 leaves the choice to the muxer.
    if (!tag_before && !keep_copied_tag(of->format_ctx->oformat, par))
        par->codec_tag = 0;
    else if (tag_before)
        par->codec_tag = tag_before;

    // The order of preference is the forced rate, the rate set on the input stream, and then the
    // average rate of the source.
    AVRational fr = ost->forced_rate;
    if (!fr.num)
        fr = ist->framerate;
    if (fr.num)
        st->avg_frame_rate = fr;
    else
        st->avg_frame_rate = ist->st->avg_frame_rate;
    // Only fills a time base that -time_base left unset. A known frame rate gives its inverse, so
    // 30000/1001 becomes 1001/30000; otherwise the source time base is taken in reduced form.
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        if (fr.num) {
            st->time_base = av_inv_q(fr);
        } else {
            AVRational tb = ist->st->time_base;
            av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
            st->time_base = tb;
        }
    }

    // INT64_MIN means that no start time was given, and the copy then starts from 0. When
    // timestamps are kept, the input's own start also counts. With no start time, an input start
    // of 5000000 and an offset of 0 give 5000000.
    if (ost->keep_before_start == 0) {
        ost->copy_start_us = of->start_time == INT64_MIN ? 0 : of->start_time;
        if (copyts && ifile->start_time != AV_NOPTS_VALUE)
            ost->copy_start_us = std::max(ost->copy_start_us, ifile->start_time + ifile->ts_offset);
    }

    // The payload is copied into memory owned by the output stream, so it does not depend on the
    // input staying open.
    for (int i = 0; i < ist->st->nb_side_data; i++) {
        const AVPacketSideData* sd = &ist->st->side_data[i];
        uint8_t* dst = av_stream_new_side_data(st, sd->type, sd->size);
        if (!dst)
            return AVERROR(ENOMEM);
        std::memcpy(dst, sd->data, sd->size);
    }

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        AVRational sar;
        if (ost->display_aspect.num) {
            av_log(ost, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
            // The option gives a display aspect, but the parameters store a sample aspect, which
            // is display * height / width. For 16:9 at 720x576 this is (16 * 576) / (9 * 720) =
            // 64/45.
            sar = av_mul_q(ost->display_aspect, AVRational{par->height, par->width});
        } else if (ist->st->sample_aspect_ratio.num) {
            sar = ist->st->sample_aspect_ratio;
        } else {
            sar = par->sample_aspect_ratio;
        }
        // Both places get the same value so that the container and codec parameters agree.
        par->sample_aspect_ratio = st->sample_aspect_ratio = sar;
        st->r_frame_rate = ist->st->r_frame_rate;
        break;
    }
    case AVMEDIA_TYPE_AUDIO:
        // These block sizes are cleared for MP3, and any size is cleared for AC-3, so the muxer
        // sees the block alignment as unknown.
        if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
            par->codec_id == AV_CODEC_ID_MP3)
            par->block_align = 0;
        if (par->codec_id == AV_CODEC_ID_AC3)
            par->block_align = 0;
        break;
    default: break;
    }
    return 0;
}

template <typename T>
const T* supported_list(const AVCodecContext* ctx, const AVCodec* c, CvCodecConfig kind) {
    // Null is returned both when the query fails and when the codec reports no restriction, and
    // callers treat the two alike.
    const void* p = nullptr;
    if (cv_codec_supported(ctx, c, kind, &p, nullptr) < 0)
        return nullptr;
    return static_cast<const T*>(p);
}

// Describes to the filter side what the encoder accepts, connects a filter output to the encoder
// and then links the encoder to the muxer. The stream is fed either by the given complex graph
// output or by a simple graph created here. It needs the encoder and muxer indices to be
// registered already.
int setup_encoded_flow(OutputFile* of, const FileOptions* o, OutputStream* ost, OutputFilter* ofilter,
                       const ViewSelector* vs, const StreamSetupValues& sv) {
    AVCodecContext* ctx = ost->encoder->enc_ctx.get();
    const AVCodec* c = ctx->codec;
    char name[16];
    std::snprintf(name, sizeof(name), "#%d:%d", of->index, ost->index);

    OutputFilterSetup setup;
    setup.name = name;
    setup.enc = c;
    setup.width = ctx->width;
    setup.height = ctx->height;
    setup.color_space = ctx->colorspace;
    setup.color_range = ctx->color_range;
    setup.chroma_location = ctx->chroma_sample_location;
    setup.fps_mode = sv.fps_mode;
    setup.frame_rate = ost->forced_rate;
    setup.max_frame_rate = ost->rate_limit;
    setup.sample_rate = ctx->sample_rate;
    setup.ch_layout = ctx->ch_layout;
    setup.sws_opts = o->group->sws_dict;
    setup.swr_opts = o->group->swr_opts;
    // May hold the -1/0 or -2/0 marker from encoder_options instead of a real time base.
    setup.output_tb = sv.enc_time_base;
    setup.trim_start_us = of->start_time;
    setup.trim_duration_us = of->duration_limit;
    setup.ts_offset = of->start_time == INT64_MIN ? 0 : of->start_time;
    if (vs)
        setup.vs = *vs;
    setup.reinit_opts = ost->encoder->reinit_opts.get();
    if (sv.keep_pix_fmt)
        setup.flags |= OFILTER_FLAG_DISABLE_CONVERT;
    if (sv.autoscale)
        setup.flags |= OFILTER_FLAG_SCALE_TO_SIZE;
    // Codecs such as pcm_s24le take 32-bit samples of which only 24 bits are used, which the
    // sample format alone does not show.
    if (av_get_exact_bits_per_sample(c->id) == 24)
        setup.flags |= OFILTER_FLAG_24BIT_SAMPLES;
    // -1 marks that the user gave no thread count. The context itself holds 0 in that case.
    setup.nb_threads = sv.threads_given ? ctx->thread_count : -1;

    if (ost->type == AVMEDIA_TYPE_VIDEO) {
        setup.format = static_cast<int>(ctx->pix_fmt);
        // With '+' before the pixel format the codec's list is withheld, so no other format can be
        // selected from it.
        if (!sv.keep_pix_fmt)
            setup.formats = supported_list<int>(ctx, c, CV_CODEC_CONFIG_PIX_FORMAT);
        // With -force_fps the rates supported by the encoder are not offered, and the requested
        // rate is not matched against them.
        if (!ost->force_fps)
            setup.frame_rates = supported_list<AVRational>(ctx, c, CV_CODEC_CONFIG_FRAME_RATE);
        setup.color_spaces = supported_list<int>(ctx, c, CV_CODEC_CONFIG_COLOR_SPACE);
        setup.color_ranges = supported_list<int>(ctx, c, CV_CODEC_CONFIG_COLOR_RANGE);
        setup.alpha_modes = supported_list<int>(ctx, c, CV_CODEC_CONFIG_ALPHA_MODE);
        setup.chroma_locations = supported_list<int>(ctx, c, CV_CODEC_CONFIG_CHROMA_LOCATION);
    } else {
        setup.format = static_cast<int>(ctx->sample_fmt);
        setup.formats = supported_list<int>(ctx, c, CV_CODEC_CONFIG_SAMPLE_FORMAT);
        setup.sample_rates = supported_list<int>(ctx, c, CV_CODEC_CONFIG_SAMPLE_RATE);
        setup.ch_layouts = supported_list<AVChannelLayout>(ctx, c, CV_CODEC_CONFIG_CHANNEL_LAYOUT);
    }

    const char* filter = nullptr;
    spec_value_for_stream(ost, &o->filter, of->format_ctx, ost->container_stream, &filter);
    const unsigned enc_idx = static_cast<unsigned>(ost->sched_index_enc);
    int ret;
    if (ofilter) {
        if (filter) {
            av_log(ost, AV_LOG_ERROR,
                   "Filtergraph '%s' was specified for a stream fed from a complex filtergraph. Simple and complex "
                   "filtering cannot be used together for the same stream.\n",
                   filter);
            return AVERROR(EINVAL);
        }
        ost->filter_output = ofilter;
        ret = output_filter_bind_encoder(ofilter, enc_idx, &setup);
        if (ret < 0)
            return ret;
    } else {
        // With no -filter a pass-through graph is used, "null" for video and "anull" for audio, so
        // encoded streams always have a graph in front of the encoder.
        char* desc = av_strdup(filter ? filter : ost->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
        if (!desc)
            return AVERROR(ENOMEM);
        ret = filtergraph_create_simple(&ost->own_graph, ost->source_stream, desc, of->scheduler, enc_idx, &setup);
        if (ret < 0)
            return ret;
        ost->filter_output = ost->own_graph->outputs[0];
    }
    // The frames' path into the encoder was set up above by passing enc_idx. This adds the
    // remaining step, from the encoder to the muxer.
    return cv::link(
        of->scheduler, cv::node_encoder(enc_idx),
        cv::node_mux_stream(static_cast<unsigned>(of->sched_index), static_cast<unsigned>(ost->sched_index)));
}

}  // namespace

// Builds one output stream from an input stream, a filter output or, for attachments, neither. The
// order matters: scheduler index, parameters, encoder, options, links, and then the copy
// parameters. The container stream belongs to the format context and the OutputStream to the
// file's list, so error returns do not undo them.
int create_output_stream(OutputFile* of, const FileOptions* o, enum AVMediaType type, InputStream* ist,
                         OutputFilter* ofilter, const ViewSelector* vs, OutputStream** post) {
    AVFormatContext* oc = of->format_ctx;
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    OutputStream* ost = output_stream_append(of, type);
    if (!ost)
        return AVERROR(ENOMEM);
    int ret;

    // Only streams that receive packets are registered, so scheduler indices can differ from
    // stream indices. If stream 0 is an attachment and stream 1 is video, the map is {1} and the
    // video has scheduler index 0.
    if (ist || ofilter) {
        of->sched_stream_map.push_back(ost->index);
        ret = cv::register_muxer_stream(of->scheduler, static_cast<unsigned>(of->sched_index));
        if (ret < 0)
            return ret;
        // The scheduler must number streams in the order in which the map grows. If they drifted
        // apart, packets would go to the wrong output stream.
        if (ret != static_cast<int>(of->sched_stream_map.size()) - 1) {
            av_log(nullptr, AV_LOG_FATAL, "Assertion %s failed at %s:%d\n",
                   "ms->sched_idx == of->nb_sched_stream_map - 1", __FILE__, __LINE__);
            abort();
        }
        ost->sched_index = ret;
    }

    if (o->streamid) {
        // The option dictionary is keyed by the stream's index within this file, written as
        // decimal text.
        char key[16];
        std::snprintf(key, sizeof(key), "%d", ost->index);
        if (const AVDictionaryEntry* e = av_dict_get(o->streamid, key, nullptr, 0)) {
            long long id = 0;
            if (!parse_c_integer(e->value, &id)) {
                av_log(ost, AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
                return AVERROR(EINVAL);
            }
            st->id = static_cast<int>(id);
        }
    }

    // Has to exist before choose_encoder and mux_stream_options, which write the codec id and the
    // tag into it.
    ost->params_premux.reset(avcodec_parameters_alloc());
    if (!ost->params_premux)
        return AVERROR(ENOMEM);
    ost->container_stream = st;
    ost->source_stream = ist;
    ost->params_premux->codec_type = type;
    st->codecpar->codec_type = type;

    if (type == AVMEDIA_TYPE_VIDEO) {
        if (ist)
            st->disposition = ist->st->disposition;
        const char* disp = nullptr;
        spec_value_for_stream(ost, &o->disposition, oc, st, &disp);
        if (disp) {
            ret = apply_disposition_text(st, disp);
            if (ret < 0)
                return ret;
        }
        // Of the source's or the user's flags, only the attached-picture bit is kept at this
        // point, and only for video.
        st->disposition &= AV_DISPOSITION_ATTACHED_PIC;
    }

    const AVCodec* enc = nullptr;
    ret = choose_encoder(of, o, ost, &enc);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
        return ret;
    }

    if (enc) {
        // The scheduler node comes first because its index is passed to encoder_alloc. Subtitle
        // encoders are registered without an open callback.
        ret = cv::register_encoder(of->scheduler, encoder_thread, ost,
                                   type == AVMEDIA_TYPE_SUBTITLE ? nullptr : encoder_open_callback);
        if (ret < 0)
            return ret;
        ost->sched_index_enc = ret;
        ret = encoder_alloc(&ost->encoder, enc, of->scheduler, static_cast<unsigned>(ost->sched_index_enc), ost);
        if (ret < 0)
            return ret;
        av_strlcatf(ost->log_label, sizeof(ost->log_label), "/%s", enc->name);
    } else {
        // A filtergraph delivers decoded frames, so there are no packets to copy.
        if (ofilter) {
            av_log(ost, AV_LOG_ERROR,
                   "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
                   "cannot be used together.\n");
            return AVERROR(EINVAL);
        }
        av_strlcat(ost->log_label, "/copy", sizeof(ost->log_label));
    }

    av_log(ost, AV_LOG_VERBOSE, "Created %s stream from ", type_name(type));
    if (ist) {
        av_log(ost, AV_LOG_VERBOSE, "input stream %d:%d", ist->file->index, ist->index);
    } else if (ofilter) {
        av_log(ost, AV_LOG_VERBOSE, "complex filtergraph %d:[%s]", ofilter->graph->index, ofilter->name);
    } else {
        // Only an attachment may come without a source; anything else here is a caller error.
        if (type != AVMEDIA_TYPE_ATTACHMENT) {
            av_log(nullptr, AV_LOG_FATAL, "Assertion %s failed at %s:%d\n", "type == AVMEDIA_TYPE_ATTACHMENT", __FILE__,
                   __LINE__);
            abort();
        }
        av_log(ost, AV_LOG_VERBOSE, "attached file");
    }
    av_log(ost, AV_LOG_VERBOSE, "\n");

    ost->work_packet = cv::make_packet();
    if (!ost->work_packet)
        return AVERROR(ENOMEM);

    AVDictionary* codec_opts = nullptr;
    StreamSetupValues sv;
    ret = mux_stream_options(of, o, ost, &codec_opts, &sv);
    // The owner wraps the dictionary before the error check, so entries left by a failed call are
    // freed as well.
    cv::DictPtr codec_opts_owner(codec_opts);
    if (ret < 0)
        return ret;

    // The clamp only avoids casting a negative index. The node is used solely in the branch for
    // streams with an input, and those are always registered.
    const cv::NodeRef mux_stream = cv::node_mux_stream(static_cast<unsigned>(of->sched_index),
                                                       static_cast<unsigned>(std::max(ost->sched_index, 0)));
    if (ost->encoder && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
        ret = setup_encoded_flow(of, o, ost, ofilter, vs, sv);
        if (ret < 0)
            return ret;
    } else if (ist) {
        cv::NodeRef src;
        // Reached by copied streams and by encoded subtitles, both of which bypass the filters. A
        // copy links the source directly to the muxer, while subtitles go from the decoder through
        // the encoder.
        ret = input_stream_use(ist, ost->encoder ? INPUT_USE_DECODE_FOR_OUTPUT : INPUT_USE_STREAMCOPY, vs, &src);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
            return ret;
        }
        ost->sched_index_src = static_cast<int>(src.idx);
        if (ost->encoder) {
            const cv::NodeRef enc_node = cv::node_encoder(static_cast<unsigned>(ost->sched_index_enc));
            ret = cv::link(of->scheduler, src, enc_node);
            if (ret >= 0)
                ret = cv::link(of->scheduler, enc_node, mux_stream);
        } else {
            ret = cv::link(of->scheduler, src, mux_stream);
        }
        if (ret < 0)
            return ret;
    }

    if (ist && !ost->encoder) {
        // av_opt_set_dict can replace the dictionary, so the pointer is released for the call and
        // the owner takes back whatever remains, also on failure.
        AVDictionary* opts = codec_opts_owner.release();
        ret = streamcopy_init(of, o, ost, &opts);
        codec_opts_owner.reset(opts);
        if (ret < 0)
            return ret;
    }

    // An unknown or zero duration leaves the hint unset. The value is in source units and is only
    // meaningful together with the time base stored beside it.
    if (ist && ist->st->duration > 0) {
        ost->duration_hint = ist->st->duration;
        ost->duration_hint_tb = ist->st->time_base;
    }

    // Set only on success. After a failure the stream may already be in the file's list, but the
    // caller gets no pointer to it.
    if (post)
        *post = ost;
    return 0;
}
