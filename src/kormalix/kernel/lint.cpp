/*
 * Checks decoded descriptor tables and control registers against what the processor expects of
 * them and words each mismatch as a finding. lint runs one pass per group of rules, and the passes
 * append to one shared vector, so the order of the calls is the order of the report.
 * selector_problem judges selectors for several passes: an empty string from it means that the
 * selector fits. explain_faults puts a fault chain and the gates it went through in front of those
 * same findings.
 */
#include "kormalix/kernel/lint.h"

#include <map>
#include <optional>

namespace kmx::kernel {

namespace {

bool is_interrupt_or_trap(const Descriptor& d) {
  return d.kind == DescriptorKind::InterruptGate16 || d.kind == DescriptorKind::InterruptGate32 || d.kind == DescriptorKind::TrapGate16 ||
         d.kind == DescriptorKind::TrapGate32;
}
bool is_idt_gate(const Descriptor& d) { return d.kind == DescriptorKind::TaskGate || is_interrupt_or_trap(d); }
bool is_tss(const Descriptor& d) { return d.kind == DescriptorKind::Tss16 || d.kind == DescriptorKind::Tss32; }

std::string vector_name(uint8_t v) {
  const std::string m = vector_mnemonic(v);
  return hex(v, 2) + "h" + (m.empty() ? "" : " (" + m + ")");
}

// The instruction that raises a software interrupt of vector v.
std::string instruction(uint8_t v) { return v == 3 ? "int3" : v == 4 ? "into" : "int " + hex(v, 2) + "h"; }

// What is wrong with `selector` as the segment of a gate or a register,
// in words, where `want` tells what it must be; empty when it fits.
std::string selector_problem(const SystemTables& t, uint16_t selector, bool (*fits)(const Descriptor&), const std::string& want) {
  // The first problem found wins, from the most basic to the most specific, so the later tests can
  // use the descriptor that lookup returned.
  const std::string name = "selector " + hex(selector, 4) + "h";
  // The mask drops the RPL, so 0003h is as null as 0000h.
  if ((selector & 0xFFFC) == 0) return name + " is null";
  const std::optional<Descriptor> d = t.lookup(selector);
  if (!d) return name + " is beyond the " + ((selector & 4) != 0 ? "LDT" : "GDT");
  if (!fits(*d)) return name + " is " + (d->is_null() ? "empty" : descriptor_words(*d)) + ", not " + want;
  if (!d->present) return name + " is not present";
  return "";
}

bool is_code(const Descriptor& d) { return d.kind == DescriptorKind::Code; }
bool is_writable_data(const Descriptor& d) { return d.kind == DescriptorKind::Data && d.writable; }

// Counts only present code segments of DPL 3. The rules about ring 3 interrupts stay quiet without
// one, since a pure ring 0 system never makes that transition.
bool has_user_code(const SystemTables& t) {
  for (const auto* table : {&t.gdt, &t.ldt})
    for (const Descriptor& d : *table)
      if (d.kind == DescriptorKind::Code && d.dpl == 3 && d.present) return true;
  return false;
}

// Gate findings: one message a vector, runs of vectors with the same
// message told together.
class GateFindings {
 public:
  // A second message for the same rule and vector replaces the first, so callers that must keep
  // the first one check before adding.
  void add(Rule rule, uint8_t vector, std::string text) { by_rule_[rule][vector] = std::move(text); }
  void emit(Rule rule, std::vector<Finding>& out) const {
    const auto it = by_rule_.find(rule);
    if (it == by_rule_.end()) return;
    const std::map<uint8_t, std::string>& m = it->second;
    // The map is sorted by vector, so neighbours can be joined in one pass: equal messages at 20h,
    // 21h and 23h give "20h-21h" and a separate "23h". The sum last->first + 1 is an int, so
    // vector FFh does not wrap round to 00h.
    for (auto run = m.begin(); run != m.end();) {
      auto last = run;
      for (auto next = std::next(run); next != m.end() && next->first == last->first + 1 && next->second == run->second; ++next)
        last = next;
      const std::string where =
          last == run ? "IDT gate " + hex(run->first, 2) + "h" : "IDT gates " + hex(run->first, 2) + "h-" + hex(last->first, 2) + "h";
      out.push_back({rule, where + ": " + run->second});
      run = std::next(last);
    }
  }

