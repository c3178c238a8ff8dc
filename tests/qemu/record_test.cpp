// QEMU's own record and replay under the real qemu-system-i386: a run of
// the example kernel recorded through the backend and replayed, backwards
// too; the same through the real host with key scripts; the command lines
// that are refused before anything starts; the snapshot's image that the
// host writes, as qemu-img checks it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "break_after.h"
#include "support.h"

#include "kormalix/backend.h"
#include "kormalix/backends/qemu/qemu_backend.h"
#include "kormalix/backends/qemu/qemu_record.h"
#include "kormalix/backends/remote/stub.h"
#include "machine/block.h"

namespace {

using vxltest::BreakAfter;

const std::string kKormalix = KORMALIX_PATH;
const std::string kKernel = KERNEL_PATH;

auto all(const kmx::Registers& r) { return std::tuple(r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.esp, r.ebp, r.eip, r.eflags); }

class QemuRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the host does: a write to QEMU's sockets once it has ended fails with EPIPE
    if (kmx::remote::find_program("qemu-system-i386").empty())
      VXL_SKIP_UNLESS_CI("qemu-system-i386 is not installed (Debian's package qemu-system-x86)");
    ASSERT_TRUE(std::filesystem::exists(kKernel));
  }
};

// The registers at the recording's stops: the first screen, two hits of
// the timer's handler and the two instructions after the second.
struct Recorded {
  kmx::Registers entry, hit1, hit2, step1, step2;
};

// Records the example kernel with a breakpoint on its interrupt handler;
// the backend's end ends QEMU, which writes its log out.
Recorded record(const std::string& file) {
  kmx::BackendOptions o;
  o.target = kKernel;
  o.record = file;
  const std::unique_ptr<kmx::Backend> b = kmx::qemu::make_qemu_backend(o);
  Recorded r;
  r.entry = b->registers();
  // Forward only, and nothing changed, while it records.
  EXPECT_NE(b->reverse_refusal().find("--replay=" + file), std::string::npos) << b->reverse_refusal();
  EXPECT_NE(b->set_register("eax", 1), "");
  EXPECT_NE(b->restart(), "");
  b->set_breakpoints({b->resolve("interrupt")});
  BreakAfter never(30 * 60'000);  // nobody breaks (a loaded machine replays slowly; a hang is the test's time limit)
  EXPECT_EQ(b->run(never), 3u);
  r.hit1 = b->registers();
  EXPECT_EQ(b->run(never), 3u);
  r.hit2 = b->registers();
  EXPECT_EQ(b->trace(never), kmx::kStopOrdinary);
  r.step1 = b->registers();
  EXPECT_EQ(b->trace(never), kmx::kStopOrdinary);
  r.step2 = b->registers();
  return r;
}

