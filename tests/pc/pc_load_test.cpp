// Loading: ELF executables at their own addresses, flat binaries at
// 00100000h, and every kind of image or data file that is refused.
#include <elf.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "kormalix/backends/pc/layout.h"
#include "machine/block.h"
#include "pc_fixture.h"

using namespace pctest;

namespace {

// Describes an i386 executable as a few header fields and a list of segments, from which make_elf
// builds the file bytes. The defaults load: 0x2000 bytes of read and execute memory at 0x200000,
// where the entry lies, and 0x100 bytes of writable memory at 0x300000. A test therefore changes
// just the field it is about, and a refusal can be traced to that change. Changing a default also
// moves the addresses that the tests below spell out.
struct ElfShape {
  uint8_t cls = ELFCLASS32;
  uint16_t machine = EM_386;
  uint16_t type = ET_EXEC;
  uint32_t entry = 0x200000;
  struct Ph {
    uint32_t type = PT_LOAD, vaddr = 0x200000, filesz = 16, memsz = 0x2000, flags = PF_R | PF_X;
  };
  std::vector<Ph> phs{Ph{}, Ph{PT_LOAD, 0x300000, 4, 0x100, PF_R | PF_W}};
  size_t cut = 0;  // bytes to drop from the end
};

// An ELF file whose segments hold "mov eax,5; jmp $" and then zeros.
Bytes make_elf(const ElfShape& s) {
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = s.cls;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = s.type;
  eh.e_machine = s.machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = s.entry;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<uint16_t>(s.phs.size());
  // Room for all the headers is made first, so that the size of f is the offset of the next body.
  Bytes f(sizeof eh + s.phs.size() * sizeof(Elf32_Phdr));
  std::memcpy(f.data(), &eh, sizeof eh);
  for (size_t i = 0; i < s.phs.size(); ++i) {
    Elf32_Phdr ph{};
    ph.p_type = s.phs[i].type;
    // Must be taken before the body is appended: the current end of the file is where this body
    // will start, 116 for the first default segment and 132 for the second.
    ph.p_offset = static_cast<uint32_t>(f.size());
    ph.p_vaddr = ph.p_paddr = s.phs[i].vaddr;
    ph.p_filesz = s.phs[i].filesz;
    ph.p_memsz = s.phs[i].memsz;
    ph.p_flags = s.phs[i].flags;
    std::memcpy(f.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    Bytes body = cat({mov_eax(5), kHang});
    // The body is cut or zero-filled to filesz, so a segment of 4 bytes holds only the start of
    // the mov. The cap of 1 MiB limits the bytes written, while p_filesz above keeps the value
    // asked for.
    body.resize(std::min<size_t>(s.phs[i].filesz, 1 << 20), 0);
    f.insert(f.end(), body.begin(), body.end());
  }
  // Dropping bytes after the headers are complete leaves them promising more than the file has: a
  // cut of 2 makes the default file 134 bytes long, while its second segment still ends at 136.
  f.resize(f.size() - s.cut);
  return f;
}

TEST(PcLoad, ElfSegmentsAtTheirAddressesEnteredAtTheEntry) {
  Images images;
  kmx::BackendOptions o;
  o.target = images.write("t.elf", make_elf({}));
  kmx::PcBackend b(o);
  EXPECT_EQ(b.registers().eip, 0x200000u);
  // Bit 9 of EFLAGS is the interrupt flag: the program starts with interrupts enabled.
  EXPECT_EQ(b.registers().eflags & 0x200, 0x200u);
  EXPECT_EQ(b.initial_data_address(), 0x300000u);  // the writable segment
  // Filled with ones, so that a read which leaves the buffer alone cannot pass for zeros. The
  // address is 0x200000 plus the 16 file bytes.
  uint8_t bss[4] = {1, 1, 1, 1};
  b.read_memory(0x200010, bss);  // beyond the file bytes: zeros
  EXPECT_EQ(bss[0] | bss[1] | bss[2] | bss[3], 0);
  Script rc;
  // One step executes the mov at the entry, which shows that the bytes were loaded there and can
  // be executed.
  EXPECT_EQ(b.trace(rc), kmx::kStopOrdinary);
  EXPECT_EQ(b.registers().eax, 5u);
  // The stack lies above the image with an absent guard page below it.
  const uint32_t esp = b.registers().esp;
  // The second segment ends at 0x300100, which rounds up to the page boundary 0x301000. The guard
  // page takes 0x301000 to 0x301FFF, the stack begins at 0x302000, and ESP starts at its top.
  EXPECT_EQ(esp, 0x302000u + kmx::pc::kStackSize);
  uint8_t guard[1];
  // An address with no page behind it reads as FFh, which tells the guard page from zeroed memory.
  b.read_memory(0x301000, guard);
  EXPECT_EQ(guard[0], 0xFF);
}

// Segments that touch (the second starts where the first ends in memory)
// do not overlap: both load.
TEST(PcLoad, AdjacentSegmentsLoad) {
  Images images;
  ElfShape shape;
  // 0x200000 + 0x2000 = 0x202000, the first address after the other segment's memory. The overlap
  // check has to treat the end as exclusive.
  shape.phs[1].vaddr = shape.phs[0].vaddr + shape.phs[0].memsz;
  kmx::BackendOptions o;
  o.target = images.write("t.elf", make_elf(shape));
  kmx::PcBackend b(o);
  EXPECT_EQ(b.initial_data_address(), 0x202000u);
  uint8_t first[5] = {}, second[5] = {};
  b.read_memory(0x200000, first);
  b.read_memory(0x202000, second);
  const Bytes code = mov_eax(5);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), first));
  EXPECT_TRUE(std::equal(code.begin(), code.begin() + 4, second));  // four file bytes
  EXPECT_EQ(second[4], 0);
}

