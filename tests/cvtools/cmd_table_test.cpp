// The option table against the documented option vocabulary, written here
// in the documentation's own form (the record list, the FileOptions columns
// In/Spec/Help, the global settings and the handler flag groups) and turned
// into expected records by the documented construction rules.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"
#include "cvtools/opt_common.h"

namespace {

// Every record name, in table order.
const char* const kOrder =
    "L, license, h, ?, help, -help, version, buildconf, formats, muxers, demuxers, devices, "
    "codecs, decoders, encoders, bsfs, protocols, filters, pix_fmts, layouts, sample_fmts, "
    "dispositions, colors, loglevel, v, report, max_alloc, cpuflags, cpucount, hide_banner, f, y, "
    "n, ignore_unknown, copy_unknown, recast_media, c, codec, pre, map, map_metadata, "
    "map_chapters, t, to, fs, ss, sseof, seek_timestamp, accurate_seek, isync, itsoffset, "
    "itsscale, timestamp, metadata, keep_metadata, program, stream_group, dframes, benchmark, "
    "benchmark_all, progress, stdin, timelimit, dump, hex, re, readrate, readrate_initial_burst, "
    "readrate_catchup, target, frame_drop_threshold, copyts, start_at_zero, copytb, shortest, "
    "shortest_buf_duration, bitexact, dts_delta_threshold, dts_error_threshold, xerror, abort_on, "
    "copyinkf, copypriorss, frames, tag, q, qscale, profile, filter, filter_threads, "
    "filter_buffered_frames, reinit_filter, drop_changed, filter_complex, filter_complex_threads, "
    "lavfi, print_graphs, print_graphs_file, print_graphs_format, auto_conversion_filters, stats, "
    "stats_period, attach, dump_attachment, stream_loop, debug_ts, max_error_rate, discard, "
    "disposition, thread_queue_size, find_stream_info, bits_per_raw_sample, stats_enc_pre, "
    "stats_enc_post, stats_mux_pre, stats_enc_pre_fmt, stats_enc_post_fmt, stats_mux_pre_fmt, "
    "reinit_opts, vframes, r, fpsmax, s, aspect, stereo3d, pix_fmt, display_rotation, "
    "display_hflip, display_vflip, mastering_display, content_light, vn, rc_override, vcodec, "
    "timecode, pass, passlogfile, vstats, vstats_file, vstats_version, vf, intra_matrix, "
    "inter_matrix, chroma_intra_matrix, vtag, fps_mode, force_fps, streamid, force_key_frames, b, "
    "hwaccel, hwaccel_device, hwaccel_output_format, hwaccels, autorotate, autoscale, "
    "apply_cropping, fix_sub_duration_heartbeat, aframes, aq, ar, ac, an, acodec, ab, apad, atag, "
    "sample_fmt, channel_layout, ch_layout, af, guess_layout_max, sn, scodec, stag, "
    "fix_sub_duration, canvas_size, muxdelay, muxpreload, sdp_file, time_base, enc_time_base, bsf, "
    "apre, vpre, spre, fpre, max_muxing_queue_size, muxing_queue_data_threshold, dcodec, dn, "
    "init_hw_device, filter_hw_device";

// Cuts the text at sep and strips spaces, but not other whitespace, from both ends of each piece.
// A blank piece between two separators is kept as an empty string, while a separator that ends the
// text adds nothing: "a, b," gives "a" and "b", and "a,,b" gives three items. An empty text gives
// an empty vector, so the loops over the result simply do not run.
std::vector<std::string> split_list(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep)) {
        size_t b = item.find_first_not_of(' ');
        size_t e = item.find_last_not_of(' ');
        // A piece made of spaces alone has no first non-space character, and substr would throw if
        // it were given npos as its start, so that case is settled first. For " h " both b and e
        // are 1 and the length is 1.
        out.push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
    }
    return out;
}

