// Capability listings: formats and devices, codecs, decoders and encoders,
// bitstream filters, protocols, filters, pixel and sample formats, channel
// layouts, dispositions and colours. Each reads the libraries' registries
// through their iteration functions and prints to standard output.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include "cvtools/opt_common.h"

namespace {

// Turns the libraries' registries into text tables. The format listings find their order by
// rescanning the registries for each row. The codec listings sort one vector of descriptors and
// then look up the implementations of each descriptor, while the remaining listings keep the order
// in which the library hands out its entries. No state survives a call, since the iterators start
// from null each time, so the handlers can run in any order and more than once. The result is 0,
// except that the codec listings return AVERROR(ENOMEM) when the descriptor vector cannot be
// built.
char media_type_char(AVMediaType type) {
    static const char kLetters[] = "VADST";
    int t = static_cast<int>(type);
    return (t >= 0 && t < 5) ? kLetters[t] : '?';
}

// A format without private options has no class, and a null class counts as no device. Otherwise
// the class category decides, for audio and video devices as well as the two general device
// categories.
bool is_device(const AVClass* cls) {
    if (!cls)
        return false;
    AVClassCategory c = cls->category;
    return c == AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT || c == AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT ||
           c == AV_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT || c == AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
           c == AV_CLASS_CATEGORY_DEVICE_OUTPUT || c == AV_CLASS_CATEGORY_DEVICE_INPUT;
}

// muxdemux: 0 both, 1 demuxers only, 2 muxers only.
int show_formats_devices(bool device_only, int muxdemux) {
    // In the device listing the third flag column and its legend line are left out. The rows below
    // use the same condition, so header and rows must be changed together to stay aligned.
    std::printf("%s:\n D.%s = Demuxing supported\n .E%s = Muxing supported\n%s ---\n",
                device_only ? "Devices" : "Formats", device_only ? "" : ".", device_only ? "" : ".",
                device_only ? "" : " ..d = Is a device\n");

    // Each turn of the loop walks the registries again and keeps the smallest name greater than
    // the last one printed, which gives strcmp order without an array. Entries that share a name
    // collapse into one row, because the next turn accepts strictly greater names. The start value
    // sorts below names that begin with a letter or with a digit above 0, such as 3gp.
    const char* last_name = "000";
    for (;;) {
        bool decode = false, encode = false, dev = false;
        const char* name = nullptr;
        const char* long_name = nullptr;
        void* iter = nullptr;
        if (muxdemux != 1) {
            const AVOutputFormat* ofmt;
            while ((ofmt = av_muxer_iterate(&iter))) {
                bool d = is_device(ofmt->priv_class);
                if (!d && device_only)
                    continue;
                // Both comparisons are strict, so among muxers of the same name the first one met
                // supplies the long name and the device flag.
                if ((!name || std::strcmp(ofmt->name, name) < 0) && std::strcmp(ofmt->name, last_name) > 0) {
                    name = ofmt->name;
                    long_name = ofmt->long_name;
                    encode = true;
                    dev = d;
                }
            }
        }
        // The iterator holds a position in the muxer registry, so it has to return to null before
        // it is used on the demuxers.
        iter = nullptr;
        if (muxdemux != 2) {
            const AVInputFormat* ifmt;
            while ((ifmt = av_demuxer_iterate(&iter))) {
                bool d = is_device(ifmt->priv_class);
                if (!d && device_only)
                    continue;
                // An equal name is accepted here, unlike in the muxer loop, so a muxer and a
                // demuxer of one name share a row. For wav, which has both, encode stays true,
                // decode becomes true, the row starts with DE and the long name is the demuxer's.
                if (std::strcmp(ifmt->name, last_name) > 0 && (!name || std::strcmp(ifmt->name, name) <= 0)) {
                    // A smaller name than the muxers' candidate starts a new
                    // row: no muxer and no device flag of that other name.
                    if (!name || std::strcmp(ifmt->name, name) < 0) {
                        encode = false;
                        dev = false;
                    }
                    name = ifmt->name;
                    long_name = ifmt->long_name;
                    decode = true;
                    // Combined with the old value rather than assigned, so a shared row is marked
                    // as a device when either side is one.
                    dev = dev || d;
                }
            }
        }
        // No name lies beyond the last one printed, so the listing is complete. With device_only
        // and no devices registered this happens in the first turn, and just the header is
        // printed.
        if (!name)
            break;
        last_name = name;
        std::printf(" %c%c%s %-15s %s\n", decode ? 'D' : ' ', encode ? 'E' : ' ', device_only ? "" : (dev ? "d" : " "),
                    name, long_name ? long_name : " ");
    }
    return 0;
}

// Codec descriptors by media type, then name; "_deprecated" ones left out.
int sorted_descriptors(std::vector<const AVCodecDescriptor*>& out) {
    out.clear();
    // The handlers report failure through return codes, so a failed allocation is converted here
    // instead of escaping as an exception. The vector may then hold part of the list, and the
    // callers return without using it.
    try {
        const AVCodecDescriptor* desc = nullptr;
        while ((desc = avcodec_descriptor_next(desc)))
            if (!std::strstr(desc->name, "_deprecated"))
                out.push_back(desc);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    // Groups the rows by the numeric value of the media type, which puts video first, then audio,
    // data, subtitles and attachments. Within a group strcmp decides, so upper case sorts before
    // lower case.
    std::sort(out.begin(), out.end(), [](const AVCodecDescriptor* a, const AVCodecDescriptor* b) {
        if (a->type != b->type)
            return a->type < b->type;
        return std::strcmp(a->name, b->name) < 0;
    });
    return 0;
}

// Continues from *iter, so repeated calls with the same iterator yield the matching
// implementations one by one until null. A call with a fresh null iterator answers whether there
// is at least one. The registry mixes encoders and decoders, hence the test of the direction as
// well as the id.
const AVCodec* next_codec_for_id(AVCodecID id, void** iter, bool encoder) {
    const AVCodec* c;
    while ((c = av_codec_iterate(iter))) {
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c)))
            return c;
    }
    return nullptr;
}

