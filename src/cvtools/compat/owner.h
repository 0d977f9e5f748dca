// Owner<T, Free>: a unique_ptr whose deleter is a C library's free function,
// so that no early return leaks and records holding one are move-only. Both
// conventions of the media libraries are taken: a free function that takes
// the object (avformat_free_context(T*)) and one that takes the address of
// the pointer and clears it (av_packet_free(T**)).
//
// The media library owners (compat/av_owners.h) and the project's own
// objects with a C-style destroy function (the scheduler) are declared with
// it.
#pragma once

#include <memory>
#include <type_traits>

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

}  // namespace cv
