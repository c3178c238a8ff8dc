#include "kormalix/commands/command.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kormalix/commands/expression.h"
#include "kormalix/kernel/exceptions.h"

namespace kmx::commands {

namespace {

// How the words after a command's name are read.
enum class Args : uint8_t { Location, Numbers, Condition, Ignore, Watch, None, Optional, Set, Info, Examine, Print, Count, Help, Catch, Address, File };

struct Entry {
  std::string_view name;
  std::vector<std::string_view> aliases;  // exact short forms, as gdb has them
  Verb verb;
  Args args;
  std::string_view usage;
  std::string_view summary;
};

// The commands. A word names one by its name, one of its aliases, or a
// prefix of exactly one name (gdb's rule); aliases win over prefixes.
const std::vector<Entry>& table() {
  static const std::vector<Entry> t = {
      {"break", {"b", "br", "brea"}, Verb::Break, Args::Location, "break [LOCATION] [if CONDITION]",
       "stop at LOCATION (symbol, symbol+offset, 0xADDRESS, FILE:LINE, an expression; none: here)"},
      {"tbreak", {}, Verb::TBreak, Args::Location, "tbreak [LOCATION] [if CONDITION]", "a breakpoint deleted at its first stop"},
      {"delete", {"d"}, Verb::Delete, Args::Numbers, "delete [N...]", "delete breakpoints (none given: all)"},
      {"disable", {}, Verb::Disable, Args::Numbers, "disable [N...]", "disable breakpoints (none given: all)"},
      {"enable", {}, Verb::Enable, Args::Numbers, "enable [N...]", "enable breakpoints (none given: all)"},
      {"condition", {}, Verb::Condition, Args::Condition, "condition N [EXPR]", "stop at N only if EXPR is not 0 (none: always)"},
      {"ignore", {}, Verb::Ignore, Args::Ignore, "ignore N COUNT", "pass over the next COUNT hits of breakpoint N"},
      {"watch", {}, Verb::Watch, Args::Watch, "watch ADDRESS|SYMBOL[:LENGTH]", "stop after a write of the bytes (length 1, 2 or 4; 4 when not given)"},
      {"rwatch", {}, Verb::RWatch, Args::Watch, "rwatch ADDRESS|SYMBOL[:LENGTH]", "stop after a read of the bytes"},
      {"awatch", {}, Verb::AWatch, Args::Watch, "awatch ADDRESS|SYMBOL[:LENGTH]", "stop after a read or a write of the bytes"},
      {"until", {"u"}, Verb::Until, Args::Location, "until LOCATION", "run once to LOCATION, or a breakpoint before"},
      {"advance", {}, Verb::Advance, Args::Location, "advance LOCATION", "the same as until"},
      {"finish", {"fin"}, Verb::Finish, Args::None, "finish", "run until the current function returns"},
      {"jump", {"j"}, Verb::Jump, Args::Location, "jump LOCATION", "set EIP to LOCATION and run from there"},
      {"continue", {"c", "cont"}, Verb::Continue, Args::Optional, "continue", "run (the debugger's F9)"},
      {"stepi", {"si"}, Verb::StepI, Args::Count, "stepi [N]", "one instruction, N times (the debugger's F7)"},
      {"nexti", {"ni"}, Verb::NextI, Args::Count, "nexti [N]", "F8 N times: one instruction, over calls"},
      {"reverse-stepi", {"rsi"}, Verb::ReverseStepI, Args::None, "reverse-stepi", "one instruction back (Shift+F7)"},
      {"reverse-next", {"rn", "rni", "reverse-nexti"}, Verb::ReverseNext, Args::None, "reverse-next", "back over a call (Shift+F8)"},
      {"reverse-continue", {"rc"}, Verb::ReverseContinue, Args::None, "reverse-continue", "run back to a breakpoint's hit (Shift+F9)"},
      {"reverse-finish", {}, Verb::ReverseFinish, Args::None, "reverse-finish", "back to the call of the current function"},
      {"run", {"r"}, Verb::Run, Args::None, "run", "start the target again, breakpoints kept"},
      {"restart", {}, Verb::Run, Args::None, "restart", "the same as run"},
      {"set", {}, Verb::SetRegister, Args::Set, "set $REG = EXPR | set *(u8|u16|u32*)ADDR = EXPR | set data-physical on|off",
       "change a register (eax ... eip eflags) or memory ([ADDR] is 32 bits; set var is the same); kernels: the data pane physical"},
      {"info", {"i", "inf"}, Verb::InfoBreakpoints, Args::Info, "info breakpoints|registers|symbol",
       "the breakpoints (i b), every register (i r), a symbol; kernels: gdt idt tss tab tables debugport"},
      {"x", {}, Verb::Examine, Args::Examine, "x/NFU ADDRESS",
       "N units of memory; format x d u o t c a i s, unit b h w g (the last ones when left out)"},
      {"print", {"p", "inspect"}, Verb::Print, Args::Print, "print[/F] EXPR",
       "EXPR's value, kept as $N (/F: x's formats)"},
      {"backtrace", {"bt", "where"}, Verb::Backtrace, Args::Count, "backtrace [N]", "the calls that lead here, innermost first"},
      {"catch", {}, Verb::CatchException, Args::Catch, "catch exception [VECTOR...]", "kernels: stop at these exceptions (none: all)"},
      {"page", {}, Verb::Page, Args::Address, "page ADDRESS", "kernels: an address through the page tables"},
      {"gcore", {}, Verb::GCore, Args::File, "gcore [FILE]", "write a core file (none given: core.PID)"},
      {"help", {"h"}, Verb::Help, Args::Help, "help [COMMAND]", "the commands, or one of them"},
  };
  return t;
}

struct InfoEntry {
  std::string_view name;
  std::vector<std::string_view> aliases;
  Verb verb;
};
const std::vector<InfoEntry>& info_table() {
  static const std::vector<InfoEntry> t = {
      {"breakpoints", {"b", "br", "break", "watchpoints"}, Verb::InfoBreakpoints},
      {"registers", {"r", "reg", "all-registers"}, Verb::InfoRegisters},
      {"symbol", {"s", "sym"}, Verb::InfoSymbol},
      {"gdt", {}, Verb::InfoTables},
      {"idt", {}, Verb::InfoTables},
      {"tss", {}, Verb::InfoTables},
      {"tab", {}, Verb::InfoTables},
      {"tables", {}, Verb::InfoTables},
      {"debugport", {"port"}, Verb::InfoDebugPort},
  };
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first word and the rest.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  return {s.substr(0, end), trim(s.substr(end))};
}

// The entry a word names, by gdb's rule: an exact name or alias, else the
// one name it is a prefix of. `error` says which names a prefix matches.
template <class T>
const T* find_entry(const std::vector<T>& t, std::string_view word, std::string& ambiguous) {
  for (const T& e : t)
    if (e.name == word || std::find(e.aliases.begin(), e.aliases.end(), word) != e.aliases.end()) return &e;
  std::vector<const T*> hits;
  for (const T& e : t)
    if (e.name.starts_with(word)) hits.push_back(&e);
  if (hits.size() == 1) return hits.front();
  if (hits.size() > 1) {
    std::sort(hits.begin(), hits.end(), [](const T* a, const T* b) { return a->name < b->name; });
    for (const T* h : hits) ambiguous += (ambiguous.empty() ? "" : ", ") + std::string(h->name);
    ambiguous += ".";
  }
  return nullptr;
}

bool to_int(std::string_view w, int& out) {
  const auto r = std::from_chars(w.data(), w.data() + w.size(), out);
  return r.ec == std::errc() && r.ptr == w.data() + w.size() && out >= 0;
}

Parsed failed(std::string words) { return {std::nullopt, std::move(words)}; }

// Breakpoint numbers and ranges ("2 4-6").
bool numbers(std::string_view rest, std::vector<int>& out, std::string& error) {
  while (!rest.empty()) {
    auto [w, more] = split_word(rest);
    rest = more;
    int a = 0, b = 0;
    const size_t dash = w.find('-');
    const bool ok = dash == std::string_view::npos ? to_int(w, a) && (b = a, true)
                                                   : to_int(w.substr(0, dash), a) && to_int(w.substr(dash + 1), b) && a <= b;
    if (!ok) {
      error = "Arguments must be breakpoint numbers: '" + std::string(w) + "'.";
      return false;
    }
    for (int n = a; n <= b && out.size() < 10000; ++n) out.push_back(n);
  }
  return true;
}

// "LOCATION if CONDITION": the condition after the word "if".
void location_and_condition(std::string_view rest, Command& c) {
  size_t at = 0;
  for (;;) {
    at = rest.find("if", at);
    if (at == std::string_view::npos) break;
    const bool word_start = at == 0 || std::isspace(static_cast<unsigned char>(rest[at - 1]));
    const bool word_end = at + 2 == rest.size() || std::isspace(static_cast<unsigned char>(rest[at + 2])) || rest[at + 2] == '(';
    if (word_start && word_end) {
      c.location = std::string(trim(rest.substr(0, at)));
      c.expression = std::string(trim(rest.substr(at + 2)));
      return;
    }
    at += 2;
  }
  c.location = std::string(rest);
}

// set's left side: a register, or memory by a cast, by [ADDRESS] or *ADDRESS.
Parsed set_command(std::string_view rest, Command c) {
  if (auto [w, more] = split_word(rest); w == "data-physical") {
    if (more != "on" && more != "off") return failed("set data-physical: on or off");
    c.verb = Verb::SetPhysical;
    c.on = more == "on";
    return {c, {}};
  }
  if (auto [w, more] = split_word(rest); w == "var" || w == "variable") rest = more;
  size_t eq = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '=') continue;
    const bool doubled = (i + 1 < rest.size() && rest[i + 1] == '=') || (i > 0 && std::string_view("=!<>").find(rest[i - 1]) != std::string_view::npos);
    if (!doubled) {
      eq = i;
      break;
    }
  }
  if (eq == std::string_view::npos) return failed("set: expected $REG = EXPR or *(u8|u16|u32*)ADDRESS = EXPR");
  const std::string_view lhs = trim(rest.substr(0, eq));
  c.expression = std::string(trim(rest.substr(eq + 1)));
  if (c.expression.empty()) return failed("set: a value is needed after '='");
  if (lhs.starts_with("$")) {
    const auto r = register_name(lhs.substr(1));
    if (!r) return failed("set: no register " + std::string(lhs) + " (eax ebx ecx edx esi edi esp ebp eip eflags)");
    c.verb = Verb::SetRegister;
    c.target = *r;
    return {c, {}};
  }
  c.verb = Verb::SetMemory;
  if (lhs.starts_with("[") && lhs.ends_with("]")) {
    c.length = 4;
    c.target = std::string(trim(lhs.substr(1, lhs.size() - 2)));
  } else if (lhs.starts_with("*")) {
    std::string_view t = trim(lhs.substr(1));
    c.length = 4;
    if (const auto cast = memory_cast(t)) {
      c.length = cast->size;
      t = t.substr(cast->length);
    }
    c.target = std::string(trim(t));
  } else {
    return failed("set: cannot tell the size of '" + std::string(lhs) + "': write *(u8*), *(u16*) or *(u32*) before the address, or $ before a register");
  }
  if (c.target.empty()) return failed("set: an address is needed");
  return {c, {}};
}

