// The command-line disassembler, run as a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Runs the disassembler through the shell on raw bytes and compares its exit status and standard
// output with fixed text. Each test passes run_tool an argument string and the bytes for standard
// input, then checks the ToolRun it returns. Standard error is discarded, so errors show only in
// the status: 2 for malformed arguments, 1 for failed input or output.
struct ToolRun {
  int status;
  std::string out;
};

ToolRun run_tool(const std::string& args, const std::string& input = "") {
  // ctest runs each case as its own process, side by side: one input file each.
  std::string in = testing::TempDir() + "vxl_disasm_in." + std::to_string(getpid()) + ".bin";
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  // args goes in unquoted, so a test can add its own redirection, as "- > /dev/full" does.
  std::string cmd = std::string(VXL_DISASM_TOOL) + " " + args + " < " + in + " 2>/dev/null";
  ToolRun r{-1, ""};
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  // -1 also marks a command that did not exit normally; no test expects it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::remove(in.c_str());
  return r;
}

TEST(Tool, RowsLaidOutLikeTheCodePane) {
  // The explicit length keeps the zero bytes, which would otherwise end the literal early.
  std::string code("\x8B\x45\x08\x90\x74\xFE\xC7\x84\x24\x00\x01\x00\x00\x78\x56\x34\x12\x0F\xB6\xB8\x78\x56", 22);
  ToolRun r = run_tool("- 401000", code);
  EXPECT_EQ(0, r.status);
  // The byte column holds nine bytes: the 11-byte mov shows nine, yet the next row starts at
  // 00401006 + 11 = 00401011.
  EXPECT_EQ(
      "00401000:8B4508              mov eax,[ebp + 08]\n"
      "00401003:90                  nop\n"
      "00401004:74FE                jz 00401004\n"
      "00401006:C78424000100007856  mov [esp + 00000100],12345678\n"
      "00401011:0FB6\n"
      "00401013:B87856              mov eax,...\n",
      r.out);
}

TEST(Tool, PaneCutsTextAfter34Characters) {
  std::string code("\x2E\x3E\x26\x36\xC7\x84\x24\x00\x01\x00\x00\x78\x56\x34\x12", 15);
  ToolRun r = run_tool("--pane", code);
  EXPECT_EQ(0, r.status);
  // The prefixes take 21 characters and "mov " 4, leaving 9 for "[esp + 00".
  EXPECT_EQ("00000000:2E3E2636C784240001  code:data:data:stack:mov [esp + 00\n", r.out);
}

TEST(Tool, AddressesWrapAndAcceptCommonSpellings) {
  EXPECT_EQ("FFFFFFFF:90                  nop\n00000000:90                  nop\n", run_tool("- FFFFFFFFh", "\x90\x90").out);
  EXPECT_EQ("0000ABCD:C3                  ret\n", run_tool("- 0xabcd", "\xC3").out);
  EXPECT_EQ("", run_tool("", "").out);
}

// Far more rows than one write holds: every row whole and in its place;
// an output that cannot be written is an error.
TEST(Tool, LongOutputIsWholeAndAFullDiskIsAnError) {
  std::string code, want;
  char row[128];
  for (unsigned i = 0; i < 30000; ++i) {
    // Each round adds a one-byte nop and a three-byte mov, hence the step of 4.
    const unsigned at = 0x401000 + 4 * i;
    code += std::string("\x90\x8B\x45\x08", 4);
    std::snprintf(row, sizeof row, "%08X:90                  nop\n%08X:8B4508              mov eax,[ebp + 08]\n", at, at + 1);
    want += row;
  }
  const ToolRun r = run_tool("- 401000", code);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), want.size());
  // EXPECT_EQ would print both texts, over 2 MB each, on a mismatch.
  EXPECT_TRUE(r.out == want);
  EXPECT_EQ(1, run_tool("- > /dev/full", code).status);
}

TEST(Tool, BadInputIsAnError) {
  // Nine hex digits do not fit a 32-bit address.
  EXPECT_EQ(2, run_tool("- 123456789", "\x90").status);
  EXPECT_EQ(2, run_tool("- 12G4", "\x90").status);
  EXPECT_EQ(2, run_tool("--bogus").status);
  EXPECT_EQ(1, run_tool("/nonexistent/file.bin").status);
}

}  // namespace
