// Checks of sys_font: the glyphs whose bytes are fixed, which codes are blank, where the
// strokes of the text set may go, and that the line-drawing set joins across cells.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "auxcrt/auxcrt.h"

namespace {

const unsigned char* glyph(int code) { return sys_font + 8 * code; }

bool lit(int code, int x, int y) { return (glyph(code)[y] >> (7 - x)) & 1; }

bool blank(int code)
{
    for (int y = 0; y < 8; ++y)
        if (glyph(code)[y]) return false;
    return true;
}

bool row_used(int code, int y) { return glyph(code)[y] != 0; }

bool column_used(int code, int x)
{
    for (int y = 0; y < 8; ++y)
        if (lit(code, x, y)) return true;
    return false;
}

// The glyph as eight lines of '#' and '.', for failure messages.
std::string art(int code)
{
    char head[16];
    std::snprintf(head, sizeof head, "glyph %02Xh:\n", code);
    std::string s = head;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) s += lit(code, x, y) ? '#' : '.';
        s += '\n';
    }
    return s;
}

bool in(int code, int first, int last) { return code >= first && code <= last; }

// ---- glyphs fixed byte for byte

struct Exact {
    int code;
    unsigned char rows[8];
};

const Exact exact_glyphs[] = {
    {0x30, {0x7C, 0x86, 0x8A, 0x92, 0xA2, 0xC2, 0x7C, 0x00}},  // zero, diagonal stroke
    {0x41, {0x7C, 0x82, 0x82, 0xFE, 0x82, 0x82, 0x82, 0x00}},  // A
    {0x61, {0x00, 0x00, 0x7C, 0x02, 0x7E, 0x82, 0x7E, 0x00}},  // a
    {0x67, {0x00, 0x00, 0x7E, 0x82, 0x82, 0x7E, 0x02, 0x7C}},  // g, descender in row 7
    {0xB1, {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x54}},  // medium shade
    {0xC5, {0x10, 0x10, 0x10, 0xFF, 0x10, 0x10, 0x10, 0x10}},  // single cross
    {0x5F, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},  // underscore
    {0xB0, {0xAA, 0x00, 0xAA, 0x00, 0xAA, 0x00, 0xAA, 0x00}},  // light shade
    {0xB2, {0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA}},  // dark shade
    {0xDB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // full block
    {0xDC, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},  // lower half
    {0xDD, {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}},  // left half
    {0xDE, {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}},  // right half
    {0xDF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},  // upper half
};

TEST(SysFont, FixedGlyphsMatchByteForByte)
{
    for (const Exact& e : exact_glyphs)
        for (int y = 0; y < 8; ++y)
            EXPECT_EQ(glyph(e.code)[y], e.rows[y]) << "row " << y << " of " << art(e.code);
}

// ---- blank codes

TEST(SysFont, ExactlyTheCodesWithoutPicturesAreBlank)
{
    struct Range { int first, last; };
    const Range blanks[] = {{0x00, 0x20}, {0x7F, 0x7F}, {0x9C, 0x9F}, {0xA6, 0xAF}, {0xE0, 0xFF}};
    for (int code = 0; code < 256; ++code) {
        bool want = false;
        for (const Range& r : blanks) want = want || in(code, r.first, r.last);
        EXPECT_EQ(blank(code), want) << (want ? "should be blank, " : "should have a picture, ")
                                     << art(code);
    }
}

TEST(SysFont, NoTwoPicturesAreTheSame)
{
    std::set<std::vector<unsigned char>> seen;
    for (int code = 0; code < 256; ++code) {
        if (blank(code)) continue;
        std::vector<unsigned char> rows(glyph(code), glyph(code) + 8);
        EXPECT_TRUE(seen.insert(rows).second) << "repeats an earlier glyph: " << art(code);
    }
}

// ---- where the strokes of the text set may go

TEST(SysFont, TextGlyphsLeaveColumnSevenDarkButTheUnderscore)
{
    // Column 7 is the gap between characters; only the underscore runs through it, so that
    // a row of underscores draws one line. The accented letters keep the same gap.
    for (int code = 0x21; code <= 0xA5; ++code) {
        if (blank(code)) continue;
        EXPECT_EQ(column_used(code, 7), code == '_') << art(code);
    }
}

TEST(SysFont, OnlyDescendersAndTheUnderscoreReachRowSeven)
{
    const std::string below = "gjpqy,;_";
    for (int code = 0x21; code <= 0x7E; ++code)
        EXPECT_EQ(row_used(code, 7), below.find(static_cast<char>(code)) != std::string::npos)
            << art(code);
}

TEST(SysFont, LowerCaseSitsInRowsTwoToSixWithAscendersToRowZero)
{
    const std::string tall = "bdfhijklt";  // ascenders, and the dots of i and j
    for (int code = 'a'; code <= 'z'; ++code) {
        const bool ascends = tall.find(static_cast<char>(code)) != std::string::npos;
        EXPECT_EQ(row_used(code, 0), ascends) << art(code);
        if (!ascends) {
            EXPECT_FALSE(row_used(code, 1)) << art(code);
        }
        EXPECT_TRUE(row_used(code, 2) && row_used(code, 6)) << "body rows 2-6: " << art(code);
    }
}

TEST(SysFont, CapitalsAndDigitsFillRowsZeroToSix)
{
    // Capitals and digits share one height: top row 0, baseline row 6, row 7 empty.
    for (const char* c = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"; *c; ++c)
        EXPECT_TRUE(row_used(*c, 0) && row_used(*c, 6) && !row_used(*c, 7)) << art(*c);
}

// ---- accented letters: the right letter under the right accent

enum Accent { acute, grave, circumflex, diaeresis, ring, tilde, cedilla };

struct Accented {
    int code;
    char base;    // the plain letter whose body the glyph carries
    Accent accent;
};

const Accented accented[] = {
    {0x81, 'u', diaeresis},  {0x82, 'e', acute},      {0x83, 'a', circumflex},
    {0x84, 'a', diaeresis},  {0x85, 'a', grave},      {0x86, 'a', ring},
    {0x87, 'c', cedilla},    {0x88, 'e', circumflex}, {0x89, 'e', diaeresis},
    {0x8A, 'e', grave},      {0x8B, 'i', diaeresis},  {0x8C, 'i', circumflex},
    {0x8D, 'i', grave},      {0x93, 'o', circumflex}, {0x94, 'o', diaeresis},
    {0x95, 'o', grave},      {0x96, 'u', circumflex}, {0x97, 'u', grave},
    {0x98, 'y', diaeresis},  {0xA0, 'a', acute},      {0xA1, 'i', acute},
    {0xA2, 'o', acute},      {0xA3, 'u', acute},      {0xA4, 'n', tilde},
};

TEST(SysFont, AccentedLowerCaseKeepsItsLetterAndSharesItsAccent)
{
    for (const Accented& a : accented) {
        // The body: rows 2-6 of the plain letter, and its descender if it has one.
        const int last = a.accent == cedilla ? 6 : 7;
        for (int y = 2; y <= last; ++y)
            EXPECT_EQ(glyph(a.code)[y], glyph(a.base)[y])
                << "row " << y << " differs from '" << a.base << "' in " << art(a.code);
        if (a.accent == cedilla) {
            EXPECT_FALSE(row_used(a.base, 7));
            EXPECT_TRUE(row_used(a.code, 7)) << "cedilla hangs in row 7: " << art(a.code);
            continue;
        }
        // The accent: rows 0-1, the same over every letter that carries it.
        EXPECT_TRUE(row_used(a.code, 0)) << art(a.code);
        for (const Accented& b : accented) {
            if (b.accent != a.accent) continue;
            for (int y = 0; y < 2; ++y)
                EXPECT_EQ(glyph(a.code)[y], glyph(b.code)[y])
                    << "accents differ:\n" << art(a.code) << art(b.code);
        }
    }
}

TEST(SysFont, CapitalCCedillaIsCWithATail)
{
    for (int y = 0; y < 7; ++y) EXPECT_EQ(glyph(0x80)[y], glyph('C')[y]) << art(0x80);
    EXPECT_TRUE(row_used(0x80, 7)) << art(0x80);
}

// ---- line drawing

// A line-drawing glyph by its four arms: 0 none, 1 single stroke, 2 double stroke.
struct Box {
    int code;
    int up, down, left, right;
};

const Box boxes[] = {
    {0xB3, 1, 1, 0, 0}, {0xB4, 1, 1, 1, 0}, {0xB5, 1, 1, 2, 0}, {0xB6, 2, 2, 1, 0},
    {0xB7, 0, 2, 1, 0}, {0xB8, 0, 1, 2, 0}, {0xB9, 2, 2, 2, 0}, {0xBA, 2, 2, 0, 0},
    {0xBB, 0, 2, 2, 0}, {0xBC, 2, 0, 2, 0}, {0xBD, 2, 0, 1, 0}, {0xBE, 1, 0, 2, 0},
    {0xBF, 0, 1, 1, 0}, {0xC0, 1, 0, 0, 1}, {0xC1, 1, 0, 1, 1}, {0xC2, 0, 1, 1, 1},
    {0xC3, 1, 1, 0, 1}, {0xC4, 0, 0, 1, 1}, {0xC5, 1, 1, 1, 1}, {0xC6, 1, 1, 0, 2},
    {0xC7, 2, 2, 0, 1}, {0xC8, 2, 0, 0, 2}, {0xC9, 0, 2, 0, 2}, {0xCA, 2, 0, 2, 2},
    {0xCB, 0, 2, 2, 2}, {0xCC, 2, 2, 0, 2}, {0xCD, 0, 0, 2, 2}, {0xCE, 2, 2, 2, 2},
    {0xCF, 1, 0, 2, 2}, {0xD0, 2, 0, 1, 1}, {0xD1, 0, 1, 2, 2}, {0xD2, 0, 2, 1, 1},
    {0xD3, 2, 0, 0, 1}, {0xD4, 1, 0, 0, 2}, {0xD5, 0, 1, 0, 2}, {0xD6, 0, 2, 0, 1},
    {0xD7, 2, 2, 1, 1}, {0xD8, 1, 1, 2, 2}, {0xD9, 1, 0, 1, 0}, {0xDA, 0, 1, 0, 1},
};

// The pixel positions across a stroke: single in 3, double in 2 and 4.
std::set<int> lines(int kind)
{
    if (kind == 1) return {3};
    if (kind == 2) return {2, 4};
    return {};
}

std::set<int> lit_along_row(int code, int y)
{
    std::set<int> s;
    for (int x = 0; x < 8; ++x)
        if (lit(code, x, y)) s.insert(x);
    return s;
}

std::set<int> lit_along_column(int code, int x)
{
    std::set<int> s;
    for (int y = 0; y < 8; ++y)
        if (lit(code, x, y)) s.insert(y);
    return s;
}

TEST(SysFont, BoxStrokesLeaveTheCellExactlyWhereTheirArmsAre)
{
    for (const Box& b : boxes) {
        EXPECT_EQ(lit_along_row(b.code, 0), lines(b.up)) << "top edge of " << art(b.code);
        EXPECT_EQ(lit_along_row(b.code, 7), lines(b.down)) << "bottom edge of " << art(b.code);
        EXPECT_EQ(lit_along_column(b.code, 0), lines(b.left)) << "left edge of " << art(b.code);
        EXPECT_EQ(lit_along_column(b.code, 7), lines(b.right)) << "right edge of " << art(b.code);
    }
}

TEST(SysFont, BoxPixelsLieOnTheStrokeLinesOnly)
{
    for (const Box& b : boxes) {
        const std::set<int> columns = lines(b.up > b.down ? b.up : b.down);
        const std::set<int> rows = lines(b.left > b.right ? b.left : b.right);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                if (lit(b.code, x, y)) {
                    EXPECT_TRUE(columns.count(x) || rows.count(y))
                        << "stray pixel at column " << x << ", row " << y << " of " << art(b.code);
                }
    }
}

TEST(SysFont, EveryBoxStrokeRunsFromEdgeToEdge)
{
    // Each piece of a line-drawing glyph (pixels joined side by side) must touch at least two
    // edges of the cell: a piece touching one edge is a stub that stops short of its joint,
    // and a piece touching none floats.
    for (const Box& b : boxes) {
        bool seen[8][8] = {};
        for (int y0 = 0; y0 < 8; ++y0)
            for (int x0 = 0; x0 < 8; ++x0) {
                if (!lit(b.code, x0, y0) || seen[y0][x0]) continue;
                int stack[64][2], top = 0, edges = 0;
                stack[top][0] = x0, stack[top][1] = y0, ++top;
                seen[y0][x0] = true;
                while (top) {
                    --top;
                    const int x = stack[top][0], y = stack[top][1];
                    edges |= (y == 0) | (y == 7) << 1 | (x == 0) << 2 | (x == 7) << 3;
                    const int step[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
                    for (const auto& d : step) {
                        const int nx = x + d[0], ny = y + d[1];
                        if (nx < 0 || nx > 7 || ny < 0 || ny > 7) continue;
                        if (!lit(b.code, nx, ny) || seen[ny][nx]) continue;
                        seen[ny][nx] = true;
                        stack[top][0] = nx, stack[top][1] = ny, ++top;
                    }
                }
                EXPECT_GE(__builtin_popcount(edges), 2)
                    << "piece at column " << x0 << ", row " << y0 << " of " << art(b.code);
            }
    }
}

// Small drawings in the line-drawing set, each cell given by its code. Drawn side by side,
// every stroke that leaves one cell must enter the next one in the same pixel rows or columns.
struct Drawing {
    const char* name;
    std::vector<std::vector<int>> cells;
};

const Drawing drawings[] = {
    {"single frame with a cross",
     {{0xDA, 0xC4, 0xC2, 0xC4, 0xBF},
      {0xB3, 0x20, 0xB3, 0x20, 0xB3},
      {0xC3, 0xC4, 0xC5, 0xC4, 0xB4},
      {0xC0, 0xC4, 0xC1, 0xC4, 0xD9}}},
    {"double frame with a cross",
     {{0xC9, 0xCD, 0xCB, 0xCD, 0xBB},
      {0xBA, 0x20, 0xBA, 0x20, 0xBA},
      {0xCC, 0xCD, 0xCE, 0xCD, 0xB9},
      {0xC8, 0xCD, 0xCA, 0xCD, 0xBC}}},
    {"double across, single down",
     {{0xD5, 0xCD, 0xD1, 0xCD, 0xB8},
      {0xB3, 0x20, 0xB3, 0x20, 0xB3},
      {0xC6, 0xCD, 0xD8, 0xCD, 0xB5},
      {0xD4, 0xCD, 0xCF, 0xCD, 0xBE}}},
    {"single across, double down",
     {{0xD6, 0xC4, 0xD2, 0xC4, 0xB7},
      {0xBA, 0x20, 0xBA, 0x20, 0xBA},
      {0xC7, 0xC4, 0xD7, 0xC4, 0xB6},
      {0xD3, 0xC4, 0xD0, 0xC4, 0xBD}}},
};

std::string picture(const Drawing& d)
{
    std::string s = std::string(d.name) + ":\n";
    for (const auto& line : d.cells)
        for (int y = 0; y < 8; ++y) {
            for (int code : line)
                for (int x = 0; x < 8; ++x) s += lit(code, x, y) ? '#' : '.';
            s += '\n';
        }
    return s;
}

TEST(SysFont, LineDrawingsJoinAcrossCells)
{
    for (const Drawing& d : drawings) {
        const auto& c = d.cells;
        for (size_t r = 0; r < c.size(); ++r)
            for (size_t k = 0; k < c[r].size(); ++k) {
                if (k + 1 < c[r].size()) {
                    EXPECT_EQ(lit_along_column(c[r][k], 7), lit_along_column(c[r][k + 1], 0))
                        << "cells " << k << " and " << k + 1 << " of line " << r << " in "
                        << picture(d);
                }
                if (r + 1 < c.size()) {
                    EXPECT_EQ(lit_along_row(c[r][k], 7), lit_along_row(c[r + 1][k], 0))
                        << "cell " << k << " of lines " << r << " and " << r + 1 << " in "
                        << picture(d);
                }
            }
    }
}

}  // namespace
