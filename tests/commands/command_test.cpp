/*
 * Checks the reading of typed debugger commands, from a line of text to a Command or an error
 * message. One table drives parse_command through short forms, prefixes, formats, number lists and
 * wrong input, and compares the fields of the result one by one. The tests after it cover what
 * surrounds the parser: ambiguous prefixes, completion of command names, the places where a symbol
 * may be completed, and the help text. The last test reads the README and the manual page and
 * holds them against the names that help lists, so a new command needs an entry in both.
 */
#include "kormalix/commands/command.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using kmx::commands::Command;
using kmx::commands::parse_command;
using kmx::commands::Verb;

struct Case {
  const char* line;
  // Fields not named in an initialiser keep the defaults of Command, so a case also checks that
  // the parser left those fields alone.
  Command want;  // compared field by field; ignored when error is given
  const char* error = "";
};

// Shows the command line in GoogleTest's messages; it must stay in the namespace of Case to be
// found.
void PrintTo(const Case& c, std::ostream* os) { *os << c.line; }

class Commands : public testing::TestWithParam<Case> {};

TEST_P(Commands, ReadAsGdbReadsThem) {
  const Case& c = GetParam();
  const auto p = parse_command(c.line);
  // Compared first: for a good line the expected error is empty, so an unexpected message is shown
  // and ends the test before the command is used.
  ASSERT_EQ(p.error, c.error) << c.line;
  if (*c.error != 0) return;
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(p.command);
  const Command& got = *p.command;
  // A field added to Command is tested only once it has its own comparison here.
  EXPECT_EQ(got.verb, c.want.verb);
  EXPECT_EQ(got.location, c.want.location);
  EXPECT_EQ(got.expression, c.want.expression);
  EXPECT_EQ(got.target, c.want.target);
  EXPECT_EQ(got.numbers, c.want.numbers);
  EXPECT_EQ(got.length, c.want.length);
  EXPECT_EQ(got.count, c.want.count);
  EXPECT_EQ(got.format, c.want.format);
  EXPECT_EQ(got.size, c.want.size);
  EXPECT_EQ(got.topic, c.want.topic);
  EXPECT_EQ(got.on, c.want.on);
}

