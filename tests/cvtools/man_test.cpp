// The manual pages, the bash completion and the install rules.
//
// corvel.1 is checked against the option table itself: every record must be
// listed, with its label and help text, in each help section that takes it
// (or, for an option that no section takes, under a section of each of its
// media types), and no section may list an option that does not belong there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvtools/corvel_opt.h"
#include "harness/harness.h"

namespace {

const std::string kManDir = MAN_DIR;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// What the page lists in one section: option name -> the text of its entry
// (the tag line and the paragraph under it, roff source).
struct PageSection {
    std::map<std::string, std::string> entries;
};

// Handles only the escapes named below; any other backslash is kept, and the character after it is
// read as ordinary text. So "\fB\-hide_banner\fR" becomes "-hide_banner".
std::string roff_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[i + 1];
            if (c == '-') {
                out += '-';
                i++;
            } else if (c == 'e') {
                out += '\\';
                i++;
            } else if (c == '&' || c == ':') {
                i++;
            } else if (c == 'f' && i + 2 < s.size()) {
                // The loop's own i++ steps over the third character, so only one-letter font names
                // are covered: "\f[B]" would leave "B]" in the text.
                i += 2;  // font change
            } else {
                out += s[i];
            }
        } else {
            out += s[i];
        }
    }
    return out;
}

// Sections of the OPTIONS part of a page by title, with their entries.
std::map<std::string, PageSection> read_option_sections(const std::string& page) {
    std::map<std::string, PageSection> sections;
    std::istringstream in(page);
    std::string line, title, entry_name;
    bool in_options = false;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.rfind(".SH", 0) == 0) {
            // The match is exact, so a quoted heading or one with trailing blanks does not open
            // the part. Any other .SH closes it, and the entries of later parts are not collected.
            in_options = l == ".SH OPTIONS";
            title.clear();
            continue;
        }
        if (!in_options)
            continue;
        if (l.rfind(".SS ", 0) == 0) {
            // Quotes are stripped so that .SS "Video options" and an unquoted heading give the
            // same key, the one section_title() builds from the help.
            title = roff_unescape(l.substr(4));
            title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
            // Creates the section even if no entry follows, so the closing comparison of the table
            // test also sees a heading with nothing under it.
            sections[title];
            // Without this reset, prose between the new heading and its first .TP would be
            // appended under the previous option's name and create a false entry in the new
            // section.
            entry_name.clear();
            continue;
        }
        if (l == ".TP" && i + 1 < lines.size()) {
            // The line after .TP is consumed here and has to start with the dash itself; with a
            // macro such as .B in front, the macro would be taken for the name. For
            // "-c[:stream_spec] codec" the '[' is at 2, so one character from position 1 gives
            // "c". With neither '[' nor ' ' the count is still huge and the whole rest is the
            // name.
            std::string tag = roff_unescape(lines[++i]);
            // "-name[:stream_spec] argname": the name ends at '[' or ' '
            std::string name = tag.substr(1, tag.find_first_of("[ ") - 1);
            entry_name = name;
            // This does not stop the parse: after a duplicate is reported, the later entry
            // replaces the text of the earlier one.
            EXPECT_FALSE(sections[title].entries.count(name)) << title << " lists -" << name << " twice";
            sections[title].entries[name] = tag + "\n";
            continue;
        }
        // Text ahead of a section's first .TP belongs to no option and is dropped. Each kept line
        // ends in a newline, which the table test relies on to match up to the end of a line.
        if (!entry_name.empty())
            sections[title].entries[entry_name] += roff_unescape(l) + "\n";
    }
    return sections;
}

// Help titles may end in a colon and page headings do not: "Video options:" becomes "Video
// options".
std::string section_title(const HelpSection& s) {
    std::string t = s.title;
    if (!t.empty() && t.back() == ':')
        t.pop_back();
    return t;
}

bool in_some_help_section(const CmdOption* po) {
    for (const HelpSection& s : corvel_help_sections())
        if (option_in_help_section(po, s))
            return true;
    return false;
}

