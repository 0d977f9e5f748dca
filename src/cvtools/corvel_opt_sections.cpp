// The help sections of the option table (see corvel_opt.h).
#include <array>

#include "cvtools/corvel_opt.h"

namespace {

// Sorts option records into titled help sections by comparing flag bits, and builds the text that
// names an option in the help. A section is a pair of masks, bits an option must have and bits it
// must not have, and option_in_help_section applies that pair to one record. Sections may overlap:
// an advanced video option without the per-file flag fits both the advanced global and the
// advanced video section. MEDIA joins the four stream types so that per-file and per-stream
// sections can turn away options that belong to one of them.
constexpr int MEDIA = OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE | OPTF_DATA;

// The element count is deduced, so a new section needs no number changed. The data stream entry
// does not reject OPTF_ADVANCED, so plain and advanced data options share it.
constexpr std::array kSections = {
    HelpSection{"Print help / information / capabilities:", OPTF_EXIT, OPTF_ADVANCED, false},
    HelpSection{"Advanced information / capabilities:", OPTF_EXIT | OPTF_ADVANCED, 0, true},
    HelpSection{"Global options (affect whole program instead of just one file):", 0,
                OPTF_EXIT | OPTF_ADVANCED | OPTF_PER_FILE, false},
    HelpSection{"Advanced global options:", OPTF_ADVANCED, OPTF_EXIT | OPTF_PER_FILE, true},
    HelpSection{"Per-file options (input and output):", OPTF_PER_FILE | OPTF_INPUT | OPTF_OUTPUT,
                OPTF_EXIT | OPTF_ADVANCED | MEDIA | OPTF_PER_STREAM, false},
    HelpSection{"Advanced per-file options (input and output):",
                OPTF_PER_FILE | OPTF_INPUT | OPTF_OUTPUT | OPTF_ADVANCED, OPTF_EXIT | MEDIA | OPTF_PER_STREAM, true},
    HelpSection{"Per-file options (input-only):", OPTF_PER_FILE | OPTF_INPUT,
                OPTF_EXIT | OPTF_ADVANCED | OPTF_OUTPUT | MEDIA | OPTF_PER_STREAM, false},
    HelpSection{"Advanced per-file options (input-only):", OPTF_PER_FILE | OPTF_INPUT | OPTF_ADVANCED,
                OPTF_EXIT | OPTF_OUTPUT | MEDIA | OPTF_PER_STREAM, true},
    HelpSection{"Per-file options (output-only):", OPTF_PER_FILE | OPTF_OUTPUT,
                OPTF_EXIT | OPTF_ADVANCED | OPTF_INPUT | MEDIA | OPTF_PER_STREAM, false},
    HelpSection{"Advanced per-file options (output-only):", OPTF_PER_FILE | OPTF_OUTPUT | OPTF_ADVANCED,
                OPTF_EXIT | OPTF_INPUT | MEDIA | OPTF_PER_STREAM, true},
    HelpSection{"Per-stream options:", OPTF_PER_STREAM, OPTF_EXIT | OPTF_ADVANCED | MEDIA, false},
    HelpSection{"Advanced per-stream options:", OPTF_PER_STREAM | OPTF_ADVANCED, OPTF_EXIT | MEDIA, true},
    HelpSection{"Video options:", OPTF_VIDEO, OPTF_ADVANCED | OPTF_AUDIO | OPTF_SUBTITLE | OPTF_DATA, false},
    HelpSection{"Advanced Video options:", OPTF_VIDEO | OPTF_ADVANCED, OPTF_AUDIO | OPTF_SUBTITLE | OPTF_DATA, true},
    HelpSection{"Audio options:", OPTF_AUDIO, OPTF_ADVANCED | OPTF_VIDEO | OPTF_SUBTITLE | OPTF_DATA, false},
    HelpSection{"Advanced Audio options:", OPTF_AUDIO | OPTF_ADVANCED, OPTF_VIDEO | OPTF_SUBTITLE | OPTF_DATA, true},
    HelpSection{"Subtitle options:", OPTF_SUBTITLE, OPTF_ADVANCED | OPTF_VIDEO | OPTF_AUDIO | OPTF_DATA, false},
    HelpSection{"Advanced Subtitle options:", OPTF_SUBTITLE | OPTF_ADVANCED, OPTF_VIDEO | OPTF_AUDIO | OPTF_DATA, true},
    HelpSection{"Data stream options:", OPTF_DATA, OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE, true},
};

}  // namespace

std::span<const HelpSection> corvel_help_sections() { return kSections; }

// A required mask of 0 passes trivially, which leaves the global section to be decided by its
// rejected bits alone. One rejected bit is enough to refuse: "vn" has the per-file, input and
// output bits but fails the per-file section on OPTF_VIDEO.
bool option_in_help_section(const CmdOption* po, const HelpSection& s) {
    return (po->flags & s.required) == s.required && !(po->flags & s.rejected);
}

std::string option_help_label(const CmdOption* po) {
    std::string label = po->name;
    // Per-stream must be tested first, because such records carry OPTF_BY_SPEC too and would
    // otherwise get the plain "[:<spec>]".
    if (po->flags & OPTF_PER_STREAM)
        label += "[:<stream_spec>]";
    else if (po->flags & OPTF_BY_SPEC)
        label += "[:<spec>]";
    // The placeholder depends on argname, not on OPTF_TAKES_ARG; "c" becomes "c[:<stream_spec>]
    // <codec>".
    if (po->argname) {
        label += " <";
        label += po->argname;
        label += ">";
    }
    return label;
}
