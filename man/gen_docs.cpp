// Build-time generator of corvel's manual page and bash completion from the
// option table itself, so that neither can miss an option.
//
//   gen_docs man TEMPLATE OUTPUT         the line @OPTION_SECTIONS@ of the
//                                        template becomes the option sections
//   gen_docs completion TEMPLATE OUTPUT  @OPTION_NAMES@ and @ARG_OPTIONS@
//                                        become the names of every option and
//                                        of those that take a value
//
// The option sections are the help's: same titles, same membership, same
// labels. An option that no help section takes (such as -s, which is both a
// video and a subtitle option) is listed under the section of each media type
// it has. Exit status 0, or 1 with a message on standard error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cvtools/cmdutils.h"
#include "cvtools/corvel_opt.h"

namespace {

constexpr int kMediaBits[] = {OPTF_VIDEO, OPTF_AUDIO, OPTF_SUBTITLE, OPTF_DATA};

// Text for roff: backslashes and dashes escaped; a line must not start with a
// control character.
std::string roff(std::string_view text, bool breakable = false) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        // long argument names (such as -reinit_opts' example) may break after
        // their separators
        if (breakable && (c == ',' || c == '|'))
            out += "\\:";
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

bool in_any_section(const CmdOption* po) {
    for (const HelpSection& s : corvel_help_sections())
        if (option_in_help_section(po, s))
            return true;
    return false;
}

// The media section an option without a help section is listed under for one
// of its media bits: the advanced one for advanced options when there is one.
const HelpSection* media_section(int media_bit, bool advanced) {
    const HelpSection* plain = nullptr;
    for (const HelpSection& s : corvel_help_sections()) {
        if (s.required == (media_bit | OPTF_ADVANCED) && advanced)
            return &s;
        if (s.required == media_bit)
            plain = &s;
    }
    return plain;
}

// Whether the option is listed in the section in the manual.
bool listed_in(const CmdOption* po, const HelpSection& s) {
    if (option_in_help_section(po, s))
        return true;
    if (in_any_section(po))
        return false;
    for (int bit : kMediaBits)
        if ((po->flags & bit) && media_section(bit, po->flags & OPTF_ADVANCED) == &s)
            return true;
    return false;
}

void write_entry(std::ostream& out, const CmdOption* po) {
    out << ".TP\n\\fB\\-" << roff(po->name) << "\\fR";
    if (po->flags & OPTF_PER_STREAM)
        out << "[:\\fIstream_spec\\fR]";
    else if (po->flags & OPTF_BY_SPEC)
        out << "[:\\fIspec\\fR]";
    if (po->argname)
        out << " \\fI" << roff(po->argname, true) << "\\fR";
    out << "\n";
    out << roff(po->help ? po->help : "") << "\n";
}

std::string option_sections() {
    std::ostringstream out;
    const CmdOption* table = corvel_option_table();
    for (const HelpSection& s : corvel_help_sections()) {
        bool first = true;
        for (const CmdOption* po = table; po->name; po++) {
            if (!listed_in(po, s))
                continue;
            if (first) {
                std::string title = s.title;
                if (!title.empty() && title.back() == ':')
                    title.pop_back();
                out << ".SS \"" << roff(title) << "\"\n";
                if (s.long_only)
                    out << "These options are listed by \\fB\\-h long\\fR only.\n";
                first = false;
            }
            write_entry(out, po);
        }
    }
    return out.str();
}

std::string option_names(bool with_value_only) {
    std::string names;
    for (const CmdOption* po = corvel_option_table(); po->name; po++) {
        if (with_value_only && !option_needs_value(po))
            continue;
        if (!names.empty())
            names += ' ';
        names += '-';
        names += po->name;
    }
    return names;
}

bool replace_all(std::string& text, std::string_view key, const std::string& value) {
    bool found = false;
    for (size_t pos; (pos = text.find(key)) != std::string::npos; found = true) text.replace(pos, key.size(), value);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: gen_docs man|completion TEMPLATE OUTPUT\n");
        return 1;
    }
    const std::string mode = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "gen_docs: cannot read %s\n", argv[2]);
        return 1;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();

    bool ok;
    if (mode == "man") {
        ok = replace_all(text, "@OPTION_SECTIONS@\n", option_sections());
    } else if (mode == "completion") {
        ok = replace_all(text, "@OPTION_NAMES@", option_names(false)) &&
             replace_all(text, "@ARG_OPTIONS@", option_names(true));
    } else {
        std::fprintf(stderr, "gen_docs: unknown mode %s\n", mode.c_str());
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "gen_docs: %s lacks its placeholders\n", argv[2]);
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "gen_docs: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