// One FileOptions row: field type ("list string" for a list of strings,
// "dur" for int64 microseconds), the In, Spec and Help columns, the field's
// offset and the argument name when one is documented.
struct FieldRow {
    const char* name;
    // The word is read twice: type_of drops the "list " prefix to find the value type, and
    // field_flags turns that same prefix into OPTF_BY_SPEC. Whether an option is a list is
    // therefore expected in the record's flags and not in its type.
    const char* type;
    // Read letter by letter in field_flags, so "IO" sets both the input and the output flag. The
    // order of the letters does not matter.
    const char* in;
    // "S" adds OPTF_PER_STREAM. "P" adds no flag of its own, so a row such as metadata is told
    // apart from a per-stream list by the absence of that bit.
    const char* spec;
    const char* help;
    size_t off;
    // Null means that FieldRecords leaves the record's argument name unchecked. It does not demand
    // that the record has none.
    const char* argname;
};

// The macro lets a row name the FileOptions member it fills, which need not match the option name:
// "q" fills qscale, and "c" fills codec. It is undefined after the table so that such a short name
// cannot affect later code.
#define F(x) offsetof(FileOptions, x)
// Row order is free here because records are looked up by name; the order of the real table is
// checked against kOrder instead. A new field option needs a row here, its name in kOrder and a
// new total in NamesInOrder, or one of the tests fails.
const FieldRow kFields[] = {
    {"ss", "dur", "IO", "", "", F(ss), "time_off"},
    {"sseof", "dur", "I", "", "A", F(sseof), "time_off"},
    {"seek_timestamp", "int", "I", "", "A", F(seek_timestamp), nullptr},
    {"f", "string", "IO", "", "", F(f), "fmt"},
    {"codec", "list string", "IOD", "S", "A", F(codec), nullptr},  // advanced; -c is basic
    {"channel_layout", "list string", "IO", "S", "A a", F(channel_layout), nullptr},
    {"ac", "list int", "IO", "S", "a", F(ac), "channels"},
    {"ar", "list int", "IO", "S", "a", F(ar), "rate"},
    {"r", "list string", "IO", "S", "v", F(r), "rate"},
    {"fpsmax", "list string", "O", "S", "A v", F(fpsmax), "rate"},
    {"s", "list string", "IO", "S", "v s", F(s), "size"},
    {"pix_fmt", "list string", "IO", "S", "A v", F(pix_fmt), "format"},
    {"itsoffset", "dur", "I", "", "A", F(itsoffset), "time_off"},
    {"stream_loop", "int", "I", "", "A", F(stream_loop), "loop count"},
    {"re", "bool", "I", "", "A", F(re), nullptr},
    {"readrate", "float", "I", "", "A", F(readrate), "speed"},
    {"readrate_catchup", "float", "I", "", "A", F(readrate_catchup), "speed"},
    {"readrate_initial_burst", "double", "I", "", "A", F(readrate_initial_burst), "seconds"},
    {"accurate_seek", "bool", "I", "", "A", F(accurate_seek), nullptr},
    {"thread_queue_size", "int", "O", "", "A", F(thread_queue_size), nullptr},
    {"isync", "int", "I", "", "A", F(isync), "sync ref"},
    {"find_stream_info", "bool", "I", "", "A", F(find_stream_info), nullptr},
    {"itsscale", "list double", "I", "S", "A", F(itsscale), "scale"},
    {"dump_attachment", "list string", "I", "P", "A", F(dump_attachment), "filename"},
    {"hwaccel", "list string", "I", "S", "A v", F(hwaccel), "hwaccel name"},
    {"hwaccel_device", "list string", "I", "S", "A v", F(hwaccel_device), "devicename"},
    {"hwaccel_output_format", "list string", "I", "S", "A v", F(hwaccel_output_format), "format"},
    {"autorotate", "list bool", "I", "S", "A v", F(autorotate), nullptr},
    {"apply_cropping", "list string", "I", "S", "A v", F(apply_cropping), nullptr},
    {"map_chapters", "int", "O", "", "A", F(map_chapters), "input_file_index"},
    {"t", "dur", "IO", "", "", F(t), "duration"},
    {"to", "dur", "IO", "", "", F(to), "time_stop"},
    {"fs", "int64", "O", "", "A", F(fs), "limit_size"},
    {"muxpreload", "float", "O", "", "A", F(muxpreload), "seconds"},
    {"muxdelay", "float", "O", "", "A", F(muxdelay), "seconds"},
    {"shortest_buf_duration", "float", "O", "", "A", F(shortest_buf_duration), nullptr},
    {"shortest", "bool", "O", "", "A", F(shortest), nullptr},
    {"bitexact", "bool", "IO", "", "A", F(bitexact), nullptr},
    {"vn", "bool", "IO", "", "v", F(vn), nullptr},
    {"an", "bool", "IO", "", "a", F(an), nullptr},
    {"sn", "bool", "IO", "", "s", F(sn), nullptr},
    {"dn", "bool", "IO", "", "d", F(dn), nullptr},
    {"metadata", "list string", "O", "P", "", F(metadata), "key=value"},
    {"keep_metadata", "list string", "O", "P", "", F(keep_metadata), "key"},
    {"frames", "list int64", "O", "S", "A", F(frames), "number"},
    {"bsf", "list string", "IO", "S", "A", F(bsf), "bitstream_filters"},
    {"tag", "list string", "IO", "S", "A", F(tag), "fourcc/tag"},
    {"sample_fmt", "list string", "IO", "S", "A a", F(sample_fmt), "format"},
    {"q", "list double", "O", "S", "A", F(qscale), nullptr},  // fills the qscale field
    {"force_key_frames", "list string", "O", "S", "A v", F(force_key_frames), "timestamps"},
    {"fps_mode", "list string", "O", "S", "A v", F(fps_mode), nullptr},
    {"force_fps", "list bool", "O", "S", "A v", F(force_fps), nullptr},
    {"aspect", "list string", "O", "S", "v", F(aspect), "aspect"},
    {"stereo3d", "list string", "O", "S", "v", F(stereo3d), "layout"},
    {"display_rotation", "list double", "I", "S", "A v", F(display_rotation), "angle"},
    {"display_hflip", "list bool", "I", "S", "A v", F(display_hflip), nullptr},
    {"display_vflip", "list bool", "I", "S", "A v", F(display_vflip), nullptr},
    {"mastering_display", "list string", "I", "S", "A v", F(mastering_display), nullptr},
    {"content_light", "list string", "I", "S", "A v", F(content_light), nullptr},
    {"rc_override", "list string", "O", "S", "A v", F(rc_override), "override"},
    {"intra_matrix", "list string", "O", "S", "A v", F(intra_matrix), "matrix"},
    {"inter_matrix", "list string", "O", "S", "A v", F(inter_matrix), "matrix"},
    {"chroma_intra_matrix", "list string", "O", "S", "A v", F(chroma_intra_matrix), "matrix"},
    {"map_metadata", "list string", "O", "P", "A", F(map_metadata), "outfile[,metadata]:infile[,metadata]"},
    {"pre", "list string", "O", "S", "A", F(pre), nullptr},
    {"copyinkf", "list bool", "O", "S", "A", F(copyinkf), nullptr},
    {"copypriorss", "list int", "O", "S", "A", F(copypriorss), nullptr},
    {"filter", "list string", "O", "S", "", F(filter), "filter_graph"},
    {"reinit_filter", "list int", "I", "S", "A", F(reinit_filter), nullptr},
    {"drop_changed", "list int", "I", "S", "A", F(drop_changed), nullptr},
    {"fix_sub_duration", "list bool", "I", "S", "A s", F(fix_sub_duration), nullptr},
    {"fix_sub_duration_heartbeat", "list bool", "O", "S", "A v", F(fix_sub_duration_heartbeat), nullptr},
    {"canvas_size", "list string", "I", "S", "A s", F(canvas_size), "size"},
    {"pass", "list int", "O", "S", "A v", F(pass), "n"},
    {"passlogfile", "list string", "O", "S", "A v", F(passlogfile), "prefix"},
    {"max_muxing_queue_size", "list int", "O", "S", "A", F(max_muxing_queue_size), "packets"},
    {"muxing_queue_data_threshold", "list int", "O", "S", "A", F(muxing_queue_data_threshold), "bytes"},
    {"guess_layout_max", "list int", "I", "S", "A a", F(guess_layout_max), nullptr},
    {"apad", "list string", "O", "S", "A a", F(apad), nullptr},
    {"discard", "list string", "I", "S", "A", F(discard), nullptr},
    {"disposition", "list string", "O", "S", "A", F(disposition), nullptr},
    {"program", "list string", "O", "P", "A", F(program), "title=string:st=number..."},
    {"stream_group", "list string", "O", "P", "A", F(stream_group), "id=number:st=number..."},
    {"time_base", "list string", "O", "S", "A", F(time_base), "ratio"},
    {"enc_time_base", "list string", "O", "S", "A", F(enc_time_base), "ratio"},
    {"autoscale", "list bool", "O", "S", "A v", F(autoscale), nullptr},
    {"bits_per_raw_sample", "list int", "O", "S", "A", F(bits_per_raw_sample), "number"},
    {"reinit_opts", "list string", "O", "S", "A", F(reinit_opts), "pts1|video_size=size:g=12,pts2|video_size=size..."},
    {"stats_enc_pre", "list string", "O", "S", "A", F(stats_enc_pre), nullptr},
    {"stats_enc_post", "list string", "O", "S", "A", F(stats_enc_post), nullptr},
    {"stats_mux_pre", "list string", "O", "S", "A", F(stats_mux_pre), nullptr},
    {"stats_enc_pre_fmt", "list string", "O", "S", "A", F(stats_enc_pre_fmt), nullptr},
    {"stats_enc_post_fmt", "list string", "O", "S", "A", F(stats_enc_post_fmt), nullptr},
    {"stats_mux_pre_fmt", "list string", "O", "S", "A", F(stats_mux_pre_fmt), nullptr},
    // The aliases that are records of their own (same field, same columns).
    {"c", "list string", "IOD", "S", "", F(codec), nullptr},
    {"ch_layout", "list string", "IO", "S", "A a", F(channel_layout), nullptr},
};
#undef F

