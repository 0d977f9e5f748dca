// Build tool: derives the console's table of display widths from the Unicode
// Character Database and writes it as JavaScript that is compiled into the
// console together with console.js. A code point takes
//   0 cells when it is a nonspacing or enclosing mark (general category Mn or
//     Me, which takes in the variation selectors) or the zero width joiner,
//   2 cells when its East Asian Width is W (wide) or F (fullwidth),
//   1 cell otherwise (a mark that is also wide counts as a mark).
// The table is the list of code points where the width changes, with the
// width that starts there; the console searches it by bisection.
//
// usage: kiv_widths EastAsianWidth.txt UnicodeData.txt output.js
// Exits 0 when the table is written, 1 when a file cannot be read or holds no
// usable line, or the output cannot be written, 2 on a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char32_t kCodePoints = 0x110000;
constexpr char32_t kZeroWidthJoiner = 0x200d;

bool read_lines(const char* path, std::vector<std::string>* lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) lines->push_back(line);
    return !in.bad();
}

// Parses a hexadecimal code point; false when it is not one.
bool parse_code_point(std::string_view s, char32_t* cp) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || s.size() > 6)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    if (v >= kCodePoints)
        return false;
    *cp = static_cast<char32_t>(v);
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos)
            return out;
        start = p + 1;
    }
}

// "1100..115F;W  # Lo ..." or "3000;F ...": marks wide and fullwidth ranges.
// Returns the number of lines used; the version from the first line.
int apply_east_asian_width(const std::vector<std::string>& lines, std::vector<unsigned char>* width,
                           std::string* version) {
    int used = 0;
    for (const std::string& raw : lines) {
        std::string_view line(raw);
        if (line.starts_with("# EastAsianWidth-") && version->empty()) {
            std::string_view v = line.substr(17);
            *version = std::string(v.substr(0, v.find(".txt")));
        }
        line = line.substr(0, line.find('#'));
        std::size_t semi = line.find(';');
        if (semi == std::string_view::npos)
            continue;
        std::string_view range = line.substr(0, semi);
        std::string_view value = line.substr(semi + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        std::size_t dots = range.find("..");
        char32_t lo = 0, hi = 0;
        if (!parse_code_point(range.substr(0, dots), &lo) ||
            !parse_code_point(dots == std::string_view::npos ? range : range.substr(dots + 2), &hi) || hi < lo)
            continue;
        ++used;
        if (value == "W" || value == "F")
            for (char32_t c = lo; c <= hi; ++c) (*width)[c] = 2;
    }
    return used;
}

// "0300;COMBINING GRAVE ACCENT;Mn;..." with ranges given as a "<..., First>"
// line followed by its "<..., Last>" line. Returns the number of lines used.
int apply_marks(const std::vector<std::string>& lines, std::vector<unsigned char>* width) {
    int used = 0;
    char32_t first = 0;
    bool open_range = false;
    for (const std::string& raw : lines) {
        std::vector<std::string_view> f = split(raw, ';');
        char32_t cp = 0;
        if (f.size() < 3 || !parse_code_point(f[0], &cp))
            continue;
        ++used;
        char32_t lo = cp;
        if (f[1].ends_with(", First>")) {
            first = cp;
            open_range = true;
            continue;
        }
        if (f[1].ends_with(", Last>") && open_range && first <= cp)
            lo = first;
        open_range = false;
        if (f[2] == "Mn" || f[2] == "Me")
            for (char32_t c = lo; c <= cp; ++c) (*width)[c] = 0;
    }
    return used;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kiv_widths EastAsianWidth.txt UnicodeData.txt output.js\n");
        return 2;
    }
    std::vector<std::string> eaw, ucd;
    if (!read_lines(argv[1], &eaw)) {
        std::perror(argv[1]);
        return 1;
    }
    if (!read_lines(argv[2], &ucd)) {
        std::perror(argv[2]);
        return 1;
    }
    std::vector<unsigned char> width(kCodePoints, 1);
    std::string version;
    if (apply_east_asian_width(eaw, &width, &version) == 0) {
        std::fprintf(stderr, "kiv_widths: %s: no East Asian Width data\n", argv[1]);
        return 1;
    }
    if (apply_marks(ucd, &width) == 0) {
        std::fprintf(stderr, "kiv_widths: %s: no character data\n", argv[2]);
        return 1;
    }
    width[kZeroWidthJoiner] = 0;

    std::string bounds, widths;
    int runs = 0;
    for (char32_t c = 0; c < kCodePoints; ++c) {
        if (c != 0 && width[c] == width[c - 1])
            continue;
        if (runs % 12 == 0)
            bounds += "\n       ";
        bounds += " " + std::to_string(static_cast<unsigned long>(c)) + ",";
        widths += static_cast<char>('0' + width[c]);
        ++runs;
    }
    std::ostringstream out;
    out << "\n/* Display widths of code points, generated by kiv_widths from the Unicode\n"
        << "   Character Database " << (version.empty() ? "(version unknown)" : version)
        << " (EastAsianWidth.txt, UnicodeData.txt): do not edit. bounds[i] is the\n"
        << "   first code point of a run of code points of widths[i] cells. */\n"
        << "function unicode_width_table() {\n"
        << "    return {\n"
        << "        version: \"" << version << "\",\n"
        << "        bounds: [" << bounds << "\n        ],\n"
        << "        widths: \"" << widths << "\",\n"
        << "    };\n"
        << "}\n";
    std::string text = out.str();
    std::string tmp = std::string(argv[3]) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(tmp.c_str());
        return 1;
    }
    if (std::rename(tmp.c_str(), argv[3]) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