// "x/NFU": the count, the format and the unit, in any order after the count.
bool examine_letters(std::string_view letters, Command& c, std::string& error) {
  size_t i = 0;
  while (i < letters.size() && std::isdigit(static_cast<unsigned char>(letters[i]))) ++i;
  if (i > 0 && (!to_int(letters.substr(0, i), c.count) || c.count > 4096)) {
    error = "x: at most 4096 units";
    return false;
  }
  for (; i < letters.size(); ++i) {
    const char l = letters[i];
    if (std::string_view("xduotcais").find(l) != std::string_view::npos) {
      c.format = l;
    } else if (std::string_view("bhwg").find(l) != std::string_view::npos) {
      c.size = l;
    } else {
      error = std::string("Undefined output format \"") + l + "\".";
      return false;
    }
  }
  return true;
}

// An exception's vector: a number as the expressions write one (14,
// 0x0e, 0Eh) or its mnemonic (#PF, pf, NMI).
std::optional<int> exception_vector(std::string_view w) {
  // Numbers alone: no registers, memory or symbols.
  class Numbers final : public ExpressionContext {
    uint32_t register_value(std::string_view) override { return 0; }
    bool read(uint32_t, std::span<uint8_t>) override { return false; }
    std::optional<uint32_t> symbol(const std::string&) override { return std::nullopt; }
  } numbers;
  const bool digits = !w.empty() && std::isdigit(static_cast<unsigned char>(w.front()));
  if (const Value v = evaluate(w, numbers); digits && v.value) {
    if (*v.value > 0xFF) return std::nullopt;
    return static_cast<int>(*v.value);
  }
  if (w.starts_with("#")) w.remove_prefix(1);
  for (int n = 0; n < 0x20; ++n) {
    const std::string m = kernel::vector_mnemonic(static_cast<uint8_t>(n));
    const std::string_view name = std::string_view(m).substr(m.starts_with("#") ? 1 : 0);
    if (!name.empty() && name.size() == w.size() &&
        std::equal(name.begin(), name.end(), w.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      return n;
  }
  return std::nullopt;
}

Parsed with_args(const Entry& e, std::string_view rest) {
  Command c;
  c.verb = e.verb;
  std::string error;
  switch (e.args) {
    case Args::Location:
      location_and_condition(rest, c);
      if (c.location.empty()) {
        if (c.verb == Verb::Break || c.verb == Verb::TBreak)
          c.location = "$eip";  // as in gdb: here
        else
          return failed("Argument required (a location).");
      }
      if (!c.expression.empty() && c.verb != Verb::Break && c.verb != Verb::TBreak)
        return failed(std::string(e.name) + ": no condition here");
      return {c, {}};
    case Args::Numbers:
      if (!numbers(rest, c.numbers, error)) return failed(error);
      return {c, {}};
    case Args::Condition:
    case Args::Ignore: {
      auto [w, more] = split_word(rest);
      int n = 0;
      if (w.empty()) return failed("Argument required (breakpoint number).");
      if (!to_int(w, n)) return failed("Bad breakpoint argument: '" + std::string(w) + "'");
      c.numbers = {n};
      if (e.args == Args::Condition) {
        c.expression = std::string(more);
      } else {
        if (more.empty()) return failed("Second argument (specified ignore-count) is missing.");
        if (!to_int(more, c.count)) return failed("ignore: the count must be a number: '" + std::string(more) + "'");
      }
      return {c, {}};
    }
    case Args::Watch: {
      if (rest.empty()) return failed("Argument required (an address or a symbol).");
      c.location = std::string(rest);
      const size_t colon = rest.rfind(':');
      if (colon != std::string_view::npos) {
        int n = 0;
        if (!to_int(trim(rest.substr(colon + 1)), n) || n <= 0) return failed("watch: the length after ':' must be a number of bytes");
        c.length = static_cast<uint32_t>(n);
        c.location = std::string(trim(rest.substr(0, colon)));
      }
      return {c, {}};
    }
    case Args::None:
      if (!rest.empty()) return failed(std::string(e.name) + " takes no arguments");
      return {c, {}};
    case Args::Optional: return {c, {}};
    case Args::Count:
      if (!rest.empty() && (!to_int(rest, c.count) || c.count == 0 || c.count > 10000))
        return failed(std::string(e.name) + ": the count must be a number from 1 to 10000");
      return {c, {}};
    case Args::Set: return set_command(rest, c);
    case Args::Info: {
      auto [w, more] = split_word(rest);
      if (w.empty())
        return failed("List of info subcommands: info breakpoints, info registers, info symbol, info gdt, info idt, info tss, info tab, "
                      "info tables, info debugport.");
      std::string ambiguous;
      const InfoEntry* sub = find_entry(info_table(), w, ambiguous);
      if (sub == nullptr) {
        if (!ambiguous.empty()) return failed("Ambiguous info command \"" + std::string(w) + "\": " + ambiguous);
        return failed("Undefined info command: \"" + std::string(w) + "\".  Try \"help info\".");
      }
      c.verb = sub->verb;
      if (c.verb == Verb::InfoSymbol) {
        if (more.empty()) return failed("Argument required (address).");
        c.expression = std::string(more);
      } else if (c.verb == Verb::InfoRegisters) {
        c.topic = std::string(more);
      } else if (c.verb == Verb::InfoTables) {
        c.topic = std::string(sub->name);
      }
      if (!more.empty() && (c.verb == Verb::InfoTables || c.verb == Verb::InfoDebugPort))
        return failed("info " + std::string(sub->name) + " takes no arguments");
      return {c, {}};
    }
    case Args::Examine:
      if (rest.starts_with("/")) {
        auto [format, more] = split_word(rest.substr(1));
        if (!examine_letters(format, c, error)) return failed(error);
        rest = more;
      }
      c.expression = std::string(rest);
      return {c, {}};
    case Args::Print:
      if (rest.starts_with("/")) {
        auto [format, more] = split_word(rest.substr(1));
        if (format.size() != 1 || std::string_view("xduotca").find(format.front()) == std::string_view::npos)
          return failed("Undefined output format \"" + std::string(format) + "\".");
        c.format = format.front();
        rest = more;
      }
      if (rest.empty()) return failed("Argument required (expression to compute).");
      c.expression = std::string(rest);
      return {c, {}};
    case Args::Help: c.topic = std::string(rest); return {c, {}};
    case Args::Catch: {
      auto [w, more] = split_word(rest);
      if (w != "exception" && w != "exceptions") return failed("catch: only `catch exception [VECTOR...]` here");
      while (!more.empty()) {
        auto [v, after] = split_word(more);
        more = after;
        const std::optional<int> n = exception_vector(v);
        if (!n) return failed("catch exception: no vector '" + std::string(v) + "' (a number from 0 to 255, or a mnemonic such as #PF)");
        c.numbers.push_back(*n);
      }
      return {c, {}};
    }
    case Args::Address:
      if (rest.empty()) return failed("Argument required (an address).");
      c.expression = std::string(rest);
      return {c, {}};
    case Args::File:
      if (rest.find_first_of(" \t") != std::string_view::npos) return failed(std::string(e.name) + ": one file name");
      c.location = std::string(rest);
      return {c, {}};
  }
  return failed("internal: no reader for " + std::string(e.name));
}

// The layout of help: the usages in a column, the summaries beside them.
constexpr size_t kUsageColumn = 34;
constexpr size_t kHelpWidth = 80;

}  // namespace

Parsed parse_command(std::string_view line) {
  line = trim(line);
  if (line.empty()) return failed("");
  // x/4xw: the name ends at '/' as in gdb.
  size_t end = 0;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != '/') ++end;
  const std::string_view word = line.substr(0, end);
  std::string ambiguous;
  const Entry* e = find_entry(table(), word, ambiguous);
  if (e == nullptr) {
    if (!ambiguous.empty()) return failed("Ambiguous command \"" + std::string(word) + "\": " + ambiguous);
    return failed("Undefined command: \"" + std::string(word) + "\".  Try \"help\".");
  }
  std::string_view rest = line.substr(end);
  // "/FORMAT" right after the name (a file's path after a blank is no format).
  if (rest.starts_with("/") && e->args != Args::Examine && e->args != Args::Print) return failed(std::string(e->name) + ": no /FORMAT here");
  if (!rest.starts_with("/")) rest = trim(rest);
  return with_args(*e, rest);
}

