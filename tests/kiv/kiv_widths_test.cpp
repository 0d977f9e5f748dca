// The build tool that derives the console's display widths from the Unicode
// data files, run on small files written here: which code points come out
// wide, zero-width or single, ranges given as First/Last pairs, the version
// carried into the table, and the refusals of unusable input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

constexpr char kEastAsianWidth[] =
    "# EastAsianWidth-9.8.7.txt\n"
    "# Date: a comment line\n"
    "0041..005A;Na   # Lu    [26] LATIN CAPITAL LETTER A..Z\n"
    "1100..115F;W    # Lo    [96] HANGUL CHOSEONG\n"
    "3000;F          # Zs         IDEOGRAPHIC SPACE\n"
    "302A..302D;W    # Mn     [4] IDEOGRAPHIC TONE MARKS\n"
    "FF61..FF64;H    # halfwidth: one cell\n"
    "not a data line\n";

constexpr char kUnicodeData[] =
    "0041;LATIN CAPITAL LETTER A;Lu;0;L;;;;;N;;;;0061;\n"
    "0300;COMBINING GRAVE ACCENT;Mn;230;NSM;;;;;N;;;;;\n"
    "0903;DEVANAGARI SIGN VISARGA;Mc;0;L;;;;;N;;;;;\n"
    "200D;ZERO WIDTH JOINER;Cf;0;BN;;;;;N;;;;;\n"
    "20DD;COMBINING ENCLOSING CIRCLE;Me;0;NSM;;;;;N;;;;;\n"
    "302A;IDEOGRAPHIC LEVEL TONE MARK;Mn;218;NSM;;;;;N;;;;;\n"
    "302B;IDEOGRAPHIC RISING TONE MARK;Mn;228;NSM;;;;;N;;;;;\n"
    "1D00;<Test Marks, First>;Mn;0;NSM;;;;;N;;;;;\n"
    "1D0F;<Test Marks, Last>;Mn;0;NSM;;;;;N;;;;;\n"
    "E0100;VARIATION SELECTOR-17;Mn;0;NSM;;;;;N;;;;;\n";

struct Table {
    std::vector<unsigned long> bounds;
    std::string widths;
    int width(unsigned long cp) const {
        std::size_t i = 0;
        while (i + 1 < bounds.size() && bounds[i + 1] <= cp) ++i;
        return widths.at(i) - '0';
    }
};

// The bounds and widths of the generated JavaScript.
Table parse_table(const std::string& js) {
    Table t;
    std::size_t b = js.find("bounds: [");
    std::size_t e = js.find(']', b);
    if (b == std::string::npos || e == std::string::npos)
        return t;
    const char* p = js.c_str() + b + 9;
    const char* end = js.c_str() + e;
    while (p < end) {
        char* next = nullptr;
        unsigned long v = std::strtoul(p, &next, 10);
        if (next == p) {
            ++p;
            continue;
        }
        t.bounds.push_back(v);
        p = next;
    }
    std::size_t w = js.find("widths: \"");
    if (w != std::string::npos)
        t.widths = js.substr(w + 9, js.find('"', w + 9) - (w + 9));
    return t;
}

class WidthTool : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = th::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    th::Result run(const std::string& eaw, const std::string& ucd) {
        th::write_file(dir_ + "/eaw.txt", eaw);
        th::write_file(dir_ + "/ucd.txt", ucd);
        return th::run(KIV_WIDTHS_TOOL, {dir_ + "/eaw.txt", dir_ + "/ucd.txt", out()});
    }
    std::string out() const { return dir_ + "/table.js"; }
    std::string dir_;
};

TEST_F(WidthTool, WidthsOfCodePoints) {
    th::Result r = run(kEastAsianWidth, kUnicodeData);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string js = th::read_file(out());
    EXPECT_NE(js.find("version: \"9.8.7\""), std::string::npos) << js;
    Table t = parse_table(js);
    ASSERT_FALSE(t.bounds.empty()) << js;
    ASSERT_EQ(t.bounds.size(), t.widths.size()) << js;
    EXPECT_EQ(t.bounds.front(), 0u);
    struct {
        unsigned long cp;
        int width;
    } cases[] = {
        {0x41, 1},   {0x300, 0},  {0x301, 1},   {0x903, 1},     // a spacing mark takes its cell
        {0x1100, 2}, {0x115F, 2}, {0x1160, 1},  {0x200D, 0},    // wide range; zero width joiner
        {0x20DD, 0}, {0x3000, 2}, {0x302A, 0},  {0x302B, 0},    // enclosing mark; fullwidth; a wide mark is a mark
        {0x302C, 2}, {0x1D00, 0}, {0x1D07, 0},  {0x1D0F, 0},    // a First/Last range covers its inside
        {0x1D10, 1}, {0xFF61, 1}, {0xE0100, 0}, {0x10FFFF, 1},  // halfwidth; a variation selector
    };
    for (const auto& c : cases) EXPECT_EQ(t.width(c.cp), c.width) << std::hex << "U+" << c.cp;
    // Runs are merged: no two neighbours share a width.
    for (std::size_t i = 1; i < t.widths.size(); ++i) EXPECT_NE(t.widths[i], t.widths[i - 1]) << i;
}

TEST_F(WidthTool, RefusesUnusableInput) {
    th::Result no_eaw = run("# only comments\n", kUnicodeData);
    EXPECT_EQ(no_eaw.status, 1);
    EXPECT_NE(no_eaw.err.find("no East Asian Width data"), std::string::npos) << no_eaw.err;
    th::Result no_ucd = run(kEastAsianWidth, "");
    EXPECT_EQ(no_ucd.status, 1);
    EXPECT_NE(no_ucd.err.find("no character data"), std::string::npos) << no_ucd.err;
    EXPECT_FALSE(th::file_exists(out()));
    th::Result missing = th::run(KIV_WIDTHS_TOOL, {dir_ + "/absent.txt", dir_ + "/absent.txt", out()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("absent.txt"), std::string::npos) << missing.err;
    EXPECT_EQ(th::run(KIV_WIDTHS_TOOL, {}).status, 2);
}

}  // namespace
