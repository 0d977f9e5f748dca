// The conversion option handlers that do more than store a value (stream
// maps, targets, presets, progress output, limits, graph descriptions,
// hardware devices) and the frame-rate mode, view selector and codec
// lookups that other modules call with option values.
#include "cvtools/corvel_opt_handlers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <sys/resource.h>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_run_state.h"
#include "cvtools/compat/log_class.h"
#include "cvtools/corvel_sched.h"

namespace {

// Releases a parsed stream specifier at scope exit.
using StreamSpecOwner = cv::Scoped<StreamSpec, stream_spec_release>;

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The returned pointer holds only until the next append, since growing may move the array. A null
// return means the list could not grow.
StreamMapEntry* append_map(FileOptions* o) {
    if (array_grow(&o->stream_maps, &o->nb_stream_maps, o->nb_stream_maps + 1) < 0)
        return nullptr;
    StreamMapEntry* m = &o->stream_maps[o->nb_stream_maps - 1];
    // A null linklabel marks a plain stream entry. The zeroed index fields are usable numbers, not
    // "unset" marks, so callers must fill in those that apply.
    std::memset(m, 0, sizeof(*m));
    return m;
}

// Whether a link label reads as a reference to input streams ("0:a",
// "1:v:0:vidx:1"); fills the entry's input fields when it does.
void label_as_input_stream(const char* label, StreamMapEntry* m) {
    // The fields are written only after the checks have passed, so a label that merely starts like
    // a reference leaves the entry as opt_map prepared it. For "0:a" strtol yields 0 and the
    // specifier parser gets "a"; for "out" it consumes nothing and the label stays an ordinary
    // one.
    char* end = nullptr;
    long idx = std::strtol(label, &end, 0);
    if (end == label || idx < 0 || idx >= nb_input_files)
        return;
    const char* p = end;
    if (*p == ':')
        p++;
    StreamSpecOwner ss;
    if (stream_spec_parse(ss.get(), p, 1, nullptr) < 0)
        return;
    const char* rest = ss->remainder ? ss->remainder : "";
    ViewSelector vs{};
    if (parse_view_selector(&rest, &vs) < 0 || *rest)
        return;
    m->file_index = static_cast<int>(idx);
    m->stream_index = ss->idx;
    if (ss->stream_list == STREAM_LIST_GROUP_IDX)
        m->group_index = static_cast<int>(ss->list_id);
    m->vs = vs;
}

int apply_single(FileOptions* o, const char* key, const char* value) {
    int ret = parse_single_option(o, key, value, corvel_option_table());
    return ret < 0 ? ret : 0;
}

// Library options whose layer may be missing from a build (the muxer's
// private options of a target) are set when some layer knows them.
void apply_library(const char* key, const char* value) {
    // Failure never reaches opt_target: an unknown key is passed over in silence and other errors
    // give a warning, so the rest of the target is still applied.
    int ret = route_library_option(key, value);
    if (ret < 0 && ret != AVERROR_OPTION_NOT_FOUND)
        av_log(nullptr, AV_LOG_WARNING, "Could not set target option %s=%s: %s\n", key, value, cv_err2str(ret));
}

// Tells opt_preset whether a key belongs to the option table. lookup_option gives an entry without
// a name for an unknown key, so the name is tested and not the returned pointer.
bool is_known_option(const char* key) {
    const CmdOption* table = corvel_option_table();
    if (lookup_option(table, key)->name)
        return true;
    // "nofoo" counts as known when "foo" is a boolean option, but not when "foo" takes a value.
    if (!std::strncmp(key, "no", 2)) {
        const CmdOption* po = lookup_option(table, key + 2);
        return po->name && po->type == OPT_TYPE_BOOLEAN;
    }
    return false;
}

// Replaces a string setting with a copy of value; the old text is freed.
int replace_setting(char** setting, const char* value) {
    // Copying comes before freeing, so a failed allocation keeps the old setting, and value may
    // even point into the old text.
    char* copy = av_strdup(value);
    if (!copy)
        return AVERROR(ENOMEM);
    av_free(*setting);
    *setting = copy;
    return 0;
}

// The number of a "view:" or "vidx:" selector at text (unsigned, base
// auto-detected); the cursor moves past it.
int parse_view_number(const char* text, int kind, const char* error_fmt, const char** pstr, ViewSelector* vs) {
    // Base 0 makes "16", "0x10" and "020" the same number. Text without digits and numbers above
    // INT_MAX are refused, because the selector stores an int; a refusal changes neither the
    // cursor nor the selector.
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || v > INT_MAX) {
        av_log(nullptr, AV_LOG_ERROR, error_fmt, text);
        return AVERROR(EINVAL);
    }
    vs->kind = kind;
    vs->value = static_cast<int>(v);
    *pstr = end;
    return 0;
}

}  // namespace

