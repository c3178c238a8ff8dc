/*
 * Formats target memory, registers and system tables as lines of text for the command line.
 * examine reads through the TargetView callbacks, one unit, character or instruction at a time,
 * and hands numeric units to unit_text, which value_text also uses for a single value. An
 * unreadable address becomes an error line that ends the listing, with `next` left at that
 * address. register_lines and table_part read no memory: the first lays out values it is given,
 * the second filters finished lines by following their headings.
 */
#include "kormalix/commands/answers.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kormalix/commands/expression.h"

namespace kmx::commands {

namespace {

// A letter other than b, h or g, 'w' included, means four bytes.
uint32_t unit_bytes(char size) { return size == 'b' ? 1 : size == 'h' ? 2 : size == 'g' ? 8 : 4; }

// Units a line, as gdb puts them.
int per_line(char format, uint32_t bytes) {
  if (format == 'c') return 8;
  if (format == 'a') return bytes == 8 ? 2 : 4;
  // Binary units are wide, so fewer fit: four a line for one or two bytes, two for four bytes, one
  // for eight.
  if (format == 't') return bytes >= 4 ? (bytes == 8 ? 1 : 2) : 4;
  return bytes == 1 || bytes == 2 ? 8 : bytes == 4 ? 4 : 2;
}

// `v` must be zero-extended, with no bits set above `bytes`; the signed case relies on that.
std::string unit_text(char format, uint64_t v, uint32_t bytes, const TargetView& view) {
  char s[96];
  const unsigned bits = bytes * 8;
  switch (format) {
    case 'x': std::snprintf(s, sizeof s, "%0*llX", static_cast<int>(bytes * 2), static_cast<unsigned long long>(v)); break;
    case 'u': std::snprintf(s, sizeof s, "%llu", static_cast<unsigned long long>(v)); break;
    case 'd': {
      // Sign extension by subtraction: the byte FFh has its top bit set, so 255 - 256 gives -1.
      // Eight-byte units are cast instead, because a shift by 64 is undefined.
      const long long x = bits == 64 ? static_cast<long long>(v)
                                     : (v >> (bits - 1)) != 0 ? static_cast<long long>(v) - (1ll << bits) : static_cast<long long>(v);
      std::snprintf(s, sizeof s, "%lld", x);
      break;
    }
    case 'o': std::snprintf(s, sizeof s, "0%llo", static_cast<unsigned long long>(v)); break;
    case 't': {
      std::string b;
      // Full width, highest bit first: the byte 5 gives 00000101. The result is returned directly
      // and does not pass through `s`.
      for (unsigned i = bits; i-- > 0;) b += (v >> i & 1) != 0 ? '1' : '0';
      return b;
    }
    case 'c': {
      // Only the low byte is shown, which matters when value_text passes a whole 32-bit value. 41h
      // gives 65 'A', and 0Ah gives 10 '\x0a'.
      const auto c = static_cast<uint8_t>(v);
      if (c >= 0x20 && c < 0x7F)
        std::snprintf(s, sizeof s, "%u '%c'", c, c);
      else
        std::snprintf(s, sizeof s, "%u '\\x%02x'", c, c);
      break;
    }
    case 'a': {
      // Places are looked up by 32-bit address, so an eight-byte unit is named by its low half
      // while its hex shows the whole.
      const std::string place = view.describe(static_cast<uint32_t>(v));
      std::snprintf(s, sizeof s, "%08llX", static_cast<unsigned long long>(v));
      return place.empty() ? std::string(s) : std::string(s) + " <" + place + ">";
    }
    default: s[0] = 0;
  }
  return s;
}

std::string address_label(uint32_t a, const TargetView& view) {
  const std::string place = view.describe(a);
  return hex8(a) + (place.empty() ? "" : " <" + place + ">") + ":";
}

}  // namespace

std::string value_text(char format, uint32_t v, const TargetView& view) { return unit_text(format, v, 4, view); }

std::string disassemble(std::span<const uint8_t> code, uint32_t address, size_t& length) {
  ZydisDisassembledInstruction insn;
  // `address` is the run-time address, so relative jumps and calls print their absolute targets.
  if (!ZYAN_SUCCESS(ZydisDisassembleIntel(ZYDIS_MACHINE_MODE_LEGACY_32, address, code.data(), code.size(), &insn))) {
    length = 0;
    return "(bad)";
  }
  length = insn.info.length;
  return insn.text;
}

Examined examine(const Examine& e, const TargetView& view) {
  Examined out;
  uint32_t a = e.address;
  // A count below one still shows one unit.
  const int count = std::max(1, e.count);
  if (e.format == 's' || e.format == 'i') {
    for (int n = 0; n < count; ++n) {
      if (e.format == 's') {
        std::string text;
        uint32_t p = a;
        bool ended = false;
        // Read byte by byte, so a string that ends just before unreadable memory is shown whole.
        // After 200 characters without a zero it is cut with "..." and the next string starts at
        // the following character.
        for (int i = 0; i < 200; ++i, ++p) {
          uint8_t c = 0;
          if (!view.read(p, std::span<uint8_t>(&c, 1))) {
            // Text read before the failure is kept and marked "..."; the error appears only if the
            // very first byte failed.
            out.lines.push_back(address_label(a, view) + " " + (text.empty() ? "<error: cannot read memory at " + hex8(p) + ">" : "\"" + text + "\"..."));
            out.next = p;
            return out;
          }
          if (c == 0) {
            ended = true;
            // Step past the terminator, since `break` skips the loop's own increment; otherwise
            // the next string would begin on the zero and be empty.
            ++p;
            break;
          }
          char esc[8];
          if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
          } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
          } else {
            // Octal with three digits at all times, so a digit that follows cannot be taken as
            // part of the escape: a newline is \012.
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            text += esc;
          }
        }
        out.lines.push_back(address_label(a, view) + " \"" + text + (ended ? "\"" : "\"..."));
        a = p;
      } else {
        // The bytes that can be read, up to an instruction's longest.
        uint8_t code[15];
        size_t have = 0;
        while (have < sizeof code && view.read(a + static_cast<uint32_t>(have), std::span<uint8_t>(code + have, 1))) ++have;
        if (have == 0) {
          out.lines.push_back(address_label(a, view) + " <error: cannot read memory at " + hex8(a) + ">");
          out.next = a;
          return out;
        }
        size_t length = 0;
        const std::string text = disassemble(std::span<const uint8_t>(code, have), a, length);
        out.lines.push_back(address_label(a, view) + " " + text);
        // Undecodable bytes report length 0; moving on by at least one keeps the listing from
        // repeating the same address.
        a += static_cast<uint32_t>(std::max<size_t>(length, 1));
      }
    }
    out.next = a;
    return out;
  }
  // Format 'c' shows single bytes whatever size was asked for.
  const uint32_t bytes = unit_bytes(e.format == 'c' ? 'b' : e.size);
  const int line_units = per_line(e.format, bytes);
  std::string line;
  for (int n = 0; n < count; ++n) {
    if (n % line_units == 0) {
      // `line` is empty only before the first unit; later a full line is pushed here, and the last
      // one after the loop.
      if (!line.empty()) out.lines.push_back(line);
      line = address_label(a, view);
    }
    uint8_t b[8] = {};
    if (!view.read(a, std::span<uint8_t>(b, bytes))) {
      out.lines.push_back(line + " <error: cannot read memory at " + hex8(a) + ">");
      out.next = a;
      return out;
    }
    uint64_t v = 0;
    // Little-endian, so the loop starts at the highest byte: 78 56 34 12 becomes 12345678h.
    for (uint32_t i = bytes; i-- > 0;) v = v << 8 | b[i];
    line += " " + unit_text(e.format, v, bytes, view);
    a += bytes;
  }
  if (!line.empty()) out.lines.push_back(line);
  out.next = a;
  return out;
}