// Maps the type word of a FieldRow or GlobalRow to the record type. The map is built once, on the
// first call. A word that is not in it makes at() throw, which fails the running test instead of
// letting a misspelt row pass.
int type_of(const std::string& t) {
    static const std::map<std::string, int> types = {
        {"bool", OPT_TYPE_BOOLEAN},  {"int", OPT_TYPE_INTEGER},    {"int64", OPT_TYPE_INTEGER64},
        {"float", OPT_TYPE_FLOAT32}, {"double", OPT_TYPE_FLOAT64}, {"string", OPT_TYPE_STRING},
        {"dur", OPT_TYPE_DURATION},
    };
    // rfind with position 0 can match at the very start and nowhere else, so it works as a prefix
    // test. "list int64" loses its first five characters and becomes "int64", giving
    // OPT_TYPE_INTEGER64, the same type as a plain "int64".
    return types.at(t.rfind("list ", 0) == 0 ? t.substr(5) : t);
}

// Help column: A advanced, v a s d the media sections.
int help_flags(const std::string& help) {
    int flags = 0;
    // Case carries meaning: "A a" yields OPTF_ADVANCED together with OPTF_AUDIO. An unknown word
    // records a failure but does not stop the loop, so the bits of the other words are still
    // returned. Empty words, as left by doubled spaces, are skipped.
    for (const std::string& w : split_list(help, ' ')) {
        if (w == "A")
            flags |= OPTF_ADVANCED;
        else if (w == "v")
            flags |= OPTF_VIDEO;
        else if (w == "a")
            flags |= OPTF_AUDIO;
        else if (w == "s")
            flags |= OPTF_SUBTITLE;
        else if (w == "d")
            flags |= OPTF_DATA;
        else if (!w.empty())
            ADD_FAILURE() << "help column " << help;
    }
    return flags;
}

