// The start-up pre-scan: applies -loglevel, -report (or CVREPORT) and
// -hide_banner before the command line is split, so that the splitting
// itself is logged at the asked level and into the report.
#include <cstdio>
#include <cstdlib>

#include "cvtools/cmdutils.h"
#include "cvtools/opt_common.h"

void prescan_command_line(int argc, char** argv, const CmdOption* options) {
    int idx = find_option_position(argc, argv, options, "loglevel");
    if (!idx)
        idx = find_option_position(argc, argv, options, "v");
    if (idx && idx + 1 < argc && argv[idx + 1])
        (void)opt_loglevel(nullptr, "loglevel", argv[idx + 1]);

    idx = find_option_position(argc, argv, options, "report");
    const char* env = getenv("CVREPORT");
    if (idx || env) {
        FILE* report = nullptr;
        if (init_report(env, &report) >= 0 && report)
            write_quoted_command_line(report, argc, argv);
    }

    if (find_option_position(argc, argv, options, "hide_banner")) {
        const CmdOption* po = lookup_option(options, "hide_banner");
        if (po->name && po->type == OPT_TYPE_BOOLEAN && !(po->flags & OPTF_IN_RECORD))
            *static_cast<int*>(po->u.dst_ptr) = 1;
    }
}
