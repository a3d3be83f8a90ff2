/*
 * Runs FlagSet over tables of argument lists and compares the values, the leftover arguments and
 * the printed text with exact expectations. The parse helper builds a new four-option set on each
 * call and sends its output to a temporary file, so cases share no state and the messages can be
 * read back. Accepted input and refusals each have a table that goes through this helper. The last
 * test builds its own set, since it needs non-zero defaults and the exit mode.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace davevizida::cli {
namespace {

// What a parse left behind: the values, the rest and the messages.
struct Parsed {
  std::string text;
  bool on = false;
  int64_t number = 0;
  base::Duration wait{};
  std::vector<std::string> rest;
  std::string messages;
  base::Error err;
};

// The results are copied into Parsed before returning, because the option pointers live only as
// long as the local set.
Parsed parse(std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  FlagSet flags("demo", FlagSet::OnError::kContinue, out);
  auto* text = flags.String("text", "", "a text");
  auto* on = flags.Bool("on", false, "a switch");
  auto* number = flags.Int("n", 0, "a number");
  auto* wait = flags.Duration("wait", std::chrono::seconds(0), "a wait");
  Parsed p;
  p.err = flags.Parse(args);
  p.text = *text, p.on = *on, p.number = *number, p.wait = *wait, p.rest = flags.Args();
  // Switching a stream from writing to reading needs a reposition in between; rewind does that and
  // returns to the first byte.
  std::rewind(out);
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, out);
  p.messages.assign(buf, n);
  std::fclose(out);
  return p;
}

TEST(FlagSet, ParsesAsGoDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool on;
    int64_t number;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-text", "a", "--on", "x"}, "a", true, 0, {"x"}},
      {{"--text=a=b", "-on=false"}, "a=b", false, 0, {}},
      // The next argument is the value even when it looks like an option.
      {{"-text", "-on"}, "-on", false, 0, {}},
      // A switch takes a value only after "=".
      {{"-on", "false", "-text", "a"}, "", true, 0, {"false", "-text", "a"}},
      {{"--", "-on"}, "", false, 0, {"-on"}},
      {{"-", "-on"}, "", false, 0, {"-", "-on"}},
      {{"x", "-on"}, "", false, 0, {"x", "-on"}},
      {{"-n", "0x10"}, "", false, 16, {}},
      {{"-n=1_000"}, "", false, 1000, {}},
      {{"-n", "-0b11"}, "", false, -3, {}},
      {{"-on=T", "-on=0", "-on=1"}, "", true, 0, {}},
      {{"-text", "\xff\x01"}, "\xff\x01", false, 0, {}},
  };
  // The first argument labels a failure, so a case needs at least one.
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.text, c.text) << c.args[0];
    EXPECT_EQ(p.on, c.on) << c.args[0];
    EXPECT_EQ(p.number, c.number) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
    EXPECT_EQ(p.messages, "");
  }
  EXPECT_EQ(parse({"-wait", "1m30s"}).wait, std::chrono::seconds(90));
}

TEST(FlagSet, RefusalsNameTheOptionAndPrintTheList) {
  // The list is sorted, not in definition order (text, on, n, wait), and zero or empty defaults
  // get no "(default ...)" note.
  const std::string list =
      "Usage of demo:\n"
      "  -n int\n    \ta number\n"
      "  -on\n    \ta switch\n"
      "  -text string\n    \ta text\n"
      "  -wait duration\n    \ta wait\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=on"}, "bad flag syntax: -=on"},
  };
  // The twenty nines are well-formed but exceed int64_t's 9223372036854775807, so they are out of
  // range, while "ten" is a parse error.
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.err) << c.args[0];
    EXPECT_EQ(p.err.Text(), c.message);
    EXPECT_EQ(p.messages, c.message + "\n" + list);
  }
  // The undefined -x after the help request is not reached, so the list stands alone with no error
  // line before it.
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    Parsed p = parse({"-on", help, "-x"});
    EXPECT_TRUE(base::Is(p.err, ErrHelp)) << help;
    EXPECT_EQ(p.messages, list) << help;
  }
}

// A back-quoted word in the usage text replaces the type name, so `mount` gives "-mount mount". A
// one-letter switch keeps its usage on the same line.
TEST(FlagSet, OptionListShowsDefaultsThatAreSet) {
  FlagSet flags("", FlagSet::OnError::kExit);
  flags.String("mount", "X:", "where to `mount`");
  flags.Bool("yes", true, "agree");
  flags.Int("max", 5, "at most");
  flags.Duration("every", std::chrono::minutes(60), "how often");
  flags.Bool("x", false, "short");
  EXPECT_EQ(flags.Defaults(),
            "  -every duration\n    \thow often (default 1h0m0s)\n"
            "  -max int\n    \tat most (default 5)\n"
            "  -mount mount\n    \twhere to mount (default \"X:\")\n"
            "  -x\tshort\n"
            "  -yes\n    \tagree (default true)\n");
  // In exit mode an unknown option comes back as an ExitRequest with code 2 and the process goes
  // on.
  base::Error help = flags.Parse({"-q"});
  ASSERT_TRUE(base::As<ExitRequest>(help));
  EXPECT_EQ(base::As<ExitRequest>(help)->Code, 2);
}

}  // namespace
}  // namespace davevizida::cli
