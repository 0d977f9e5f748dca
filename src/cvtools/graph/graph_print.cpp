// The graph print context: the section table, set-up of a printing or
// recording context, the print wrappers, and the record format with its
// replay.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/error.h>
}

#include "cvtools/corvel_opt.h"
#include "cvtools/graph/graph_print.h"
#include "cvtools/graph/graph_print_internal.h"

// clang-format off
const TextSection graph_sections[GRAPH_SECTION_COUNT] = {
    {.id = SECTION_ID_ROOT, .name = "root", .flags = SECTION_WRAPPER,
     .children = {SECTION_ID_FILTERGRAPHS, SECTION_ID_INPUTFILES, SECTION_ID_OUTPUTFILES, SECTION_ID_DECODERS,
                  SECTION_ID_ENCODERS, SECTION_ID_STREAMLINKS, -1}},
    {.id = SECTION_ID_FILTERGRAPHS, .name = "graphs", .flags = SECTION_ARRAY, .children = {SECTION_ID_FILTERGRAPH, -1}},
    {.id = SECTION_ID_FILTERGRAPH, .name = "graph", .flags = SECTION_VARIABLE_FIELDS,
     .children = {SECTION_ID_GRAPH_INPUTS, SECTION_ID_GRAPH_OUTPUTS, SECTION_ID_FILTERS, -1},
     .item_name = "graph_info"},
    {.id = SECTION_ID_GRAPH_INPUTS, .name = "graph_inputs", .flags = SECTION_ARRAY,
     .children = {SECTION_ID_GRAPH_INPUT, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_GRAPH_INPUT, .name = "graph_input", .flags = 0, .key_for_id = "filter_id"},
    {.id = SECTION_ID_GRAPH_OUTPUTS, .name = "graph_outputs", .flags = SECTION_ARRAY,
     .children = {SECTION_ID_GRAPH_OUTPUT, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_GRAPH_OUTPUT, .name = "graph_output", .flags = 0, .key_for_id = "filter_id"},
    {.id = SECTION_ID_FILTERS, .name = "filters", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_FILTER, -1}, .key_for_id = "graph_id"},
    {.id = SECTION_ID_FILTER, .name = "filter", .flags = SECTION_SHAPE | SECTION_TEXT_BLOCK,
     .children = {SECTION_ID_FILTER_INPUTS, SECTION_ID_FILTER_OUTPUTS, -1}, .key_for_id = "filter_id"},
    {.id = SECTION_ID_FILTER_INPUTS, .name = "filter_inputs", .flags = SECTION_ARRAY,
     .children = {SECTION_ID_FILTER_INPUT, -1}},
    {.id = SECTION_ID_FILTER_INPUT, .name = "filter_input", .flags = SECTION_HAS_LINKS,
     .children = {SECTION_ID_HWFRAMESCONTEXT, -1}, .key_for_id = "filter_id", .key_for_source = "source_filter_id",
     .key_for_target = "filter_id"},
    {.id = SECTION_ID_FILTER_OUTPUTS, .name = "filter_outputs", .flags = SECTION_ARRAY,
     .children = {SECTION_ID_FILTER_OUTPUT, -1}},
    {.id = SECTION_ID_FILTER_OUTPUT, .name = "filter_output", .flags = SECTION_HAS_LINKS,
     .children = {SECTION_ID_HWFRAMESCONTEXT, -1}, .key_for_id = "filter_id", .key_for_source = "filter_id",
     .key_for_target = "dest_filter_id"},
    {.id = SECTION_ID_HWFRAMESCONTEXT, .name = "hw_frames_context", .flags = 0},
    {.id = SECTION_ID_INPUTFILES, .name = "inputfiles", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_INPUTFILE, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_INPUTFILE, .name = "inputfile", .flags = SECTION_SUBGRAPH,
     .children = {SECTION_ID_INPUTSTREAMS, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_INPUTSTREAMS, .name = "inputstreams", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_INPUTSTREAM, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_INPUTSTREAM, .name = "inputstream", .flags = SECTION_SHAPE | SECTION_TEXT_BLOCK,
     .key_for_id = "id"},
    {.id = SECTION_ID_OUTPUTFILES, .name = "outputfiles", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_OUTPUTFILE, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_OUTPUTFILE, .name = "outputfile", .flags = SECTION_SUBGRAPH,
     .children = {SECTION_ID_OUTPUTSTREAMS, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_OUTPUTSTREAMS, .name = "outputstreams", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_OUTPUTSTREAM, -1}, .key_for_id = "id"},
    {.id = SECTION_ID_OUTPUTSTREAM, .name = "outputstream", .flags = SECTION_SHAPE | SECTION_TEXT_BLOCK,
     .key_for_id = "id"},
    {.id = SECTION_ID_STREAMLINKS, .name = "streamlinks", .flags = SECTION_ARRAY,
     .children = {SECTION_ID_STREAMLINK, -1}},
    {.id = SECTION_ID_STREAMLINK, .name = "streamlink", .flags = SECTION_HAS_LINKS,
     .key_for_source = "source_stream_id", .key_for_target = "dest_stream_id"},
    {.id = SECTION_ID_DECODERS, .name = "decoders", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_DECODER, -1}},
    {.id = SECTION_ID_DECODER, .name = "decoder", .flags = SECTION_SHAPE | SECTION_TEXT_BLOCK | SECTION_HAS_LINKS,
     .key_for_id = "id", .key_for_source = "source_id", .key_for_target = "id"},
    {.id = SECTION_ID_ENCODERS, .name = "encoders", .flags = SECTION_ARRAY | SECTION_SUBGRAPH,
     .children = {SECTION_ID_ENCODER, -1}},
    {.id = SECTION_ID_ENCODER, .name = "encoder", .flags = SECTION_SHAPE | SECTION_TEXT_BLOCK | SECTION_HAS_LINKS,
     .key_for_id = "id", .key_for_source = "id", .key_for_target = "dest_id"},
};
// clang-format on

namespace {

// Numbers the contexts so that ids of different graphs and files never meet
// by accident.
std::atomic<int> prefix_counter{0};  // atomic

// Recording and printing both ask here, so a record is made and replayed under the same format
// name; an unset option counts as "json".
const char* format_option() { return print_graphs_format ? print_graphs_format : "json"; }

// ---- Record entries --------------------------------------------------------

enum RecordTag : uint8_t { REC_HEADER = 0, REC_FOOTER = 1, REC_STRING = 2, REC_INT = 3, REC_UNIT_INT = 4 };

// Appends the raw bytes of v in host order with no padding or type mark. RecordReader must
// therefore ask for the same types in the same order, and the template argument is spelled out at
// each call to fix the stored width.
template <typename T>
void put(std::string* r, T v) {
    r->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// Stores a string as a 32-bit length and its bytes, the final zero included: "id" becomes 3, 'i',
// 'd', 0. Null is stored as length 0 and an empty string as length 1, so the two stay distinct
// after a replay.
void put_str(std::string* r, const char* s) {
    if (!s) {
        put<int32_t>(r, 0);
        return;
    }
    // Counting the terminator puts it in the record, which lets get_str hand out a pointer into
    // the record instead of a copy.
    const size_t n = std::strlen(s) + 1;
    put<int32_t>(r, static_cast<int32_t>(n));
    r->append(s, n);
}

// Reads the record entries back, stopping at the first malformed one.
class RecordReader {
  public:
    // Only pointers into r are kept, so r must outlive the reader and every string taken from it,
    // and must not change meanwhile.
    explicit RecordReader(const std::string& r) : p_(r.data()), end_(r.data() + r.size()) {}
    // After a malformed entry the position can stay short of the end, so done() alone does not end
    // a loop; the caller has to test ok() as well.
    bool done() const { return p_ == end_; }
    bool ok() const { return ok_; }

    // Errors stick: once ok_ is false each further read returns zero and moves nothing. A caller
    // can read all the fields of an entry and test ok() once at the end.
    template <typename T>
    T get() {
        T v{};
        if (!ok_ || static_cast<size_t>(end_ - p_) < sizeof(T)) {
            ok_ = false;
            return v;
        }
        // Entries are packed, so a 32-bit field that follows a one-byte tag may be misaligned;
        // memcpy reads it without needing alignment.
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }
    // A string entry: null for none; sets the error for one that does not fit
    // or lacks its final zero byte.
    const char* get_str() {
        const int32_t n = get<int32_t>();
        if (!ok_ || n == 0)
            return nullptr;
        // The order of the tests matters: a negative length is refused first, then one that runs
        // past the end, and only then is the last byte looked at. Length 0 has already returned,
        // so n - 1 is a valid index.
        if (n < 0 || end_ - p_ < n || p_[n - 1] != '\0') {
            ok_ = false;
            return nullptr;
        }
        const char* s = p_;
        p_ += n;
        return s;
    }

  private:
    const char* p_;
    const char* end_;
    bool ok_ = true;
};

}  // namespace

// Replaces each byte that is not an ASCII letter or digit by '_', so "a:b 1" becomes "a_b_1" and a
// two-byte UTF-8 character becomes two underscores. Null gives an empty string.
std::string gp_sanitized(const char* text) {
    std::string out;
    for (const char* c = text ? text : ""; *c; c++) {
        // isalnum is undefined for negative values, which a plain char can hold; the test for u <
        // 128 also keeps the locale from admitting other letters.
        const unsigned char u = static_cast<unsigned char>(*c);
        out += (u < 128 && std::isalnum(u)) ? *c : '_';
    }
    return out;
}

// With id_prefix_num 3, "Inputs" becomes "G3_Inputs".
std::string gp_prefixed_id(const GraphPrintState* gps, const char* text) {
    return "G" + std::to_string(gps->id_prefix_num) + "_" + gp_sanitized(text);
}

// Builds a state in one of two modes: recording sets record and leaves tctx null, printing opens a
// writer and a text context over buf. The gp_ wrappers choose their path by record. The state
// keeps using buf, so buf must outlive it. On failure *out stays null, since it is filled only at
// the end.
int graph_print_init(std::string* buf, std::unique_ptr<GraphPrintState>* out, int recording) {
    out->reset();
    buf->clear();
    const char* fmt = format_option();
    const TextFormatter* formatter = text_formatter_by_name(fmt);
    // The format is checked when recording too, although no text is produced then, because the
    // formatter's flags shape the state below.
    if (!formatter) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter graph output format with name '%s'\n", fmt);
        return AVERROR(EINVAL);
    }
    auto gps = std::make_unique<GraphPrintState>();
    if (recording) {
        gps->record = buf;
    } else {
        TextWriterContext* w = nullptr;
        int ret = text_writer_open_buffer(&w, buf);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "avtextwriter_create_buffer failed. Error code %d\n", ret);
            return AVERROR(EINVAL);
        }
        // The state owns the writer from here on, so a failure of text_context_open can simply
        // return.
        gps->writer.reset(w);
        // Whatever follows the first '=' goes to the formatter as its options: "json=a=1" passes
        // "a=1". Without '=' null is passed.
        const char* eq = std::strchr(fmt, '=');
        TextContext* t = nullptr;
        ret = text_context_open(&t, formatter, w, eq ? eq + 1 : nullptr, graph_sections, GRAPH_SECTION_COUNT, nullptr,
                                -1, 0, 0, 0, 0, 0, nullptr);
        if (ret < 0)
            return ret;
        gps->tctx.reset(t);
    }
    // Several filter threads may create states at once; the atomic increment gives each its own
    // number.
    gps->id_prefix_num = prefix_counter.fetch_add(1);
    // These settings apply in both modes: callers hand opt_flags to the print wrappers, and a
    // record stores the flags with each entry, so they must already be right while recording.
    if (formatter->flags & FMT_DIAGRAM) {
        gps->is_diagram = 1;
        gps->opt_flags = TEXT_PRINT_OPTIONAL;
        gps->compact_text = 1;
        gps->skip_buffer_filters = 1;
        if (gps->tctx)
            gps->tctx->print_units = 1;
    }
    // Comparing seven characters accepts both "mermaid" and "mermaidhtml". Only a printing state
    // needs the styling; a record carries none of it.
    if (gps->tctx && (!std::strncmp(formatter->name, "mermaid", 7))) {
        gps->diagram.diagram_type = DIAGRAM_FLOWCHART;
        gps->diagram.diagram_css = get_resource(RESOURCE_GRAPH_CSS);
        if (!std::strcmp(formatter->name, "mermaidhtml"))
            gps->diagram.html_template = get_resource(RESOURCE_GRAPH_HTML);
        // The config is a member of the heap-allocated state, so its address does not change when
        // the state moves to *out. Its strings come from the resource store, which must not be
        // emptied while the context is in use.
        const int ret = text_diagram_config_set(gps->tctx.get(), &gps->diagram);
        if (ret < 0)
            return ret;
    }
    *out = std::move(gps);
    return 0;
}

