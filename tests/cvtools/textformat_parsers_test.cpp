// Real parsers read what the formatters write: jq parses the json output,
// xmllint finds the xml output well-formed, and the csv, ini and flat outputs
// split and read back key by key to the values that went in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvtools/textformat/avtextformat.h"
#include "harness/harness.h"

namespace {

// render() prints one fixed tree, two files with the same fields and a nested tags section, in the
// requested format and returns the text. The json and xml tests save that text to a scratch file
// and run a command line tool on it; the csv, ini and flat tests pass it to the small parsers
// below, which undo the escapes. Results are compared with the same values table that render()
// printed, so a field that is lost, cut or wrongly escaped shows up as a mismatch.
enum { P_ROOT, P_FILES, P_FILE, P_TAGS };

const TextSection parser_sections[] = {
    {.id = P_ROOT, .name = "root", .flags = SECTION_WRAPPER},
    {.id = P_FILES, .name = "files", .flags = SECTION_ARRAY},
    {.id = P_FILE, .name = "file"},
    {.id = P_TAGS, .name = "tags", .flags = SECTION_VARIABLE_FIELDS, .item_name = "tag"},
};

// Values with every character some format treats specially.
const std::vector<std::pair<std::string, std::string>> values = {
    {"plain", "abc"},
    {"quotes", "say \"hi\" 'there'"},
    {"separators", "a,b|c:d=e#f;g"},
    {"backslash", "C:\\dir\\file"},
    {"lines", "one\ntwo\r\nthree\ttab"},
    {"shell", "$HOME `id`"},
    {"markup", "<a href=\"x\">&amp;</a>"},
    {"control", std::string("x\x01y\x1fz")},
    {"utf8", "gr\xc3\xbc\xc3\x9f"},
};

std::string render(const char* spec) {
    std::string out;
    TextWriterContext* w = nullptr;
    EXPECT_EQ(text_writer_open_buffer(&w, &out), 0);
    TextWriterPtr owner(w);
    // Only the first '=' splits the spec, so "json=compact=1" gives the options "compact=1".
    const char* eq = std::strchr(spec, '=');
    TextContext* t = nullptr;
    EXPECT_EQ(text_context_open(&t, text_formatter_by_name(spec), w, eq ? eq + 1 : nullptr, parser_sections, 4, nullptr,
                                -1, 0, 0, 0, 0, 0, nullptr),
              0);
    TextContextPtr ctx(t);
    text_section_header(t, nullptr, P_ROOT);
    text_section_header(t, nullptr, P_FILES);
    // Two elements are the least that shows the separator between array elements and numbering
    // beyond 0.
    for (int i = 0; i < 2; i++) {
        text_section_header(t, nullptr, P_FILE);
        (void)text_print_integer(t, "index", i, 0);
        for (const auto& [k, v] : values) (void)text_print_string(t, k.c_str(), v.c_str(), 0);
        text_section_header(t, nullptr, P_TAGS);
        (void)text_print_string(t, "tag_key", "tag \"value\"", 0);
        text_section_footer(t);
        text_section_footer(t);
    }
    text_section_footer(t);
    text_section_footer(t);
    // The return value is formed before ctx and owner are destroyed, so the root footer must
    // already have written the last of the text.
    return out;
}

// Tries three fixed directories in this order and does not consult PATH. An empty result means not
// found, which the callers turn into a skipped test.
std::string tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

TEST(RealParsers, JqParsesJsonAndReadsTheValuesBack) {
    const std::string jq = tool("jq");
    if (jq.empty())
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    for (const char* spec : {"json", "json=compact=1"}) {
        const std::string path = th::scratch_dir("tf_jq") + "/out.json";
        th::write_file(path, render(spec));
        for (const auto& [k, v] : values) {
            // With -j jq prints the raw string without quotes or an added line end, so the output
            // compares byte for byte. For the key plain the filter is ".files[1].plain", in the
            // second element.
            th::Result r = th::run(jq, {"-j", ".files[1]." + k, path});
            EXPECT_EQ(r.status, 0) << spec << " " << r.err;
            EXPECT_EQ(r.out, v) << spec << " key " << k;
        }
        th::Result r = th::run(jq, {"-j", ".files[0].tags.tag_key", path});
        EXPECT_EQ(r.out, "tag \"value\"") << spec;
    }
}

TEST(RealParsers, XmllintFindsXmlWellFormed) {
    const std::string xmllint = tool("xmllint");
    if (xmllint.empty())
        GTEST_SKIP() << "xmllint is not installed (scripts/install-deps installs libxml2-utils)";
    for (const char* spec : {"xml", "xml=fully_qualified=1", "xml=xsd_strict=1"}) {
        const std::string path = th::scratch_dir("tf_xmllint") + "/out.xml";
        th::write_file(path, render(spec));
        th::Result r = th::run(xmllint, {"--noout", path});
        EXPECT_EQ(r.status, 0) << spec << "\n" << r.err;
        // --noout keeps the document itself from being printed. An empty error stream also rules
        // out warnings that leave the exit status at 0.
        EXPECT_EQ(r.err, "") << spec;
    }
    // Attribute values come back as written (xmllint decodes the entities).
    const std::string path = th::scratch_dir("tf_xmllint_values") + "/out.xml";
    th::write_file(path, render("xml"));
    // XPath counts from 1, so file[2] is the element with index 1. A parser turns raw line ends
    // and tabs in an attribute into spaces, so "lines" survives only if they were written as
    // character references. The control value is not read back, as XML 1.0 cannot hold the byte
    // 0x01.
    for (const char* key : {"markup", "lines", "quotes"}) {
        th::Result r = th::run(xmllint, {"--xpath", std::string("string(/vistel/files/file[2]/@") + key + ")", path});
        std::string want;
        for (const auto& kv : values)
            if (kv.first == key)
                want = kv.second;
        // xmllint adds one line end after the XPath result.
        EXPECT_EQ(r.out, want + "\n") << key;
    }
}

// RFC 4180 records: quoted fields may hold separators, quotes and newlines.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    // One row is open from the start, and each unquoted line end opens the next.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, was_quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the closing one: in "say ""hi""" each inner
            // pair adds one quote and i++ skips its second half.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty() && !was_quoted) {
            // A quote opens a quoted field only as the field's first character; later on it is
            // ordinary text.
            quoted = was_quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
            was_quoted = false;
        } else if (c == '\n') {
            // A line end inside quotes never gets here, because the quoted branch has already
            // added it to the field.
            rows.back().push_back(field);
            field.clear();
            was_quoted = false;
            rows.emplace_back();
        } else {
            field += c;
        }
    }
    // That line end opened a row which nothing fills, so the text has to end with one for the
    // count to be right.
    rows.pop_back();  // after the last line end
    return rows;
}

