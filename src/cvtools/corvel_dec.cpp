// Decoder creation, opening (codec context, options, hardware device),
// view requests and freeing. The thread lives in corvel_dec_thread.cpp,
// subtitles in corvel_dec_sub.cpp.
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_dec.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"

namespace {

// Reads the name from the object at each message, so a rename takes effect at once: "dec:?" after
// allocation, then "dec:" plus the codec name once decoder_open runs, or "dec0" for the first
// loopback decoder until it is opened.
const char* dec_item_name(void* obj) { return static_cast<Decoder*>(obj)->log_name; }

// The decoder's messages carry its parent's name first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr int kLogParentOffset = static_cast<int>(offsetof(Decoder, log_parent));
#pragma GCC diagnostic pop

// av_log finds this class through the pointer at the start of the object, so av_class must stay
// the first member of Decoder. The offset lets it follow log_parent to the parent's context.
const AVClass dec_class =
    cv::make_log_class("Decoder", kLogParentOffset, nullptr, dec_item_name, AV_CLASS_CATEGORY_DECODER);

// Returns null when either the frame or the packet cannot be allocated; whatever was allocated is
// freed with the unique_ptr. The class pointer is set here because av_log(dp, ...) needs it from
// the first message on.
std::unique_ptr<Decoder> decoder_alloc() {
    auto dp = std::make_unique<Decoder>();
    dp->av_class = &dec_class;
    dp->frame = cv::make_frame();
    dp->pkt = cv::make_packet();
    if (!dp->frame || !dp->pkt)
        return nullptr;
    std::snprintf(dp->log_name, sizeof(dp->log_name), "dec:?");
    return dp;
}

// Has to see the options before decoder_open applies them, since that removes the consumed entries
// from the dictionary. The flag it sets makes decoder_request_view refuse view specifiers.
void warn_manual_views(Decoder* dp, const AVDictionary* opts) {
    if (av_dict_get(opts, "view_ids", nullptr, 0)) {
        av_log(dp, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
        dp->multiview_user_config = 1;
    }
}

// AV_PIX_FMT_NONE has no descriptor and so counts as not hardware.
bool is_hw_format(enum AVPixelFormat fmt) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    return desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// The library's pixel-format hook: picks the hardware format that matches
// the decoder's device, else the first software one.
enum AVPixelFormat get_format(AVCodecContext* s, const enum AVPixelFormat* pix_fmts) {
    // Set by decoder_open before the codec is opened, so it is valid whenever the library calls
    // this hook.
    auto* dp = static_cast<Decoder*>(s->opaque);
    const enum AVPixelFormat* p;

    // The library may call the hook again when stream parameters change, so an earlier choice must
    // not survive into this one.
    dp->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    // The list ends with AV_PIX_FMT_NONE and has the hardware formats ahead of the software ones.
    // The scan stops at the first software format, which leaves p on the fallback.
    for (p = pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
        if (!is_hw_format(*p))
            break;
        // Without a requested acceleration the hardware formats are passed over, even if
        // hw_device_setup attached a device.
        if (dp->hwaccel_id != HWDEC_AUTO && dp->hwaccel_id != HWDEC_BY_TYPE)
            continue;
        const AVCodecHWConfig* config = nullptr;
        // Looks for the codec's configuration that yields this format through a device context.
        // config is null after the loop when there is none.
        for (int i = 0;; i++) {
            config = avcodec_get_hw_config(s->codec, i);
            if (!config)
                break;
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->pix_fmt == *p)
                break;
        }
        if (!config || config->device_type != dp->hwaccel_device_type)
            continue;
        dp->hwaccel_pix_fmt = *p;
        // A different hardware output format was asked for, so the scan goes on in case that one
        // follows. With matching formats A then B and B requested, A is recorded first and then
        // replaced by B. If B never appears, the last match stays and the warning below is logged.
        const bool want_other_hw = dp->hwaccel_output_format != AV_PIX_FMT_NONE && dp->hwaccel_output_format != *p &&
                                   is_hw_format(dp->hwaccel_output_format);
        if (!want_other_hw)
            break;
    }

    // No hardware match: p is on the first software format, or on the terminator when the list
    // held hardware formats only.
    if (dp->hwaccel_pix_fmt == AV_PIX_FMT_NONE)
        return *p;
    if (dp->hwaccel_output_format == AV_PIX_FMT_NONE || dp->hwaccel_output_format == dp->hwaccel_pix_fmt)
        return dp->hwaccel_pix_fmt;
    // A software output format gets no warning: the decoder still has to produce its hardware
    // format, and the frame can be downloaded afterwards.
    if (is_hw_format(dp->hwaccel_output_format))
        av_log(dp, AV_LOG_WARNING, "Requested hwaccel output format '%s' not available, falling back to '%s'\n",
               av_get_pix_fmt_name(dp->hwaccel_output_format), av_get_pix_fmt_name(dp->hwaccel_pix_fmt));
    return dp->hwaccel_pix_fmt;
}

// The library returns null for a type without a name, which must not reach a %s in the log calls.
const char* hw_type_name(enum AVHWDeviceType type) {
    const char* name = av_hwdevice_get_type_name(type);
    return name ? name : "none";
}

// Finds or creates the hardware device the decoder is to use and attaches
// it. 0 (also when decoding proceeds in software) or an error.
int hw_device_setup(Decoder* dp, const AVCodec* codec, const char* device_name) {
    // Works in three steps: pick a device by name, by type or from what the codec supports; if the
    // choice is automatic, search for one; then attach the result to dec_ctx, which must therefore
    // exist already.
    HwDevice* dev = nullptr;
    int err = 0;
    bool auto_device = false;
    enum AVHWDeviceType type = dp->hwaccel_device_type;

    if (device_name) {
        // A name that matches no existing device is not an error yet: the automatic and by-type
        // modes pass it on as the string to create a new device from, and otherwise decoding stays
        // in software.
        dev = hw_device_by_name(device_name);
        if (!dev) {
            if (dp->hwaccel_id == HWDEC_AUTO)
                auto_device = true;
            else if (dp->hwaccel_id == HWDEC_BY_TYPE)
                err = hw_device_create_from_type(type, device_name, &dev);
            else
                return 0;
        } else if (dp->hwaccel_id == HWDEC_AUTO) {
            // In automatic mode the named device decides the type. It is stored because get_format
            // compares the codec's configurations with it.
            dp->hwaccel_device_type = type = dev->type;
        } else if (dev->type != type) {
            av_log(dp, AV_LOG_ERROR,
                   "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel "
                   "%s.\n",
                   dev->name.c_str(), hw_type_name(dev->type), hw_type_name(type));
            return AVERROR(EINVAL);
        }
    } else if (dp->hwaccel_id == HWDEC_AUTO) {
        auto_device = true;
    } else if (dp->hwaccel_id == HWDEC_BY_TYPE) {
        // Reuse comes before creation: first a device of this type, for QSV also the one under its
        // reserved name, and only then a new default device.
        dev = hw_device_by_type(type);
        if (!dev && type == AV_HWDEVICE_TYPE_QSV)
            dev = hw_device_by_name("__qsv_device");
        if (!dev)
            err = hw_device_create_from_type(type, nullptr, &dev);
    } else {
        // No acceleration was requested, but an existing device that the codec can use is still
        // attached. This branch never creates one, and finding none is no error.
        for (int i = 0;; i++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            dev = hw_device_by_type(config->device_type);
            if (dev) {
                type = config->device_type;
                break;
            }
        }
        if (!dev)
            return 0;
    }

    if (auto_device) {
        // A codec without hardware configurations simply decodes in software.
        if (!avcodec_get_hw_config(codec, 0))
            return 0;
        // The first pass tries existing devices for all configurations, and only the second
        // creates one. An existing device for the codec's last configuration is thus preferred to
        // a new one for its first.
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            type = config->device_type;
            dev = hw_device_by_type(type);
            if (dev)
                av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n", hw_type_name(type),
                       dev->name.c_str());
        }
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            type = config->device_type;
            // A failed creation only rules out this configuration; dev is cleared so that the loop
            // moves on to the next.
            if (hw_device_create_from_type(type, device_name, &dev) < 0) {
                dev = nullptr;
                continue;
            }
            if (device_name)
                av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                       hw_type_name(type), device_name);
            else
                av_log(dp, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n", hw_type_name(type));
        }
        if (!dev) {
            av_log(dp, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
            // From here on get_format skips the hardware formats, so the decoder runs in software.
            dp->hwaccel_id = HWDEC_NONE;
            return 0;
        }
        // type holds the configuration that ended the search; get_format accepts only formats that
        // belong to it.
        dp->hwaccel_device_type = type;
    }

    // Only the by-type mode gets here without a device, since the other paths have returned by
    // now. err then carries the result of the failed creation.
    if (!dev) {
        if (type != AV_HWDEVICE_TYPE_NONE)
            av_log(dp, AV_LOG_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
                   hw_type_name(type), codec->name);
        return err < 0 ? err : 0;
    }

    // The codec context gets its own reference and releases it when it is freed, independently of
    // the device's own reference.
    dp->dec_ctx->hw_device_ctx = av_buffer_ref(dev->device_ref.get());
    return dp->dec_ctx->hw_device_ctx ? 0 : AVERROR(ENOMEM);
}

