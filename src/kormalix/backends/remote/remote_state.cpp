// The remote backend's edits of the target (registers, memory), the
// registers beyond the debugger's eight, the symbols of the program's file
// on this machine, and restarts.
//
// Choices a user meets:
// * The registers come from the stub's target description
//   (qXfer:features:read) and the `g` reply of the stop, which every stop
//   reads anyway: no round trip more, unless the description names
//   registers the reply does not hold (those are asked for with p, all in
//   one batch).
// * Symbols: a program that gdbserver runs is a process of this machine,
//   so its file and libraries are read where /proc says they are mapped (a
//   PIE at its load address, its libraries too). Under qemu-user the
//   program's file alone, a PIE moved to where AT_ENTRY says it runs;
//   its backtrace is then the chain of EBP.
// * A session on a stub that someone else started (--connect) is not
//   started again: the host cannot know how it was started.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/remote/remote_backend.h"

namespace kmx::remote {

namespace {

constexpr const char* kDebuggerRegisters[] = {"eax", "ebx", "ecx", "edx", "esi", "edi", "esp", "ebp", "eip", "eflags"};

// The i386 `g` reply's first sixteen, for a stub that describes none.
std::vector<RegisterDescription> default_description() {
  std::vector<RegisterDescription> d;
  uint32_t n = 0;
  for (const char* name : {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags", "cs", "ss", "ds", "es", "fs", "gs"})
    d.push_back({name, 32, n++});
  return d;
}

// The ELF entry of a position-independent program (ET_DYN), or nullopt.
std::optional<uint32_t> pie_entry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf32_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_type != ET_DYN) return std::nullopt;
  return eh.e_entry;
}

}  // namespace

const std::vector<RegisterDescription>& RemoteBackend::description() {
  if (description_) return *description_;
  description_.emplace();
  if (ended_ || stub_.object("features") != Support::Yes) return *description_;
  try {
    // gdbserver describes the registers of the thread that Hg chose, and
    // fails on a description asked for before any was chosen.
    client().request("Hg" + (stop_thread_.empty() ? std::string("0") : stop_thread_));
    const auto read = [&](const std::string& document) {
      const StubClient::Object o = stub_.read_object("features", document);
      return o.refused ? std::string() : o.data;
    };
    *description_ = parse_target_description(read("target.xml"), read);
  } catch (const Disconnected& e) {
    lost(e.what());
  }
  return *description_;
}

std::vector<MachineRegister> RemoteBackend::machine_registers() {
  if (ended_) return {};
  registers();  // this stop's `g`
  std::vector<RegisterDescription> d = description();
  if (d.empty()) d = default_description();
  std::vector<MachineRegister> out = registers_from_g(d, g_);
  // What the reply does not hold: asked for one by one, in one batch.
  size_t bits = 0;
  std::vector<const RegisterDescription*> missing;
  for (const RegisterDescription& r : d) {
    bits += r.bits;
    if (bits / 4 > g_.size() && !register_group(r.name).empty()) missing.push_back(&r);
  }
  if (missing.empty()) {
    if (link_.x87_physical) x87_physical_to_stack(out);
    return out;
  }
  std::vector<std::string> asks;
  for (const RegisterDescription* r : missing) asks.push_back("p" + hex_number(r->number));
  try {
    const std::vector<std::string> replies = client().requests(asks);
    for (size_t i = 0; i < missing.size(); ++i) {
      std::vector<MachineRegister> one = registers_from_g({{missing[i]->name, missing[i]->bits, 0}}, replies[i]);
      out.insert(out.end(), one.begin(), one.end());
    }
  } catch (const Disconnected& e) {
    lost(e.what());
  }
  if (link_.x87_physical) x87_physical_to_stack(out);
  return out;
}

std::string RemoteBackend::set_register(const std::string& name, uint32_t value) {
  if (std::find(std::begin(kDebuggerRegisters), std::end(kDebuggerRegisters), name) == std::end(kDebuggerRegisters))
    return "no register " + name;
  if (ended_) return "the target has ended";
  std::optional<uint32_t> n = register_number(description(), name);
  if (!n) n = register_number({}, name);
  uint8_t le[4];
  std::memcpy(le, &value, 4);
  try {
    const std::string p = client().request("P" + hex_number(*n) + "=" + to_hex(le));
    if (p != "OK") {
      // A stub without P: every register written back with G.
      std::string g = client().request("g");
      if (g.size() < (*n + 1) * 8 || g[0] == 'E') return "the stub gives no registers to change";
      g.replace(*n * 8, 8, to_hex(le));
      const std::string r = client().request("G" + g);
      if (r != "OK") return "the stub refuses to change " + name + " (P answered '" + p + "', G '" + r + "')";
    }
  } catch (const Disconnected& e) {
    lost(e.what());
    return "the target has ended";
  }
  regs_.reset();
  return {};
}

std::string RemoteBackend::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
  if (ended_) return "the target has ended";
  memory_.clear();
  const size_t piece = std::max<size_t>(16, (client().packet_size() - 32) / 2);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const std::span<const uint8_t> part = bytes.subspan(at, std::min(piece, bytes.size() - at));
    bool ok = false;
    try {
      ok = stub_.write_memory(address + static_cast<uint32_t>(at), part);
    } catch (const Disconnected& e) {
      lost(e.what());
    }
    if (!ok) {
      char where[16];
      std::snprintf(where, sizeof where, "%08X", address + static_cast<uint32_t>(at));
      return "cannot write " + std::to_string(bytes.size() - at) + (bytes.size() - at == 1 ? " byte at " : " bytes at ") + where;
    }
  }
  return {};
}