// Tries the prefixes in turn and moves the cursor only when a selector was read whole. What
// follows is left to the caller: for "view:2?" the cursor ends at "?", which opt_map then takes as
// its optional mark.
int parse_view_selector(const char** pstr, ViewSelector* vs) {
    const char* s = *pstr;
    const char* rest = nullptr;
    vs->kind = VIEW_SELECTOR_NONE;
    vs->value = 0;

    if (av_strstart(s, "view:", &rest)) {
        if (!std::strncmp(rest, "all", 3)) {
            vs->kind = VIEW_SELECTOR_ALL;
            *pstr = rest + 3;
            return 0;
        }
        return parse_view_number(rest, VIEW_SELECTOR_ID, "Invalid view ID: %s\n", pstr, vs);
    }
    if (av_strstart(s, "vidx:", &rest))
        return parse_view_number(rest, VIEW_SELECTOR_IDX, "Invalid view index: %s\n", pstr, vs);
    if (av_strstart(s, "vpos:", &rest)) {
        const char* after = nullptr;
        int value = 0;
        if (av_strstart(rest, "left", &after))
            value = 1;
        else if (av_strstart(rest, "right", &after))
            value = 2;
        // A zero value means that neither word matched and after is still null, so it is tested
        // before after is read. A letter or digit behind the word is refused: "left?" passes,
        // "leftmost" does not. The cast is needed because isalnum is undefined for negative char
        // values.
        if (!value || std::isalnum(static_cast<unsigned char>(*after))) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid view position: %s\n", rest);
            return AVERROR(EINVAL);
        }
        vs->kind = VIEW_SELECTOR_POS;
        vs->value = value;
        *pstr = after;
        return 0;
    }
    return 0;
}

