// Per-stream output options and encoder settings: encoder options and
// presets, statistics files, time bases, tags, quality, queue limits and the
// per-type options of audio, video and subtitle streams.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/stereo3d.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_mux_internal.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"

namespace {

// Reads one preset file into *dict without overwriting existing keys.
// 0, AVERROR(EINVAL) for a line without '=', AVERROR(ENOMEM).
int read_preset(AVIOContext* s, AVDictionary** dict) {
    std::string line;
    for (;;) {
        line.clear();
        // A newline, a NUL byte or the end of input ends a line. avio_r8 also returns 0 once the
        // input is exhausted, which stops the loop there too.
        int c;
        while ((c = avio_r8(s)) && !avio_feof(s) && c != '\n') line.push_back(static_cast<char>(c));
        if (c && c != '\n' && !avio_feof(s))
            line.push_back(static_cast<char>(c));
        // The end state is noted before the line is handled, so a last line without a newline
        // still reaches the dictionary before the function returns.
        const bool at_end = avio_feof(s);
        // Blank lines and lines whose first character is '#' are skipped. A '#' further along is
        // ordinary text.
        if (!line.empty() && line[0] != '#') {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
                return AVERROR(EINVAL);
            }
            // The split is at the first '=', so "x=a=b" gives key "x" and value "a=b". Spaces
            // around either part are kept. Keys already in the dictionary win, which lets options
            // collected earlier by encoder_options override the preset.
            const std::string key = line.substr(0, eq);
            if (av_dict_set(dict, key.c_str(), line.c_str() + eq + 1, AV_DICT_DONT_OVERWRITE) < 0)
                return AVERROR(ENOMEM);
        }
        if (at_end)
            return 0;
    }
}