std::string eflags_text(uint32_t eflags) {
  struct Flag {
    int bit;
    const char* name;
  };
  // Single-bit flags, lowest first. Bits outside the table are not shown: 246h has bits 1, 2, 6
  // and 9 set and gives "[ PF ZF IF ]".
  static constexpr Flag kFlags[] = {{0, "CF"}, {2, "PF"}, {4, "AF"}, {6, "ZF"}, {7, "SF"}, {8, "TF"}, {9, "IF"}, {10, "DF"},
                                    {11, "OF"}, {14, "NT"}, {16, "RF"}, {17, "VM"}, {18, "AC"}, {19, "VIF"}, {20, "VIP"}, {21, "ID"}};
  std::string s = "[ ";
  for (const Flag& f : kFlags)
    if ((eflags >> f.bit & 1) != 0) s += std::string(f.name) + " ";
  return s + "]";
}

std::vector<std::string> register_lines(const Registers& r, const std::vector<MachineRegister>& more, const std::vector<std::string>& only) {
  std::vector<std::string> out;
  const auto wanted = [&](const std::string& name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  char line[200];
  const std::pair<const char*, uint32_t> eight[] = {{"eax", r.eax}, {"ecx", r.ecx}, {"edx", r.edx}, {"ebx", r.ebx}, {"esp", r.esp},
                                                    {"ebp", r.ebp}, {"esi", r.esi}, {"edi", r.edi}, {"eip", r.eip}};
  for (const auto& [name, v] : eight) {
    if (!wanted(name)) continue;
    // Hex, then the same bits as a signed number: FFFFFFFF is followed by -1.
    std::snprintf(line, sizeof line, "%-10s %08X  %d", name, v, static_cast<int32_t>(v));
    out.emplace_back(line);
  }
  if (wanted("eflags")) {
    std::snprintf(line, sizeof line, "%-10s %08X  %s", "eflags", r.eflags, eflags_text(r.eflags).c_str());
    out.emplace_back(line);
  }
  for (const MachineRegister& m : more) {
    if (!wanted(m.name)) continue;
    std::string hex;
    // Values are held low byte first, so they are printed from the end to read as one number.
    for (size_t i = m.value.size(); i-- > 0;) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", m.value[i]);
      hex += b;
    }
    std::snprintf(line, sizeof line, "%-10s %s", m.name.c_str(), hex.c_str());
    out.emplace_back(line);
  }
  // Reported only when none of the requested names matched, and then for the first of them.
  if (out.empty() && !only.empty()) out.push_back("Invalid register `" + only.front() + "'");
  return out;
}

