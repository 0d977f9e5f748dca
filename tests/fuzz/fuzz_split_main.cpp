// libFuzzer program: split_command_line + apply_group.
#include "fuzz_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_split_and_apply(data, size); }
