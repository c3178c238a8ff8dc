// Replayable sessions of the emulated PC: the session file's format, the
// machine's inputs from outside replayed at their instruction counts, and
// --save-session / --replay-session end to end through the host and the
// real debugger.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kormalix/backends/pc/session_log.h"
#include "pc_fixture.h"
#include "support.h"

namespace {

using namespace pctest;

TEST(PcSessionFormat, Sha256OfTheStandardVectorsAndEveryPaddingLength) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes: the last length that fits one block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kmx::sha256_hex({reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()}), c.digest) << c.input.size() << " bytes";
}

TEST(PcSessionFormat, KeysAreSpelledByNameOrCode) {
  struct Case {
    kmx::Key key;
    const char* word;
  };
  kmx::Key down = kmx::key_for_char('a');
  down.press = kmx::Key::Press::Down;
  kmx::Key up = kmx::extended_key(0x48);
  up.press = kmx::Key::Press::Up;
  const Case cases[] = {
      {kmx::kEsc, "Esc"}, {kmx::key_for_char('a'), "a"}, {*kmx::key_by_name("F7"), "F7"}, {*kmx::key_by_name("Shift+F9"), "Shift+F9"},
      {kmx::kCtrlC, "Ctrl+C"}, {kmx::key_for_char(' '), "Space"}, {down, "x611Ed"}, {up, "x0048u"}, {kmx::Key{0x41, 0x99}, "x4199"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kmx::session_key_word(c.key), c.word);
    const auto back = kmx::parse_session_key_word(c.word);
    ASSERT_TRUE(back) << c.word;
    EXPECT_TRUE(back->ascii == c.key.ascii && back->scan == c.key.scan && back->press == c.key.press) << c.word;
  }
  for (const char* bad : {"x12", "x1234z", "xZZZZ", "Nokey"}) EXPECT_FALSE(kmx::parse_session_key_word(bad)) << bad;
}

const std::string kHash(64, 'a');

// A file with a line of every kind, as format_session writes it.
std::string every_kind() {
  return "kormalix-session 1\n"
         "image sha256 " + kHash + " /images/with space\\\\and\\nnewline.elf\n"
         "data sha256 " + std::string(64, 'b') + " pic.kpic\n"
         "start main\n"
         "break-at 0x101000\n"
         "ex break f\n"
         "magic-break on\n"
         "history 268435456\n"
         "key 0 F9\n"
         "input 40213 slice x x611Ed\n"
         "input 40300 sleep\n"
         "input 40300 sleep-due Enter\n"
         "break 90000 tick\n"
         "carried 90000 F7\n"
         "key 90001 :\n"
         "command info registers\n"
         "break 91000 wait\n"
         "break 91100 deliver\n"
         "restart\n"
         "input 12 step a\n"
         "end 91234 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 00101000 00000202\n";
}

TEST(PcSessionFormat, EveryLineReadsBackAsWritten) {
  std::string error;
  const auto f = kmx::parse_session(every_kind(), error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->machine.image_path, "/images/with space\\and\nnewline.elf");
  EXPECT_EQ(f->machine.ex, std::vector<std::string>{"break f"});
  ASSERT_EQ(f->events.size(), 11u);
  EXPECT_EQ(f->events[6].text, "info registers");
  EXPECT_EQ(f->events[1].keys.size(), 2u);
  EXPECT_TRUE(f->events[2].keys.empty());
  EXPECT_EQ(f->end.regs.eip, 0x101000u);
  EXPECT_EQ(kmx::format_session(*f), every_kind());

  // The inputs and the keys are two courses through the same lines.
  kmx::SessionLog log(*f);
  std::vector<std::string> inputs, keys;
  for (; log.next_input(); log.take_input()) inputs.push_back(std::to_string(log.next_input()->icount));
  for (; log.next_key(); log.take_key()) keys.push_back(kmx::session_key_word(log.next_key()->keys.front()));
  EXPECT_EQ(inputs, (std::vector<std::string>{"40213", "40300", "40300", "90000", "91000", "91100", "0", "12"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"F9", "F7", ":"}));
}

