// The hardware device registry: parsing -init_hw_device values, creating
// devices (directly, derived from another device, or by type for decoders),
// looking them up and releasing them at program end.
#include "cvtools/corvel_hw.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "cvtools/compat/av_owners.h"

namespace {

// Devices in creation order. Devices are only ever appended until
// hw_device_release_all, so the pointers handed out stay valid until then.
std::mutex registry_lock;
// Growing the vector moves the unique_ptr elements, not the HwDevice objects they own, so a
// pointer from get() survives later appends.
std::vector<std::unique_ptr<HwDevice>> registry;  // guarded by registry_lock

// The caller must already hold registry_lock. The mutex is not recursive, so code inside a locked
// section has to use this helper, since hw_device_by_name would lock a second time.
HwDevice* by_name_locked(const char* name) {
    for (auto& d : registry)
        if (d->name == name)
            return d.get();
    return nullptr;
}

// "<type name><n>" with the smallest n in 0..999 that no device uses.
int default_name_locked(enum AVHWDeviceType type, std::string* out) {
    const char* type_name = av_hwdevice_get_type_name(type);
    if (!type_name)
        return AVERROR(EINVAL);
    // With "cuda0" and "cuda1" registered the result is "cuda2". If only "cuda1" was chosen by
    // hand, the result is "cuda0", as the search starts at 0 on each call.
    for (int i = 0; i < 1000; i++) {
        std::string candidate = std::string(type_name) + std::to_string(i);
        if (!by_name_locked(candidate.c_str())) {
            *out = std::move(candidate);
            return 0;
        }
    }
    // All 1000 names are taken; *out is left as it was.
    return AVERROR(ENOMEM);
}

// The caller holds registry_lock and has settled the name, since duplicates are not looked for
// here. Ownership of ref passes in by value, so it is released on the failure path too, whether it
// still sits in the parameter or already in dev.
int add_locked(std::string name, enum AVHWDeviceType type, cv::BufferRefPtr ref, HwDevice** out) {
    try {
        auto dev = std::make_unique<HwDevice>();
        dev->name = std::move(name);
        dev->type = type;
        dev->device_ref = std::move(ref);
        registry.push_back(std::move(dev));
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    if (out)
        *out = registry.back().get();
    return 0;
}

// Appends a device the library has just created. The name may have been
// taken meanwhile: a generated name is generated again, a chosen one (given
// in spec) is refused.
int add_created(std::string name, bool name_given, const char* spec, enum AVHWDeviceType type, AVBufferRef* raw,
                HwDevice** out) {
    // Ownership is taken before the first check so that every early return below drops the
    // library's reference.
    cv::BufferRefPtr ref(raw);
    std::lock_guard<std::mutex> lk(registry_lock);
    if (by_name_locked(name.c_str())) {
        // Only hw_device_create_from_spec passes name_given as true, and it passes its argument as
        // spec. hw_device_create_from_type passes a null spec together with false, so the message
        // below never formats a null string.
        if (name_given) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", spec,
                   "named device already exists");
            return AVERROR(EINVAL);
        }
        // Another device took the generated name while the lock was released for the library call.
        // Search and append now happen under one lock, so the new name cannot be lost again.
        int err = default_name_locked(type, &name);
        if (err < 0)
            return err;
    }
    return add_locked(std::move(name), type, std::move(ref), out);
}

}  // namespace

HwDevice* filter_hw_device = nullptr;

HwDevice* hw_device_by_type(enum AVHWDeviceType type) {
    std::lock_guard<std::mutex> lk(registry_lock);
    HwDevice* found = nullptr;
    for (auto& d : registry) {
        if (d->type != type)
            continue;
        if (found)
            return nullptr;  // ambiguous
        found = d.get();
    }
    return found;
}

HwDevice* hw_device_by_name(const char* name) {
    std::lock_guard<std::mutex> lk(registry_lock);
    return by_name_locked(name);
}

