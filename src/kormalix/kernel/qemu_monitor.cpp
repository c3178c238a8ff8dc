/*
 * Turns text answers of QEMU's monitor into typed values, with two independent parsers. The
 * register parser looks up each key in the text and reads the hexadecimal numbers behind it, and
 * it fills its result only once every required value has been found. The dump parser goes through
 * the text line by line and fills the caller's buffer, whose size fixes how many bytes must come.
 */
#include "kormalix/kernel/qemu_monitor.h"

#include <cstdlib>
#include <string>

namespace kmx::kernel {

namespace {

// The hexadecimal numbers after `key` in `text`, skipping blanks; as many
// as `out` holds; false when `key` or a number is missing.
bool numbers_after(std::string_view text, std::string_view key, std::span<uint64_t> out) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  const size_t end = text.find('\n', at);
  const std::string line(text.substr(at + key.size(), end == std::string_view::npos ? std::string_view::npos : end - at - key.size()));
  const char* p = line.c_str();
  for (uint64_t& v : out) {
    // strtoull skips leading blanks and leaves next where it stopped. If next has not moved, there
    // was no number, so a key with too few numbers after it fails. "GDT=     000f6100 00000037"
    // gives 0xF6100, then 0x37.
    char* next = nullptr;
    v = std::strtoull(p, &next, 16);
    if (next == p) return false;
    p = next;
  }
  return true;
}

std::optional<uint64_t> number_after(std::string_view text, std::string_view key) {
  uint64_t v = 0;
  if (!numbers_after(text, key, std::span<uint64_t>(&v, 1))) return std::nullopt;
  return v;
}

}  // namespace

std::optional<MonitorRegisters> parse_info_registers(std::string_view text) {
  MonitorRegisters r;
  // GDT and IDT give a base and a limit; LDT and TR have a selector in front of these.
  uint64_t gdt[2], idt[2], ldt[3], tr[3];
  const auto eip = number_after(text, "EIP="), efl = number_after(text, "EFL="), cs = number_after(text, "\nCS ="),
             ss = number_after(text, "\nSS ="), cr0 = number_after(text, "CR0="), cr3 = number_after(text, "CR3="),
             cr4 = number_after(text, "CR4=");
  if (!eip || !efl || !cs || !ss || !cr0 || !cr3 || !cr4 || !numbers_after(text, "\nGDT=", gdt) || !numbers_after(text, "\nIDT=", idt) ||
      !numbers_after(text, "\nLDT=", ldt) || !numbers_after(text, "\nTR =", tr))
    return std::nullopt;
  r.eip = static_cast<uint32_t>(*eip);
  r.eflags = static_cast<uint32_t>(*efl);
  r.cs = static_cast<uint16_t>(*cs);
  r.ss = static_cast<uint16_t>(*ss);
  // EFER is not among the values required above, so a dump without it still parses and hands on an
  // empty optional.
  r.control = {static_cast<uint32_t>(*cr0), static_cast<uint32_t>(*cr3), static_cast<uint32_t>(*cr4), number_after(text, "\nEFER=")};
  r.tables.gdt_base = static_cast<uint32_t>(gdt[0]);
  r.tables.gdt_limit = static_cast<uint16_t>(gdt[1]);
  r.tables.idt_base = static_cast<uint32_t>(idt[0]);
  r.tables.idt_limit = static_cast<uint16_t>(idt[1]);
  r.tables.ldtr = static_cast<uint16_t>(ldt[0]);
  r.tables.ldt_cache = TableRegisters::Cached{static_cast<uint32_t>(ldt[1]), static_cast<uint32_t>(ldt[2])};
  r.tables.tr = static_cast<uint16_t>(tr[0]);
  r.tables.tr_cache = TableRegisters::Cached{static_cast<uint32_t>(tr[1]), static_cast<uint32_t>(tr[2])};
  r.halted = text.find(" HLT=1") != std::string_view::npos;
  return r;
}

// On false, out may already hold the bytes read before the failure, so the caller must not use it.
bool parse_byte_dump(std::string_view text, std::span<uint8_t> out) {
  size_t n = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // QMP's human answers end their lines with CR LF
    if (line.empty()) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    std::string_view rest = line.substr(colon + 2);
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      const std::string word(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      if (word.empty()) continue;
      char* stop = nullptr;
      const unsigned long v = std::strtoul(word.c_str(), &stop, 16);
      // The test of n comes before the write below, so a dump that is too long fails instead of
      // running past out.
      if (!word.starts_with("0x") || *stop != '\0' || v > 0xFF || n == out.size()) return false;
      out[n++] = static_cast<uint8_t>(v);
    }
  }
  return n == out.size();
}

}  // namespace kmx::kernel
