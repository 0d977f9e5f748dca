// -h [topic]: the option sections of the option table, the library option
// help, and the details of one codec, format, protocol, filter or bitstream
// filter. Help always succeeds; its errors are messages only.
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"
#include "cvtools/opt_common.h"

namespace {

// Prints the options of one help section. The title waits for the first option that belongs to it,
// so a section without options prints neither a title nor the closing empty line. The table ends
// at the entry with a null name.
void show_help_options(const CmdOption* options, const HelpSection& s) {
    bool first = true;
    for (const CmdOption* po = options; po->name; po++) {
        if (!option_in_help_section(po, s))
            continue;
        if (first) {
            std::printf("%s\n", s.title);
            first = false;
        }
        std::printf("-%-17s  %s\n", option_help_label(po).c_str(), po->help ? po->help : "");
    }
    if (!first)
        std::printf("\n");
}

// Prints the options of a class that carry any of the given flags, then does the same for its
// child classes, depth first. A class without options is still searched for children, since a
// library's class can lead to those of its codecs or formats.
void show_help_children(const AVClass* cls, int flags) {
    if (cls->option) {
        // av_opt_show2 wants an object that begins with a class pointer, so the address of cls
        // stands in for a real one. Its text goes through av_log, which is why show_help installs
        // its callback first.
        av_opt_show2(&cls, nullptr, flags, 0);
        std::printf("\n");
    }
    void* iter = nullptr;
    const AVClass* child;
    while ((child = av_opt_child_class_iterate(cls, &iter))) show_help_children(child, flags);
}

// An unknown topic gives an error and then the basic help; it does not end the request. "full"
// includes everything "long" shows and adds the library options.
void show_help_default(const CmdOption* options, const char* topic) {
    bool show_advanced = false, show_avoptions = false;
    if (topic && *topic) {
        if (!std::strcmp(topic, "long")) {
            show_advanced = true;
        } else if (!std::strcmp(topic, "full")) {
            show_advanced = show_avoptions = true;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);
        }
    }

    show_usage();
    std::printf(
        "Getting help:\n"
        "    -h      -- print basic options\n"
        "    -h long -- print more options\n"
        "    -h full -- print all options (including all format and codec specific options, very long)\n"
        "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
        "    See man %s for detailed description of the options.\n"
        "\n"
        "Per-stream options can be followed by :<stream_spec> to apply that option to specific streams only. "
        "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for full syntax).\n"
        "\n",
        CORVEL_PROGRAM_NAME);

    for (const HelpSection& s : corvel_help_sections()) {
        if (s.long_only && !show_advanced)
            continue;
        show_help_options(options, s);
    }
    std::printf("\n");

