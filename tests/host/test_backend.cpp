/*
 * Plays a debug target from a text script instead of running a program. The constructor parses the
 * file into a list of complete machine states, and trace, run_to and run each move at most one
 * state forward through advance(). Registers, system data, memory and the picture are then
 * answered from the current state. Interrupt lines are kept apart from the states, gathering in a
 * mask until take_irqs() hands them over.
 */
#include "test_backend.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "kormalix/machine_memory.h"

namespace kmx {

namespace {

struct State {
  Registers regs;
  SystemInfo sys;
  // Memory in pages of 4 KiB, so that a window costs a lookup or two.
  std::map<uint32_t, std::array<uint8_t, 4096>> memory;
  // Indexing the map creates a missing page filled with zeros, so bytes around a poked one read as
  // 0. Address 00401003 lands in page 0x401 at offset 3.
  void poke(uint32_t address, uint8_t value) { memory[address >> 12][address & 0xFFF] = value; }
  uint16_t irqs = 0;
  uint32_t result = 32;
};

uint32_t hex(const std::string& s, const std::string& where) {
  size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(s, &used, 16);
  } catch (const std::exception&) {
    // Zero cannot equal the length of a non-empty word, so a failed conversion ends in the same
    // error below, which carries the file position.
    used = 0;
  }
  // A partly read word is refused too: "12G" stops after 2 of 3 characters. The range test matters
  // where unsigned long has 64 bits.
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
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string cmd;
      if (!(words >> cmd)) continue;
      if (cmd == "step") {
        // The finished state is copied and cur lives on, so the script lists only what changes
        // next; registers and memory carry over. Lines and result belong to a single move and
        // start afresh.
        states_.push_back(cur);
        cur.irqs = 0;
        cur.result = 32;
      } else if (cmd == "reg" || cmd == "sys") {
        std::string kv;
        while (words >> kv) {
          const auto eq = kv.find('=');
          if (eq == std::string::npos) throw LoadError(where + ": expected NAME=HEX: " + kv);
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
        // The count is hexadecimal like every other number here: a count of 10 fills 16 bytes.
        for (uint32_t i = 0, count = hex(c, where); i < count; ++i) cur.poke(addr++, static_cast<uint8_t>(hex(v, where)));
      } else if (cmd == "mode" || cmd == "irqs" || cmd == "data" || cmd == "result") {
        std::string v;
        if (!(words >> v)) throw LoadError(where + ": " + cmd + " needs a value");
        const uint32_t x = hex(v, where);
        if (cmd == "mode") cur.sys.mode = static_cast<uint16_t>(x);
        if (cmd == "irqs") cur.irqs = static_cast<uint16_t>(x);
        // The data address belongs to the backend as a whole, not to a state, so the last such
        // line in the file wins.
        if (cmd == "data") data_ = x;
        if (cmd == "result") cur.result = x;
      } else {
        throw LoadError(where + ": unknown command " + cmd);
      }
    }
    // The last state has no closing "step". Adding it here also keeps states_ from being empty,
    // which every states_[at_] relies on.
    states_.push_back(cur);
    // advance() adds only the lines of states it enters, so those of the first must be made
    // pending here.
    pending_irqs_ = states_[0].irqs;
  }

  Registers registers() override { return states_[at_].regs; }
  SystemInfo system() override { return states_[at_].sys; }
  uint16_t take_irqs() override { return std::exchange(pending_irqs_, 0); }
  uint32_t initial_data_address() override { return data_; }

  void read_memory(uint32_t address, std::span<uint8_t> out) override {
    const auto& mem = states_[at_].memory;
    for (size_t i = 0; i < out.size();) {
      const auto a = static_cast<uint32_t>(address + i);
      // Each pass stops at a page end: 32 bytes from 00401FF0 are copied as 16 from page 0x401 and
      // 16 from page 0x402.
      const size_t n = std::min<size_t>(out.size() - i, 4096 - (a & 0xFFF));
      const auto it = mem.find(a >> 12);
      // A page the script never wrote reads as zeros rather than failing.
      if (it == mem.end())
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), n, uint8_t{0});
      else
        std::copy_n(it->second.begin() + (a & 0xFFF), n, out.begin() + static_cast<std::ptrdiff_t>(i));
      i += n;
    }
  }

  uint32_t trace(RunControl&) override { return advance(); }
  uint32_t run_to(uint32_t, RunControl&) override { return advance(); }
  uint32_t run(RunControl& rc) override {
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
          // At x 319, y 199 and view 1 this gives 0x7C00 | 0x03E0 | 0x000A = 0x7FEA. Blue stays
          // within its five bits for views 0 to 3.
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
    // Entries pair with names[] by position, so both lists must change together.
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
    // At the last state nothing moves and no lines are added; its result is simply returned again.
    if (at_ + 1 < states_.size()) {
      ++at_;
      // Merging keeps lines not yet taken: 0x0004 pending and 0x0001 arriving give 0x0005.
      pending_irqs_ = static_cast<uint16_t>(pending_irqs_ | states_[at_].irqs);
    }
    return states_[at_].result;
  }

  std::vector<State> states_;
  size_t at_ = 0;
  uint32_t data_ = 0;
  uint16_t pending_irqs_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_test_backend(const BackendOptions& options) {
  return std::make_unique<TestBackend>(options.target);
}

}  // namespace kmx
