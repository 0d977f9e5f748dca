#include "cvtools/corvel_hw.h"

#include <cerrno>

HwDevice* filter_hw_device = nullptr;

HwDevice* hw_device_by_type(enum AVHWDeviceType) { return nullptr; }
HwDevice* hw_device_by_name(const char*) { return nullptr; }
int hw_device_create_from_spec(const char*, HwDevice** out) {
    if (out) *out = nullptr;
    return AVERROR(ENOSYS);
}
int hw_device_create_from_type(enum AVHWDeviceType, const char*, HwDevice** out) {
    if (out) *out = nullptr;
    return AVERROR(ENOSYS);
}
AVBufferRef* hw_device_for_filters(void) { return nullptr; }
void hw_device_release_all(void) {}
