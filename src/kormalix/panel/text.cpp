/*
 * Measures, cuts and formats UTF-8 text for the panel. Widths count the bytes that start a code
 * point, so text_width and both forms of cut agree on where a column begins. title_line builds on
 * them, while last_lines works on plain bytes and makes its output printable ASCII.
 */
#include "kormalix/panel/text.h"

#include <cstdio>

namespace kmx::panel {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t text_width(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += continuation(c) ? 0 : 1;
  return n;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int more = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    // A sequence that runs past the end, or a continuation byte with no start, becomes one U+FFFD,
    // and reading goes on at the next byte.
    if (more < 0 || i + static_cast<size_t>(more) >= s.size() + (more == 0 ? 1 : 0)) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte: 5, 4 or 3 for one, two or three more
    // bytes. E2 96 91 starts as 2 and becomes 0x96, then 0x2591.
    char32_t c = more == 0 ? b : b & (0x3F >> more);
    bool ok = true;
    for (int k = 1; k <= more; ++k) {
      ok = ok && continuation(s[i + static_cast<size_t>(k)]);
      c = c << 6 | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    }
    out += ok ? c : U'\uFFFD';
    // After a broken sequence only one byte is skipped, so a good character right behind it is not
    // lost.
    i += ok ? static_cast<size_t>(more) + 1 : 1;
  }
  return out;
}

std::string cut(std::string_view s, size_t width) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    // Cuts at the start of the first code point too many, so the last one kept has all its bytes.
    if (n == width) return std::string(s.substr(0, i));
    ++n;
  }
  return std::string(s);
}

HostLine cut(const HostLine& l, size_t width) {
  HostLine out;
  size_t left = width;
  for (const HostSpan& sp : l) {
    if (left == 0) break;
    const size_t w = text_width(sp.text);
    out.push_back(w <= left ? sp : HostSpan{cut(sp.text, left), sp.attr});
    left -= std::min(w, left);
  }
  return out;
}

HostLine title_line(const std::string& name, const std::string& detail, size_t width) {
  std::string t = " " + name;
  if (!detail.empty()) t += "  " + detail;
  t = cut(t, width);
  // The cut above must come first: it keeps the text within `width`, and the unsigned subtraction
  // can't wrap.
  t.append(width - text_width(t), ' ');
  return {{t, kHostTitle}};
}

std::string panel_text(const std::vector<HostLine>& panel) {
  std::string out;
  for (const HostLine& l : panel) {
    std::string t = line_text(l);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out += t + "\n";
  }
  return out;
}

std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

std::vector<std::string> last_lines(std::string_view text, size_t count) {
  // Otherwise the final newline would count as one more, empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || count == 0) return {};
  // The start of the last `count` lines.
  size_t from = text.size();
  // Each round finds the newline before one more line, going backwards. For "a\nb\nc" and count 2,
  // the newline at 3 and then the one at 1 are found, so the text from 2 on, "b\nc", is kept.
  for (size_t n = 0; n < count && from > 0; ++n) {
    const size_t nl = text.rfind('\n', from - 1);
    from = nl == std::string_view::npos ? 0 : nl + 1;
    if (nl == std::string_view::npos) break;
    if (n + 1 < count) from = nl;  // look before this newline for the next
  }
  std::vector<std::string> out(1);
  for (const char c : text.substr(from)) {
    if (c == '\n') {
      out.emplace_back();
    } else if (c != '\r') {
      out.back() += c >= 0x20 && c < 0x7F ? c : '.';
    }
  }
  return out;
}

}  // namespace kmx::panel
