// Instructions decoded and formatted per second on real 32-bit code: this
// disassembler (make_inst, whose text is its formatted output) and Zydis
// (decode with operands, then format in Intel syntax) on the same bytes.
//
//   disasm_bench [--text=FILE] [benchmark options]
//
// FILE defaults to the .text of the sample program built with the benchmark.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "386.h"

namespace {

std::vector<char> text;
const char* window = nullptr;

uint32_t base_address = 0x08049000;

}  // namespace

uint32_t code_address(const char* p) {
  return base_address + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(window));
}

namespace {

bool load(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.insert(text.end(), chunk, chunk + n);
  std::fclose(f);
  return !text.empty();
}

// The whole .text as one window, decoded from its start to its end.
void BM_vextrel(benchmark::State& state) {
  window = text.data();
  const char* end = text.data() + text.size();
  int64_t count = 0;
  size_t chars = 0;
  for (auto _ : state) {
    set_code_window(window, end);
    for (const char* p = window; p < end; count++) {
      p = make_inst(p);
      chars += std::strlen(ins_name);
    }
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_zydis(benchmark::State& state) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  int64_t count = 0;
  size_t chars = 0;
  ZydisDecodedInstruction inst;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  char out[256];
  for (auto _ : state) {
    for (size_t at = 0; at < size; count++) {
      if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes + at, size - at, &inst, ops))) {
        ZydisFormatterFormatInstruction(&formatter, &inst, ops, inst.operand_count_visible, out, sizeof out,
                                        base_address + at, nullptr);
        chars += std::strlen(out);
        at += inst.length;
      } else {
        at += 1;  // undecodable byte: step over it, as a listing would
      }
    }
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The code pane's refresh: 34 instructions from the start of a 1024-byte
// window, for windows at successive places in the .text.
void BM_vextrel_pane(benchmark::State& state) {
  window = text.data();
  const size_t windows = text.size() / 1024;
  int64_t count = 0;
  size_t chars = 0;
  size_t w = 0;
  for (auto _ : state) {
    const char* begin = text.data() + (w++ % windows) * 1024;
    set_code_window(begin, begin + 1024);
    const char* p = begin;
    for (int row = 0; row < 34; row++, count++) {
      p = make_inst(p);
      chars += std::strlen(ins_name);
    }
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(count);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = VXL_BENCH_TEXT;
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (std::strncmp(argv[i], "--text=", 7) == 0)
      path = argv[i] + 7;
    else
      args.push_back(argv[i]);
  }
  if (!load(path)) {
    std::fprintf(stderr, "disasm_bench: cannot read the code file %s\n", path);
    return 1;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RegisterBenchmark("vextrel_decode_format", BM_vextrel)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("zydis_decode_format", BM_zydis)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vextrel_pane_refresh", BM_vextrel_pane);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