// Some results are derived. The range in "d 1 3-5" includes both ends and gives 1, 3, 4, 5.
// Vectors may be decimal, 0x0d, 0Ah or a mnemonic in either case, with or without #, and a
// repeated one is kept: 14 and pf both give 14. In a set command the first = divides target from
// value, so "$ecx = $ecx == 3" stores the result of the comparison. The length comes from the
// cast, u8 giving 1 and u16 giving 2, while [counter] means 4 bytes. The letters after x/ may come
// in either order.
const Case kCases[] = {
    // breakpoints, short forms and prefixes
    {"break main", {.verb = Verb::Break, .location = "main"}},
    {"b demo.c:12", {.verb = Verb::Break, .location = "demo.c:12"}},
    {"br 0x8049000 if $eax == 3", {.verb = Verb::Break, .location = "0x8049000", .expression = "$eax == 3"}},
    {"b sum_squares if(ecx>2)", {.verb = Verb::Break, .location = "sum_squares", .expression = "(ecx>2)"}},
    {"b fifo", {.verb = Verb::Break, .location = "fifo"}},  // "if" inside a word is no condition
    {"break", {.verb = Verb::Break, .location = "$eip"}},
    {"tbreak main", {.verb = Verb::TBreak, .location = "main"}},
    {"d 1 3-5", {.verb = Verb::Delete, .numbers = {1, 3, 4, 5}}},
    {"delete", {.verb = Verb::Delete}},
    {"disable 2", {.verb = Verb::Disable, .numbers = {2}}},
    {"enable", {.verb = Verb::Enable}},
    {"condition 2 [counter] > 5", {.verb = Verb::Condition, .expression = "[counter] > 5", .numbers = {2}}},
    {"condition 2", {.verb = Verb::Condition, .numbers = {2}}},
    {"ignore 1 30", {.verb = Verb::Ignore, .numbers = {1}, .count = 30}},
    {"info breakpoints", {.verb = Verb::InfoBreakpoints}},
    {"print $eax + 1", {.verb = Verb::Print, .expression = "$eax + 1"}},
    {"p/x [counter]", {.verb = Verb::Print, .expression = "[counter]", .format = 'x'}},
    {"p/a $eip", {.verb = Verb::Print, .expression = "$eip", .format = 'a'}},
    {"inspect $", {.verb = Verb::Print, .expression = "$"}},
    {"p/q 1", {}, "Undefined output format \"q\"."},
    {"p/xw 1", {}, "Undefined output format \"xw\"."},
    {"print", {}, "Argument required (expression to compute)."},
    {"i b", {.verb = Verb::InfoBreakpoints}},
    {"info watchpoints", {.verb = Verb::InfoBreakpoints}},
    // watchpoints
    {"watch counter", {.verb = Verb::Watch, .location = "counter"}},
    {"rwatch 0x804c020:2", {.verb = Verb::RWatch, .location = "0x804c020", .length = 2}},
    {"awatch buf:16", {.verb = Verb::AWatch, .location = "buf", .length = 16}},
    // moves
    {"until demo.c:30", {.verb = Verb::Until, .location = "demo.c:30"}},
    {"u square", {.verb = Verb::Until, .location = "square"}},
    {"advance fib+4", {.verb = Verb::Advance, .location = "fib+4"}},
    {"finish", {.verb = Verb::Finish}},
    {"fin", {.verb = Verb::Finish}},
    {"jump *0x8049010", {.verb = Verb::Jump, .location = "*0x8049010"}},
    {"c", {.verb = Verb::Continue}},
    {"si", {.verb = Verb::StepI}},
    {"stepi 5", {.verb = Verb::StepI, .count = 5}},
    {"ni", {.verb = Verb::NextI}},
    {"run", {.verb = Verb::Run}},
    {"r", {.verb = Verb::Run}},
    {"restart", {.verb = Verb::Run}},
    // state edits
    {"set $eax = 1", {.verb = Verb::SetRegister, .expression = "1", .target = "eax"}},
    {"set $pc=main+2", {.verb = Verb::SetRegister, .expression = "main+2", .target = "eip"}},
    {"set var $ecx = $ecx == 3", {.verb = Verb::SetRegister, .expression = "$ecx == 3", .target = "ecx"}},
    {"set *(u8*)0x804c020 = 0x90", {.verb = Verb::SetMemory, .expression = "0x90", .target = "0x804c020", .length = 1}},
    {"set *(u16*)(esp+4) = 7", {.verb = Verb::SetMemory, .expression = "7", .target = "(esp+4)", .length = 2}},
    {"set [counter] = 0", {.verb = Verb::SetMemory, .expression = "0", .target = "counter", .length = 4}},
    // looking at the target
    {"info registers", {.verb = Verb::InfoRegisters}},
    {"i r eax eflags", {.verb = Verb::InfoRegisters, .topic = "eax eflags"}},
    {"x/4xw $esp", {.verb = Verb::Examine, .expression = "$esp", .count = 4, .format = 'x', .size = 'w'}},
    {"x/s 0x804a000", {.verb = Verb::Examine, .expression = "0x804a000", .format = 's'}},
    {"x/3i $pc", {.verb = Verb::Examine, .expression = "$pc", .count = 3, .format = 'i'}},
    {"x/bx counter", {.verb = Verb::Examine, .expression = "counter", .format = 'x', .size = 'b'}},
    {"x", {.verb = Verb::Examine}},
    {"info symbol 0x8049000", {.verb = Verb::InfoSymbol, .expression = "0x8049000"}},
    {"bt", {.verb = Verb::Backtrace}},
    {"where 3", {.verb = Verb::Backtrace, .count = 3}},
    {"help break", {.verb = Verb::Help, .topic = "break"}},
    // kernels: Bochs' words, vectors as numbers or mnemonics
    {"catch exception", {.verb = Verb::CatchException}},
    {"catch exception 14 0x0d 0Ah #UD pf nmi", {.verb = Verb::CatchException, .numbers = {14, 13, 10, 6, 14, 2}}},
    {"catch exceptions 255", {.verb = Verb::CatchException, .numbers = {255}}},
    {"info gdt", {.verb = Verb::InfoTables, .topic = "gdt"}},
    {"i idt", {.verb = Verb::InfoTables, .topic = "idt"}},
    {"info tss", {.verb = Verb::InfoTables, .topic = "tss"}},
    {"info tab", {.verb = Verb::InfoTables, .topic = "tab"}},
    {"info tables", {.verb = Verb::InfoTables, .topic = "tables"}},
    {"info debugport", {.verb = Verb::InfoDebugPort}},
    {"info port", {.verb = Verb::InfoDebugPort}},
    {"page 0xC00B8000", {.verb = Verb::Page, .expression = "0xC00B8000"}},
    {"page $eip+4", {.verb = Verb::Page, .expression = "$eip+4"}},
    {"set data-physical on", {.verb = Verb::SetPhysical, .on = true}},
    {"set data-physical off", {.verb = Verb::SetPhysical}},
    {"gcore", {.verb = Verb::GCore}},
    {"gcore /tmp/x.core", {.verb = Verb::GCore, .location = "/tmp/x.core"}},
    // errors in gdb's words
    {"foo", {}, "Undefined command: \"foo\".  Try \"help\"."},
    {"di 1", {.verb = Verb::Disable, .numbers = {1}}},  // gdb's rule: a prefix of one name alone
    {"info foo", {}, "Undefined info command: \"foo\".  Try \"help info\"."},
    {"condition", {}, "Argument required (breakpoint number)."},
    {"ignore 1", {}, "Second argument (specified ignore-count) is missing."},
    {"delete one", {}, "Arguments must be breakpoint numbers: 'one'."},
    {"until", {}, "Argument required (a location)."},
    {"watch", {}, "Argument required (an address or a symbol)."},
    {"watch counter:0", {}, "watch: the length after ':' must be a number of bytes"},
    {"x/4q $esp", {}, "Undefined output format \"q\"."},
    {"set $foo = 1", {}, "set: no register $foo (eax ebx ecx edx esi edi esp ebp eip eflags)"},
    {"set counter = 1", {}, "set: cannot tell the size of 'counter': write *(u8*), *(u16*) or *(u32*) before the address, or $ before a register"},
    {"set $eax", {}, "set: expected $REG = EXPR or *(u8|u16|u32*)ADDRESS = EXPR"},
    {"finish now", {}, "finish takes no arguments"},
    {"until main if 1", {}, "until: no condition here"},
    {"catch exception 256", {}, "catch exception: no vector '256' (a number from 0 to 255, or a mnemonic such as #PF)"},
    {"catch exception #XX", {}, "catch exception: no vector '#XX' (a number from 0 to 255, or a mnemonic such as #PF)"},
    {"catch exception eax", {}, "catch exception: no vector 'eax' (a number from 0 to 255, or a mnemonic such as #PF)"},
    {"catch syscall", {}, "catch: only `catch exception [VECTOR...]` here"},
    {"page", {}, "Argument required (an address)."},
    {"set data-physical", {}, "set data-physical: on or off"},
    {"set data-physical yes", {}, "set data-physical: on or off"},
    {"info gdt 3", {}, "info gdt takes no arguments"},
    {"gcore a b", {}, "gcore: one file name"},
    {"gcore/x", {}, "gcore: no /FORMAT here"},
};