int parse_fps_mode(const char* text, int* out, int file_idx, int stream_idx) {
    static const struct {
        const char* name;
        int mode;
    } kModes[] = {
        {"cfr", FPS_MODE_CFR},
        {"vfr", FPS_MODE_VFR},
        {"passthrough", FPS_MODE_PASSTHROUGH},
        {"auto", FPS_MODE_AUTO},
    };
    for (const auto& m : kModes) {
        if (!av_strcasecmp(text, m.name)) {
            *out = m.mode;
            return 0;
        }
    }
    av_log(nullptr, AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", text, file_idx, stream_idx);
    return AVERROR(EINVAL);
}

int find_codec_by_name(void* logctx, const char* name, enum AVMediaType type, bool encoder, const AVCodec** out) {
    const char* what = encoder ? "encoder" : "decoder";
    *out = nullptr;
    // An implementation name wins over a codec name. Only when no implementation bears the name is
    // it tried as a codec, so the encoder "h264" can end at libx264 if that is the build's
    // default.
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (!codec) {
        const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
        if (desc) {
            codec = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
            if (codec)
                av_log(logctx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", what, codec->name, desc->name);
        }
    }
    if (!codec) {
        av_log(logctx, AV_LOG_FATAL, "Unknown %s '%s'\n", what, name);
        return encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
    }
    // The lookups by name ignore the media type, so an audio codec given for a video stream is
    // caught here.
    if (codec->type != type && !recast_media) {
        av_log(logctx, AV_LOG_FATAL, "Invalid %s type '%s'\n", what, name);
        return AVERROR(EINVAL);
    }
    *out = codec;
    return 0;
}

// Turns one map value into entries of the file's list. "[label]" adds one entry, a plain
// "file:spec" adds one for each enabled stream that matches, and a leading '-' disables matching
// entries added earlier. The order of the options therefore matters: "0" followed by "-0:a" keeps
// all but the audio streams of input 0.
int opt_map(void* optctx, const char* opt, const char* arg) {
    (void)opt;
    FileOptions* o = static_cast<FileOptions*>(optctx);
    const char* const map = arg;
    bool negative = false;
    if (*arg == '-') {
        negative = true;
        arg++;
    }

    if (*arg == '[') {
        StreamMapEntry* m = append_map(o);
        if (!m)
            return AVERROR(ENOMEM);
        // -1 means no group, while the zero from append_map would mean group 0. It is set before
        // label_as_input_stream, which writes a group only if the label names one.
        m->group_index = -1;
        const char* c = arg + 1;
        m->linklabel = av_get_token(&c, "]");
        if (!m->linklabel || *c != ']' || !*m->linklabel) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", map);
            return AVERROR(EINVAL);
        }
        label_as_input_stream(m->linklabel, m);
        return 0;
    }

    char* end = nullptr;
    // For "1:a:0" strtol yields 1 and stops at the colon. The result indexes input_file_list
    // further down, hence the range check, and hence an input must be open before a map can name
    // it.
    long file_idx = std::strtol(arg, &end, 0);
    if (file_idx < 0 || file_idx >= nb_input_files) {
        // The message needs an int, so the long is clamped before the cast: where long has 64
        // bits, 5000000000 is printed as 2147483647.
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n",
               static_cast<int>(std::max<long>(std::min<long>(file_idx, INT_MAX), INT_MIN)));
        return AVERROR(EINVAL);
    }
    const char* p = end;
    if (*p == ':')
        p++;

    StreamSpecOwner ss;
    int ret = stream_spec_parse(ss.get(), p, 1, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
        return ret;
    }
    const char* rest = ss->remainder ? ss->remainder : "";
    ViewSelector vs{};
    ret = parse_view_selector(&rest, &vs);
    if (ret < 0)
        return ret;
    if (*rest && std::strcmp(rest, "?")) {
        av_log(nullptr, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
        return AVERROR(EINVAL);
    }
    const bool allow_unused = *rest == '?';

    InputFile* f = input_file_list[file_idx];
    bool matched = false;
    bool disabled = false;
    if (negative) {
        // Entries are disabled, not removed, so the others keep their places. Link labels, entries
        // of other inputs and stream numbers outside this input are passed over.
        for (int i = 0; i < o->nb_stream_maps; i++) {
            StreamMapEntry* m = &o->stream_maps[i];
            if (m->linklabel || m->file_index != file_idx || m->stream_index < 0 || m->stream_index >= f->nb_streams)
                continue;
            if (stream_spec_match(ss.get(), f->ctx.get(), f->streams[m->stream_index]->st, nullptr) > 0)
                m->disabled = 1;
        }
        // Any earlier entry is enough for success, whether or not one was disabled. With no entry
        // yet, as when "-0:a" is the first map, the checks below report no match unless '?' was
        // given.
        matched = o->nb_stream_maps > 0;
    } else {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream* ist = f->streams[i];
            if (stream_spec_match(ss.get(), f->ctx.get(), ist->st, nullptr) <= 0)
                continue;
            // Streams the user discarded get no entry. The flag only lets the failure below name
            // the reason; if another stream matches, nothing is reported.
            if (ist->discard_set_by_user == AVDISCARD_ALL) {
                disabled = true;
                continue;
            }
            // One entry per match, in stream order: "0:v" on an input whose video streams are 0
            // and 2 gives two entries, with stream_index 0 and 2 and the same view selector.
            StreamMapEntry* m = append_map(o);
            if (!m)
                return AVERROR(ENOMEM);
            m->file_index = static_cast<int>(file_idx);
            m->stream_index = i;
            m->group_index = ss->stream_list == STREAM_LIST_GROUP_IDX ? static_cast<int>(ss->list_id) : -1;
            m->vs = vs;
            matched = true;
        }
    }

    if (!matched) {
        // '?' is tested first, so it excuses disabled streams as well as missing ones.
        if (allow_unused) {
            av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", map);
        } else if (disabled) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n", map);
            return AVERROR(EINVAL);
        } else {
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", map);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// Expands a target name in three steps: settle the norm, set table options through apply_single
// and library options through apply_library, then merge the collected library options into the
// file's group. "film-dvd", for example, gives the rate 24000/1001, the size 720x480 and 18 for
// "g".
int opt_target(void* optctx, const char* opt, const char* arg) {
    (void)opt;
    FileOptions* o = static_cast<FileOptions*>(optctx);
    // The enumerators index frame_rates, so their order must match that array. UNKNOWN has no rate
    // and is turned away before the lookup.
    enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
    static const char* const frame_rates[] = {"25", "30000/1001", "24000/1001"};

    if (av_strstart(arg, "pal-", &arg)) {
        norm = PAL;
    } else if (av_strstart(arg, "ntsc-", &arg)) {
        norm = NTSC;
    } else if (av_strstart(arg, "film-", &arg)) {
        norm = FILM;
    } else {
        // Guess from the first input video stream with a telling rate.
        for (int j = 0; j < nb_input_files && norm == UNKNOWN; j++) {
            InputFile* f = input_file_list[j];
            for (int i = 0; i < f->nb_streams && norm == UNKNOWN; i++) {
                const AVStream* st = f->streams[i]->st;
                if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
                    continue;
                // The inverse of the time base in thousandths, cut to an integer: 1/25 gives
                // 25000, 1001/30000 gives 29970 and 1001/24000 gives 23976. The 64-bit constant
                // keeps the product from overflowing int. A fine time base such as 1/90000 gives
                // 90000000 and decides nothing.
                int64_t fr = st->time_base.den * INT64_C(1000) / st->time_base.num;
                if (fr == 25000)
                    norm = PAL;
                else if (fr == 29970 || fr == 23976)
                    norm = NTSC;
            }
        }
        if (norm != UNKNOWN)
            av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", norm == PAL ? "PAL" : "NTSC");
    }
    if (norm == UNKNOWN) {
        av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        return AVERROR(EINVAL);
    }

    const bool pal = norm == PAL;
    const char* rate = frame_rates[norm];
    const char* gop = pal ? "15" : "18";
    int ret = 0;
    // Keeps the first error: once a setting fails, the later calls do nothing and ret still holds
    // the cause when it is tested after the chain.
    auto set = [&](const char* key, const char* value) {
        if (ret >= 0)
            ret = apply_single(o, key, value);
    };

    // The exact names come before the "dv" prefix test, which would otherwise catch "dvd" too. The
    // prefix test also admits "dv50", which gets its own pixel format.
    if (!std::strcmp(arg, "vcd")) {
        set("c:v", "mpeg1video");
        set("c:a", "mp2");
        set("f", "vcd");
        set("s", pal ? "352x288" : "352x240");
        set("r", rate);
        // Library options collect in the global dictionaries, so they reach this file's group only
        // through the copies at the end.
        apply_library("g", gop);
        apply_library("b:v", "1150000");
        apply_library("maxrate:v", "1150000");
        apply_library("minrate:v", "1150000");
        apply_library("bufsize:v", "327680");
        apply_library("b:a", "224000");
        set("ar", "44100");
        set("ac", "2");
        apply_library("packetsize", "2324");
        apply_library("muxrate", "1411200");
        // The standard asks for a 0.44 s initial demux-decode delay.
        o->muxpreload = 0.44f;
    } else if (!std::strcmp(arg, "svcd")) {
        set("c:v", "mpeg2video");
        set("c:a", "mp2");
        set("f", "svcd");
        set("s", pal ? "480x576" : "480x480");
        set("r", rate);
        set("pix_fmt", "yuv420p");
        apply_library("g", gop);
        apply_library("b:v", "2040000");
        apply_library("maxrate:v", "2516000");
        apply_library("minrate:v", "0");
        apply_library("bufsize:v", "1835008");
        apply_library("scan_offset", "1");
        apply_library("b:a", "224000");
        set("ar", "44100");
        apply_library("packetsize", "2324");
    } else if (!std::strcmp(arg, "dvd")) {
        set("c:v", "mpeg2video");
        set("c:a", "ac3");
        set("f", "dvd");
        set("s", pal ? "720x576" : "720x480");
        set("r", rate);
        set("pix_fmt", "yuv420p");
        apply_library("g", gop);
        apply_library("b:v", "6000000");
        apply_library("maxrate:v", "9000000");
        apply_library("minrate:v", "0");
        apply_library("bufsize:v", "1835008");
        apply_library("packetsize", "2048");
        apply_library("muxrate", "10080000");
        apply_library("b:a", "448000");
        set("ar", "48000");
    } else if (!std::strncmp(arg, "dv", 2)) {
        set("f", "dv");
        set("s", pal ? "720x576" : "720x480");
        set("pix_fmt", !std::strncmp(arg, "dv50", 4) ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
        set("r", rate);
        set("ar", "48000");
        set("ac", "2");
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", arg);
        return AVERROR(EINVAL);
    }
    if (ret < 0)
        return ret;

    // Keys the group already has win: if it holds b:v, the target's value is dropped, and only
    // missing keys are filled in. opt_preset does the opposite and overwrites.
    ret = av_dict_copy(&o->group->codec_opts, codec_opts, AV_DICT_DONT_OVERWRITE);
    if (ret >= 0)
        ret = av_dict_copy(&o->group->format_opts, format_opts, AV_DICT_DONT_OVERWRITE);
    return ret < 0 ? ret : 0;
}

// Finds a preset file and applies its key=value lines in order. Each key is tried as a codec
// shorthand, then as a table option and last as a library option. The first line that fails ends
// the handler with an error, while the lines before it stay applied.
int opt_preset(void* optctx, const char* opt, const char* arg) {
    FileOptions* o = static_cast<FileOptions*>(optctx);
    // A preset can itself set a preset option and come back here through apply_single. With the
    // depth starting at 0, three levels can be open at once; a fourth finds 3 and is refused,
    // which stops files that name each other.
    if (o->preset_depth > 2) {
        av_log(nullptr, AV_LOG_ERROR, "too deep recursion\n");
        return AVERROR(EINVAL);
    }
    const char type = opt[0];
    const char* codec_name = spec_value_for_type(&o->codec, type);

    constexpr size_t kMaxPath = 1000;
    std::string filename;
    FilePtr f;
    auto try_open = [&](const std::string& path) {
        // A path cut at the limit could name another file: such paths are skipped.
        if (path.size() >= kMaxPath)
            return false;
        f.reset(std::fopen(path.c_str(), "r"));
        if (f)
            filename = path;
        return static_cast<bool>(f);
    };

    // For 'f' the argument is a path used as it is; the other kinds give a name to search for.
    if (type == 'f') {
        try_open(arg);
    } else {
        // Searched in this order, with unset variables skipped. For HOME=/home/u, codec libx264
        // and the name "fast", the tries are /home/u/.corvel/fast.cvpreset and then
        // /home/u/.corvel/libx264-fast.cvpreset.
        const char* dirs[3] = {std::getenv("CORVEL_DATADIR"), std::getenv("HOME"), "/usr/local/share/corvel"};
        for (int i = 0; i < 3 && !f; i++) {
            if (!dirs[i])
                continue;
            const std::string base = std::string(dirs[i]) + (i == 1 ? "/.corvel" : "");
            if (try_open(base + "/" + arg + ".cvpreset"))
                break;
            if (codec_name && try_open(base + "/" + codec_name + "-" + arg + ".cvpreset"))
                break;
        }
    }
    if (!f) {
        if (!std::strncmp(arg, "libx264-lossless", std::strlen("libx264-lossless")))
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        return AVERROR(ENOENT);
    }

    // Counts this level while the file is being applied. The destructor takes the count back on
    // each return below, errors included, so a failed preset does not use up a level for good.
    struct DepthGuard {
        int* depth;
        explicit DepthGuard(int* d) : depth(d) { ++*depth; }
        ~DepthGuard() { --*depth; }
    } depth_guard(&o->preset_depth);

    char line[1000];
    while (std::fgets(line, sizeof(line), f.get())) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        line[std::strcspn(line, "\r\n")] = '\0';
        const char* eq = std::strchr(line, '=');
        // The line splits at its first '=' and both sides must be non-empty: "params=a=1" gives
        // the key "params" and the value "a=1", while "=1" and "g=" are refused.
        if (!eq || eq == line || !eq[1]) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename.c_str(), line);
            return AVERROR(EINVAL);
        }
        const std::string key(line, static_cast<size_t>(eq - line));
        const char* value = eq + 1;
        av_log(nullptr, AV_LOG_DEBUG, "cvpreset[%s]: set '%s' = '%s'\n", filename.c_str(), key.c_str(), value);

        static const struct {
            const char* key;
            const char* option;
        } kCodecKeys[] = {{"acodec", "codec:a"}, {"vcodec", "codec:v"}, {"scodec", "codec:s"}, {"dcodec", "codec:d"}};
        const char* codec_option = nullptr;
        for (const auto& k : kCodecKeys)
            if (key == k.key)
                codec_option = k.option;
        if (codec_option) {
            int ret = apply_single(o, codec_option, value);
            if (ret < 0)
                return ret;
            continue;
        }

        // Options of the table first; everything else is a library option,
        // collected apart from the global dictionaries and then given to
        // this file's group.
        int ret = is_known_option(key.c_str()) ? apply_single(o, key.c_str(), value) : AVERROR_OPTION_NOT_FOUND;
        // Also reached when a table option refused its value, so such a key is tried as a library
        // option before the line is reported.
        if (ret < 0) {
            // route_library_option writes to the two global dictionaries. Emptying them for the
            // call separates what this line adds. The saved pointers must be back in place before
            // any return, or the options collected earlier would be lost.
            AVDictionary* saved_codec = codec_opts;
            AVDictionary* saved_format = format_opts;
            codec_opts = nullptr;
            format_opts = nullptr;
            ret = route_library_option(key.c_str(), value);
            // These own whatever the call left, even after an error, and free it at scope exit;
            // av_dict_copy duplicates the entries it takes.
            cv::DictPtr got_codec(codec_opts), got_format(format_opts);
            codec_opts = saved_codec;
            format_opts = saved_format;
            if (ret >= 0) {
                // Without the no-overwrite flag a preset line replaces a value the group already
                // has, and a later line replaces an earlier one.
                ret = av_dict_copy(&o->group->codec_opts, got_codec.get(), 0);
                if (ret >= 0)
                    ret = av_dict_copy(&o->group->format_opts, got_format.get(), 0);
                if (ret < 0)
                    return ret;
            }
        }
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
                   filename.c_str(), line, key.c_str(), value);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// Rewrites the date as a creation_time tag for the metadata option. av_parse_time gives
// microseconds since the epoch and the division drops the fraction: 1500000 becomes second 1, or
// 1970-01-01T00:00:01 followed by the UTC offset.
int opt_recording_timestamp(void* optctx, const char* opt, const char* arg) {
    int64_t us = 0;
    int ret = av_parse_time(&us, arg, 0);
    if (ret < 0)
        return ret;
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    char buf[128];
    if (!gmtime_r(&secs, &tm) || !std::strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm))
        return AVERROR(EINVAL);
    ret = apply_single(static_cast<FileOptions*>(optctx), "metadata", buf);
    if (ret < 0)
        return ret;
    av_log(nullptr, AV_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return 0;
}

int opt_timecode(void* optctx, const char* opt, const char* arg) {
    (void)opt;
    FileOptions* o = static_cast<FileOptions*>(optctx);
    cv::AvMallocPtr<char> tcr(av_asprintf("timecode=%s", arg));
    if (!tcr)
        return AVERROR(ENOMEM);
    // The timecode is stored twice, as a global metadata tag and as the codec option gop_timecode,
    // where it replaces an earlier value.
    int ret = apply_single(o, "metadata:g", tcr.get());
    if (ret >= 0)
        ret = av_dict_set(&o->group->codec_opts, "gop_timecode", arg, 0);
    return ret < 0 ? ret : 0;
}

// Splits "index:value" and keeps both halves as text, without checking that they are numbers.
// "1:257" stores 257 under the key 1, and a repeated index replaces the earlier value.
int opt_streamid(void* optctx, const char* opt, const char* arg) {
    FileOptions* o = static_cast<FileOptions*>(optctx);
    char idx_str[16];
    av_strlcpy(idx_str, arg, sizeof(idx_str));
    char* p = std::strchr(idx_str, ':');
    if (!p) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               opt);
        return AVERROR(EINVAL);
    }
    *p++ = '\0';
    int ret = av_dict_set(&o->streamid, idx_str, p, 0);
    return ret < 0 ? ret : 0;
}

