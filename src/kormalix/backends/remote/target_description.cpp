/*
 * Turns a stub's target XML and its hex register dump into named register values.
 * parse_target_description walks the XML text with collect, which follows includes and shares one
 * running number, then sorts by number. registers_from_g depends on that order, because a
 * register's offset in the reply is the sum of the sizes before it. x87_physical_to_stack
 * rearranges values already extracted, while register_number and control_registers_from_monitor
 * work from a description and from monitor text.
 */
#include "kormalix/backends/remote/target_description.h"

#include <algorithm>
#include <cstdlib>

#include "kormalix/backends/remote/packet.h"

namespace kmx::remote {

namespace {

// Levels below the top document, which has depth 0. Documents that include each other would
// otherwise recurse without end.
constexpr int kIncludeDepth = 4;

// The value of attribute `name` in one element's text, or nullopt.
std::optional<std::string> attribute(std::string_view element, std::string_view name) {
  for (size_t at = 0; (at = element.find(name, at)) != std::string_view::npos; at += name.size()) {
    // A match counts only after whitespace, so a search for "name" in altname="a" name="eax"
    // passes over the tail of altname and yields eax.
    const bool starts = at > 0 && (element[at - 1] == ' ' || element[at - 1] == '\t' || element[at - 1] == '\n' || element[at - 1] == '\r');
    size_t i = at + name.size();
    while (i < element.size() && element[i] == ' ') ++i;
    if (!starts || i >= element.size() || element[i] != '=') continue;
    ++i;
    while (i < element.size() && element[i] == ' ') ++i;
    if (i >= element.size() || (element[i] != '"' && element[i] != '\'')) continue;
    // The closing quote must be of the same kind as the opening one, so the other kind may stand
    // inside the value.
    const size_t end = element.find(element[i], i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(element.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

// Plain text scan, appending to `out` in document order. `next` is a reference so that numbering
// runs on through an included document and back into the one that included it.
void collect(std::string_view xml, const std::function<std::string(const std::string&)>& include, int depth,
             std::vector<RegisterDescription>& out, uint32_t& next) {
  for (size_t at = 0; (at = xml.find('<', at)) != std::string_view::npos;) {
    if (xml.substr(at).starts_with("<!--")) {
      const size_t end = xml.find("-->", at + 4);
      // An unclosed comment or tag ends this document's scan; what was collected before it stays.
      if (end == std::string_view::npos) return;
      at = end + 3;
      continue;
    }
    const size_t end = xml.find('>', at);
    if (end == std::string_view::npos) return;
    const std::string_view element = xml.substr(at, end - at + 1);
    at = end + 1;
    if (element.starts_with("<reg ") || element.starts_with("<reg\t") || element.starts_with("<reg\n")) {
      const std::optional<std::string> name = attribute(element, "name"), bits = attribute(element, "bitsize");
      if (!name || !bits) continue;
      RegisterDescription r;
      r.name = *name;
      r.bits = static_cast<uint32_t>(std::strtoul(bits->c_str(), nullptr, 10));
      // An explicit regnum also moves the counter: regnum="8" followed by a register without one
      // gives 8 and 9.
      if (const std::optional<std::string> n = attribute(element, "regnum")) next = static_cast<uint32_t>(std::strtoul(n->c_str(), nullptr, 10));
      r.number = next++;
      // A register of zero or uneven size is dropped only after it has taken its number, so the
      // numbers after it do not shift.
      if (r.bits > 0 && r.bits % 8 == 0) out.push_back(std::move(r));
    } else if (element.starts_with("<xi:include") && depth < kIncludeDepth) {
      if (const std::optional<std::string> href = attribute(element, "href")) collect(include(*href), include, depth + 1, out, next);
    }
  }
}

struct Group {
  const char* group;
  std::vector<std::string_view> names;
};
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"segment", {"cs", "ss", "ds", "es", "fs", "gs"}},
      {"base", {"fs_base", "gs_base", "k_gs_base"}},
      {"control", {"cr0", "cr2", "cr3", "cr4", "cr8", "efer"}},
      {"x87", {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7", "fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"}},
      {"sse", {"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "mxcsr"}},
  };
  return g;
}

// The i386 order of a `g` reply.
constexpr const char* kCore[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags"};

}  // namespace

std::vector<RegisterDescription> parse_target_description(std::string_view xml,
                                                           const std::function<std::string(const std::string&)>& include) {
  std::vector<RegisterDescription> out;
  uint32_t next = 0;
  collect(xml, include, 0, out, next);
  // Stable, so registers that share a number keep their document order.
  std::stable_sort(out.begin(), out.end(), [](const RegisterDescription& a, const RegisterDescription& b) { return a.number < b.number; });
  return out;
}

std::string register_group(const std::string& name) {
  for (const Group& g : groups())
    if (std::find(g.names.begin(), g.names.end(), name) != g.names.end()) return g.group;
  return {};
}

std::vector<MachineRegister> registers_from_g(const std::vector<RegisterDescription>& description, std::string_view g) {
  std::vector<MachineRegister> out;
  size_t at = 0;
  for (const RegisterDescription& d : description) {
    // Four bits a hex digit: a 32-bit register takes 8 digits and, further down, must decode to 4
    // bytes.
    const size_t digits = d.bits / 4;
    // Offsets only grow, so the first register that does not fit ends the walk.
    if (at + digits > g.size()) break;
    const std::string_view hex = g.substr(at, digits);
    // Advance before the group test: registers the host does not list still take up room in the
    // reply.
    at += digits;
    const std::string group = register_group(d.name);
    if (group.empty()) continue;
    std::vector<uint8_t> value = from_hex(hex);
    if (value.size() != d.bits / 8) continue;  // "xx": not available
    out.push_back({group, d.name, std::move(value)});
  }
  return out;
}

void x87_physical_to_stack(std::vector<MachineRegister>& regs) {
  const auto named = [&](const std::string& n) -> MachineRegister* {
    for (MachineRegister& r : regs)
      if (r.name == n) return &r;
    return nullptr;
  };
  const MachineRegister* fstat = named("fstat");
  if (fstat == nullptr || fstat->value.size() < 2) return;
  // The value is stored low byte first, so byte 1 holds bits 8-15 and its bits 3-5 are TOP. With
  // fstat 3800h, byte 1 is 38h and TOP is 7: st0 takes physical 7 and st1 physical 0.
  const unsigned top = (fstat->value[1] >> 3) & 7;
  // Copied first, since the values are overwritten in place. A missing register returns before the
  // first write, leaving the list as it was.
  std::vector<std::vector<uint8_t>> physical(8);
  for (unsigned i = 0; i < 8; ++i) {
    const MachineRegister* r = named("st" + std::to_string(i));
    if (r == nullptr) return;
    physical[i] = r->value;
  }
  for (unsigned i = 0; i < 8; ++i) named("st" + std::to_string(i))->value = physical[(top + i) % 8];
}

std::optional<uint32_t> register_number(const std::vector<RegisterDescription>& description, const std::string& name) {
  for (const RegisterDescription& d : description)
    if (d.name == name) return d.number;
  // A description that lacks the name gives no number; the built-in order applies only without a
  // description.
  if (!description.empty()) return std::nullopt;
  for (uint32_t i = 0; i < std::size(kCore); ++i)
    if (name == kCore[i]) return i;
  return std::nullopt;
}

std::vector<MachineRegister> control_registers_from_monitor(std::string_view text) {
  std::vector<MachineRegister> out;
  for (const char* n : {"CR0", "CR2", "CR3", "CR4"}) {
    const std::string key = std::string(n) + "=";
    const size_t at = text.find(key);
    if (at == std::string_view::npos) continue;
    // Sixteen digits at most, which is what 64 bits can hold.
    const std::string_view digits = text.substr(at + key.size(), 16);
    size_t len = 0;
    while (len < digits.size() && hex_digit(digits[len]) >= 0) ++len;
    if (len == 0) continue;
    const uint64_t v = std::strtoull(std::string(digits.substr(0, len)).c_str(), nullptr, 16);
    std::string name = n;
    name[0] = 'c';
    name[1] = 'r';
    // Keeps the low 32 bits, low byte first: CR0=00000011 becomes 11 00 00 00.
    out.push_back({"control", name, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}});
  }
  return out;
}

}  // namespace kmx::remote
