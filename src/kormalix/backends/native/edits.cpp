// The native backend's edits and the machine's facts beyond the
// debugger's: the registers and memory the host changes at a stop, the
// registers the debugger does not show, the program's symbols for the
// host, starting the program again, and its core file.
#include <sys/user.h>

#include <cstdio>
#include <exception>
#include <string>

#include "kormalix/backends/core/core_writer.h"
#include "kormalix/backends/native/fx_registers.h"
#include "kormalix/backends/native/native_backend_class.h"

namespace kmx::native {

namespace {

// The registers the host may change, as ptrace holds them.
unsigned long long* user_register(user_regs_struct& r, const std::string& name) {
  struct Named {
    const char* name;
    unsigned long long user_regs_struct::* field;
  };
  static constexpr Named kNamed[] = {
      {"eax", &user_regs_struct::rax}, {"ebx", &user_regs_struct::rbx}, {"ecx", &user_regs_struct::rcx},
      {"edx", &user_regs_struct::rdx}, {"esi", &user_regs_struct::rsi}, {"edi", &user_regs_struct::rdi},
      {"esp", &user_regs_struct::rsp}, {"ebp", &user_regs_struct::rbp}, {"eip", &user_regs_struct::rip},
      {"eflags", &user_regs_struct::eflags},
  };
  for (const Named& n : kNamed)
    if (name == n.name) return &(r.*n.field);
  return nullptr;
}

std::vector<uint8_t> le_bytes(uint32_t v, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

std::string NativeBackend::set_register(const std::string& name, uint32_t value) {
  if (!tracee_->alive()) return "the program has ended";
  user_regs_struct r = tracee_->regs();
  unsigned long long* field = user_register(r, name);
  if (field == nullptr) return "no register " + name + " (eax ebx ecx edx esi edi esp ebp eip eflags)";
  *field = value;  // the kernel keeps the flags a program cannot set as they are
  tracee_->set_regs(r);
  // EIP moved off an instruction that faulted leaves its fault behind: the
  // kernel's signal of it is not delivered, so that a fault that repeats
  // for ever can be stepped past (gdb delivers it unless told `signal 0`;
  // a signal that a process sent is delivered all the same).
  if (name == "eip" && signals_.pending() != 0 && last_signal_.si_signo == signals_.pending() && last_signal_.si_code > 0)
    signals_.stopped(signals_.pending(), 0, false);
  code_cached_ = false;
  registers();
  return {};
}

// Through the memory file, which writes read-only code as a debugger must.
// No breakpoint byte of the host's is in the program at a stop: a write
// over one is what the next run finds there and keeps.
std::string NativeBackend::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
  if (!tracee_->alive()) return "the program has ended";
  if (bytes.empty()) return {};
  if (uint64_t{address} + bytes.size() > (uint64_t{1} << 32) || !tracee_->write(address, bytes)) {
    char at[16];
    std::snprintf(at, sizeof at, "%08X", address);
    return "cannot write " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte at " : " bytes at ") + at;
  }
  code_cached_ = false;
  return {};
}

std::vector<MachineRegister> NativeBackend::machine_registers() {
  if (!tracee_->alive()) return {};
  const user_regs_struct r = tracee_->regs();
  std::vector<MachineRegister> out;
  const struct {
    const char* name;
    unsigned long long value;
  } segments[] = {{"cs", r.cs}, {"ds", r.ds}, {"es", r.es}, {"fs", r.fs}, {"gs", r.gs}, {"ss", r.ss}};
  for (const auto& s : segments) out.push_back({"segment", s.name, le_bytes(static_cast<uint32_t>(s.value), 2)});
  out.push_back({"base", "fs_base", le_bytes(tracee_->segment_base(static_cast<uint16_t>(r.fs)).value_or(0), 4)});
  out.push_back({"base", "gs_base", le_bytes(tracee_->segment_base(static_cast<uint16_t>(r.gs)).value_or(0), 4)});
  user_fpregs_struct fx{};
  static_assert(sizeof fx == 512, "the FXSAVE image");
  if (tracee_->fx_state(fx)) {
    std::span<const uint8_t, 512> image(reinterpret_cast<const uint8_t*>(&fx), 512);
    for (MachineRegister& m : fx_registers(image)) out.push_back(std::move(m));
  }
  return out;
}

// The host's commands say "cannot read" where the program has no memory.
bool NativeBackend::try_read_memory(uint32_t address, std::span<uint8_t> out) {
  if (tracee_->alive() && tracee_->read(address, out)) return true;
  read_memory(address, out);
  return false;
}

std::vector<std::string> NativeBackend::symbol_names(const std::string& prefix, size_t max) {
  if (!tracee_->alive()) return {};
  try {
    return symbol_table().names(prefix, max);
  } catch (const std::exception&) {
    return {};  // no symbols to be had
  }
}

std::string NativeBackend::describe(uint32_t address) {
  if (!tracee_->alive()) return {};
  try {
    return symbol_table().describe(address);
  } catch (const std::exception&) {
    return {};  // no symbols to be had
  }
}

std::optional<SourcePlace> NativeBackend::source_place(uint32_t address) {
  if (!tracee_->alive()) return std::nullopt;
  try {
    const std::optional<symbols::SourceLine> l = symbol_table().source(address);
    if (!l) return std::nullopt;
    return symbols::place_of(*l);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<CallFrame> NativeBackend::backtrace(int max) {
  std::vector<CallFrame> out;
  if (!tracee_->alive()) return out;
  try {
    const symbols::Table& t = symbol_table();
    symbols::TargetState state{registers(), [this](uint32_t a) { return tracee_->read32(a); }};
    for (const symbols::Frame& fr : t.backtrace(state, max)) {
      CallFrame f{fr.pc, fr.where, std::nullopt};
      if (fr.source) f.source = symbols::place_of(*fr.source);
      out.push_back(std::move(f));
    }
  } catch (const std::exception&) {
    out.clear();  // no symbols to be had
  }
  return out;
}

// As the program was made: the same arguments and standard input, the
// same terminal (its earlier output stays above), stopped at its entry
// point with no breakpoint or watchpoint set. The earlier process is
// killed first.
std::string NativeBackend::restart() {
  if (attached_) return "the host attached to " + path_ + " and did not start it: it cannot start it again";
  tracee_->end_now();
  ended_ = true;
  end_result_ = kStopEnded;
  breaks_.clear();
  slots_.clear();
  symbols_.reset();
  symbols_files_.clear();
  symbols_maps_.clear();
  keeper_.reset();
  fault_address_.reset();
  signals_ = {};
  last_signal_ = {};
  signalled_pid_ = 0;
  code_cached_ = false;
  stepped_icebp_ = false;
  sys_stale_ = true;
  try {
    std::unique_ptr<Tracee> dead = std::move(tracee_);
    try {
      start();
    } catch (...) {
      tracee_ = std::move(dead);  // stays ended, as it was
      throw;
    }
  } catch (const std::exception& e) {
    end_text_ = "not started again";
    facts_ = {{}, end_text_};
    return e.what();
  }
  ended_ = false;
  end_text_.clear();
  facts_ = {};
  irqs_ = 0;
  return {};
}

// At a stop the program's threads all stand (the requests' thread at its
// stop, the others held after a run), and no breakpoint byte of the host's
// is in its memory: the core is the program as it is. The signal that the
// stop holds for the thread is the core's, as gdb's gcore keeps it.
Backend::SavedCore NativeBackend::write_core(const std::string& path) {
  if (!tracee_->alive()) return {{}, "The program is not being run."};
  const std::string file = path.empty() ? "core." + std::to_string(tracee_->pid()) : path;
  try {
    const std::string why = core::write_core(file, core::process_state(tracee_->pid(), signals_.pending(), tracee_->thread()));
    if (!why.empty()) return {{}, why};
  } catch (const LoadError& e) {
    return {{}, e.what()};
  }
  return {file, {}};
}

}  // namespace kmx::native