int opt_filter_complex(void* optctx, const char* opt, const char* arg) {
    (void)opt;
    GlobalOptions* go = static_cast<GlobalOptions*>(optctx);
    // The copy is made before the list grows, so running out of memory at either step leaves no
    // empty slot. release then hands the text to the list.
    cv::AvMallocPtr<char> copy(av_strdup(arg));
    if (!copy)
        return AVERROR(ENOMEM);
    int ret = array_grow(&go->filtergraphs, &go->nb_filtergraphs, go->nb_filtergraphs + 1);
    if (ret < 0)
        return ret;
    go->filtergraphs[go->nb_filtergraphs - 1] = copy.release();
    return 0;
}

int opt_filter_threads(void*, const char*, const char* arg) { return replace_setting(&filter_threads, arg); }

int opt_progress(void*, const char*, const char* arg) {
    if (!std::strcmp(arg, "-"))
        arg = "pipe:";
    AVIOContext* avio = nullptr;
    // The new output is opened before the old one is closed, so a URL that can't be opened leaves
    // the earlier progress output in use. int_cb lets the library break off an open that blocks.
    int ret = avio_open2(&avio, arg, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg, cv_err2str(ret));
        return ret;
    }
    // A repeated -progress replaces the earlier output.
    if (progress_avio)
        avio_closep(&progress_avio);
    progress_avio = avio;
    return 0;
}

