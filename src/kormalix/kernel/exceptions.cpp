#include "kormalix/kernel/exceptions.h"

#include <array>
#include <cstdlib>

#include "kormalix/kernel/memory_reader.h"

namespace kmx::kernel {

namespace {

constexpr uint8_t kPageFault = 14;

bool is_selector_fault(uint8_t vector) { return vector >= 10 && vector <= 13; }

// The hexadecimal number after `key` in `line` (nullopt when there is none).
std::optional<uint32_t> field(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string digits(line.substr(at + key.size(), 16));
  char* end = nullptr;
  const unsigned long v = std::strtoul(digits.c_str(), &end, 16);
  if (end == digits.c_str()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string vector_mnemonic(uint8_t vector) {
  static constexpr std::array<const char*, 20> kNames = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "",
                                                         "#TS", "#NP", "#SS", "#GP", "#PF", "",    "#MF", "#AC", "#MC", "#XM"};
  return vector < kNames.size() ? kNames[vector] : "";
}

std::string vector_words(uint8_t vector) {
  const std::string m = vector_mnemonic(vector);
  return m.empty() ? "vector " + hex(vector, 2) + "h" : m;
}

bool has_error_code(uint8_t vector) { return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17 || vector == 21; }

std::string error_code_words(uint8_t vector, uint32_t code) {
  if (vector == kPageFault) {
    std::string s = std::string((code & 1) != 0 ? "protection" : "not present") +
                    ((code & 16) != 0  ? ", fetch"
                     : (code & 2) != 0 ? ", write"
                                       : ", read") +
                    ((code & 4) != 0 ? ", user" : ", supervisor");
    if ((code & 8) != 0) s += ", reserved bit";
    return s;
  }
  if (!is_selector_fault(vector) || code == 0) return "";
  const uint32_t index = code >> 3 & 0x1FFF;
  std::string s = (code & 2) != 0   ? "IDT vector " + hex(index, 2) + "h"
                  : (code & 4) != 0 ? "LDT selector " + hex(code & 0xFFFC, 4) + "h"
                                    : "GDT selector " + hex(code & 0xFFFC, 4) + "h";
  if ((code & 1) != 0) s += ", external";
  return s;
}

std::string event_words(const ExceptionEvent& e, bool with_eip) {
  std::string s = vector_words(e.vector);
  if (with_eip) s += " at " + hex(e.eip, 8) + "h";
  if (e.vector == kPageFault && e.cr2) s += ", CR2 " + hex(*e.cr2, 8);
  if (e.error_code && has_error_code(e.vector) && e.vector != 8 && e.vector != 17) {
    s += ", error " + hex(*e.error_code, 4) + "h";
    const std::string words = error_code_words(e.vector, *e.error_code);
    if (!words.empty()) s += " (" + words + ")";
  }
  return s;
}

std::string fault_chain(std::span<const ExceptionEvent> events, bool triple_fault) {
  std::string s;
  for (size_t i = 0; i < events.size(); ++i) {
    const bool same_place = i > 0 && events[i].eip == events[i - 1].eip;
    s += (i ? " -> " : "") + event_words(events[i], !same_place);
  }
  if (triple_fault) s += s.empty() ? "triple fault" : " -> triple fault";
  return s;
}

// QEMU logs an exception as "check_exception old: OLD new NEW" (OLD not
// FFFFFFFFh while it delivered exception OLD) and then, for every event,
// "N: v=VV e=EEEE i=I cpl=C IP=SSSS:EIP pc=... SP=..." (i=1 for INT n,
// INT3, INTO), a page fault with "CR2=" on that line (older versions on
// the register dump's CR0 line after it). An event raised while another
// was delivered continues that one's chain: QEMU says so for an exception
// during an exception's delivery; for one during the delivery of an
// interrupt (INT n or a device's) it does not, so an exception at the very
// CS:EIP and SP of an interrupt is taken as raised by its delivery.
LoggedChain chain_from_qemu_log(std::string_view log) {
  LoggedChain chain;
  // From the check_exception line before the event: none seen, an
  // exception raised while none was being delivered, or one raised while
  // delivering another.
  enum class Nested : uint8_t { Unknown, No, Yes } nested = Nested::Unknown;
  std::string last_place;       // CS:EIP and SP of the last event
  bool last_interrupt = false;  // the last event came with no check_exception line
  bool want_cr2 = false;
  while (!log.empty()) {
    const size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    if (line.starts_with("check_exception old: ")) {
      nested = line.starts_with("check_exception old: 0xffffffff") ? Nested::No : Nested::Yes;
      continue;
    }
    if (line.starts_with("Triple fault")) {
      chain.triple_fault = true;
      nested = Nested::Unknown;
      continue;
    }
    if (want_cr2 && line.starts_with("CR0=")) {
      if (const auto cr2 = field(line, "CR2=")) chain.events.back().cr2 = cr2;
      want_cr2 = false;
      continue;
    }
    const size_t v = line.find(": v=");
    const std::optional<uint32_t> vector = v == std::string_view::npos ? std::nullopt : field(line, ": v=");
    const size_t ip = line.find(" IP=");
    if (!vector || ip == std::string_view::npos) continue;
    ExceptionEvent e;
    e.vector = static_cast<uint8_t>(*vector);
    e.software = field(line, " i=").value_or(0) != 0;
    e.cpl = static_cast<uint8_t>(field(line, " cpl=").value_or(0) & 3);
    const size_t colon = line.find(':', ip);
    if (colon != std::string_view::npos) e.eip = field(line.substr(colon), ":").value_or(0);
    if (has_error_code(e.vector) && !e.software) e.error_code = field(line, " e=");
    if (e.vector == kPageFault) e.cr2 = field(line, " CR2=");
    want_cr2 = e.vector == kPageFault && !e.cr2;
    const size_t pc = line.find(" pc=", ip), sp = line.find(" SP=", ip);
    const std::string place = std::string(line.substr(ip, pc == std::string_view::npos ? 0 : pc - ip)) +
                              std::string(line.substr(sp == std::string_view::npos ? line.size() : sp, 18));
    const bool continues = !e.software && (nested == Nested::Yes || (last_interrupt && place == last_place));
    if (!continues || chain.triple_fault) chain = {};
    chain.events.push_back(e);
    last_place = place;
    last_interrupt = nested == Nested::Unknown;
    nested = Nested::Unknown;
  }
  return chain;
}

}  // namespace kmx::kernel
