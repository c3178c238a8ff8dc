/*
 * Turns the registers of one stop into coloured text lines. register_values keeps the values as
 * bytes by name; register_lines and vector_lines take such a snapshot from an earlier stop as
 * `last` and mark what differs. Both build cells of name and value, which flow breaks into lines
 * of the wanted width. Nothing is kept here between calls, so the caller holds the snapshot and
 * must renew it after drawing, or no change would show.
 */
#include "kormalix/panel/registers.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "kormalix/panel/text.h"

namespace kmx::panel {

namespace {

struct Flag {
  const char* name;
  int bit;
};
// The text follows this order, lowest bit first. IOPL is not in the table because it is two bits
// wide (12 and 13); eflags_text adds it as a number.
constexpr Flag kFlags[] = {{"cf", 0},  {"pf", 2},  {"af", 4},  {"zf", 6},  {"sf", 7},   {"tf", 8},   {"if", 9},  {"df", 10},
                           {"of", 11}, {"nt", 14}, {"rf", 16}, {"vm", 17}, {"ac", 18}, {"vif", 19}, {"vip", 20}, {"id", 21}};

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// Reads at most four bytes, lowest first: {0x00, 0x38} gives 0x3800, and an empty value gives 0.
uint32_t value32(std::span<const uint8_t> v) {
  uint32_t x = 0;
  for (size_t i = 0; i < v.size() && i < 4; ++i) x |= uint32_t{v[i]} << (8 * i);
  return x;
}

// One "name value" cell of the flowed lines.
struct Cell {
  std::string name;
  std::string value;
  bool changed = false;
};

// A name that `last` lacks counts as unchanged, which keeps the first stop free of marks. A
// different length alone is a change.
bool changed(const RegisterValues& last, const std::string& name, std::span<const uint8_t> now) {
  const auto it = last.find(name);
  return it != last.end() && !std::equal(it->second.begin(), it->second.end(), now.begin(), now.end());
}

// The cells one after the other, as many a line as `width` holds.
void flow(const std::vector<Cell>& cells, size_t width, std::vector<HostLine>& out) {
  HostLine line;
  size_t used = 0;
  for (const Cell& c : cells) {
    // The 1 is the blank between name and value; the blank between cells is counted in the test
    // below. At width 30, two cells of 12 columns take 25, and a third would need 38, so it starts
    // a new line. A cell wider than the line stays whole on its own line.
    const size_t w = text_width(c.name) + 1 + text_width(c.value);
    if (!line.empty() && used + 1 + w > width) {
      out.push_back(std::move(line));
      line.clear();
      used = 0;
    }
    if (!line.empty()) {
      line.push_back({" ", kHostPlain});
      ++used;
    }
    line.push_back({c.name + " ", kHostDim});
    line.push_back({c.value, c.changed ? kHostMark : kHostPlain});
    used += w;
  }
  if (!line.empty()) out.push_back(std::move(line));
}

const MachineRegister* find(std::span<const MachineRegister> machine, const std::string& name) {
  for (const MachineRegister& m : machine)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

std::string eflags_text(uint32_t eflags) {
  std::string s = "[";
  for (const Flag& f : kFlags) {
    std::string n = f.name;
    if ((eflags >> f.bit & 1) != 0)
      for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s += " " + n;
  }
  return s + " ] IOPL=" + std::to_string(eflags >> 12 & 3);
}

std::string register_hex(std::span<const uint8_t> value) {
  std::string s;
  for (size_t i = value.size(); i-- > 0;) s += hex(value[i], 2);
  return s;
}

std::string x87_value(std::span<const uint8_t> v) {
  if (v.size() < 10) return "?";
  uint64_t mantissa = 0;
  for (int i = 7; i >= 0; --i) mantissa = mantissa << 8 | v[static_cast<size_t>(i)];
  const int exponent = (v[9] & 0x7F) << 8 | v[8];
  const bool negative = (v[9] & 0x80) != 0;
  if (exponent == 0x7FFF) {
    // The shift drops the top bit, which this format stores as an explicit integer bit, so only
    // the fraction decides between infinity and nan.
    if ((mantissa << 1) == 0) return negative ? "-inf" : "inf";
    return "nan";
  }
  // The mantissa is read as an integer, so 63 comes off along with the bias: exponent 0x3FFF and
  // mantissa 2^63 give 2^63 * 2^-63 = 1. Exponent 0 (zero and denormals) scales as 1 does.
  const long double x = std::ldexp(static_cast<long double>(mantissa), (exponent == 0 ? 1 : exponent) - 16383 - 63);
  char b[48];
  std::snprintf(b, sizeof b, "%.10Lg", negative ? -x : x);
  return b;
}

std::string x87_tag(uint16_t ftag, uint16_t fstat, int i) {
  static const char* const kTags[] = {"valid", "zero", "special", "empty"};
  // Tags belong to physical registers, while st(i) counts from TOP, bits 11 to 13 of the status
  // word. With TOP 7, st(1) is (7 + 1) & 7 = 0, so its tag is the lowest two bits.
  const int physical = ((fstat >> 11 & 7) + i) & 7;
  return kTags[ftag >> (2 * physical) & 3];
}

RegisterValues register_values(const Registers& r, std::span<const MachineRegister> machine) {
  RegisterValues v{{"eax", le32(r.eax)}, {"ebx", le32(r.ebx)}, {"ecx", le32(r.ecx)}, {"edx", le32(r.edx)},
                   {"esi", le32(r.esi)}, {"edi", le32(r.edi)}, {"esp", le32(r.esp)}, {"ebp", le32(r.ebp)},
                   {"eip", le32(r.eip)}, {"eflags", le32(r.eflags)}};
  // The machine's values go in last, so one with the same name replaces the debugger's.
  for (const MachineRegister& m : machine) v[m.name] = m.value;
  return v;
}

std::vector<HostLine> register_lines(const Registers& r, std::span<const MachineRegister> machine, const RegisterValues& last,
                                     size_t width) {
  std::vector<HostLine> out;
  std::vector<Cell> cells;
  const std::pair<const char*, uint32_t> plain[] = {{"eax", r.eax}, {"ebx", r.ebx}, {"ecx", r.ecx}, {"edx", r.edx}, {"esi", r.esi},
                                                    {"edi", r.edi}, {"esp", r.esp}, {"ebp", r.ebp}, {"eip", r.eip}};
  for (const auto& [name, value] : plain) cells.push_back({name, hex(value), changed(last, name, le32(value))});
  flow(cells, width, out);
  cells.clear();
  cells.push_back({"eflags", hex(r.eflags) + " " + eflags_text(r.eflags), changed(last, "eflags", le32(r.eflags))});
  flow(cells, width, out);
  // The machine's own, a group a line (flowed on where it is longer).
  for (const char* group : {"segment", "base", "control"}) {
    cells.clear();
    for (const MachineRegister& m : machine)
      if (m.group == group) cells.push_back({m.name, register_hex(m.value), changed(last, m.name, m.value)});
    flow(cells, width, out);
  }
  return out;
}

std::vector<HostLine> vector_lines(std::span<const MachineRegister> machine, const RegisterValues& last, size_t width) {
  std::vector<HostLine> out;
  const MachineRegister* ftag = find(machine, "ftag");
  const MachineRegister* fstat = find(machine, "fstat");
  std::vector<Cell> words;
  for (const MachineRegister& m : machine) {
    if (m.group != "x87" && m.group != "sse") continue;
    const bool is_stack = m.name.size() == 3 && m.name.starts_with("st") && m.value.size() == 10;
    // Values of up to four bytes wait in `words` and share lines after the loop; a wider one is
    // flowed at once, alone.
    if (!is_stack && m.value.size() <= 4) {
      words.push_back({m.name, register_hex(m.value), changed(last, m.name, m.value)});
      continue;
    }
    std::string value = register_hex(m.value);
    if (is_stack) {
      // The tag needs both words; without either one, the line shows only the bytes and the
      // number.
      if (ftag != nullptr && fstat != nullptr)
        value += " " + x87_tag(static_cast<uint16_t>(value32(ftag->value)), static_cast<uint16_t>(value32(fstat->value)), m.name[2] - '0');
      value += " " + x87_value(m.value);
    }
    flow({Cell{m.name, value, changed(last, m.name, m.value)}}, width, out);
  }
  flow(words, width, out);
  return out;
}

}  // namespace kmx::panel
