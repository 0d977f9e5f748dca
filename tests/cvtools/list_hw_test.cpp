// Hardware device registry and the device options. This machine has no
// devices: creation fails with the library's error, so the tests cover the
// value grammar, its messages and the lookups over registered contexts.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_opt_handlers.h"
#include "list_capture.h"

namespace {

using listtest::capture_stdout;
using listtest::LogCapture;

// Every test here shares one process-wide device registry. Tests fill it through add() or leave it
// empty, then check the value parser, the lookups and the option handlers against it, reading
// messages through a LogCapture.
class ListHwRegistry : public ::testing::Test {
  protected:
    // Runs even when an ASSERT ends a test early, so leftover devices can't change the next test's
    // counts or name clashes.
    void TearDown() override { hw_device_release_all(); }
    // A stand-in context: the registry never looks inside it.
    static void add(const char* name, AVHWDeviceType type) {
        // A failed ASSERT returns from add() only; the calling test carries on.
        ASSERT_EQ(hw_device_register_for_test(name, type, av_buffer_alloc(16)), 0);
    }
};

// Builds the expected listing from the linked library, so no type names are fixed here: the title,
// one name per line, then a blank line.
std::string type_list(const char* title) {
    std::string s = std::string(title) + "\n";
    AVHWDeviceType t = AV_HWDEVICE_TYPE_NONE;
    // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
    while ((t = av_hwdevice_iterate_types(t)) != AV_HWDEVICE_TYPE_NONE)
        s += std::string(av_hwdevice_get_type_name(t)) + "\n";
    return s + "\n";
}

TEST_F(ListHwRegistry, ListsDeviceTypes) {
    LogCapture log;
    int ret = 0;
    std::string out = capture_stdout([&] { ret = opt_init_hw_device(nullptr, "init_hw_device", "list"); });
    // Both listings share a format but not a result: "list" ends option handling with
    // AVERROR_EXIT, while show_hwaccels returns 0.
    EXPECT_EQ(ret, AVERROR_EXIT);
    EXPECT_EQ(out, type_list("Supported hardware device types:"));
    EXPECT_EQ(log.str(), "");
    out = capture_stdout([&] { ret = show_hwaccels(nullptr, "hwaccels", nullptr); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, type_list("Hardware acceleration methods:"));
}

// One rejected value. With a reason, the result must be AVERROR(EINVAL) and the message must quote
// the value; without one, any negative code passes.
struct SpecCase {
    const char* spec;
    const char* reason;  // null: the library's creation error
};

TEST_F(ListHwRegistry, SpecificationErrors) {
    // Takes the name that the two "vaapi=dup" cases collide with.
    add("dup", AV_HWDEVICE_TYPE_VAAPI);
    // "vaapi=x,novalue" has no key=value pair and stops at parsing, whereas "drm=x,foo=1" parses
    // and fails only at creation.
    const SpecCase cases[] = {
        {"nosuchtype", "unknown device type"},
        {"nosuchtype=x:/dev/null", "unknown device type"},
        // The type runs to ':', '=' or '@', so options need a name first.
        {"vaapi,connection_type=x", "unknown device type"},
        {"vaapi=dup", "named device already exists"},
        {"vaapi=dup:/dev/null", "named device already exists"},
        {"vaapi=x,novalue", "failed to parse options"},
        {"vaapi=x:/dev/null,novalue", "failed to parse options"},
        {"vaapi@nosuch", "invalid source device name"},
        {"vaapi=x@nosuch", "invalid source device name"},
        {"vaapi=x:/nonexistent/render-node", nullptr},
        {"drm=x,foo=1", nullptr},
    };
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(c.spec);
        // A fresh capture per case, so a message from an earlier case can't satisfy this one.
        LogCapture log;
        // A non-null marker, never dereferenced: it shows that failure sets the output pointer to
        // null.
        HwDevice* dev = reinterpret_cast<HwDevice*>(1);
        int ret = hw_device_create_from_spec(c.spec, &dev);
        EXPECT_LT(ret, 0);
        EXPECT_EQ(dev, nullptr);
        if (c.reason) {
            EXPECT_EQ(ret, AVERROR(EINVAL));
            std::string msg = std::string("Invalid device specification \"") + c.spec + "\": " + c.reason + "\n";
            EXPECT_TRUE(log.has(msg)) << log.str();
            EXPECT_EQ(log.level_of(msg), AV_LOG_ERROR);
        } else {
            EXPECT_TRUE(log.has("Device creation failed: " + std::to_string(ret) + ".\n")) << log.str();
        }
        // A failed creation must not leave its name behind, or the next "vaapi=x" case would
        // report an existing device instead.
        EXPECT_EQ(hw_device_by_name("x"), nullptr);
    }
    // The option hands the value on and returns its result.
    LogCapture log;
    EXPECT_EQ(opt_init_hw_device(nullptr, "init_hw_device", "nosuchtype"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has("Invalid device specification \"nosuchtype\": unknown device type\n"));
}

TEST_F(ListHwRegistry, CreationFromTypeFailsCleanly) {
    LogCapture log;
    HwDevice* dev = reinterpret_cast<HwDevice*>(1);
    int ret = hw_device_create_from_type(AV_HWDEVICE_TYPE_VAAPI, "/nonexistent/render-node", &dev);
    EXPECT_LT(ret, 0);
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(log.has("Device creation failed: " + std::to_string(ret) + ".\n"));
    // The registry started empty, so null here means the failed device was not registered.
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_VAAPI), nullptr);
}

