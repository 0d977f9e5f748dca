// Option framework of the media tool.
//
// The command line is driven by one static table of CmdOption records (the
// table itself is in corvel_opt). Parsing has two phases: split_command_line
// cuts argv into a global group and one group per output file, input file
// (-i) and loopback decoder (-dec), handing options that no table record
// knows to the media libraries' option classes (they land in the group's
// codec/format/scaler/resampler dictionaries); apply_group then stores every
// parsed option of one group into its option context (a FileOptions record
// for file groups, GlobalOptions for the global group).
//
// Stream specifiers ("a:1", "p:3:v", "m:language:eng", ...) limit a value to
// some streams; values keyed by specifier are kept in SpecValueLists and read
// back with the spec_value_for_* lookups.
//
// Every function returning int returns 0 (or a positive count) on success and
// a negative AVERROR code on failure; each failure is logged once.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstddef>
#include <cstdint>

#include "cvtools/compat/av_owners.h"

namespace cv {
struct Scheduler;
}

// ---------------------------------------------------------------------------
// Option records

enum CmdOptionType {
    OPT_TYPE_FUNC = 0,       // handler called with the raw text
    OPT_TYPE_BOOLEAN = 1,    // int; 1 without argument, 0 with the "no" prefix
    OPT_TYPE_STRING = 2,     // owned string, previous value freed
    OPT_TYPE_INTEGER = 3,    // int, integral, within int range
    OPT_TYPE_INTEGER64 = 4,  // int64, integral
    OPT_TYPE_FLOAT32 = 5,    // float
    OPT_TYPE_FLOAT64 = 6,    // double
    OPT_TYPE_DURATION = 7,   // int64 microseconds (av_parse_time, duration mode)
};

enum : int {
    OPTF_TAKES_ARG = 1 << 0,  // handler consumes the next argument
    OPTF_EXIT = 1 << 1,       // informational: storing returns AVERROR_EXIT
    OPTF_ADVANCED = 1 << 2,   // long help only
    OPTF_VIDEO = 1 << 3,
    OPTF_AUDIO = 1 << 4,
    OPTF_SUBTITLE = 1 << 5,
    OPTF_DATA = 1 << 6,
    OPTF_PER_FILE = 1 << 7,     // belongs to the next file's group
    OPTF_IN_RECORD = 1 << 8,    // target is an offset into the option context
    OPTF_BY_SPEC = 1 << 9,      // value appended to a SpecValueList
    OPTF_PER_STREAM = 1 << 10,  // with OPTF_BY_SPEC: key suffix is a stream specifier
    OPTF_INPUT = 1 << 11,
    OPTF_OUTPUT = 1 << 12,
    OPTF_HAS_ALIASES = 1 << 13,  // u1.names lists alternative names
    OPTF_IS_ALIAS = 1 << 14,     // u1.name names the canonical option
    OPTF_DECODER = 1 << 15,
};

// Signature of every option handler: (option context, key as typed, value).
using OptionHandler = int (*)(void* optctx, const char* opt, const char* arg);

struct CmdOption {
    const char* name;  // without the leading dash; null terminates the table
    CmdOptionType type;
    int flags;
    union {
        void* dst_ptr;           // address of a global setting
        OptionHandler func_arg;  // OPT_TYPE_FUNC
        size_t off;              // OPTF_IN_RECORD: byte offset in the context
    } u;
    const char* help;
    const char* argname;  // may be null
    union {
        const char* const* names;  // OPTF_HAS_ALIASES: null-terminated list
        const char* name;          // OPTF_IS_ALIAS: canonical option
    } u1;
};

// Aborts (with the "Assertion ... failed" log line) when the table breaks one
// of its invariants: a per-file option names at least one group kind; a
// handler is neither in-record nor keyed by specifier; only handlers take
// OPTF_TAKES_ARG.
void check_option_table(const CmdOption* options);

// First record whose name is the key (one leading '/' skipped) up to ':' or
// its end; the terminating record (name null) when there is none.
const CmdOption* lookup_option(const CmdOption* options, const char* key);

// Whether the option consumes a value on the command line.
bool option_needs_value(const CmdOption* po);

// ---------------------------------------------------------------------------
// Split command line

struct ArgGroupKind {
    const char* name;  // "output url", "input url", "loopback decoder"
    const char* sep;   // separator option without dash, or null
    int flags;         // required flags (OPTF_OUTPUT, OPTF_INPUT, OPTF_DECODER)
};

// Index of each kind in corvel's group list (see corvel_group_kinds).
enum { GROUP_OUTFILE = 0, GROUP_INFILE = 1, GROUP_DECODER = 2 };

struct ParsedOption {
    const CmdOption* opt;
    const char* key;  // as typed, without the dash (suffix and '/' kept)
    const char* val;  // points into argv or at a literal "0"/"1"; may be null for OPTF_EXIT
};

