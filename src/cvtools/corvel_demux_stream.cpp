// Input streams: creating one InputStream per container stream with its
// per-stream options, choosing its decoder, and activating it for a
// consumer (input_stream_use).
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_demux_internal.h"
#include "cvtools/corvel_run_state.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"

namespace {

// av_log reaches this callback through the AVClass pointer at the start of the object it is given,
// so the cast holds only for a whole InputStream. The text it returns is composed in
// create_input_stream.
const char* input_stream_item_name(void* obj) { return static_cast<InputStream*>(obj)->name; }
const char* input_stream_group_item_name(void* obj) { return static_cast<InputStreamGroup*>(obj)->name; }

// A named value of a decoding option (unit: the option's unit name).
constexpr AVOption decoding_const(const char* name, int64_t value, const char* unit) {
    // Offset, min and max stay 0 because a constant describes no field. The option parser looks
    // constants up by unit, so the unit has to equal that of the integer option they belong to.
    return {.name = name,
            .help = nullptr,
            .offset = 0,
            .type = AV_OPT_TYPE_CONST,
            .default_val = {.i64 = value},
            .min = 0,
            .max = 0,
            .flags = AV_OPT_FLAG_DECODING_PARAM,
            .unit = unit};
}

// -apply_cropping is parsed with an option of its own so that the named
// values work as in any library option.
struct CroppingOpt {
    // The AVOption functions read the first member of the struct as its class, so this pointer has
    // to stay first.
    const AVClass* cls;
    int apply_cropping;
};

// The text may be one of the names or a number from 0 to 3; "codec" and "2" give the same result.
// The empty entry at the end stops the library's walk over the table.
constexpr AVOption cropping_options[] = {
    {.name = "apply_cropping",
     .help = "select the cropping to apply",
     .offset = offsetof(CroppingOpt, apply_cropping),
     .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = 1},
     .min = 0,
     .max = 3,
     .flags = AV_OPT_FLAG_DECODING_PARAM,
     .unit = "apply_cropping"},
    decoding_const("none", 0, "apply_cropping"),
    decoding_const("all", 1, "apply_cropping"),
    decoding_const("codec", 2, "apply_cropping"),
    decoding_const("container", 3, "apply_cropping"),
    {},
};

// The stream "discard" option that newer container libraries have.
struct DiscardOpt {
    // Has to stay first, as in CroppingOpt.
    const AVClass* cls;
    // A plain int, because AV_OPT_TYPE_INT stores an int at this offset; create_input_stream casts
    // it back to AVDiscard.
    int discard;
};

// The range is the whole of int, so the parser turns down only text that it can't evaluate, not
// numbers between the named levels.
constexpr AVOption discard_options[] = {
    {.name = "discard",
     .help = nullptr,
     .offset = offsetof(DiscardOpt, discard),
     .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = AVDISCARD_DEFAULT},
     .min = INT_MIN,
     .max = INT_MAX,
     .flags = AV_OPT_FLAG_DECODING_PARAM,
     .unit = "avdiscard"},
    decoding_const("none", AVDISCARD_NONE, "avdiscard"),
    decoding_const("default", AVDISCARD_DEFAULT, "avdiscard"),
    decoding_const("noref", AVDISCARD_NONREF, "avdiscard"),
    decoding_const("bidir", AVDISCARD_BIDIR, "avdiscard"),
    decoding_const("nointra", AVDISCARD_NONINTRA, "avdiscard"),
    decoding_const("nokey", AVDISCARD_NONKEY, "avdiscard"),
    decoding_const("all", AVDISCARD_ALL, "avdiscard"),
    {},
};

constexpr AVClass make_class(const char* name, const char* (*item)(void*), const AVOption* options,
                             AVClassCategory category) {
    // Both offsets are 0, which tells av_log that the object has neither a log level offset nor a
    // parent context of its own.
    return AVClass{
        .class_name = name,
        .item_name = item,
        .option = options,
        .version = LIBAVUTIL_VERSION_INT,
        .log_level_offset_offset = 0,
        .parent_log_context_offset = 0,
        .category = category,
        .get_category = nullptr,
        .query_ranges = nullptr,
        .child_next = nullptr,
        .child_class_iterate = nullptr,
    };
}

// Serves logging only, hence no options. The constructors store the address of this object and of
// the group class below, so both need static lifetime.
const AVClass input_stream_class =
    make_class("InputStream", input_stream_item_name, nullptr, AV_CLASS_CATEGORY_DEMUXER);
// av_default_item_name returns the class name, so what the option parser logs about a CroppingOpt
// appears under "InputStream".
const AVClass cropping_class = make_class("InputStream", av_default_item_name, cropping_options, AV_CLASS_CATEGORY_NA);
const AVClass input_stream_group_class =
    make_class("InputStreamGroup", input_stream_group_item_name, nullptr, AV_CLASS_CATEGORY_DEMUXER);
