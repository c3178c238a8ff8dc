/*
 * Compares a screen dump with the one kept on disk, or replaces the kept one. golden_diff first
 * compares the texts byte for byte; only when they differ does it parse both into cells and
 * describe, row by row, where characters or attributes part. Reading and writing find the file
 * through golden_file. A dump is parsed before it is written, so a text that is no dump leaves the
 * old file alone.
 */
#include "golden.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support.h"

namespace vxltest {

namespace {

// One row of both screens side by side, with a caret under the first cell
// that differs (cells are one column wide in the text, two hexadecimal
// digits in the attributes).
void add_row(std::string& out, int y, const char* what, const std::string& want, const std::string& got, size_t column,
             size_t cell_width) {
  out += "row " + std::to_string(y) + " " + what + ", first difference at column " + std::to_string(column) + ":\n";
  out += "  golden |" + want + "|\n";
  out += "  got    |" + got + "|\n";
  // The ten spaces match the width of "  golden |". Attribute rows have two digits a cell, so
  // column 5 puts the caret another ten places on, under the first digit of that cell.
  out += "          " + std::string(column * cell_width, ' ') + "^\n";
}

// A row of attributes as the dump writes it: two hexadecimal digits a cell.
std::string hex_row(const std::vector<uint8_t>& attrs) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const uint8_t a : attrs) {
    out += digits[a >> 4];
    out += digits[a & 0xF];
  }
  return out;
}

}  // namespace

std::filesystem::path golden_file(const std::string& name) {
  return (std::filesystem::path(VXL_GOLDEN_DIR) / (name + ".txt")).lexically_normal();
}

// Any value counts, even an empty one or 0; only unsetting the variable brings the comparison
// back.
bool updating_golden() { return std::getenv("VXL_UPDATE_GOLDEN") != nullptr; }

void write_golden(const std::string& name, const std::string& dump) {
  parse_dump(dump);  // throws on a text that is no dump: never keep one
  const auto path = golden_file(name);
  std::ofstream out(path, std::ios::binary);
  out << dump;
  // Closing flushes the buffer, so a failed last write shows in the stream's state tested next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string golden_diff(const std::string& name, const std::string& dump) {
  const auto path = golden_file(name);
  const std::string rewrite = "(after a deliberate change of the screen: VXL_UPDATE_GOLDEN=1 rewrites it)\n";
  if (!std::filesystem::exists(path)) return "no golden dump " + path.string() + "\n" + rewrite;
  const std::string golden_text = read_file(path);
  if (golden_text == dump) return "";
  Screen want, got;
  try {
    want = parse_dump(golden_text);
  } catch (const std::exception& e) {
    return path.string() + " is no screen dump: " + e.what() + "\n";
  }
  try {
    got = parse_dump(dump);
  } catch (const std::exception& e) {
    return std::string("the screen taken is no dump: ") + e.what() + "\n" + dump;
  }
  std::string rows;
  int differing = 0;
  if (want.rows() != got.rows())
    rows += "the golden dump has " + std::to_string(want.rows()) + " rows, the screen " + std::to_string(got.rows()) + "\n";
  for (size_t y = 0; y < std::min(want.rows(), got.rows()); ++y) {
    const int row = static_cast<int>(y);
    bool counted = false;
    // Only the first differing cell is told. A row that differs in both characters and attributes
    // gets two accounts but counts once.
    for (size_t x = 0; x < 80; ++x)
      if (want.chars[y][x] != got.chars[y][x]) {
        add_row(rows, row, "characters", want.row(row), got.row(row), x, 1);
        counted = true;
        break;
      }
    for (size_t x = 0; x < 80; ++x)
      if (want.attrs[y][x] != got.attrs[y][x]) {
        add_row(rows, row, "attributes", hex_row(want.attrs[y]), hex_row(got.attrs[y]), x, 2);
        counted = true;
        break;
      }
    differing += counted ? 1 : 0;
  }
  // Reached, for instance, when one text lacks the last line end or writes its attributes in
  // lower-case digits.
  if (rows.empty()) rows = "the cells are the same; the files differ in their layout (line ends or trailing text)\n";
  return "the screen is not the golden dump " + path.string() + " (" + std::to_string(differing) +
         (differing == 1 ? " row differs)\n" : " rows differ)\n") + rows + rewrite;
}

}  // namespace vxltest
