#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvk {
namespace {

using TAction = TCommandLine::TAction;
using Args = std::vector<std::string>;

// The command line as the driver gets it, parsed in this process: a table
// of lines and what each decides.
TEST(OptionsTest, CommandLinesGoodAndBad) {
  const struct {
    Args args;
    TAction action;
    std::string error;  // for Error
    Args paths;         // for Run
    const char* note;
  } cases[] = {
      {{}, TAction::Usage, "", {}, "nothing at all"},
      {{"--version"}, TAction::Version, "", {}, "the version"},
      {{"--help", "--bogus"}, TAction::Usage, "", {}, "help before anything else"},
      {{"-h"}, TAction::Usage, "", {}, "-h"},
      {{"--fast", "?"}, TAction::Run, "", {"?"}, "a question mark is the input's, for the driver"},
      {{"--lookups?"}, TAction::Usage, "", {}, "a question mark in an option"},
      {{"--", "-h"}, TAction::Run, "", {"-h"}, "after -- every argument is a path"},
      {{"--", "--odd-name.log", "--out"},
       TAction::Run,
       "",
       {"--odd-name.log", "--out"},
       "after -- paths may begin with dashes"},
      {{"in.log", "-"}, TAction::Run, "", {"in.log", "-"}, "- is standard output"},
      {{"-", "out.log"}, TAction::Run, "", {"-", "out.log"}, "- is standard input"},
      {{"in.log", "out.log", "third"},
       TAction::Run,
       "",
       {"in.log", "out.log"},
       "a third is ignored"},
      {{"--bogus", "in.log"}, TAction::Error, "unknown option --bogus", {}, "unknown"},
      {{"--lookups"}, TAction::Error, "option --lookups needs a value", {}, "no value"},
      {{"--lookups", "0", "in.log"},
       TAction::Error,
       "option --lookups must be from 1 to 1024, not 0",
       {},
       "below the range"},
      {{"--lookups=1025", "in.log"},
       TAction::Error,
       "option --lookups must be from 1 to 1024, not 1025",
       {},
       "above the range, with ="},
      {{"--lookups", "1e3", "in.log"},
       TAction::Error,
       "option --lookups needs a whole number, not \"1e3\"",
       {},
       "not a number"},
      {{"--drain", "3601", "in.log"},
       TAction::Error,
       "option --drain must be from 0 to 3600, not 3601",
       {},
       "drain above the range"},
      {{"--drain", "-1", "in.log"},
       TAction::Error,
       "option --drain needs a whole number, not \"-1\"",
       {},
       "negative drain"},
      {{"--drain", "-0", "in.log"},
       TAction::Error,
       "option --drain needs a whole number, not \"-0\"",
       {},
       "a sign is no digit"},
      {{"--lookups=+5", "in.log"},
       TAction::Error,
       "option --lookups needs a whole number, not \"+5\"",
       {},
       "nor a plus"},
      {{"--field", "0", "in.log"},
       TAction::Error,
       "option --field must be from 1 to 16, not 0",
       {},
       "fields count from 1"},
      {{"--field=17", "in.log"},
       TAction::Error,
       "option --field must be from 1 to 16, not 17",
       {},
       "at most the sixteenth"},
      {{"--field", "2", "--forwarded", "in.log"}, TAction::Run, "", {"in.log"}, "vhost with a forwarded list"},
      {{"--cache=name?", "in.log"},
       TAction::Run,
       "",
       {"in.log"},
       "a question mark in a value is the value's"},
      {{"--cache-days", "3651", "--cache", "c", "in.log"},
       TAction::Error,
       "option --cache-days must be from 1 to 3650, not 3651",
       {},
       "cache days above the range"},
      {{"--fast=yes", "in.log"},
       TAction::Error,
       "option --fast takes no value",
       {},
       "a flag with a value"},
      {{"in.log", "--version"},
       TAction::Error,
       "option --version after the input log; options come first",
       {},
       "an option after the input"},
      {{"in.log", "-h"},
       TAction::Error,
       "option -h after the input log; options come first",
       {},
       "a short option after the input is no output name"},
      {{"in.log", "out.log", "--fast"},
       TAction::Error,
       "option --fast after the input log; options come first",
       {},
       "an option after the output is not ignored"},
      {{"--fast"}, TAction::Error, "no input log given", {}, "options but no input"},
      {{"--cache"}, TAction::Error, "option --cache needs a value", {}, "a cache without a file"},
      {{"--cache=", "in.log"},
       TAction::Error,
       "option --cache needs a file name",
       {},
       "an empty cache"},
      {{"--cache-days", "3", "in.log"},
       TAction::Error,
       "option --cache-days needs --cache",
       {},
       "cache days without a cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const TCommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.error, c.error);
    if (c.action == TAction::Run) {
      EXPECT_EQ(line.paths, c.paths);
    }
  }
}

// Every option reaches its field; without options, the defaults are the
// fixed schedule's (30 at once, a minute's drain, names for a week).
TEST(OptionsTest, ValuesReachTheOptionsAndDefaultsAreTheSchedules) {
  const TCommandLine plain = ParseCommandLine({"in.log"});
  EXPECT_EQ(plain.options.lookups, 30);
  EXPECT_EQ(plain.options.drainSeconds, 60);
  EXPECT_EQ(plain.options.cacheDays, 7);
  EXPECT_FALSE(plain.options.fast || plain.options.verify || plain.options.stats || plain.options.forwarded);
  EXPECT_EQ(plain.options.field, 1);
  EXPECT_EQ(plain.options.cachePath, "");

  const TCommandLine full =
      ParseCommandLine({"--lookups", "1024", "--drain=0", "--fast", "--cache", "c.txt",
                        "--cache-days=3650", "--verify", "--stats", "in.log", "out.log"});
  ASSERT_EQ(full.action, TAction::Run) << full.error;
  EXPECT_EQ(full.options.lookups, 1024);
  EXPECT_EQ(full.options.drainSeconds, 0);
  EXPECT_TRUE(full.options.fast && full.options.verify && full.options.stats);
  EXPECT_EQ(full.options.cachePath, "c.txt");
  EXPECT_EQ(full.options.cacheDays, 3650);
  EXPECT_EQ(full.paths, (Args{"in.log", "out.log"}));
}

TEST(OptionsTest, TheUsageShowsEachOptionWithItsBoundsAndDefault) {
  const std::vector<std::string> lines = OptionUsageLines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "  --lookups N       at most N lookups at once, 1 to 1024 (default 30)");
  EXPECT_EQ(
      lines[2],
      "  --drain SECONDS   wait at most SECONDS after the last start, 0 to 3600 (default 60)");
  EXPECT_EQ(lines[4], "  --cache-days D    cached names count for D days, 1 to 3650 (default 7)");
}

}  // namespace
}  // namespace tvk