// Builds the exact flag set for a field row, apart from the two alias bits, which FieldRecords
// adds from the alias maps. For hwaccel ("list string", "I", "S", "A v") the result is per file,
// in record, advanced, video, input, by spec and per stream.
int field_flags(const FieldRow& r) {
    int flags = OPTF_PER_FILE | OPTF_IN_RECORD | help_flags(r.help);
    for (const char* c = r.in; *c; c++) flags |= *c == 'I' ? OPTF_INPUT : *c == 'O' ? OPTF_OUTPUT : OPTF_DECODER;
    // The test is on the type and not on the Spec column, so "S" and "P" rows both get this bit as
    // long as they are lists. A scalar such as "dur" does not.
    if (std::string(r.type).rfind("list ", 0) == 0)
        flags |= OPTF_BY_SPEC;
    if (std::string(r.spec) == "S")
        flags |= OPTF_PER_STREAM;
    return flags;
}

// Global settings: type, Help column, the variable.
struct GlobalRow {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to void lets int, float and string variables share one column. GlobalRecords
    // compares the address and never reads through it.
    const void* dst;
};

// Each row ties an option to the variable that it sets. Since addresses are stored and not values,
// the table stays valid whatever the variables hold at the time; their starting values are checked
// separately in GlobalDefaults.
const GlobalRow kGlobals[] = {
    {"hide_banner", "bool", "A", &hide_banner},
    {"y", "bool", "", &file_overwrite},
    {"n", "bool", "", &no_file_overwrite},
    {"ignore_unknown", "bool", "A", &ignore_unknown},
    {"copy_unknown", "bool", "A", &copy_unknown},
    {"recast_media", "bool", "A", &recast_media},
    {"benchmark", "bool", "A", &do_benchmark},
    {"benchmark_all", "bool", "A", &do_benchmark_all},
    {"stdin", "bool", "A", &stdin_interaction},
    {"dump", "bool", "A", &do_pkt_dump},
    {"hex", "bool", "A", &do_hex_dump},
    {"frame_drop_threshold", "float", "A", &frame_drop_threshold},
    {"copyts", "bool", "A", &copyts},
    {"start_at_zero", "bool", "A", &start_at_zero},
    {"copytb", "int", "A", &copytb},
    {"dts_delta_threshold", "float", "A", &dts_delta_threshold},
    {"dts_error_threshold", "float", "A", &dts_error_threshold},
    {"xerror", "bool", "A", &xerror},
    {"filter_buffered_frames", "int", "A", &filter_buffered_frames},
    {"filter_complex_threads", "int", "A", &filter_complex_threads},
    {"print_graphs", "bool", "", &print_graphs},
    {"print_graphs_file", "string", "", &print_graphs_file},
    {"print_graphs_format", "string", "", &print_graphs_format},
    {"auto_conversion_filters", "bool", "A", &auto_conversion_filters},
    {"stats", "bool", "", &print_stats},
    {"debug_ts", "bool", "A", &debug_ts},
    {"max_error_rate", "float", "A", &max_error_rate},
    {"vstats_version", "int", "A v", &vstats_version},
};

