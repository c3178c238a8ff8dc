/*
 * Parses a state file into a list of complete machine snapshots and answers the debugger's
 * requests from the current one. The constructor does all the parsing, so a bad file throws
 * LoadError before any request is served. After that, trace, run_to and run go through advance(),
 * which moves one snapshot on and stays put at the last. Register and memory edits go into the
 * current snapshot, and restart brings back the snapshots as loaded. Calls that alter or start the
 * machine, except trace, also leave a text line in a log that test_backend_calls() hands to the
 * tests.
 */
#include "test_backend.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "kormalix/machine_memory.h"

namespace kmx {

namespace {

// One whole snapshot, not a difference from the one before. The parser copies its working state at
// each step line, so registers, system fields and memory carry over, while irqs, result, watch and
// frames start afresh.
struct State {
  Registers regs;
  SystemInfo sys;
  // Memory in pages of 4 KiB, so that a window costs a lookup or two.
  std::map<uint32_t, std::array<uint8_t, 4096>> memory;
  // Address 401005h is byte 5 of page 401h. The map's operator[] creates a missing page filled
  // with zeros, so the page's other bytes still read as 00.
  void poke(uint32_t address, uint8_t value) { memory[address >> 12][address & 0xFFF] = value; }
  uint16_t irqs = 0;
  uint32_t result = 32;
  std::optional<size_t> watch;
  std::vector<uint32_t> frames;
};

// Parses the whole word or throws with the file and line. "12zz" stops after two characters, which
// differs from the word's length, so it is refused; a leading 0x is accepted, as stoul takes it in
// base 16.
uint32_t hex(const std::string& s, const std::string& where) {
  size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(s, &used, 16);
  } catch (const std::exception&) {
    // stoul may throw on a word with no digits or on overflow; zero characters used makes the
    // length check below refuse the word.
    used = 0;
  }
  if (used != s.size() || v > 0xFFFFFFFFul) throw LoadError(where + ": not a hexadecimal number: " + s);
  return static_cast<uint32_t>(v);
}

class TestBackend final : public Backend {
 public:
  explicit TestBackend(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw LoadError(path + ": cannot open the state file");
    State cur;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      const std::string where = path + ":" + std::to_string(n);
      // The comment is cut before the words are split, so a line holding nothing but a comment
      // counts as blank, and a comment may follow a command.
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string cmd;
      if (!(words >> cmd)) continue;
      if (cmd == "step") {
        // The step line closes the state above it. What describes the stop is then cleared, or the
        // next state would report the same interrupts, watchpoint and frames again.
        states_.push_back(cur);
        cur.irqs = 0;
        cur.result = 32;
        cur.watch.reset();
        cur.frames.clear();
      } else if (cmd == "sym") {
        std::string name, v;
        if (!(words >> name >> v)) throw LoadError(where + ": sym needs NAME HEX");
        symbols_[name] = hex(v, where);
      } else if (cmd == "watch") {
        std::string v;
        if (!(words >> v)) throw LoadError(where + ": watch needs N");
        // N is hexadecimal like the other numbers of the file: "watch 10" means watchpoint 16.
        cur.watch = hex(v, where);
      } else if (cmd == "frame") {
        std::string v;
        if (!(words >> v)) throw LoadError(where + ": frame needs HEX");
        cur.frames.push_back(hex(v, where));
      } else if (cmd == "reg" || cmd == "sys") {
        std::string kv;
        while (words >> kv) {
          const auto eq = kv.find('=');
          if (eq == std::string::npos) throw LoadError(where + ": expected NAME=HEX: " + kv);
          // reg and sys share one table of fields, so the keyword does not limit which names may
          // follow it.
          set_field(cur, kv.substr(0, eq), hex(kv.substr(eq + 1), where), where);
        }
      } else if (cmd == "mem") {
        std::string a, b;
        if (!(words >> a)) throw LoadError(where + ": mem needs an address");
        uint32_t addr = hex(a, where);
        while (words >> b) cur.poke(addr++, static_cast<uint8_t>(hex(b, where)));
      } else if (cmd == "fill") {
        std::string a, c, v;
        if (!(words >> a >> c >> v)) throw LoadError(where + ": fill needs ADDR COUNT HEX");
        uint32_t addr = hex(a, where);
        // COUNT is hexadecimal too: "fill 500000 10 FF" sets sixteen bytes, 500000h to 50000Fh. A
        // count of 0 sets nothing.
        for (uint32_t i = 0, count = hex(c, where); i < count; ++i) cur.poke(addr++, static_cast<uint8_t>(hex(v, where)));
      } else if (cmd == "mode" || cmd == "irqs" || cmd == "data" || cmd == "result") {
        std::string v;
        if (!(words >> v)) throw LoadError(where + ": " + cmd + " needs a value");
        const uint32_t x = hex(v, where);
        if (cmd == "mode") cur.sys.mode = static_cast<uint16_t>(x);
        if (cmd == "irqs") cur.irqs = static_cast<uint16_t>(x);
        // Kept outside the states: a later data line replaces an earlier one, whichever state it
        // stands in.
        if (cmd == "data") data_ = x;
        if (cmd == "result") cur.result = x;
      } else {
        throw LoadError(where + ": unknown command " + cmd);
      }
    }
    // The last state has no step line after it. Pushing it here also means that states_ has at
    // least one entry, even for an empty file, which the indexing by at_ relies on.
    states_.push_back(cur);
    // advance() adds the interrupts of the states it moves to, and it never moves to the first, so
    // those are put in here.
    pending_irqs_ = states_[0].irqs;
    first_ = states_;
  }