// Lends the name "AVStream" to the temporary DiscardOpt that create_input_stream parses into.
const AVClass discard_class = make_class("AVStream", av_default_item_name, discard_options, AV_CLASS_CATEGORY_NA);

// -tag: a number when the whole text is one, else its first four characters
// (fewer when the text is shorter) as a little-endian tag.
uint32_t parse_codec_tag(const char* text) {
    char* next = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. "0x31637661" is taken as
    // a number and yields the same tag as the text "avc1", at which strtoul stops at once.
    const unsigned long v = strtoul(text, &next, 0);
    // Both tests are needed: the first fails when no digit was read, the second when text follows
    // the number. "264x" is therefore treated as four characters, not as 264.
    if (next != text && !*next)
        return static_cast<uint32_t>(v);
    // The zeros pad short texts: "ab" becomes the bytes 61 62 00 00 and the tag 0x00006261.
    uint8_t bytes[4] = {};
    for (int i = 0; i < 4 && text[i]; i++) bytes[i] = static_cast<uint8_t>(text[i]);
    return AV_RL32(bytes);
}

int set_display_matrix(InputStream* ist, const FileOptions* o, AVFormatContext* s, AVStream* st) {
    // DBL_MAX and -1 stand for "not given", which keeps an explicit 0 apart from a missing option.
    // A rotation of 0 alone still replaces the container's matrix, while no option at all leaves
    // it untouched.
    double rotation = DBL_MAX;
    int hflip = -1, vflip = -1;
    spec_value_for_stream(ist, &o->display_rotation, s, st, &rotation);
    spec_value_for_stream(ist, &o->display_hflip, s, st, &hflip);
    spec_value_for_stream(ist, &o->display_vflip, s, st, &vflip);
    if (rotation == DBL_MAX && hflip < 0 && vflip < 0)
        return 0;
    // The block holds a 3x3 matrix and belongs to the stream, so it isn't freed here.
    auto* m = reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    if (!m) {
        av_log(ist, AV_LOG_FATAL, "Failed to generate a display matrix!\n");
        return AVERROR(ENOMEM);
    }
    // The library function takes a clockwise angle, so the minus sign makes a positive option
    // value turn the picture counter-clockwise: 90 is passed as -90. It writes the whole matrix
    // and has to run before the flip, which only changes the matrix it finds.
    av_display_rotation_set(m, -(rotation == DBL_MAX ? 0.0 : rotation));
    // A flip that wasn't given is still -1 here and must count as 0, since the library takes every
    // non-zero value as a flip.
    av_display_matrix_flip(m, hflip > 0 ? hflip : 0, vflip > 0 ? vflip : 0);
    ist->matrix_overridden = 1;
    return 0;
}

