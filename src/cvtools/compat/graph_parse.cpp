/*
 * Scans a filter graph description for option keys that start with a slash, then lets libavfilter
 * parse it and returns the open pads in a stable order. The scan works on text alone: it goes
 * filter by filter, past link labels, and splits each argument string at colons. After parsing, a
 * hardware device, when given, is referenced by each filter in the graph, and the two pad lists
 * are relinked and handed to the caller. A failure at any step leaves both results null.
 */
#include "cvtools/compat/graph_parse.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "cvtools/compat/av_owners.h"

namespace {

// A bracket that is never closed moves p to the terminating zero, which ends the caller's scan.
const char* skip_labels(const char* p) {
    for (;;) {
        p += strspn(p, " \n\t\r");
        if (*p != '[')
            return p;
        const char* end = strchr(p, ']');
        if (!end)
            return p + strlen(p);
        p = end + 1;
    }
}

// Whether one filter's argument text has a "/"-prefixed key.
bool args_have_file_option(const char* args) {
    const char* q = args;
    while (*q) {
        // av_get_token honours quotes and escapes, so a quoted colon does not split a pair. For
        // w=1:/h=f it yields w=1, then /h=f, whose leading slash gives the match.
        cv::AvMallocPtr<char> pair(av_get_token(&q, ":"));
        if (!pair)
            return false;
        const char* kv = pair.get();
        kv += strspn(kv, " \n\t\r");
        if (*kv == '/' && strchr(kv, '='))
            return true;
        if (*q == ':')
            q++;
    }
    return false;
}

int filter_position(const AVFilterGraph* graph, const AVFilterContext* f) {
    for (unsigned i = 0; i < graph->nb_filters; i++)
        if (graph->filters[i] == f)
            return static_cast<int>(i);
    return INT32_MAX;
}

// Relinks the list in (filter position, pad index) order.
void sort_inout(const AVFilterGraph* graph, AVFilterInOut** list) {
    std::vector<AVFilterInOut*> v;
    for (AVFilterInOut* p = *list; p; p = p->next) v.push_back(p);
    std::stable_sort(v.begin(), v.end(), [graph](const AVFilterInOut* a, const AVFilterInOut* b) {
        const int fa = filter_position(graph, a->filter_ctx), fb = filter_position(graph, b->filter_ctx);
        return fa != fb ? fa < fb : a->pad_idx < b->pad_idx;
    });
    AVFilterInOut** link = list;
    // Each round fills the link the previous one left open, so the final null ends the list
    // correctly even when it is empty.
    for (AVFilterInOut* p : v) {
        *link = p;
        link = &p->next;
    }
    *link = nullptr;
}

}  // namespace

bool cv_graph_desc_has_file_option(const char* desc) {
    const char* p = desc;
    while (p && *p) {
        p = skip_labels(p);
        if (!*p)
            break;
        cv::AvMallocPtr<char> name(av_get_token(&p, "=,;["));
        if (!name)
            return false;
        if (*p == '=') {
            p++;
            cv::AvMallocPtr<char> args(av_get_token(&p, "[],;"));
            if (args && args_have_file_option(args.get()))
                return true;
        }
        p = skip_labels(p);
        if (*p == ',' || *p == ';')
            p++;
        else if (*p && *p != '[')
            p++;  // stray character: the parser will report it
    }
    return false;
}

int cv_graph_parse(AVFilterGraph* graph, const char* desc, AVBufferRef* hwdev, AVFilterInOut** inputs,
                   AVFilterInOut** outputs, void* logctx) {
    *inputs = nullptr;
    *outputs = nullptr;
    if (cv_graph_desc_has_file_option(desc)) {
        av_log(logctx, AV_LOG_ERROR, "%s is not supported by the linked libraries\n",
               "Loading filter option values from files");
        return AVERROR(ENOSYS);
    }

    AVFilterInOut* ins = nullptr;
    AVFilterInOut* outs = nullptr;
    int ret = avfilter_graph_parse2(graph, desc, &ins, &outs);
    // The owners hold both lists until the last failure point has passed, so the out-of-memory
    // return below frees them.
    cv::FilterInOutPtr ins_owner(ins), outs_owner(outs);
    if (ret < 0)
        return ret;

    if (hwdev) {
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            AVFilterContext* f = graph->filters[i];
            av_buffer_unref(&f->hw_device_ctx);
            f->hw_device_ctx = av_buffer_ref(hwdev);
            if (!f->hw_device_ctx)
                return AVERROR(ENOMEM);
        }
    }

    ins = ins_owner.release();
    outs = outs_owner.release();
    sort_inout(graph, &ins);
    sort_inout(graph, &outs);
    *inputs = ins;
    *outputs = outs;
    return 0;
}
