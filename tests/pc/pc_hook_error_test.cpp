// A failure inside one of the engine's hooks (a port, a service) never
// crosses the engine's C frames: the hook keeps it, stops the engine, and
// the request throws it once the engine has returned; the processor takes
// the next request (the trace's failure, then the run's).
#include <gtest/gtest.h>

#include <stdexcept>

#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/pic.h"

namespace {

using kmx::pc::Cpu;

constexpr uint32_t kCode = 0x100000;

class FailingBoard final : public kmx::pc::Board {
 public:
  void serve(uint32_t) override { throw std::runtime_error("a service failed"); }
  uint32_t in(uint32_t, int) override { throw std::runtime_error("a port read failed"); }
  void out(uint32_t, int, uint32_t) override { throw std::runtime_error("a port write failed"); }
  std::optional<uint32_t> service_lines(kmx::RunControl&, bool) override { return std::nullopt; }
  std::optional<uint32_t> wait_for_key(kmx::RunControl&) override { return std::nullopt; }
  std::optional<uint32_t> halt(bool, kmx::RunControl&) override { return 0u; }
};

class Quiet final : public kmx::RunControl {
 public:
  bool poll(int, int) override { return false; }
  std::vector<kmx::Key> take_keys() override { return {}; }
};

struct Case {
  const char* name;
  std::vector<uint8_t> code;  // then a HLT
  const char* message;
};

class HookError : public ::testing::TestWithParam<Case> {};

TEST_P(HookError, IsThrownAfterTheEngineReturns) {
  kmx::pc::Timer timer;
  kmx::pc::InterruptController pic;
  Cpu cpu(timer, pic);
  cpu.map_range(kCode, 0x1000, kmx::pc::kPtePresent | kmx::pc::kPteWritable);
  cpu.map_range(kCode + 0x1000, 0x1000, kmx::pc::kPtePresent | kmx::pc::kPteWritable);
  cpu.enable_paging();
  std::vector<uint8_t> code = GetParam().code;
  code.push_back(0xF4);
  cpu.load(kCode, code.data(), code.size(), "load code");
  cpu.set(UC_X86_REG_EIP, kCode);
  cpu.set(UC_X86_REG_ESP, kCode + 0x2000);
  cpu.set(UC_X86_REG_EFLAGS, 0x002);
  FailingBoard board;
  cpu.start(board);
  Quiet rc;
  for (const bool run : {false, true}) {
    cpu.set(UC_X86_REG_EIP, kCode);
    try {
      run ? cpu.run(std::nullopt, rc) : cpu.trace(rc);
      ADD_FAILURE() << GetParam().name << (run ? " run" : " trace") << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), GetParam().message) << (run ? "run" : "trace");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pc, HookError,
                         ::testing::Values(Case{"out", {0xE6, 0x80}, "a port write failed"},     // out 80h, al
                                           Case{"in", {0xE4, 0x80}, "a port read failed"},       // in al, 80h
                                           Case{"service", {0xCD, 0x21}, "a service failed"}),  // int 21h
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
