/*
 * Tests the command-line flag parser. parseArgs builds a fresh FlagSet with one text option and
 * three boolean options bound to the fields of a Parsed record, parses the given arguments, and
 * copies back the result code and message, so each test reads everything from one returned value.
 * The tests cover the accepted spellings, where parsing stops, the exact error texts, and the help
 * result with its usage text.
 */
#include "runtime/flags.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The booleans start false, so a test can tell that an option was never set.
struct Parsed {
  FlagSet::Result result;
  std::string suffix, message;
  bool v = false, f = false, version = false;
};

Parsed parseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("quorvex-agent");
  flags.defineString("suffix", &p.suffix, "hostname suffix for testing");
  flags.defineBool("v", &p.v, "version");
  flags.defineBool("f", &p.f, "run in foreground");
  flags.defineBool("version", &p.version, "version");
  // message() is read only after parse has run, so it carries whatever that parse reported.
  p.result = flags.parse(args);
  p.message = flags.message();
  return p;
}

using R = FlagSet::Result;

TEST(Flags, AcceptedForms) {
  EXPECT_EQ(parseArgs({"-suffix", "X"}).suffix, "X");
  EXPECT_EQ(parseArgs({"--suffix=Y"}).suffix, "Y");
  EXPECT_EQ(parseArgs({"-suffix="}).suffix, "");
  EXPECT_EQ(parseArgs({"-suffix", "-v"}).suffix, "-v");  // a text option takes the next argument
  // A single hyphen and a double hyphen name the same option, and every flag in a row applies.
  EXPECT_TRUE(parseArgs({"-f", "--v"}).v);
  EXPECT_TRUE(parseArgs({"-version=true"}).version);
  EXPECT_FALSE(parseArgs({"-v=false"}).v);
  EXPECT_TRUE(parseArgs({"-v=1"}).v);
}

TEST(Flags, ParsingStopsAtFirstNonOptionOrDoubleHyphen) {
  // Parsing ends at "word", so the -v after it is left unread and the result is still kOk.
  Parsed p = parseArgs({"-f", "word", "-v"});
  EXPECT_EQ(p.result, R::kOk);
  EXPECT_FALSE(p.v);
  EXPECT_FALSE(parseArgs({"--", "-v"}).v);
  // A lone "-" counts as a non-option, like a word, so nothing after it is parsed.
  EXPECT_FALSE(parseArgs({"-", "-v"}).v);
  // An unknown flag fails the parse even when it follows a valid one.
  EXPECT_EQ(parseArgs({"-f", "-nosuch"}).result, R::kError);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
// Each case's name becomes its test name through the lambda given at instantiation, so names must
// stay unique and usable as identifiers.
const BadCase kBad[] = {
    {"undefined", {"-x"}, "flag provided but not defined: -x"},
    {"missing_value", {"-suffix"}, "flag needs an argument: -suffix"},
    {"bad_bool", {"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
    {"three_hyphens", {"---v"}, "bad flag syntax: ---v"},
    {"equals_name", {"-=x"}, "bad flag syntax: -=x"},
};
class BadFlags : public testing::TestWithParam<BadCase> {};
TEST_P(BadFlags, Complain) {
  Parsed p = parseArgs(GetParam().args);
  EXPECT_EQ(p.result, R::kError);
  EXPECT_EQ(p.message, GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(All, BadFlags, testing::ValuesIn(kBad),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Flags, HelpAndUsage) {
  EXPECT_EQ(parseArgs({"-h"}).result, R::kHelp);
  EXPECT_EQ(parseArgs({"--help"}).result, R::kHelp);
  FlagSet flags("agent");
  std::string s;
  bool b;
  flags.defineString("suffix", &s, "hostname suffix for testing");
  flags.defineBool("v", &b, "version");
  // A text option shows its type word and puts its description on an indented line after a tab. A
  // boolean puts its description after a tab on the same line.
  EXPECT_EQ(flags.usage(),
            "Usage of agent:\n  -suffix string\n    \thostname suffix for testing\n  -v\tversion\n");
}

}  // namespace
}  // namespace qv