// Without a name function the cases are known by their index, so a case put into the middle of the
// table renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Commands, Commands, testing::ValuesIn(kCases));

TEST(Commands, APrefixOfSeveralNamesIsAmbiguous) {
  // A prefix that fits several names is refused and the candidates are listed. Fixed short forms
  // come before this rule: d means delete although disable begins with it too, while di fits
  // disable alone.
  EXPECT_EQ(parse_command("s 1").error, "Ambiguous command \"s\": set, stepi.");
  EXPECT_EQ(parse_command("a 1").error, "Ambiguous command \"a\": advance, awatch.");
}

TEST(Commands, CompletionOffersNamesAndInfoWords) {
  EXPECT_EQ(kmx::commands::complete_command("wa"), (std::vector<std::string>{"watch"}));
  // Completion goes by the names alone, so d offers both, unlike the parser, which takes d as
  // delete.
  EXPECT_EQ(kmx::commands::complete_command("d"), (std::vector<std::string>{"delete", "disable"}));
  // The offers contain the word info as well, so each is the whole text of the line and not just
  // its last word.
  EXPECT_EQ(kmx::commands::complete_command("info r"), (std::vector<std::string>{"info registers"}));
  EXPECT_EQ(kmx::commands::complete_command("info t"), (std::vector<std::string>{"info tss", "info tab", "info tables"}));
  // Arguments are not completed here; completes_symbol tells when a symbol may stand at the end of
  // the line.
  EXPECT_TRUE(kmx::commands::complete_command("break ma").empty());
}

