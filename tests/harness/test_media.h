// Test media with its manifest: runs tools/make_test_media for one family into
// the build tree's media folder and parses the manifest line the maker prints,
// so that tests read stream, packet and timestamp figures from what was
// written instead of hard-coding them. Used by the pipeline's end-to-end and
// stage tests; the families and manifest keys are listed at the top of
// tools/make_test_media.cpp.
//
//   auto m = th::make_test_media("asf-jump", "jump.wma", {"--jump", "20:5"});
//   ASSERT_TRUE(m);
//   int64_t k = m->manifest.num("jump.packet");
//   int64_t pts = m->manifest.stream_num(0, "first_pts");
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "harness/harness.h"

namespace th {

// One manifest line: KEY=VALUE fields, file fields plain ("bytes",
// "duration") and stream fields prefixed with the stream index ("s0.codec").
class MediaManifest {
  public:
    // Parses a line; nullopt when a field has no '=' or a bad escape.
    static std::optional<MediaManifest> parse(std::string_view line) {
        MediaManifest m;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        std::size_t from = 0;
        while (from < line.size()) {
            std::size_t end = line.find(' ', from);
            if (end == std::string_view::npos)
                end = line.size();
            std::string_view field = line.substr(from, end - from);
            from = end + 1;
            if (field.empty())
                continue;
            std::size_t eq = field.find('=');
            if (eq == std::string_view::npos || eq == 0)
                return std::nullopt;
            std::string value;
            for (std::size_t i = eq + 1; i < field.size(); ++i) {
                if (field[i] != '%') {
                    value += field[i];
                    continue;
                }
                if (i + 2 >= field.size())
                    return std::nullopt;
                char hex[3] = {field[i + 1], field[i + 2], 0};
                char* stop = nullptr;
                long c = std::strtol(hex, &stop, 16);
                if (stop != hex + 2)
                    return std::nullopt;
                value += static_cast<char>(c);
                i += 2;
            }
            m.fields_[std::string(field.substr(0, eq))] = value;
        }
        return m;
    }

    bool has(std::string_view key) const { return fields_.find(key) != fields_.end(); }
    // The value, or "" when the key is absent.
    std::string str(std::string_view key) const {
        auto it = fields_.find(key);
        return it == fields_.end() ? std::string() : it->second;
    }
    // The value as an integer, or fallback when absent or not a number.
    int64_t num(std::string_view key, int64_t fallback = -1) const {
        auto it = fields_.find(key);
        if (it == fields_.end() || it->second.empty())
            return fallback;
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(it->second.c_str(), &end, 10);
        return errno || *end ? fallback : v;
    }
    // The value as seconds (or any real number), NaN when absent.
    double real(std::string_view key) const {
        auto it = fields_.find(key);
        if (it == fields_.end() || it->second.empty())
            return std::nan("");
        char* end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        return *end ? std::nan("") : v;
    }
    static std::string stream_key(int index, std::string_view key) {
        return "s" + std::to_string(index) + "." + std::string(key);
    }
    bool stream_has(int index, std::string_view key) const { return has(stream_key(index, key)); }
    std::string stream_str(int index, std::string_view key) const { return str(stream_key(index, key)); }
    int64_t stream_num(int index, std::string_view key, int64_t fallback = -1) const {
        return num(stream_key(index, key), fallback);
    }
    double stream_real(int index, std::string_view key) const { return real(stream_key(index, key)); }
    int streams() const { return static_cast<int>(num("streams", 0)); }
    const std::map<std::string, std::string, std::less<>>& fields() const { return fields_; }
    void set(const std::string& key, const std::string& value) { fields_[key] = value; }

  private:
    std::map<std::string, std::string, std::less<>> fields_;
};

struct TestMedia {
    std::string path;
    MediaManifest manifest;
};

// Makes (afresh, safely beside concurrent callers) media_dir()/file_name with
// `make_test_media FAMILY ARGS... FILE` and parses its manifest; the manifest's
// "file" is the final path. nullopt when the tool failed (its standard error
// goes to ours) or printed no manifest.
inline std::optional<TestMedia> make_test_media(std::string_view family, const std::string& file_name,
                                                const std::vector<std::string>& args = {}) {
    static std::mutex lock;
    static unsigned serial = 0;
    std::string path = media_dir() + "/" + file_name, tmp;
    std::vector<std::string> a;
    a.emplace_back(family);
    a.insert(a.end(), args.begin(), args.end());
    {
        std::lock_guard<std::mutex> g(lock);
        tmp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(serial++);
    }
    a.push_back(tmp);
    Result r = run(bin("make_test_media"), a);
    std::optional<MediaManifest> m;
    if (r.status == 0)
        m = MediaManifest::parse(r.out);
    if (!m || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "make_test_media %s failed (%d): %s%s\n", std::string(family).c_str(), r.status,
                     r.err.c_str(), r.out.c_str());
        std::remove(tmp.c_str());
        return std::nullopt;
    }
    m->set("file", path);
    return TestMedia{path, std::move(*m)};
}

}  // namespace th
