#include "kormalix/panel/panel.h"

#include <cstdio>

namespace kmx::panel {

std::vector<HostLine> Panel::build(Backend& b, const StopContext& c, Display::Size size) {
  std::vector<HostLine> lines;
  if (size.rows <= 0 || size.columns <= 0) return lines;
  const Registers r = b.registers();
  char eip[32];
  std::snprintf(eip, sizeof eip, "EIP %08X", r.eip);
  lines.push_back({{"Stop", kHostTitle}});
  lines.push_back({{c.words.empty() ? b.stop_facts().words : c.words, kHostPlain}});
  lines.push_back({{eip, kHostPlain}});
  last_regs_ = r;
  have_last_ = true;
  if (static_cast<int>(lines.size()) > size.rows) lines.resize(static_cast<size_t>(size.rows));
  return lines;
}

}  // namespace kmx::panel