// Parses text such as "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)" into
// side data of the stream. Coordinates count in steps of 1/50000 and luminance in steps of
// 1/10000, so 13250 stands for 0.265 and 10000000 for 1000. Nothing is attached to the stream when
// the text is rejected.
int set_mastering_display(InputStream* ist, const char* text, AVStream* st) {
    unsigned v[10];
    const int n = sscanf(text, "G(%u,%u)B(%u,%u)R(%u,%u)WP(%u,%u)L(%u,%u)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                         &v[6], &v[7], &v[8], &v[9]);
    // With fewer than ten conversions the later elements of v are unset, so ok guards each read of
    // them below.
    bool ok = n == 10;
    for (int i = 0; ok && i < 8; i++) ok = v[i] < 65536;
    // The limit of 2^31 keeps the casts to int below from going negative, and a minimum above the
    // maximum is refused.
    ok = ok && v[8] < (1u << 31) && v[9] < (1u << 31) && v[9] <= v[8];
    if (!ok) {
        av_log(ist, AV_LOG_ERROR, "Failed to parse mastering display option\n");
        return AVERROR(EINVAL);
    }
    auto* md = reinterpret_cast<AVMasteringDisplayMetadata*>(
        av_stream_new_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
    if (!md)
        return AVERROR(ENOMEM);
    memset(md, 0, sizeof(*md));
    // The library orders the primaries red, green, blue; the text gives green first.
    md->display_primaries[1][0] = av_make_q(static_cast<int>(v[0]), 50000);  // green
    md->display_primaries[1][1] = av_make_q(static_cast<int>(v[1]), 50000);
    md->display_primaries[2][0] = av_make_q(static_cast<int>(v[2]), 50000);  // blue
    md->display_primaries[2][1] = av_make_q(static_cast<int>(v[3]), 50000);
    md->display_primaries[0][0] = av_make_q(static_cast<int>(v[4]), 50000);  // red
    md->display_primaries[0][1] = av_make_q(static_cast<int>(v[5]), 50000);
    md->white_point[0] = av_make_q(static_cast<int>(v[6]), 50000);
    md->white_point[1] = av_make_q(static_cast<int>(v[7]), 50000);
    md->max_luminance = av_make_q(static_cast<int>(v[8]), 10000);
    md->min_luminance = av_make_q(static_cast<int>(v[9]), 10000);
    // Both flags can be set without a further test because the text must carry all ten numbers;
    // giving primaries without luminance is an error.
    md->has_primaries = 1;
    md->has_luminance = 1;
    ist->mastering_set = 1;
    return 0;
}

int set_content_light(InputStream* ist, const char* text, AVStream* st) {
    unsigned cll = 0, fall = 0;
    // Expects two numbers below 65536, as in "1000,400" for a MaxCLL of 1000 and a MaxFALL of 400.
    // The count is tested first, so a text with only one number fails whatever its value.
    if (sscanf(text, "%u,%u", &cll, &fall) != 2 || cll >= 65536 || fall >= 65536) {
        av_log(ist, AV_LOG_ERROR, "Failed to parse content light option\n");
        return AVERROR(EINVAL);
    }
    auto* cl = reinterpret_cast<AVContentLightMetadata*>(
        av_stream_new_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
    if (!cl)
        return AVERROR(ENOMEM);
    cl->MaxCLL = cll;
    cl->MaxFALL = fall;
    ist->light_set = 1;
    return 0;
}

// -hwaccel, -hwaccel_output_format, -hwaccel_device (video streams).
int set_hwaccel(InputStream* ist, const FileOptions* o, AVFormatContext* s, AVStream* st) {
    // Null means that the option wasn't given for this stream, which the branches below tell apart
    // from any given text.
    const char* hwaccel = nullptr;
    const char* output_format = nullptr;
    const char* device = nullptr;
    spec_value_for_stream(ist, &o->hwaccel, s, st, &hwaccel);
    spec_value_for_stream(ist, &o->hwaccel_output_format, s, st, &output_format);
    spec_value_for_stream(ist, &o->hwaccel_device, s, st, &device);

    // The default output format depends on the name as the user typed it, so this has to run
    // before "cuvid" is rewritten to "cuda" further down. "nvdec" matches none of these cases and
    // gets no default format.
    if (!output_format && hwaccel && !strcmp(hwaccel, "cuvid")) {
        av_log(ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to cuda for compatibility with old commandlines. This "
               "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
               "\"-hwaccel_output_format cuda\".\n");
        ist->setup.hwaccel_output_format = AV_PIX_FMT_CUDA;
    } else if (!output_format && hwaccel && !strcmp(hwaccel, "qsv")) {
        av_log(ist, AV_LOG_WARNING,
               "WARNING: defaulting hwaccel_output_format to qsv for compatibility with old commandlines. This "
               "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
               "\"-hwaccel_output_format qsv\".\n");
        ist->setup.hwaccel_output_format = AV_PIX_FMT_QSV;
    } else if (!output_format && hwaccel && !strcmp(hwaccel, "mediacodec")) {
        ist->setup.hwaccel_output_format = AV_PIX_FMT_MEDIACODEC;
    } else if (output_format) {
        ist->setup.hwaccel_output_format = av_get_pix_fmt(output_format);
        if (ist->setup.hwaccel_output_format == AV_PIX_FMT_NONE)
            av_log(ist, AV_LOG_FATAL, "Unrecognised hwaccel output format: %s", output_format);
    } else {
        ist->setup.hwaccel_output_format = AV_PIX_FMT_NONE;
    }

    // Without -hwaccel both hwaccel_id and hwaccel_device_type keep the values they had.
    if (hwaccel) {
        // The library knows no device types called nvdec or cuvid; both are reached through the
        // type "cuda".
        if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid"))
            hwaccel = "cuda";
        // "none" and "auto" aren't device type names either, so they have to be caught before the
        // lookup, which would reject them.
        if (!strcmp(hwaccel, "none")) {
            ist->setup.hwaccel_id = HWDEC_NONE;
        } else if (!strcmp(hwaccel, "auto")) {
            ist->setup.hwaccel_id = HWDEC_AUTO;
        } else {
            const AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel);
            if (type != AV_HWDEVICE_TYPE_NONE) {
                // The id and the type belong together: input_choose_decoder reads the type only
                // when the id is HWDEC_BY_TYPE.
                ist->setup.hwaccel_id = HWDEC_BY_TYPE;
                ist->setup.hwaccel_device_type = type;
            } else {
                av_log(ist, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
                av_log(ist, AV_LOG_FATAL, "Supported hwaccels: ");
                // Walks the device types known to the linked library; the iteration starts from
                // and ends with AV_HWDEVICE_TYPE_NONE.
                for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
                     t = av_hwdevice_iterate_types(t))
                    av_log(ist, AV_LOG_FATAL, "%s ", av_hwdevice_get_type_name(t));
                av_log(ist, AV_LOG_FATAL, "\n");
                return AVERROR(EINVAL);
            }
        }
    }
    if (device) {
        // The stream keeps its own copy because setup.hwaccel_device is a bare pointer into it;
        // the copy must live as long as the set-up is in use.
        ist->hwaccel_device.reset(av_strdup(device));
        if (!ist->hwaccel_device)
            return AVERROR(ENOMEM);
        ist->setup.hwaccel_device = ist->hwaccel_device.get();
    }
    return 0;
}

// Writes its results mostly into st->codecpar, so it has to run before create_input_stream copies
// those parameters to ist->par. The type it switches on may be one that input_choose_decoder has
// just forced.
int set_media_type_options(InputStream* ist, const FileOptions* o, AVFormatContext* s, AVStream* st) {
    AVCodecParameters* par = st->codecpar;
    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
        const char* ch_layout = nullptr;
        spec_value_for_stream(ist, &o->channel_layout, s, st, &ch_layout);
        if (ch_layout) {
            AVChannelLayout layout{};
            if (av_channel_layout_from_string(&layout, ch_layout) < 0) {
                av_log(ist, AV_LOG_ERROR, "Error parsing channel layout %s.\n", ch_layout);
                return AVERROR(EINVAL);
            }
            // A count of 0 means that the container doesn't know the number of channels, so any
            // layout is accepted then. Otherwise the counts must agree: "5.1" has 6 channels and
            // is refused for a stereo stream.
            if (par->ch_layout.nb_channels > 0 && par->ch_layout.nb_channels != layout.nb_channels) {
                av_log(ist, AV_LOG_ERROR, "Specified channel layout '%s' has %d channels, but input has %d channels.\n",
                       ch_layout, layout.nb_channels, par->ch_layout.nb_channels);
                av_channel_layout_uninit(&layout);
                return AVERROR(EINVAL);
            }
            // The old layout is released before the struct is overwritten. After the assignment
            // the parameters own whatever the new layout allocated, so the local one must not be
            // uninitialised as well.
            av_channel_layout_uninit(&par->ch_layout);
            par->ch_layout = layout;  // moved
        } else {
            // The default lets a layout be guessed for every channel count. With a limit of 2, a
            // 6-channel stream without a layout keeps its unspecified order.
            int guess_layout_max = INT32_MAX;
            spec_value_for_stream(ist, &o->guess_layout_max, s, st, &guess_layout_max);
            if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && par->ch_layout.nb_channels <= guess_layout_max) {
                // The count is saved first because av_channel_layout_uninit clears it together
                // with the rest of the layout.
                const int nb = par->ch_layout.nb_channels;
                av_channel_layout_uninit(&par->ch_layout);
                // Picks the library's default for the count, for example stereo for 2. A count
                // without a default layout stays unspecified and is described by its number of
                // channels.
                av_channel_layout_default(&par->ch_layout, nb);
                char desc[256];
                av_channel_layout_describe(&par->ch_layout, desc, sizeof(desc));
                av_log(ist, AV_LOG_WARNING, "Guessed Channel Layout: %s\n", desc);
            }
        }
        break;
    }
    case AVMEDIA_TYPE_VIDEO: {
        const char* rate = nullptr;
        spec_value_for_stream(ist, &o->r, s, st, &rate);
        // The framerate is touched only when a rate is given. A non-zero numerator is what later
        // marks it as forced, in decoder_first_use and ist_dts_update.
        if (rate && av_parse_video_rate(&ist->framerate, rate) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing framerate %s.\n", rate);
            return AVERROR(EINVAL);
        }
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA: {
        spec_value_for_stream(ist, &o->fix_sub_duration, s, st, &ist->fix_sub_duration);
        const char* canvas = nullptr;
        spec_value_for_stream(ist, &o->canvas_size, s, st, &canvas);
        // The canvas size is stored as the width and height of the container's parameters and
        // travels to the decoder with the copy made in step 11.
        if (canvas && av_parse_video_size(&par->width, &par->height, canvas) < 0) {
            av_log(ist, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas);
            return AVERROR(EINVAL);
        }
        break;
    }
    default: break;
    }
    return 0;
}