TEST(CorvelManual, EveryOptionOfTheTableInItsSections) {
    const std::string page = th::read_file(kManDir + "/corvel.1");
    ASSERT_FALSE(page.empty());
    const auto sections = read_option_sections(page);

    // Filled while the options are walked, then compared with the page at the end, so both
    // branches below have to record what they accept.
    std::map<std::string, std::set<std::string>> expected;  // section title -> option names
    int count = 0;
    // The table has no length; a record with a null name ends it.
    for (const CmdOption* po = corvel_option_table(); po->name; po++, count++) {
        SCOPED_TRACE(std::string("-") + po->name);
        std::vector<std::string> where;
        for (const HelpSection& s : corvel_help_sections())
            if (option_in_help_section(po, s))
                where.push_back(section_title(s));
        // No help section takes this option, so the page decides where it goes: one section or
        // more for each media bit set in its flags, chosen among those whose required mask has
        // that bit. Only places where the page really lists it are recorded, which keeps the final
        // comparison from calling them strays.
        if (where.empty()) {
            // under a section of each of its media types
            const int media[] = {OPTF_VIDEO, OPTF_AUDIO, OPTF_SUBTITLE, OPTF_DATA};
            for (int bit : media) {
                if (!(po->flags & bit))
                    continue;
                bool found = false;
                for (const HelpSection& s : corvel_help_sections()) {
                    if ((s.required & bit) && sections.count(section_title(s)) &&
                        sections.at(section_title(s)).entries.count(po->name)) {
                        found = true;
                        expected[section_title(s)].insert(po->name);
                    }
                }
                EXPECT_TRUE(found) << "no section of media bit " << bit << " lists it";
            }
            EXPECT_FALSE(expected.empty()) << "an option without a section or a media type";
        }
        for (const std::string& t : where) {
            // Recorded ahead of the lookups. The ASSERTs that follow end the whole test, since the
            // iterators they check are dereferenced right after.
            expected[t].insert(po->name);
            auto sec = sections.find(t);
            ASSERT_NE(sec, sections.end()) << "no section " << t;
            auto e = sec->second.entries.find(po->name);
            ASSERT_NE(e, sec->second.entries.end()) << t << " does not list it";
            // the label the help prints, and the help text
            std::string label = option_help_label(po);
            std::string shown = "-" + label;
            // The page writes the specifier without angle brackets: "-c[:<stream_spec>] <codec>"
            // becomes "-c[:stream_spec] <codec>". Dropping the first and last character of the
            // placeholder gives the bare word.
            for (const char* form : {"<stream_spec>", "<spec>"}) {
                size_t p = shown.find(form);
                if (p != std::string::npos)
                    shown.replace(p, std::string(form).size(),
                                  std::string(form).substr(1, std::string(form).size() - 2));
            }
            // The argument is the last bracketed part, hence rfind: the label is cut there and the
            // bare name appended, so "-c[:stream_spec] <codec>" ends as "-c[:stream_spec] codec".
            // A label without " <" is kept whole.
            if (po->argname) {
                size_t p = shown.rfind(" <");
                shown = shown.substr(0, p) + " " + po->argname;
            }
            // The newline ties the match to the end of the line; otherwise a label would also be
            // found as the beginning of a longer one.
            EXPECT_TRUE(contains(e->second, shown + "\n")) << e->second << "lacks the label " << shown;
            if (po->help) {
                EXPECT_TRUE(contains(e->second, std::string(po->help) + "\n")) << e->second;
            }
        }
    }
    // Keeps the loop from passing on a table that was cut short.
    EXPECT_GT(count, 190);

    // nothing else: each section lists exactly the options that belong there
    for (const auto& [title, sec] : sections) {
        std::set<std::string> listed;
        for (const auto& [name, text] : sec.entries) listed.insert(name);
        // operator[] yields an empty set for a title no option asked for, so an unknown section
        // passes only if it lists nothing.
        EXPECT_EQ(listed, expected[title]) << "section " << title;
    }
}

TEST(CorvelManual, OptionOfTwoMediaTypesUnderBoth) {
    const auto sections = read_option_sections(th::read_file(kManDir + "/corvel.1"));
    const CmdOption* s = lookup_option(corvel_option_table(), "s");
    // A failed lookup shows as a null name, the same mark that ends the table.
    ASSERT_NE(s->name, nullptr);
    ASSERT_FALSE(in_some_help_section(s));  // the help itself drops it
    EXPECT_TRUE(sections.at("Video options").entries.count("s"));
    EXPECT_TRUE(sections.at("Subtitle options").entries.count("s"));
}

