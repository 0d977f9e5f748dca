// Fuzz entry points of the option framework. The libFuzzer programs call
// them from LLVMFuzzerTestOneInput; the corpus replay test calls them on
// every kept input. Both return 0; a fault shows as a crash or a sanitizer
// report.
#pragma once

#include <cstddef>
#include <cstdint>

// The input is a command line, one argument per line (newline or NUL
// separated). It is pre-scanned, split, every group is applied to its
// record and the per-stream values are looked up for a few streams.
int fuzz_split_and_apply(const uint8_t* data, size_t size);

// The first byte chooses whether a remainder is allowed; the rest is a
// stream specifier, parsed and matched against a container of six streams.
int fuzz_stream_spec(const uint8_t* data, size_t size);