int opt_stats_period(void*, const char*, const char* arg) {
    int64_t period = 0;
    // The last argument asks for a duration, not a date: "0.5" gives 500000 microseconds, the unit
    // stats_period is kept in.
    int ret = av_parse_time(&period, arg, 1);
    if (ret < 0)
        return ret;
    if (period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
        return AVERROR(EINVAL);
    }
    stats_period = period;
    av_log(nullptr, AV_LOG_INFO, "corvel stats and -progress period set to %s.\n", arg);
    return 0;
}

int opt_timelimit(void*, const char* opt, const char* arg) {
    double lim = 0;
    int ret = parse_number_arg(opt, arg, OPT_TYPE_INTEGER64, 0, INT_MAX, &lim);
    if (ret < 0)
        return ret;
    struct rlimit rl;
    // The limit counts CPU seconds, not elapsed time. The hard limit lies one second above the
    // soft one: with 60 the process gets SIGXCPU at 60 seconds and, if it survives that, is killed
    // at 61.
    rl.rlim_cur = static_cast<rlim_t>(lim);
    rl.rlim_max = static_cast<rlim_t>(lim) + 1;
    // A refused limit is reported but does not fail the option, so the run goes on without it.
    if (setrlimit(RLIMIT_CPU, &rl))
        std::perror("setrlimit");
    return 0;
}

