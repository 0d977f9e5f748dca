// Replays the kept fuzz inputs (seeds and every input that once failed)
// through the same drivers as the fuzzers, in the normal and the sanitizer
// builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_cmd.h"

namespace {

std::vector<std::filesystem::path> corpus(const char* kind) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path dir = std::filesystem::path(CMD_FUZZ_CORPUS) / kind;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file())
            files.push_back(e.path());
    return files;
}

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every kept input of one fuzzer, through its driver.
void replay(const char* kind, int (*driver)(const uint8_t*, size_t)) {
    auto files = corpus(kind);
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        std::string data = read(f);
        SCOPED_TRACE(f.filename().string());
        EXPECT_EQ(driver(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    }
}

TEST(FuzzCorpus, SplitAndApply) { replay("split", fuzz_split_and_apply); }

TEST(FuzzCorpus, StreamSpecifiers) { replay("spec", fuzz_stream_spec); }

}  // namespace
