// The qemu machine.
//
// Choices a user meets:
// * QEMU runs with its processor held (-S), its gdb stub and its QMP
//   monitor on Unix sockets in a private folder, no display of its own,
//   no reboot (a triple fault ends it) and 64 MiB unless the user's own
//   arguments (after --) give -m. It is killed with the session, and by
//   the kernel should the host die first.
// * The first screen is the image's first 32-bit instruction, reached
//   with a hardware breakpoint (Z1) and a continue: the boot code before
//   it is 16-bit, which the disassembler does not show.
// * Views 0 to 2 show the guest's text screen, read from B8000h.
// * Keys typed while the guest runs go to its keyboard as scan codes; the
//   irq row shows the lines that the PIC held requested or in service.
#include "kormalix/backends/qemu/qemu_backend.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kormalix/backends/qemu/qmp.h"
#include "kormalix/backends/remote/remote_backend.h"
#include "kormalix/machine_memory.h"
#include "machine/block.h"

namespace kmx::qemu {

namespace {

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class QemuBackend final : public remote::RemoteBackend {
 public:
  QemuBackend(remote::Link link, std::unique_ptr<Qmp> qmp, const ImageFacts& image, const std::string& name)
      : RemoteBackend(std::move(link)), qmp_(std::move(qmp)) {
    if (!run_to_first(image.entry)) {
      char b[16];
      std::snprintf(b, sizeof b, "%08X", image.entry);
      throw LoadError(name + ": the machine did not reach the image's entry point " + b);
    }
  }

  uint16_t take_irqs() override {
    if (ended()) return 0;
    // "pic0: irr=01 imr=b8 isr=00 ..." (pic0 the master: lines 0-7)
    const std::string pic = qmp_->human("info pic");
    const size_t at = pic.find("pic0:");
    if (at == std::string::npos) return 0;
    const auto field = [&](const char* key) -> uint16_t {
      const size_t k = pic.find(key, at);
      return k == std::string::npos ? 0 : static_cast<uint16_t>(std::strtoul(pic.c_str() + k + std::strlen(key), nullptr, 16) & 0xFF);
    };
    return static_cast<uint16_t>(field("irr=") | field("isr="));
  }

  void show(int, MachineMemory& m) override {
    // The guest's text screen (80 x 25 at B8000h) in the debugger's rows.
    const unsigned rows = text_rows(m.video());
    uint8_t text[80 * 25 * 2];
    read_memory(0xB8000, text);
    for (unsigned y = 0; y < rows; ++y)
      for (unsigned x = 0; x < kTextCols; ++x) {
        const bool in = y < 25 && x < 80;
        m.set_text(x, y, in ? text[(y * 80 + x) * 2] : ' ', in ? text[(y * 80 + x) * 2 + 1] : 0x07);
      }
  }

 protected:
  void forward_keys(RunControl& rc) override {
    for (const Key k : rc.take_keys()) {
      if (k.scan == 0) continue;
      std::string events = "[";
      for (const bool down : {true, false})
        events += std::string(down ? "" : ",") + "{\"type\":\"key\",\"data\":{\"down\":" + (down ? "true" : "false") +
                  ",\"key\":{\"type\":\"number\",\"data\":" + std::to_string(k.scan) + "}}}";
      events += "]";
      qmp_->command("input-send-event", "{\"events\":" + events + "}");
    }
  }

 private:
  std::unique_ptr<Qmp> qmp_;
};

}  // namespace

ImageFacts inspect_image(std::span<const uint8_t> head, const std::string& name) {
  // Multiboot 1: the magic, 4-aligned in the first 8 KiB, with a checksum.
  for (size_t at = 0; at + 12 <= std::min<size_t>(head.size(), 8192); at += 4) {
    if (le32(head, at) != 0x1BADB002u) continue;
    const uint32_t flags = le32(head, at + 4);
    if (uint32_t(0x1BADB002u + flags + le32(head, at + 8)) != 0) continue;
    if ((flags & 0x10000) != 0) {
      if (at + 32 > head.size()) throw LoadError(name + ": the Multiboot header is cut short");
      return {ImageFacts::Kind::Multiboot, le32(head, at + 28)};
    }
    Elf32_Ehdr eh;
    if (head.size() < sizeof eh || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
      throw LoadError(name + ": a Multiboot header without load addresses in a file that is not ELF");
    std::memcpy(&eh, head.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_386)
      throw LoadError(name + ": a Multiboot kernel must be a 32-bit i386 ELF file (QEMU loads no other)");
    return {ImageFacts::Kind::Multiboot, eh.e_entry};
  }
  // The Linux boot protocol: "HdrS" at 202h, code32_start at 214h.
  if (head.size() >= 0x218 && std::memcmp(head.data() + 0x202, "HdrS", 4) == 0) {
    const uint32_t code32 = le32(head, 0x214);
    return {ImageFacts::Kind::LinuxBoot, code32 != 0 ? code32 : 0x100000u};
  }
  throw LoadError(name + ": neither a Multiboot kernel nor a Linux boot-protocol image");
}

std::unique_ptr<Backend> make_qemu_backend(const BackendOptions& o) {
  if (o.target.empty()) throw LoadError("--machine=qemu needs an image");
  std::ifstream in(o.target, std::ios::binary);
  if (!in) throw LoadError(o.target + ": cannot open it: " + std::strerror(errno));
  std::vector<uint8_t> head(64 * 1024);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const ImageFacts image = inspect_image(head, o.target);
  if (remote::find_program("qemu-system-i386").empty())
    throw LoadError("qemu-system-i386 is not installed (Debian's package qemu-system-x86)");

  remote::Link link;
  link.dir = std::make_unique<remote::PrivateDir>();
  link.term = std::make_unique<native::Terminal>(false);
  const std::string gdb = (link.dir->path() / "gdb.sock").string();
  const std::string qmp = (link.dir->path() / "qmp.sock").string();
  std::vector<std::string> argv = {"qemu-system-i386", "-S", "-gdb", "unix:" + gdb + ",server=on,wait=off", "-qmp",
                                   "unix:" + qmp + ",server=on,wait=off", "-display", "none", "-no-reboot"};
  std::vector<std::string> extra = o.args;
  if (!extra.empty() && extra.front() == "--") extra.erase(extra.begin());
  if (std::find(extra.begin(), extra.end(), "-m") == extra.end()) argv.insert(argv.end(), {"-m", "64"});
  argv.insert(argv.end(), {"-kernel", o.target});
  argv.insert(argv.end(), extra.begin(), extra.end());
  const std::string log = (link.dir->path() / "qemu.log").string();
  try {
    link.stub = std::make_unique<remote::StubProcess>(argv, "", log, false);
  } catch (const std::runtime_error& e) {
    throw LoadError(std::string(e.what()) + " (Debian's package qemu-system-x86)");
  }
  const auto said = [&] {
    std::ifstream l(log);
    std::string s((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.empty() ? std::string() : "; it said: " + s.substr(0, 300);
  };
  std::unique_ptr<Qmp> monitor;
  try {
    link.client = std::make_unique<remote::RspClient>(remote::connect_when_ready(gdb, *link.stub));
    monitor = std::make_unique<Qmp>(remote::connect_when_ready(qmp, *link.stub));
  } catch (const LoadError& e) {
    throw LoadError(std::string("qemu-system-i386: ") + e.what() + said());
  } catch (const remote::ProtocolError& e) {
    throw LoadError(std::string("qemu-system-i386: ") + e.what() + said());
  }
  return std::make_unique<QemuBackend>(std::move(link), std::move(monitor), image, o.target);
}

}  // namespace kmx::qemu
