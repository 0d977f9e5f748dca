// Scoped owners for the JavaScript engine's objects, so that no early return
// leaks a value, a C string, a context or a runtime. The engine asserts at
// runtime release when a value is still referenced, so every value the shell
// touches goes through one of these.
#pragma once

#include <quickjs.h>

#include <memory>
#include <utility>

namespace kiv {

struct RuntimeDeleter {
    void operator()(JSRuntime* rt) const noexcept { JS_FreeRuntime(rt); }
};
struct ContextDeleter {
    void operator()(JSContext* ctx) const noexcept { JS_FreeContext(ctx); }
};
using RuntimePtr = std::unique_ptr<JSRuntime, RuntimeDeleter>;
using ContextPtr = std::unique_ptr<JSContext, ContextDeleter>;

// One reference to a value, released with the context it belongs to.
class Value {
  public:
    Value() = default;
    Value(JSContext* ctx, JSValue v) noexcept : ctx_(ctx), v_(v) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    Value(Value&& o) noexcept : ctx_(o.ctx_), v_(std::exchange(o.v_, JS_UNDEFINED)) {}
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            reset();
            ctx_ = o.ctx_;
            v_ = std::exchange(o.v_, JS_UNDEFINED);
        }
        return *this;
    }
    ~Value() { reset(); }

    JSValueConst get() const noexcept { return v_; }
    // Hands the reference to the caller (e.g. to a call that takes ownership).
    JSValue release() noexcept { return std::exchange(v_, JS_UNDEFINED); }
    bool is_exception() const noexcept { return JS_IsException(v_); }
    void reset() noexcept {
        if (ctx_)
            JS_FreeValue(ctx_, std::exchange(v_, JS_UNDEFINED));
    }

  private:
    JSContext* ctx_ = nullptr;
    JSValue v_ = JS_UNDEFINED;
};

// A C string obtained from JS_ToCString (null when the conversion threw).
class CString {
  public:
    CString(JSContext* ctx, JSValueConst v) noexcept : ctx_(ctx), s_(JS_ToCString(ctx, v)) {}
    CString(const CString&) = delete;
    CString& operator=(const CString&) = delete;
    ~CString() {
        if (s_)
            JS_FreeCString(ctx_, s_);
    }
    const char* get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

  private:
    JSContext* ctx_;
    const char* s_;
};

}  // namespace kiv
