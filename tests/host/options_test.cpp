// The host's command line as parse_options() reads it: what each option
// sets, where the target starts, and the error text of a command line that
// cannot be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kormalix/options.h"

namespace {

// What one call of parse_options() gave back; `error` is compared only where `ok` is false.
struct Parsed {
  bool ok;
  kmx::Options options;
  std::string error;
};

// Puts a program name in front, as argv[0] would be, so that the tests list only the arguments. No
// null pointer follows the last entry: the count alone marks the end of the array.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kormalix");
  Parsed p{};
  p.ok = kmx::parse_options(static_cast<int>(args.size()), args.data(), p.options, p.error);
  return p;
}

TEST(Options, EachOptionTakesItsValueEitherWay) {
  // Both forms, --name=value and --name value, are mixed on one line, so an option that took one
  // word too many or too few would shift those after it.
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
  // The places are kept in the order given, across both forms. The last --break=x comes after the
  // target and so must not become a fourth place.
  const Parsed p = parse({"--break=fact", "--start", "main", "--break", "prog.c:12", "--break=0x8049000", "prog", "--break=x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.start, "main");
  EXPECT_EQ(p.options.breaks, (std::vector<std::string>{"fact", "prog.c:12", "0x8049000"}));
  EXPECT_EQ(p.options.args, std::vector<std::string>{"--break=x"});  // the target's own
  EXPECT_EQ(parse({"prog"}).options.start, std::nullopt);
  EXPECT_FALSE(parse({"--break"}).ok);
}

TEST(Options, UnsetOptionsStayUnset) {
  const Parsed p = parse({"prog"});
  ASSERT_TRUE(p.ok) << p.error;
  // An unset machine reads as an empty string, whereas unset keys and data hold no value at all,
  // which keeps them apart from an empty one.
  EXPECT_EQ(p.options.machine, "");
  EXPECT_EQ(p.options.keys, std::nullopt);
  EXPECT_EQ(p.options.data, std::nullopt);
  // An empty value is still a value: --keys= is an empty key script.
  EXPECT_EQ(parse({"--keys=", "prog"}).options.keys, "");
}

// A command line that must be accepted, with the target and the arguments that should be split off
// from it.
struct TargetCase {
  const char* name;
  std::vector<const char*> args;
  const char* target;
  std::vector<std::string> target_args;
};

// Lets GoogleTest show the case by its name in messages instead of dumping the bytes of the
// struct.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class OptionsTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(OptionsTarget, EverythingAfterTheTargetIsItsOwn) {
  const Parsed p = parse(GetParam().args);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.target, GetParam().target);
  EXPECT_EQ(p.options.args, GetParam().target_args);
}

// The word "--" is dropped and the next one is the target whatever it looks like. An option that
// needs a value takes the next word even if it starts with dashes: --display takes --help here, so
// no help is asked for.
const TargetCase kTargetCases[] = {
    {"args_that_look_like_options", {"--machine=pc", "prog", "--help", "-x"}, "prog", {"--help", "-x"}},
    {"double_dash_ends_the_options", {"--", "--prog", "a"}, "--prog", {"a"}},
    {"single_dash_is_a_target", {"-", "a"}, "-", {"a"}},
    {"value_that_looks_like_an_option", {"--display", "--help", "prog"}, "prog", {}},
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Host, OptionsTarget, testing::ValuesIn(kTargetCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Options, AttachNeedsNoTarget) {
  const Parsed p = parse({"--attach", "4321"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.attach, 4321);
  // 0 stands for "do not attach", which fits with the refusal of 0 as a process id in the table of
  // bad cases.
  EXPECT_EQ(parse({"prog"}).options.attach, 0);
}

TEST(Options, HelpAndVersionNeedNoTarget) {
  for (const char* a : {"--help", "-h", "--version"}) {
    const Parsed p = parse({a});
    EXPECT_TRUE(p.ok) << a << ": " << p.error;
    // Either flag will do here; the test does not check which option sets which.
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

TEST_P(OptionsBad, NamesTheFault) {
  const Parsed p = parse(GetParam().args);
  EXPECT_FALSE(p.ok);
  // The whole text is compared, so a change of wording in the parser has to be made in the table
  // as well.
  EXPECT_EQ(p.error, GetParam().error);
}

// An unknown option is quoted as typed, with its value (--mach=pc), and a mere prefix of an option
// is not accepted for it. A process id must be a number to its last character: 12x is refused, not
// read as 12. An option without its value is named even when a good one stands before it.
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
};

INSTANTIATE_TEST_SUITE_P(Host, OptionsBad, testing::ValuesIn(kBadCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