const symbols::Table* RemoteBackend::symbol_table() {
  if (link_.program.empty() || ended_) return symbols_.get();
  const int pid = link_.local_process ? process_.pid() : 0;
  if (pid > 1) {
    // As the native machine: read again only when the files mapped changed.
    std::string files;
    if (const std::optional<std::string> maps = process_.file("maps"))
      for (const common::Region& r : common::parse_maps(*maps))
        if (r.name.starts_with("/")) files += std::to_string(r.start) + " " + r.name + "\n";
    if (symbols_ && files == symbols_files_) return symbols_.get();
    symbols_files_ = std::move(files);
    try {
      symbols_ = symbols::Table::for_process(pid, link_.program);
    } catch (const LoadError&) {
      symbols_.reset();
    }
    return symbols_.get();
  }
  if (symbols_tried_) return symbols_.get();
  symbols_tried_ = true;
  try {
    symbols_ = symbols::Table::for_image(link_.program);
    // The table puts a PIE where elfutils puts one offline (not at 0): its
    // entry point is taken as its _start, as every C runtime's is, and the
    // table moved by the distance from there to where the stub runs it.
    if (holds_a_process_ && pie_entry(link_.program))
      if (const std::optional<uint32_t> entry = auxv_entry()) {
        try {
          symbol_bias_ = *entry - symbols_->resolve("_start");
        } catch (const LoadError&) {
          // no _start: the table stays where it is
        }
      }
  } catch (const LoadError&) {
    symbols_.reset();
  }
  return symbols_.get();
}

uint32_t RemoteBackend::resolve(const std::string& where) {
  try {
    return Backend::resolve(where);  // an address needs no symbols
  } catch (const LoadError&) {
    if (const symbols::Table* t = symbol_table()) return t->resolve(where) + symbol_bias_;
    throw;
  }
}

std::vector<std::string> RemoteBackend::symbol_names(const std::string& prefix, size_t max) {
  const symbols::Table* t = symbol_table();
  return t != nullptr ? t->names(prefix, max) : std::vector<std::string>{};
}

std::string RemoteBackend::describe(uint32_t address) {
  const symbols::Table* t = symbol_table();
  return t != nullptr ? t->describe(address - symbol_bias_) : std::string();
}

std::optional<SourcePlace> RemoteBackend::source_place(uint32_t address) {
  const symbols::Table* t = symbol_table();
  if (t == nullptr) return std::nullopt;
  const std::optional<symbols::SourceLine> l = t->source(address - symbol_bias_);
  if (!l) return std::nullopt;
  return symbols::place_of(*l);
}

std::vector<CallFrame> RemoteBackend::backtrace(int max) {
  std::vector<CallFrame> out;
  if (ended_ || max <= 0) return out;
  const Registers r = registers();
  const symbols::Table* t = symbol_table();
  const auto frame = [&](uint32_t pc) {
    CallFrame f;
    f.pc = pc;
    f.where = describe(pc);
    f.source = source_place(pc);
    return f;
  };
  if (t != nullptr && symbol_bias_ == 0) {
    symbols::TargetState s{r, [this](uint32_t a) { return read32(a); }};
    for (const symbols::Frame& f : t->backtrace(s, max)) {
      CallFrame c;
      c.pc = f.pc;
      c.where = f.where;
      if (f.source) c.source = symbols::place_of(*f.source);
      out.push_back(std::move(c));
    }
    return out;
  }
  // The chain of EBP: each frame's saved EBP, then its return address.
  out.push_back(frame(r.eip));
  uint32_t ebp = r.ebp;
  while (static_cast<int>(out.size()) < max && ebp != 0) {
    const std::optional<uint32_t> up = read32(ebp), ret = read32(ebp + 4);
    if (!up || !ret || *ret == 0xFFFFFFFFu || *up <= ebp) break;
    out.push_back(frame(*ret));
    ebp = *up;
  }
  return out;
}

void RemoteBackend::forget_the_target() {
  regs_.reset();
  g_.clear();
  memory_.clear();
  system_.reset();
  threads_ = 0;
  breakpoints_.clear();
  watchpoints_.clear();
  planted_.clear();
  stepped_.clear();
  facts_ = {};
  point_trouble_.clear();
  signals_ = {};
}

std::string RemoteBackend::restart() {
  return "the target of a stub that someone else started (--connect) cannot be started again: start it there and connect again";
}

}  // namespace kmx::remote