TEST(CorvelManual, ProseCoversExitStatusesEnvironmentAndPresets) {
    // Unescaping leaves macros such as .B in place, so the needles mix roff requests with plain
    // text that has no escaped dashes.
    const std::string page = roff_unescape(th::read_file(kManDir + "/corvel.1"));
    for (const char* s : {".SH EXIT STATUS", ".B 69", ".B 123", ".B 255", "modulo 256", "CVREPORT", "CORVEL_DATADIR",
                          "TRELVO_DATADIR", ".B HOME", ".cvpreset", "/usr/local/share/corvel",
                          "corvel -i input.wma output.wav", "Stream specifiers", "threads"})
        EXPECT_TRUE(contains(page, s)) << s;
}

// -------------------------------------------------------------------------
// Rendering

class ManualPage : public testing::TestWithParam<const char*> {};

TEST_P(ManualPage, RendersWithoutWarnings) {
    const std::string page = kManDir + "/" + GetParam() + ".1";
    ASSERT_TRUE(th::file_exists(page));
    // -ww turns on all warnings and -z suppresses the formatted page, so whatever groff prints is
    // a complaint. Going through env finds groff on the PATH.
    th::Result g = th::run("/usr/bin/env", {"groff", "-ww", "-z", "-man", page});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.err, "");
    EXPECT_EQ(g.out, "");

    th::Options opt;
    // A fixed width and the C locale keep the rendering the same on every machine, so the plain "
    // - " of the NAME line can be matched. -P cat keeps a pager from waiting for input.
    opt.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C"}};
    th::Result m = th::run("/usr/bin/env", {"man", "-l", "-P", "cat", page}, opt);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err, "");
    EXPECT_TRUE(contains(m.out, "NAME")) << m.out;
    EXPECT_TRUE(contains(m.out, std::string(GetParam()) + " - ")) << m.out;
    EXPECT_TRUE(contains(m.out, "SYNOPSIS"));
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, testing::Values("corvel", "kiv", "pyhost"));

TEST(KivManual, ListsEveryOptionOfTheHelp) {
    th::Result r = th::run(th::bin("kiv"), {"-h"});
    ASSERT_FALSE(r.out.empty());
    const std::string page = th::read_file(kManDir + "/kiv.1");
    std::istringstream in(r.out);
    std::string line;
    int options = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        // A line such as "-h --help show this" yields two options and stops at "show"; a line that
        // opens with prose yields none.
        while (words >> w) {
            if (w.size() < 2 || w[0] != '-' || w == "--")
                break;  // the option names lead the line
            std::string escaped;
            // The page is searched as roff source here, not unescaped, so "--help" has to appear
            // as "\-\-help".
            for (char c : w) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_TRUE(contains(page, escaped)) << "kiv.1 lacks " << w;
            options++;
        }
    }
    EXPECT_GE(options, 20);
    // These are roff source too: a command typed as \h is written "\eh" in the page.
    for (const char* d : {"\\eh", "\\eload", "\\ex", "\\ed", "\\et", "\\eclear", "\\eq", "Ctrl\\-C", "Tab"})
        EXPECT_TRUE(contains(page, d)) << d;
}

// -------------------------------------------------------------------------
// Completion: _corvel run in a bash that sourced the script, as bash runs it
// for the line typed so far.

std::string completion_script() { return kManDir + "/corvel.bash"; }

// Bash commands that complete line (the cursor at its end) and print each
// candidate on a line of its own.
std::string complete_command(const std::string& program, const std::string& line) {
    std::string q;  // line in single quotes
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // \' and opens it again.
    for (char c : line) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // read drops a trailing blank, so for "corvel -c:a " COMP_WORDS has no empty last word and
    // COMP_CWORD is 1; the blank survives only in COMP_LINE and COMP_POINT. With no candidates
    // printf still prints one empty line, which complete() skips. The "--" line ends each answer.
    return "COMP_LINE='" + program + " " + q + "'; COMP_POINT=${#COMP_LINE}; read -r -a COMP_WORDS <<<\"$COMP_LINE\";" +
           " COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _corvel; printf '%s\\n' \"${COMPREPLY[@]}\"; echo '--';";
}