 private:
  std::map<Rule, std::map<uint8_t, std::string>> by_rule_;
};

void lint_fired(const SystemTables& t, const LintState& s, std::vector<Finding>& out) {
  // Looping over the rules outside and the events inside puts the findings beyond the limit before
  // those of absent gates, whatever the order in which the vectors fired.
  for (Rule rule : {Rule::VectorBeyondIdt, Rule::GateNotPresent}) {
    std::map<uint8_t, bool> told;
    for (const ExceptionEvent& e : s.fired) {
      if (told[e.vector]) continue;
      const bool beyond = e.vector >= t.idt.size();
      if (rule == Rule::VectorBeyondIdt && beyond)
        out.push_back({rule, "vector " + vector_name(e.vector) + " fired beyond the IDT's limit " + hex(t.regs.idt_limit, 4) + "h: #GP"});
      else if (rule == Rule::GateNotPresent && !beyond && is_idt_gate(t.idt[e.vector]) && !t.idt[e.vector].present)
        out.push_back({rule, "vector " + vector_name(e.vector) + " fired into a gate that is not present: #NP"});
      else
        continue;
      // Marked only after a finding; a vector that fired many times is still reported once per
      // rule.
      told[e.vector] = true;
    }
  }
}

void lint_gates(const SystemTables& t, const LintState& s, std::vector<Finding>& out) {
  GateFindings g;
  for (size_t i = 0; i < t.idt.size(); ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    const Descriptor& d = t.idt[i];
    // Empty entries are normal in a sparse IDT, so only lint_fired speaks of them, and only of
    // those it takes for gates.
    if (d.is_null()) continue;
    if (!is_idt_gate(d)) {
      g.add(Rule::NotAGate, v, descriptor_words(d) + ", not an interrupt, trap or task gate: #GP");
      continue;
    }
    // An absent gate is judged no further here; lint_fired reports it if its vector was used.
    if (!d.present) continue;
    const std::string problem = d.kind == DescriptorKind::TaskGate ? selector_problem(t, d.target_selector, is_tss, "a TSS")
                                                                   : selector_problem(t, d.target_selector, is_code, "code");
    if (!problem.empty()) g.add(Rule::GateSelector, v, problem);
    // Task gates switch through a TSS and have no code segment of their own to compare.
    if (!is_interrupt_or_trap(d)) continue;
    if (const std::optional<Descriptor> c = t.lookup(d.target_selector); problem.empty() && c && c->dpl > 0 && !c->conforming)
      g.add(
          Rule::HandlerDpl, v,
          "its code segment " + hex(d.target_selector, 4) + "h has DPL " + std::to_string(c->dpl) + ": an interrupt in ring 0 raises #GP");
  }
  // Software interrupts from a ring the gate does not admit.
  std::map<uint8_t, bool> told;
  // The gate's DPL is checked only for software interrupts; exceptions and device interrupts
  // ignore it. An INT from ring 3 through a gate of DPL 0 is reported, while the same INT from
  // ring 0 is not and leaves the vector open for a later event from ring 3.
  for (const ExceptionEvent& e : s.fired) {
    if (!e.software || e.vector >= t.idt.size() || told[e.vector]) continue;
    const Descriptor& d = t.idt[e.vector];
    if (e.cpl > d.dpl) {
      g.add(Rule::GateDpl, e.vector,
            instruction(e.vector) + " from ring " + std::to_string(e.cpl) + " meets DPL " + std::to_string(d.dpl) + ": #GP");
      told[e.vector] = true;
    }
  }
  // INT3 and INTO are judged even if they never fired, because user code can run them at any time.
  // Vectors already told are passed over, or this general message would overwrite the observed
  // one.
  if (has_user_code(t))
    for (uint8_t v : {uint8_t{3}, uint8_t{4}})
      if (v < t.idt.size() && !told[v] && is_idt_gate(t.idt[v]) && t.idt[v].present && t.idt[v].dpl < 3)
        g.add(Rule::GateDpl, v,
              "DPL " + std::to_string(t.idt[v].dpl) + " with ring 3 code in the GDT: " + instruction(v) + " in ring 3 raises #GP");
  // HandlerDpl is held back until the call gates are done, so that their GateSelector findings
  // stay next to those of the IDT.
  for (Rule rule : {Rule::NotAGate, Rule::GateDpl, Rule::GateSelector}) g.emit(rule, out);
  for (const auto* table : {&t.gdt, &t.ldt})
    for (const Descriptor& d : *table)
      if ((d.kind == DescriptorKind::CallGate16 || d.kind == DescriptorKind::CallGate32) && d.present)
        if (const std::string problem = selector_problem(t, d.target_selector, is_code, "code"); !problem.empty())
          out.push_back({Rule::GateSelector, "call gate " + hex(d.selector, 4) + "h: " + problem});
  g.emit(Rule::HandlerDpl, out);
}

void lint_tss(const SystemTables& t, std::vector<Finding>& out) {
  const auto check = [&](uint16_t selector, bool is_32, uint32_t limit) {
    // Limits are the last valid offset: a 32-bit TSS takes 104 bytes (limit 67h), a 16-bit one 44
    // bytes (limit 2Bh).
    const uint32_t least = is_32 ? 0x67 : 0x2B;
    if (limit < least)
      out.push_back({Rule::TssLimit, "TSS " + hex(selector, 4) + "h: limit " + hex(limit, 4) + "h is under " + hex(least, 2) +
                                         "h: a task switch or a ring change through it raises #TS"});
  };
  // The loaded TSS is checked from the task register's values, then the others from the GDT.
  // Comparing selectors without their low three bits keeps the loaded one from being told twice.
  if (t.tss) check(t.tss->selector, t.tss->is_32, t.tss->limit);
  for (const Descriptor& d : t.gdt)
    if (is_tss(d) && (!t.tss || (d.selector & 0xFFF8) != (t.tss->selector & 0xFFF8)))
      check(d.selector, d.kind == DescriptorKind::Tss32, d.limit);
}

void lint_cr3(const LintState& s, std::vector<Finding>& out) {
  const PagingRegisters& c = s.control;
  // With paging off CR3 is not used for translation, so its value says nothing yet.
  if ((c.cr0 & kCr0Pg) == 0) return;
  const bool pae = (c.cr4 & kCr4Pae) != 0;
  // Bits 3 and 4 are PWT and PCD without PAE; with it, the low 5 bits are ignored.
  const uint32_t stray = pae ? c.cr3 & 0x1F : c.cr3 & 0xFE7;
  // Without PAE, CR3 00101018h passes, as only PWT and PCD are set, while 00101800h leaves 800h
  // here and is reported as read at 00101000h.
  if (stray == 0) return;
  out.push_back({Rule::Cr3Alignment, "CR3 " + hex(c.cr3, 8) + " is not " + (pae ? "32-byte" : "page") +
                                         "-aligned: the processor reads the " + (pae ? "PDPT" : "page directory") + " at " +
                                         hex(c.cr3 & (pae ? 0xFFFFFFE0u : 0xFFFFF000u), 8)});
}

void lint_stack(const SystemTables& t, const LintState& s, std::vector<Finding>& out) {
  // In real mode SS holds a paragraph number rather than a selector, so looking it up would give
  // nonsense.
  if ((s.control.cr0 & kCr0Pe) == 0) return;
  const unsigned cpl = s.cs & 3;
  const std::string ss = selector_problem(t, s.ss, is_writable_data, "a writable data segment");
  if (!ss.empty()) {
    // The privilege test runs only for a selector that passed the others, so SS gets at most one
    // finding here.
    out.push_back({Rule::StackSegment, "SS: " + ss});
  } else if (const std::optional<Descriptor> d = t.lookup(s.ss); d && d->dpl != cpl) {
    out.push_back({Rule::StackSegment,
                   "SS: selector " + hex(s.ss, 4) + "h has DPL " + std::to_string(d->dpl) + " but CPL is " + std::to_string(cpl)});
  }
  // The stack of an interrupt from ring 3.
  if (t.tss && t.tss->readable && has_user_code(t)) {
    // The processor loads SS0 from the TSS when an interrupt goes from ring 3 to ring 0, so a bad
    // value shows only then, even if the current SS is fine.
    const std::string ss0 = selector_problem(t, t.tss->ss[0], is_writable_data, "a writable data segment");
    if (!ss0.empty()) out.push_back({Rule::StackSegment, "TSS SS0: " + ss0 + ": an interrupt in ring 3 raises #TS"});
  }
}

}  // namespace

std::vector<Finding> lint(const SystemTables& tables, const LintState& state) {
  std::vector<Finding> out;
  lint_fired(tables, state, out);
  lint_gates(tables, state, out);
  lint_tss(tables, out);
  lint_cr3(state, out);
  lint_stack(tables, state, out);
  return out;
}

std::vector<std::string> explain_faults(std::span<const ExceptionEvent> events, bool triple_fault, const SystemTables& tables,
                                        LintState state) {
  // The state comes by value because its fired list is replaced below; the caller's own copy stays
  // as it was.
  std::vector<std::string> out = {fault_chain(events, triple_fault)};
  std::map<uint8_t, bool> told;
  for (const ExceptionEvent& e : events) {
    // A vector that occurs twice in the chain has the same gate both times, so its lines are
    // printed once.
    if (told[e.vector]) continue;
    told[e.vector] = true;
    if (e.vector >= tables.idt.size()) {
      std::string mnemonic = vector_mnemonic(e.vector);
      mnemonic.resize(4, ' ');  // as gate_line has it
      out.push_back(hex(e.vector, 2) + " " + mnemonic + " beyond the IDT's limit " + hex(tables.regs.idt_limit, 4) + "h");
      continue;
    }
    const Descriptor& gate = tables.idt[e.vector];
    out.push_back(gate_line(e.vector, gate));
    // Other kinds of entry have no target selector to explain; lint names them later.
    if (!is_idt_gate(gate)) continue;
    const bool task = gate.kind == DescriptorKind::TaskGate;
    const std::string problem = selector_problem(tables, gate.target_selector, task ? is_tss : is_code, task ? "a TSS" : "code");
    // An empty problem means that lookup found a descriptor, which makes the dereference valid.
    out.push_back("  " + (problem.empty() ? descriptor_line(*tables.lookup(gate.target_selector)) : problem));
  }
  // Whatever the caller had in fired is dropped, so that the findings refer to this chain alone.
  state.fired.assign(events.begin(), events.end());
  for (const Finding& f : lint(tables, state)) out.push_back(f.message);
  return out;
}

}  // namespace kmx::kernel
