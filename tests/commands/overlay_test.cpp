#include "kormalix/displays/overlay.h"

#include <gtest/gtest.h>

#include "kormalix/machine_memory.h"
#include "kormalix/screen/screen.h"
#include "kormalix/video_bios.h"

namespace {

using kmx::HostLine;
using kmx::OverlayCell;

// The overlay's cells as text, a row a string: '.' where the debugger's
// cell shows, else the host's character (only the rows that `rows` asks for).
std::vector<std::string> picture(const std::vector<std::optional<OverlayCell>>& cells, unsigned from_row, unsigned to_row, unsigned width) {
  std::vector<std::string> out;
  for (unsigned y = from_row; y < to_row; ++y) {
    std::string r;
    for (unsigned x = 0; x < width; ++x) {
      const auto& c = cells[y * 80 + x];
      r += !c ? '.' : c->ch < 0x80 ? static_cast<char>(c->ch) : '#';
    }
    out.push_back(r);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<HostLine> lines;
  bool page;
  std::vector<std::string> last_rows;  // rows 46..49, the first 8 columns
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Overlay : public testing::TestWithParam<Case> {};

TEST_P(Overlay, LinesCoverTheBottomRows) {
  const auto cells = kmx::lay_out_overlay(GetParam().lines, GetParam().page, 50);
  ASSERT_EQ(cells.size(), 80u * 50);
  EXPECT_EQ(picture(cells, 46, 50, 8), GetParam().last_rows);
}

const Case kCases[] = {
    {"nothing", {}, false, {"........", "........", "........", "........"}},
    {"one_line_on_the_last_row", {{{"(kmx) b", 0x70}}}, false, {"........", "........", "........", "(kmx) b."}},
    {"spans_joined", {{{"ab", 0x70}, {"c", 0x07}}}, false, {"........", "........", "........", "abc....."}},
    {"empty_last_line_leaves_the_row", {{{"word", 0x0E}}, {}}, false, {"........", "........", "word....", "........"}},
    {"utf8_one_column_each", {{{"\xE2\x94\x82x\x01", 0x07}}}, false, {"........", "........", "........", "#x ....."}},
    {"page_covers_everything", {{{"a", 0x07}}}, true, {"        ", "        ", "        ", "        "}},
};

INSTANTIATE_TEST_SUITE_P(Commands, Overlay, testing::ValuesIn(kCases), [](const auto& p) { return std::string(p.param.name); });

TEST(Overlay, APageStartsAtTheTopAndALongLineIsCut) {
  const auto cells = kmx::lay_out_overlay({{{std::string(100, 'z'), 0x07}}}, true, 50);
  EXPECT_EQ(picture(cells, 0, 1, 80), std::vector<std::string>{std::string(80, 'z')});
  EXPECT_EQ(cells[0]->attr, 0x07);
  // More lines than rows: the last ones show.
  std::vector<HostLine> many;
  for (int i = 0; i < 30; ++i) many.push_back({{std::string(1, static_cast<char>('A' + i % 26)), 0x07}});
  EXPECT_EQ(picture(kmx::lay_out_overlay(many, false, 25), 24, 25, 2), std::vector<std::string>{"D."});
}


// The window draws a host cell exactly as the machine's own cell with the
// same character and attribute would be drawn (a character beyond the code
// page as '?'); in a graphics mode it leaves the picture alone.
TEST(Overlay, PaintedLikeTheMachinesOwnCells) {
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  const auto cells = kmx::lay_out_overlay({{{"(k", 0x70}, {"\xE2\x94\x82\xE2\x82\xAC", 0x0C}}}, false, kmx::text_rows(m.video()));
  kmx::Picture painted = kmx::render(m);
  kmx::paint_overlay(painted, m, cells);
  const unsigned y = kmx::text_rows(m.video()) - 1;
  m.set_text(0, y, '(', 0x70);
  m.set_text(1, y, 'k', 0x70);
  m.set_text(2, y, 0xB3, 0x0C);  // U+2502 in code page 437
  m.set_text(3, y, '?', 0x0C);   // U+20AC is not in it
  EXPECT_TRUE(painted.pixels == kmx::render(m).pixels);

  kmx::video_bios(m, kmx::Int10Regs{0x0013, 0, 0, 0}, {});
  kmx::Picture graphics = kmx::render(m);
  const auto before = graphics.pixels;
  kmx::paint_overlay(graphics, m, kmx::lay_out_overlay({{{"x", 0x70}}}, true, 50));
  EXPECT_TRUE(graphics.pixels == before);
}

}  // namespace