// Completes each line in one shell; returns the candidates of each.
std::vector<std::vector<std::string>> complete(const std::string& program, const std::vector<std::string>& lines,
                                               const std::string& cwd) {
    // All lines run in this one shell, so whatever the script caches for one line is there for the
    // next. A script that fails to load gives status 9.
    std::string script = "source '" + completion_script() + "' || exit 9;";
    for (const std::string& l : lines) script += complete_command(program, l);
    th::Options opt;
    opt.cwd = cwd;
    th::Result r = th::run("/bin/bash", {"--norc", "--noprofile", "-c", script}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    // Starts with one open list, and every "--" opens another, so two lines leave three lists, the
    // last one empty and removed below. No candidate may itself be "--".
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "--")
            out.emplace_back();
        else if (!line.empty())
            out.back().push_back(line);
    }
    out.pop_back();
    EXPECT_EQ(out.size(), lines.size()) << r.out << r.err;
    // Callers index the result by line number, so it gets its full length even when the shell
    // stopped early.
    out.resize(lines.size());
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The completion reads its listings by running corvel from bash, which cannot
// start a foreign executable the emulator runs (there is no binfmt handler).
constexpr const char* kCompletionUnderEmulation =
    "bash cannot start the emulated corvel whose listings the completion reads";

struct CompletionCase {
    // What is typed after the program name; a trailing blank means that a new word is being
    // completed.
    const char* line;
    std::vector<std::string> offered;
    std::vector<std::string> not_offered;
    // With offered left empty, this demands that there are no candidates at all.
    bool exact = false;  // offered is the whole answer
};

TEST(CorvelCompletion, OptionsValuesAndFiles) {
    if (th::under_emulation())
        GTEST_SKIP() << kCompletionUnderEmulation;
    const std::string dir = th::scratch_dir("man_completion");
    // The only two files in the working directory, so the cases that complete file names can give
    // the whole answer.
    th::write_file(dir + "/input.wma", "x");
    th::write_file(dir + "/notes.txt", "x");
    const std::vector<CompletionCase> cases = {
        {"-hide_b", {"-hide_banner"}, {}, true},
        {"-print_graphs", {"-print_graphs", "-print_graphs_file", "-print_graphs_format"}, {}, true},
        {"-c:a ", {"pcm_s16le", "copy"}, {}},
        {"-i input.wma -c:a pcm_s", {"pcm_s16le"}, {"copy"}},
        {"-acodec pcm_s16", {"pcm_s16le"}, {}},
        {"-c:v pcm_s16", {}, {"pcm_s16le"}},  // audio codecs are not video codecs
        {"-f wa", {"wav"}, {}},
        {"-loglevel ver", {"verbose"}, {}, true},
        {"-v ", {"quiet", "info", "trace"}, {}},
        {"-print_graphs_format mer", {"mermaid", "mermaidhtml"}, {}, true},
        {"-i ", {"input.wma", "notes.txt"}, {}, true},
        {"-i in", {"input.wma"}, {}, true},
        {"-i input.wma ", {"input.wma", "notes.txt"}, {}, true},
        {"-t 5 no", {"notes.txt"}, {}, true},
        {"-i input.wma -y out", {}, {}, true},  // nothing of that name
    };
    std::vector<std::string> lines;
    for (const CompletionCase& c : cases) lines.push_back(c.line);
    const auto got = complete(th::bin("corvel"), lines, dir);
    for (size_t i = 0; i < cases.size(); i++) {
        const CompletionCase& c = cases[i];
        SCOPED_TRACE(std::string("line: corvel ") + c.line);
        for (const std::string& s : c.offered) EXPECT_TRUE(has(got[i], s)) << s;
        for (const std::string& s : c.not_offered) EXPECT_FALSE(has(got[i], s)) << s;
        if (c.exact) {
            // Sorted copies make the order of the candidates irrelevant, but a candidate offered
            // twice still fails.
            std::vector<std::string> want = c.offered, have = got[i];
            std::sort(want.begin(), want.end());
            std::sort(have.begin(), have.end());
            EXPECT_EQ(have, want);
        }
    }
}

// Every option of the table is offered after a dash.
TEST(CorvelCompletion, OffersEveryOptionOfTheTable) {
    const auto got = complete(th::bin("corvel"), {"-"}, th::scratch_dir("man_completion_all"));
    for (const CmdOption* po = corvel_option_table(); po->name; po++)
        EXPECT_TRUE(has(got[0], std::string("-") + po->name)) << po->name;
}

