// Keeps the processor that the program last ran on awake between its
// single steps.
//
// A step that wakes the program on a sleeping processor pays for waking
// it (on a virtual machine the hypervisor has to run the halted virtual
// processor again): more than the whole step costs otherwise. So while the
// host steps the program, a thread of the host's of the lowest class
// (SCHED_IDLE) runs on the processor that the program last ran on. The
// scheduler counts a processor that runs only such threads as idle: it
// wakes the program there again, and the program takes it at once. Any
// other work of the machine takes it as well, so the thread only uses time
// that nobody else wants. It follows the program to the processor the
// program was last seen on (in /proc/PID/stat) and leaves the program's
// own processor mask as it is. It spins for a millisecond after the last
// step and sleeps otherwise.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "kormalix/unique_fd.h"

namespace kmx::native {

// The processor that the process of this /proc/PID/stat text last ran on
// (field 39); nothing when the text is not such a line.
std::optional<int> stat_processor(std::string_view stat);

class ProcessorKeeper {
 public:
  // Throws std::system_error when no thread can be made.
  explicit ProcessorKeeper(pid_t pid);
  ~ProcessorKeeper();
  ProcessorKeeper(const ProcessorKeeper&) = delete;
  ProcessorKeeper& operator=(const ProcessorKeeper&) = delete;

  // The program was just resumed for a step: keep its processor awake for
  // a while.
  void stepping();

 private:
  void keep();
  void follow();

  UniqueFd stat_;
  int cpu_ = -1;  // where the thread keeps to; -1: nowhere yet
  std::atomic<int64_t> until_ns_{0};
  std::atomic<bool> asleep_{false};
  std::atomic<uint32_t> wakes_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// A keeper for the program `pid`, or none when no thread can be made.
std::unique_ptr<ProcessorKeeper> keep_processor_of(pid_t pid);

}  // namespace kmx::native