// The replay goes through the same stops with the same registers; a step
// back returns to the previous instruction's registers exactly; a run back
// stops at the breakpoint's hits that the replay passed, the nearer first
// (also the hit one instruction back, which QEMU's own reverse continue
// does not see), then at the first screen: the start of the history,
// which a step back does not pass either. A run past the recording's end
// stops there for good, in words.
TEST_F(QemuRecord, AReplayGoesThroughTheRecordingAndBackwards) {
  vxltest::TempDir dir;
  const std::string file = (dir / "run.rr").string();
  const Recorded rec = record(file);
  ASSERT_TRUE(std::filesystem::exists(kmx::qemu::snapshot_image(file)));

  kmx::BackendOptions o;
  o.target = kKernel;
  o.replay = file;
  const std::unique_ptr<kmx::Backend> b = kmx::qemu::make_qemu_backend(o);
  EXPECT_EQ(all(b->registers()), all(rec.entry));
  EXPECT_EQ(b->reverse_refusal(), "");
  EXPECT_NE(b->write_memory(b->registers().esp, std::vector<uint8_t>{1}), "");
  b->set_breakpoints({b->resolve("interrupt")});
  BreakAfter never(30 * 60'000);  // nobody breaks (a loaded machine replays slowly; a hang is the test's time limit)
  ASSERT_EQ(b->run(never), 3u);
  EXPECT_EQ(all(b->registers()), all(rec.hit1));
  ASSERT_EQ(b->run(never), 3u);
  EXPECT_EQ(all(b->registers()), all(rec.hit2));
  ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(all(b->registers()), all(rec.step2));

  EXPECT_EQ(b->reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(b->stop_facts().words, "");
  EXPECT_EQ(all(b->registers()), all(rec.step1));
  EXPECT_EQ(b->reverse_run(never), 3u);  // the hit one instruction back
  EXPECT_EQ(all(b->registers()), all(rec.hit2));
  EXPECT_EQ(b->reverse_run(never), 3u);
  EXPECT_EQ(all(b->registers()), all(rec.hit1));
  EXPECT_EQ(b->reverse_run(never), kmx::kStopOrdinary);
  EXPECT_EQ(b->stop_facts().words, kmx::Backend::kHistoryStart);
  EXPECT_EQ(all(b->registers()), all(rec.entry));
  EXPECT_EQ(b->reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(b->stop_facts().words, kmx::Backend::kHistoryStart);
  EXPECT_EQ(all(b->registers()), all(rec.entry));

  // Forward again from the start, through the same hit.
  ASSERT_EQ(b->run(never), 3u);
  EXPECT_EQ(all(b->registers()), all(rec.hit1));
  b->set_breakpoints({});
  b->run(never);
  EXPECT_NE(b->stop_facts().words.find("the end of the recording"), std::string::npos) << b->stop_facts().words;
  EXPECT_NE(b->reverse_refusal(), "");
  b->trace(never);  // stays there, QEMU alive
  EXPECT_NE(b->stop_facts().words.find("the end of the recording"), std::string::npos) << b->stop_facts().words;
}

// The real host with key scripts: Shift+F7 while recording is refused in
// words; in the replay Shift+F7 steps back, Shift+F9 runs back to the
// breakpoint's hits and then to the start of the history.
TEST_F(QemuRecord, TheReverseKeysInTheHost) {
  vxltest::TempDir dir;
  const std::string file = (dir / "run.rr").string();
  const auto session = [&](const std::string& how, const std::string& keys) {
    // Each step or run back is a replay from the start, which a loaded
    // machine makes slow: the limit is for a hang alone.
    vxltest::RunOptions slow;
    slow.timeout = std::chrono::minutes(3);
    const vxltest::RunResult r =
        vxltest::run({kKormalix, "--display=none", "--machine=qemu", how + file, "--break=interrupt", "--keys=" + keys, kKernel}, slow);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  const auto read = [&](const char* name) { return vxltest::read_or_empty(dir / name); };
  session("--record=", "F9 Enter F9 Enter F7 F7 Shift+F7 panel:" + (dir / "refused").string() + " q");
  EXPECT_NE(read("refused").find("recording to " + file + ": replay it with --replay="), std::string::npos) << read("refused");

  session("--replay=", "F9 Enter F9 Enter F7 F7 Shift+F7 dump:" + (dir / "back").string() + " Shift+F9 panel:" +
                           (dir / "hit2").string() + " Enter Shift+F9 panel:" + (dir / "hit1").string() + " Enter Shift+F9 panel:" +
                           (dir / "start").string() + " Enter dump:" + (dir / "first").string() + " q");
  const vxltest::Screen back = vxltest::load_dump(dir / "back");
  EXPECT_NE(back.row(1).find("001000CC:"), std::string::npos) << back.row(1);  // interrupt+5, one step back of two
  for (const char* hit : {"hit2", "hit1"}) {
    EXPECT_NE(read(hit).find("breakpoint trap"), std::string::npos) << hit << "\n" << read(hit);
    EXPECT_NE(read(hit).find("=> 001000C7"), std::string::npos) << hit << "\n" << read(hit);
  }
  EXPECT_NE(read("start").find(kmx::Backend::kHistoryStart), std::string::npos) << read("start");
  const vxltest::Screen first = vxltest::load_dump(dir / "first");
  EXPECT_NE(first.row(1).find("0010000C:"), std::string::npos) << first.row(1);
}

// What cannot be recorded or replayed is told before anything starts, with
// the status of a bad command line; nothing of a refused recording is
// written.
TEST_F(QemuRecord, CommandLinesThatAreRefused) {
  vxltest::TempDir dir;
  const std::string kept = (dir / "kept.rr").string(), alone = (dir / "alone.rr").string();
  std::ofstream(kept) << "log";
  std::ofstream(kept + ".qcow2") << "image";
  std::ofstream(alone) << "log";
  std::filesystem::create_directory(dir / "folder.rr");
  std::filesystem::create_directory(dir / "folder2.rr.qcow2");
  std::filesystem::create_directory(dir / "new.rr.qcow2");
  std::ofstream(dir / "folder2.rr") << "log";
  const std::string missing_dir = (dir / "none" / "run.rr").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"--record on the default machine", {"--record=" + kept, kKernel}, "--record is for --machine=qemu"},
      {"--replay on the pc", {"--machine=pc", "--replay=" + kept, kKernel}, "--replay is for --machine=qemu, not the pc machine"},
      {"both at once", {"--machine=qemu", "--record=" + kept, "--replay=" + kept, kKernel}, "--record and --replay: give one of them"},
      {"--replay of no file", {"--machine=qemu", "--replay=" + (dir / "no.rr").string(), kKernel}, "no.rr: cannot read the recording"},
      {"--replay without its image", {"--machine=qemu", "--replay=" + alone, kKernel}, "alone.rr.qcow2: cannot read the recording's snapshot image"},
      {"--replay of a folder", {"--machine=qemu", "--replay=" + (dir / "folder.rr").string(), kKernel}, "Is a directory"},
      {"--replay whose image is a folder", {"--machine=qemu", "--replay=" + (dir / "folder2.rr").string(), kKernel}, "folder2.rr.qcow2: cannot read"},
      {"--record into a missing folder", {"--machine=qemu", "--record=" + missing_dir, kKernel}, "run.rr: cannot write the recording: No such file"},
      {"--record onto a folder", {"--machine=qemu", "--record=" + (dir / "folder.rr").string(), kKernel}, "cannot write the recording: Is a directory"},
      {"--record over a recording whose image is a folder", {"--machine=qemu", "--record=" + (dir / "folder2.rr").string(), kKernel},
       "folder2.rr.qcow2: cannot write the recording's snapshot image: Is a directory"},
      {"--record whose image is a folder: no log is left", {"--machine=qemu", "--record=" + (dir / "new.rr").string(), kKernel},
       "new.rr.qcow2: cannot write the recording's snapshot image: Is a directory"},
      {"--record with --boot",
       {"--machine=qemu", "--record=" + (dir / "boot.rr").string(), "--boot=disk", "--start=0x7c00", std::string(BOOT_IMAGES) + "/boot_disk.img"},
       "--record with --boot"},
      {"an empty --record", {"--machine=qemu", "--record=", kKernel}, "needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kKormalix, "--display=none", "--keys=q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vxltest::RunResult r = vxltest::run(argv);
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
  }
  // The user's files stay as they were; a refused recording made none.
  EXPECT_EQ(vxltest::read_or_empty(kept), "log");
  EXPECT_EQ(vxltest::read_or_empty(kept + ".qcow2"), "image");
  EXPECT_FALSE(std::filesystem::exists(dir / "boot.rr"));
  EXPECT_FALSE(std::filesystem::exists(dir / "boot.rr.qcow2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new.rr"));
  EXPECT_EQ(vxltest::read_or_empty(dir / "folder2.rr"), "log");
}

// The empty image for the snapshot, as qemu-img reads it: consistent, of
// the size asked, for sizes of one L1 entry and of several (past the
// 512 MiB that one L2 table maps).
TEST(QemuSnapshotImage, QemuImgChecksIt) {
  if (kmx::remote::find_program("qemu-img").empty()) VXL_SKIP_UNLESS_CI("qemu-img is not installed (Debian's package qemu-utils)");
  vxltest::TempDir dir;
  for (const uint64_t size : {uint64_t{1} << 20, uint64_t{512} << 20, (uint64_t{512} << 20) + 65536, uint64_t{3} << 30}) {
    const std::string name = "i" + std::to_string(size) + ".qcow2";
    const std::vector<uint8_t> bytes = kmx::qemu::empty_qcow2(size);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const vxltest::RunResult check = vxltest::run({kmx::remote::find_program("qemu-img"), "check", (dir / name).string()});
    EXPECT_EQ(check.status, 0) << size << "\n" << check.out << check.err;
    EXPECT_NE(check.out.find("No errors were found"), std::string::npos) << size << "\n" << check.out << check.err;
    const vxltest::RunResult info = vxltest::run({kmx::remote::find_program("qemu-img"), "info", (dir / name).string()});
    EXPECT_NE(info.out.find("(" + std::to_string(size) + " bytes)"), std::string::npos) << size << "\n" << info.out << info.err;
  }
}

// QEMU's arguments for a recording and a replay: the files' commas are
// written twice, as QEMU's options take them.
TEST(QemuSnapshotImage, TheArgumentsNameBothFiles) {
  using kmx::qemu::RecordReplay;
  struct Case {
    RecordReplay rr;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{RecordReplay::Mode::Record, "/t/a,b"},
       {"-icount", "shift=auto,rr=record,rrfile=/t/a,,b,rrsnapshot=start", "-drive", "file=/t/a,,b.qcow2,format=qcow2,if=none,id=rr"}},
      {{RecordReplay::Mode::Replay, "r"}, {"-icount", "shift=auto,rr=replay,rrfile=r,rrsnapshot=start", "-drive", "file=r.qcow2,format=qcow2,if=none,id=rr"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kmx::qemu::qemu_arguments(c.rr), c.args) << c.rr.file;
}

}  // namespace
