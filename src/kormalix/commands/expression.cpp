#include "kormalix/commands/expression.h"

#include <array>
#include <charconv>
#include <string>
#include <cctype>
#include <cstdio>

namespace kmx::commands {

namespace {

struct Failure {
  std::string words;
};

constexpr std::array<std::string_view, 10> kRegisters = {"eax", "ebx", "ecx", "edx", "esi", "edi", "esp", "ebp", "eip", "eflags"};

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '@'; }

// A recursive descent over C's precedence levels, lowest first. While
// `live_` is false (the side of && or || that C does not evaluate) the
// operands are parsed but nothing is read, looked up or divided.
class Parser {
 public:
  Parser(std::string_view text, ExpressionContext& c) : text_(text), context_(c) {}

  uint32_t whole() {
    const uint32_t v = logical_or();
    blanks();
    if (at_ < text_.size()) fail("unexpected '" + std::string(text_.substr(at_)) + "'");
    return v;
  }

 private:
  [[noreturn]] static void fail(std::string words) { throw Failure{std::move(words)}; }

  void blanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Takes `op` when it comes next and is not the start of a longer
  // operator given in `not_before` (so that '<' does not take "<<").
  bool take(std::string_view op, std::string_view not_before = {}) {
    blanks();
    if (text_.substr(at_, op.size()) != op) return false;
    if (!not_before.empty() && at_ + op.size() < text_.size() && not_before.find(text_[at_ + op.size()]) != std::string_view::npos)
      return false;
    at_ += op.size();
    return true;
  }
  void expect(std::string_view op) {
    if (!take(op)) fail("expected '" + std::string(op) + "'" + (at_ < text_.size() ? " at '" + std::string(text_.substr(at_)) + "'" : " at the end"));
  }

