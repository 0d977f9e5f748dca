// libFuzzer program: stream specifier parsing and matching.
#include "fuzz_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_stream_spec(data, size); }