    if (show_avoptions) {
        // The libraries mark their options with different kinds of flags, so the mask must suit
        // the class: with these two flags alone, the resampler's audio options would be left out.
        const int enc_dec = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;
        show_help_children(avcodec_get_class(), enc_dec);
        show_help_children(avformat_get_class(), enc_dec);
        show_help_children(sws_get_class(), enc_dec);
        show_help_children(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
        show_help_children(avfilter_get_class(),
                           AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
        show_help_children(av_bsf_get_class(),
                           AV_OPT_FLAG_BSF_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
    }
}

// Prints one labelled line for an array that has an end marker in place of a length. The marker
// differs by type, so the caller supplies the test for it along with the way to print an element.
template <typename T, typename Term, typename Print>
void print_list(const char* title, const T* list, Term term, Print print) {
    // Codecs leave a list null when they do not state what they support, and then the whole line
    // is left out.
    if (!list)
        return;
    std::printf("    %s:", title);
    for (const T* p = list; !term(*p); p++) print(*p);
    std::printf("\n");
}

void print_codec(const AVCodec* c) {
    const bool encoder = av_codec_is_encoder(c);
    std::printf("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name, c->long_name ? c->long_name : "");

    struct CapWord {
        int bits;
        const char* word;
    };
    // Each word carries its own trailing space, so matches can be printed back to back. An entry
    // may cover several bits, like "threads", and is printed once if any of them is set.
    static const CapWord kCaps[] = {
        {AV_CODEC_CAP_DRAW_HORIZ_BAND, "horizband "},
        {AV_CODEC_CAP_DR1, "dr1 "},
        {AV_CODEC_CAP_DELAY, "delay "},
        {AV_CODEC_CAP_SMALL_LAST_FRAME, "small "},
        {AV_CODEC_CAP_EXPERIMENTAL, "exp "},
        {AV_CODEC_CAP_CHANNEL_CONF, "chconf "},
        {AV_CODEC_CAP_PARAM_CHANGE, "paramchange "},
        {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable "},
        {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, "threads "},
        {AV_CODEC_CAP_AVOID_PROBING, "avoidprobe "},
        {AV_CODEC_CAP_HARDWARE, "hardware "},
        {AV_CODEC_CAP_HYBRID, "hybrid "},
        {AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE, "reorderedopaque "},
        {AV_CODEC_CAP_ENCODER_FLUSH, "flush "},
#ifdef AV_CODEC_CAP_ENCODER_RECON_FRAME
        {AV_CODEC_CAP_ENCODER_RECON_FRAME, "reconframe "},
#endif
    };
    std::printf("    General capabilities: ");
    bool any = false;
    for (const CapWord& w : kCaps) {
        if (c->capabilities & w.bits) {
            std::printf("%s", w.word);
            any = true;
        }
    }
    if (!any)
        std::printf("none");
    std::printf("\n");

    if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
        const char* name;
        // The masked value is compared as a whole: a codec with both frame and slice threading
        // needs its own case, as it would match neither of the single ones.
        switch (c->capabilities &
                (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS)) {
        case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS: name = "frame and slice"; break;
        case AV_CODEC_CAP_FRAME_THREADS: name = "frame"; break;
        case AV_CODEC_CAP_SLICE_THREADS: name = "slice"; break;
        case AV_CODEC_CAP_OTHER_THREADS: name = "other"; break;
        default: name = "none"; break;
        }
        std::printf("    Threading capabilities: %s\n", name);
    }

    // Index 0 is tried first so that the heading appears only for codecs with at least one
    // hardware configuration. The loop then runs until the library returns null for an index past
    // the end.
    if (avcodec_get_hw_config(c, 0)) {
        std::printf("    Supported hardware devices: ");
        const AVCodecHWConfig* cfg;
        for (int i = 0; (cfg = avcodec_get_hw_config(c, i)); i++) {
            const char* n = av_hwdevice_get_type_name(cfg->device_type);
            if (n)
                std::printf("%s ", n);
        }
        std::printf("\n");
    }

    // This list ends at 0/0, so both parts must be zero to stop.
    print_list(
        "Supported framerates", c->supported_framerates, [](const AVRational& r) { return !r.num && !r.den; },
        [](const AVRational& r) { std::printf(" %d/%d", r.num, r.den); });
    print_list(
        "Supported pixel formats", c->pix_fmts, [](AVPixelFormat f) { return f == AV_PIX_FMT_NONE; },
        [](AVPixelFormat f) {
            const char* n = av_get_pix_fmt_name(f);
            std::printf(" %s", n ? n : "?");
        });
    print_list(
        "Supported sample rates", c->supported_samplerates, [](int r) { return r == 0; },
        [](int r) { std::printf(" %d", r); });
    print_list(
        "Supported sample formats", c->sample_fmts, [](AVSampleFormat f) { return f == AV_SAMPLE_FMT_NONE; },
        [](AVSampleFormat f) {
            const char* n = av_get_sample_fmt_name(f);
            std::printf(" %s", n ? n : "?");
        });
    // A layout with no channels ends this list. A description longer than the buffer is cut, and
    // only a negative result counts as an error.
    print_list(
        "Supported channel layouts", c->ch_layouts, [](const AVChannelLayout& l) { return l.nb_channels == 0; },
        [](const AVChannelLayout& l) {
            char buf[128];
            if (av_channel_layout_describe(&l, buf, sizeof(buf)) < 0)
                std::printf(" unknown/invalid");
            else
                std::printf(" %s", buf);
        });

    if (c->priv_class)
        show_help_children(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

// Takes either kind of name. An implementation name prints one codec; a codec name prints each
// encoder or decoder of the build that handles it. Asking for the encoder "h264" thus lists all
// H.264 encoders when none of them bears that very name.
void show_help_codec(const char* name, bool encoder) {
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (codec) {
        print_codec(codec);
        return;
    }
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
    if (!desc) {
        av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by Corvel.\n", name);
        return;
    }
    bool printed = false;
    void* iter = nullptr;
    // iter holds the library's position and must start as null. Comparing ids finds the
    // implementations whatever their names; the direction is tested too, because encoders and
    // decoders come from the same iteration.
    while ((codec = av_codec_iterate(&iter))) {
        if (codec->id != desc->id || (encoder ? !av_codec_is_encoder(codec) : !av_codec_is_decoder(codec)))
            continue;
        printed = true;
        print_codec(codec);
    }
    if (!printed)
        av_log(nullptr, AV_LOG_ERROR,
               "Codec '%s' is known to Corvel, but no %s for it are available. Corvel might need to be recompiled "
               "with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

void show_help_demuxer(const char* name) {
    // A missing or empty name skips the lookup and ends in the same message as an unknown one.
    const AVInputFormat* fmt = (name && *name) ? av_find_input_format(name) : nullptr;
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    std::printf("Demuxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions)
        std::printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->priv_class)
        show_help_children(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void show_help_muxer(const char* name) {
    const AVOutputFormat* fmt = (name && *name) ? av_guess_format(name, nullptr, nullptr) : nullptr;
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    std::printf("Muxer %s [%s]:\n", fmt->name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions)
        std::printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->mime_type)
        std::printf("    Mime type: %s.\n", fmt->mime_type);
    const AVCodecDescriptor* desc;
    // The descriptor is fetched inside the condition, so a default codec without one prints
    // nothing. desc is reused by the next two checks, each of which sets it before use.
    if (fmt->video_codec != AV_CODEC_ID_NONE && (desc = avcodec_descriptor_get(fmt->video_codec)))
        std::printf("    Default video codec: %s.\n", desc->name);
    if (fmt->audio_codec != AV_CODEC_ID_NONE && (desc = avcodec_descriptor_get(fmt->audio_codec)))
        std::printf("    Default audio codec: %s.\n", desc->name);
    if (fmt->subtitle_codec != AV_CODEC_ID_NONE && (desc = avcodec_descriptor_get(fmt->subtitle_codec)))
        std::printf("    Default subtitle codec: %s.\n", desc->name);
    if (fmt->priv_class)
        show_help_children(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

void show_help_protocol(const char* name) {
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
        return;
    }
    const AVClass* cls = avio_protocol_get_class(name);
    if (!cls) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    show_help_children(cls, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

void print_filter_pads(const AVFilter* f, bool outputs) {
    const AVFilterPad* pads = outputs ? f->outputs : f->inputs;
    unsigned count = avfilter_filter_pad_count(f, outputs ? 1 : 0);
    std::printf("    %s:\n", outputs ? "Outputs" : "Inputs");
    for (unsigned i = 0; i < count; i++) {
        const char* type = av_get_media_type_string(avfilter_pad_get_type(pads, static_cast<int>(i)));
        std::printf("       #%u: %s (%s)\n", i, avfilter_pad_get_name(pads, static_cast<int>(i)),
                    type ? type : "unknown");
    }
    // The dynamic flag is tested before the count: a filter whose pads depend on its options may
    // list no fixed ones and would otherwise be called a source or a sink. Fixed pads and the
    // dynamic line can appear together.
    if (f->flags & (outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
        std::printf("        dynamic (depending on the options)\n");
    else if (!count)
        std::printf("        none (%s filter)\n", outputs ? "sink" : "source");
}

void show_help_filter(const char* name) {
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const AVFilter* f = avfilter_get_by_name(name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    std::printf("Filter %s\n", f->name);
    if (f->description)
        std::printf("  %s\n", f->description);
    if (f->flags & AVFILTER_FLAG_SLICE_THREADS)
        std::printf("    slice threading supported\n");
    print_filter_pads(f, false);
    print_filter_pads(f, true);
    if (f->priv_class)
        show_help_children(f->priv_class,
                           AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        std::printf("This filter has support for timeline through the 'enable' option.\n");
}

void show_help_bsf(const char* name) {
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const AVBitStreamFilter* bsf = av_bsf_get_by_name(name);
    if (!bsf) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    std::printf("Bit stream filter %s\n", bsf->name);
    std::printf("    Supported codecs:");
    // A null codec_ids, libavcodec's way to say that the filter takes any codec, leaves the line
    // with its heading only. Otherwise the list ends at AV_CODEC_ID_NONE.
    for (const AVCodecID* id = bsf->codec_ids; id && *id != AV_CODEC_ID_NONE; id++) {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(*id);
        std::printf(" %s", desc ? desc->name : "?");
    }
    std::printf("\n");
    if (bsf->priv_class)
        show_help_children(bsf->priv_class, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_BSF_PARAM);
}

}  // namespace

// Splits "topic=name" and calls the printer for that topic. The printers return nothing and report
// problems themselves, so the result is 0 whatever happens. Text that matches no topic goes to
// show_help_default, which knows "long" and "full" and rejects other words.
int show_help(void*, const char*, const char* arg) {
    av_log_set_callback(log_callback_help);

    // A local copy that can be split in place. t and par point into it, so it must outlive the
    // calls below and stay unchanged once they are taken.
    std::string topic = arg ? arg : "";
    const char* par = nullptr;
    size_t eq = topic.find('=');
    if (eq != std::string::npos) {
        // The zero ends the topic and the name starts right behind it: "encoder=libx264" becomes
        // "encoder" and "libx264". Only the first '=' splits. Without one par stays null, so the
        // printers have to accept a null name.
        topic[eq] = '\0';
        par = topic.c_str() + eq + 1;
    }
    const char* t = topic.c_str();

    if (!std::strcmp(t, "decoder"))
        show_help_codec(par, false);
    else if (!std::strcmp(t, "encoder"))
        show_help_codec(par, true);
    else if (!std::strcmp(t, "demuxer"))
        show_help_demuxer(par);
    else if (!std::strcmp(t, "muxer"))
        show_help_muxer(par);
    else if (!std::strcmp(t, "protocol"))
        show_help_protocol(par);
    else if (!std::strcmp(t, "filter"))
        show_help_filter(par);
    else if (!std::strcmp(t, "bsf"))
        show_help_bsf(par);
    else
        show_help_default(corvel_option_table(), t);

    // Text may still sit in the output buffer; flushing puts it out before the caller goes on or
    // ends the process.
    std::fflush(stdout);
    return 0;
}