TEST(Commands, WhereTabOffersSymbols) {
  using kmx::commands::completes_symbol;
  // In these lines the cursor is in a location, an address or an expression. One that has not been
  // started counts too, as in "b " and after the plus sign of "$esp+".
  for (const char* yes : {"break ma", "b ", "until sq", "watch cou", "x/4x $esp+", "info symbol ma", "set *(u8*)buf", "page scr"}) EXPECT_TRUE(completes_symbol(yes)) << yes;
  // Here the command or the info word is itself unfinished (brea, info s), the argument is a
  // number, a count or a command name, or the command is unknown.
  for (const char* no : {"brea", "info s", "delete 1", "help b", "bt ", "frob x"}) EXPECT_FALSE(completes_symbol(no)) << no;
}

TEST(Commands, HelpListsEveryCommand) {
  const auto h = kmx::commands::help_text("");
  std::string all;
  for (const auto& l : h) all += l + "\n";
  // The two blanks put before each name in the search tie it to the start of a word: the line of
  // rwatch cannot pass for watch. The slash in x/ keeps a lone x from being enough.
  for (const char* name : {"break", "tbreak", "delete", "disable", "enable", "condition", "ignore", "watch", "rwatch", "awatch", "until",
                           "advance", "finish", "jump", "continue", "stepi", "nexti", "run", "restart", "set", "info", "x/", "print", "backtrace", "catch",
                           "page", "gcore", "help"})
    EXPECT_NE(all.find("  " + std::string(name)), std::string::npos) << name;
  // A short form works as a topic, and the first line of the answer is the usage of the full
  // command.
  EXPECT_EQ(kmx::commands::help_text("b").front(), "break [LOCATION] [if CONDITION]");
}

}  // namespace

namespace {

std::string file_text(const char* path) {
  FILE* f = std::fopen(path, "r");
  // A file that cannot be opened reads as empty text; section then finds no heading and the test
  // fails at its check for an empty section.
  if (f == nullptr) return {};
  std::string s;
  char buf[4096];
  // Each pass adds the n bytes just read, so a short last block is taken whole; a count of 0, at
  // the end of the file or on an error, ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The section from `start` to the next one of `next`.
std::string section(const std::string& text, const std::string& start, const std::string& next) {
  const size_t from = text.find(start);
  if (from == std::string::npos) return {};
  // The search for the end begins behind the heading, so the section holds at least its own title.
  const size_t to = text.find(next, from + start.size());
  // The last section of a text has no heading after it and runs to the end.
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every command that help lists is in the README's and the manual page's
// Commands sections.
TEST(Commands, TheDocumentsNameEveryCommandHelpLists) {
  const std::string readme = section(file_text(README_PATH), "## Commands", "\n## ");
  std::string man = section(file_text(MAN_PAGE_PATH), ".SH COMMANDS", "\n.SH ");
  // Checked before the loop, so that a missing file or a renamed heading is reported once and not
  // as an error for each command.
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(man.empty());
  int names = 0;
  for (const std::string& line : kmx::commands::help_text("")) {
    // Command entries are indented by two blanks; the other lines of the help are passed over.
    if (!line.starts_with("  ")) continue;
    // The name runs from column 2 to the first blank, slash or bracket. For a line that begins "
    // x/" the slash is at 3, so the length is 3 - 2 = 1 and the name is x. When none of them
    // follows, npos - 2 is still longer than the line and substr stops at its end.
    const std::string name = line.substr(2, line.find_first_of(" /[", 2) - 2);
    // Such a line has a third blank at column 2, where the search for the end of the name stops at
    // once.
    if (name.empty()) continue;  // a summary's second line
    ++names;
    // The README must have a backquote right before the name. No closing one is asked for, so an
    // entry that goes on with arguments matches as well.
    EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " is not in the README";
    // In the manual page the name may stand anywhere in the section, whatever the markup around
    // it.
    EXPECT_NE(man.find(name), std::string::npos) << name << " is not in the manual page";
  }
  // Guards against a loop that checked nothing: if the help changed its indentation, every line
  // would be skipped and the test would pass without comparing a name.
  EXPECT_GT(names, 20);
}

}  // namespace