// Parses with the lock held, releases it for the library call, then lets add_created lock again
// and append. For "cuda=gpu:1,a=b" the type is "cuda", the name "gpu", the device "1" and the
// option text "a=b".
int hw_device_create_from_spec(const char* arg, HwDevice** out) {
    // Cleared first, so a caller that ignores the error still finds null and not an old pointer.
    if (out)
        *out = nullptr;
    const char* reason = nullptr;
    std::string name, device;
    bool have_device = false;
    bool name_given = false;
    cv::DictPtr options;
    AVBufferRef* raw = nullptr;
    int err = 0;
    enum AVHWDeviceType type;

    // type[=name]:device[,key=value...]
    // type[=name][,key=value...]
    // type[=name]@source
    const char* p = arg;
    size_t k = std::strcspn(p, ":=@");
    std::string type_name(p, k);
    p += k;

    // A unique_lock, because it is unlocked by hand before the device is created and the invalid
    // label has to ask whether it is still held.
    std::unique_lock<std::mutex> lk(registry_lock);
    type = av_hwdevice_find_type_by_name(type_name.c_str());
    if (type == AV_HWDEVICE_TYPE_NONE) {
        reason = "unknown device type";
        goto invalid;
    }

    if (*p == '=') {
        k = std::strcspn(p + 1, ":@,");
        name.assign(p + 1, k);
        name_given = true;
        if (by_name_locked(name.c_str())) {
            reason = "named device already exists";
            goto invalid;
        }
        p += 1 + k;
    } else {
        // A failure here returns the error directly, without the "Invalid device specification"
        // message.
        err = default_name_locked(type, &name);
        if (err < 0)
            return err;
    }

    // Everything after '@' is the source name, so a derived device takes no options:
    // "vulkan@gpu,a=b" looks for a device called "gpu,a=b".
    if (*p == '@') {
        HwDevice* src = by_name_locked(p + 1);
        if (!src) {
            reason = "invalid source device name";
            goto invalid;
        }
        // src stays usable without the lock, because devices are not removed before
        // hw_device_release_all.
        lk.unlock();
        err = av_hwdevice_ctx_create_derived(&raw, type, src->device_ref.get(), 0);
    } else {
        const char* opts_text = nullptr;
        if (*p == ',') {
            opts_text = p + 1;
        } else if (*p == ':') {
            const char* q = p + 1;
            k = std::strcspn(q, ",");
            device.assign(q, k);
            // An empty device part, as in "cuda:,a=b", is passed to the library as null and not as
            // an empty string.
            have_device = !device.empty();
            if (q[k] == ',')
                opts_text = q + k + 1;
        } else if (*p) {
            reason = "parse error";
            goto invalid;
        }
        if (opts_text) {
            AVDictionary* d = nullptr;
            err = av_dict_parse_string(&d, opts_text, "=", ",", 0);
            // The owner takes the dictionary before err is looked at, since a failed parse can
            // leave the entries read so far in it.
            options.reset(d);
            if (err < 0) {
                reason = "failed to parse options";
                goto invalid;
            }
        }
        lk.unlock();
        err = av_hwdevice_ctx_create(&raw, type, have_device ? device.c_str() : nullptr, options.get(), 0);
    }
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
        return err;
    }
    return add_created(std::move(name), name_given, arg, type, raw, out);

// The cases that jump here all end in EINVAL; an error code from the option parser is not passed
// on.
invalid:
    if (lk.owns_lock())
        lk.unlock();
    av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", arg, reason);
    return AVERROR(EINVAL);
}

int hw_device_create_from_type(enum AVHWDeviceType type, const char* device, HwDevice** out) {
    if (out)
        *out = nullptr;
    std::string name;
    {
        // Choosing the name first also turns away a type without a name before any device is
        // opened. The lock covers only this block, so add_created checks the name again
        // afterwards.
        std::lock_guard<std::mutex> lk(registry_lock);
        int err = default_name_locked(type, &name);
        if (err < 0)
            return err;
    }
    AVBufferRef* raw = nullptr;
    int err = av_hwdevice_ctx_create(&raw, type, device, nullptr, 0);
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
        return err;
    }
    return add_created(std::move(name), false, nullptr, type, raw, out);
}

// The returned pointer is borrowed from the registry's own reference. A caller that keeps it
// beyond hw_device_release_all needs a reference of its own.
AVBufferRef* hw_device_for_filters(void) {
    if (filter_hw_device)
        return filter_hw_device->device_ref.get();
    std::lock_guard<std::mutex> lk(registry_lock);
    if (registry.empty())
        return nullptr;
    HwDevice* dev = registry.back().get();
    if (registry.size() > 1) {
        const char* type_name = av_hwdevice_get_type_name(dev->type);
        av_log(nullptr, AV_LOG_WARNING,
               "There are %d hardware devices. device %s of type %s is picked for filters by default. Set hardware "
               "device explicitly with the filter_hw_device option if device %s is not usable for filters.\n",
               static_cast<int>(registry.size()), dev->name.c_str(), type_name ? type_name : "unknown",
               dev->name.c_str());
    }
    return dev->device_ref.get();
}

void hw_device_release_all(void) {
    std::lock_guard<std::mutex> lk(registry_lock);
    // filter_hw_device points at an object the registry owns, so it is cleared along with it and
    // does not dangle. A device context itself lives on while others hold references to its
    // buffer.
    filter_hw_device = nullptr;
    registry.clear();
}

// Registers a context the caller made (tests use it without real devices).
int hw_device_register_for_test(const char* name, enum AVHWDeviceType type, AVBufferRef* ref) {
    // Unlike add_created, this does not refuse a name already in use; a lookup by name then keeps
    // finding the earlier device.
    std::lock_guard<std::mutex> lk(registry_lock);
    return add_locked(name, type, cv::BufferRefPtr(ref), nullptr);
}
