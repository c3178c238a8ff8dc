// vxl-disasm [--pane] [FILE|-] [ADDRESS]
//
// Reads raw 32-bit code from FILE (or standard input when FILE is "-" or
// missing) and prints one line per instruction, laid out like a row of the
// debugger's code pane from its address column on:
//
//   00401000:8B4508              mov eax,[ebp + 08]
//
// the address of the instruction ("%08lX:", starting at the hexadecimal
// ADDRESS, default 0), its bytes as hex (at most 18 digits, the first nine
// bytes, as the pane shows them), two blanks, then the text. The text is
// printed whole; --pane cuts it after 34 characters as the pane does.
// The text is printed as the disassembler makes it, trailing blanks
// included where the instruction text has them; one without text ends at
// its bytes. The whole input is one window: the last
// instruction, if the input ends inside it, is shown cut off as the pane
// shows an instruction cut off by the end of its window.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "386.h"

namespace {

const char* window_begin = nullptr;
uint32_t start_address = 0;

int usage() {
  std::fputs("usage: vxl-disasm [--pane] [FILE|-] [ADDRESS]\n"
             "  FILE     raw 32-bit code (standard input when - or missing)\n"
             "  ADDRESS  hexadecimal address of the first byte (default 0)\n"
             "  --pane   cut the text after 34 characters, as the code pane does\n",
             stderr);
  return 2;
}

bool parse_address(const char* s, uint32_t& out) {
  std::string_view v(s);
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  if (v.size() > 1 && (v.back() == 'h' || v.back() == 'H')) v.remove_suffix(1);
  if (v.empty() || v.size() > 8) return false;
  uint32_t a = 0;
  for (char c : v) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    a = a << 4 | digit;
  }
  out = a;
  return true;
}

bool read_all(std::FILE* f, std::vector<char>& data) {
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  return !std::ferror(f);
}

// What a row shows of an instruction: its first nine bytes, and with
// --pane the first 34 characters of its text.
constexpr ptrdiff_t kShownBytes = 9;
constexpr size_t kPaneText = 34;
// The text starts two blanks after the widest bytes column.
constexpr size_t kTextColumn = 2 * kShownBytes + 2;

// The rows, formatted straight into a large buffer that goes out in whole
// writes: the output is most of what the tool does.
class Output {
 public:
  bool line(uint32_t address, const char* bytes, size_t n, const char* text, size_t text_len) {
    if (sizeof buf_ - used_ < kMaxLine && !flush()) return false;
    char* o = buf_ + used_;
    o = hex(o, address, 8);
    *o++ = ':';
    for (size_t i = 0; i < n; ++i) o = hex(o, static_cast<unsigned char>(bytes[i]), 2);
    if (text_len > 0) {
      const size_t pad = kTextColumn - 2 * n;
      std::memset(o, ' ', pad);
      o += pad;
      std::memcpy(o, text, text_len);
      o += text_len;
    }
    *o++ = '\n';
    used_ = static_cast<size_t>(o - buf_);
    return true;
  }

  bool flush() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t w = write(STDOUT_FILENO, buf_ + done, used_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    used_ = 0;
    return true;
  }

 private:
  static constexpr size_t kMaxLine = 9 + kTextColumn + sizeof ins_name + 1;
  static char* hex(char* o, uint32_t v, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) o[digits - 1 - i] = kDigits[(v >> (4 * i)) & 15];
    return o + digits;
  }
  char buf_[1 << 17];
  size_t used_ = 0;
};

int write_failed() {
  std::fprintf(stderr, "vxl-disasm: cannot write the output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

// The target address of a position in the input: the start address plus
// the distance from the first byte, modulo 2^32.
uint32_t code_address(const char* p) {
  auto distance = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(window_begin);
  return start_address + static_cast<uint32_t>(distance);
}

int main(int argc, char** argv) {
  bool pane = false;
  const char* file = nullptr;
  const char* address = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string_view a(argv[i]);
    if (a == "--pane") pane = true;
    else if (a == "-h" || a == "--help") return usage(), 0;
    else if (a.size() > 1 && a[0] == '-') return usage();
    else if (!file) file = argv[i];
    else if (!address) address = argv[i];
    else return usage();
  }
  if (address && !parse_address(address, start_address)) {
    std::fprintf(stderr, "vxl-disasm: not a 32-bit hexadecimal address: %s\n", address);
    return 2;
  }

  std::vector<char> code;
  if (!file || std::strcmp(file, "-") == 0) {
    if (!read_all(stdin, code)) {
      std::fprintf(stderr, "vxl-disasm: cannot read standard input: %s\n", std::strerror(errno));
      return 1;
    }
  } else {
    std::FILE* f = std::fopen(file, "rb");
    if (!f) {
      std::fprintf(stderr, "vxl-disasm: cannot open %s: %s\n", file, std::strerror(errno));
      return 1;
    }
    bool ok = read_all(f, code);
    int err = errno;
    std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "vxl-disasm: cannot read %s: %s\n", file, std::strerror(err));
      return 1;
    }
  }

  window_begin = code.data();
  const char* end = code.data() + code.size();
  set_code_window(window_begin, end);
  Output out;
  for (const char* p = window_begin; p < end;) {
    const char* pstart = p;
    const uint32_t at = code_address(p);
    p = make_inst(p);
    size_t name_len = std::strlen(ins_name);
    if (pane && name_len > kPaneText) name_len = kPaneText;
    if (!out.line(at, pstart, static_cast<size_t>(std::min<ptrdiff_t>(p - pstart, kShownBytes)), ins_name, name_len)) return write_failed();
  }
  if (!out.flush()) return write_failed();
  return 0;
}