// Works on ist->par, not on the container's parameters, and finally replaces it with the output
// side of the filter chain. What is set up afterwards, such as codec_desc and the decoder, thus
// describes the packets as they leave the filters.
int set_bitstream_filters(InputStream* ist, const FileOptions* o, AVFormatContext* s, AVStream* st) {
    const char* bsfs = nullptr;
    spec_value_for_stream(ist, &o->bsf, s, st, &bsfs);
    if (!bsfs)
        return 0;
    AVBSFContext* raw = nullptr;
    int ret = av_bsf_list_parse_str(bsfs, &raw);
    // Ownership is taken before the error test, so the context is released along with the stream
    // on each of the returns below.
    ist->bsf.reset(raw);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs, cv_err2str(ret));
        return ret;
    }
    // The input parameters and the input time base have to be in place before av_bsf_init, which
    // derives the output side from them.
    ret = avcodec_parameters_copy(raw->par_in, ist->par.get());
    if (ret < 0)
        return ret;
    // demux_send rescales each packet to this time base before it enters the chain.
    raw->time_base_in = st->time_base;
    ret = av_bsf_init(raw);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error initializing bitstream filters: %s\n", cv_err2str(ret));
        return ret;
    }
    // par_out is filled in by av_bsf_init, so it can't be copied any earlier.
    return avcodec_parameters_copy(ist->par.get(), raw->par_out);
}

