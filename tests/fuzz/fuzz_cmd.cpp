// Fuzz drivers of the option framework (see fuzz_cmd.h).
#include "fuzz_cmd.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/opt_common.h"

namespace {

// Turns raw fuzzer bytes into calls on the option framework and throws most results away, because
// only a crash or sanitizer report counts. One driver cuts the bytes into an argument vector, then
// pre-scans, splits and applies it, and looks up values and codec options per stream. The other
// parses the bytes as a stream specifier and matches it. Both share one pair of sample containers,
// built on first use. The limit of 64 counts the program name, so at most 63 arguments come from
// the input.
constexpr size_t max_args = 64;

// Formats every message (so bad format arguments still show) but prints
// nothing.
void quiet_log(void*, int, const char* fmt, va_list vl) {
    char buf[1024];
    // Text past 1023 characters is cut, yet the whole format is still processed, so each argument
    // it names is read.
    vsnprintf(buf, sizeof(buf), fmt, vl);
}

// Either pointer stays null when its allocation fails, so the drivers test it before use.
struct Containers {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
};

void add_streams(AVFormatContext* s) {
    struct Setup {
        AVMediaType type;
        int id;
        int disposition;
        const char* language;
        // False leaves the codec parameters of a video or audio stream at their defaults, which
        // gives the matcher streams without size, rate or format (indexes 3 and 5).
        bool usable;
    } setups[] = {
        {AVMEDIA_TYPE_VIDEO, 0x100, AV_DISPOSITION_DEFAULT, "eng", true},
        {AVMEDIA_TYPE_AUDIO, 0x1100, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED, "eng", true},
        {AVMEDIA_TYPE_AUDIO, 0x1101, AV_DISPOSITION_FORCED, "ger", true},
        {AVMEDIA_TYPE_VIDEO, 0x102, AV_DISPOSITION_ATTACHED_PIC, nullptr, false},
        {AVMEDIA_TYPE_SUBTITLE, 0x1200, 0, nullptr, true},
        {AVMEDIA_TYPE_AUDIO, 0x1102, 0, nullptr, false},
    };
    for (const Setup& c : setups) {
        AVStream* st = avformat_new_stream(s, nullptr);
        // Stopping here leaves a shorter container without programs; users go by nb_streams, not
        // by a fixed six.
        if (!st)
            return;
        st->codecpar->codec_type = c.type;
        st->id = c.id;
        st->disposition = c.disposition;
        if (c.language)
            av_dict_set(&st->metadata, "language", c.language, 0);
        if (c.usable && c.type == AVMEDIA_TYPE_VIDEO) {
            st->codecpar->width = 64;
            st->codecpar->height = 48;
            st->codecpar->format = AV_PIX_FMT_YUV420P;
        } else if (c.usable && c.type == AVMEDIA_TYPE_AUDIO) {
            st->codecpar->sample_rate = 8000;
            st->codecpar->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&st->codecpar->ch_layout, 1);
        }
    }
    // Program 3 gets stream indexes 0, 2 and 3, and program 1 gets only index 1. The ids differ
    // from the order of creation, and indexes 4 and 5 belong to no program.
    if (av_new_program(s, 3)) {
        av_program_add_stream_index(s, 3, 0);
        av_program_add_stream_index(s, 3, 2);
        av_program_add_stream_index(s, 3, 3);
    }
    if (av_new_program(s, 1))
        av_program_add_stream_index(s, 1, 1);
}

// Built once and kept for the life of the process.
const Containers& containers() {
    // A function-local static is initialised once, even with several threads. The log callback is
    // set here because both drivers call this function before any framework function.
    static const Containers c = [] {
        av_log_set_callback(quiet_log);
        Containers r;
        r.in = avformat_alloc_context();
        r.out = avformat_alloc_context();
        if (r.in)
            add_streams(r.in);
        if (r.out) {
            // Only the output container gets a format; the input container is told apart by having
            // none.
            r.out->oformat = av_guess_format("wav", nullptr, nullptr);
            add_streams(r.out);
        }
        return r;
    }();
    return c;
}

