// The encoder record, its opening from the first frame, and the encoder
// thread: encoding, flushing, restarts, subtitle encoding.
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_enc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_dec_meta.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"

namespace {

// Creates encoder records and opens their codec contexts late, once the first frame shows the real
// format. encoder_alloc builds an unopened record. encoder_open_callback then passes the first
// frame to encoder_open, which layers user options, frame properties and hardware contexts onto
// the codec context before opening it, and afterwards sets up muxing from the opened context. The
// is_open flag is the shared state: it makes repeat calls harmless and keeps the frame size at 0
// until the codec has settled it. Failures travel back as negative AVERROR codes.
const char* enc_item_name(void* obj) { return static_cast<Encoder*>(obj)->log_name; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// av_log finds the parent object by reading a pointer at this byte offset, so log_parent must stay
// a direct member of Encoder. offsetof is only conditionally supported for types that are not
// standard layout, hence the muted warning.
constexpr int kEncParentOffset = static_cast<int>(offsetof(Encoder, log_parent));
#pragma GCC diagnostic pop

const AVClass enc_class =
    cv::make_log_class("Encoder", kEncParentOffset, nullptr, enc_item_name, AV_CLASS_CATEGORY_ENCODER);

// Applies opts to the context (child objects too) and refuses what is left.
// *has_threads is set when opts names "threads".
int apply_options(Encoder* e, const AVDictionary* opts, bool* has_threads) {
    // The work is done on a copy because av_opt_set_dict2 removes each entry it recognises, and
    // the caller's dictionary is const.
    AVDictionary* copy = nullptr;
    int ret = av_dict_copy(&copy, opts, 0);
    cv::DictPtr owner(copy);
    if (ret < 0)
        return ret;
    // The flag is only ever raised here, so one variable can gather the answer over several calls.
    // The test must come before the options are applied, since a recognised "threads" entry is
    // gone afterwards.
    if (av_dict_get(copy, "threads", nullptr, 0))
        *has_threads = true;
    ret = av_opt_set_dict2(e->enc_ctx.get(), &copy, AV_OPT_SEARCH_CHILDREN);
    // av_opt_set_dict2 may have freed the old dictionary and stored a new one in copy. The owner
    // drops its stale pointer without freeing it, then adopts the current one; a plain reset would
    // free the old dictionary twice.
    owner.release();
    owner.reset(copy);
    if (ret < 0) {
        av_log(e, AV_LOG_ERROR, "Error applying encoder options: %s\n", cv_err2str(ret));
        return ret;
    }
    return reject_leftover_options(copy);
}

// True when the codec lacks the variable frame size capability, or when the record demands fixed
// frames even though the codec could take any size.
bool needs_fixed_frame_size(const Encoder* e) {
    return !(e->enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || e->fixed_frame_size;
}

// Prefers the frame's own hardware frames context, then falls back to a configured device of a
// type the codec supports. Finding neither is not an error and returns 0, which is the normal
// result for a software encoder. It compares against pix_fmt, so for video it must run after
// set_video_params and before avcodec_open2.
int hw_setup_for_encode(Encoder* e, const AVFrame* frame) {
    AVCodecContext* ctx = e->enc_ctx.get();
    const AVCodec* codec = ctx->codec;
    if (frame && frame->hw_frames_ctx) {
        auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data);
        if (frames_ctx->format == ctx->pix_fmt) {
            for (int i = 0;; i++) {
                const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
                if (!config)
                    break;
                // AV_PIX_FMT_NONE in a config means it is not tied to one pixel format, so it
                // matches as well.
                if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
                    (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == ctx->pix_fmt)) {
                    av_log(e, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                           av_get_pix_fmt_name(ctx->pix_fmt), codec->name);
                    // The context gets its own reference, so the frames context outlives the frame
                    // that brought it.
                    ctx->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
                    if (!ctx->hw_frames_ctx)
                        goto nomem;
                    return 0;
                }
            }
        }
    }
    for (int i = 0;; i++) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (!config)
            break;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        HwDevice* dev = hw_device_by_type(config->device_type);
        if (!dev)
            continue;
        av_log(e, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name.c_str(),
               av_hwdevice_get_type_name(dev->type), codec->name);
        ctx->hw_device_ctx = av_buffer_ref(dev->device_ref.get());
        if (!ctx->hw_device_ctx)
            goto nomem;
        return 0;
    }
    return 0;
nomem:
    av_log(e, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", cv_err2str(AVERROR(ENOMEM)));
    return AVERROR(ENOMEM);
}

void set_video_params(OutputStream* ost, AVCodecContext* ctx, const AVFrame* frame, const FrameMeta* fm) {
    av_assert0(frame->format != AV_PIX_FMT_NONE && frame->width > 0 && frame->height > 0);
    ctx->width = frame->width;
    ctx->height = frame->height;
    // A requested display aspect overrides the frame's sample aspect: 16:9 at 720x576 gives 16/9 *
    // 576/720 = 64/45.
    if (ost->display_aspect.num)
        ctx->sample_aspect_ratio = av_mul_q(ost->display_aspect, AVRational{ctx->height, ctx->width});
    else
        ctx->sample_aspect_ratio = frame->sample_aspect_ratio;
    ctx->pix_fmt = static_cast<enum AVPixelFormat>(frame->format);
    if (ost->bits_per_raw_sample) {
        ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
    } else {
        // The source depth is capped by what the pixel format can hold: 10-bit material converted
        // to an 8-bit format reports 8. An unknown format gives 0.
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(ctx->pix_fmt);
        ctx->bits_per_raw_sample = FFMIN(fm->bits_per_raw_sample, desc ? desc->comp[0].depth : 0);
    }
    ctx->color_primaries = frame->color_primaries;
    ctx->color_trc = frame->color_trc;
    ctx->colorspace = frame->colorspace;
    ctx->color_range = frame->color_range;
    ctx->chroma_sample_location = frame->chroma_location;
    // Alpha mode: the installed libraries have none.
    const bool mjpeg = ctx->codec->id == AV_CODEC_ID_MJPEG;
    // The interlaced coding flags force an interlaced field order even for a frame marked
    // progressive. They come from the options and codec_flags, so both must be applied before this
    // point.
    if (frame->interlaced_frame || (ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))) {
        if (frame->top_field_first)
            ctx->field_order = mjpeg ? AV_FIELD_TT : AV_FIELD_TB;
        else
            ctx->field_order = mjpeg ? AV_FIELD_BB : AV_FIELD_BT;
    } else {
        ctx->field_order = AV_FIELD_PROGRESSIVE;
    }
}