int opt_abort_on(void*, const char*, const char* arg) {
    static const AVOption opts[] = {
        {"abort_on",
         nullptr,
         0,
         AV_OPT_TYPE_FLAGS,
         {.i64 = 0},
         static_cast<double>(INT64_MIN),
         static_cast<double>(INT64_MAX),
         0,
         "flags"},
        {"empty_output", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT}, 0, 0, 0, "flags"},
        {"empty_output_stream",
         nullptr,
         0,
         AV_OPT_TYPE_CONST,
         {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM},
         0,
         0,
         0,
         "flags"},
        {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
    };
    static const AVClass cls = cv::make_log_class("", 0, opts);
    // av_opt_eval_flags expects an object whose first member is a class pointer; the address of
    // this pointer serves as one. The parser accepts joined names, so
    // "empty_output+empty_output_stream" sets both bits.
    const AVClass* pclass = &cls;
    // Starting at 0 and assigning only on success means that each use replaces the earlier flags
    // and a bad name leaves them alone.
    int flags = 0;
    int ret = av_opt_eval_flags(&pclass, &opts[0], arg, &flags);
    if (ret < 0)
        return ret;
    abort_on_flags = flags;
    return 0;
}

int opt_vstats_file(void*, const char*, const char* arg) { return replace_setting(&vstats_filename, arg); }

