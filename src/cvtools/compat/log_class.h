// make_log_class: the libavutil class record that makes a record a logging
// context (its first member a const AVClass*), optionally with a parent
// context whose prefix its messages take, and optionally with options that
// the library's parsers can evaluate against it. The scheduler's node
// records, the option handlers that evaluate one value with the library's
// parsers, and the scheduler's tests and benchmark build their classes with
// it.
#pragma once

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
}

namespace cv {

// parent_log_context_offset: offset in the record of the pointer to the
// parent logging context, 0 for none; item_name: the name its messages are
// prefixed with (the class name by default); category: the colour class.
constexpr AVClass make_log_class(const char* name, int parent_log_context_offset = 0, const AVOption* options = nullptr,
                                 const char* (*item_name)(void*) = av_default_item_name,
                                 AVClassCategory category = AV_CLASS_CATEGORY_NA) {
    return AVClass{
        .class_name = name,
        .item_name = item_name,
        .option = options,
        .version = LIBAVUTIL_VERSION_INT,
        .log_level_offset_offset = 0,
        .parent_log_context_offset = parent_log_context_offset,
        .category = category,
        .get_category = nullptr,
        .query_ranges = nullptr,
        .child_next = nullptr,
        .child_class_iterate = nullptr,
    };
}

}  // namespace cv