// Searches up to three directories in order and loads the first preset file that opens. Each
// directory is tried with the codec-specific name first, then the general one. For codec libx264
// and preset "fast", HOME=/home/u gives /home/u/.trelvo/libx264-fast.avpreset and then
// /home/u/.trelvo/fast.avpreset. Only one file is read; presets from several directories are not
// merged.
int apply_preset(OutputStream* ost, const char* preset, const AVCodec* codec, AVDictionary** dict) {
    struct Dir {
        const char* base;
        const char* suffix;
    };
    const char* env_data = std::getenv("TRELVO_DATADIR");
    const char* home = std::getenv("HOME");
    const Dir dirs[] = {{env_data, ""}, {home, "/.trelvo"}, {"/usr/local/share/corvel", ""}};
    AVIOContext* s = nullptr;
    // This value survives only if no path is tried at all; otherwise ret holds the result of the
    // last open attempt.
    int ret = AVERROR(ENOENT);
    for (const Dir& d : dirs) {
        // An unset environment variable leaves a null base, which must not reach the "%s" below.
        if (!d.base)
            continue;
        char path[1024];
        std::snprintf(path, sizeof(path), "%s%s/%s-%s.avpreset", d.base, d.suffix, codec->name, preset);
        ret = avio_open2(&s, path, AVIO_FLAG_READ, &int_cb, nullptr);
        if (ret < 0) {
            std::snprintf(path, sizeof(path), "%s%s/%s.avpreset", d.base, d.suffix, preset);
            ret = avio_open2(&s, path, AVIO_FLAG_READ, &int_cb, nullptr);
        }
        if (ret >= 0)
            break;
    }
    if (ret >= 0) {
        ret = read_preset(s, dict);
        avio_closep(&s);
    }
    if (ret < 0)
        av_log(ost, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", preset);
    return ret;
}

// Option lookups for this stream.
template <typename T>
void opt_for(const OutputFile* of, const OutputStream* ost, const SpecValueList& sl, T* dst) {
    // The lookups here rely on dst keeping its value when no specifier matches the stream. Callers
    // therefore load a default first, such as nullptr, -1 or 128, and test or use the variable
    // afterwards.
    spec_value_for_stream(const_cast<OutputStream*>(ost), &sl, of->format_ctx, ost->container_stream, dst);
}

// Accepts a tag either as a number or as up to four characters, and returns 0 for both. Text that
// strtoul consumes completely is a number, in decimal, octal or hex, so "1234" is the value 1234
// and not four characters.
int parse_tag(const char* text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    // The second test keeps empty text from counting as a number; it falls through and yields tag
    // 0.
    if (*end == '\0' && end != text) {
        *out = static_cast<uint32_t>(v);
        return 0;
    }
    uint32_t tag = 0;
    // The first character goes into the lowest byte. "avc1" becomes 0x61 | 0x76 << 8 | 0x63 << 16
    // | 0x31 << 24, which is 0x31637661. Shorter text leaves the upper bytes zero, and characters
    // after the fourth are ignored.
    for (int i = 0; i < 4 && text[i]; i++) tag |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
    *out = tag;
    return 0;
}

// Reads 64 comma-separated coefficients into a new array that replaces the one at *dst. Values
// after the 64th are ignored, and atoi turns an entry that is not a number into 0.
int parse_matrix(OutputStream* ost, const char* text, uint16_t** dst) {
    auto* m = static_cast<uint16_t*>(av_calloc(64, sizeof(uint16_t)));
    if (!m)
        return AVERROR(ENOMEM);
    // The new array is stored before parsing starts, so the codec context owns it even when a
    // syntax error returns early. That is why the error path below frees nothing.
    av_freep(dst);
    *dst = m;
    const char* p = text;
    for (int i = 0; i < 64; i++) {
        m[i] = static_cast<uint16_t>(std::atoi(p));
        if (i == 63)
            break;
        p = std::strchr(p, ',');
        // Running out of commas before the last coefficient is an error. For "1,2,3" the search
        // fails at i = 2, and the message names coefficient 3.
        if (!p) {
            av_log(ost, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i + 1);
            return AVERROR(EINVAL);
        }
        p++;
    }
    return 0;
}

// Parses entries of the form start,end,q separated by '/'. For example, "0,100,20/101,200,-50"
// makes two ranges, the first with a fixed quantizer of 20 and the second with a quality factor of
// 0.5.
int parse_rc_override(OutputStream* ost, AVCodecContext* ctx, const char* text) {
    const char* p = text;
    for (int i = 0; p; i++) {
        int start, end, q;
        if (std::sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
            av_log(ost, AV_LOG_FATAL, "error parsing rc_override\n");
            return AVERROR(EINVAL);
        }
        auto* arr = static_cast<RcOverride*>(av_realloc_array(ctx->rc_override, i + 1, sizeof(RcOverride)));
        if (!arr) {
            av_log(ost, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return AVERROR(ENOMEM);
        }
        // The context takes the new pointer at once, because the realloc may have moved the array
        // and made the old address invalid. The count is raised only after the entry is filled, so
        // it never covers uninitialised elements, even when a later entry fails to parse.
        ctx->rc_override = arr;
        arr[i].start_frame = start;
        arr[i].end_frame = end;
        // The sign of q selects the meaning. A positive q is a quantizer for the range. Zero or a
        // negative q becomes a quality factor of -q / 100, so -150 gives 1.5.
        if (q > 0) {
            arr[i].qscale = q;
            arr[i].quality_factor = 1.0f;
        } else {
            arr[i].qscale = 0;
            arr[i].quality_factor = -q / 100.0f;
        }
        ctx->rc_override_count = i + 1;
        p = std::strchr(p, '/');
        if (p)
            p++;
    }
    return 0;
}

// Maps a layout name to an AV_STEREO3D value, or -1 if it is unknown. The short aliases are
// compared with case; the full libavutil names, such as "side by side", are compared without it.
int stereo_layout_from_name(const char* name) {
    struct Entry {
        const char* name;
        int type;
    };
    static constexpr Entry kNames[] = {{"2d", AV_STEREO3D_2D},          {"mono", AV_STEREO3D_2D},
                                       {"sbs", AV_STEREO3D_SIDEBYSIDE}, {"sbsl", AV_STEREO3D_SIDEBYSIDE},
                                       {"tb", AV_STEREO3D_TOPBOTTOM},   {"tbl", AV_STEREO3D_TOPBOTTOM}};
    for (const Entry& e : kNames)
        if (!std::strcmp(e.name, name))
            return e.type;
    for (int t : {AV_STEREO3D_2D, AV_STEREO3D_SIDEBYSIDE, AV_STEREO3D_TOPBOTTOM})
        if (!av_strcasecmp(av_stereo3d_type_name(static_cast<unsigned>(t)), name))
            return t;
    return -1;
}

// Works in two parts. The rates, aspect ratio and stereo layout are stored on the output stream
// and also apply to stream copy, where streamcopy_init reads the forced rate and the aspect. The
// rest writes to the encoder context and ends by choosing the frame rate mode for
// setup_encoded_flow.
int video_options(OutputFile* of, const FileOptions* o, OutputStream* ost, StreamSetupValues* sv) {
    const char* text = nullptr;
    opt_for(of, ost, o->r, &text);
    if (text && av_parse_video_rate(&ost->forced_rate, text) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid framerate value: %s\n", text);
        return AVERROR(EINVAL);
    }
    // The reset matters before each lookup. Without it, an -r value left in text would be taken
    // for -fpsmax when only -r was given.
    text = nullptr;
    opt_for(of, ost, o->fpsmax, &text);
    if (text && av_parse_video_rate(&ost->rate_limit, text) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", text);
        return AVERROR(EINVAL);
    }
    if (ost->forced_rate.num && ost->rate_limit.num) {
        av_log(ost, AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        return AVERROR(EINVAL);
    }
    text = nullptr;
    opt_for(of, ost, o->aspect, &text);
    if (text) {
        AVRational q;
        // The limit of 255 bounds both terms of the parsed ratio. Zero and negative terms are
        // rejected, since streamcopy_init treats a zero numerator as no aspect given.
        if (av_parse_ratio(&q, text, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", text);
            return AVERROR(EINVAL);
        }
        ost->display_aspect = q;
    }
    text = nullptr;
    opt_for(of, ost, o->stereo3d, &text);
    if (text) {
        const int t = stereo_layout_from_name(text);
        if (t < 0) {
            av_log(ost, AV_LOG_ERROR,
                   "Invalid stereoscopic 3D layout '%s'. Valid values are: 2d, mono, sbs, sbsl, side by side, tb, "
                   "tbl, top and bottom.\n",
                   text);
            return AVERROR(EINVAL);
        }
        // AV_STEREO3D_2D has the value 0, so a layout of 0 cannot mean "not set". The separate
        // flag makes that distinction.
        ost->stereo_layout = t;
        ost->stereo_layout_set = 1;
    }
    // Stream copy has no encoder, and everything below needs its context. The frame rate mode in
    // sv then stays as the caller left it.
    if (!ost->encoder)
        return 0;

    AVCodecContext* ctx = ost->encoder->enc_ctx.get();
    text = nullptr;
    opt_for(of, ost, o->s, &text);
    if (text && av_parse_video_size(&ctx->width, &ctx->height, text) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", text);
        return AVERROR(EINVAL);
    }

    text = nullptr;
    opt_for(of, ost, o->pix_fmt, &text);
    // A leading '+' asks for exactly this format. setup_encoded_flow then disables conversion and
    // does not offer the codec's format list. A bare "+" sets the flag but leaves the context's
    // pixel format alone.
    if (text && *text == '+') {
        sv->keep_pix_fmt = 1;
        text++;
    }
    if (text && *text) {
        enum AVPixelFormat fmt = av_get_pix_fmt(text);
        if (fmt == AV_PIX_FMT_NONE) {
            av_log(ost, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", text);
            return AVERROR(EINVAL);
        }
        // A null list means the codec declares no restriction, and then the requested format is
        // taken as it is.
        const enum AVPixelFormat* list = ctx->codec->pix_fmts;
        auto supported = [list](enum AVPixelFormat f) {
            for (const enum AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; p++)
                if (*p == f)
                    return true;
            return false;
        };
        if (list && !supported(fmt)) {
            const char* canon = av_get_pix_fmt_name(fmt);
            const size_t len = canon ? std::strlen(canon) : 0;
            // av_get_pix_fmt resolves a name without an endian suffix to the native variant. If
            // the canonical name differs from the user's text and ends in "le" or "be", the user
            // left the byte order open, so the opposite one may be tried. "gray16" resolves to
            // gray16le on a little-endian host, and the name tried next is gray16be. An explicit
            // suffix makes the two names equal and skips this step.
            if (canon && std::strcmp(canon, text) && len > 2 &&
                (!std::strcmp(canon + len - 2, "le") || !std::strcmp(canon + len - 2, "be"))) {
                char name[64];
                std::snprintf(name, sizeof(name), "%s%ce", text, canon[len - 2] == 'l' ? 'b' : 'l');
                const enum AVPixelFormat alt = av_get_pix_fmt(name);
                if (alt != AV_PIX_FMT_NONE && supported(alt)) {
                    av_log(ost, AV_LOG_VERBOSE, "Mapping pixel format %s->%s\n", text, name);
                    fmt = alt;
                }
            }
            if (!supported(fmt)) {
                const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
                // In the pixel format descriptors an even component count, 2 or 4, means gray or
                // colour plus alpha. The flag makes the comparison below count the loss of alpha.
                const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
                enum AVPixelFormat best = AV_PIX_FMT_NONE;
                for (const enum AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; p++) {
                    // Keeps a running winner over the list. Starting from AV_PIX_FMT_NONE, the
                    // first comparison yields the first usable entry, and each later one keeps
                    // whichever format loses less when converting from the requested one.
                    best = av_find_best_pix_fmt_of_2(best, *p, fmt, has_alpha, nullptr);
                    if (*p == fmt)
                        break;
                }
                if (best == AV_PIX_FMT_NONE)
                    return AVERROR(EINVAL);
                av_log(ost, AV_LOG_WARNING,
                       "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
                       av_get_pix_fmt_name(fmt), ctx->codec->name, av_get_pix_fmt_name(best));
                fmt = best;
            }
        }
        ctx->pix_fmt = fmt;
    }

    struct MatrixOpt {
        const SpecValueList* sl;
        uint16_t** dst;
    };
    const MatrixOpt matrices[] = {{&o->intra_matrix, &ctx->intra_matrix},
                                  {&o->chroma_intra_matrix, &ctx->chroma_intra_matrix},
                                  {&o->inter_matrix, &ctx->inter_matrix}};
    // parse_matrix attaches each array to the context itself, so a failure on a later matrix
    // leaves the earlier ones owned and freed with the context.
    for (const MatrixOpt& m : matrices) {
        text = nullptr;
        opt_for(of, ost, *m.sl, &text);
        if (text) {
            const int ret = parse_matrix(ost, text, m.dst);
            if (ret < 0)
                return ret;
        }
    }

    text = nullptr;
    opt_for(of, ost, o->rc_override, &text);
    if (text) {
        const int ret = parse_rc_override(ost, ctx, text);
        if (ret < 0)
            return ret;
    }

    // The value is a bit mask. 1 writes statistics, 2 reads them, and 3 does both.
    int pass = 0;
    opt_for(of, ost, o->pass, &pass);
    if (pass & 1)
        ctx->flags |= AV_CODEC_FLAG_PASS1;
    if (pass & 2)
        ctx->flags |= AV_CODEC_FLAG_PASS2;
    text = nullptr;
    opt_for(of, ost, o->passlogfile, &text);
    if (text)
        ost->passlog_prefix = text;
    if (pass) {
        // Counts streams over all output files up to and including this one, minus one. The
        // current stream is already appended and is the last in its file, so the result is its
        // overall position. If file 0 has two streams, the first stream of file 1 gets -1 + 2 + 1
        // = 2 and, without a prefix, the name "corvel2pass-2.log". Both passes need the same
        // stream order to find the same file.
        int global_index = -1;
        for (int i = 0; i <= of->index; i++) global_index += output_file_list[i]->nb_streams;
        char logname[1024];
        std::snprintf(logname, sizeof(logname), "%s-%d.log",
                      ost->passlog_prefix.empty() ? "corvel2pass" : ost->passlog_prefix.c_str(), global_index);
        const char* cname = ctx->codec->name;
        // These encoders take the statistics file name as an option, so no file is opened here. An
        // entry the user gave is left alone.
        if (!std::strcmp(cname, "libx264") || !std::strcmp(cname, "libvvenc") || !std::strcmp(cname, "libx265")) {
            const char* key = !std::strcmp(cname, "libx265") ? "x265-stats" : "stats";
            if (!av_dict_get(ost->encoder->encoder_opts.get(), key, nullptr, 0)) {
                // av_dict_set may replace the dictionary pointer, so ownership is taken out of the
                // smart pointer for the call and put back afterwards.
                AVDictionary* d = ost->encoder->encoder_opts.release();
                av_dict_set(&d, key, logname, AV_DICT_DONT_OVERWRITE);
                ost->encoder->encoder_opts.reset(d);
            }
        } else {
            // Reading has to come before the open for writing below. With pass 3 both use the same
            // name, and "wb" would empty the file before its contents were loaded.
            if (pass & 2) {
                cv::AvMallocPtr<char> content = read_whole_file(logname);
                if (!content) {
                    av_log(ost, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logname);
                    return AVERROR(EIO);
                }
                // The context takes over the buffer; the smart pointer must let go of it to avoid
                // a double free.
                ctx->stats_in = content.release();
            }
            if (pass & 1) {
                ost->passlog_file = std::fopen(logname, "wb");
                if (!ost->passlog_file) {
                    // errno is saved before logging, which may change it.
                    const int err = AVERROR(errno);
                    av_log(ost, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", logname,
                           std::strerror(errno));
                    return err;
                }
            }
        }
    }

    opt_for(of, ost, o->force_fps, &ost->force_fps);

    int mode = FPS_MODE_AUTO;
    text = nullptr;
    opt_for(of, ost, o->fps_mode, &text);
    if (text) {
        const int ret = parse_fps_mode(text, &mode, of->index, ost->index);
        if (ret < 0)
            return ret;
    }
    // A fixed or capped rate only makes sense with constant frame rate output. Automatic mode
    // becomes CFR, VSCFR is accepted, and other explicit modes are refused.
    if (ost->forced_rate.num || ost->rate_limit.num) {
        if (mode == FPS_MODE_AUTO)
            mode = FPS_MODE_CFR;
        else if (mode != FPS_MODE_CFR && mode != FPS_MODE_VSCFR) {
            av_log(ost, AV_LOG_FATAL,
                   "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
            return AVERROR(EINVAL);
        }
    }
    // Only reached with no explicit mode and no rate option. "avi" is matched by name before the
    // flags are consulted. Containers that allow a variable rate get VFR, or passthrough if they
    // store no timestamps, and the rest get CFR.
    if (mode == FPS_MODE_AUTO) {
        const AVOutputFormat* fmt = of->format_ctx->oformat;
        if (!std::strcmp(fmt->name, "avi"))
            mode = FPS_MODE_VFR;
        else if (fmt->flags & AVFMT_VARIABLE_FPS)
            mode = (fmt->flags & AVFMT_NOTIMESTAMPS) ? FPS_MODE_PASSTHROUGH : FPS_MODE_VFR;
        else
            mode = FPS_MODE_CFR;
        // CFR chosen from the container becomes VSCFR when the input file has a single stream and
        // no timestamp offset. A stream fed by a complex filtergraph has no source stream and
        // keeps CFR.
        if (mode == FPS_MODE_CFR && ost->source_stream) {
            const InputFile* ifile = ost->source_stream->file;
            if (ifile->nb_streams == 1 && !ifile->input_ts_offset)
                mode = FPS_MODE_VSCFR;
        }
    }
    // This test stands outside the automatic branch, so it also changes a CFR that the user named
    // or that came from -r.
    if (mode == FPS_MODE_CFR && copyts)
        mode = FPS_MODE_VSCFR;
    sv->fps_mode = mode;
    return 0;
}

// Writes the requested audio format into the encoder context, from which setup_encoded_flow later
// copies it into the filter setup. The caller must ensure that an encoder exists.
int audio_options(OutputFile* of, const FileOptions* o, OutputStream* ost) {
    AVCodecContext* ctx = ost->encoder->enc_ctx.get();
    int channels = 0;
    opt_for(of, ost, o->ac, &channels);
    // A plain channel count gives no speaker positions, so the order is marked unspecified. A
    // count of 0 is treated as not given.
    if (channels) {
        av_channel_layout_uninit(&ctx->ch_layout);
        ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        ctx->ch_layout.nb_channels = channels;
    }
    const char* text = nullptr;
    opt_for(of, ost, o->channel_layout, &text);
    if (text) {
        // A named layout is applied after the count and replaces it. The old layout is released
        // first because a custom one can own memory.
        av_channel_layout_uninit(&ctx->ch_layout);
        if (av_channel_layout_from_string(&ctx->ch_layout, text) < 0) {
            av_log(ost, AV_LOG_FATAL, "Unknown channel layout: %s\n", text);
            return AVERROR(EINVAL);
        }
    }
    text = nullptr;
    opt_for(of, ost, o->sample_fmt, &text);
    if (text) {
        ctx->sample_fmt = av_get_sample_fmt(text);
        if (ctx->sample_fmt == AV_SAMPLE_FMT_NONE) {
            av_log(ost, AV_LOG_FATAL, "Invalid sample format '%s'\n", text);
            return AVERROR(EINVAL);
        }
    }
    opt_for(of, ost, o->ar, &ctx->sample_rate);
    opt_for(of, ost, o->apad, &ost->apad);
    return 0;
}

// Sets the canvas size and refuses conversions between text and bitmap subtitles. The caller must
// ensure that an encoder exists.
int subtitle_options(OutputFile* of, const FileOptions* o, OutputStream* ost) {
    AVCodecContext* ctx = ost->encoder->enc_ctx.get();
    const char* text = nullptr;
    opt_for(of, ost, o->s, &text);
    if (text) {
        const int ret = av_parse_video_size(&ctx->width, &ctx->height, text);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", text);
            return ret;
        }
    }
    if (ost->source_stream) {
        const AVCodecDescriptor* in = avcodec_descriptor_get(ost->source_stream->st->codecpar->codec_id);
        const AVCodecDescriptor* out = avcodec_descriptor_get(ctx->codec_id);
        const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
        const int in_kind = in ? in->props & kinds : 0;
        const int out_kind = out ? out->props & kinds : 0;
        // The check fires only if both codecs have a known kind. A missing descriptor, or one with
        // neither property, lets the stream through.
        if (in_kind && out_kind && in_kind != out_kind) {
            av_log(ost, AV_LOG_ERROR,
                   "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// Warns once per stream when a bare -frames reaches a stream that is not video.
void warn_unspecific_frames(const FileOptions* o, OutputStream* ost) {
    if (ost->type == AVMEDIA_TYPE_VIDEO)
        return;
    for (int i = 0; i < o->frames.nb_opt; i++) {
        // A null or empty specifier matches streams of every type, which is the case the warning
        // is about.
        if (!o->frames.opt[i].specifier || !*o->frames.opt[i].specifier) {
            av_log(ost, AV_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            return;
        }
    }
}

// Collects the encoder options for this stream, adds the preset, reads the settings that need an
// encoder and finally applies the dictionary to the context. On return *opts holds only what was
// not consumed; the caller frees it in either case.
int encoder_options(OutputFile* of, const FileOptions* o, OutputStream* ost, AVDictionary** opts,
                    StreamSetupValues* sv) {
    Encoder* enc = ost->encoder;
    AVCodecContext* ctx = enc->enc_ctx.get();
    const AVCodec* codec = ctx->codec;
    AVStream* st = ost->container_stream;

    int ret = codec_options_for_stream(o->group->codec_opts, codec->id, of->format_ctx, st, codec, opts,
                                       &of->codec_options_used);
    if (ret < 0)
        return ret;

    const char* preset = nullptr;
    opt_for(of, ost, o->pre, &preset);
    if (preset) {
        // Runs after the user's options are in the dictionary, because the preset only fills keys
        // that are still absent.
        ret = apply_preset(ost, preset, codec, opts);
        if (ret < 0)
            return ret;
    }

    opt_for(of, ost, o->autoscale, &sv->autoscale);

    if (ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO) {
        const char* reinit = nullptr;
        opt_for(of, ost, o->reinit_opts, &reinit);
        if (reinit) {
            enc->reinit_opts.reset(av_strdup(reinit));
            if (!enc->reinit_opts)
                return AVERROR(ENOMEM);
        }

        struct StatsOpt {
            const SpecValueList* path;
            const SpecValueList* fmt;
            StatsOutputFile* dst;
            int pre;
        };
        const StatsOpt stats[] = {{&o->stats_enc_pre, &o->stats_enc_pre_fmt, &ost->stats_pre_enc, 1},
                                  {&o->stats_enc_post, &o->stats_enc_post_fmt, &ost->stats_post_enc, 0},
                                  {&o->stats_mux_pre, &o->stats_mux_pre_fmt, &ost->stats_pre_mux, 0}};
        for (const StatsOpt& s : stats) {
            const char* path = nullptr;
            opt_for(of, ost, *s.path, &path);
            if (!path)
                continue;
            // The default format must be set before the lookup, which replaces it only if the user
            // gave one for this stream.
            const char* fmt = "{fidx} {sidx} {n} {t}";
            opt_for(of, ost, *s.fmt, &fmt);
            ret = enc_stats_parse(s.dst, ost, s.pre, path, fmt);
            if (ret < 0)
                return ret;
        }
    }

    const char* tb_text = nullptr;
    opt_for(of, ost, o->enc_time_base, &tb_text);
    if (tb_text) {
        if (ost->type == AVMEDIA_TYPE_SUBTITLE) {
            av_log(ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
        } else if (!std::strcmp(tb_text, "demux")) {
            // Negative numerators with a zero denominator are markers for "demux" and "filter". A
            // parsed value cannot collide with them, since a denominator below 1 or a negative
            // numerator is rejected. A numerator of 0 is allowed here, unlike in -time_base.
            sv->enc_time_base = AVRational{-1, 0};
        } else if (!std::strcmp(tb_text, "filter")) {
            sv->enc_time_base = AVRational{-2, 0};
        } else {
            AVRational q;
            ret = av_parse_ratio(&q, tb_text, INT_MAX, 0, nullptr);
            if (ret < 0 || q.den < 1 || q.num < 0) {
                av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", tb_text);
                return ret < 0 ? ret : AVERROR(EINVAL);
            }
            sv->enc_time_base = q;
        }
    }

    // The lookup has to happen before av_opt_set_dict2, which removes the entries it recognises
    // from *opts.
    sv->threads_given = av_dict_get(*opts, "threads", nullptr, 0) != nullptr;
    // The encoder keeps a full copy of the options for the same reason. The pass handling in
    // video_options later adds its statistics name to this copy, not to *opts. The smart pointer
    // takes the copy before the error check, so a partial one is freed too.
    AVDictionary* copy = nullptr;
    ret = av_dict_copy(&copy, *opts, 0);
    enc->encoder_opts.reset(copy);
    if (ret < 0)
        return ret;
    ret = av_opt_set_dict2(ctx, opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error applying encoder options: %s\n", cv_err2str(ret));
        return ret;
    }
    // Whatever is left was recognised neither by the codec context nor by its children.
    ret = reject_leftover_options(*opts);
    if (ret < 0)
        return ret;
    // A thread count of 0 lets libavcodec choose. threads_given is kept in sv so that
    // setup_encoded_flow can tell this case from a count set by the user.
    if (!sv->threads_given)
        ctx->thread_count = 0;
    return 0;
}

}  // namespace

// Applies the per-stream options in a fixed order, with encoder options first because the steps
// after them read the resulting context flags and quality. Stream copy passes through here as
// well, with enc and ctx null. *opts stays with the caller, also on failure.
int mux_stream_options(OutputFile* of, const FileOptions* o, OutputStream* ost, AVDictionary** opts,
                       StreamSetupValues* sv) {
    AVStream* st = ost->container_stream;
    Encoder* enc = ost->encoder;
    AVCodecContext* ctx = enc ? enc->enc_ctx.get() : nullptr;
    int ret;

    // Step 10.
    if (enc) {
        ret = encoder_options(of, o, ost, opts, sv);
        if (ret < 0)
            return ret;
    } else {
        // Without an encoder the matching options are only collected. They stay in *opts until
        // streamcopy_init applies them to a temporary context.
        ret = codec_options_for_stream(o->group->codec_opts, AV_CODEC_ID_NONE, of->format_ctx, st, nullptr, opts,
                                       &of->codec_options_used);
        if (ret < 0)
            return ret;
    }

    // Steps 11 and 12.
    ost->bitexact = o->bitexact || (ctx && (ctx->flags & AV_CODEC_FLAG_BITEXACT));
    // An "encoder" tag already in the metadata is kept. In bitexact mode the tag omits the library
    // version, giving for example "Lavc libx264", so that the output does not change with the
    // libavcodec build.
    if (enc && !av_dict_get(st->metadata, "encoder", nullptr, 0)) {
        std::string tag = (of->bitexact || ost->bitexact) ? std::string("Lavc ") : std::string(LIBAVCODEC_IDENT " ");
        tag += ctx->codec->name;
        av_dict_set(&st->metadata, "encoder", tag.c_str(), 0);
    }

    // Step 13.
    const char* text = nullptr;
    opt_for(of, ost, o->time_base, &text);
    if (text) {
        AVRational q;
        if (av_parse_ratio(&q, text, INT_MAX, 0, nullptr) < 0 || q.num < 1 || q.den < 1) {
            av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", text);
            return AVERROR(EINVAL);
        }
        // streamcopy_init derives a time base only if none is set, so a value stored here wins.
        st->time_base = q;
    }

    opt_for(of, ost, o->frames, &ost->frame_limit);
    warn_unspecific_frames(o, ost);
    opt_for(of, ost, o->copypriorss, &ost->keep_before_start);

    text = nullptr;
    opt_for(of, ost, o->bsf, &text);
    // Empty text leaves the stream without a filter chain.
    if (text && *text) {
        AVBSFContext* bsf = nullptr;
        ret = av_bsf_list_parse_str(text, &bsf);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", text, cv_err2str(ret));
            return ret;
        }
        ost->bsf_chain.reset(bsf);
    }

    text = nullptr;
    opt_for(of, ost, o->tag, &text);
    if (text) {
        uint32_t tag = 0;
        (void)parse_tag(text, &tag);
        // The tag goes to the container stream, the parameters before muxing and the encoder.
        // streamcopy_init picks it up from the premux parameters, where a nonzero tag overrides
        // the one from the source.
        st->codecpar->codec_tag = tag;
        ost->params_premux->codec_tag = tag;
        if (enc)
            enc->codec_tag = tag;
    }

    if (enc) {
        // -1 stands for "not given", since 0 is a valid quality. FF_QP2LAMBDA is 118, so -q 2.5
        // gives a global quality of 295. Without the option, the value already in the context is
        // carried over.
        double q = -1;
        opt_for(of, ost, o->qscale, &q);
        if (q >= 0) {
            enc->codec_flags |= AV_CODEC_FLAG_QSCALE;
            enc->global_quality = static_cast<int>(FF_QP2LAMBDA * q);
        } else {
            enc->global_quality = ctx->global_quality;
        }
    }

    // Streams with no input or filter behind them, such as attachments, are not registered with
    // the scheduler and have no index to pass here. Note that the data threshold goes before the
    // packet count in the call.
    if (ost->sched_index >= 0) {
        int max_packets = 128;
        int threshold = 52428800;
        opt_for(of, ost, o->max_muxing_queue_size, &max_packets);
        opt_for(of, ost, o->muxing_queue_data_threshold, &threshold);
        cv::set_premux_limits(of->scheduler, static_cast<unsigned>(of->sched_index),
                              static_cast<unsigned>(ost->sched_index), static_cast<size_t>(threshold),
                              static_cast<unsigned>(max_packets));
    }

    opt_for(of, ost, o->bits_per_raw_sample, &ost->bits_per_raw_sample);
    opt_for(of, ost, o->fix_sub_duration_heartbeat, &ost->fix_sub_duration_heartbeat);

    if (enc) {
        if (of->format_ctx->oformat->flags & AVFMT_GLOBALHEADER)
            enc->codec_flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (of->format_ctx->oformat->flags & 0x80000)
            enc->fixed_frame_size = 1;
    }

    opt_for(of, ost, o->copyinkf, &ost->keep_leading_nonkey);

    // Step 14.
    switch (ost->type) {
    // Video options run without an encoder too, as the rates and aspect also serve stream copy.
    // The audio and subtitle functions dereference the encoder and must be guarded.
    case AVMEDIA_TYPE_VIDEO: return video_options(of, o, ost, sv);
    case AVMEDIA_TYPE_AUDIO: return enc ? audio_options(of, o, ost) : 0;
    case AVMEDIA_TYPE_SUBTITLE: return enc ? subtitle_options(of, o, ost) : 0;
    default: return 0;
    }
}
