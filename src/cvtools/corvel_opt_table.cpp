// The option table of corvel: one record per option, in the order the help
// lists them. Records that only store a value point at a FileOptions field
// (per-file options) or at a process-wide setting (global options); the
// others name their handler.
#include <cstddef>

#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_opt_handlers.h"
#include "cvtools/opt_common.h"

extern "C" {
#include <libavutil/avassert.h>
}

namespace {

// Builds the constant array that describes the program's options, and hands it out together with
// its length. Small builder functions assemble the records: record() fills the common fields,
// fn(), global() and field() add the target (a handler, an address or an offset), and the alias
// helpers link different spellings of one option. The flags a builder adds tell a reader of the
// record how its target and alias data are to be read. corvel_option_table() runs a check on the
// array at its first call and then returns it, while corvel_option_count() gives the length
// without the closing empty record.
constexpr int E = OPTF_EXIT;
// Has to be spelled out in handler records, since fn() does not derive it from argname. The two
// are independent: "h" names an argument "topic" without this bit, and "filter_threads" has the
// bit but no argument name. The field and setting records in the table do not pass it.
constexpr int T = OPTF_TAKES_ARG;
// Moves a record from a plain help section to its advanced twin, because the plain ones reject
// this bit. The data stream section is the exception and takes records with or without it.
constexpr int A = OPTF_ADVANCED;
// A stream type bit pulls a per-file or per-stream record out of the general help sections, which
// reject all four types. So "b" with T | PF | O | V is listed under the video options and not
// under the output-only ones.
constexpr int V = OPTF_VIDEO;
constexpr int AU = OPTF_AUDIO;
constexpr int SU = OPTF_SUBTITLE;
// Carried by "dcodec" and "dn". "dframes" goes without it, so the help puts that option in the
// advanced output-only section and not in the data stream section.
constexpr int DA = OPTF_DATA;
// Needed by hand in handler records that act on one file; field() adds the same bit itself, so
// rows built with field() leave it out.
constexpr int PF = OPTF_PER_FILE;
constexpr int I = OPTF_INPUT;
constexpr int O = OPTF_OUTPUT;
constexpr int D = OPTF_DECODER;
// Both bits are set so that code testing just OPTF_BY_SPEC also recognises per-stream records. The
// second bit decides the label suffix and moves the option to the per-stream sections: "frames" is
// listed there as "frames[:<stream_spec>] <number>".
constexpr int S = OPTF_BY_SPEC | OPTF_PER_STREAM;  // per-stream list
// Without the per-stream bit the option stays in the per-file sections and its label gets the
// shorter suffix, as in "metadata[:<spec>] <key=value>".
constexpr int P = OPTF_BY_SPEC;                    // list keyed by a plain specifier

// The fields every record has; the target is filled in by the callers.
constexpr CmdOption record(const char* name, CmdOptionType type, int flags, const char* help, const char* argname) {
    // The empty braces give a default value to the members that are not assigned below. A record
    // without aliases therefore has no indeterminate alias data, and the target is in a defined
    // state until the calling builder sets it.
    CmdOption o{};
    o.name = name;
    o.type = type;
    // Stored exactly as passed. Builders that add bits of their own, such as fn_alias() and
    // field(), must merge them before the call or change the copy they get back.
    o.flags = flags;
    o.help = help;
    // May be null, which is the default in the other builders; option_help_label() then prints the
    // name without a "<...>" part.
    o.argname = argname;
    return o;
}

// A handler option.
constexpr CmdOption fn(const char* name, int flags, OptionHandler h, const char* help, const char* argname = nullptr) {
    // The type is fixed here, so rows pass just flags and a handler. Nothing is added to the
    // flags: a handler that needs a value or belongs to a file must get T or PF in its row, as in
    // T | A | PF | O for "map".
    CmdOption o = record(name, OPT_TYPE_FUNC, flags, help, argname);
    // Several rows may share one handler. "L" and "license" both point at show_license, and
    // "lavfi" runs the same opt_filter_complex as "filter_complex".
    o.u.func_arg = h;
    return o;
}

// A handler option that stands for another (canonical) option.
constexpr CmdOption fn_alias(const char* name, int flags, OptionHandler h, const char* canonical, const char* help,
                             const char* argname = nullptr) {
    // The alias bit is merged with the row's own flags, so "vf" with T | PF | O | V keeps its
    // place among the video options and is marked as an alias as well. The row still has its own
    // handler and does not borrow the target of the canonical record.
    CmdOption o = fn(name, flags | OPTF_IS_ALIAS, h, help, argname);
    // The link is the canonical option's name, not a pointer to its record, so the rows can stand
    // in either order: "dframes" comes long before "frames", which it refers to. Renaming a
    // canonical option means changing this text in its alias rows too.
    o.u1.name = canonical;
    return o;
}

// A process-wide setting.
constexpr CmdOption global(const char* name, CmdOptionType type, int flags, void* dst, const char* help,
                           const char* argname = nullptr) {
    // The destination arrives as a void pointer, so the compiler cannot compare it with the type
    // argument. Whoever adds a row must make the option type match the variable behind the
    // address. No per-file bit is added, which is why "y" with flags 0 lands in the plain global
    // help section.
    CmdOption o = record(name, type, flags, help, argname);
    // The record keeps the address and not a value, so the variable must live as long as the
    // table. There is one such variable for the whole run, whichever file the option stands next
    // to.
    o.u.dst_ptr = dst;
    return o;
}

// A field of the per-file record.
constexpr CmdOption field(const char* name, CmdOptionType type, int flags, size_t off, const char* help,
                          const char* argname = nullptr) {
    // Adds the two bits common to field records: one for the per-file scope, one to say that the
    // target is an offset and not an address. "fs" passes O | A and ends up with those plus both
    // added bits, which puts it in the advanced output-only help section.
    CmdOption o = record(name, type, flags | OPTF_PER_FILE | OPTF_IN_RECORD, help, argname);
    // An offset has no meaning until it is added to the start of a particular FileOptions object.
    // That lets one constant table serve any number of files, each with its own values.
    o.u.off = off;
    return o;
}

// Wraps a finished record from fn() or field(): the argument is a copy, which is changed and
// returned, so the target and the flags set earlier survive. It marks the canonical side of a
// link, and the rows for the other spellings point back by name.
constexpr CmdOption with_aliases(CmdOption o, const char* const* names) {
    o.flags |= OPTF_HAS_ALIASES;
    // Just the pointer is kept. The list must therefore have static storage, as the arrays below
    // do, and must end in nullptr because no length is stored with it.
    o.u1.names = names;
    return o;
}

// Does for field records what fn_alias() does for handlers. "c" is built as an ordinary field row
// and then marked, so it stores its own value directly and also names "codec" as its canonical
// option. A record gets either this wrapper or with_aliases(), not both; the table keeps to that.
constexpr CmdOption alias_of(CmdOption o, const char* canonical) {
    o.flags |= OPTF_IS_ALIAS;
    // The text should equal the name of a record in the table, and that record should list this
    // spelling in turn. "ch_layout" names "channel_layout", whose list holds "ch_layout".
    o.u1.name = canonical;
    return o;
}

// A macro is needed because offsetof takes the bare name of a member, which cannot be passed to a
// function. It is undefined again after the table, so the short name does not leak into later
// code.
#define FO(x) offsetof(FileOptions, x)

// The closing nullptr is the end mark for code that walks the list, so new spellings go before it.
// These five have rows of their own that name "codec" as canonical. "c" stores into the codec
// field directly, while the four media spellings run handlers.
constexpr const char* codec_aliases[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
// "pre" itself stores a string per stream in its field, whereas these spellings share the handler
// opt_preset and differ by their stream type bit.
constexpr const char* pre_aliases[] = {"apre", "vpre", "spre", nullptr};
// The canonical option stores a 64-bit count per stream. The three spellings here do not write
// that field through their records; each has a separate handler, such as opt_video_frames for
// "vframes".
constexpr const char* frames_aliases[] = {"aframes", "vframes", "dframes", nullptr};
// These rows share the handler opt_old2new, while "tag" stores a string in the per-file record.
constexpr const char* tag_aliases[] = {"atag", "vtag", "stag", nullptr};
// Here the roles are the other way round from most links: the alias "q" is the field record that
// stores into qscale, and the canonical "qscale" is a handler record. The help text is the same
// for both.
constexpr const char* qscale_aliases[] = {"q", nullptr};
// "af" and "vf" take a whole filter graph as their argument and pass it to opt_audio_filters or
// opt_video_filters. "filter" is a per-stream field and is labelled "filter[:<stream_spec>]
// <filter_graph>".
constexpr const char* filter_aliases[] = {"af", "vf", nullptr};
// Both spellings use the same offset, FO(channel_layout), the same type and the same flags, so a
// value given under either name ends up in one field.
constexpr const char* channel_layout_aliases[] = {"ch_layout", nullptr};

// Rows nest the builders from the inside out: field() or fn() makes the record, and with_aliases()
// or alias_of() marks it afterwards. The flags do more than describe a row, since they also choose
// its help section and label, so changing one bit can move an option to another heading. The empty
// CmdOption{} must stay last: it is the end mark that the count below subtracts, and a row put
// after it would lie beyond the end for a reader that stops there.
const CmdOption options[] = {
    // informational options and common settings
    fn("L", E, show_license, "show license"),
    fn("license", E, show_license, "show license"),
    fn("h", E, show_help, "show help", "topic"),
    fn("?", E | A, show_help, "show help", "topic"),
    fn("help", E | A, show_help, "show help", "topic"),
    fn("-help", E | A, show_help, "show help", "topic"),
    fn("version", E, show_version, "show version"),
    fn("buildconf", E | A, show_buildconf, "show build configuration"),
    fn("formats", E | A, show_formats, "show available formats"),
    fn("muxers", E, show_muxers, "show available muxers"),
    fn("demuxers", E, show_demuxers, "show available demuxers"),
    fn("devices", E, show_devices, "show available devices"),
    fn("codecs", E | A, show_codecs, "show available codecs"),
    fn("decoders", E, show_decoders, "show available decoders"),
    fn("encoders", E, show_encoders, "show available encoders"),
    fn("bsfs", E | A, show_bsfs, "show available bit stream filters"),
    fn("protocols", E | A, show_protocols, "show available protocols"),
    fn("filters", E, show_filters, "show available filters"),
    fn("pix_fmts", E, show_pix_fmts, "show available pixel formats"),
    fn("layouts", E, show_layouts, "show standard channel layouts"),
    fn("sample_fmts", E, show_sample_fmts, "show available audio sample formats"),
    fn("dispositions", E | A, show_dispositions, "show available stream dispositions"),
    fn("colors", E | A, show_colors, "show available color names"),
    fn("loglevel", T | A, opt_loglevel, "set logging level", "loglevel"),
    fn("v", T, opt_loglevel, "set logging level", "loglevel"),
    fn("report", A, opt_report, "generate a report"),
    fn("max_alloc", T | A, opt_max_alloc, "set maximum size of a single allocated block", "bytes"),
    fn("cpuflags", T | A, opt_cpuflags, "force specific cpu flags", "flags"),
    fn("cpucount", T | A, opt_cpucount, "force specific cpu count", "count"),
    global("hide_banner", OPT_TYPE_BOOLEAN, A, &hide_banner, "do not show program banner"),

    // main options
    field("f", OPT_TYPE_STRING, I | O, FO(f), "force container format (auto-detected otherwise)", "fmt"),
    global("y", OPT_TYPE_BOOLEAN, 0, &file_overwrite, "overwrite output files"),
    global("n", OPT_TYPE_BOOLEAN, 0, &no_file_overwrite, "never overwrite output files"),
    global("ignore_unknown", OPT_TYPE_BOOLEAN, A, &ignore_unknown, "ignore unknown stream types"),
    global("copy_unknown", OPT_TYPE_BOOLEAN, A, &copy_unknown, "copy unknown stream types"),
    global("recast_media", OPT_TYPE_BOOLEAN, A, &recast_media,
           "allow recasting stream type in order to force a decoder of different media type"),
    alias_of(field("c", OPT_TYPE_STRING, I | O | D | S, FO(codec),
                   "select encoder/decoder ('copy' to copy stream without reencoding)", "codec"),
             "codec"),
    with_aliases(
        field("codec", OPT_TYPE_STRING, I | O | D | S | A, FO(codec), "alias for -c (select encoder/decoder)", "codec"),
        codec_aliases),
    with_aliases(field("pre", OPT_TYPE_STRING, O | S | A, FO(pre), "preset name", "preset"), pre_aliases),
    fn("map", T | A | PF | O, opt_map, "set input stream mapping",
       "[-]input_file_id[:stream_specifier][:view_specifier][?] | [linklabel]"),
    field("map_metadata", OPT_TYPE_STRING, O | P | A, FO(map_metadata),
          "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
    field("map_chapters", OPT_TYPE_INTEGER, O | A, FO(map_chapters), "set chapters mapping", "input_file_index"),
    field("t", OPT_TYPE_DURATION, I | O, FO(t), "stop transcoding after the given duration", "duration"),
    field("to", OPT_TYPE_DURATION, I | O, FO(to), "stop transcoding at the given position", "time_stop"),
    field("fs", OPT_TYPE_INTEGER64, O | A, FO(fs), "set the limit file size in bytes", "limit_size"),
    field("ss", OPT_TYPE_DURATION, I | O, FO(ss), "start transcoding at the given position", "time_off"),
    field("sseof", OPT_TYPE_DURATION, I | A, FO(sseof), "set the start time offset relative to EOF", "time_off"),
    field("seek_timestamp", OPT_TYPE_INTEGER, I | A, FO(seek_timestamp),
          "enable/disable seeking by timestamp with -ss"),
    field("accurate_seek", OPT_TYPE_BOOLEAN, I | A, FO(accurate_seek), "enable/disable accurate seeking with -ss"),
    field("isync", OPT_TYPE_INTEGER, I | A, FO(isync), "Indicate the input index for sync reference", "sync ref"),
    field("itsoffset", OPT_TYPE_DURATION, I | A, FO(itsoffset), "set the input ts offset", "time_off"),
    field("itsscale", OPT_TYPE_FLOAT64, I | S | A, FO(itsscale), "set the input ts scale", "scale"),
    fn("timestamp", T | A | PF | O, opt_recording_timestamp,
       "set the recording timestamp ('now' to set the current time)", "time"),
    field("metadata", OPT_TYPE_STRING, O | P, FO(metadata), "add metadata", "key=value"),
    field("keep_metadata", OPT_TYPE_STRING, O | P, FO(keep_metadata), "keep this input metadata key when re-encoding",
          "key"),
    field("program", OPT_TYPE_STRING, O | P | A, FO(program), "add program with specified streams",
          "title=string:st=number..."),
    field("stream_group", OPT_TYPE_STRING, O | P | A, FO(stream_group),
          "add stream group with specified streams and group type-specific arguments", "id=number:st=number..."),
    fn_alias("dframes", T | A | PF | O, opt_data_frames, "frames", "set the number of data frames to output", "number"),
    global("benchmark", OPT_TYPE_BOOLEAN, A, &do_benchmark, "add timings for benchmarking"),
    global("benchmark_all", OPT_TYPE_BOOLEAN, A, &do_benchmark_all, "add timings for each task"),
    fn("progress", T | A, opt_progress, "write program-readable progress information", "url"),
    global("stdin", OPT_TYPE_BOOLEAN, A, &stdin_interaction, "enable or disable interaction on standard input"),
    fn("timelimit", T | A, opt_timelimit, "set max runtime in seconds in CPU user time", "limit"),
    global("dump", OPT_TYPE_BOOLEAN, A, &do_pkt_dump, "dump each input packet"),
    global("hex", OPT_TYPE_BOOLEAN, A, &do_hex_dump, "when dumping packets, also dump the payload"),
    field("re", OPT_TYPE_BOOLEAN, I | A, FO(re), "read input at native frame rate; equivalent to -readrate 1"),
    field("readrate", OPT_TYPE_FLOAT32, I | A, FO(readrate), "read input at specified rate", "speed"),
    field("readrate_initial_burst", OPT_TYPE_FLOAT64, I | A, FO(readrate_initial_burst),
          "The initial amount of input to burst read before imposing any readrate", "seconds"),
    field("readrate_catchup", OPT_TYPE_FLOAT32, I | A, FO(readrate_catchup),
          "Temporary readrate used to catch up if an input lags behind the specified readrate", "speed"),
    fn("target", T | A | PF | O, opt_target,
       "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional "
       "prefixes \"pal-\", \"ntsc-\" or \"film-\")",
       "type"),
    global("frame_drop_threshold", OPT_TYPE_FLOAT32, A, &frame_drop_threshold, "frame drop threshold"),
    global("copyts", OPT_TYPE_BOOLEAN, A, &copyts, "copy timestamps"),
    global("start_at_zero", OPT_TYPE_BOOLEAN, A, &start_at_zero,
           "shift input timestamps to start at 0 when using copyts"),
    global("copytb", OPT_TYPE_INTEGER, A, &copytb, "copy input stream time base when stream copying", "mode"),
    field("shortest", OPT_TYPE_BOOLEAN, O | A, FO(shortest), "finish encoding within shortest input"),
    field("shortest_buf_duration", OPT_TYPE_FLOAT32, O | A, FO(shortest_buf_duration),
          "maximum buffering duration (in seconds) for the -shortest option"),
    field("bitexact", OPT_TYPE_BOOLEAN, I | O | A, FO(bitexact), "bitexact mode"),
    global("dts_delta_threshold", OPT_TYPE_FLOAT32, A, &dts_delta_threshold, "timestamp discontinuity delta threshold",
           "threshold"),
    global("dts_error_threshold", OPT_TYPE_FLOAT32, A, &dts_error_threshold, "timestamp error delta threshold",
           "threshold"),
    global("xerror", OPT_TYPE_BOOLEAN, A, &xerror, "exit on error"),
    fn("abort_on", T | A, opt_abort_on, "abort on the specified condition flags", "flags"),
    field("copyinkf", OPT_TYPE_BOOLEAN, O | S | A, FO(copyinkf), "copy initial non-keyframes"),
    field("copypriorss", OPT_TYPE_INTEGER, O | S | A, FO(copypriorss), "copy or discard frames before start time"),
    with_aliases(
        field("frames", OPT_TYPE_INTEGER64, O | S | A, FO(frames), "set the number of frames to output", "number"),
        frames_aliases),
    with_aliases(field("tag", OPT_TYPE_STRING, I | O | S | A, FO(tag), "force codec tag/fourcc", "fourcc/tag"),
                 tag_aliases),
    alias_of(field("q", OPT_TYPE_FLOAT64, O | S | A, FO(qscale), "use fixed quality scale (VBR)", "q"), "qscale"),
    with_aliases(fn("qscale", T | A | PF | O, opt_qscale, "use fixed quality scale (VBR)", "q"), qscale_aliases),
    fn("profile", T | A | PF | O, opt_profile, "set profile", "profile"),
    with_aliases(
        field("filter", OPT_TYPE_STRING, O | S, FO(filter), "apply specified filters to audio/video", "filter_graph"),
        filter_aliases),
    fn("filter_threads", T | A, opt_filter_threads, "number of non-complex filter threads"),
    global("filter_buffered_frames", OPT_TYPE_INTEGER, A, &filter_buffered_frames,
           "maximum number of buffered frames in a filter graph"),
    field("reinit_filter", OPT_TYPE_INTEGER, I | S | A, FO(reinit_filter),
          "reinit filtergraph on input parameter changes"),
    field("drop_changed", OPT_TYPE_INTEGER, I | S | A, FO(drop_changed),
          "drop frame instead of reiniting filtergraph on input parameter changes"),
    fn("filter_complex", T | A, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    global("filter_complex_threads", OPT_TYPE_INTEGER, A, &filter_complex_threads,
           "number of threads for -filter_complex"),
    fn("lavfi", T | A, opt_filter_complex, "create a complex filtergraph", "graph_description"),
    global("print_graphs", OPT_TYPE_BOOLEAN, 0, &print_graphs, "print execution graph data to stderr"),
    global("print_graphs_file", OPT_TYPE_STRING, 0, &print_graphs_file,
           "write execution graph data to the specified file", "filename"),
    global("print_graphs_format", OPT_TYPE_STRING, 0, &print_graphs_format,
           "set the output printing format (available formats are: default, compact, csv, flat, "
           "ini, json, xml, mermaid, mermaidhtml)",
           "format"),
    global("auto_conversion_filters", OPT_TYPE_BOOLEAN, A, &auto_conversion_filters,
           "enable automatic conversion filters globally"),
    global("stats", OPT_TYPE_BOOLEAN, 0, &print_stats, "print progress report during encoding"),
    fn("stats_period", T | A, opt_stats_period, "set the period at which corvel updates stats and -progress output",
       "time"),
    fn("attach", T | A | PF | O, opt_attach, "add an attachment to the output file", "filename"),
    field("dump_attachment", OPT_TYPE_STRING, I | P | A, FO(dump_attachment), "extract an attachment into a file",
          "filename"),
    field("stream_loop", OPT_TYPE_INTEGER, I | A, FO(stream_loop), "set number of times input stream shall be looped",
          "loop count"),
    global("debug_ts", OPT_TYPE_BOOLEAN, A, &debug_ts, "print timestamp debugging info"),
    global("max_error_rate", OPT_TYPE_FLOAT32, A, &max_error_rate,
           "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which corvel "
           "returns an error instead of success.",
           "maximum error rate"),
    field("discard", OPT_TYPE_STRING, I | S | A, FO(discard), "discard"),
    field("disposition", OPT_TYPE_STRING, O | S | A, FO(disposition), "disposition"),
    field("thread_queue_size", OPT_TYPE_INTEGER, O | A, FO(thread_queue_size),
          "set the maximum number of queued packets from the demuxer"),
    field("find_stream_info", OPT_TYPE_BOOLEAN, I | A, FO(find_stream_info),
          "read and decode the streams to fill missing information with heuristics"),
    field("bits_per_raw_sample", OPT_TYPE_INTEGER, O | S | A, FO(bits_per_raw_sample),
          "set the number of bits per raw sample", "number"),
    field("stats_enc_pre", OPT_TYPE_STRING, O | S | A, FO(stats_enc_pre), "write encoding stats before encoding"),
    field("stats_enc_post", OPT_TYPE_STRING, O | S | A, FO(stats_enc_post), "write encoding stats after encoding"),
    field("stats_mux_pre", OPT_TYPE_STRING, O | S | A, FO(stats_mux_pre), "write packets stats before muxing"),
    field("stats_enc_pre_fmt", OPT_TYPE_STRING, O | S | A, FO(stats_enc_pre_fmt),
          "format of the stats written with -stats_enc_pre"),
    field("stats_enc_post_fmt", OPT_TYPE_STRING, O | S | A, FO(stats_enc_post_fmt),
          "format of the stats written with -stats_enc_post"),
    field("stats_mux_pre_fmt", OPT_TYPE_STRING, O | S | A, FO(stats_mux_pre_fmt),
          "format of the stats written with -stats_mux_pre"),
    field("reinit_opts", OPT_TYPE_STRING, O | S | A, FO(reinit_opts),
          "re-initialise the encoder with new options at the given timestamps",
          "pts1|video_size=size:g=12,pts2|video_size=size..."),

    // video options
    fn_alias("vframes", T | A | PF | O | V, opt_video_frames, "frames", "set the number of video frames to output",
             "number"),
    field("r", OPT_TYPE_STRING, I | O | S | V, FO(r),
          "override input framerate/convert to given output framerate (Hz value, fraction or "
          "abbreviation)",
          "rate"),
    field("fpsmax", OPT_TYPE_STRING, O | S | A | V, FO(fpsmax),
          "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
    field("s", OPT_TYPE_STRING, I | O | S | V | SU, FO(s), "set frame size (WxH or abbreviation)", "size"),
    field("aspect", OPT_TYPE_STRING, O | S | V, FO(aspect), "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    field("stereo3d", OPT_TYPE_STRING, O | S | V, FO(stereo3d), "set stereoscopic 3D layout metadata", "layout"),
    field("pix_fmt", OPT_TYPE_STRING, I | O | S | A | V, FO(pix_fmt), "set pixel format", "format"),
    field("display_rotation", OPT_TYPE_FLOAT64, I | S | A | V, FO(display_rotation),
          "set pure counter-clockwise rotation in degrees for stream(s)", "angle"),
    field("display_hflip", OPT_TYPE_BOOLEAN, I | S | A | V, FO(display_hflip),
          "set display horizontal flip for stream(s) (overrides any display rotation if it is "
          "not set)"),
    field("display_vflip", OPT_TYPE_BOOLEAN, I | S | A | V, FO(display_vflip),
          "set display vertical flip for stream(s) (overrides any display rotation if it is not "
          "set)"),
    field("mastering_display", OPT_TYPE_STRING, I | S | A | V, FO(mastering_display),
          "set mastering display colour volume metadata for stream(s)"),
    field("content_light", OPT_TYPE_STRING, I | S | A | V, FO(content_light),
          "set content light level metadata for stream(s)"),
    field("vn", OPT_TYPE_BOOLEAN, I | O | V, FO(vn), "disable video"),
    field("rc_override", OPT_TYPE_STRING, O | S | A | V, FO(rc_override),
          "rate control override for specific intervals", "override"),
    fn_alias("vcodec", T | PF | I | O | V, opt_video_codec, "codec",
             "alias for -c:v (select encoder/decoder for video streams)", "codec"),
    fn("timecode", T | A | PF | O | V, opt_timecode, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    field("pass", OPT_TYPE_INTEGER, O | S | A | V, FO(pass), "select the pass number (1 to 3)", "n"),
    field("passlogfile", OPT_TYPE_STRING, O | S | A | V, FO(passlogfile), "select two pass log file name prefix",
          "prefix"),
    fn("vstats", A | V, opt_vstats, "dump video coding statistics to file"),
    fn("vstats_file", T | A | V, opt_vstats_file, "dump video coding statistics to file", "file"),
    global("vstats_version", OPT_TYPE_INTEGER, A | V, &vstats_version, "Version of the vstats format to use."),
    fn_alias("vf", T | PF | O | V, opt_video_filters, "filter", "alias for -filter:v (apply filters to video streams)",
             "filter_graph"),
    field("intra_matrix", OPT_TYPE_STRING, O | S | A | V, FO(intra_matrix), "specify intra matrix coeffs", "matrix"),
    field("inter_matrix", OPT_TYPE_STRING, O | S | A | V, FO(inter_matrix), "specify inter matrix coeffs", "matrix"),
    field("chroma_intra_matrix", OPT_TYPE_STRING, O | S | A | V, FO(chroma_intra_matrix), "specify intra matrix coeffs",
          "matrix"),
    fn_alias("vtag", T | A | PF | I | O | V, opt_old2new, "tag", "force video tag/fourcc", "fourcc/tag"),
    field("fps_mode", OPT_TYPE_STRING, O | S | A | V, FO(fps_mode),
          "set framerate mode for matching video streams; overrides vsync"),
    field("force_fps", OPT_TYPE_BOOLEAN, O | S | A | V, FO(force_fps),
          "force the selected framerate, disable the best supported framerate selection"),
    fn("streamid", T | A | PF | O | V, opt_streamid, "set the value of an outfile streamid", "streamIndex:value"),
    field("force_key_frames", OPT_TYPE_STRING, O | S | A | V, FO(force_key_frames),
          "force key frames at specified timestamps", "timestamps"),
    fn("b", T | PF | O | V, opt_bitrate, "video bitrate (please use -b:v)", "bitrate"),
    field("hwaccel", OPT_TYPE_STRING, I | S | A | V, FO(hwaccel), "use HW accelerated decoding", "hwaccel name"),
    field("hwaccel_device", OPT_TYPE_STRING, I | S | A | V, FO(hwaccel_device), "select a device for HW acceleration",
          "devicename"),
    field("hwaccel_output_format", OPT_TYPE_STRING, I | S | A | V, FO(hwaccel_output_format),
          "select output format used with HW accelerated decoding", "format"),
    fn("hwaccels", E | A, show_hwaccels, "show available HW acceleration methods"),
    field("autorotate", OPT_TYPE_BOOLEAN, I | S | A | V, FO(autorotate), "automatically insert correct rotate filters"),
    field("autoscale", OPT_TYPE_BOOLEAN, O | S | A | V, FO(autoscale),
          "automatically insert a scale filter at the end of the filter graph"),
    field("apply_cropping", OPT_TYPE_STRING, I | S | A | V, FO(apply_cropping), "select the cropping to apply",
          "source"),
    field("fix_sub_duration_heartbeat", OPT_TYPE_BOOLEAN, O | S | A | V, FO(fix_sub_duration_heartbeat),
          "set this video output stream to be a heartbeat stream for fix_sub_duration, "
          "according to which subtitles should be split at random access points"),

    // audio options
    fn_alias("aframes", T | A | PF | O | AU, opt_audio_frames, "frames", "set the number of audio frames to output",
             "number"),
    fn("aq", T | PF | O | AU, opt_audio_qscale, "set audio quality (codec-specific)", "quality"),
    field("ar", OPT_TYPE_INTEGER, I | O | S | AU, FO(ar), "set audio sampling rate (in Hz)", "rate"),
    field("ac", OPT_TYPE_INTEGER, I | O | S | AU, FO(ac), "set number of audio channels", "channels"),
    field("an", OPT_TYPE_BOOLEAN, I | O | AU, FO(an), "disable audio"),
    fn_alias("acodec", T | PF | I | O | AU, opt_audio_codec, "codec",
             "alias for -c:a (select encoder/decoder for audio streams)", "codec"),
    fn("ab", T | PF | O | AU, opt_bitrate, "alias for -b:a (select bitrate for audio streams)", "bitrate"),
    field("apad", OPT_TYPE_STRING, O | S | A | AU, FO(apad), "audio pad"),
    fn_alias("atag", T | A | PF | O | AU, opt_old2new, "tag", "force audio tag/fourcc", "fourcc/tag"),
    field("sample_fmt", OPT_TYPE_STRING, I | O | S | A | AU, FO(sample_fmt), "set sample format", "format"),
    with_aliases(field("channel_layout", OPT_TYPE_STRING, I | O | S | A | AU, FO(channel_layout), "set channel layout",
                       "layout"),
                 channel_layout_aliases),
    alias_of(
        field("ch_layout", OPT_TYPE_STRING, I | O | S | A | AU, FO(channel_layout), "set channel layout", "layout"),
        "channel_layout"),
    fn_alias("af", T | PF | O | AU, opt_audio_filters, "filter", "alias for -filter:a (apply filters to audio streams)",
             "filter_graph"),
    field("guess_layout_max", OPT_TYPE_INTEGER, I | S | A | AU, FO(guess_layout_max),
          "set the maximum number of channels to try to guess the channel layout"),

    // subtitle options
    field("sn", OPT_TYPE_BOOLEAN, I | O | SU, FO(sn), "disable subtitle"),
    fn_alias("scodec", T | PF | I | O | SU, opt_subtitle_codec, "codec",
             "alias for -c:s (select encoder/decoder for subtitle streams)", "codec"),
    fn_alias("stag", T | A | PF | O | SU, opt_old2new, "tag", "force subtitle tag/fourcc", "fourcc/tag"),
    field("fix_sub_duration", OPT_TYPE_BOOLEAN, I | S | A | SU, FO(fix_sub_duration), "fix subtitles duration"),
    field("canvas_size", OPT_TYPE_STRING, I | S | A | SU, FO(canvas_size), "set canvas size (WxH or abbreviation)",
          "size"),

    // muxer options
    field("muxdelay", OPT_TYPE_FLOAT32, O | A, FO(muxdelay), "set the maximum demux-decode delay", "seconds"),
    field("muxpreload", OPT_TYPE_FLOAT32, O | A, FO(muxpreload), "set the initial demux-decode delay", "seconds"),
    fn("sdp_file", T | A | O, opt_sdp_file, "specify a file in which to print sdp information", "file"),
    field("time_base", OPT_TYPE_STRING, O | S | A, FO(time_base),
          "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, "
          "2.0833e-5)",
          "ratio"),
    field("enc_time_base", OPT_TYPE_STRING, O | S | A, FO(enc_time_base),
          "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). "
          "two special values are defined - 0 = use frame rate (video) or sample rate (audio),"
          "-1 = match source time base",
          "ratio"),
    field("bsf", OPT_TYPE_STRING, I | O | S | A, FO(bsf), "A comma-separated list of bitstream filters",
          "bitstream_filters"),
    fn_alias("apre", T | A | PF | O | AU, opt_preset, "pre", "set the audio options to the indicated preset", "preset"),
    fn_alias("vpre", T | A | PF | O | V, opt_preset, "pre", "set the video options to the indicated preset", "preset"),
    fn_alias("spre", T | A | PF | O | SU, opt_preset, "pre", "set the subtitle options to the indicated preset",
             "preset"),
    fn_alias("fpre", T | A | PF | O, opt_preset, "pre", "set options from indicated preset file", "filename"),
    field("max_muxing_queue_size", OPT_TYPE_INTEGER, O | S | A, FO(max_muxing_queue_size),
          "maximum number of packets that can be buffered while waiting for all streams to "
          "initialize",
          "packets"),
    field("muxing_queue_data_threshold", OPT_TYPE_INTEGER, O | S | A, FO(muxing_queue_data_threshold),
          "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),

    // data stream options
    fn_alias("dcodec", T | A | PF | I | O | DA, opt_data_codec, "codec",
             "alias for -c:d (select encoder/decoder for data streams)", "codec"),
    field("dn", OPT_TYPE_BOOLEAN, I | O | DA, FO(dn), "disable data"),

    // hardware devices
    fn("init_hw_device", T | A, opt_init_hw_device, "initialise hardware device", "args"),
    fn("filter_hw_device", T | A, opt_filter_hw_device, "set hardware device used when filtering", "device"),

    CmdOption{},
};

#undef FO

// The array has 194 elements including the empty end record, so subtracting 1 leaves 193 real
// options. The cast gives the int that corvel_option_count() returns, because sizeof yields an
// unsigned type.
constexpr int option_count = static_cast<int>(sizeof(options) / sizeof(options[0])) - 1;
// A row lost or doubled by accident, for example in a merge, stops the build here. Adding or
// removing an option on purpose means changing this number and the message with it.
static_assert(option_count == 193, "the option table holds 193 records");

}  // namespace

// Returns a pointer to the first record. The array has static storage, so the pointer stays valid
// for the whole run and callers have nothing to free. They can walk it up to the empty record or
// use corvel_option_count() as the limit.
const CmdOption* corvel_option_table() {
    // A local static is initialised when control first reaches it, and the language makes other
    // threads wait until that is done. The check thus runs before the first caller gets the table
    // and is not repeated on later calls. Were the check to leave by an exception, the static
    // would stay uninitialised and the next call would try again.
    static const bool checked = [] {
        // Gets the finished array, after the builders have set targets and alias links, so it sees
        // the records in the form callers will read.
        check_option_table(options);
        // The value has no meaning; the lambda must return something so that the static has an
        // initialiser to run.
        return true;
    }();
    (void)checked;
    return options;
}

// Valid indexes run from 0 to 192, and index 193 is the empty end record. This call does not
// trigger the table check, which belongs to corvel_option_table().
int corvel_option_count() { return option_count; }