// Handler groups: the names and their flags besides the handler type, with
// the canonical option of the aliases.
struct HandlerRow {
    // A comma-separated list, split again by the tests. Every name in it is expected to have the
    // same flags and the same canonical option, so an option that differs in a single bit needs a
    // row of its own.
    const char* names;
    const char* flags;  // E exit, T takes arg, A advanced, PF per file, I O, v a s d, H aliases
    // When set, it does two things: handler_flags adds OPTF_IS_ALIAS, and HandlerRecords requires
    // the record's u1.name to equal it. Null turns both off.
    const char* canonical;
};

// Rows are grouped by identical flags, which is why v and loglevel are apart: they differ by "A"
// alone. Where a name list runs over two string literals, the compiler joins them as they stand,
// so the first must end with a comma; without it "pix_fmts" and "layouts" would fuse into one
// unknown name.
const HandlerRow kHandlers[] = {
    {"L, license, h, version, muxers, demuxers, devices, decoders, encoders, filters, pix_fmts, "
     "layouts, sample_fmts",
     "E", nullptr},
    {"?, help, -help, buildconf, formats, codecs, bsfs, protocols, dispositions, colors, hwaccels", "E A", nullptr},
    {"v", "T", nullptr},
    {"loglevel, max_alloc, cpuflags, cpucount", "T A", nullptr},
    {"report", "A", nullptr},
    {"progress, timelimit, abort_on, filter_threads, filter_complex, lavfi, stats_period, "
     "init_hw_device, filter_hw_device",
     "T A", nullptr},
    {"sdp_file", "T A O", nullptr},
    {"vstats", "A v", nullptr},
    {"vstats_file", "T A v", nullptr},
    {"map, timestamp, target, profile, attach", "T A PF O", nullptr},
    {"timecode, streamid", "T A PF O v", nullptr},
    {"b", "T PF O v", nullptr},
    {"aq, ab", "T PF O a", nullptr},
    {"qscale", "T A PF O H", nullptr},
    {"vcodec", "T PF I O v", "codec"},
    {"acodec", "T PF I O a", "codec"},
    {"scodec", "T PF I O s", "codec"},
    {"dcodec", "T A PF I O d", "codec"},
    {"vf", "T PF O v", "filter"},
    {"af", "T PF O a", "filter"},
    {"vtag", "T A PF I O v", "tag"},
    {"atag", "T A PF O a", "tag"},
    {"stag", "T A PF O s", "tag"},
    {"vframes", "T A PF O v", "frames"},
    {"aframes", "T A PF O a", "frames"},
    {"dframes", "T A PF O", "frames"},
    {"apre", "T A PF O a", "pre"},
    {"vpre", "T A PF O v", "pre"},
    {"spre", "T A PF O s", "pre"},
    {"fpre", "T A PF O", "pre"},
};

