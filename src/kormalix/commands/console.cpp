#include "kormalix/commands/console.h"

#include <algorithm>

#include "kormalix/commands/expression.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/panel/text.h"
#include "machine/scan_codes.h"

namespace kmx::commands {

namespace {

Outcome answer(std::vector<std::string> lines) { return {std::move(lines), false, {}, {}, false}; }
Outcome failure(std::string words) { return {{std::move(words)}, true, {}, {}, false}; }
Outcome answer_or_error(const std::string& why, std::vector<std::string> lines) {
  return why.empty() ? answer(std::move(lines)) : failure(why);
}

constexpr size_t kDebugPortLines = 40;  // info debugport: the last lines, paged as a view

std::vector<Key> repeated(uint8_t scan_code, int count) { return std::vector<Key>(static_cast<size_t>(std::max(1, count)), extended_key(scan_code)); }

}  // namespace

uint32_t MachineContext::register_value(std::string_view name) {
  const std::pair<std::string_view, uint32_t> regs[] = {{"eax", regs_.eax}, {"ebx", regs_.ebx}, {"ecx", regs_.ecx}, {"edx", regs_.edx},
                                                        {"esi", regs_.esi}, {"edi", regs_.edi}, {"esp", regs_.esp}, {"ebp", regs_.ebp},
                                                        {"eip", regs_.eip}, {"eflags", regs_.eflags}};
  for (const auto& [n, v] : regs)
    if (n == name) return v;
  return 0;
}

std::optional<uint32_t> MachineContext::symbol(const std::string& name) { return backend_.symbol_address(name); }

std::optional<uint32_t> MachineContext::history(int n) {
  const auto size = static_cast<int>(history_.size());
  const int at = n > 0 ? n - 1 : size - 1 + n;
  if (at < 0 || at >= size) return std::nullopt;
  return history_[static_cast<size_t>(at)];
}

Value Console::value(std::string_view expression) {
  MachineContext c(backend_, values_);
  return evaluate(expression, c);
}

TargetView Console::target_view() {
  return {[this](uint32_t a, std::span<uint8_t> out) { return backend_.try_read_memory(a, out); }, [this](uint32_t a) { return place(a); }};
}

// gdb's print over the host's integer expressions: "$N = VALUE", the value
// kept as $N; decimal (signed, as gdb prints an int) unless a format says.
Outcome Console::print(const Command& c) {
  const Value v = value(c.expression);
  if (!v.value) return failure(v.error);
  values_.push_back(*v.value);
  return answer({"$" + std::to_string(values_.size()) + " = " + value_text(c.format == 0 ? 'd' : c.format, *v.value, target_view())});
}

Value Console::location(const std::string& where) {
  // gdb's "*ADDRESS": the address an expression gives, not memory there
  // (a cast, "*(u32*)$esp", reads memory as in any expression).
  if (where.starts_with("*") && !memory_cast(std::string_view(where).substr(1))) return value(std::string_view(where).substr(1));
  std::string why;
  try {
    return {backend_.resolve(where), {}};
  } catch (const LoadError& e) {
    why = e.what();
  }
  Value v = value(where);
  // A plain name that is no symbol: the machine's words say why (it has
  // no symbols, or none of that name).
  if (!v.value && where.find_first_of("$[*+-()") == std::string::npos) v.error = why;
  return v;
}

std::vector<std::string> Console::complete(std::string_view line) {
  if (!completes_symbol(line)) return complete_command(line);
  // The word being typed: after the last blank or operator.
  size_t from = line.size();
  while (from > 0 && std::string_view(" \t[(*+-,").find(line[from - 1]) == std::string_view::npos) --from;
  constexpr size_t kMostOffered = 64;
  std::vector<std::string> out;
  for (const std::string& name : backend_.symbol_names(std::string(line.substr(from)), kMostOffered))
    out.push_back(std::string(line.substr(0, from)) + name);
  return out;
}

std::string Console::place(uint32_t address) { return backend_.describe(address); }

std::string Console::source(uint32_t address) {
  const auto s = backend_.source_place(address);
  return s ? s->file + ":" + std::to_string(s->line) : std::string();
}

std::vector<uint8_t> Console::read_now(uint32_t address, uint32_t length) {
  std::vector<uint8_t> v(std::min<uint32_t>(length, 4096));
  if (!backend_.try_read_memory(address, v)) return {};
  return v;
}

void Console::reread_watch_values() {
  for (const Breakpoint& b : table_.all())
    if (is_watchpoint(b.kind)) table_.set_watch_value(b.number, read_now(b.address, b.length));
}

std::string Console::apply() {
  backend_.set_breakpoints(table_.break_addresses());
  return backend_.set_watchpoints(table_.watchpoints());
}

std::string Console::add_start_breaks(const std::vector<std::string>& places) {
  for (const std::string& p : places) {
    const Value v = location(p);
    if (!v.value) return v.error;
    Breakpoint b;
    b.location = p;
    b.address = *v.value;
    table_.add(b);
  }
  return {};
}

Verdict Console::at_stop(uint32_t reason) {
  if (table_.all().empty() || (reason != kBreakpointTrap && reason != kDebugTrap)) return {};
  const uint32_t eip = backend_.registers().eip;
  const std::optional<size_t> watch = reason == kDebugTrap ? backend_.stop_facts().watch : std::nullopt;
  Verdict v = table_.at_stop(
      reason, eip, watch, [this](const std::string& e) { return value(e); },
      [this](uint32_t a, uint32_t n) { return read_now(a, n); }, [this](uint32_t a) { return place(a); });
  if (v.changed) apply();
  return v;
}

Outcome Console::add_breakpoint(const Command& c) {
  const Value at = location(c.location);
  if (!at.value) return failure(at.error);
  if (!c.expression.empty()) {
    // A condition that cannot be read is refused now, not at the stop.
    MachineContext probe(backend_);
    const Value v = evaluate(c.expression, probe);
    if (!v.value && (v.error.starts_with("expected") || v.error.starts_with("unexpected") || v.error.starts_with("no ")))
      return failure("break: bad condition: " + v.error);
  }
  Breakpoint b;
  b.kind = c.verb == Verb::TBreak ? Breakpoint::Kind::TBreak : Breakpoint::Kind::Break;
  b.location = c.location;
  b.address = *at.value;
  b.condition = c.expression;
  const Breakpoint& added = table_.add(b);
  const std::string why = apply();
  std::string where = place(added.address);
  const std::string src = source(added.address);
  if (!src.empty()) where += (where.empty() ? "" : ", ") + src;
  std::string line = breakpoint_words(added, hex8(added.address));
  line[0] = static_cast<char>(line[0] - 'a' + 'A');
  if (!where.empty()) line += " (" + where + ")";
  if (!why.empty()) return {{line, why}, true, {}, {}, false};
  return answer({line});
}

Outcome Console::add_watchpoint(const Command& c) {
  const Value at = location(c.location);
  if (!at.value) return failure(at.error);
  Breakpoint b;
  b.kind = c.verb == Verb::Watch ? Breakpoint::Kind::Watch : c.verb == Verb::RWatch ? Breakpoint::Kind::RWatch : Breakpoint::Kind::AWatch;
  b.location = c.location;
  b.address = *at.value;
  b.length = c.length;
  const int number = table_.add(b, read_now(b.address, b.length)).number;
  const std::string why = apply();
  if (!why.empty()) {
    // The machine keeps its earlier set: so does the table.
    table_.remove({number});
    apply();
    return failure(why);
  }
  const char* kind = c.verb == Verb::Watch ? "Watchpoint " : c.verb == Verb::RWatch ? "Read watchpoint " : "Access watchpoint ";
  return answer({kind + std::to_string(number) + ": [" + hex8(b.address) + "] " + std::to_string(b.length) +
                 (b.length == 1 ? " byte = " : " bytes = ") + watch_value_text(read_now(b.address, b.length))});
}

Outcome Console::finish() {
  // The caller's place: the backtrace's second frame where the machine
  // has one, else the return address on the stack (right at a function's
  // entry, as after a call).
  const std::vector<CallFrame> frames = backend_.backtrace(2);
  uint32_t ret = 0;
  if (frames.size() >= 2) {
    ret = frames[1].pc;
  } else {
    uint8_t b[4];
    const uint32_t esp = backend_.registers().esp;
    if (!backend_.try_read_memory(esp, b)) return failure("finish: cannot read the return address at " + hex8(esp));
    ret = static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
  }
  std::string where = place(ret);
  Outcome o = answer({"Run till exit: to " + hex8(ret) + (where.empty() ? "" : " (" + where + ")")});
  o.keys = repeated(scan::F6, 1);
  o.run_to = ret;
  return o;
}

Outcome Console::backwards(Verb v) {
  if (const std::string why = backend_.reverse_refusal(); !why.empty()) return failure(why);
  // The debugger's own key, whose request is served backwards: a trace for
  // a step back, F8's for back over and back out, a run for a run back.
  struct Way {
    Verb verb;
    Outcome::Back back;
    uint8_t key;
  };
  static constexpr Way kWays[] = {{Verb::ReverseStepI, Outcome::Back::Trace, scan::F7},
                                  {Verb::ReverseNext, Outcome::Back::Step, scan::F8},
                                  {Verb::ReverseContinue, Outcome::Back::Run, scan::F9},
                                  {Verb::ReverseFinish, Outcome::Back::Finish, scan::F8}};
  const Way& w = *std::find_if(std::begin(kWays), std::end(kWays), [v](const Way& way) { return way.verb == v; });
  Outcome o = answer({});
  if (v == Verb::ReverseFinish) {
    // As gdb says it: the function it runs back out of.
    const uint32_t eip = backend_.registers().eip;
    const std::string where = place(eip);
    o = answer({"Run back to call of " + (where.empty() ? hex8(eip) : where.substr(0, where.find('+'))) + "."});
  }
  o.back = w.back;
  o.keys = repeated(w.key, 1);
  return o;
}

Outcome Console::examine(const Command& c) {
  if (c.format != 0) x_format_ = c.format;
  if (c.size != 0) x_size_ = c.size;
  uint32_t address = x_next_;
  if (!c.expression.empty()) {
    const Value v = value(c.expression);
    if (!v.value) return failure(v.error);
    address = *v.value;
  }
  Examined e = commands::examine({address, c.count == 0 ? 1 : c.count, x_format_, x_size_}, target_view());
  x_next_ = e.next;
  return answer(std::move(e.lines));
}

Outcome Console::run(std::string_view line) {
  const Parsed p = parse_command(line);
  if (!p.command) return p.error.empty() ? answer({}) : failure(p.error);
  const Command& c = *p.command;
  switch (c.verb) {
    case Verb::Break:
    case Verb::TBreak: return add_breakpoint(c);
    case Verb::Watch:
    case Verb::RWatch:
    case Verb::AWatch: return add_watchpoint(c);
    case Verb::Delete: {
      const std::string why = table_.remove(c.numbers);
      apply();
      return answer_or_error(why, {});
    }
    case Verb::Disable:
    case Verb::Enable: {
      const std::string why = table_.enable(c.numbers, c.verb == Verb::Enable);
      const std::string machine = apply();
      return answer_or_error(why.empty() ? machine : why, {});
    }
    case Verb::Condition: {
      const std::string why = table_.set_condition(c.numbers.front(), c.expression);
      if (!why.empty()) return failure(why);
      if (!c.expression.empty()) return answer({"Breakpoint " + std::to_string(c.numbers.front()) + " stops only if " + c.expression + "."});
      return answer({"Breakpoint " + std::to_string(c.numbers.front()) + " now unconditional."});
    }
    case Verb::Ignore: {
      const std::string why = table_.set_ignore(c.numbers.front(), c.count);
      return answer_or_error(why, {"Will ignore next " + std::to_string(c.count) + " crossings of breakpoint " + std::to_string(c.numbers.front()) + "."});
    }
    case Verb::InfoBreakpoints:
      return answer(breakpoint_lines(table_.all(), [this](uint32_t a) { return place(a); }, [this](uint32_t a) { return source(a); }));
    case Verb::Until:
    case Verb::Advance: {
      const Value at = location(c.location);
      if (!at.value) return failure(at.error);
      Outcome o = answer({});
      o.keys = repeated(scan::F6, 1);
      o.run_to = *at.value;
      return o;
    }
    case Verb::Finish: return finish();
    case Verb::Print: return print(c);
    case Verb::Jump: {
      const Value at = location(c.location);
      if (!at.value) return failure(at.error);
      const std::string why = backend_.set_register("eip", *at.value);
      if (!why.empty()) return failure(why);
      Outcome o = answer({"Continuing at " + hex8(*at.value) + "."});
      o.keys = repeated(scan::F9, 1);
      return o;
    }
    case Verb::Continue: {
      Outcome o = answer({});
      o.keys = repeated(scan::F9, 1);
      return o;
    }
    case Verb::ReverseStepI:
    case Verb::ReverseNext:
    case Verb::ReverseContinue:
    case Verb::ReverseFinish: return backwards(c.verb);
    case Verb::StepI:
    case Verb::NextI: {
      Outcome o = answer({});
      o.keys = repeated(c.verb == Verb::StepI ? scan::F7 : scan::F8, c.count);
      return o;
    }
    case Verb::Run: {
      if (!restart_) return failure("this machine cannot start its target again");
      const std::string why = restart_();
      if (!why.empty()) return failure(why);
      reread_watch_values();
      const std::string machine = apply();
      Outcome o = answer_or_error(machine, {"Started again."});
      o.refresh = true;
      return o;
    }
    case Verb::SetRegister:
    case Verb::SetMemory: {
      const Value v = value(c.expression);
      if (!v.value) return failure(v.error);
      std::string why;
      if (c.verb == Verb::SetRegister) {
        why = backend_.set_register(c.target, *v.value);
      } else {
        const Value at = value(c.target);
        if (!at.value) return failure(at.error);
        uint8_t bytes[4];
        for (uint32_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(*v.value >> (8 * i));
        why = backend_.write_memory(*at.value, std::span<const uint8_t>(bytes, c.length));
      }
      if (!why.empty()) return failure(why);
      reread_watch_values();
      Outcome o = answer({c.verb == Verb::SetRegister ? "$" + c.target + " = " + hex8(*v.value)
                                                      : "[" + c.target + "] = " + hex8(*v.value) + " (" + std::to_string(c.length) +
                                                            (c.length == 1 ? " byte)" : " bytes)")});
      o.refresh = true;
      return o;
    }
    case Verb::InfoRegisters: {
      std::vector<std::string> only;
      std::string_view t = c.topic;
      while (!t.empty()) {
        const size_t sp = t.find(' ');
        std::string w(t.substr(0, sp));
        if (w.starts_with("$")) w.erase(0, 1);
        if (!w.empty()) only.push_back(w);
        t = sp == std::string_view::npos ? std::string_view() : t.substr(sp + 1);
      }
      std::vector<std::string> lines = register_lines(backend_.registers(), backend_.machine_registers(), only);
      return {lines, lines.size() == 1 && lines.front().starts_with("Invalid"), {}, {}, false};
    }
    case Verb::Examine: return examine(c);
    case Verb::InfoSymbol: {
      const Value v = value(c.expression);
      if (!v.value) return failure(v.error);
      const std::string name = place(*v.value);
      if (name.empty()) return answer({"No symbol matches " + c.expression + "."});
      const std::string src = source(*v.value);
      return answer({name + (src.empty() ? "" : " at " + src)});
    }
    case Verb::Backtrace: {
      const std::vector<CallFrame> frames = backend_.backtrace(c.count == 0 ? 64 : c.count);
      if (frames.empty()) return answer({"No stack: this machine gives no backtrace."});
      std::vector<std::string> lines;
      for (size_t i = 0; i < frames.size(); ++i) {
        const CallFrame& f = frames[i];
        std::string l = "#" + std::to_string(i) + "  " + hex8(f.pc) + (f.where.empty() ? "" : " in " + f.where);
        if (f.source) l += " at " + f.source->file + ":" + std::to_string(f.source->line);
        lines.push_back(l);
      }
      return answer(lines);
    }
    case Verb::Help: return answer(help_text(c.topic));
    case Verb::CatchException: {
      const std::string why = backend_.catch_exceptions(c.numbers);
      if (!why.empty()) return failure(why);
      if (c.numbers.empty()) return answer({"Catchpoint: every exception, 00h-1Fh."});
      std::string which;
      for (const int v : c.numbers) which += " " + kernel::vector_words(static_cast<uint8_t>(v));
      return answer({"Catchpoint: exception" + std::string(c.numbers.size() == 1 ? "" : "s") + which + "."});
    }
    case Verb::InfoTables: {
      const std::vector<std::string> tables = backend_.system_tables();
      if (tables.empty()) return failure("this machine has no system tables");
      return answer(table_part(tables, c.topic));
    }
    case Verb::Page: {
      const Value v = value(c.expression);
      if (!v.value) return failure(v.error);
      std::vector<std::string> walk = backend_.page_walk(*v.value);
      if (walk.empty()) return failure("this machine has no page tables");
      return answer(std::move(walk));
    }
    case Verb::SetPhysical: {
      const std::string why = backend_.set_physical_memory(c.on);
      if (!why.empty()) return failure(why);
      Outcome o = answer({c.on ? "The data window reads physical memory." : "The data window reads linear memory."});
      o.refresh = true;
      return o;
    }
    case Verb::InfoDebugPort: {
      std::vector<std::string> lines = panel::last_lines(backend_.debug_port_text(), kDebugPortLines);
      if (lines.empty()) return answer({"Nothing was written to the debug port (E9h)."});
      return answer(std::move(lines));
    }
    case Verb::GCore: {
      const Backend::SavedCore saved = backend_.write_core(c.location);
      if (!saved.error.empty()) return failure(saved.error);
      return answer({"Saved corefile " + saved.path});
    }
  }
  return failure("internal: no action for this command");
}

}  // namespace kmx::commands