// The numbered steps depend on their order. Hardware options come before the decoder choice that
// reads them, the decoder choice may change the codec id and type used by later steps, and changes
// to st->codecpar must precede the copy to ist->par. An error returns at once and leaves the
// partly filled record in f->streams.
int create_input_stream(InputFile* f, FileOptions* o, AVStream* st, AVDictionary** used) {
    AVFormatContext* s = f->ctx.get();
    auto owned = std::make_unique<InputStream>();
    InputStream* ist = owned.get();
    // The array grows while the record is still held by owned, so a failed allocation frees the
    // record.
    int ret = array_grow(&f->streams, &f->nb_streams, f->nb_streams + 1);
    if (ret < 0)
        return ret;
    // From here on the file's array holds the record, and later errors must not delete it.
    f->streams[f->nb_streams - 1] = owned.release();

    // 1.
    ist->file = f;
    ist->index = st->index;
    ist->st = st;
    // Until something consumes the stream the container library may drop its packets;
    // input_stream_use puts the user's level in place of this one.
    st->discard = AVDISCARD_ALL;
    const char* type_name = av_get_media_type_string(st->codecpar->codec_type);
    // Gives names such as "vist#0:1/h264" for the H.264 video stream 1 of file 0, or a leading '?'
    // when the media type has no name.
    snprintf(ist->name, sizeof(ist->name), "%cist#%d:%d/%s", type_name ? type_name[0] : '?', f->index, st->index,
             avcodec_get_name(st->codecpar->codec_id));
    ist->setup.time_base = st->time_base;

    // 2.
    spec_value_for_stream(ist, &o->itsscale, s, st, &ist->ts_scale);
    spec_value_for_stream(ist, &o->autorotate, s, st, &ist->autorotate);
    const char* cropping = nullptr;
    spec_value_for_stream(ist, &o->apply_cropping, s, st, &cropping);
    if (cropping) {
        // Parsing goes through a temporary that starts with the current value; cls must be set, as
        // av_opt_set finds the option table through it. "codec" comes back as 2.
        CroppingOpt c{.cls = &cropping_class, .apply_cropping = ist->apply_cropping};
        ret = av_opt_set(&c, "apply_cropping", cropping, 0);
        ist->apply_cropping = c.apply_cropping;
        if (ret < 0) {
            av_log(ist, AV_LOG_ERROR, "Invalid apply_cropping value '%s'.\n", cropping);
            return AVERROR(EINVAL);
        }
    }

    // 3.
    const char* tag = nullptr;
    spec_value_for_stream(ist, &o->tag, s, st, &tag);
    if (tag)
        st->codecpar->codec_tag = parse_codec_tag(tag);

    // 4.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        ret = set_display_matrix(ist, o, s, st);
        if (ret < 0)
            return ret;
        const char* mastering = nullptr;
        spec_value_for_stream(ist, &o->mastering_display, s, st, &mastering);
        if (mastering && (ret = set_mastering_display(ist, mastering, st)) < 0)
            return ret;
        const char* light = nullptr;
        spec_value_for_stream(ist, &o->content_light, s, st, &light);
        if (light && (ret = set_content_light(ist, light, st)) < 0)
            return ret;
        // Has to precede step 5, which picks the decoder by the id and device type set here.
        ret = set_hwaccel(ist, o, s, st);
        if (ret < 0)
            return ret;
    }

    // 5.
    ret = input_choose_decoder(o, s, st, ist->setup.hwaccel_id, ist->setup.hwaccel_device_type, &ist->dec);
    // A missing decoder isn't an error at this point: ist->dec is then null, and input_stream_use
    // refuses decoding while it still allows stream copy.
    if (ret < 0)
        return ret;

    // 6.
    AVDictionary* dopts = nullptr;
    // The options are picked for a codec id and decoder, so this comes after step 5, which may
    // have changed both.
    ret = codec_options_for_stream(o->group->codec_opts, ist->st->codecpar->codec_id, s, st, ist->dec, &dopts, used);
    // Stored before ret is tested, so that a dictionary filled only in part is freed too.
    ist->decoder_opts.reset(dopts);
    if (ret < 0)
        return ret;

    // 7.
    spec_value_for_stream(ist, &o->reinit_filter, s, st, &ist->reinit_filters);
    spec_value_for_stream(ist, &o->drop_changed, s, st, &ist->drop_changed);
    // Dropping changed frames contradicts rebuilding the filters for them, so an explicit request
    // for both is an error. A reinit_filters of 0 agrees with drop_changed and passes.
    if (ist->drop_changed && ist->reinit_filters > 0) {
        av_log(ist, AV_LOG_ERROR, "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n");
        return AVERROR(EINVAL);
    }
    // -1 means that the user made no choice; drop_changed then decides it.
    if (ist->drop_changed && ist->reinit_filters == -1)
        ist->reinit_filters = 0;

    // 8.
    const AVMediaType type = st->codecpar->codec_type;
    // The type is read after step 5, so -vn, -an, -sn and -dn go by a type forced through the
    // decoder's name.
    ist->discard_set_by_user = AVDISCARD_NONE;
    if ((o->vn && type == AVMEDIA_TYPE_VIDEO) || (o->an && type == AVMEDIA_TYPE_AUDIO) ||
        (o->sn && type == AVMEDIA_TYPE_SUBTITLE) || (o->dn && type == AVMEDIA_TYPE_DATA))
        ist->discard_set_by_user = AVDISCARD_ALL;
    const char* discard = nullptr;
    spec_value_for_stream(ist, &o->discard, s, st, &discard);
    // Evaluated after the -vn group, so a matching -discard value replaces the level that those
    // options chose.
    if (discard) {
        DiscardOpt d{.cls = &discard_class, .discard = st->discard};
        if (av_opt_set(&d, "discard", discard, 0) < 0) {
            av_log(ist, AV_LOG_ERROR, "Error parsing discard %s.\n", discard);
            return AVERROR(EINVAL);
        }
        st->discard = static_cast<AVDiscard>(d.discard);
        ist->discard_set_by_user = d.discard;
    }

    // 9.
    AVDictionary* dict = ist->decoder_opts.release();
    // decoder_first_use rebuilds the flags from scratch and carries over this bit alone.
    if (o->bitexact)
        ist->setup.flags |= DECF_BITEXACT;
    // The decoder itself crops for 1 (all) and 2 (codec) and gets "0" for 0 (none) and 3
    // (container). The dictionary flags are 0, so this value replaces an apply_cropping entry that
    // came with the codec options.
    ret = av_dict_set(&dict, "apply_cropping", ist->apply_cropping && ist->apply_cropping <= 2 ? "1" : "0", 0);
    // Display matrix, mastering display and content light given on the
    // command line replace those of the packets: the decoder puts the
    // stream's side data (where the options wrote them) on its frames, as
    // the linked decoders have no "side_data_prefer_packet" option.
    if (ret >= 0 && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        ret = av_dict_set(&dict, "thread_type", "-frame", 0);
    // av_dict_set may have changed the dictionary pointer, so it is handed back before the test;
    // otherwise a failure would leak it.
    ist->decoder_opts.reset(dict);
    if (ret < 0)
        return ret;

    // 10.
    ret = set_media_type_options(ist, o, s, st);
    if (ret < 0)
        return ret;

    // 11.
    ist->par.reset(avcodec_parameters_alloc());
    if (!ist->par)
        return AVERROR(ENOMEM);
    // This is a deep copy taken once: later changes to st->codecpar don't reach ist->par.
    ret = avcodec_parameters_copy(ist->par.get(), st->codecpar);
    if (ret < 0) {
        av_log(ist, AV_LOG_ERROR, "Error exporting stream parameters.\n");
        return ret;
    }
    // An aspect ratio known to the container wins over the one in the codec parameters; a
    // numerator of 0 means unknown.
    if (st->sample_aspect_ratio.num)
        ist->par->sample_aspect_ratio = st->sample_aspect_ratio;

    // 12.
    ret = set_bitstream_filters(ist, o, s, st);
    if (ret < 0)
        return ret;

    // 13.
    ist->codec_desc = avcodec_descriptor_get(ist->par->codec_id);
    // Gives names such as "0:1". The text lives in the stream record because the decoder set-up
    // only points to it.
    snprintf(ist->dec_name, sizeof(ist->dec_name), "%d:%d", f->index, ist->index);
    return 0;
}

}  // namespace