// Turns the flag words into bits. For vcodec, "T PF I O v" with the canonical name "codec" gives
// takes argument, per file, input, output, video and is alias. No bit is implied: per file, for
// instance, has to be written as PF, whereas field_flags adds it by itself.
int handler_flags(const HandlerRow& r) {
    static const std::map<std::string, int> bits = {
        {"E", OPTF_EXIT},     {"T", OPTF_TAKES_ARG}, {"A", OPTF_ADVANCED},    {"PF", OPTF_PER_FILE},
        {"I", OPTF_INPUT},    {"O", OPTF_OUTPUT},    {"v", OPTF_VIDEO},       {"a", OPTF_AUDIO},
        {"s", OPTF_SUBTITLE}, {"d", OPTF_DATA},      {"H", OPTF_HAS_ALIASES},
    };
    int flags = r.canonical ? OPTF_IS_ALIAS : 0;
    // at() throws on a word that is not in the map. That includes the empty word a doubled space
    // would produce, so these strings need single spaces, unlike the Help column, where empty
    // words are ignored.
    for (const std::string& w : split_list(r.flags, ' ')) flags |= bits.at(w);
    return flags;
}

// Alternative names of the options that have them.
const std::map<std::string, std::string> kAliasLists = {
    {"codec", "c, acodec, vcodec, scodec, dcodec"},
    {"pre", "apre, vpre, spre"},
    {"frames", "aframes, vframes, dframes"},
    {"tag", "atag, vtag, stag"},
    {"qscale", "q"},
    {"filter", "af, vf"},
    {"channel_layout", "ch_layout"},
};
// Canonical option of the aliases that store a value themselves.
const std::map<std::string, std::string> kValueAliases = {
    {"c", "codec"}, {"q", "qscale"}, {"ch_layout", "channel_layout"}};

// Walks the table up to the terminating record, whose name is null, and returns the first exact
// match, so "c" does not find "codec". The result points into the table itself and is null when
// the name is absent, so callers have to check it before they read a member.
const CmdOption* find(const char* name) {
    for (const CmdOption* po = corvel_option_table(); po->name; po++)
        if (!strcmp(po->name, name))
            return po;
    return nullptr;
}

TEST(OptionTableGolden, NamesInOrder) {
    std::vector<std::string> want = split_list(kOrder, ',');
    // Checks the expected list itself before it is used: a comma lost between two names in kOrder
    // would merge them and lower the count. The number has to change whenever an option is added
    // or removed.
    ASSERT_EQ(want.size(), 193u);
    std::vector<std::string> got;
    for (const CmdOption* po = corvel_option_table(); po->name; po++) got.push_back(po->name);
    // Comparing whole vectors catches a missing record, an extra one and two records that have
    // changed places, which the lookups by name in the other tests cannot see.
    EXPECT_EQ(got, want);
}