std::vector<std::string> table_part(const std::vector<std::string>& tables, std::string_view which) {
  // Returning early for an empty input also lets front() be used below.
  if (which == "tables" || tables.empty()) return tables;
  // Each line's part: a heading starts one; the walk's last line ends it,
  // and what follows the walk is the findings.
  enum class Part { Registers, Gdt, Idt, Tss, Walk, Findings };
  const auto heading = [](const std::string& l) -> std::optional<Part> {
    if (l.starts_with("GDT  ") || l.starts_with("LDT  ")) return Part::Gdt;
    if (l.starts_with("IDT  ")) return Part::Idt;
    if (l.starts_with("TSS  ")) return Part::Tss;
    if (l.starts_with("linear ")) return Part::Walk;
    return std::nullopt;
  };
  // Any other word, "tab" among them, selects the page walk.
  const Part wanted = which == "gdt" ? Part::Gdt : which == "idt" ? Part::Idt : which == "tss" ? Part::Tss : Part::Walk;
  std::vector<std::string> out = {tables.front()};
  // Lines ahead of the first heading still belong to the registers, which is how their problems
  // are kept.
  Part part = Part::Registers;
  bool walk_done = false;
  for (size_t i = 1; i < tables.size(); ++i) {
    const std::string& l = tables[i];
    // Tested before the headings, so a finding that happens to begin like one is not taken for a
    // table.
    if (walk_done) {
      part = Part::Findings;
    } else if (const std::optional<Part> h = heading(l)) {
      part = *h;
    }
    // Set after this line's part is decided: the closing line itself still counts as the walk, and
    // findings start with the next one.
    if (part == Part::Walk && (l.starts_with("-> physical") || l.starts_with("stopped: "))) walk_done = true;
    if (part == wanted || part == Part::Findings || part == Part::Registers) out.push_back(l);
  }
  return out;
}

}  // namespace kmx::commands