// The class pointer has to be set before the object is first passed to av_log.
InputStream::InputStream() : av_class(&input_stream_class) {}

// The decoder goes first, while the parameters and the device name that its set-up points to still
// exist; smart pointer members are destroyed only after this body. For groups and filters just the
// pointer arrays are freed, not the objects they refer to.
InputStream::~InputStream() {
    decoder_free(&decoder);
    av_freep(&groups);
    av_freep(&filters);
}

InputStreamGroup::InputStreamGroup() : av_class(&input_stream_group_class) {}

// A decoder named by the user wins, then one that supports the requested hardware device, then the
// library's default for the codec id. It may return 0 with a null *out, so callers must check the
// pointer too.
int input_choose_decoder(const FileOptions* o, AVFormatContext* s, AVStream* st, int hwaccel_id,
                         enum AVHWDeviceType hwaccel_device_type, const AVCodec** out) {
    const char* name = nullptr;
    spec_value_for_stream(nullptr, &o->codec, s, st, &name);
    if (name) {
        const AVCodec* c = nullptr;
        const int ret = find_codec_by_name(nullptr, name, st->codecpar->codec_type, false, &c);
        if (ret < 0)
            return ret;
        // The id follows the named decoder, so that the option filtering and the parameter copy
        // done later agree with it. The media type follows only when recast_media allows it.
        st->codecpar->codec_id = c->id;
        if (recast_media && st->codecpar->codec_type != c->type)
            st->codecpar->codec_type = c->type;
        *out = c;
        return 0;
    }
    // HWDEC_AUTO and HWDEC_NONE skip the search and take the default decoder below.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && hwaccel_id == HWDEC_BY_TYPE) {
        void* it = nullptr;
        // The iterator state must start as null. The first match in the library's own order is
        // taken.
        while (const AVCodec* c = av_codec_iterate(&it)) {
            if (c->id != st->codecpar->codec_id || !av_codec_is_decoder(c))
                continue;
            // The library returns null past the last configuration, and at once for a decoder
            // without any, which ends the loop.
            for (int j = 0; const AVCodecHWConfig* config = avcodec_get_hw_config(c, j); j++) {
                if (config->device_type == hwaccel_device_type) {
                    av_log(nullptr, AV_LOG_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                           c->name, av_hwdevice_get_type_name(hwaccel_device_type));
                    *out = c;
                    return 0;
                }
            }
        }
    }
    *out = avcodec_find_decoder(st->codecpar->codec_id);
    return 0;
}

