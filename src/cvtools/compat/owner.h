// Owner<T, Free>: a unique_ptr whose deleter is a C library's free function,
// so that no early return leaks and records holding one are move-only. Both
// conventions of the media libraries are taken: a free function that takes
// the object (avformat_free_context(T*)) and one that takes the address of
// the pointer and clears it (av_packet_free(T**)).
//
// The media library owners (compat/av_owners.h) and the project's own
// objects with a C-style destroy function (the scheduler) are declared with
// it. Scoped below does the same for records that live on the stack.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace cv {

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const noexcept {
        // The object form first: a function taking void* would also accept T**.
        if constexpr (std::is_invocable_v<decltype(Free), T*>)
            Free(p);
        else
            Free(&p);
    }
};

template <typename T, auto Free>
using Owner = std::unique_ptr<T, FreeWith<Free>>;

// Scoped<T, Release, Init>: one of the project's C-style records (filled in
// place, released by a function that takes its address) owned for a scope.
// The record starts value-initialised and, when there is an Init, is given to
// Init with the constructor's arguments; Release runs at scope exit. Neither
// copyable nor movable: callers hand out the record's address.
template <typename T, auto Release, auto Init = nullptr>
class Scoped {
  public:
    template <typename... Args>
    explicit Scoped(Args&&... args) {
        if constexpr (std::is_null_pointer_v<decltype(Init)>)
            static_assert(sizeof...(Args) == 0, "no Init to take the arguments");
        else
            Init(&rec_, std::forward<Args>(args)...);
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() { Release(&rec_); }

    T* get() noexcept { return &rec_; }
    const T* get() const noexcept { return &rec_; }
    T* operator->() noexcept { return &rec_; }
    const T* operator->() const noexcept { return &rec_; }
    T& operator*() noexcept { return rec_; }
    const T& operator*() const noexcept { return rec_; }

  private:
    T rec_{};
};

}  // namespace cv