// A recorded header is the tag, the section id and a byte telling whether data follows; with data,
// its id, type and flags come next. Without data that makes 1 + 4 + 1 = 6 bytes. gp_replay reads
// the fields in this order, so change both together.
void gp_section_header(GraphPrintState* gps, const TextSectionData* data, int section_id) {
    if (gps->record) {
        put<uint8_t>(gps->record, REC_HEADER);
        put<int32_t>(gps->record, section_id);
        put<uint8_t>(gps->record, data ? 1 : 0);
        if (data) {
            put_str(gps->record, data->id);
            put_str(gps->record, data->type);
            put<int32_t>(gps->record, data->flags);
        }
        return;
    }
    text_section_header(gps->tctx.get(), data, section_id);
}

// A footer names no section: it closes the innermost open one, so headers and footers must balance
// in the callers.
void gp_section_footer(GraphPrintState* gps) {
    if (gps->record) {
        put<uint8_t>(gps->record, REC_FOOTER);
        return;
    }
    text_section_footer(gps->tctx.get());
}

// A null value is recorded as null and becomes an empty string only when it reaches the text
// context. The flags are stored before the key, as gp_replay expects.
void gp_print_str(GraphPrintState* gps, const char* key, const char* value, int flags) {
    if (gps->record) {
        put<uint8_t>(gps->record, REC_STRING);
        put<int32_t>(gps->record, flags);
        put_str(gps->record, key);
        put_str(gps->record, value);
        return;
    }
    (void)text_print_string(gps->tctx.get(), key, value ? value : "", flags);
}