// The first pass looks for an implementation whose name differs from the codec's, and without one
// nothing is printed, as the list would just repeat the row's name. If h264 has the decoders h264
// and h264_qsv, the row gains " (decoders: h264 h264_qsv)".
void print_codecs_for_id(const AVCodecDescriptor* desc, bool encoder) {
    void* iter = nullptr;
    bool differs = false;
    const AVCodec* c;
    while ((c = next_codec_for_id(desc->id, &iter, encoder)))
        if (std::strcmp(c->name, desc->name))
            differs = true;
    if (!differs)
        return;
    std::printf(" (%s:", encoder ? "encoders" : "decoders");
    // The first pass ran the iterator to its end, so the printing pass needs a new start or it
    // would find nothing.
    iter = nullptr;
    while ((c = next_codec_for_id(desc->id, &iter, encoder))) std::printf(" %s", c->name);
    std::printf(")");
}

int print_codecs(bool encoder) {
    std::vector<const AVCodecDescriptor*> descs;
    int ret = sorted_descriptors(descs);
    if (ret < 0)
        return ret;
    // Printed after the descriptors have been collected, so a failure leaves no header without
    // rows.
    std::printf(
        "%s:\n"
        " V..... = Video\n"
        " A..... = Audio\n"
        " S..... = Subtitle\n"
        " .F.... = Frame-level multithreading\n"
        " ..S... = Slice-level multithreading\n"
        " ...X.. = Codec is experimental\n"
        " ....B. = Supports draw_horiz_band\n"
        " .....D = Supports direct rendering method 1\n"
        " ------\n",
        encoder ? "Encoders" : "Decoders");
    // Walking the sorted descriptors instead of the codec registry puts implementations of one
    // codec next to each other. A descriptor with three encoders gives three rows, one without
    // encoders gives none.
    for (const AVCodecDescriptor* desc : descs) {
        void* iter = nullptr;
        const AVCodec* c;
        while ((c = next_codec_for_id(desc->id, &iter, encoder))) {
            std::printf(" %c%c%c%c%c%c", media_type_char(c->type),
                        (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                        (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                        (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                        (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.',
                        (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.');
            std::printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
            // Tells which codec an implementation with a name of its own belongs to: libx264 is
            // followed by "(codec h264)", while a decoder simply called h264 gets no addition.
            if (std::strcmp(c->name, desc->name))
                std::printf(" (codec %s)", desc->name);
            std::printf("\n");
        }
    }
    return 0;
}

}  // namespace

int show_formats(void*, const char*, const char*) { return show_formats_devices(false, 0); }
int show_muxers(void*, const char*, const char*) { return show_formats_devices(false, 2); }
int show_demuxers(void*, const char*, const char*) { return show_formats_devices(false, 1); }
int show_devices(void*, const char*, const char*) { return show_formats_devices(true, 0); }

int show_codecs(void*, const char*, const char*) {
    std::vector<const AVCodecDescriptor*> descs;
    int ret = sorted_descriptors(descs);
    if (ret < 0)
        return ret;
    std::printf(
        "Codecs:\n"
        " D..... = Decoding supported\n"
        " .E.... = Encoding supported\n"
        " ..V... = Video codec\n"
        " ..A... = Audio codec\n"
        " ..S... = Subtitle codec\n"
        " ..D... = Data codec\n"
        " ..T... = Attachment codec\n"
        " ...I.. = Intra frame-only codec\n"
        " ....L. = Lossy compression\n"
        " .....S = Lossless compression\n"
        " -------\n");
    for (const AVCodecDescriptor* desc : descs) {
        // Each direction is searched from the start of the registry. If the encoder search
        // continued where the decoder search stopped, encoders registered before that decoder
        // would be missed.
        void* iter = nullptr;
        bool dec = next_codec_for_id(desc->id, &iter, false) != nullptr;
        iter = nullptr;
        bool enc = next_codec_for_id(desc->id, &iter, true) != nullptr;
        std::printf(" %c%c%c%c%c%c", dec ? 'D' : '.', enc ? 'E' : '.', media_type_char(desc->type),
                    (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                    (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                    (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        std::printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
        // Either call may print nothing, so the line break is left until both have run.
        print_codecs_for_id(desc, false);
        print_codecs_for_id(desc, true);
        std::printf("\n");
    }
    return 0;
}

int show_decoders(void*, const char*, const char*) { return print_codecs(false); }
int show_encoders(void*, const char*, const char*) { return print_codecs(true); }

int show_bsfs(void*, const char*, const char*) {
    std::printf("Bitstream filters:\n");
    void* iter = nullptr;
    const AVBitStreamFilter* bsf;
    while ((bsf = av_bsf_iterate(&iter))) std::printf("%s\n", bsf->name);
    std::printf("\n");
    return 0;
}

int show_protocols(void*, const char*, const char*) {
    void* opaque = nullptr;
    const char* name;
    std::printf("Supported file protocols:\nInput:\n");
    while ((name = avio_enum_protocols(&opaque, 0))) std::printf("  %s\n", name);
    std::printf("Output:\n");
    // The enumeration position belongs to the input list that has just ended, and the output list
    // needs its own start. A protocol that supports both directions appears in both lists.
    opaque = nullptr;
    while ((name = avio_enum_protocols(&opaque, 1))) std::printf("  %s\n", name);
    return 0;
}

int show_filters(void*, const char*, const char*) {
    std::printf(
        "Filters:\n"
        "  T.. = Timeline support\n"
        "  .S. = Slice threading\n"
        "  A = Audio input/output\n"
        "  V = Video input/output\n"
        "  N = Dynamic number and/or type of input/output\n"
        "  | = Source or sink filter\n"
        "  ------\n");
    void* iter = nullptr;
    const AVFilter* f;
    while ((f = av_filter_iterate(&iter))) {
        char descr[64];
        size_t n = 0;
        // Kept below the size of descr, so the terminating zero fits even when a filter has more
        // pads than can be shown. Each write below checks this limit first.
        const size_t limit = 60;  // characters of the pad description
        for (int side = 0; side < 2; side++) {
            // The arrow is written whole or not at all. Two video inputs and one video output give
            // "VV->V", and a source with one audio output gives "|->A".
            if (side && n + 2 <= limit) {
                descr[n++] = '-';
                descr[n++] = '>';
            }
            const AVFilterPad* pads = side ? f->outputs : f->inputs;
            unsigned count = avfilter_filter_pad_count(f, side);
            unsigned j = 0;
            for (; j < count && n < limit; j++)
                descr[n++] = media_type_char(avfilter_pad_get_type(pads, static_cast<int>(j)));
            // With j still 0 the filter declares no fixed pads on this side. The flags then tell
            // whether pads are created when the filter is configured (N) or the side has none (|).
            if (!j && n < limit) {
                bool dynamic =
                    side ? (f->flags & AVFILTER_FLAG_DYNAMIC_OUTPUTS) : (f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS);
                descr[n++] = dynamic ? 'N' : '|';
            }
        }
        descr[n] = '\0';
        std::printf(" %c%c %-17s %-10s %s\n", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
                    (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->name, descr,
                    f->description ? f->description : "");
    }
    return 0;
}

int show_pix_fmts(void*, const char*, const char*) {
    std::printf(
        "Pixel formats:\n"
        "I.... = Supported Input  format for conversion\n"
        ".O... = Supported Output format for conversion\n"
        "..H.. = Hardware accelerated format\n"
        "...P. = Paletted format\n"
        "....B = Bitstream format\n"
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
        "-----\n");
    const AVPixFmtDescriptor* desc = nullptr;
    while ((desc = av_pix_fmt_desc_next(desc))) {
        AVPixelFormat fmt = av_pix_fmt_desc_get_id(desc);
        std::printf("%c%c%c%c%c %-16s       %d            %3d      %d", sws_isSupportedInput(fmt) ? 'I' : '.',
                    sws_isSupportedOutput(fmt) ? 'O' : '.', (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                    (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
                    (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', desc->name, desc->nb_components,
                    av_get_bits_per_pixel(desc), desc->comp[0].depth);
        // The first depth was printed with the row, the others follow with a dash. For yuv420p the
        // row shows 3 components, 12 bits per pixel and 8-8-8.
        for (int i = 1; i < desc->nb_components; i++) std::printf("-%d", desc->comp[i].depth);
        std::printf("\n");
    }
    return 0;
}

int show_layouts(void*, const char*, const char*) {
    char name[128], desc[128];
    std::printf("Individual channels:\nNAME           DESCRIPTION\n");
    // Tries channel numbers 0 to 62 and keeps those with a proper name. The library names an
    // unassigned number with USR and the number, which the strstr test below filters out.
    for (int i = 0; i < 63; i++) {
        name[0] = desc[0] = '\0';
        if (av_channel_name(name, sizeof(name), static_cast<AVChannel>(i)) < 0)
            continue;
        if (std::strstr(name, "USR"))
            continue;
        av_channel_description(desc, sizeof(desc), static_cast<AVChannel>(i));
        std::printf("%-14s %s\n", name, desc);
    }
    std::printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void* iter = nullptr;
    const AVChannelLayout* layout;
    while ((layout = av_channel_layout_standard(&iter))) {
        name[0] = '\0';
        av_channel_layout_describe(layout, name, sizeof(name));
        std::printf("%-14s ", name);
        // desc serves here as the buffer for channel names. The plus sign precedes every channel
        // but the first, so stereo reads FL+FR.
        for (int i = 0; i < layout->nb_channels; i++) {
            AVChannel ch = av_channel_layout_channel_from_index(layout, static_cast<unsigned>(i));
            desc[0] = '\0';
            av_channel_name(desc, sizeof(desc), ch);
            std::printf("%s%s", i ? "+" : "", desc);
        }
        std::printf("\n");
    }
    return 0;
}

int show_sample_fmts(void*, const char*, const char*) {
    // The installed libavutil knows AV_SAMPLE_FMT_NB formats; past that it
    // leaves the buffer unwritten, so the list stops there.
    for (int i = -1; i < AV_SAMPLE_FMT_NB; i++) {
        // Index -1 asks the library for the column header instead of a format. The buffer is
        // cleared in each turn, so no text from the previous row can remain in it.
        char buf[128] = {0};
        std::printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), static_cast<AVSampleFormat>(i)));
    }
    return 0;
}

int show_dispositions(void*, const char*, const char*) {
    for (int i = 0; i < 32; i++) {
        // Tests each of the 32 bits by itself. A bit without a name gives null and is skipped, so
        // new dispositions in the library appear without a change here.
        const char* s = av_disposition_to_string(static_cast<int>(1U << i));
        if (s)
            std::printf("%s\n", s);
    }
    return 0;
}

int show_colors(void*, const char*, const char*) {
    std::printf("%-32s #RRGGBB\n", "name");
    const uint8_t* rgb = nullptr;
    const char* name;
    // The library returns null past its last colour, which ends the loop. rgb is set along with
    // the name and points to three bytes.
    for (int i = 0; (name = av_get_known_color_name(i, &rgb)); i++)
        std::printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}