TEST_F(ListHwRegistry, LookupsByTypeAndName) {
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_VAAPI), nullptr);
    EXPECT_EQ(hw_device_for_filters(), nullptr);
    add("va0", AV_HWDEVICE_TYPE_VAAPI);
    HwDevice* va0 = hw_device_by_type(AV_HWDEVICE_TYPE_VAAPI);
    ASSERT_NE(va0, nullptr);
    EXPECT_EQ(va0->name, "va0");
    add("card", AV_HWDEVICE_TYPE_DRM);
    add("va1", AV_HWDEVICE_TYPE_VAAPI);
    // Two of one type: no automatic choice.
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_VAAPI), nullptr);
    ASSERT_NE(hw_device_by_type(AV_HWDEVICE_TYPE_DRM), nullptr);
    EXPECT_EQ(hw_device_by_type(AV_HWDEVICE_TYPE_DRM)->name, "card");
    // The pointer taken before two more registrations must still match, so adding devices may not
    // move existing ones.
    EXPECT_EQ(hw_device_by_name("va0"), va0);
    // Names match in full: "va" is a prefix of va0 and va1 but finds neither.
    EXPECT_EQ(hw_device_by_name("va"), nullptr);

    LogCapture log;
    AVBufferRef* picked = hw_device_for_filters();
    // With no explicit choice, the device expected is va1, the last of the three added.
    EXPECT_EQ(picked, hw_device_by_name("va1")->device_ref.get());
    EXPECT_TRUE(
        log.has("There are 3 hardware devices. device va1 of type vaapi is picked for filters by default. "
                "Set hardware device explicitly with the filter_hw_device option if device va1 is not "
                "usable for filters.\n"))
        << log.str();
    EXPECT_EQ(log.level_of("There are 3"), AV_LOG_WARNING);

    // An unknown name doesn't use up the single choice, so "card" is still accepted next.
    EXPECT_EQ(opt_filter_hw_device(nullptr, "filter_hw_device", "nosuch"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has("Invalid filter device nosuch.\n"));
    ASSERT_EQ(opt_filter_hw_device(nullptr, "filter_hw_device", "card"), 0);
    EXPECT_EQ(hw_device_for_filters(), hw_device_by_name("card")->device_ref.get());
    // va0 exists, but a filter device is already set, so even a valid name is refused.
    EXPECT_EQ(opt_filter_hw_device(nullptr, "filter_hw_device", "va0"), AVERROR(EINVAL));
    EXPECT_TRUE(log.has("Only one filter device can be used.\n"));

    // Release must also clear the filter choice, not just the list. TearDown then repeats the call
    // on an empty registry.
    hw_device_release_all();
    EXPECT_EQ(filter_hw_device, nullptr);
    EXPECT_EQ(hw_device_by_name("card"), nullptr);
    EXPECT_EQ(hw_device_for_filters(), nullptr);
}

TEST_F(ListHwRegistry, SingleDeviceIsPickedForFiltersSilently) {
    add("only", AV_HWDEVICE_TYPE_VULKAN);
    LogCapture log;
    EXPECT_NE(hw_device_for_filters(), nullptr);
    // A lone device leaves no ambiguity, so the warning seen with three devices must not appear.
    EXPECT_EQ(log.str(), "");
}

}  // namespace