TEST(PcSessionFormat, FilesThatAreNotWholeSessionsAreRefusedWithTheLine) {
  const std::string good = every_kind();
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty, not a session file"},
      {"hello\n", "line 1: not a session file"},
      {replace("session 1", "session 2"), "line 1: version 2 of the format; this kormalix reads version 1"},
      {replace("session 1", "session"), "line 1: no format version"},
      {good.substr(0, good.find("end ")), "truncated: no end line"},
      {good.substr(0, good.size() - 1), "truncated: the last line is not whole"},
      {replace(kHash, "12ab"), "line 2: a bad image line"},
      {replace("key 0 F9", "key 0 Nokey"), "line 9: a bad key line"},
      {replace("input 40213 slice", "input 40213 nowhere"), "line 10: a bad input line"},
      {replace("break 90000 tick", "break 90000 tick a"), "line 13: a bad break line"},
      {replace("key 90001 :\n", ""), "line 15: a command without its key"},
      {replace("history 268435456", "history lots"), "line 8: a bad history size"},
      {replace("00101000 00000202", "00101000"), "a bad end line"},
      {good + "key 1 a\n", "line 22: text after the end line"},
      {replace("restart", "reboot"), "line 19: unknown line \"reboot\""},
      {replace("image sha256 " + kHash + " /images/with space\\\\and\\nnewline.elf\n", ""), "corrupt: no image line"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(kmx::parse_session(c.text, error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error << "\nwanted: " << c.error;
  }
}

// A program that works and sleeps by turns with interrupts on: a loop of
// ten million instructions, then HLT; the timer's handler and the keyboard's add
// the loop's count where they came in (ECX) to sums of their own, so that an
// input given one instruction off shows in memory.
constexpr uint32_t kTicks = kBase + 0x100, kKeys = kBase + 0x104, kTickSum = kBase + 0x108, kKeySum = kBase + 0x10C;
constexpr uint32_t kTickHandler = kBase + 0x40, kKeyHandler = kBase + 0x70;

Bytes add_mem_ecx(uint32_t a) {  // add [a], ecx
  Bytes b{0x01, 0x0D};
  put32(b, a);
  return b;
}

Bytes working_and_sleeping() {
  const Bytes set = cat({mov_eax(0x2508), mov_edx(kTickHandler), int_(0x21), mov_eax(0x2509), mov_edx(kKeyHandler), int_(0x21)});
  // sti; again: mov ecx,30000; busy: dec ecx; jnz busy; hlt; jmp again
  const Bytes body = cat({{0xFB}, mov_ecx(5000000), {0x49, 0x75, 0xFD, 0xF4, 0xEB, 0xF5}});
  const Bytes tick = cat({inc_mem(kTicks), add_mem_ecx(kTickSum), kEoi, {0xCF}});
  const Bytes key = cat({{0xE4, 0x60}, inc_mem(kKeys), add_mem_ecx(kKeySum), kEoi, {0xCF}});  // in al,60h
  Bytes image = cat({pad(cat({set, body}), 0x40), pad(tick, 0x30), key});
  image.resize(0x200, 0);
  return image;
}

// A user at the real time slices: keys at some looks of the run, the break
// at the last, and each wait of the target over at once on the test's
// clock. Where the keys land depends on how fast the machine runs.
class SliceUser final : public kmx::RunControl {
 public:
  SliceUser(TestClock& clock, int keys, int looks) : clock_(clock), keys_(keys), looks_(looks) {}
  bool poll(int timeout_ms, int) override {
    clock_.wait(int64_t{timeout_ms} * 1'000'000);
    if (++polls_ >= looks_) return true;
    if (polls_ % 3 == 0 && typed_count_ < keys_) {
      ++typed_count_;
      typed_.push_back(kmx::key_for_char(static_cast<uint8_t>('a' + typed_count_)));
    }
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return std::exchange(typed_, {}); }

 private:
  TestClock& clock_;
  int keys_, looks_, polls_ = 0, typed_count_ = 0;
  std::vector<kmx::Key> typed_;
};

// The replay's user types and presses the break key all the time: none of
// it may change the replay. It ends the session only if the replay never
// stops by itself (then the test fails on the state).
class RestlessUser final : public kmx::RunControl {
 public:
  bool poll(int, int) override {
    ending_ = std::chrono::steady_clock::now() - start_ > std::chrono::seconds(60);
    return true;
  }
  std::vector<kmx::Key> take_keys() override { return {kmx::key_for_char('z')}; }
  bool ending() const override { return ending_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool ending_ = false;
};

struct Seen {
  kmx::Registers regs;
  uint64_t instructions = 0;
  std::vector<uint8_t> counters;
  std::vector<uint32_t> stops;
  bool operator==(const Seen& o) const {
    return std::memcmp(&regs, &o.regs, sizeof regs) == 0 && instructions == o.instructions && counters == o.counters && stops == o.stops;
  }
};

// The requests of the session: runs broken at time slices and sleeps,
// traces between them (one through a sleeping HLT), and a run after the
// target was loaded again (its count starts anew).
Seen drive(kmx::PcBackend& b, kmx::RunControl& first, kmx::RunControl& second, kmx::RunControl& third, kmx::RunControl& traces) {
  Seen s;
  s.stops.push_back(b.run(first));
  for (int i = 0; i < 3; ++i) s.stops.push_back(b.trace(traces));
  s.stops.push_back(b.run(second));
  EXPECT_EQ(b.restart(), "");
  s.stops.push_back(b.run(third));
  s.regs = b.registers();
  s.instructions = b.instructions();
  s.counters.resize(16);
  b.read_memory(kTicks, s.counters);
  return s;
}

TEST(PcSession, RunsReplayToTheSameInstructionWithKeysAtSlicesAndSleeps) {
  Images images;
  const std::string image = images.write("t.bin", working_and_sleeping());
  kmx::SessionLog recording;
  recording.machine().image_sha256 = kHash;
  TestClock rec_clock;
  kmx::BackendOptions o;
  o.target = image;
  o.session = &recording;
  Seen recorded;
  {
    kmx::PcBackend b(o, rec_clock);
    SliceUser first(rec_clock, 6, 60), second(rec_clock, 4, 40), third(rec_clock, 3, 30), traces(rec_clock, 0, 1'000'000);
    recorded = drive(b, first, second, third, traces);
  }
  ASSERT_EQ(recorded.stops.front(), kmx::kStopBreak);
  uint32_t keys = 0, ticks = 0;
  std::memcpy(&ticks, recorded.counters.data(), 4);
  std::memcpy(&keys, recorded.counters.data() + 4, 4);
  EXPECT_GT(ticks, 2u);
  EXPECT_GE(keys, 2u);

  // Through the file's text, as a replay reads it.
  std::string error;
  const auto file = kmx::parse_session(kmx::format_session(recording.finished({})), error);
  ASSERT_TRUE(file) << error;
  const auto has = [&](kmx::SessionEvent::Kind k, kmx::InputPlace p) {
    return std::any_of(file->events.begin(), file->events.end(), [&](const kmx::SessionEvent& e) { return e.kind == k && e.place == p; });
  };
  EXPECT_TRUE(has(kmx::SessionEvent::Kind::Break, kmx::InputPlace::Slice) || has(kmx::SessionEvent::Kind::Break, kmx::InputPlace::Sleep) ||
              has(kmx::SessionEvent::Kind::Break, kmx::InputPlace::Tick));
  kmx::SessionLog replay(*file);
  TestClock rep_clock;
  o.session = &replay;
  kmx::PcBackend b(o, rep_clock);
  RestlessUser user;
  const Seen replayed = drive(b, user, user, user, user);
  EXPECT_EQ(replay.diverged(), "");
  EXPECT_EQ(replayed.stops, recorded.stops);
  EXPECT_EQ(replayed.instructions, recorded.instructions);
  EXPECT_EQ(replayed.counters, recorded.counters);
  EXPECT_TRUE(replayed == recorded);
  EXPECT_EQ(replay.next_input(), nullptr) << "every input used";
}

// ---------------------------------------------------------------------------
// Through the host

const std::string kDemos = PC_EXAMPLES;

vxltest::RunResult host(const vxltest::TempDir& dir, std::vector<std::string> options, const std::string& target, const std::string& keys) {
  std::vector<std::string> argv{KORMALIX_PATH, "--display=none", "--keys=" + keys};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!target.empty()) argv.push_back(target);
  vxltest::RunOptions ro;
  ro.cwd = dir.path();
  ro.timeout = std::chrono::milliseconds(60000);
  return vxltest::run(argv, ro);
}

// The demo run with keys typed while it runs (it sleeps in HLT between
// frames, woken by ticks on real time), broken, a trace, a command: the
// replay ends on the same screen and registers, and says so.
TEST(PcSession, TheDemoReplaysToTheSameScreen) {
  vxltest::TempDir dir;
  std::string keys = "F9";
  for (int i = 0; i < 6; ++i) keys += " >x >Space";
  keys += " >Ctrl+C Enter F7 F7 :info\\ registers F8 dump:recorded.txt";
  const auto rec = host(dir, {"--machine=pc", "--save-session=s.session"}, kDemos + "/demo13h.elf", keys);
  ASSERT_EQ(rec.status, 0) << rec.err;
  const std::string file = vxltest::read_file(dir / "s.session");
  EXPECT_EQ(file.rfind("kormalix-session 1\nimage sha256 ", 0), 0u) << file;
  EXPECT_NE(file.find("\ncommand info registers\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\ninput "), std::string::npos) << file;
  EXPECT_NE(file.find("\nbreak "), std::string::npos) << file;

  const auto rep = host(dir, {"--machine=pc", "--replay-session=s.session"}, kDemos + "/demo13h.elf", "dump:replayed.txt");
  ASSERT_EQ(rep.status, 0) << rep.err;
  EXPECT_NE(rep.err.find("the replay reached the session's end"), std::string::npos) << rep.err;
  EXPECT_EQ(vxltest::read_file(dir / "replayed.txt"), vxltest::read_file(dir / "recorded.txt"));
}

// Once the file's keys are done the user has the machine: the display's
// own keys run it and its break key stops it. A file whose input was moved
// to another count makes a replay that goes elsewhere: it stops there and
// says so (status 1), it does not run on deaf to the user.
TEST(PcSession, AfterTheReplayOrWhereItWentElsewhereTheUserHasTheMachine) {
  vxltest::TempDir dir;
  std::string keys = "F9";
  for (int i = 0; i < 4; ++i) keys += " >x";
  keys += " >Ctrl+C Enter";
  const auto rec = host(dir, {"--machine=pc", "--save-session=s.session"}, kDemos + "/demo13h.elf", keys);
  ASSERT_EQ(rec.status, 0) << rec.err;

  const auto on = host(dir, {"--machine=pc", "--replay-session=s.session"}, kDemos + "/demo13h.elf", "F9 >x >Ctrl+C dump:after.txt");
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.err.find("the replay reached the session's end"), std::string::npos) << on.err;
  EXPECT_EQ(vxltest::load_dump(dir / "after.txt").text(1, 49, 31), ".KMX: [KB] keyboard break fault");

  std::string moved = vxltest::read_file(dir / "s.session");
  const size_t at = moved.find("\nbreak ") + 7;
  const size_t end = moved.find(' ', at);
  moved.replace(at, end - at, std::to_string(std::stoull(moved.substr(at, end - at)) + 1));
  std::ofstream(dir / "moved.session") << moved;
  const auto off = host(dir, {"--machine=pc", "--replay-session=moved.session"}, kDemos + "/demo13h.elf", "dump:off.txt");
  EXPECT_EQ(off.status, 1) << off.err;
  EXPECT_NE(off.err.find("the replay went elsewhere: the replay passed the input recorded at instruction"), std::string::npos) << off.err;
  EXPECT_EQ(vxltest::load_dump(dir / "off.txt").text(1, 49, 31), ".KMX: [KB] keyboard break fault");
}

// Ctrl+C to the host in the middle of a run ends the session: the file is
// written whole, with the run's stop where the signal came, and replays to
// the same end.
TEST(PcSession, ASignalToTheHostMidRunStillWritesAWholeSession) {
  vxltest::TempDir dir;
  const std::string session = (dir / "s.session").string(), log = (dir / "log").string();
  const std::vector<std::string> args{KORMALIX_PATH, "--machine=pc", "--display=none", "--keys=F9", "--save-session=" + session,
                                      "--request-log=" + log, kDemos + "/demo13h.elf"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(pid, 0);
  const bool running = vxltest::wait_until([&] { return vxltest::read_or_empty(log).find("\nrun\n") != std::string::npos; });
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const auto status = vxltest::reap(pid, std::chrono::milliseconds(30000));
  ASSERT_TRUE(running) << vxltest::read_or_empty(dir / "err");
  ASSERT_TRUE(status) << "the host did not end";
  EXPECT_EQ(vxltest::exit_code(*status), 128 + SIGINT) << vxltest::read_or_empty(dir / "err");

  std::string error;
  const auto f = kmx::parse_session(vxltest::read_file(session), error);
  ASSERT_TRUE(f) << error;
  ASSERT_FALSE(f->events.empty());
  EXPECT_EQ(f->events.back().kind, kmx::SessionEvent::Kind::Break);
  EXPECT_EQ(f->end.icount, f->events.back().icount);
  const auto rep = host(dir, {"--machine=pc", "--replay-session=s.session"}, kDemos + "/demo13h.elf", "dump:replayed.txt");
  EXPECT_EQ(rep.status, 0) << rep.err << vxltest::read_file(session);
  EXPECT_NE(rep.err.find("the replay reached the session's end"), std::string::npos) << rep.err;
}

TEST(PcSession, SessionsThatCannotBeReplayedAreUsageErrors) {
  vxltest::TempDir dir;
  const auto rec = host(dir, {"--machine=pc", "--save-session=s.session"}, kDemos + "/demo13h.elf", "F7");
  ASSERT_EQ(rec.status, 0) << rec.err;
  const std::string good = vxltest::read_file(dir / "s.session");
  const auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  write("truncated", good.substr(0, good.find("\nend ") + 1));
  std::string v9 = good;
  v9.replace(v9.find(" 1\n"), 3, " 9\n");
  write("v9", v9);
  std::string corrupt = good;
  corrupt.replace(corrupt.find("\nkey "), 5, "\nkye ");
  write("corrupt", corrupt);
  struct Case {
    std::vector<std::string> options;
    std::string target;
    std::string error;
  };
  const std::string demo = kDemos + "/demo13h.elf";
  const Case cases[] = {
      {{"--machine=pc", "--replay-session=s.session"}, kDemos + "/hicolour.elf", "s.session was recorded with another image: "},
      {{"--machine=pc", "--replay-session=missing"}, demo, "cannot read missing: No such file or directory"},
      {{"--machine=pc", "--replay-session=."}, demo, "cannot read .: Is a directory"},
      {{"--machine=pc", "--replay-session=truncated"}, demo, "truncated: truncated: no end line"},
      {{"--machine=pc", "--replay-session=v9"}, demo, "v9: line 1: version 9 of the format"},
      {{"--machine=pc", "--replay-session=corrupt"}, demo, "corrupt: line 5: unknown line \"kye "},
      {{"--machine=pc", "--replay-session=s.session", "--start=0x101003"}, demo, "recorded with another --start"},
      {{"--machine=native", "--save-session=n.session"}, "/bin/true", "--save-session is for --machine=pc, not the native machine"},
      {{"--machine=native", "--replay-session=s.session"}, "/bin/true", "--replay-session is for --machine=pc"},
      {{"--machine=pc", "--save-session=a", "--replay-session=s.session"}, demo, "give one of them"},
      {{"--machine=pc", "--save-session=no/such/folder/s"}, demo, "cannot write no/such/folder/s: No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto r = host(dir, c.options, c.target, "F7");
    EXPECT_EQ(r.status, 2) << c.error << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << "got: " << r.err << "\nwanted: " << c.error;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "n.session"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

}  // namespace
