// Structured text formatter: prints nested, typed records (sections holding
// key/value pairs and subsections) in one of nine textual formats.
//
// A caller describes its section kinds in a table, opens a context with a
// formatter of the registry (text_formatter_by_name) and a sink
// (avtextwriters.h), then calls text_section_header, the value printers and
// text_section_footer in document order. The graph printing (graph/) is the
// caller in this program. A context belongs to one thread at a time.
#pragma once

extern "C" {
#include <libavutil/hash.h>
#include <libavutil/log.h>
#include <libavutil/rational.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "cvtools/textformat/avtextwriters.h"

// ---- Section kinds ------------------------------------------------------

enum : int {
    SECTION_WRAPPER = 1,          // only contains other sections
    SECTION_ARRAY = 2,            // an array of like elements
    SECTION_VARIABLE_FIELDS = 4,  // keys are not fixed; needs item_name
    SECTION_HAS_TYPE = 8,         // type_of names the element's type
    SECTION_NUMBER_BY_TYPE = 16,  // array items numbered per section kind
    SECTION_SHAPE = 32,           // a node in diagrams
    SECTION_HAS_LINKS = 64,       // its values describe a link in diagrams
    SECTION_TEXT_BLOCK = 128,     // wrapped in a text block in diagrams
    SECTION_SUBGRAPH = 256,       // a subgraph in diagrams
};

inline constexpr int TEXT_MAX_SECTIONS = 100;  // section kinds per context
inline constexpr int TEXT_MAX_LEVELS = 12;     // nesting depth
inline constexpr int TEXT_MAX_CHILDREN = 11;

// Optional data given with a section header.
struct TextSectionData {
    const char* id;
    const char* type;
    int flags;  // diagrams: bit 0 plain text label, bit 1 rounded shape
};

struct TextSection {
    int id = 0;  // its index in the table
    const char* name = nullptr;
    int flags = 0;
    int children[TEXT_MAX_CHILDREN + 1] = {-1};  // ended by -1; documentation only
    const char* item_name = nullptr;             // element name of variable fields; key prefix name
    const char* alt_name = nullptr;              // names the section in validation errors
    const char* (*type_of)(const TextSectionData* data) = nullptr;
    const char* key_for_id = nullptr;
    const char* key_for_source = nullptr;
    const char* key_for_target = nullptr;
    const char* key_for_link_kind = nullptr;
};

// ---- Formatters -----------------------------------------------------------

struct TextContext;

enum : int {
    FMT_OPTIONAL_FIELDS = 1,  // prints optional values in automatic mode
    FMT_RESERVED_2 = 2,       // declared by some formatters; no effect
    FMT_DIAGRAM = 4,          // diagram output
};

struct TextFormatter {
    const AVClass* priv_class;  // option class of the private state, or null
    size_t priv_size;           // bytes of private state, zeroed then given the option defaults
    const char* name;
    int (*init)(TextContext* tctx);
    int (*uninit)(TextContext* tctx);
    void (*print_section_header)(TextContext* tctx, const TextSectionData* data);
    void (*print_section_footer)(TextContext* tctx);
    void (*print_integer)(TextContext* tctx, const char* key, int64_t value);
    void (*print_string)(TextContext* tctx, const char* key, const char* value);
    int flags;
};

// Working state a formatter keeps beside its option block (init creates it,
// the context destroys it after uninit).
struct TextFormatterState {
    virtual ~TextFormatterState() = default;
};

// The registry, in the order names are matched.
std::span<const TextFormatter* const> text_formatters();
// The first registered formatter whose name is a prefix of text followed by
// '=' or the end of text; null otherwise.
const TextFormatter* text_formatter_by_name(const char* text);

// ---- Context --------------------------------------------------------------

enum : int { STRING_VALIDATION_FAIL = 0, STRING_VALIDATION_REPLACE = 1, STRING_VALIDATION_IGNORE = 2 };

// Print flags of strings (and integers: optional only).
enum : int { TEXT_PRINT_OPTIONAL = 1, TEXT_PRINT_VALIDATE = 2 };

// Value formats of the unit printers: integer formats below 256.
enum TextValueFormat : int {
    TEXT_VALUE_FMT_INT = 0,
    TEXT_VALUE_FMT_BYTES = 1,
    AV_TEXTFORMAT_VALUE_FMT_DOUBLE = 256,
    TEXT_VALUE_FMT_SECONDS = 257,
    TEXT_VALUE_FMT_DECIBEL = 258,
};

struct HashDeleter {
    void operator()(AVHashContext* h) const noexcept { av_hash_freep(&h); }
};
using HashPtr = std::unique_ptr<AVHashContext, HashDeleter>;
struct FormatterPrivDeleter {
    void operator()(void* p) const noexcept;  // frees the options, then the block
};

// Returns nonzero when the key is to be printed.
using TextKeyFilter = int (*)(TextContext* tctx, const char* key);

// Logs under the class "AVTextContext". Owned by the thread that opened it.
struct TextContext {
    const AVClass* av_class;
    const TextFormatter* formatter;
    std::unique_ptr<void, FormatterPrivDeleter> priv;  // the formatter's option block
    std::unique_ptr<TextFormatterState> state;         // the formatter's working state, or null
    TextWriterContext* writer;                         // not owned

    std::span<const TextSection> sections;
    int level = -1;  // -1 outside every section
    unsigned items_at_level[TEXT_MAX_LEVELS] = {};
    unsigned kinds_at_level[TEXT_MAX_LEVELS][TEXT_MAX_SECTIONS] = {};
    const TextSection* section[TEXT_MAX_LEVELS] = {};
    std::string level_prefix[TEXT_MAX_LEVELS];

    TextKeyFilter key_filter = nullptr;
    int optional_mode = -1;  // 1 always, 0 never print anything, -1 automatic
    int print_units = 0;
    int scale_prefix = 0;
    int binary_byte_prefix = 0;
    int time_as_hms = 0;
    int dump_style = 0;  // 0 hexadecimal, 1 base64
    HashPtr hash;

    // Context options.
    int string_validation = STRING_VALIDATION_REPLACE;
    char* string_validation_replacement = nullptr;  // freed with the options
    unsigned utf8_decode_flags = 0;
};

int text_context_close(TextContext** ptctx);
struct TextContextCloser {
    void operator()(TextContext* t) const noexcept { (void)text_context_close(&t); }
};
using TextContextPtr = std::unique_ptr<TextContext, TextContextCloser>;

// Opens a context on formatter and writer (the writer stays the caller's).
// options: "key=value" pairs separated by ':' for the context and the
// formatter, or null. hash_name: a library hash algorithm, or null. Returns
// 0, or AVERROR(ENOMEM), AVERROR(EINVAL) (too many sections, unknown hash,
// bad options), the option parser's or the formatter's error; on error
// nothing is left allocated and *ptctx is null.
[[nodiscard]] int text_context_open(TextContext** ptctx, const TextFormatter* formatter, TextWriterContext* writer,
                                    const char* options, const TextSection* sections, int nb_sections,
                                    TextKeyFilter key_filter, int optional_mode, int print_units, int scale_prefix,
                                    int binary_byte_prefix, int time_as_hms, int dump_style, const char* hash_name);
// Calls the formatter's uninit and frees the context (not the writer);
// accepts a null *ptctx and sets it null. The uninit result, or
// AVERROR(EINVAL) without a context.
int text_context_close(TextContext** ptctx);

// Opens section section_id (a table index) with optional data.
void text_section_header(TextContext* tctx, const TextSectionData* data, int section_id);
void text_section_footer(TextContext* tctx);

// The printers return 0, or with TEXT_PRINT_VALIDATE the validation error.
int text_print_integer(TextContext* tctx, const char* key, int64_t value, int flags);
int text_print_string(TextContext* tctx, const char* key, const char* value, int flags);
void text_print_unit_int(TextContext* tctx, const char* key, int64_t value, const char* unit);
void text_print_unit_double(TextContext* tctx, const char* key, double value, TextValueFormat format, const char* unit);
void text_print_rational(TextContext* tctx, const char* key, AVRational q, char sep);
void text_print_time(TextContext* tctx, const char* key, int64_t ts, const AVRational* time_base, int is_duration);
void text_print_ts(TextContext* tctx, const char* key, int64_t ts, int is_duration);
void text_print_data(TextContext* tctx, const char* key, const uint8_t* data, int size);
void text_print_data_hash(TextContext* tctx, const char* key, const uint8_t* data, int size);

// Validates text as UTF-8 under the context's string_validation mode into
// out. 0, or AVERROR_INVALIDDATA in "fail" mode (logged).
[[nodiscard]] int text_validate_string(TextContext* tctx, std::string* out, const char* src);

// ---- Helpers for formatters ----------------------------------------------

void writer_w8(TextContext* tctx, int b);
void writer_put_str(TextContext* tctx, const char* str);
void writer_printf(TextContext* tctx, const char* fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

template <typename T>
T* formatter_priv(TextContext* tctx) {
    return static_cast<T*>(tctx->priv.get());
}
// The kind of the parent section, or null at level 0.
inline const TextSection* parent_section(const TextContext* tctx) {
    return tctx->level > 0 ? tctx->section[tctx->level - 1] : nullptr;
}