// Names the file after the local time of day and passes it on as if it had been typed: 09:05:07
// gives vstats_090507.log.
int opt_vstats(void*, const char* opt, const char*) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    errno = 0;
    if (!localtime_r(&now, &tm)) {
        // Never report success without a name, even if no error number was set.
        int err = errno ? errno : EINVAL;
        av_log(nullptr, AV_LOG_FATAL, "Unable to get current time: %s\n", std::strerror(err));
        return AVERROR(err);
    }
    char filename[40];
    std::snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return opt_vstats_file(nullptr, opt, filename);
}

int opt_sdp_file(void* optctx, const char*, const char* arg) {
    GlobalOptions* go = static_cast<GlobalOptions*>(optctx);
    return cv::set_sdp_path(go->sch, arg);
}

namespace {

// The title line, every device type the library knows, one a line, and an
// empty line.
void print_hw_device_types(const char* title) {
    std::printf("%s\n", title);
    enum AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        std::printf("%s\n", av_hwdevice_get_type_name(type));
    std::printf("\n");
}

}  // namespace

int show_hwaccels(void*, const char*, const char*) {
    print_hw_device_types("Hardware acceleration methods:");
    return 0;
}

int opt_init_hw_device(void*, const char*, const char* arg) {
    if (!std::strcmp(arg, "list")) {
        print_hw_device_types("Supported hardware device types:");
        return AVERROR_EXIT;
    }
    return hw_device_create_from_spec(arg, nullptr);
}

int opt_filter_hw_device(void*, const char*, const char* arg) {
    // A second use is refused even with the same name. The name is looked up at once, so the
    // device must exist before this option is handled.
    if (filter_hw_device) {
        av_log(nullptr, AV_LOG_ERROR, "Only one filter device can be used.\n");
        return AVERROR(EINVAL);
    }
    filter_hw_device = hw_device_by_name(arg);
    if (!filter_hw_device) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}