// The result of the channel layout copy goes out through err, which is always written; the caller
// has to check it before going on.
void set_audio_params(OutputStream* ost, Encoder* e, const AVFrame* frame, const FrameMeta* fm, int* err) {
    AVCodecContext* ctx = e->enc_ctx.get();
    av_assert0(frame->format != AV_SAMPLE_FMT_NONE && frame->sample_rate > 0 && frame->ch_layout.nb_channels > 0);
    ctx->sample_fmt = static_cast<enum AVSampleFormat>(frame->format);
    ctx->sample_rate = frame->sample_rate;
    // A frame size already set by an option wins. Otherwise the first frame decides, so a first
    // frame of 1024 samples sets 1024. The codec may still replace the value while opening.
    if (!ctx->frame_size && needs_fixed_frame_size(e))
        ctx->frame_size = frame->nb_samples;
    *err = av_channel_layout_copy(&ctx->ch_layout, &frame->ch_layout);
    if (ost->bits_per_raw_sample)
        ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
    else
        ctx->bits_per_raw_sample = FFMIN(fm->bits_per_raw_sample, av_get_bytes_per_sample(ctx->sample_fmt) << 3);
}

// Needs no frame: size and header come from the source stream and its decoder. Without a source
// stream only the time base is set.
int set_subtitle_params(OutputStream* ost, AVCodecContext* ctx) {
    ctx->time_base = AV_TIME_BASE_Q;
    InputStream* ist = ost->source_stream;
    if (!ist)
        return 0;
    // The source size is used only when no width was set through the options; width and height are
    // taken as a pair.
    if (!ctx->width && ist->st) {
        ctx->width = ist->st->codecpar->width;
        ctx->height = ist->st->codecpar->height;
    }
    const Decoder* dec = ist->decoder;
    av_assert0(dec);
    if (dec->subtitle_header) {
        // The context frees it with itself.
        ctx->subtitle_header = static_cast<uint8_t*>(av_mallocz(dec->subtitle_header_size + 1));
        if (!ctx->subtitle_header)
            return AVERROR(ENOMEM);
        memcpy(ctx->subtitle_header, dec->subtitle_header.get(), dec->subtitle_header_size);
        ctx->subtitle_header_size = dec->subtitle_header_size;
    }
    return 0;
}

}  // namespace

// On failure *penc stays null and the partly built record is freed by its unique_ptr. On success
// the caller owns the record and releases it with encoder_free.
int encoder_alloc(Encoder** penc, const AVCodec* codec, cv::Scheduler* sch, unsigned sch_idx,
                  OutputStream* log_parent) {
    *penc = nullptr;
    auto e = std::make_unique<Encoder>();
    e->av_class = &enc_class;
    e->log_parent = log_parent;
    e->sch = sch;
    e->sch_idx = sch_idx;
    snprintf(e->log_name, sizeof(e->log_name), "enc:%s", codec->name);
    e->enc_ctx.reset(avcodec_alloc_context3(codec));
    if (!e->enc_ctx)
        return AVERROR(ENOMEM);
    *penc = e.release();
    return 0;
}

// Accepts null and an already cleared pointer, and nulls the caller's pointer. The record lives
// until the function returns, so its context is still valid when stats_in is freed.
void encoder_free(Encoder** penc) {
    if (!penc || !*penc)
        return;
    std::unique_ptr<Encoder> e(*penc);
    *penc = nullptr;
    // The pass-2 statistics text belongs to us, not to the context.
    if (e->enc_ctx)
        av_freep(&e->enc_ctx->stats_in);
}

