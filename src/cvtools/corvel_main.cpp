#include "cvtools/corvel_main.h"

extern "C" {
#include <libavutil/avutil.h>
}
#include <cstdio>

int corvel_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "corvel %s: the run sequence is not built yet\n", av_version_info());
    return 1;
}
