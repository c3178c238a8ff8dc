// The host's command line as parse_options() reads it: what each option
// sets, where the target starts, and the error text of a command line that
// cannot be used.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/keys.h"
#include "kormalix/options.h"

namespace {

// Feeds argument lists to the option parser in-process, with no host started. A helper adds the
// program name and returns the result, the filled options and the error text together, so a test
// can check them side by side. Two tables drive parameterized tests: one for the point where
// options stop and the target's own arguments begin, one for the exact error text. The later tests
// go past parsing: to history sizes, to a machine's refusal of options that parsed well, and to
// the help text printed into memory.
struct Parsed {
  bool ok;
  kmx::Options options;
  std::string error;
};

// Takes the list by value because it inserts the program name in front: {"prog"} becomes
// {"kormalix", "prog"} with a count of 2. The array has no null pointer after its last element,
// unlike the argv of main(), so the count alone marks its end.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kormalix");
  Parsed p{};
  p.ok = kmx::parse_options(static_cast<int>(args.size()), args.data(), p.options, p.error);
  return p;
}

TEST(Options, EachOptionTakesItsValueEitherWay) {
  // The two spellings are mixed on purpose. If the parser did not consume a separate value, "none"
  // after --display would be taken as the target and the check for "prog" would fail.
  const Parsed p = parse({"--machine=pc", "--display", "none", "--keys=F7 q", "--data", "d.bin", "--debugger=/x/vextrel",
                          "--request-log", "log.txt", "prog"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.machine, "pc");
  EXPECT_EQ(p.options.display, "none");
  EXPECT_EQ(p.options.keys, "F7 q");
  EXPECT_EQ(p.options.data, "d.bin");
  EXPECT_EQ(p.options.debugger, "/x/vextrel");
  EXPECT_EQ(p.options.request_log, "log.txt");
  EXPECT_EQ(p.options.target, "prog");
  EXPECT_TRUE(p.options.args.empty());
}

// --break adds a place each time it is given; --start takes one.
TEST(Options, BreakRepeatsAndStartTakesOne) {
  const Parsed p = parse({"--break=fact", "--start", "main", "--break", "prog.c:12", "--break=0x8049000", "prog", "--break=x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.start, "main");
  // The places keep the order of the command line, whichever spelling gave them, and stay plain
  // text: the address is not turned into a number here.
  EXPECT_EQ(p.options.breaks, (std::vector<std::string>{"fact", "prog.c:12", "0x8049000"}));
  EXPECT_EQ(p.options.args, std::vector<std::string>{"--break=x"});  // the target's own
  EXPECT_EQ(parse({"prog"}).options.start, std::nullopt);
  EXPECT_FALSE(parse({"--break"}).ok);
}

TEST(Options, UnsetOptionsStayUnset) {
  const Parsed p = parse({"prog"});
  ASSERT_TRUE(p.ok) << p.error;
  // An unset machine is an empty string, while keys and data are optionals, which can tell "not
  // given" from "given empty".
  EXPECT_EQ(p.options.machine, "");
  EXPECT_EQ(p.options.keys, std::nullopt);
  EXPECT_EQ(p.options.data, std::nullopt);
  // An empty value is still a value: --keys= is an empty key script.
  EXPECT_EQ(parse({"--keys=", "prog"}).options.keys, "");
}

// The name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores. The arguments leave out the program name, which parse() adds.
struct TargetCase {
  const char* name;
  std::vector<const char*> args;
  const char* target;
  std::vector<std::string> target_args;
};

// GoogleTest finds this overload through the type's namespace and prints the case by name in its
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class OptionsTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(OptionsTarget, EverythingAfterTheTargetIsItsOwn) {
  const Parsed p = parse(GetParam().args);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.target, GetParam().target);
  EXPECT_EQ(p.options.args, GetParam().target_args);
}

// In the last row --display consumes --help as its value, so help is not requested, "prog" is the
// target and nothing is left for its arguments. The "--" of the second row is dropped, and the
// word after it is the target in spite of its dashes.
const TargetCase kTargetCases[] = {
    {"args_that_look_like_options", {"--machine=pc", "prog", "--help", "-x"}, "prog", {"--help", "-x"}},
    {"double_dash_ends_the_options", {"--", "--prog", "a"}, "--prog", {"a"}},
    {"single_dash_is_a_target", {"-", "a"}, "-", {"a"}},
    {"value_that_looks_like_an_option", {"--display", "--help", "prog"}, "prog", {}},
};

// The lambda replaces the numeric suffix, giving names such as
// Host/OptionsTarget.EverythingAfterTheTargetIsItsOwn/single_dash_is_a_target, which a test filter
// can select.
INSTANTIATE_TEST_SUITE_P(Host, OptionsTarget, testing::ValuesIn(kTargetCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Options, AttachNeedsNoTarget) {
  const Parsed p = parse({"--attach", "4321"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.attach, 4321);
  // Zero means that no process was asked for, which fits the error table's refusal of an explicit
  // --attach 0.
  EXPECT_EQ(parse({"prog"}).options.attach, 0);
}

TEST(Options, HelpAndVersionNeedNoTarget) {
  for (const char* a : {"--help", "-h", "--version"}) {
    const Parsed p = parse({a});
    EXPECT_TRUE(p.ok) << a << ": " << p.error;
    EXPECT_TRUE(p.options.help || p.options.version) << a;
  }
}

struct BadCase {
  const char* name;
  std::vector<const char*> args;
  const char* error;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class OptionsBad : public testing::TestWithParam<BadCase> {};

// The text is compared whole, not searched for a part, so any change to the parser's wording has
// to be made in the table too.
TEST_P(OptionsBad, NamesTheFault) {
  const Parsed p = parse(GetParam().args);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, GetParam().error);
}

// An unknown option is quoted as it was typed, value included (--mach=pc), while a missing value
// is reported with the option's name alone. The missing-value rows put the option last, since any
// word after it would be taken as its value. A process id must be a number to its end: 12x is not
// read as 12.
const BadCase kBadCases[] = {
    {"no_target", {}, "no target given"},
    {"only_options", {"--machine=pc"}, "no target given"},
    {"unknown_option", {"--frobnicate", "prog"}, "unknown option --frobnicate"},
    {"unknown_short_option", {"-x", "prog"}, "unknown option -x"},
    {"prefix_of_an_option", {"--mach=pc", "prog"}, "unknown option --mach=pc"},
    {"missing_machine", {"--machine"}, "option --machine needs a value"},
    {"missing_request_log", {"--request-log"}, "option --request-log needs a value"},
    {"missing_keys", {"--machine=pc", "--keys"}, "option --keys needs a value"},
    {"missing_data", {"--data"}, "option --data needs a value"},
    {"attach_to_no_number", {"--attach=12x"}, "--attach needs a process id, not '12x'"},
    {"attach_to_a_word", {"--attach=x"}, "--attach needs a process id, not 'x'"},
    {"attach_to_zero", {"--attach", "0"}, "--attach needs a process id, not '0'"},
    {"attach_and_a_target", {"--attach=12", "prog"}, "--attach takes no target: the process runs its own program"},
    {"catch_what_is_no_exception", {"--catch=signals", "img"}, "--catch needs exceptions, not 'signals'"},
    {"magic_break_neither_on_nor_off", {"--magic-break=no", "img"}, "--magic-break needs on or off, not 'no'"},
    {"history_not_a_size", {"--history=12X", "prog"}, "--history needs a size such as 256M or 0 (none), not '12X'"},
};

INSTANTIATE_TEST_SUITE_P(Host, OptionsBad, testing::ValuesIn(kBadCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Options, HistorySizes) {
  // No value means the text is refused, which differs from 0, a valid size. The 64-bit casts
  // matter for 2G: 2 << 30 is 2147483648, one more than a 32-bit int holds. The last row's
  // product, about 1.07e20, exceeds the 64-bit maximum of about 1.8e19 and must be refused, not
  // wrapped.
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"0", 0},           {"4096", 4096},       {"64K", 64 << 10},      {"256M", uint64_t{256} << 20}, {"2G", uint64_t{2} << 30},
      {"1MiB", 1 << 20},  {"", std::nullopt},  {"M", std::nullopt},   {"12X", std::nullopt},         {"-1", std::nullopt},
      {"99999999999G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::parse_history_size(c.text), c.bytes) << c.text;
  EXPECT_EQ(parse({"prog"}).options.history, uint64_t{256} << 20);  // on by default
  EXPECT_EQ(parse({"--history", "64M", "prog"}).options.history, uint64_t{64} << 20);
}

// What each machine takes beyond its target, and the reason when the
// command line asks a machine for what it does not take.
TEST(Options, MachinesRefuseWhatTheyDoNotTake) {
  // These factories build nothing, because the rows ask only for the refusal text. Only native is
  // given an attach factory, and it is the one machine here whose --attach row is taken.
  const auto none = [](const kmx::BackendOptions&) -> std::unique_ptr<kmx::Backend> { return nullptr; };
  const auto attach = [](int) -> std::unique_ptr<kmx::Backend> { return nullptr; };
  const kmx::BackendEntry native{"native", "", none, attach, true};
  const kmx::BackendEntry pc{"pc", "", none};
  const kmx::BackendEntry remote{"remote", "", none, {}, true, true};
  const kmx::BackendEntry qemu{"qemu", "", none, {}, false, false, true, false, true};
  const struct {
    // A reference, so the entries above must outlive the table.
    const kmx::BackendEntry& machine;
    std::vector<const char*> args;
    std::string refusal;  // empty: taken
  } cases[] = {
      {native, {"prog"}, ""},
      {native, {"--attach=12"}, ""},
      {native, {"--stdin=in", "prog"}, ""},
      {native, {"--connect=127.0.0.1:1"}, "--connect is for --machine=remote, not the native machine"},
      {native, {"--stub=gdbserver", "prog"}, "--stub is for --machine=remote, not the native machine"},
      {native, {"--boot=disk", "img"}, "--boot is for --machine=qemu, not the native machine"},
      {pc, {"--attach=12"}, "the pc machine cannot attach to a process"},
      {pc, {"--stdin=in", "img"}, "--stdin: the pc machine's targets have no standard input"},
      {remote, {"--connect=127.0.0.1:1"}, ""},
      {remote, {"--stub=gdbserver", "--stdin=in", "prog"}, ""},
      {remote, {"--connect=127.0.0.1:1", "prog"}, "--connect takes no target: the stub holds the program (for a program of this "
                                                  "machine, --stub=gdbserver or --stub=qemu-user starts one on it)"},
      {remote, {"--connect=127.0.0.1:1", "--stub=gdbserver"}, "--connect and --stub: give one of them"},
      {remote, {"--stdin=in", "--connect=127.0.0.1:1"},
       "--stdin: a stub reached with --connect gives the program its input; start it with the file as its input"},
      {remote, {"--attach=12"}, "the remote machine cannot attach to a process"},
      {qemu, {"--boot=floppy", "img"}, ""},
      {qemu, {"--stub=qemu-user", "img"}, "--stub is for --machine=remote, not the qemu machine"},
      {qemu, {"--connect=127.0.0.1:1234"}, "--connect is for --machine=remote, not the qemu machine"},
      {qemu, {"--catch=exceptions", "--magic-break=off", "img"}, ""},
      {pc, {"--catch=exceptions", "img"}, "--catch is for --machine=qemu, not the pc machine"},
      {native, {"--magic-break=off", "prog"}, "--magic-break is for --machine=qemu, not the native machine"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    // Every row must parse, even one that is refused afterwards: the parser judges the command
    // line without knowing the machine's entry. So --connect with a target gets through here and
    // is refused below, whereas --attach with a target already fails in the parser.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(kmx::machine_refusal(p.options, c.machine), c.refusal) << c.machine.name << " " << c.args.front();
  }
}

// --help names every key that a key script takes (F2 to F9 as F1..F10),
// and every option that parse_options() takes.
TEST(Options, HelpNamesEveryKeyAndOption) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  const kmx::BackendEntry machines[] = {{"native", "real processes", {}}};
  kmx::usage(out, machines);
  // The stream sets the buffer pointer and size when it is flushed or closed, so both may be read
  // only after this. The buffer then belongs to the caller, who copies it and frees it.
  ASSERT_EQ(std::fclose(out), 0);
  const std::string help(text, size);
  std::free(text);
  for (const std::string_view key : kmx::key_names()) {
    // F1 and F10 are still looked up. Both can match inside "F1..F10", because a dot is accepted
    // after a key and before one.
    if (key.size() == 2 && key[0] == 'F' && key[1] >= '2' && key[1] <= '9') continue;
    // Whole words only: "F1" is not found in "F10", nor "End" in "Enter".
    bool found = false;
    for (size_t at = help.find(key); at != std::string::npos && !found; at = help.find(key, at + 1)) {
      // The end of the text counts as a space, so a key that ends it can match without a read past
      // the end.
      const char after = at + key.size() < help.size() ? help[at + key.size()] : ' ';
      // A line break is in neither set, so a key at the very start or end of a line does not count
      // unless it also appears elsewhere between accepted characters.
      found = (at == 0 || std::string_view(" (.").find(help[at - 1]) != std::string_view::npos) &&
              std::string_view(",) .").find(after) != std::string_view::npos;
    }
    EXPECT_TRUE(found) << key << " is not in --help";
  }
  EXPECT_NE(help.find("F1..F10"), std::string::npos);
  // The two spaces put in front of each option match its indented entry, not a mention after a
  // single space in running text. The equals sign keeps --keys= apart from --keys-file=.
  for (const char* option : {"--machine=", "--display=", "--keys=", "--keys-file=", "--data=", "--stdin=", "--debugger=", "--request-log=",
                             "--start=", "--break=", "--attach=", "--connect=", "--stub=", "--boot=", "--catch=", "--magic-break=", "--history=",
                             "--help", "--version"})
    EXPECT_NE(help.find(std::string("  ") + option), std::string::npos) << option;
}

}  // namespace