TEST(RealParsers, CsvSplitsIntoTheRightFields) {
    const auto rows = parse_csv(render("csv"));
    // Root, files and tags make no rows of their own. A file is one record of 12 fields: section
    // name, index, the nine values and the tag, which joins its parent's row.
    ASSERT_EQ(rows.size(), 2u);
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> want = {"file", std::to_string(i)};
        for (const auto& kv : values) want.push_back(kv.second);
        want.push_back("tag \"value\"");
        EXPECT_EQ(rows[static_cast<size_t>(i)], want);
    }
}

// key=value lines of the ini output under their "[section]" headings, with
// the ini escapes undone.
std::map<std::string, std::string> read_ini(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, section;
    // Undoes the escapes in the half-open range from..to. A backslash in the last position has
    // nothing to escape and is kept.
    auto unescape = [](const std::string& s, size_t from, size_t to) {
        std::string r;
        for (size_t i = from; i < to; i++) {
            if (s[i] != '\\' || i + 1 >= to) {
                r += s[i];
                continue;
            }
            const char n = s[++i];
            switch (n) {
            case 'b': r += '\b'; break;
            case 't': r += '\t'; break;
            case 'n': r += '\n'; break;
            case 'f': r += '\f'; break;
            case 'r': r += '\r'; break;
            case 'x':
                // For \x001f, i is at the x and the digits are at i+1 to i+4. The last two give
                // the byte 0x1f, and i += 4 stops on the last digit so that the loop steps past
                // it.
                r += static_cast<char>(std::stoi(s.substr(i + 3, 2), nullptr, 16));
                i += 4;
                break;
            default: r += n;
            }
        }
        return r;
    };
    // Reading by lines works because line ends inside values are written as escapes.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = 0;  // the first '=' that is not escaped
        // The search runs on the escaped text, since after unescaping a '=' in the key would look
        // like the separator. In k\=a=1 the backslash skips the first '=', eq becomes 4, and the
        // entry is "k=a" with value "1".
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '\\') {
                i++;
            } else if (line[i] == '=') {
                eq = i;
                break;
            }
        }
        out[section + "/" + unescape(line, 0, eq)] = unescape(line, eq + 1, line.size());
    }
    return out;
}

TEST(RealParsers, IniReadsBackKeyByKey) {
    const auto ini = read_ini(render("ini"));
    for (int i = 0; i < 2; i++) {
        const std::string sec = "files.file." + std::to_string(i);
        // at() throws on a missing key, so a lost field fails the test instead of comparing as an
        // empty string.
        EXPECT_EQ(ini.at(sec + "/index"), std::to_string(i));
        for (const auto& [k, v] : values) EXPECT_EQ(ini.at(sec + "/" + k), v) << k;
        EXPECT_EQ(ini.at(sec + ".tags/tag_key"), "tag \"value\"");
    }
}

// key="value" lines of the flat output, with the shell escapes undone.
std::map<std::string, std::string> read_flat(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        // This finds the '=' that ends the key. One inside a value is not met, because pos has
        // been moved past the whole previous value.
        const size_t eq = text.find('=', pos);
        const std::string key = text.substr(pos, eq - pos);
        std::string value;
        size_t i = eq + 1;
        // Strings are quoted; numbers such as index are not and run up to the line end.
        if (text[i] == '"') {
            // An escaped quote is consumed by the ++i in the body, so the loop stops at the
            // closing quote only.
            for (i++; text[i] != '"'; i++) {
                if (text[i] == '\\') {
                    const char n = text[++i];
                    value += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
                } else {
                    value += text[i];
                }
            }
            // Steps over the closing quote, so that i is at the line end after either branch, as
            // the update of pos needs.
            i++;
        } else {
            while (text[i] != '\n') value += text[i++];
        }
        out[key] = value;
        pos = i + 1;  // past the line end
    }
    return out;
}

TEST(RealParsers, FlatReadsBackKeyByKey) {
    for (const char* spec : {"flat", "flat=h=0"}) {
        const auto flat = read_flat(render(spec));
        // With h=0 the array's name drops out: "files.file.0.index" becomes "file.0.index". The
        // tags section below a file keeps its name either way.
        const std::string base = std::strcmp(spec, "flat") == 0 ? "files.file." : "file.";
        for (int i = 0; i < 2; i++) {
            const std::string sec = base + std::to_string(i) + ".";
            EXPECT_EQ(flat.at(sec + "index"), std::to_string(i)) << spec;
            for (const auto& [k, v] : values) EXPECT_EQ(flat.at(sec + k), v) << spec << " " << k;
            EXPECT_EQ(flat.at(sec + "tags.tag_key"), "tag \"value\"") << spec;
        }
    }
}

}  // namespace
