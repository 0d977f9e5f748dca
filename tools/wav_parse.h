// Reading back a WAV file that corvel wrote: a strict parser (RIFF size, chunk
// sizes, whole sample frames), used by the end-to-end tests and the
// robustness sweep.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

namespace wavparse {

struct Wav {
    bool ok = false;
    std::string why;  // what is wrong when !ok
    int format = 0;   // 1: PCM
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::string data;  // the data chunk's bytes
    int64_t samples() const { return channels ? static_cast<int64_t>(data.size()) / (2 * channels) : 0; }
};

inline uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
inline uint32_t le16(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

// Parses a whole WAV file: "RIFF" with size = file size - 8, "WAVE", a fmt
// chunk before the data chunk, the data chunk's size equal to what follows
// it (up to a pad byte and later chunks) and a whole number of sample frames.
inline Wav parse_wav(const std::string& f) {
    Wav w;
    auto fail = [&w](std::string why) {
        w.why = std::move(why);
        return w;
    };
    if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0)
        return fail("not a RIFF/WAVE file");
    if (le32(f, 4) != f.size() - 8)
        return fail("RIFF size " + std::to_string(le32(f, 4)) + " but file size - 8 is " +
                    std::to_string(f.size() - 8));
    size_t at = 12;
    bool have_fmt = false;
    while (at + 8 <= f.size()) {
        const std::string id = f.substr(at, 4);
        const uint32_t size = le32(f, at + 4);
        const size_t body = at + 8;
        if (body + size > f.size())
            return fail("chunk '" + id + "' runs past the end of the file");
        if (id == "fmt ") {
            if (size < 16)
                return fail("short fmt chunk");
            w.format = static_cast<int>(le16(f, body));
            w.channels = static_cast<int>(le16(f, body + 2));
            w.rate = static_cast<int>(le32(f, body + 4));
            w.bits = static_cast<int>(le16(f, body + 14));
            const uint32_t align = le16(f, body + 12);
            if (w.channels <= 0 || align != static_cast<uint32_t>(w.channels * w.bits / 8))
                return fail("inconsistent fmt chunk");
            if (le32(f, body + 8) != static_cast<uint32_t>(w.rate) * align)
                return fail("byte rate does not match");
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt)
                return fail("data chunk before fmt chunk");
            if (size % static_cast<uint32_t>(w.channels * w.bits / 8) != 0)
                return fail("data size is not a whole number of sample frames");
            w.data = f.substr(body, size);
            w.ok = true;
        }
        at = body + size + (size & 1);
    }
    if (!w.ok)
        return fail("no data chunk");
    return w;
}

// Index of the first differing byte of two sample blocks, or -1.
inline int64_t first_difference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

}  // namespace wavparse