// For the key "index" the entry takes 1 + 4 + (4 + 6) + 8 = 23 bytes.
void gp_print_int(GraphPrintState* gps, const char* key, int64_t value, int flags) {
    if (gps->record) {
        put<uint8_t>(gps->record, REC_INT);
        put<int32_t>(gps->record, flags);
        put_str(gps->record, key);
        put<int64_t>(gps->record, value);
        return;
    }
    (void)text_print_integer(gps->tctx.get(), key, value, flags);
}

// Unlike the other two print entries this one has no flags field, and the unit follows the value.
void gp_print_unit_int(GraphPrintState* gps, const char* key, int64_t value, const char* unit) {
    if (gps->record) {
        put<uint8_t>(gps->record, REC_UNIT_INT);
        put_str(gps->record, key);
        put<int64_t>(gps->record, value);
        put_str(gps->record, unit);
        return;
    }
    text_print_unit_int(gps->tctx.get(), key, value, unit);
}

// Feeds the entries to the same wrappers that direct printing uses. Entries ahead of a malformed
// one have already been passed on when the error is returned; an empty record returns 0. record
// must not be the buffer gps itself records into, since appending would invalidate the reader's
// pointers.
int gp_replay(GraphPrintState* gps, const std::string& record) {
    RecordReader rd(record);
    while (!rd.done()) {
        const auto tag = rd.get<uint8_t>();
        if (!rd.ok())
            break;
        switch (tag) {
        case REC_HEADER: {
            const auto id = rd.get<int32_t>();
            const auto has_data = rd.get<uint8_t>();
            TextSectionData data{};
            if (has_data) {
                // The strings point into record and stay valid for the call below. Each field is
                // read in its own statement because C++ leaves the order of function arguments
                // unspecified, and these reads must follow the stored order.
                data.id = rd.get_str();
                data.type = rd.get_str();
                data.flags = rd.get<int32_t>();
            }
            if (rd.ok())
                gp_section_header(gps, has_data ? &data : nullptr, id);
            break;
        }
        case REC_FOOTER: gp_section_footer(gps); break;
        case REC_STRING: {
            const auto flags = rd.get<int32_t>();
            const char* key = rd.get_str();
            const char* value = rd.get_str();
            // An entry with a null key is skipped without an error; a null value is allowed and
            // handled by gp_print_str.
            if (rd.ok() && key)
                gp_print_str(gps, key, value, flags);
            break;
        }
        case REC_INT: {
            const auto flags = rd.get<int32_t>();
            const char* key = rd.get_str();
            const auto value = rd.get<int64_t>();
            if (rd.ok() && key)
                gp_print_int(gps, key, value, flags);
            break;
        }
        case REC_UNIT_INT: {
            const char* key = rd.get_str();
            const auto value = rd.get<int64_t>();
            const char* unit = rd.get_str();
            if (rd.ok() && key)
                gp_print_unit_int(gps, key, value, unit);
            break;
        }
        default: break;
        }
        // One test serves all the cases: an entry cut short has cleared ok(), and an unknown tag,
        // such as 5, went through default and exceeds REC_UNIT_INT.
        if (!rd.ok() || tag > REC_UNIT_INT) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid record of a filter graph\n");
            return AVERROR_INVALIDDATA;
        }
    }
    return 0;
}