// Creates the records in container order, so that the record at index i belongs to container
// stream i. The demuxing thread relies on this when it indexes f->streams with a packet's
// stream_index.
int input_streams_create(InputFile* f, FileOptions* o, AVDictionary** used) {
    AVFormatContext* s = f->ctx.get();
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const int ret = create_input_stream(f, o, s->streams[i], used);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int input_stream_groups_create(InputFile* f, FileOptions* o) {
    // The linked container library has no stream groups, so a file never
    // has any and nothing is created (tile grids, alpha merges and LCEVC
    // merges need libraries that have them).
    static_assert(!CV_HAVE_STREAM_GROUPS, "the container library has stream groups: create their records here");
    (void)f;
    (void)o;
    return 0;
}

// Appends a pointer that the stream doesn't own; the destructor frees the array but not the filter
// inputs.
int input_stream_add_filter(InputStream* ist, FilterInput* ifilter) {
    const int ret = array_grow(&ist->filters, &ist->nb_filters, ist->nb_filters + 1);
    if (ret < 0)
        return ret;
    ist->filters[ist->nb_filters - 1] = ifilter;
    return 0;
}

namespace {

constexpr const char* kDvbFilterWarning =
    "Warning using DVB subtitles for filtering and output at the same time is not fully supported, also see "
    "-compute_edt [0|1]\n";

bool is_dvb_subtitle(const InputStream* ist) { return ist->par->codec_id == AV_CODEC_ID_DVB_SUBTITLE; }

// The first decoding use: fills the rest of the set-up, creates the
// decoder and links the demuxer stream to it.
int decoder_first_use(InputStream* ist) {
    InputFile* f = ist->file;
    DecoderSetup& ds = ist->setup;
    const AVInputFormat* ifmt = f->ctx->iformat;

    // A format without timestamps still delivers them when the wallclock option is on, so
    // DECF_NO_TIMESTAMPS needs both facts. A context that lacks the option counts as off.
    int64_t wallclock = 0;
    if (av_opt_get_int(f->ctx.get(), "use_wallclock_as_timestamps", 0, &wallclock) < 0)
        wallclock = 0;
    ds.flags = (ds.flags & DECF_BITEXACT) |
               ((ifmt->flags & AVFMT_NOTIMESTAMPS) && !wallclock ? DECF_NO_TIMESTAMPS : 0) |
               (ist->fix_sub_duration ? DECF_FIX_SUB_DURATION : 0);
    // For a looped file the end of decoded audio sets the length of a pass; seek_to_start reads it
    // back through its flush request. Any non-zero loop counts, including a negative one, which
    // repeats without end.
    if (ist->par->codec_type == AVMEDIA_TYPE_AUDIO && f->loop)
        ds.flags |= DECF_SEND_END_TS;
    // A rate forced with -r takes precedence and is flagged as such; otherwise the container's
    // average rate is passed on unflagged.
    if (ist->framerate.num) {
        ds.flags |= DECF_FORCED_RATE;
        ds.framerate = ist->framerate;
    } else {
        ds.framerate = ist->st->avg_frame_rate;
    }
    if (is_dvb_subtitle(ist) && (ist->decoding_needed & INPUT_USE_DECODE_FOR_OUTPUT)) {
        AVDictionary* opts = ist->decoder_opts.release();
        // The DONT_OVERWRITE flag keeps a compute_edt value given by the user; "1" is only the
        // default when the subtitles are decoded for output.
        const int ret = av_dict_set(&opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
        ist->decoder_opts.reset(opts);
        if (ret < 0)
            return ret;
        if (ist->decoding_needed & INPUT_USE_DECODE_FOR_FILTER)
            av_log(ist, AV_LOG_WARNING, "%s", kDvbFilterWarning);
    }
    // From here the set-up borrows pointers into the stream record, which therefore has to outlive
    // the decoder's use of them.
    ds.name = ist->dec_name;
    ds.log_parent = ist;
    ds.codec = ist->dec;
    ds.par = ist->par.get();
    // Includes the display matrix, mastering display and content light that the options wrote to
    // the container stream, so these have to be in place before the first decoding use.
    ds.coded_side_data = ist->st->side_data;
    ds.nb_coded_side_data = ist->st->nb_side_data;

    // Made before the decoder, because decoder_create_for_stream is handed this frame.
    ist->decoded_params = cv::make_frame();
    if (!ist->decoded_params)
        return AVERROR(ENOMEM);

    AVDictionary* opts = ist->decoder_opts.release();
    int ret = decoder_create_for_stream(f->sch, ds, &opts, &ist->decoder, ist->decoded_params.get());
    // The creation may alter the dictionary, so whatever is left goes back to its owner before the
    // error test.
    ist->decoder_opts.reset(opts);
    if (ret < 0)
        return ret;
    // A result of 0 or more is the decoder's index in the scheduler. A non-negative sch_idx_dec
    // also tells input_stream_use that the decoder exists.
    ist->sch_idx_dec = ret;

    // Needs both indices: sch_idx_stream was set by input_stream_use before this call, sch_idx_dec
    // just above.
    ret = cv::link(f->sch,
                   cv::node_demux_stream(static_cast<unsigned>(f->index), static_cast<unsigned>(ist->sch_idx_stream)),
                   cv::node_decoder(static_cast<unsigned>(ist->sch_idx_dec), 0));
    if (ret < 0)
        return ret;
    // Makes ts_fixup leave packet durations out of the end time, since the decoders then report
    // where audio ends.
    if (ist->par->codec_type == AVMEDIA_TYPE_AUDIO)
        f->have_audio_dec = 1;
    return 0;
}

}  // namespace

// May be called several times for one stream: the scheduler registration, the count of used
// streams and the decoder are made once, while the kinds of use add up. On success *src names the
// source to connect to: the demuxer stream for stream copy, the requested view for decoded video,
// or output 0 of the decoder for other types.
int input_stream_use(InputStream* ist, int kind, const ViewSelector* vs, cv::NodeRef* src) {
    InputFile* f = ist->file;

    // 1.-2.
    if (ist->discard_set_by_user == AVDISCARD_ALL) {
        av_log(ist, AV_LOG_ERROR, "Cannot %s a disabled input stream\n", kind ? "decode" : "streamcopy");
        return AVERROR(EINVAL);
    }
    // Like the check before it, this comes before any state is changed, so a refused request
    // leaves the stream as it was.
    if (kind && !ist->dec) {
        av_log(ist, AV_LOG_ERROR, "Decoding requested, but no decoder found for: %s\n",
               avcodec_get_name(ist->par->codec_id));
        return AVERROR(EINVAL);
    }

    // 3.
    if (ist->sch_idx_stream < 0) {
        const int ret = cv::register_demuxer_stream(f->sch, static_cast<unsigned>(f->index));
        if (ret < 0)
            return ret;
        // A non-negative index marks the stream as registered, and later uses take the same one.
        ist->sch_idx_stream = ret;
    }

    // 4.
    if (ist->discard) {
        // Each stream is counted once however many consumers it gets; do_send ends reading when
        // the number of finished streams reaches this count.
        ist->discard = 0;
        f->nb_streams_used++;
    }
    // Lifts the AVDISCARD_ALL set at creation, so that the container library delivers the packets.
    ist->st->discard = static_cast<AVDiscard>(ist->discard_set_by_user);
    // Merged in before the decoder is created, because decoder_first_use looks at these bits for
    // DVB subtitles.
    ist->decoding_needed |= kind;
    ist->streamcopy_needed |= kind == INPUT_USE_STREAMCOPY;

    // 5. No stream groups in the linked libraries, hence no merge graphs.

    // 6.
    if (kind == INPUT_USE_STREAMCOPY) {
        *src = cv::node_demux_stream(static_cast<unsigned>(f->index), static_cast<unsigned>(ist->sch_idx_stream));
        return 0;
    }

    // 7.
    if (ist->sch_idx_dec < 0) {
        int ret = decoder_first_use(ist);
        if (ret < 0)
            return ret;
    }

    // 8.
    if (ist->par->codec_type == AVMEDIA_TYPE_VIDEO)
        return decoder_request_view(ist->decoder, vs, src);
    *src = cv::node_decoder(static_cast<unsigned>(ist->sch_idx_dec), 0);
    return 0;
}