std::vector<std::string> complete_command(std::string_view prefix) {
  std::vector<std::string> out;
  const auto [first, rest] = split_word(prefix);
  const bool more = !prefix.empty() && std::isspace(static_cast<unsigned char>(prefix.back()));
  if (rest.empty() && !more) {
    for (const Entry& e : table())
      if (e.name.starts_with(first)) out.emplace_back(e.name);
    return out;
  }
  std::string ambiguous;
  const Entry* e = find_entry(table(), first, ambiguous);
  if (e != nullptr && e->args == Args::Info && rest.find(' ') == std::string_view::npos) {
    for (const InfoEntry& i : info_table())
      if (i.name.starts_with(rest)) out.push_back(std::string(first) + " " + std::string(i.name));
  }
  return out;
}

bool completes_symbol(std::string_view line) {
  const auto [first, rest] = split_word(line);
  if (rest.empty() && (line.empty() || !std::isspace(static_cast<unsigned char>(line.back())))) return false;  // still the command's name
  size_t end = 0;
  while (end < first.size() && first[end] != '/') ++end;
  std::string ambiguous;
  const Entry* e = find_entry(table(), first.substr(0, end), ambiguous);
  if (e == nullptr) return false;
  if (e->args == Args::Info) return split_word(rest).first == "symbol" && rest.find(' ') != std::string_view::npos;
  return e->args == Args::Location || e->args == Args::Watch || e->args == Args::Examine || e->args == Args::Print || e->args == Args::Set ||
         e->args == Args::Address;
}