TEST(OptionTableGolden, FieldRecords) {
    for (const FieldRow& r : kFields) {
        SCOPED_TRACE(r.name);
        const CmdOption* po = find(r.name);
        // The ASSERT form leaves the test at once, since the lines below read through the pointer.
        // The rows after a missing record are then not checked in that run.
        ASSERT_NE(po, nullptr);
        int flags = field_flags(r);
        // Alias bits come from the two maps, as no column of FieldRow holds them. codec gains
        // OPTF_HAS_ALIASES and c gains OPTF_IS_ALIAS; q likewise counts as an alias, although its
        // canonical option qscale is a handler and stands in kHandlers.
        if (kAliasLists.count(r.name))
            flags |= OPTF_HAS_ALIASES;
        if (kValueAliases.count(r.name))
            flags |= OPTF_IS_ALIAS;
        EXPECT_EQ(po->type, type_of(r.type));
        // Equality, not a mask test: a surplus bit in the record fails just like a missing one.
        EXPECT_EQ(po->flags, flags);
        // A field record stores an offset into FileOptions and not an address. A wrong offset
        // would write the option into another member, and neither the type nor the flags would
        // show it.
        EXPECT_EQ(po->u.off, r.off);
        if (r.argname) {
            EXPECT_STREQ(po->argname, r.argname);
        }
    }
}

TEST(OptionTableGolden, GlobalRecords) {
    for (const GlobalRow& r : kGlobals) {
        SCOPED_TRACE(r.name);
        const CmdOption* po = find(r.name);
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->type, type_of(r.type));
        // Nothing is added to the Help bits here. A global record that carried OPTF_PER_FILE or
        // OPTF_TAKES_ARG would fail, and that holds for the int, float and string settings as well
        // as for the bool ones.
        EXPECT_EQ(po->flags, help_flags(r.help));
        // The address has to be that of the named variable. This tells apart two settings of the
        // same type and flags, such as file_overwrite and no_file_overwrite, which the two checks
        // above would accept if they were swapped.
        EXPECT_EQ(po->u.dst_ptr, r.dst);
    }
    // The three names looked up from here on are rows of kGlobals, so the loop has already proved
    // that find returns a record for them and the pointers can be read without another check.
    EXPECT_STREQ(find("copytb")->argname, "mode");
    EXPECT_STREQ(find("print_graphs_format")->help,
                 "set the output printing format (available formats are: default, compact, csv, "
                 "flat, ini, json, xml, mermaid, mermaidhtml)");
    EXPECT_STREQ(find("max_error_rate")->help,
                 "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which corvel "
                 "returns an error instead of success.");
}

TEST(OptionTableGolden, HandlerRecords) {
    for (const HandlerRow& r : kHandlers) {
        // One row stands for several records, so the trace names the single option and not the
        // row.
        for (const std::string& name : split_list(r.names, ',')) {
            SCOPED_TRACE(name);
            const CmdOption* po = find(name.c_str());
            ASSERT_NE(po, nullptr);
            EXPECT_EQ(po->type, OPT_TYPE_FUNC);
            EXPECT_EQ(po->flags, handler_flags(r));
            // For all handler options this proves no more than that a function is present. Which
            // function it is gets checked below, for the options listed there.
            EXPECT_NE(po->u.func_arg, nullptr);
            if (r.canonical) {
                // Read for alias rows alone, because u1 has a different use in records with
                // OPTF_HAS_ALIASES: those keep a list in u1.names, as the next test shows.
                EXPECT_STREQ(po->u1.name, r.canonical);
            }
        }
    }
    // Handlers named by the documentation.
    const std::pair<const char*, OptionHandler> handlers[] = {
        {"v", opt_loglevel},           {"loglevel", opt_loglevel},     {"vcodec", opt_video_codec},
        {"acodec", opt_audio_codec},   {"scodec", opt_subtitle_codec}, {"dcodec", opt_data_codec},
        {"vframes", opt_video_frames}, {"aframes", opt_audio_frames},  {"dframes", opt_data_frames},
        {"vf", opt_video_filters},     {"af", opt_audio_filters},      {"aq", opt_audio_qscale},
        {"vtag", opt_old2new},         {"atag", opt_old2new},          {"stag", opt_old2new},
        {"qscale", opt_qscale},        {"profile", opt_profile},       {"b", opt_bitrate},
        {"ab", opt_bitrate},           {"attach", opt_attach},
    };
    // Names may share a function: b and ab both expect opt_bitrate, and the three tag aliases
    // expect opt_old2new. The null check comes first because the line after it reads through the
    // result of the same lookup.
    for (const auto& [name, h] : handlers) {
        ASSERT_NE(find(name), nullptr) << name;
        EXPECT_EQ(find(name)->u.func_arg, h) << name;
    }
}

