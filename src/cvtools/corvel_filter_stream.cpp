// Binding graph inputs to input streams and loopback decoders. Waits for the
// input side's stream records; until then such bindings are refused.
#include "cvtools/corvel_filter_internal.h"
#include "cvtools/stub_log.h"

int bind_input_to_decoder(FilterGraph*, FilterInput*) { return cv_not_built("Binding filter graphs to decoders"); }
int bind_input_to_stream_label(FilterGraph*, FilterInput*, bool) {
    return cv_not_built("Binding filter graphs to input streams");
}
int bind_input_to_unused_stream(FilterGraph*, FilterInput*, bool) {
    return cv_not_built("Binding filter graphs to input streams");
}
int filter_input_bind_stream(FilterInput*, InputStream*, const ViewSelector*) {
    return cv_not_built("Binding filter graphs to input streams");
}
InputStream* find_unused_input_stream(enum AVMediaType) { return nullptr; }
