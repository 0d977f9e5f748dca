// The hardware device registry: the devices of the run, created explicitly
// with -init_hw_device or on demand by decoders. Decoders, encoders and filter
// graphs look devices up here; -filter_hw_device picks the device for filters.
// Used from the main thread during set-up only; the registry is read-only
// while the pipeline runs.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include <string>

#include "cvtools/compat/av_owners.h"

struct HwDevice {
    std::string name;
    enum AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    cv::BufferRefPtr device_ref;  // the library's device context
};

// The device picked with -filter_hw_device, null when not set.
extern HwDevice* filter_hw_device;

// The device of that type if exactly one exists, else null.
HwDevice* hw_device_by_type(enum AVHWDeviceType type);
// The first device with that name, else null.
HwDevice* hw_device_by_name(const char* name);

// Creates a device from an -init_hw_device value
// (type[=name][:device[,key=value...]] | type[=name][,key=value...] |
// type[=name]@source) and appends it. *out (when out is not null) is the new
// device. AVERROR(EINVAL) for a malformed value, the library's error when
// creation fails, AVERROR(ENOMEM).
[[nodiscard]] int hw_device_create_from_spec(const char* spec, HwDevice** out);

// Creates a device of the type from an optional device string with a
// generated name; used by decoders.
[[nodiscard]] int hw_device_create_from_type(enum AVHWDeviceType type, const char* device, HwDevice** out);

// The device context for filters: the -filter_hw_device device, else the most
// recently created one (warning when there are several), else null.
AVBufferRef* hw_device_for_filters(void);

// Releases every device and empties the registry.
void hw_device_release_all(void);

// Appends an already made device context under the given name, taking
// ownership of ref. Lets tests exercise lookups on machines without devices.
// 0, or AVERROR(ENOMEM) (ref is then released).
[[nodiscard]] int hw_device_register_for_test(const char* name, enum AVHWDeviceType type, AVBufferRef* ref);