TEST(OptionTableGolden, EveryRecordIsDescribedOnceWithAliasesAndHelp) {
    // A multiset keeps duplicates. A name listed in two of the tables, or twice in one, is counted
    // twice and no longer matches its single record; a plain set would hide that.
    std::multiset<std::string> described;
    for (const FieldRow& r : kFields) described.insert(r.name);
    for (const GlobalRow& r : kGlobals) described.insert(r.name);
    for (const HandlerRow& r : kHandlers)
        for (const std::string& n : split_list(r.names, ',')) described.insert(n);
    std::multiset<std::string> all;
    for (const CmdOption* po = corvel_option_table(); po->name; po++) {
        all.insert(po->name);
        EXPECT_TRUE(po->help && *po->help) << po->name;
        std::string names;
        // The flag decides how u1 may be read: with it, names is a list that ends with a null
        // pointer. For pre the loop joins the entries to "apre, vpre, spre", in exactly that
        // order; fpre also has pre as its canonical option but is not in the list.
        if (po->flags & OPTF_HAS_ALIASES)
            for (const char* const* a = po->u1.names; *a; a++) names += std::string(names.empty() ? "" : ", ") + *a;
        auto it = kAliasLists.find(po->name);
        // The check works both ways. A record with alternatives but no entry in kAliasLists fails
        // because names is not empty, and an entry whose record lacks the flag fails because names
        // stays empty.
        EXPECT_EQ(names, it == kAliasLists.end() ? "" : it->second) << po->name;
        if (kValueAliases.count(po->name)) {
            EXPECT_STREQ(po->u1.name, kValueAliases.at(po->name).c_str());
        }
    }
    // Both directions are covered: a record that no row describes and a row without a record each
    // make the two sets differ.
    EXPECT_EQ(described, all);
}

// Reads the live variables, so the result holds as long as nothing that ran earlier in the same
// process has left one of them changed. A test that alters such a setting has to put it back.
TEST(OptionTableGolden, GlobalDefaults) {
    EXPECT_EQ(hide_banner, 0);
    EXPECT_EQ(file_overwrite, 0);
    EXPECT_EQ(no_file_overwrite, 0);
    EXPECT_EQ(ignore_unknown, 0);
    EXPECT_EQ(copy_unknown, 0);
    EXPECT_EQ(recast_media, 0);
    EXPECT_EQ(do_benchmark, 0);
    EXPECT_EQ(do_benchmark_all, 0);
    EXPECT_EQ(stdin_interaction, 1);
    EXPECT_EQ(do_pkt_dump, 0);
    EXPECT_EQ(do_hex_dump, 0);
    EXPECT_EQ(frame_drop_threshold, 0.0f);
    EXPECT_EQ(copyts, 0);
    EXPECT_EQ(start_at_zero, 0);
    EXPECT_EQ(copytb, -1);
    EXPECT_EQ(dts_delta_threshold, 10.0f);
    EXPECT_EQ(dts_error_threshold, 108000.0f);
    EXPECT_EQ(xerror, 0);
    EXPECT_EQ(filter_buffered_frames, 0);
    EXPECT_EQ(filter_complex_threads, 0);
    EXPECT_EQ(print_graphs, 0);
    EXPECT_EQ(print_graphs_file, nullptr);
    EXPECT_EQ(print_graphs_format, nullptr);
    EXPECT_EQ(auto_conversion_filters, 1);
    // Neither 0 nor 1, although print_stats is a bool row in kGlobals. The starting value can be
    // told apart from both an explicit off and an explicit on, so it must not be tidied to one of
    // them.
    EXPECT_EQ(print_stats, -1);
    EXPECT_EQ(debug_ts, 0);
    // Two thirds has no exact binary form, so this comparison allows a few units of rounding. The
    // other float defaults, 0, 10 and 108000, are exact and can be compared with plain equality.
    EXPECT_FLOAT_EQ(max_error_rate, 0.6666667f);
    EXPECT_EQ(vstats_version, 2);
    // From here on the variables have no row in kGlobals, so the record tests above do not look at
    // them.
    EXPECT_EQ(stats_period, 500000);
    EXPECT_EQ(progress_avio, nullptr);
    EXPECT_EQ(abort_on_flags, 0);
    EXPECT_EQ(filter_threads, nullptr);
    EXPECT_EQ(vstats_filename, nullptr);
}

}  // namespace