void look_up_values(const FileOptions& o, const AVFormatContext* s) {
    // The table ends at the entry whose name is null.
    for (const CmdOption* po = corvel_option_table(); po->name; po++) {
        if (!(po->flags & OPTF_PER_STREAM))
            continue;
        // For a per-stream option, u.off is the byte offset of its SpecValueList inside
        // FileOptions. The cast is valid only for entries that passed the flag test above.
        const auto* sl = reinterpret_cast<const SpecValueList*>(reinterpret_cast<const uint8_t*>(&o) + po->u.off);
        if (!sl->nb_opt)
            continue;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const AVStream* st = s->streams[i];
            // The result variable must have the type that the list's type field names, since the
            // lookup writes through its address.
            switch (sl->type) {
            case OPT_TYPE_STRING: {
                const char* v = nullptr;
                spec_value_for_stream(nullptr, sl, s, st, &v);
                break;
            }
            case OPT_TYPE_INTEGER: {
                int v = 0;
                spec_value_for_stream(nullptr, sl, s, st, &v);
                break;
            }
            case OPT_TYPE_INTEGER64: {
                int64_t v = 0;
                spec_value_for_stream(nullptr, sl, s, st, &v);
                break;
            }
            case OPT_TYPE_FLOAT64: {
                double v = 0;
                spec_value_for_stream(nullptr, sl, s, st, &v);
                break;
            }
            default: break;
            }
        }
    }
    (void)spec_value_for_type(&o.codec, 'a');
}

// Collects in one dictionary the options used by the streams, then lets the unused-option check
// compare it with all options of the group.
void use_codec_options(const ArgGroup* g, const AVFormatContext* s, int decode) {
    AVDictionary* used = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        AVDictionary* d = nullptr;
        if (codec_options_for_stream(g->codec_opts, AV_CODEC_ID_NONE, s, s->streams[i], nullptr, &d, &used) < 0)
            break;
        av_dict_free(&d);
    }
    (void)warn_unused_codec_options(g->codec_opts, used, nullptr, decode);
    av_dict_free(&used);
    AVDictionary** per = nullptr;
    // The array has one entry per stream, so its release needs the same stream count.
    if (probe_options_per_stream(s, g->codec_opts, &per) >= 0)
        free_probe_options(per, s->nb_streams);
}

}  // namespace

int fuzz_split_and_apply(const uint8_t* data, size_t size) {
    const Containers& c = containers();
    const CmdOption* options = corvel_option_table();

    std::vector<std::string> args{"corvel"};
    std::string cur;
    // The extra turn at i == size ends the last argument without a separator, and testing i first
    // keeps data[size] unread. The bytes "a\n" give "a" and then an empty argument; empty input
    // gives one empty argument.
    for (size_t i = 0; i <= size && args.size() < max_args; i++) {
        if (i == size || data[i] == '\n' || data[i] == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    // A "-/" key reads its value from a path or URL; keep the fuzzer away
    // from the file system and the network.
    for (std::string& a : args)
        if (a.size() > 1 && a[0] == '-' && a[1] == '/')
            a[1] = '_';
    // These pointers lead into the strings of args, so args must not grow or change its strings'
    // size from here on. The closing null is not counted in argc.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    prescan_command_line(argc, argv.data(), options);

    SplitOwner split;
    if (split_command_line(split.get(), argc, argv.data(), options, corvel_group_kinds, 3) >= 0) {
        GlobalOptions go{};
        (void)apply_group(&go, &split->global_opts, options);
        for (int k = 0; k < split->nb_groups; k++) {
            const ArgGroupList& l = split->groups[k];
            for (int i = 0; i < l.nb_groups; i++) {
                ArgGroup* g = &l.groups[i];
                FileOptionsOwner o(g);
                // A group that fails is skipped, and the groups after it still run.
                if (apply_group(o.get(), g, options) < 0)
                    continue;
                const AVFormatContext* s = k == GROUP_OUTFILE ? c.out : c.in;
                if (!s)
                    continue;
                look_up_values(*o, s);
                use_codec_options(g, s, k != GROUP_OUTFILE);
            }
        }
        global_options_release(&go);
    }
    // Runs even when the split failed, because one process handles many inputs in turn.
    release_global_settings();
    return 0;
}

int fuzz_stream_spec(const uint8_t* data, size_t size) {
    const Containers& c = containers();
    // The first byte is read below, so an empty input has to leave here.
    if (!size || !c.in)
        return 0;
    // Only the lowest bit counts: 0x31 allows a remainder, 0x30 does not.
    int allow_remainder = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    StreamSpec ss;
    // The specifier is matched and released only after a successful parse.
    if (stream_spec_parse(&ss, text.c_str(), allow_remainder, nullptr) >= 0) {
        for (unsigned i = 0; i < c.in->nb_streams; i++) (void)stream_spec_match(&ss, c.in, c.in->streams[i], nullptr);
        (void)stream_group_spec_match(&ss, c.in, nullptr, nullptr);
        stream_spec_release(&ss);
    }
    if (c.in->nb_streams)
        (void)stream_spec_check(c.in, c.in->streams[c.in->nb_streams - 1], text.c_str());
    return 0;
}