  uint32_t logical_or() {
    uint32_t v = logical_and();
    while (take("||")) {
      const bool was = live_;
      live_ = live_ && v == 0;
      const uint32_t r = logical_and();
      live_ = was;
      v = (v != 0 || r != 0) ? 1 : 0;
    }
    return v;
  }
  uint32_t logical_and() {
    uint32_t v = bit_or();
    while (take("&&")) {
      const bool was = live_;
      live_ = live_ && v != 0;
      const uint32_t r = bit_or();
      live_ = was;
      v = (v != 0 && r != 0) ? 1 : 0;
    }
    return v;
  }
  uint32_t bit_or() {
    uint32_t v = bit_xor();
    while (take("|", "|")) v |= bit_xor();
    return v;
  }
  uint32_t bit_xor() {
    uint32_t v = bit_and();
    while (take("^")) v ^= bit_and();
    return v;
  }
  uint32_t bit_and() {
    uint32_t v = equality();
    while (take("&", "&")) v &= equality();
    return v;
  }
  uint32_t equality() {
    uint32_t v = relation();
    for (;;) {
      if (take("=="))
        v = v == relation();
      else if (take("!="))
        v = v != relation();
      else
        return v;
    }
  }
  uint32_t relation() {
    uint32_t v = shift();
    for (;;) {
      if (take("<="))
        v = v <= shift();
      else if (take(">="))
        v = v >= shift();
      else if (take("<", "<"))
        v = v < shift();
      else if (take(">", ">"))
        v = v > shift();
      else
        return v;
    }
  }
  uint32_t shift() {
    uint32_t v = sum();
    for (;;) {
      if (take("<<")) {
        const uint32_t n = sum();
        v = n >= 32 ? 0 : v << n;
      } else if (take(">>")) {
        const uint32_t n = sum();
        v = n >= 32 ? 0 : v >> n;
      } else {
        return v;
      }
    }
  }
  uint32_t sum() {
    uint32_t v = product();
    for (;;) {
      if (take("+"))
        v += product();
      else if (take("-"))
        v -= product();
      else
        return v;
    }
  }
  uint32_t product() {
    uint32_t v = unary();
    for (;;) {
      const bool div = take("/"), mod = !div && take("%");
      if (!div && !mod) {
        if (!take("*")) return v;
        v *= unary();
        continue;
      }
      const uint32_t d = unary();
      if (d == 0) {
        if (live_) fail("division by zero");
        v = 0;
      } else {
        v = div ? v / d : v % d;
      }
    }
  }
  // Every level of nesting passes here: a bound keeps a hostile line from
  // the end of the stack.
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) fail("expression nested too deeply");
    }
    ~Depth() { --p_.depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    Parser& p_;
  };
  static constexpr int kMaxDepth = 200;

  uint32_t unary() {
    const Depth d(*this);
    if (take("-")) return 0u - unary();
    if (take("+")) return unary();
    if (take("~")) return ~unary();
    if (take("!", "=")) return unary() == 0 ? 1 : 0;
    if (take("*")) {
      blanks();
      uint32_t size = 4;
      if (const auto c = memory_cast(text_.substr(at_))) {
        size = c->size;
        at_ += c->length;
      }
      return load(unary(), size);
    }
    return primary();
  }
  uint32_t load(uint32_t address, uint32_t size) {
    if (!live_) return 0;
    std::array<uint8_t, 4> b{};
    if (!context_.read(address, std::span<uint8_t>(b.data(), size))) fail("cannot read memory at " + hex8(address));
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
  }
  uint32_t primary() {
    blanks();
    if (at_ >= text_.size()) fail(at_ == 0 ? "an expression is needed" : "expected a value at the end");
    const char c = text_[at_];
    if (take("(")) {
      const uint32_t v = logical_or();
      expect(")");
      return v;
    }
    if (take("[")) {
      const uint32_t a = logical_or();
      expect("]");
      return load(a, 4);
    }
    if (std::isdigit(static_cast<unsigned char>(c))) return number();
    if (c == '$') {
      ++at_;
      if (take("$")) return recalled(-1);
      if (at_ >= text_.size() || !name_char(text_[at_])) return recalled(0);
      if (std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        const std::string digits = word();
        int n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) fail("no value $" + digits);
        return recalled(n);
      }
      const std::string name = word();
      const auto r = register_name(name);
      if (!r) fail("no register $" + name);
      return live_ ? context_.register_value(*r) : 0;
    }
    if (name_start(c)) {
      const std::string name = word();
      const auto r = register_name(name);
      if (!live_) return 0;
      const auto s = context_.symbol(name);
      if (r && s) fail("'" + name + "' is a register and a symbol: write $" + name + " for the register");
      if (r) return context_.register_value(*r);
      if (!s) fail("no symbol '" + name + "'");
      return *s;
    }
    fail("unexpected '" + std::string(text_.substr(at_)) + "'");
  }
  uint32_t recalled(int n) {
    if (!live_) return 0;
    const std::optional<uint32_t> v = context_.history(n);
    if (!v)
      fail(n > 0   ? "History has not yet reached $" + std::to_string(n) + "."
           : n == 0 ? std::string("the value history is empty")
                    : std::string("the value history has no value before the last"));
    return *v;
  }
  std::string word() {
    const size_t from = at_;
    while (at_ < text_.size() && name_char(text_[at_])) ++at_;
    return std::string(text_.substr(from, at_ - from));
  }
  uint32_t number() {
    const size_t from = at_;
    while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) ++at_;
    const std::string_view w = text_.substr(from, at_ - from);
    std::string_view digits = w;
    int base = 10;
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
      digits = w.substr(2);
      base = 16;
    } else if (w.size() > 1 && (w.back() == 'h' || w.back() == 'H')) {
      digits = w.substr(0, w.size() - 1);
      base = 16;
    }
    uint64_t v = 0;
    for (const char d : digits) {
      const int x = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                    : std::isxdigit(static_cast<unsigned char>(d)) ? std::tolower(static_cast<unsigned char>(d)) - 'a' + 10
                                                                   : 99;
      if (x >= base) fail("not a number: '" + std::string(w) + "'");
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(x);
      if (v > 0xFFFFFFFFull) fail("number too large for 32 bits: " + std::string(w));
    }
    if (digits.empty()) fail("not a number: '" + std::string(w) + "'");
    return static_cast<uint32_t>(v);
  }

  std::string_view text_;
  ExpressionContext& context_;
  size_t at_ = 0;
  bool live_ = true;
  int depth_ = 0;
};

}  // namespace

std::string hex8(uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08X", v);
  return s;
}

std::optional<std::string> register_name(std::string_view name) {
  if (name == "pc") return "eip";
  if (name == "sp") return "esp";
  if (name == "fp") return "ebp";
  for (const std::string_view r : kRegisters)
    if (r == name) return std::string(r);
  return std::nullopt;
}

std::optional<Cast> memory_cast(std::string_view text) {
  struct Known {
    std::string_view spelling;
    uint32_t size;
  };
  static constexpr Known kCasts[] = {{"(u8*)", 1}, {"(u16*)", 2}, {"(u32*)", 4}};
  std::string compact;
  size_t used = 0;
  // Blanks inside the cast are C's to allow: "( u8 * )".
  for (; used < text.size() && compact.size() < 6; ++used) {
    if (std::isspace(static_cast<unsigned char>(text[used]))) continue;
    compact += text[used];
    for (const Known& k : kCasts)
      if (compact == k.spelling) return Cast{k.size, used + 1};
  }
  return std::nullopt;
}

Value evaluate(std::string_view text, ExpressionContext& context) {
  try {
    return {Parser(text, context).whole(), {}};
  } catch (const Failure& f) {
    return {std::nullopt, f.words};
  }
}

}  // namespace kmx::commands
