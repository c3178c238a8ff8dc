// update_screen in the process, without a host: the platform layer then
// writes into its own zeroed memory, which costs the same stores as the
// machine's text memory.
//
//   screen_bench [--text=FILE] [benchmark options]
//
// FILE (raw 32-bit code) defaults to the .text of sample.c. The code window
// holds 1024 bytes of it from a function's start; the rotating benchmark
// moves the window through the whole text, one copy of 1024 bytes a call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debint/debint.h"
#include "vextrel/panes.h"
#include "vextrel/vextrel.h"

namespace {

std::vector<char> text;

bool load(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.insert(text.end(), chunk, chunk + n);
  std::fclose(f);
  return !text.empty();
}

// A whole target state: registers, a stack and data with every kind of byte.
void set_state(size_t code_offset) {
  processor.eax = 0x0804A010;
  processor.ebx = 0x00000001;
  processor.ecx = 0xFFFFFFFF;
  processor.edx = 0x00000400;
  processor.esi = 0x0804C000;
  processor.edi = 0x0804C100;
  processor.esp = 0xBFFFF6C0;
  processor.ebp = 0xBFFFF6E8;
  processor.eip = 0x08049000 + static_cast<uint32_t>(code_offset);
  processor.eflags = 0x00000246;
  processor.sys_type = 1;
  processor.heap_base = 0x08050000;
  processor.heap_top = 0x08070000;
  processor.heap_cur = 0x08052340;
  processor.file_base = 0x00100000;
  processor.irqs = 0x0005;
  processor.data = 0x0804A000;
  std::memset(processor.code_buffer, 0, sizeof processor.code_buffer);
  std::memcpy(processor.code_buffer, text.data() + code_offset, std::min(sizeof processor.code_buffer, text.size() - code_offset));
  for (size_t i = 0; i < sizeof processor.stack_buffer; ++i) processor.stack_buffer[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < sizeof processor.data_buffer; ++i) processor.data_buffer[i] = static_cast<char>(i);
}

void BM_update_screen(benchmark::State& state) {
  set_state(0);
  data_type = static_cast<int8_t>(state.range(0));
  for (auto _ : state) {
    processor.irqs = 0x0005;
    update_screen();
  }
  benchmark::DoNotOptimize(next_inst);
}
BENCHMARK(BM_update_screen)->ArgName("data_type")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The two big panes on their own, to see where the time goes.
void BM_code_pane(benchmark::State& state) {
  set_state(0);
  for (auto _ : state) code_pane();
  benchmark::DoNotOptimize(next_inst);
}
BENCHMARK(BM_code_pane);

void BM_data_pane(benchmark::State& state) {
  set_state(0);
  data_type = static_cast<int8_t>(state.range(0));
  for (auto _ : state) data_pane();
}
BENCHMARK(BM_data_pane)->ArgName("data_type")->Arg(0)->Arg(3);

// The window moved through the whole text: the 34 rows start at every
// kind of instruction.
void BM_update_screen_rotating(benchmark::State& state) {
  set_state(0);
  data_type = 0;
  size_t at = 0;
  for (auto _ : state) {
    std::memcpy(processor.code_buffer, text.data() + at, std::min(sizeof processor.code_buffer, text.size() - at));
    processor.eip = 0x08049000 + static_cast<uint32_t>(at);
    update_screen();
    at = (at + 97) % (text.size() > 64 ? text.size() - 64 : 1);
  }
  benchmark::DoNotOptimize(next_inst);
}
BENCHMARK(BM_update_screen_rotating);

}  // namespace

int main(int argc, char** argv) {
  std::string path = SCREEN_SAMPLE_TEXT;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--text=", 7) == 0)
      path = argv[i] + 7;
    else
      args.push_back(argv[i]);
  }
  if (!load(path.c_str())) {
    std::fprintf(stderr, "screen_bench: cannot read the code sample %s\n", path.c_str());
    return 2;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