struct ArgGroup {
    const ArgGroupKind* kind;
    const char* arg;  // file name or separator argument; "" for the global group
    ParsedOption* opts;
    int nb_opts;
    AVDictionary* codec_opts;
    AVDictionary* format_opts;
    AVDictionary* sws_dict;
    AVDictionary* swr_opts;
};

struct ArgGroupList {
    const ArgGroupKind* kind;
    ArgGroup* groups;
    int nb_groups;
};

struct CmdLineSplit {
    ArgGroup global_opts;
    ArgGroupList* groups;  // one list per kind, in the kinds' order
    int nb_groups;
    ArgGroup cur_group;  // being collected
};

// The kind of the global group.
extern const ArgGroupKind global_group_kind;

// Library options collected while splitting; moved into each group when the
// group is closed. Freed by release_split / release_library_option_dicts.
extern AVDictionary* codec_opts;
extern AVDictionary* format_opts;
extern AVDictionary* sws_dict;
extern AVDictionary* swr_opts;
void release_library_option_dicts();

// Splits argv. Errors: AVERROR(EINVAL) for a missing argument,
// AVERROR_OPTION_NOT_FOUND for an unknown option, AVERROR(ENOMEM), or the
// error of a library option that was refused.
[[nodiscard]] int split_command_line(CmdLineSplit* split, int argc, char** argv, const CmdOption* options,
                                     const ArgGroupKind* kinds, int nb_kinds);

// Frees everything split_command_line allocated, then the four global
// library dictionaries. Accepts a cleared or partly filled record.
void release_split(CmdLineSplit* split);

// Owner of a split command line: releases it when it goes out of scope.
using SplitOwner = cv::Scoped<CmdLineSplit, release_split>;

// Stores every option of the group into optctx, in order; stops at the first
// error. An option lacking all of the kind's required flags is
// AVERROR(EINVAL) with the "cannot be applied" message.
[[nodiscard]] int apply_group(void* optctx, const ArgGroup* group, const CmdOption* options);

// Stores one value (handler call, number parsing, list append, "/" file
// value). Returns AVERROR_EXIT after an OPTF_EXIT option.
[[nodiscard]] int store_option_value(void* optctx, const CmdOption* po, const char* opt, const char* arg,
                                     const CmdOption* options);

// Looks up and stores one option (used by forwarding handlers and presets).
// Returns 1 when the option consumed the value, 0 when not, negative on error.
[[nodiscard]] int parse_single_option(void* optctx, const char* opt, const char* arg, const CmdOption* options);

// Offers an unknown option to the codec, format, scaler and resampler option
// classes and records it in the matching global dictionaries. Returns 0 when
// one took it, AVERROR_OPTION_NOT_FOUND when none did, AVERROR(EINVAL) for
// the refused scaler dimension/format keys.
[[nodiscard]] int route_library_option(const char* opt, const char* arg);

// Index in argv of the option called name (reached directly or through the
// "no" prefix), 0 when absent. Skips option arguments as the splitter would.
int find_option_position(int argc, char** argv, const CmdOption* options, const char* name);

// Writes argv[0..argc) to f as the report's "Command line:" block, quoting
// every argument that contains characters outside the safe set.
void write_quoted_command_line(FILE* f, int argc, char** argv);

// Parses text with av_strtod and checks it against [min, max]; with
// OPT_TYPE_INTEGER / OPT_TYPE_INTEGER64 it must also be integral. context
// names the option in the messages. AVERROR(EINVAL) on any failure.
[[nodiscard]] int parse_number_arg(const char* context, const char* numstr, CmdOptionType type, double min, double max,
                                   double* dst);

// ---------------------------------------------------------------------------
// Stream specifiers

enum StreamListType {
    STREAM_LIST_ALL = 0,
    STREAM_LIST_STREAM_ID = 1,
    STREAM_LIST_PROGRAM = 2,
    STREAM_LIST_GROUP_ID = 3,
    STREAM_LIST_GROUP_IDX = 4,
};

struct StreamSpec {
    int idx;  // position among the streams satisfying the other conditions; -1 any
    StreamListType stream_list;
    int64_t list_id;
    int media_type;  // enum AVMediaType, -1 (AVMEDIA_TYPE_UNKNOWN) any
    uint8_t no_apic;
    uint8_t usable_only;
    int disposition;
    char* meta_key;
    char* meta_val;
    char* remainder;
};

// Parses a specifier. With allow_remainder an unparsed rest is kept in
// spec->remainder (one leading ':' skipped); without it a rest is an error.
// AVERROR(EINVAL) on a syntax error, AVERROR(ENOMEM); the specifier is cleared
// on failure. logctx is the log context of the messages.
[[nodiscard]] int stream_spec_parse(StreamSpec* spec, const char* text, int allow_remainder, void* logctx);
// 1 when the stream matches, 0 when not.
[[nodiscard]] int stream_spec_match(const StreamSpec* spec, const AVFormatContext* s, const AVStream* st, void* logctx);
void stream_spec_release(StreamSpec* spec);
// Parse (no remainder), match, release: 1 match, 0 no match, negative on a
// parse error.
[[nodiscard]] int stream_spec_check(const AVFormatContext* s, const AVStream* st, const char* text);

