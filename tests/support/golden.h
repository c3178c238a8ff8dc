// Golden screens: text dumps kept under tests/screen/golden, one file a
// user's path, compared whole (characters and attributes) with the dump a
// test takes.
//
// After a deliberate change of the screen, rewrite them with
//   VXL_UPDATE_GOLDEN=1 screen_tests --gtest_filter='*Golden*'
// and read `git diff tests/screen/golden` before committing it.
#pragma once

#include <filesystem>
#include <string>

namespace vxltest {

// The file of the golden dump NAME: tests/screen/golden/NAME.txt.
std::filesystem::path golden_file(const std::string& name);

// True when VXL_UPDATE_GOLDEN is set: the tests that own golden files then
// rewrite them instead of comparing.
bool updating_golden();

// Writes `dump` as the golden dump NAME (after checking that it is a dump).
void write_golden(const std::string& name, const std::string& dump);

// "" when `dump` is the golden dump NAME; otherwise a readable account:
// each row whose characters or attributes differ, the golden row above the
// row got and a caret under the first cell that differs. A missing golden
// file or a text that is no dump is told the same way.
std::string golden_diff(const std::string& name, const std::string& dump);

}  // namespace vxltest