std::vector<std::string> help_text(std::string_view topic) {
  std::vector<std::string> out;
  topic = trim(topic);
  if (topic.empty()) {
    out.emplace_back("The host's commands, under gdb's names (a prefix of one name will do):");
    for (const Entry& e : table()) {
      std::string l = "  " + std::string(e.usage);
      if (l.size() >= kUsageColumn) {
        out.push_back(l);
        l.clear();
      }
      l.resize(kUsageColumn, ' ');
      // The summary in words, wrapped at the screen's width.
      std::string_view rest = e.summary;
      while (!rest.empty()) {
        size_t cut = rest.size();
        if (l.size() + cut > kHelpWidth) {
          cut = rest.rfind(' ', kHelpWidth - l.size());
          if (cut == std::string_view::npos || cut == 0) cut = std::min(rest.size(), kHelpWidth - l.size());
        }
        out.push_back(l + std::string(rest.substr(0, cut)));
        rest = trim(rest.substr(cut));
        l.assign(kUsageColumn + 2, ' ');
      }
    }
    out.emplace_back("Enter runs, Esc leaves, Up/Down recall, Tab completes; \"help NAME\" for one.");
    return out;
  }
  std::string ambiguous;
  const Entry* e = find_entry(table(), topic, ambiguous);
  if (e == nullptr) {
    out.push_back(ambiguous.empty() ? "Undefined command: \"" + std::string(topic) + "\".  Try \"help\"."
                                    : "Ambiguous command \"" + std::string(topic) + "\": " + ambiguous);
    return out;
  }
  std::string aliases;
  for (const std::string_view a : e->aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
  out.push_back(std::string(e->usage));
  out.push_back("  " + std::string(e->summary));
  if (!aliases.empty()) out.push_back("  short forms: " + aliases);
  return out;
}

}  // namespace kmx::commands