// The image is a function, so the table holds no file bytes: each image, the one of more than 32
// MiB included, is built only when its case runs.
struct Refusal {
  const char* name;
  std::function<Bytes()> image;
  const char* message;  // part of the error
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// The constructor does the loading, so the error has to come from there. It must be a LoadError
// that names both the file and the reason; another exception type escapes the handler and fails
// the test.
TEST_P(Refused, WithAMessageNamingTheFile) {
  Images images;
  kmx::BackendOptions o;
  o.target = images.write("bad.img", GetParam().image());
  try {
    kmx::PcBackend b(o);
    FAIL() << "loaded";
  } catch (const kmx::LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.img"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Returns the default shape with one change applied, so that a row of the table shows only what
// makes its image bad.
ElfShape with(std::function<void(ElfShape&)> f) {
  ElfShape s;
  f(s);
  return s;
}

// Each row must reach the check it names without failing an earlier one. The rows that move the
// first segment move the entry with it, or the entry point could be what is refused. In
// "overlapping", 0x201000 lies inside 0x200000 to 0x201FFF; in "entry_outside", 0x280000 lies
// between the two segments.
const Refusal kRefusals[] = {
    {"empty", [] { return Bytes{}; }, "empty file"},
    {"elf64", [] { return make_elf(with([](ElfShape& s) { s.cls = ELFCLASS64; })); }, "not a 32-bit ELF"},
    {"arm", [] { return make_elf(with([](ElfShape& s) { s.machine = EM_ARM; })); }, "not an i386 program"},
    {"shared_object", [] { return make_elf(with([](ElfShape& s) { s.type = ET_DYN; })); }, "not a statically linked"},
    {"interpreter", [] { return make_elf(with([](ElfShape& s) {
                           s.phs.push_back({PT_INTERP, 0, 4, 4, PF_R});
                         })); }, "interpreter"},
    {"truncated_header", [] { return Bytes{0x7F, 'E', 'L', 'F', 1, 1}; }, "truncated ELF header"},
    {"truncated_segment", [] { return make_elf(with([](ElfShape& s) { s.cut = 2; })); }, "beyond the end of the file"},
    {"low_memory", [] { return make_elf(with([](ElfShape& s) { s.phs[0].vaddr = s.entry = 0xA0000; })); },
     "overlaps the host's first megabyte"},
    {"linux_address", [] { return make_elf(with([](ElfShape& s) { s.phs[0].vaddr = s.entry = 0x08048000; })); },
     "lies beyond the 32 MiB that an image may use above 00100000h; link it at 00100000h with -Wl,-Ttext-segment=0x100000"},
    {"huge_bss", [] { return make_elf(with([](ElfShape& s) { s.phs[1].memsz = 0x7FFFFFFF; })); }, "lies beyond"},
    {"overlapping", [] { return make_elf(with([](ElfShape& s) { s.phs[1].vaddr = 0x201000; })); }, "segments overlap"},
    {"entry_outside", [] { return make_elf(with([](ElfShape& s) { s.entry = 0x280000; })); }, "entry point 00280000h"},
    {"file_bytes_beyond_memory", [] { return make_elf(with([](ElfShape& s) { s.phs[1].filesz = 0x200; })); }, "more file bytes than memory"},
    {"flat_too_large", [] { return Bytes(kmx::pc::kMaxImageSize + 1, 0x90); }, "lies beyond"},
};
// The row's name becomes part of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(PcLoad, Refused, ::testing::ValuesIn(kRefusals), [](const auto& i) { return std::string(i.param.name); });

TEST(PcLoad, MissingFilesAndDataThatDoesNotFit) {
  Images images;
  // Takes a copy of the options, so the caller can go on changing one set. Each step below first
  // makes the previous field valid, since a bad image would otherwise hide the error about the
  // data file.
  const auto refused = [](kmx::BackendOptions o, const char* part) {
    try {
      kmx::PcBackend b(o);
      ADD_FAILURE() << "loaded";
    } catch (const kmx::LoadError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  kmx::BackendOptions o;
  o.target = "/nonexistent/image";
  refused(o, "cannot open image");
  o.target = std::filesystem::temp_directory_path().string();
  refused(o, "is a directory");
  o.target = images.write("t.bin", kHang);
  o.data_file = "/nonexistent/data";
  refused(o, "cannot open data file");
  // A sparse file as large as the whole memory.
  o.data_file = images.write("big.dat", {});
  // Extending the empty file gives it its size without writing the bytes.
  std::filesystem::resize_file(*o.data_file, kmx::pc::kRamEnd);
  refused(o, "data file too large");
}

// A flat image of plain text (a source file passed by mistake) still loads,
// with a warning; machine code loads without one.
TEST(PcLoad, PlainTextFlatImageIsWarnedOf) {
  Images images;
  // The flag is compared for equality, so a warning about machine code fails as surely as a
  // missing one about text.
  for (const auto& [bytes, warned] : {std::pair{Bytes(kHang), false}, std::pair{Bytes{'i', 'n', 't', ' ', 'x', ';', '\n'}, true}}) {
    kmx::BackendOptions o;
    o.target = images.write("t.bin", bytes);
    // The capture has to start before the constructor, which gives the warning while it loads.
    testing::internal::CaptureStderr();
    kmx::PcBackend b(o);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("t.bin: a flat image of plain text") != std::string::npos, warned) << err;
  }
}

// Files that are not regular are refused before they are read: a FIFO with
// no writer would block the open, a device never ends.
TEST(PcLoad, SpecialFilesAreRefusedAtOnce) {
  Images images;
  vxltest::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The name is passed separately because the refused file is the image in one call and the data
  // file in the others.
  const auto refused = [](const kmx::BackendOptions& o, const std::string& name) {
    try {
      kmx::PcBackend b(o);
      ADD_FAILURE() << name << " loaded";
    } catch (const kmx::LoadError& e) {
      EXPECT_NE(std::string(e.what()).find(name + ": not a regular file"), std::string::npos) << e.what();
    }
  };
  kmx::BackendOptions o;
  o.target = fifo;
  refused(o, fifo);
  // The image is valid from here on, so that only the data file can be refused.
  o.target = images.write("t.bin", kHang);
  for (const std::string& data : {fifo, std::string("/dev/zero")}) {
    o.data_file = data;
    refused(o, data);
  }
  // A directory is named with the right article.
  o.data_file.reset();
  // The data file was cleared above because it still named the device, whose refusal could come in
  // place of the folder's.
  o.target = dir.path().string();
  try {
    kmx::PcBackend b(o);
    ADD_FAILURE() << "loaded";
  } catch (const kmx::LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("is a directory, not an image"), std::string::npos) << e.what();
  }
}

}  // namespace