  uint32_t resolve(const std::string& where) override {
    if (const auto it = symbols_.find(where); it != symbols_.end()) return it->second;
    return Backend::resolve(where);
  }
  std::string describe(uint32_t address) override {
    // The nearest symbol at or below, as "name+0x4".
    const std::pair<const std::string, uint32_t>* best = nullptr;
    // The strict comparison keeps the first name in alphabetical order when symbols share an
    // address. With main at 401000h, 401004h gives "main+0x4" and 401000h gives "main".
    for (const auto& s : symbols_)
      if (s.second <= address && (best == nullptr || s.second > best->second)) best = &s;
    if (best == nullptr) return {};
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", address - best->second);
    return best->first + (address == best->second ? "" : off);
  }
  std::vector<std::string> symbol_names(const std::string& prefix, size_t max) override {
    std::vector<std::string> out;
    for (const auto& s : symbols_)
      if (s.first.starts_with(prefix) && out.size() < max) out.push_back(s.first);
    return out;
  }
  std::vector<CallFrame> backtrace(int max) override {
    std::vector<CallFrame> out;
    for (const uint32_t pc : states_[at_].frames)
      if (static_cast<int>(out.size()) < max) out.push_back({pc, describe(pc), std::nullopt});
    return out;
  }
  bool try_read_memory(uint32_t address, std::span<uint8_t> out) override {
    // The buffer is filled even when the answer is false, so a caller must go by the return value
    // and not by the bytes.
    read_memory(address, out);
    return address >= 0x1000 && address + out.size() > address;
  }
  void set_breakpoints(std::vector<uint32_t> addresses) override {
    std::string l = "breakpoints";
    for (const uint32_t a : addresses) l += " " + hex_text(a);
    calls_.push_back(l);
  }
  std::string set_watchpoints(std::vector<Watchpoint> w) override {
    std::string l = "watchpoints";
    for (const Watchpoint& x : w)
      l += std::string(" ") + (x.kind == Watchpoint::Kind::Write ? "W" : x.kind == Watchpoint::Kind::Read ? "R" : "A") + hex_text(x.address) + ":" +
           std::to_string(x.length);
    calls_.push_back(l);
    return {};
  }
  StopFacts stop_facts() override { return {states_[at_].watch, {}}; }
  // Changes the current snapshot alone. The later ones were filled in at load time, so after the
  // next move the registers are again those of the file.
  std::string set_register(const std::string& name, uint32_t value) override {
    Registers& r = states_[at_].regs;
    const std::pair<const char*, uint32_t*> regs[] = {{"eax", &r.eax}, {"ebx", &r.ebx}, {"ecx", &r.ecx}, {"edx", &r.edx}, {"esi", &r.esi},
                                                      {"edi", &r.edi}, {"esp", &r.esp}, {"ebp", &r.ebp}, {"eip", &r.eip}, {"eflags", &r.eflags}};
    for (const auto& [n, p] : regs)
      if (name == n) {
        *p = value;
        calls_.push_back("set " + name + " " + hex_text(value));
        return {};
      }
    return "no register " + name;
  }
  std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) override {
    // A refused write returns its message here, before the log line, so calls() lists just the
    // writes that took effect.
    if (address < 0x1000) return "cannot write " + std::to_string(bytes.size()) + " bytes at " + hex_text(address);
    std::string l = "write " + hex_text(address);
    for (size_t i = 0; i < bytes.size(); ++i) {
      states_[at_].poke(static_cast<uint32_t>(address + i), bytes[i]);
      char b[4];
      std::snprintf(b, sizeof b, " %02X", bytes[i]);
      l += b;
    }
    calls_.push_back(l);
    return {};
  }
  std::string restart() override {
    // first_ is copied, not moved, so that a second restart finds it unedited. The log is kept and
    // goes on across the restart.
    states_ = first_;
    at_ = 0;
    calls_.push_back("restart");
    return {};
  }
  const std::vector<std::string>& calls() const { return calls_; }

  Registers registers() override { return states_[at_].regs; }
  SystemInfo system() override { return states_[at_].sys; }
  // Hands over the collected lines and clears them, so a second call without a move in between
  // returns 0.
  uint16_t take_irqs() override { return std::exchange(pending_irqs_, 0); }
  uint32_t initial_data_address() override { return data_; }

  void read_memory(uint32_t address, std::span<uint8_t> out) override {
    const auto& mem = states_[at_].memory;
    for (size_t i = 0; i < out.size();) {
      const auto a = static_cast<uint32_t>(address + i);
      // Copies up to the end of a page at a time. Four bytes from 400FFEh are two from page 400h
      // and two from page 401h; a page the file never touched gives zeros.
      const size_t n = std::min<size_t>(out.size() - i, 4096 - (a & 0xFFF));
      const auto it = mem.find(a >> 12);
      if (it == mem.end())
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), n, uint8_t{0});
      else
        std::copy_n(it->second.begin() + (a & 0xFFF), n, out.begin() + static_cast<std::ptrdiff_t>(i));
      i += n;
    }
  }

  uint32_t trace(RunControl&) override { return advance(); }
  // The address is logged but does not decide the stop: the next state's eip comes from the file.
  uint32_t run_to(uint32_t address, RunControl&) override {
    calls_.push_back("run_to " + hex_text(address));
    return advance();
  }
  uint32_t run(RunControl& rc) override {
    calls_.push_back("run");
    // A state whose result is the break stop waits for the break key, as a
    // run of a target that never stops would.
    if (at_ + 1 < states_.size() && states_[at_ + 1].result == 33)
      while (!rc.poll(50)) {
      }
    return advance();
  }

  // View n of a mode 13h target: palette indices in diagonal bands; of a
  // hi-colour target: a 5:5:5 colour ramp, red across, green down, blue n.
  void show(int view, MachineMemory& m) override {
    const SystemInfo& s = states_[at_].sys;
    auto vram = m.vram();
    if (s.mode == 0) {
      for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 320; ++x) vram[y * 320 + x] = static_cast<uint8_t>(x + y + static_cast<uint32_t>(view) * 16);
    } else if (s.mode == 1) {
      for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 320; ++x) {
          // At x 319, y 199 in view 1 this is 31, 31 and 10, or 7FEAh, stored as EA 7F. Blue stays
          // within its five bits up to view 3, which gives 30.
          const auto p = static_cast<uint16_t>((x * 31 / 319) << 10 | (y * 31 / 199) << 5 | static_cast<uint32_t>(view) * 10);
          vram[y * 640 + x * 2] = static_cast<uint8_t>(p);
          vram[y * 640 + x * 2 + 1] = static_cast<uint8_t>(p >> 8);
        }
    }
  }

 private:
  static void set_field(State& st, const std::string& name, uint32_t v, const std::string& where) {
    Registers& r = st.regs;
    SystemInfo& s = st.sys;
    // Matched by position with the names below: a field added to one list must go into the other
    // at the same place.
    uint32_t* const fields[] = {&r.eax, &r.ebx, &r.ecx, &r.edx, &r.esi, &r.edi, &r.esp, &r.ebp, &r.eip, &r.eflags,
                                &s.sys_type, &s.heap_base, &s.heap_top, &s.heap_cur, &s.file_base};
    const char* const names[] = {"eax", "ebx", "ecx", "edx", "esi", "edi", "esp", "ebp", "eip", "eflags",
                                 "sys_type", "heap_base", "heap_top", "heap_cur", "file_base"};
    for (size_t i = 0; i < std::size(names); ++i)
      if (name == names[i]) {
        *fields[i] = v;
        return;
      }
    throw LoadError(where + ": unknown field " + name);
  }

  uint32_t advance() {
    if (at_ + 1 < states_.size()) {
      ++at_;
      // Or-ed in, so lines from several moves add up until take_irqs() fetches them: 1 and then 2
      // give 3. At the last state nothing is added again.
      pending_irqs_ = static_cast<uint16_t>(pending_irqs_ | states_[at_].irqs);
    }
    return states_[at_].result;
  }

  static std::string hex_text(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }

  std::vector<State> states_;
  std::vector<State> first_;
  std::map<std::string, uint32_t> symbols_;
  std::vector<std::string> calls_;
  size_t at_ = 0;
  uint32_t data_ = 0;
  uint16_t pending_irqs_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_test_backend(const BackendOptions& options) {
  return std::make_unique<TestBackend>(options.target);
}

std::vector<std::string> test_backend_calls(Backend& b) {
  // The pointer form of the cast gives null for another kind of backend, which then yields an
  // empty list instead of an exception.
  const auto* t = dynamic_cast<TestBackend*>(&b);
  return t == nullptr ? std::vector<std::string>{} : t->calls();
}

}  // namespace kmx