// The listings are read from the program once per shell and program.
TEST(CorvelCompletion, ListingsCachedPerShell) {
    if (th::under_emulation())
        GTEST_SKIP() << kCompletionUnderEmulation;
    const std::string dir = th::scratch_dir("man_completion_cache");
    const std::string wrapper = dir + "/corvel";
    // Adds one line to "runs" at each start, then becomes the real program with the same
    // arguments, so the completion gets true listings while the starts are counted.
    th::write_file(wrapper, "#!/bin/sh\necho run >>'" + dir + "/runs'\nexec '" + th::bin("corvel") + "' \"$@\"\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    // The repeated -c:a, the plain -c and the second -f ask again for listings already read;
    // without the cache they would add lines to "runs".
    const auto got = complete(wrapper, {"-c:a pcm_s16", "-c:a pcm_s16", "-c ", "-f wa", "-f w"}, dir);
    EXPECT_TRUE(has(got[1], "pcm_s16le"));
    EXPECT_TRUE(has(got[3], "wav"));
    EXPECT_TRUE(has(got[4], "wav"));
    // -encoders and -decoders once, -formats once
    const std::string runs = th::read_file(dir + "/runs");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 3) << runs;
}

// Through the line editor of an interactive bash: a Tab completes the word.
TEST(CorvelCompletion, TabInInteractiveShell) {
    th::Options opt;
    opt.env = {{"PS1", "$ "}, {"TERM", "dumb"}, {"PATH", BUILD_DIR "/bin:/usr/bin:/bin"}};
    opt.cwd = th::scratch_dir("man_completion_pty");
    th::Pty pty;
    ASSERT_TRUE(pty.start("/bin/bash", {"--norc", "--noprofile", "-i"}, opt));
    pty.send("source '" + completion_script() + "'\n");
    // The terminal echoes the typed command, which contains "$((6*7))" but not "42". Seeing
    // "sourced-42" therefore proves that bash ran the line, and so had finished the source command
    // before it.
    pty.send("echo sourced-$((6*7))\n");
    ASSERT_TRUE(pty.wait_for("sourced-42"));
    // Limits the search to output after this point. The typed "-hide_b" does not contain
    // "-hide_banner", so a match has to come from the completion.
    size_t mark = pty.mark();
    pty.send("corvel -hide_b\t");
    EXPECT_TRUE(pty.wait_for("-hide_banner", 10000, mark)) << th::strip_escapes(pty.output().substr(mark));
    // The literal is split because a hex escape takes every hex digit that follows: "\x15exit"
    // would read the 'e' as part of the number. Without Ctrl-U, "exit" would be added to the
    // unfinished corvel command.
    pty.send(
        "\x15"
        "exit\n");  // kill the line, then leave
    th::Result r = pty.wait_exit();
    EXPECT_FALSE(r.timed_out);
}

// -------------------------------------------------------------------------
// Installation

class Install : public testing::TestWithParam<const char*> {};

TEST_P(Install, PutsEveryFileInPlace) {
    const std::string prefix = GetParam();
    // Each prefix gets its own staging directory. Every prefix other than /usr/local maps to
    // "_opt", so a third one would share it with /opt/cv.
    const std::string dest = th::scratch_dir(std::string("man_install") + (prefix == "/usr/local" ? "" : "_opt"));
    th::Options opt;
    // DESTDIR is put in front of the prefix, so "/opt/cv" lands in dest + "/opt/cv" and the real
    // system directories are not touched.
    opt.env = {{"DESTDIR", dest}};
    th::Result r = th::run(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", prefix}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string root = dest + prefix;
    for (const char* p : {"corvel", "kiv", "pyhost"}) {
        struct stat st {};
        // Has to hold before st is read below, and so ends the test on failure.
        ASSERT_EQ(stat((root + "/bin/" + p).c_str(), &st), 0) << p;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << p;
        EXPECT_EQ(th::read_file(root + "/share/man/man1/" + p + ".1"), th::read_file(kManDir + "/" + p + ".1")) << p;
    }
    EXPECT_EQ(th::read_file(root + "/share/bash-completion/completions/corvel"), th::read_file(completion_script()));
    // the installed program runs
    th::Result v = th::run(root + "/bin/corvel", {"-version"});
    EXPECT_EQ(v.status, 0) << v.err;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, Install, testing::Values("/usr/local", "/opt/cv"));

}  // namespace
