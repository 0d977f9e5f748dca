// The resource store: the style sheet and page template compiled into the
// program (graph_resource_texts.cpp, generated at build time from graph.css
// and graph.html), handed out from a process-wide dictionary.
#include <map>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "cvtools/graph/graph_print.h"
#include "cvtools/textformat/avtextwriters.h"

extern const char graph_css_text[];
extern const char graph_html_text[];

namespace {

const AVClass resource_class = text_option_class("ResourceManager", nullptr);
struct ResourceLog {
    const AVClass* av_class = &resource_class;
} resource_log;

std::mutex store_lock;
std::map<int, std::string> store;  // guarded by store_lock

}  // namespace

const char* get_resource(GraphResource id) {
    const char* text = id == RESOURCE_GRAPH_CSS    ? graph_css_text
                       : id == RESOURCE_GRAPH_HTML ? graph_html_text
                                                   : nullptr;
    if (!text)
        return nullptr;
    std::lock_guard<std::mutex> lock(store_lock);
    auto it = store.find(id);
    if (it == store.end())
        it = store.emplace(id, text).first;
    // The map's strings keep their place until free_resources.
    return it->second.c_str();
}

void free_resources() {
    std::lock_guard<std::mutex> lock(store_lock);
    store.clear();
}
