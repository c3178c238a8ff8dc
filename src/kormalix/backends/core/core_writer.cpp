/*
 * Takes a snapshot of a stopped process from ptrace and /proc, and writes such a snapshot out as
 * an ELF32 core. process_state fills a ProcessState, whose read function keeps the process's
 * memory open, and write_core takes it from there. The memory is not copied into the snapshot, so
 * the process has to stay stopped until write_core returns. write_core lays out all headers first
 * and then writes the memory in the same order, so both passes must use the same sizes. The data
 * goes to a temporary file that takes the final name only at the end.
 */
#include "kormalix/backends/core/core_writer.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "kormalix/backend.h"
#include "kormalix/unique_fd.h"

namespace kmx::core {

uint32_t kept_size(const Mapping& m, bool elf_header) {
  const uint32_t size = m.end - m.start;
  const bool readable = !m.access.empty() && m.access[0] == 'r';
  const bool writable = m.access.size() > 1 && m.access[1] == 'w';
  const bool file = m.name.starts_with("/");
  // This comes before the other tests, so an unreadable mapping is dropped even when it is
  // anonymous or written.
  if (!readable || m.name == "[vvar]") return 0;
  if (m.name == "[vdso]" || !file || writable || m.written) return size;
  return elf_header && m.offset == 0 ? std::min(size, kPageSize) : 0;
}

namespace {

// A file written whole or not at all: removed unless committed.
class NewFile {
 public:
  // The temporary file is in the directory of `path` because rename cannot cross file systems.
  // mkostemp puts the real name into temp_ in place; an empty temp_ means there is nothing to
  // remove.
  explicit NewFile(const std::string& path) : path_(path), temp_(path + ".XXXXXX") {
    fd_.reset(mkostemp(temp_.data(), O_CLOEXEC));
    if (!fd_) temp_.clear();
  }
  ~NewFile() {
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  int fd() const { return fd_.get(); }
  bool write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    size_t done = 0;
    // pwrite may take only part of the bytes, so the loop goes on from where it stopped. A return
    // of 0 counts as failure, or the loop might never end.
    while (done < bytes.size()) {
      const ssize_t n = pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Renames the file into place; false (errno set) when it cannot be.
  bool commit() {
    // The data is flushed before the rename, so that the final name does not come to stand for a
    // file whose contents have not reached the disk. Until the rename, an older file at `path` is
    // untouched.
    if (fsync(fd_.get()) != 0 || rename(temp_.c_str(), path_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  std::string path_, temp_;
  UniqueFd fd_;
};

// `out` must already have room for all headers, as nothing is resized here. Index 0 is the note
// segment and mapping i has index i + 1.
void put_phdr(std::vector<uint8_t>& out, size_t index, const Elf32_Phdr& ph) {
  std::memcpy(out.data() + sizeof(Elf32_Ehdr) + index * sizeof(Elf32_Phdr), &ph, sizeof ph);
}

uint32_t flags_of(const std::string& access) {
  uint32_t f = 0;
  if (access.size() > 0 && access[0] == 'r') f |= PF_R;
  if (access.size() > 1 && access[1] == 'w') f |= PF_W;
  if (access.size() > 2 && access[2] == 'x') f |= PF_X;
  return f;
}

// Builds the whole note segment in memory, because its size must be known before the offset of the
// first mapping can be set.
std::vector<uint8_t> notes_of(const ProcessState& s) {
  std::vector<uint8_t> notes;
  std::vector<FileMapping> files;
  for (const Mapping& m : s.maps)
    if (m.name.starts_with("/")) files.push_back({m.start, m.end, m.offset, m.name});
  for (size_t i = 0; i < s.threads.size(); ++i) {
    const ThreadState& t = s.threads[i];
    Prstatus st;
    // Only the first thread carries the signal; the others keep the defaults of Prstatus.
    if (i == 0 && s.signal) {
      st.info = {s.signal->signo, s.signal->code, s.signal->err, 0, 0};
      st.cursig = static_cast<int16_t>(s.signal->signo);
    }
    st.pid = t.tid;
    st.ppid = s.process.ppid;
    st.pgrp = s.process.pgrp;
    st.sid = s.process.sid;
    st.regs = t.regs;
    st.fpvalid = !t.fpregs.empty();
    append_note(notes, kNameCore, kNotePrstatus, encode_prstatus(st));
    if (i == 0) {
      // The process's notes follow its first thread's status, as the kernel writes them.
      append_note(notes, kNameCore, kNotePrpsinfo, encode_prpsinfo(s.process));
      if (s.signal) append_note(notes, kNameCore, kNoteSiginfo, encode_siginfo(*s.signal));
      append_note(notes, kNameCore, kNoteAuxv, s.auxv);
      append_note(notes, kNameCore, kNoteFile, encode_files(files));
    }
    if (!t.fpregs.empty()) append_note(notes, kNameCore, kNoteFpregs, t.fpregs);
    if (!t.fpxregs.empty()) append_note(notes, kNameLinux, kNoteFpxregs, t.fpxregs);
    if (!t.tls.empty()) append_note(notes, kNameLinux, kNoteTls, t.tls);
  }
  return notes;
}

// Rounds up to a whole page: with pages of 4096 bytes, 5000 becomes 8192 and 4096 stays as it is.
uint64_t page_up(uint64_t n) { return (n + kPageSize - 1) / kPageSize * kPageSize; }

}  // namespace

std::string write_core(const std::string& path, const ProcessState& s) {
  // notes_of writes the process's own notes along with the first thread, so without a thread they
  // would be missing.
  if (s.threads.empty()) return "cannot write a core of " + path + ": no thread";
  // What each mapping keeps.
  std::vector<uint32_t> kept;
  for (const Mapping& m : s.maps) {
    uint8_t magic[SELFMAG] = {};
    // A failed read of the first bytes counts as no ELF header, and does not stop the core from
    // being written.
    const bool elf = m.offset == 0 && m.name.starts_with("/") && s.read(m.start, magic) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
    kept.push_back(kept_size(m, elf));
  }
  const std::vector<uint8_t> notes = notes_of(s);
  const size_t phnum = 1 + s.maps.size();
  // e_phnum has 16 bits and ELF reserves PN_XNUM (FFFFh) as a mark that the count is elsewhere.
  // With the note segment counted, 65533 mappings are the most that fit.
  if (phnum >= PN_XNUM) return "cannot write a core of " + path + ": too many mappings (" + std::to_string(s.maps.size()) + ")";

  std::vector<uint8_t> head(sizeof(Elf32_Ehdr) + phnum * sizeof(Elf32_Phdr));
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_386;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<Elf32_Half>(phnum);
  std::memcpy(head.data(), &eh, sizeof eh);
  Elf32_Phdr note{};
  note.p_type = PT_NOTE;
  note.p_offset = static_cast<Elf32_Off>(head.size());
  note.p_filesz = static_cast<Elf32_Word>(notes.size());
  put_phdr(head, 0, note);
  // The offset is summed in 64 bits so that the check after the loop can see it pass 4 GiB; a
  // p_offset cut short by its cast is then never written. It starts on a page and grows by whole
  // pages, as p_align asks.
  uint64_t at = page_up(head.size() + notes.size());
  for (size_t i = 0; i < s.maps.size(); ++i) {
    const Mapping& m = s.maps[i];
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = static_cast<Elf32_Off>(at);
    ph.p_vaddr = m.start;
    // A file size below the memory size tells a debugger that the rest of the mapping is not in
    // the core.
    ph.p_filesz = kept[i];
    ph.p_memsz = m.end - m.start;
    ph.p_flags = flags_of(m.access);
    ph.p_align = kPageSize;
    put_phdr(head, i + 1, ph);
    at += kept[i];
  }
  if (at > 0xFFFFFFFFull) return "cannot write a core of " + path + ": more than 4 GiB of memory";

  NewFile out(path);
  // Reads errno, so it must be called right after the failing step. Its text is made before `out`
  // is destroyed, whose unlink could change errno.
  const auto failed = [&path](const char* what) { return "cannot write the core " + path + ": " + what + ": " + std::strerror(errno); };
  if (out.fd() < 0) return failed("cannot make it");
  if (!out.write_at(0, head) || !out.write_at(head.size(), notes)) return failed("write");
  at = page_up(head.size() + notes.size());
  // Memory a page at a time where a larger read comes short: a page that
  // cannot be read is written as zeros, as the kernel leaves it.
  std::vector<uint8_t> buf(16 * kPageSize);
  for (size_t i = 0; i < s.maps.size(); ++i) {
    for (uint32_t done = 0; done < kept[i];) {
      const uint32_t n = std::min<uint32_t>(kept[i] - done, static_cast<uint32_t>(buf.size()));
      const std::span<uint8_t> piece(buf.data(), n);
      // One bad page fails the whole piece of up to 16 pages, so each page is tried again alone
      // and only the unreadable ones become zeros.
      if (!s.read(s.maps[i].start + done, piece))
        for (uint32_t p = 0; p < n; p += kPageSize) {
          const std::span<uint8_t> page = piece.subspan(p, std::min(kPageSize, n - p));
          if (!s.read(s.maps[i].start + done + p, page)) std::fill(page.begin(), page.end(), uint8_t{0});
        }
      if (!out.write_at(at + done, piece)) return failed("write");
      done += n;
    }
    at += kept[i];
  }
  if (!out.commit()) return failed("rename");
  return {};
}

namespace {

// Reads to the end of the file, since /proc files do not tell their size beforehand. Null bytes
// are kept, which cmdline and auxv need.
std::string proc_text(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw LoadError("cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  char b[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw LoadError("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(b, static_cast<size_t>(n));
  }
  return text;
}

// The lines of /proc/PID/maps with their file offsets.
std::vector<Mapping> mappings_of(const std::string& text) {
  std::vector<Mapping> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0, offset = 0;
    char access[8] = {};
    int name_at = 0;
    // The device and inode are skipped and %n is not counted, so a full line gives 4. name_at is
    // where the name starts, and the name may hold spaces; for an anonymous mapping it is not
    // inside the line and the name stays empty.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, access, &offset, &name_at) < 4) continue;
    // Addresses are kept in 32 bits, so a mapping that ends above them is left out, such as the
    // [vsyscall] page of a 64-bit kernel.
    if (end > 0xFFFFFFFFull || start >= end) continue;
    Mapping m{static_cast<uint32_t>(start), static_cast<uint32_t>(end), access, offset, {}};
    if (name_at > 0 && static_cast<size_t>(name_at) < line.size()) m.name = line.substr(static_cast<size_t>(name_at));
    out.push_back(std::move(m));
  }
  return out;
}

// Marks the mappings that have private pages of their own: smaps'
// "Anonymous:" of each, after the mapping's own line.
void mark_written(std::vector<Mapping>& maps, const std::string& smaps) {
  std::istringstream in(smaps);
  std::string line;
  Mapping* at = nullptr;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0, kb = 0;
    // A mapping's line: "5655a000-5655b000 r--p ..."; its fields: "Name:   N kB".
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
      // Cleared first, so that the fields of a mapping that is not in `maps` are passed over and
      // not credited to the one before.
      at = nullptr;
      for (Mapping& m : maps)
        if (m.start == start && m.end == end) at = &m;
      continue;
    }
    if (at != nullptr && std::sscanf(line.c_str(), "Anonymous: %llu kB", &kb) == 1 && kb > 0) at->written = true;
  }
}

// One regset of thread `tid`; false when it cannot be had.
bool regset(pid_t tid, uint32_t type, std::span<uint8_t> out) {
  iovec io{out.data(), out.size()};
  // The kernel sets iov_len to the bytes it filled in; a set of another size than expected is
  // refused.
  return ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(uintptr_t{type}), &io) == 0 && io.iov_len == out.size();
}

// The general registers are required. The other sets are optional, and one that cannot be read is
// left empty, so notes_of writes no note for it.
std::optional<ThreadState> thread_state(pid_t tid) {
  ThreadState t;
  t.tid = tid;
  uint8_t g[kGregs * 4];
  if (!regset(tid, NT_PRSTATUS, g)) return std::nullopt;
  std::memcpy(t.regs.data(), g, sizeof g);
  t.fpregs.resize(kFpregsSize);
  if (!regset(tid, NT_PRFPREG, t.fpregs)) t.fpregs.clear();
  t.fpxregs.resize(kFpxregsSize);
  if (!regset(tid, NT_PRXFPREG, t.fpxregs)) t.fpxregs.clear();
  // The kernel's three TLS entries of the GDT.
  t.tls.resize(3 * kTlsEntrySize);
  if (!regset(tid, kNoteTls, t.tls)) t.tls.clear();
  return t;
}

}  // namespace

ProcessState process_state(pid_t pid, int signal, pid_t thread) {
  const pid_t first = thread != 0 ? thread : pid;
  ProcessState s;
  const std::string who = "process " + std::to_string(pid);
  {
    // pid (comm) state ppid pgrp session: fields count from the last ')'.
    const std::string line = proc_text(pid, "stat");
    // The name may itself hold spaces and parentheses: in "7 (a) b) S 1" it is "a) b", and the
    // state after the last parenthesis is S.
    const size_t open_at = line.find('('), close_at = line.rfind(')');
    if (open_at == std::string::npos || close_at == std::string::npos || close_at < open_at)
      throw LoadError("cannot read the state of " + who);
    s.process.fname = line.substr(open_at + 1, close_at - open_at - 1).substr(0, 15);
    std::istringstream in(line.substr(close_at + 1));
    in >> s.process.state >> s.process.ppid >> s.process.pgrp >> s.process.sid;
    std::string args = proc_text(pid, "cmdline");
    while (!args.empty() && args.back() == '\0') args.pop_back();
    // The arguments are separated by null bytes, and those at the end are gone by now, so "ls",
    // "-l" becomes "ls -l" with no space after it.
    std::replace(args.begin(), args.end(), '\0', ' ');
    s.process.psargs = args.substr(0, 79);
    s.process.pid = pid;
    struct stat st {};
    const std::string dir = "/proc/" + std::to_string(pid);
    if (stat(dir.c_str(), &st) == 0) {
      s.process.uid = static_cast<uint16_t>(st.st_uid);
      s.process.gid = static_cast<uint16_t>(st.st_gid);
    }
  }
  const std::optional<ThreadState> main = thread_state(first);
  if (!main) throw LoadError("cannot read the registers of " + who + " (thread " + std::to_string(first) + "): " + std::strerror(errno));
  // It goes in before the others because notes_of gives the signal to the thread at index 0.
  s.threads.push_back(*main);
  {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), &closedir);
    if (!dir) throw LoadError("cannot read the threads of " + who + ": " + std::strerror(errno));
    std::vector<pid_t> others;
    while (const dirent* e = readdir(dir.get())) {
      // atoi gives 0 for "." and "..", which the test for a positive number then drops.
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0 && tid != first) others.push_back(tid);
    }
    std::sort(others.begin(), others.end());
    // A thread this tracer holds no stop of is left out: its registers cannot be read.
    for (const pid_t tid : others)
      if (const std::optional<ThreadState> t = thread_state(tid)) s.threads.push_back(*t);
  }
  if (signal != 0) {
    siginfo_t si{};
    // The siginfo is used only if it is of the signal the caller named; otherwise the core is
    // written without a signal.
    if (ptrace(PTRACE_GETSIGINFO, first, nullptr, &si) == 0 && si.si_signo == signal) {
      Signal sig{si.si_signo, si.si_code, si.si_errno, 0, 0};
      // The address and the sender's pid share storage in siginfo_t. A positive code means that
      // the kernel raised the signal, so only then is it read as an address.
      if (si.si_code > 0)
        sig.addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(si.si_addr));
      else
        sig.pid = si.si_pid;
      s.signal = sig;
    }
  }
  s.maps = mappings_of(proc_text(pid, "maps"));
  mark_written(s.maps, proc_text(pid, "smaps"));
  const std::string auxv = proc_text(pid, "auxv");
  s.auxv.assign(auxv.begin(), auxv.end());
  const std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
  // Copies of the ProcessState share this descriptor, which is closed with the last of them.
  auto mem = std::make_shared<UniqueFd>(open(mem_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*mem) throw LoadError("cannot read the memory of " + who + ": " + std::strerror(errno));
  // A short read counts as a failure, which is what makes write_core go over the piece page by
  // page.
  s.read = [mem](uint32_t address, std::span<uint8_t> out) {
    return pread(mem->get(), out.data(), out.size(), static_cast<off_t>(address)) == static_cast<ssize_t>(out.size());
  };
  return s;
}

}  // namespace kmx::core