// Stream groups do not exist in the linked libraries (CV_HAVE_STREAM_GROUPS
// is 0): no container has any, so a group never matches. The type stays
// opaque so callers can be written against the interface.
struct CvStreamGroup;
bool stream_group_spec_match(const StreamSpec* spec, const AVFormatContext* s, const CvStreamGroup* stg, void* logctx);

// ---------------------------------------------------------------------------
// Values keyed by specifier

struct SpecValue {
    char* specifier;         // text after the first ':' of the key, "" when none
    StreamSpec stream_spec;  // parsed only for OPTF_PER_STREAM options
    union {
        char* str;
        int i;
        int64_t i64;
        float f;
        double dbl;
    } u;
};

struct SpecValueList {
    SpecValue* opt;
    int nb_opt;
    const CmdOption* opt_canon;  // canonical option that stored into the list
    CmdOptionType type;          // booleans as INTEGER, durations as INTEGER64
};

// Frees every element (specifier, parsed specifier, string value) and clears.
void spec_value_list_release(SpecValueList* sl);

// The last value whose specifier matches st (warning when several matched);
// dst is left untouched when none matches. Type mismatch is a programming
// error (assertion).
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           const char** dst);
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           int* dst);
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           int64_t* dst);
void spec_value_for_stream(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const AVStream* st,
                           double* dst);
void spec_value_for_group(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const CvStreamGroup* stg,
                          const char** dst);
void spec_value_for_group(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const CvStreamGroup* stg,
                          int* dst);
void spec_value_for_group(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const CvStreamGroup* stg,
                          int64_t* dst);
void spec_value_for_group(void* logctx, const SpecValueList* sl, const AVFormatContext* s, const CvStreamGroup* stg,
                          double* dst);
// String value of the first element whose specifier is exactly that letter
// (the "a" of -c:a); null when none.
const char* spec_value_for_type(const SpecValueList* sl, char letter);

// ---------------------------------------------------------------------------
// Library option helpers

// Codec options of opts that apply to stream st of s (encoding options for an
// output container, decoding ones otherwise) go into a new dictionary *dst.
// Each key taken is also recorded in *used (when given). A malformed stream
// specifier in a key is returned as its error.
[[nodiscard]] int codec_options_for_stream(const AVDictionary* opts, enum AVCodecID codec_id, const AVFormatContext* s,
                                           const AVStream* st, const AVCodec* codec, AVDictionary** dst,
                                           AVDictionary** used);
// One dictionary per stream of s (*dst null for a container without
// streams); free with free_probe_options(*dst, s->nb_streams).
[[nodiscard]] int probe_options_per_stream(const AVFormatContext* s, const AVDictionary* codec_opts,
                                           AVDictionary*** dst);
void free_probe_options(AVDictionary** dicts, unsigned nb);
// Deletes every key of b from *a (case-sensitive).
void drop_dictionary_keys(AVDictionary** a, const AVDictionary* b);
// AVERROR_OPTION_NOT_FOUND with "Option %s not found." for the first key left.
[[nodiscard]] int reject_leftover_options(const AVDictionary* m);
// Checks the codec options nobody used: AVERROR(EINVAL) for an option of the
// wrong direction, a warning for any other unused codec option.
[[nodiscard]] int warn_unused_codec_options(const AVDictionary* opts, const AVDictionary* used, void* logctx,
                                            int decode);

// ---------------------------------------------------------------------------
// Utilities

// Enlarges *array (elements of elem_size) from *nb to new_nb, zeroing the new
// elements. AVERROR(ERANGE) "Array too big." / AVERROR(ENOMEM).
[[nodiscard]] int array_grow(void* array, size_t elem_size, int* nb, int new_nb);
// Allocates one zeroed element of elem_size, appends its pointer to the array
// of pointers *array; the new element, or null on failure.
void* array_append_new(void* array, size_t elem_size, int* nb);

template <typename T>
[[nodiscard]] inline int array_grow(T** array, int* nb, int new_nb) {
    return array_grow(static_cast<void*>(array), sizeof(T), nb, new_nb);
}
template <typename T>
inline T* array_append_new(T*** array, int* nb) {
    return static_cast<T*>(array_append_new(static_cast<void*>(array), sizeof(T), nb));
}

// Whole content of the file (through libavformat's I/O); null on failure
// (logged "Error opening file %s.").
cv::AvMallocPtr<char> read_whole_file(const char* path);

// Rotation in degrees, normalised to [0, 360); 0 without a matrix.
double display_rotation_degrees(const int32_t* display_matrix);

// ---------------------------------------------------------------------------
// Option context of the global group.

struct GlobalOptions {
    cv::Scheduler* sch;
    char** filtergraphs;  // -filter_complex / -lavfi descriptions (owned)
    int nb_filtergraphs;
};
void global_options_release(GlobalOptions* go);