// The decoder's output parameters (no data) into frame.
int fill_param_frame(Decoder* dp, AVFrame* frame) {
    // Uses the state of the opened codec context, so options and the decoder's own initialisation
    // are reflected. Other media types get just the time base and the side data.
    AVCodecContext* ctx = dp->dec_ctx.get();
    av_frame_unref(frame);
    if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        frame->format = ctx->pix_fmt;
        frame->width = ctx->width;
        frame->height = ctx->height;
        frame->sample_aspect_ratio = ctx->sample_aspect_ratio;
        frame->colorspace = ctx->colorspace;
        frame->color_range = ctx->color_range;
        frame->chroma_location = ctx->chroma_sample_location;
    } else if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        frame->format = ctx->sample_fmt;
        frame->sample_rate = ctx->sample_rate;
        // A layout may own an allocated channel map, so it needs the library's copy function and
        // can fail.
        const int ret = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if (ret < 0)
            return ret;
    }
    frame->time_base = ctx->pkt_timebase;
    // The frame was emptied above, so there are no entries to skip or duplicate.
    return dp->global_side_data.copy_to_frame(frame, false);
}

}  // namespace

// The order of steps matters: codec parameters go in first so that user options can override them,
// the device and options must be in place before avcodec_open2, and the side data list must be
// filled before the parameter frame is built. On an error the partly set up decoder is left for
// its owner to free.
int decoder_open(Decoder* dp, const DecoderSetup& setup, AVDictionary** opts, AVFrame* param_out) {
    const AVCodec* codec = setup.codec;
    int ret;

    dp->flags = setup.flags;
    dp->log_parent = setup.log_parent;
    dp->type = codec->type;
    dp->framerate_in = setup.framerate;
    dp->hwaccel_id = setup.hwaccel_id;
    dp->hwaccel_device_type = setup.hwaccel_device_type;
    dp->hwaccel_output_format = setup.hwaccel_output_format;
    std::snprintf(dp->log_name, sizeof(dp->log_name), "dec:%s", codec->name);
    // The setup's strings are borrowed for this call, so the name is copied. A missing name
    // becomes "", which leaves null to mean a failed allocation.
    dp->parent_name.reset(av_strdup(setup.name ? setup.name : ""));
    if (!dp->parent_name)
        return AVERROR(ENOMEM);

    // Allocated up front for the duration fix only; without the flag these frames stay null.
    if (dp->type == AVMEDIA_TYPE_SUBTITLE && (dp->flags & DECF_FIX_SUB_DURATION)) {
        for (cv::FramePtr& f : dp->sub_prev) {
            f = cv::make_frame();
            if (!f)
                return AVERROR(ENOMEM);
        }
        dp->sub_heartbeat = cv::make_frame();
        if (!dp->sub_heartbeat)
            return AVERROR(ENOMEM);
    }

    dp->sar_override = setup.par->sample_aspect_ratio;

    dp->dec_ctx.reset(avcodec_alloc_context3(codec));
    if (!dp->dec_ctx)
        return AVERROR(ENOMEM);
    AVCodecContext* ctx = dp->dec_ctx.get();
    ret = avcodec_parameters_to_context(ctx, setup.par);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error initializing the decoder context.\n");
        return ret;
    }

    // get_format recovers the Decoder from this raw pointer, so the object must stay at its
    // address as long as the context lives.
    ctx->opaque = dp;
    ctx->get_format = get_format;
    // The buffer hook only stamps frames with the output mask of their view;
    // without multi-view decoding the library's own allocation stays (a
    // custom one would also keep the library from frame threading).
    ctx->pkt_timebase = setup.time_base;

    // Only a default: a "threads" value given by the user is kept.
    ret = av_dict_set(opts, "threads", "auto", AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
        return ret;

    ret = hw_device_setup(dp, codec, setup.hwaccel_device);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n", cv_err2str(ret));
        return ret;
    }

    // The child search also reaches the codec's private options. Recognised entries leave the
    // dictionary, so what remains is unknown to both.
    ret = av_opt_set_dict2(ctx, opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error applying decoder options: %s\n", cv_err2str(ret));
        return ret;
    }
    ret = reject_leftover_options(*opts);
    if (ret < 0)
        return ret;

    // Packet metadata reaches the frames through the metadata ring (the
    // library here cannot carry the packet's opaque reference itself).
    if (dp->flags & DECF_BITEXACT)
        ctx->flags |= AV_CODEC_FLAG_BITEXACT;

    // Read after the user's options were applied, then switched off in the library, so that
    // cropping is left to the decoder's own code. With a user value of 1, dp->apply_cropping
    // becomes 1 and the context gets 0.
    int64_t crop = 0;
    if (av_opt_get_int(ctx, "apply_cropping", 0, &crop) >= 0) {
        dp->apply_cropping = static_cast<int>(crop);
        ret = av_opt_set_int(ctx, "apply_cropping", 0, 0);
        if (ret < 0)
            return ret;
    }

    // The options were applied above, so none are passed here.
    ret = avcodec_open2(ctx, codec, nullptr);
    if (ret < 0) {
        av_log(dp, AV_LOG_ERROR, "Error while opening decoder: %s\n", cv_err2str(ret));
        return ret;
    }

    // Reserves two more surfaces for frames held outside the codec. The unset value -1 becomes 2,
    // and a user value of 3 becomes 5.
    if (ctx->hw_device_ctx)
        ctx->extra_hw_frames = ctx->extra_hw_frames < 0 ? 2 : ctx->extra_hw_frames + 2;

    if (ctx->subtitle_header && ctx->subtitle_header_size > 0) {
        // The extra zeroed byte terminates the text but is not counted: a header of 10 bytes takes
        // 11, and subtitle_header_size is 10.
        dp->subtitle_header.reset(static_cast<uint8_t*>(av_mallocz(ctx->subtitle_header_size + 1)));
        if (!dp->subtitle_header)
            return AVERROR(ENOMEM);
        memcpy(dp->subtitle_header.get(), ctx->subtitle_header, ctx->subtitle_header_size);
        dp->subtitle_header_size = ctx->subtitle_header_size;
    }

    // stream_sd_to_list appends, so entries from before would otherwise be kept beside the new
    // ones.
    dp->global_side_data.clear();
    ret = cv::stream_sd_to_list(setup.coded_side_data, setup.nb_coded_side_data, &dp->global_side_data);
    if (ret < 0)
        return ret;

    if (param_out) {
        ret = fill_param_frame(dp, param_out);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The local unique_ptr keeps ownership until everything succeeded, so an error frees the decoder
// and leaves *pdec untouched.
int decoder_create_for_stream(cv::Scheduler* sch, const DecoderSetup& setup, AVDictionary** opts, Decoder** pdec,
                              AVFrame* param_out) {
    std::unique_ptr<Decoder> dp = decoder_alloc();
    if (!dp)
        return AVERROR(ENOMEM);
    // decoder_open sets this again, but the view warning below is logged before that.
    dp->log_parent = setup.log_parent;
    dp->sch = sch;

    // The scheduler keeps the raw pointer as the thread's argument; it stays valid because the
    // later release() hands over the same object.
    int ret = cv::register_decoder(sch, decoder_thread, dp.get(), (setup.flags & DECF_SEND_END_TS) ? 1 : 0);
    if (ret < 0)
        return ret;
    dp->sch_idx = static_cast<unsigned>(ret);

    warn_manual_views(dp.get(), *opts);

    ret = decoder_open(dp.get(), setup, opts, param_out);
    if (ret < 0)
        return ret;

    *pdec = dp.release();
    return static_cast<int>((*pdec)->sch_idx);
}

// Only prepares the decoder: it links the node to the encoder and stores the options and codec
// choice, as the stream parameters are not known yet.
int decoder_create_loopback(FileOptions* o, const char* arg, cv::Scheduler* sch) {
    std::unique_ptr<Decoder> owner = decoder_alloc();
    if (!owner)
        return AVERROR(ENOMEM);
    // Growing after the allocation means a failed allocation leaves no empty slot in the list. The
    // count already includes the new slot when it is used below.
    const int ret_grow = array_grow(&loopback_decoders, &nb_loopback_decoders, nb_loopback_decoders + 1);
    if (ret_grow < 0)
        return ret_grow;
    // The list owns the decoder from here on; the entry point frees it.
    Decoder* dp = owner.release();
    loopback_decoders[nb_loopback_decoders - 1] = dp;
    dp->index = nb_loopback_decoders - 1;
    dp->sch = sch;
    std::snprintf(dp->log_name, sizeof(dp->log_name), "dec%d", dp->index);

    char* p = nullptr;
    // For "0:1" this yields file 0 and stops at the separator, and the second read yields stream
    // 1. For "0" alone the stream index stays -1 and is rejected. Base 0 also accepts hexadecimal
    // and octal numbers.
    const long of_index = std::strtol(arg, &p, 0);
    if (of_index < 0 || of_index >= nb_output_files) {
        av_log(dp, AV_LOG_ERROR, "Invalid output file index '%d' in %s\n", static_cast<int>(of_index), arg);
        return AVERROR(EINVAL);
    }
    OutputFile* of = output_file_list[of_index];

    // One separator character follows the file index; without one there is
    // no stream index to read.
    long ost_index = -1;
    if (*p)
        ost_index = std::strtol(p + 1, &p, 0);
    if (ost_index < 0 || ost_index >= of->nb_streams) {
        av_log(dp, AV_LOG_ERROR, "Invalid output stream index '%d' in %s\n", static_cast<int>(ost_index), arg);
        return AVERROR(EINVAL);
    }
    OutputStream* ost = of->streams[ost_index];
    if (!ost->encoder) {
        av_log(dp, AV_LOG_ERROR, "Output stream %s has no encoder\n", arg);
        return AVERROR(EINVAL);
    }
    dp->type = ost->type;

    // On success this returns the encoder's scheduler index, which the link below needs.
    int ret = encoder_mark_loopback(ost->encoder);
    if (ret < 0)
        return ret;
    const unsigned enc_idx = static_cast<unsigned>(ret);

    ret = cv::register_decoder(sch, decoder_thread, dp, 0);
    if (ret < 0)
        return ret;
    dp->sch_idx = static_cast<unsigned>(ret);

    // Both nodes need their indexes first, so this follows the registration.
    ret = cv::link(sch, cv::node_encoder(enc_idx), cv::node_decoder(dp->sch_idx));
    if (ret < 0)
        return ret;

    AVDictionary* d = nullptr;
    ret = av_dict_copy(&d, o->group->codec_opts, 0);
    // Ownership is taken before ret is checked, so a partly copied dictionary is freed too.
    dp->standalone_opts.reset(d);
    if (ret < 0)
        return ret;

    warn_manual_views(dp, dp->standalone_opts.get());

    if (o->codec.nb_opt) {
        // The last codec option given wins. Without one, standalone_codec stays null.
        const char* name = o->codec.opt[o->codec.nb_opt - 1].u.str;
        dp->standalone_codec = avcodec_find_decoder_by_name(name);
        if (!dp->standalone_codec) {
            av_log(dp, AV_LOG_ERROR, "No such decoder: %s\n", name);
            return AVERROR_DECODER_NOT_FOUND;
        }
    }
    return 0;
}

int decoder_request_view(Decoder* dp, const ViewSelector* vs, cv::NodeRef* src) {
    // With manually chosen views every request without a specifier shares output 0, and nothing is
    // recorded in views_requested.
    if (dp->multiview_user_config) {
        if (vs && vs->kind > VIEW_SELECTOR_NONE) {
            av_log(dp, AV_LOG_ERROR,
                   "Manually selecting views with -view_ids cannot be combined with view selection via stream "
                   "specifiers. It is strongly recommended you always use stream specifiers only.\n");
            return AVERROR(EINVAL);
        }
        *src = cv::node_decoder(dp->sch_idx, 0);
        return 0;
    }

    // No specifier means the base view, written as index 0, so that an implicit and an explicit
    // request for it compare equal below.
    ViewSelector want{VIEW_SELECTOR_IDX, 0};
    if (vs && vs->kind != VIEW_SELECTOR_NONE)
        want = *vs;

    // A repeated request shares the output it was given the first time. For "all" the value has no
    // meaning and is ignored.
    for (const Decoder::ViewRequest& r : dp->views_requested) {
        if (r.vs.kind == want.kind && (want.kind == VIEW_SELECTOR_ALL || r.vs.value == want.value)) {
            *src = cv::node_decoder(dp->sch_idx, r.out_idx);
            return 0;
        }
    }

#if !CV_HAVE_MULTIVIEW
    // The linked decoders produce the base view only.
    if (want.kind != VIEW_SELECTOR_IDX || want.value != 0) {
        av_log(dp, AV_LOG_ERROR, "View selection is not supported by the linked libraries\n");
        return AVERROR(ENOSYS);
    }
#endif

    if (dp->views_requested.size() >= 32) {
        av_log(dp, AV_LOG_ERROR, "Too many view specifiers\n");
        return AVERROR(ENOSYS);
    }

    unsigned out_idx = 0;
    // Output 0 comes with the node itself, so the first request takes it and only further distinct
    // views register another.
    if (!dp->views_requested.empty()) {
        const int ret = cv::register_decoder_output(dp->sch, dp->sch_idx);
        if (ret < 0)
            return ret;
        out_idx = static_cast<unsigned>(ret);
    }
    // Recorded only once the output exists, so a failed registration leaves no entry that a later
    // request could match.
    dp->views_requested.push_back({want, out_idx});
    *src = cv::node_decoder(dp->sch_idx, out_idx);
    return 0;
}

int decoder_attach_filter_input(Decoder* dp, char** name, const ViewSelector* vs, cv::NodeRef* src) {
    // The new name is built before the old one is freed, so *name is unchanged when memory runs
    // out. Index 2 gives "dec2". The name stays replaced even if the view request then fails.
    char* n = av_asprintf("dec%d", dp->index);
    if (!n)
        return AVERROR(ENOMEM);
    av_freep(name);
    *name = n;
    return decoder_request_view(dp, vs, src);
}

void decoder_free(Decoder** pdec) {
    if (!pdec || !*pdec)
        return;
    // Everything not released by hand below goes when this owner leaves scope.
    std::unique_ptr<Decoder> dp(*pdec);
    *pdec = nullptr;
    // Release the held subtitles before the codec context they came from.
    for (cv::FramePtr& f : dp->sub_prev) f.reset();
    dp->sub_heartbeat.reset();
}