// Returns the encoder's scheduler index, having marked the record with attach_params.
int encoder_mark_loopback(Encoder* enc) {
    enc->attach_params = 1;
    return static_cast<int>(enc->sch_idx);
}

int encoder_open(OutputStream* ost, const AVFrame* frame, const AVDictionary* extra) {
    Encoder* e = ost->encoder;
    AVCodecContext* ctx = e->enc_ctx.get();
    const AVCodec* codec = ctx->codec;

    // The record's own options go first and extra second, so extra wins where both name the same
    // option. If neither sets "threads", the count becomes 0, which lets libavcodec choose.
    bool has_threads = false;
    int ret = apply_options(e, e->encoder_opts.get(), &has_threads);
    if (ret < 0)
        return ret;
    if (extra) {
        ret = apply_options(e, extra, &has_threads);
        if (ret < 0)
            return ret;
    }
    if (!has_threads)
        ctx->thread_count = 0;

    // Audio and video need a frame with a metadata record, and the assertions enforce it. The
    // later uses of frame and fm for those types rely on this and do not test for null.
    const FrameMeta* fm = nullptr;
    if (frame) {
        fm = frame_meta_find(frame);
        av_assert0(fm);
    } else {
        av_assert0(ost->type == AVMEDIA_TYPE_SUBTITLE || ost->type == AVMEDIA_TYPE_DATA);
    }

    if (e->codec_tag)
        ctx->codec_tag = e->codec_tag;
    // One 64-bit value carries both flag words: the low 32 bits go to flags, the high 32 to
    // flags2. Bit 33, for example, becomes bit 1 of flags2. They are ORed in so that flags set
    // through options survive.
    ctx->flags |= static_cast<int>(e->codec_flags & 0xffffffffu);
    ctx->flags2 |= static_cast<int>(e->codec_flags >> 32);
    ctx->global_quality = e->global_quality;

    if (ost->type == AVMEDIA_TYPE_AUDIO || ost->type == AVMEDIA_TYPE_VIDEO) {
        ctx->time_base = frame->time_base;
        ctx->framerate = fm->filter_frame_rate;
    }
    switch (ost->type) {
    case AVMEDIA_TYPE_VIDEO: set_video_params(ost, ctx, frame, fm); break;
    case AVMEDIA_TYPE_AUDIO:
        set_audio_params(ost, e, frame, fm, &ret);
        if (ret < 0)
            return ret;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        ret = set_subtitle_params(ost, ctx);
        if (ret < 0)
            return ret;
        break;
    default: break;
    }

    if (ost->bitexact)
        ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    // Frame records reach the packets through the encoder's own map; the
    // installed libavcodec has no flag to copy them, nor one for durations.

    ret = hw_setup_for_encode(e, frame);
    if (ret < 0)
        return ret;

    ret = avcodec_open2(ctx, codec, nullptr);
    // AVERROR_EXPERIMENTAL is returned without the message about bad parameters, because the
    // parameters are not the cause.
    if (ret < 0) {
        if (ret != AVERROR_EXPERIMENTAL)
            av_log(e, AV_LOG_ERROR,
                   "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or "
                   "height.\n");
        return ret;
    }
    e->is_open = 1;

    // Zero means no bit rate was set. A value such as 128, meant as 128 kbit/s, triggers the
    // warning; Codec 2 is exempt because it really runs at rates below 1000 bit/s.
    if (ctx->bit_rate && ctx->bit_rate < 1000 && ctx->codec_id != AV_CODEC_ID_CODEC2)
        av_log(e, AV_LOG_WARNING, "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
    return 0;
}

// On the opening call the result is negative for an error, otherwise the required samples per
// audio frame, with 0 for no requirement. Calls after that return 0 at once.
int encoder_open_callback(void* opaque, const AVFrame* frame) {
    auto* ost = static_cast<OutputStream*>(opaque);
    Encoder* e = ost->encoder;
    if (e->is_open)
        return 0;
    int ret = encoder_open(ost, frame, nullptr);
    if (ret < 0)
        return ret;

    // Global side data of the first frame goes to the container stream (the
    // installed libavcodec keeps no such list for encoders).
    if (frame && ost->container_stream) {
        const FrameMeta* fm = frame_meta_find(frame);
        if (fm && !fm->side_data.empty()) {
            ret = cv::list_to_stream(fm->side_data, ost->container_stream);
            if (ret < 0)
                return ret;
        }
    }

    // Must follow encoder_open, since opening fills in context fields such as extradata that
    // stream setup depends on.
    ret = init_output_stream_muxing(ost->owner_file, ost, e->enc_ctx.get());
    if (ret < 0)
        return ret;

    return encoder_required_frame_size(ost);
}

// Zero means frames of any length will do, and is also the answer for non-audio streams and
// unopened encoders. An opened encoder with fixed 1024-sample frames yields 1024.
int encoder_required_frame_size(const OutputStream* ost) {
    const Encoder* e = ost->encoder;
    if (ost->type != AVMEDIA_TYPE_AUDIO || !e->is_open || !needs_fixed_frame_size(e))
        return 0;
    return e->enc_ctx->frame_size;
}
