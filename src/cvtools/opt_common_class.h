// A private option class for evaluating one option value with the library's
// parsers (flag expressions, ranged integers) without an object of its own.
#pragma once

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
}

inline AVClass make_option_class(const char* name, const AVOption* options) {
    AVClass c{};
    c.class_name = name;
    c.item_name = av_default_item_name;
    c.option = options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
