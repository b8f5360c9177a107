/*
 * These tests hold the command line parser to exact results: a list of arguments goes in, and an
 * action, an error text, the option values and the paths come out. Most of the checking is done by
 * tables whose rows pair arguments with what must come back, and each table is walked by one loop
 * that goes on after a failed row. Tables that look at option values share one helper, which
 * checks the action and the error first and hands the values on when the row expects a run. The
 * remaining tests cover defaults, the normal form of DNS servers, the usage text, and writing
 * options out as arguments that must parse to the same options again. Error texts are compared
 * whole, so rewording a message or moving a limit means changing the rows here as well.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/follow_input.h"
#include "resolve/resolver_config.h"

namespace tvk {
namespace {

using TAction = TCommandLine::TAction;
using Args = std::vector<std::string>;

// The options a table row's command line gives, after checking that it
// gives exactly the row's error (none: it runs); nullopt for an error.
std::optional<TRunOptions> OptionsOrError(const Args& args, const std::string& error) {
  // The checks here are EXPECT rather than ASSERT because googletest's fatal assertions need a
  // function that returns void, and this one returns a value. A mismatch is therefore recorded,
  // and the caller's trace note tells which row it belongs to.
  const TCommandLine line = ParseCommandLine(args);
  EXPECT_EQ(line.error, error);
  // The expected action follows from the error column alone: an empty text means Run, and anything
  // else means Error. Rows that should end in Usage or Version do not fit this helper and belong
  // in the table that has an action column.
  EXPECT_EQ(line.action, error.empty() ? TAction::Run : TAction::Error);
  // The row's expectation decides here, not what the parser did. If a line that should be refused
  // parses after all, the two checks above have already failed, and the caller still skips value
  // columns that hold nothing but fillers.
  if (!error.empty()) return std::nullopt;
  return line.options;
}

// The command line as the driver gets it, parsed in this process: a table
// of lines and what each decides.
TEST(OptionsTest, CommandLinesGoodAndBad) {
  // The rows also fix how arguments are read in order. Help wins over a later unknown option, so
  // --help --bogus gives Usage without an error. The first path ends the options: in.log --lf is
  // an error, and in.log -h is one too, not Usage. After -- the dashes lose their meaning, so
  // --odd-name.log and --out come back as two paths.
  const struct {
    // The program's own name is not part of the list; the first entry is the first real argument,
    // and an empty list stands for a call with no arguments, which gives Usage.
    Args args;
    // Rows with a question mark show that its place decides the action. In an option's name, as in
    // --lookups?, it asks for the usage; in a value, as in --cache=name?, or as a path, it is kept
    // as it is and the line runs.
    TAction action;
    std::string error;  // for Error
    // At most two paths come back, the input and then the output; with in.log out.log third the
    // last one is dropped without an error. A lone - is kept as a path in either place.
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
      {{"--quiet", "in.log"}, TAction::Run, "", {"in.log"}, "quiet"},
      {{"--progress", "bar", "in.log"}, TAction::Run, "", {"in.log"}, "the bar"},
      {{"--progress=lines", "in.log"}, TAction::Run, "", {"in.log"}, "the lines, as without it"},
      {{"--progress=dots", "in.log"},
       TAction::Error,
       "option --progress needs lines or bar, not \"dots\"",
       {},
       "no other style"},
      {{"--progress", "in.log"},
       TAction::Error,
       "option --progress needs lines or bar, not \"in.log\"",
       {},
       "the style is no optional value"},
      {{"--quiet", "--progress=bar", "in.log"},
       TAction::Error,
       "options --quiet and --progress exclude each other",
       {},
       "silence and a bar"},
      {{"--quiet=yes", "in.log"},
       TAction::Error,
       "option --quiet takes no value",
       {},
       "quiet is a flag"},
      {{"-v", "in.log"},
       TAction::Error,
       "unknown option -v (a file of that name: ./-v or -- -v)",
       {},
       "an unknown short option is no input name"},
      {{"--fast", "-q"},
       TAction::Error,
       "unknown option -q (a file of that name: ./-q or -- -q)",
       {},
       "nor after other options"},
      {{"-?"}, TAction::Run, "", {"-?"}, "-? is the input's question mark, for the driver"},
      {{"-"}, TAction::Run, "", {"-"}, "- alone is standard input"},
      {{"./-v"}, TAction::Run, "", {"./-v"}, "a dash file by a path"},
      {{"--lookups"}, TAction::Error, "option --lookups needs a value", {}, "no value"},
      {{"--lookups", "0", "in.log"},
       TAction::Error,
       "option --lookups must be from 1 to 1024 (10000 with --dns), not 0",
       {},
       "below the range"},
      {{"--lookups=1025", "in.log"},
       TAction::Error,
       "option --lookups must be from 1 to 1024 (10000 with --dns), not 1025",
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
      {{"--field", "2", "--forwarded", "in.log"},
       TAction::Run,
       "",
       {"in.log"},
       "vhost with a forwarded list"},
      {{"--forwarded", "in.log"}, TAction::Run, "", {"in.log"}, "a forwarded list first"},
      {{"--keep-address", "--field", "2", "--forwarded", "--lf", "in.log", "out.log.gz"},
       TAction::Run,
       "",
       {"in.log", "out.log.gz"},
       "the name kept beside the address, with the other rewrite options"},
      {{"--keep-address=yes", "in.log"},
       TAction::Error,
       "option --keep-address takes no value",
       {},
       "keeping the address is a flag"},
      {{"--lf=1", "in.log"}, TAction::Error, "option --lf takes no value", {}, "so is --lf"},
      {{"--addresses-only", "--lf", "in.log"},
       TAction::Error,
       "options --keep-address and --lf are for logs, not --addresses-only or --address-list",
       {},
       "a list is no log"},
      {{"--address-list", "--cache", "c", "--keep-address", "in.log"},
       TAction::Error,
       "options --keep-address and --lf are for logs, not --addresses-only or --address-list",
       {},
       "nor is the list of names"},
      {{"--offline", "--cache", "c", "--keep-address", "--lf", "in.log"},
       TAction::Run,
       "",
       {"in.log"},
       "an offline run writes a log"},
      {{"--keep", "in.log"}, TAction::Error, "unknown option --keep", {}, "no abbreviations"},
      {{"in.log", "--lf"},
       TAction::Error,
       "option --lf after the input log; options come first",
       {},
       "--lf after the input is no output name"},
      {{"--forwarded=yes", "in.log"},
       TAction::Error,
       "option --forwarded takes no value",
       {},
       "forwarded is a flag"},
      {{"--field", "two", "in.log"},
       TAction::Error,
       "option --field needs a whole number, not \"two\"",
       {},
       "a field by number only"},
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
      {{"--lookups", "10000", "--dns", "in.log"}, TAction::Run, "", {"in.log"}, "10000 with --dns"},
      {{"--lookups", "10001", "--dns", "in.log"},
       TAction::Error,
       "option --lookups must be from 1 to 1024 (10000 with --dns), not 10001",
       {},
       "not more with --dns"},
      {{"--dns", "--timeout", "0.1", "--retries", "10", "in.log"},
       TAction::Run,
       "",
       {"in.log"},
       "the least wait, the most tries"},
      {{"--dns", "--timeout=60", "--retries=0", "in.log"},
       TAction::Run,
       "",
       {"in.log"},
       "the longest wait, no retry"},
      {{"--timeout", "0.09", "in.log"},
       TAction::Error,
       "option --timeout must be from 0.1 to 60, not 0.09",
       {},
       "below the least wait"},
      {{"--timeout", "60.001", "in.log"},
       TAction::Error,
       "option --timeout must be from 0.1 to 60, not 60.001",
       {},
       "above the longest"},
      {{"--timeout", "0.0001", "in.log"},
       TAction::Error,
       "option --timeout needs a number of seconds such as 0.5, not \"0.0001\": at most 3 "
       "decimals (milliseconds)",
       {},
       "finer than milliseconds"},
      {{"--timeout", "0.1000001", "in.log"},
       TAction::Error,
       "option --timeout needs a number of seconds such as 0.5, not \"0.1000001\": at most 3 "
       "decimals (milliseconds)",
       {},
       "a tenth of a second and a bit"},
      {{"--dns", "--timeout", "0.125", "in.log"}, TAction::Run, "", {"in.log"}, "three decimals"},
      {{"--dns-server", "::1:53", "in.log"},
       TAction::Error,
       "option --dns-server cannot tell whether \"::1:53\" is port 53 of ::1 or the address "
       "::1:53: write [::1]:53 or [::1:53]",
       {},
       "an IPv6 address and a port without brackets"},
      {{"--dns-server", "192.0.2.53,2001:db8::1:5353", "in.log"},
       TAction::Error,
       "option --dns-server cannot tell whether \"2001:db8::1:5353\" is port 5353 of "
       "2001:db8::1 or the address 2001:db8::1:5353: write [2001:db8::1]:5353 or "
       "[2001:db8::1:5353]",
       {},
       "in a list"},
      {{"--dns-server", "::1,[::1:53],[::1]:53,2001:db8::53,::1:ab", "in.log"},
       TAction::Run,
       "",
       {"in.log"},
       "brackets, a last group that is no port, or no address without it"},
      {{"--timeout", ".5", "in.log"},
       TAction::Error,
       "option --timeout needs a number of seconds such as 0.5, not \".5\"",
       {},
       "no whole part"},
      {{"--timeout", "1.", "in.log"},
       TAction::Error,
       "option --timeout needs a number of seconds such as 0.5, not \"1.\"",
       {},
       "no fraction after the point"},
      {{"--timeout", "-1", "in.log"},
       TAction::Error,
       "option --timeout needs a number of seconds such as 0.5, not \"-1\"",
       {},
       "a negative wait"},
      {{"--retries", "11", "in.log"},
       TAction::Error,
       "option --retries must be from 0 to 10, not 11",
       {},
       "too many tries"},
      {{"--dns-server", "192.0.2.53:0", "in.log"},
       TAction::Error,
       "option --dns-server needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not "
       "\"192.0.2.53:0\"",
       {},
       "port 0"},
      {{"--dns-server", "192.0.2.53:65536", "in.log"},
       TAction::Error,
       "option --dns-server needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not "
       "\"192.0.2.53:65536\"",
       {},
       "a port above 16 bits"},
      {{"--dns-server", "192.0.2.53,,192.0.2.54", "in.log"},
       TAction::Error,
       "option --dns-server needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not \"\"",
       {},
       "an empty entry"},
      {{"--dns-server", "ns.example", "in.log"},
       TAction::Error,
       "option --dns-server needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not "
       "\"ns.example\"",
       {},
       "a name, which would need a resolver to find"},
      {{"--dns-server", "[192.0.2.53]:53", "in.log"},
       TAction::Error,
       "option --dns-server needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not "
       "\"[192.0.2.53]:53\"",
       {},
       "brackets are for IPv6"},
      {{"--dns-server", "[2001:db8::53]:", "in.log"},
       TAction::Error,
       "option --dns-server needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not "
       "\"[2001:db8::53]:\"",
       {},
       "a colon but no port"},
  };
  // A row that fails does not stop the loop, so one run of the test lists all rows that a change
  // to the parser has broken.
  for (const auto& c : cases) {
    // The note is printed with a failure of this pass and goes out of scope with it. It is the one
    // thing in the output that names the row, since the checks below are the same lines for the
    // whole table.
    SCOPED_TRACE(c.note);
    const TCommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action);
    // The error is compared for Usage, Version and Run as well, where it must be empty. The texts
    // also fix which complaint comes first: --timeout 0.09 is well formed and gets the range
    // error, while 0.0001 is below 0.1 too but has four decimals and gets the error about its
    // form.
    EXPECT_EQ(line.error, c.error);
    // What the parser leaves in the paths after an error, a usage request or a version request is
    // not promised, so the empty lists in those rows are fillers and are not compared.
    if (c.action == TAction::Run) {
      EXPECT_EQ(line.paths, c.paths);
    }
  }
}

// The steps of a fleet's run: which command lines make one, and which
// combinations are refused before any work.
TEST(OptionsTest, FleetStepsGoodAndBad) {
  // Whether an option was given counts here, not its value: --field 1 asks for what is the default
  // anyway, yet with --address-list it is refused just as --field 2 is. A check that compared the
  // field with its default would let that row through.
  const struct {
    Args args;
    std::string error;  // empty: a run
    // No row that runs has more than one of the three set, because the options exclude each other
    // in each pairing. In rows with an error the three values are fillers that are not read.
    bool addressesOnly, addressList, offline;
    const char* note;
  } cases[] = {
      {{"--addresses-only", "in.log", "list"}, "", true, false, false, "the map step"},
      {{"--addresses-only", "--field", "2", "--forwarded", "in.log"},
       "",
       true,
       false,
       false,
       "the map step finds the client as a run does"},
      {{"--address-list", "--cache", "c", "--dns", "--verify", "list"},
       "",
       false,
       true,
       false,
       "the resolve step, no output"},
      {{"--address-list", "--cache=c", "--fast", "list", "names"},
       "",
       false,
       true,
       false,
       "the resolve step with its ADDRESS NAME output"},
      {{"--offline", "--cache", "c", "in.log", "out.log"},
       "",
       false,
       false,
       true,
       "the apply step"},
      {{"--offline", "--cache", "c", "--verify", "in.log"},
       "",
       false,
       false,
       true,
       "--verify takes only confirmed names offline too"},
      {{"--address-list", "list"},
       "option --address-list needs --cache",
       false,
       false,
       false,
       "resolving into nothing"},
      {{"--offline", "in.log"},
       "option --offline needs --cache",
       false,
       false,
       false,
       "names from nowhere"},
      {{"--offline", "--address-list", "--cache", "c", "list"},
       "options --addresses-only, --address-list and --offline exclude each other",
       false,
       false,
       false,
       "resolving without asking"},
      {{"--addresses-only", "--address-list", "--cache", "c", "list"},
       "options --addresses-only, --address-list and --offline exclude each other",
       false,
       false,
       false,
       "two steps at once"},
      {{"--addresses-only", "--offline", "--cache", "c", "in.log"},
       "options --addresses-only, --address-list and --offline exclude each other",
       false,
       false,
       false,
       "the map and apply steps at once"},
      {{"--address-list", "--cache", "c", "--field", "2", "list"},
       "options --field and --forwarded are for logs, not --address-list",
       false,
       false,
       false,
       "a log given for a list"},
      {{"--address-list", "--cache", "c", "--field", "1", "list"},
       "options --field and --forwarded are for logs, not --address-list",
       false,
       false,
       false,
       "even the first field"},
      {{"--address-list", "--cache", "c", "--forwarded", "list"},
       "options --field and --forwarded are for logs, not --address-list",
       false,
       false,
       false,
       "forwarded lists are in logs"},
      {{"--offline", "--cache", "c", "--dns", "in.log"},
       "options --dns and --dns-server ask DNS, which --offline never does",
       false,
       false,
       false,
       "--dns offline"},
      {{"--offline", "--cache", "c", "--dns-server", "127.0.0.1", "in.log"},
       "options --dns and --dns-server ask DNS, which --offline never does",
       false,
       false,
       false,
       "a server offline"},
      {{"--offline=yes", "--cache", "c", "in.log"},
       "option --offline takes no value",
       false,
       false,
       false,
       "a flag with a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const std::optional<TRunOptions> options = OptionsOrError(c.args, c.error);
    // An empty result means the row expected an error, which the helper has already compared, so
    // there are no values to look at.
    if (!options) continue;
    // All three flags are compared for each row that runs, not just the one its option names. That
    // catches an option that sets a neighbour's flag as well as one that sets nothing.
    EXPECT_EQ(options->addressesOnly, c.addressesOnly);
    EXPECT_EQ(options->addressList, c.addressList);
    EXPECT_EQ(options->offline, c.offline);
  }
}

// The options of what is asked and how fast: what each sets, and the
// lines that are refused.
TEST(OptionsTest, PrivacyAndPaceOptionsGoodAndBad) {
  // The limits are tried on both sides: 1 and 1000000 run, 0 and 1000001 are refused. The rate
  // also needs a schedule it can pace, and --dns-server alone is enough for that because it
  // implies --dns.
  const struct {
    Args args;
    std::string error;  // empty: a run
    bool skipPrivate;
    // Zero stands for no limit given. It cannot be mistaken for a value from the command line,
    // since the parser refuses --max-qps 0.
    int maxQps;
    // An empty string means that --refused was not given; the parser refuses an empty file name
    // for it, so the two cases stay apart.
    std::string refused;
    const char* note;
  } cases[] = {
      {{"--skip-private", "in.log"}, "", true, 0, "", "private addresses left alone"},
      {{"--skip-private", "--addresses-only", "in.log"}, "", true, 0, "", "also for a list step"},
      {{"--skip-private=1", "in.log"},
       "option --skip-private takes no value",
       false,
       0,
       "",
       "a flag with a value"},
      {{"--fast", "--max-qps", "50", "in.log"}, "", false, 50, "", "the pool paced"},
      {{"--dns", "--max-qps=1", "in.log"}, "", false, 1, "", "the least rate"},
      {{"--dns-server", "127.0.0.1", "--max-qps", "1000000", "in.log"},
       "",
       false,
       1'000'000,
       "",
       "the highest rate; a server implies --dns"},
      {{"--max-qps", "10", "in.log"},
       "option --max-qps needs --fast or --dns (the default schedule keeps its own pace)",
       false,
       0,
       "",
       "the fixed schedule paces itself"},
      {{"--dns", "--max-qps", "0", "in.log"},
       "option --max-qps must be from 1 to 1000000, not 0",
       false,
       0,
       "",
       "no rate at all"},
      {{"--dns", "--max-qps", "1000001", "in.log"},
       "option --max-qps must be from 1 to 1000000, not 1000001",
       false,
       0,
       "",
       "past the highest"},
      {{"--dns", "--max-qps", "-5", "in.log"},
       "option --max-qps needs a whole number, not \"-5\"",
       false,
       0,
       "",
       "a negative rate"},
      {{"--dns", "--max-qps", "2.5", "in.log"},
       "option --max-qps needs a whole number, not \"2.5\"",
       false,
       0,
       "",
       "a fraction"},
      {{"--dns", "--max-qps"}, "option --max-qps needs a value", false, 0, "", "no value"},
      {{"--verify", "--refused", "bad.txt", "in.log"},
       "",
       false,
       0,
       "bad.txt",
       "the refused names"},
      {{"--refused", "bad.txt", "in.log"},
       "option --refused needs --verify",
       false,
       0,
       "",
       "nothing is refused without --verify"},
      {{"--verify", "--refused=", "in.log"},
       "option --refused needs a file name",
       false,
       0,
       "",
       "an empty name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const std::optional<TRunOptions> options = OptionsOrError(c.args, c.error);
    if (!options) continue;
    EXPECT_EQ(options->skipPrivate, c.skipPrivate);
    EXPECT_EQ(options->maxQps, c.maxQps);
    EXPECT_EQ(options->refusedPath, c.refused);
    // The options are written out as arguments and parsed once more, and the rate must survive: 50
    // has to come back as 50, and 0 as 0. PlainArguments gives no paths, so this second line has
    // no input log; the check looks at the options alone and relies on the parser filling them in
    // even when it ends without a path to read.
    EXPECT_EQ(ParseCommandLine(PlainArguments(*options)).options.maxQps, c.maxQps);
  }
}

// The follow mode's options: what they need of each other, their bounds,
// and the values they leave.
TEST(OptionsTest, FollowCommandLinesGoodAndBad) {
  // Where the follow mode is not supported, the parser must refuse the option with this text, even
  // on a line that would otherwise be good. The table below expects such lines to run, so it is of
  // no use there.
  if (!TFollowInput::Supported()) {
    const TCommandLine line = ParseCommandLine({"--follow", "--fast", "-"});
    EXPECT_EQ(line.error, "option --follow is not available on Windows");
    // GTEST_SKIP returns from the test body, which is why the error has to be checked before it.
    // Nothing below runs on such a system.
    GTEST_SKIP() << "the follow mode is POSIX only";
  }
  // Two rows share this text, one with --follow alone and one with --lookups added, so that both
  // are held to the same message. Their order of checks matters too: the missing schedule is what
  // gets reported.
  const std::string needsFast =
      "option --follow needs --fast or --dns: the fixed schedule's pauses do not fit a live log";
  // The refused rows show that --follow shuts out options of a run that ends, such as --drain and
  // --progress, as well as output names with a compressed ending. --lf and --keep-address change
  // the shape of a line and stay allowed.
  const struct {
    Args args;
    std::string error;  // empty: a run
    // The option is given in seconds and kept in milliseconds: 0.05 becomes 50, 2.5 becomes 2500
    // and 60 becomes 60000, while a line without it leaves 1000. Rows with an error carry 0, which
    // is not read.
    int maxDelayMs;
    const char* note;
  } cases[] = {
      {{"--follow", "--fast", "-"}, "", 1000, "the pool, standard input, the default bound"},
      {{"--follow", "--dns-server", "127.0.0.1", "-", "out.log"},
       "",
       1000,
       "--dns-server is --dns"},
      {{"--follow", "--dns", "--from-start", "--max-delay", "0.05", "in.log"}, "", 50, "least"},
      {{"--follow", "--fast", "--max-delay=60", "in.log"}, "", 60'000, "most"},
      {{"--follow", "--fast", "--max-delay=2.5", "in.log"}, "", 2500, "decimals"},
      {{"--follow", "-"}, needsFast, 0, "the fixed schedule does not apply"},
      {{"--follow", "--lookups", "5", "-"}, needsFast, 0, "nor with other options of its own"},
      {{"--from-start", "--fast", "in.log"}, "option --from-start needs --follow", 0, "alone"},
      {{"--max-delay", "2", "--fast", "in.log"}, "option --max-delay needs --follow", 0, "alone"},
      {{"--follow", "--fast", "--max-delay", "0.049", "in.log"},
       "option --max-delay must be from 0.05 to 60, not 0.049",
       0,
       "under"},
      {{"--follow", "--fast", "--max-delay", "61", "in.log"},
       "option --max-delay must be from 0.05 to 60, not 61",
       0,
       "over"},
      {{"--follow", "--fast", "--max-delay", "-1", "in.log"},
       "option --max-delay needs a number of seconds such as 0.5, not \"-1\"",
       0,
       "a sign"},
      {{"--follow", "--fast", "--max-delay", "in.log"},
       "option --max-delay needs a number of seconds such as 0.5, not \"in.log\"",
       0,
       "the value is no optional one"},
      {{"--follow=yes", "--fast", "in.log"}, "option --follow takes no value", 0, "a flag"},
      {{"--follow", "--fast", "--drain", "5", "in.log"},
       "option --drain does not apply with --follow (--max-delay does)",
       0,
       "no drain"},
      {{"--follow", "--fast", "--progress=bar", "in.log"},
       "option --progress does not apply with --follow",
       0,
       "no bar"},
      {{"--follow", "--fast", "in.log", "out.log.gz"},
       "option --follow appends plain text: an output log named *.gz, *.xz, *.bz2 or *.zst is not "
       "for it",
       0,
       "no gzip"},
      {{"--follow", "--fast", "in.log", "out.log.zst"},
       "option --follow appends plain text: an output log named *.gz, *.xz, *.bz2 or *.zst is not "
       "for it",
       0,
       "nor zstd"},
      {{"--follow", "--fast", "--lf", "--keep-address", "in.log", "out.log"},
       "",
       1000,
       "the line shape options"},
      {{"--follow", "--fast", "--offline", "--cache", "c", "in.log"},
       "option --follow does not apply with --addresses-only, --address-list or --offline",
       0,
       "not a step of a fleet's run"},
      {{"--follow", "--fast", "--max-qps", "100", "in.log"},
       "options --skip-private, --max-qps and --refused do not apply with --follow",
       0,
       "not yet for a live log"},
      {{"--follow", "--dns", "--skip-private", "in.log"},
       "options --skip-private, --max-qps and --refused do not apply with --follow",
       0,
       "nor private ranges"},
      {{"--follow", "--fast", "--addresses-only", "in.log"},
       "option --follow does not apply with --addresses-only, --address-list or --offline",
       0,
       "nor a list"},
      {{"--fast", "in.log", "--follow"},
       "option --follow after the input log; options come first",
       0,
       "options first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const std::optional<TRunOptions> options = OptionsOrError(c.args, c.error);
    if (options) {
      // This holds for the whole table because each row that runs has --follow in it. A row that
      // runs without it would need a column of its own.
      EXPECT_TRUE(options->follow);
      EXPECT_EQ(options->maxDelayMs, c.maxDelayMs);
    }
  }
  // The table has no column for this flag, so it is checked by itself, next to a plain line that
  // must leave both follow options off.
  EXPECT_TRUE(ParseCommandLine({"--follow", "--fast", "--from-start", "x"}).options.fromStart);
  const TRunOptions plain = ParseCommandLine({"in.log"}).options;
  EXPECT_FALSE(plain.follow);
  EXPECT_FALSE(plain.fromStart);
}

// Every option reaches its field; without options, the defaults are the
// fixed schedule's (30 at once, a minute's drain, names for a week).
TEST(OptionsTest, ValuesReachTheOptionsAndDefaultsAreTheSchedules) {
  // With a single path and no options, each value read from this line is a default. It is used
  // again further down for the flags that concern output on the console.
  const TCommandLine plain = ParseCommandLine({"in.log"});
  EXPECT_EQ(plain.options.lookups, 30);
  EXPECT_EQ(plain.options.drainSeconds, 60);
  EXPECT_EQ(plain.options.cacheDays, 7);
  EXPECT_EQ(plain.options.schedule, TSchedule::Fixed);
  // The flags are joined, so a failure says that at least one of them is on by default but not
  // which one.
  EXPECT_FALSE(plain.options.verify || plain.options.stats || plain.options.forwarded ||
               plain.options.keepAddress || plain.options.lf);
  EXPECT_EQ(plain.options.field, 1);
  // An empty path means no cache. The command line cannot produce it on purpose, because --cache=
  // is refused.
  EXPECT_EQ(plain.options.cachePath, "");

  // Each number differs from its default, so a value that got lost on the way would show: 1024
  // against 30, 0 against 60, 3650 against 7 and 16 against 1. They are also ends of the allowed
  // ranges, and the line mixes both spellings, --lookups 1024 and --drain=0.
  const TCommandLine full = ParseCommandLine({"--lookups", "1024", "--drain=0", "--fast", "--cache",
                                              "c.txt", "--cache-days=3650", "--verify", "--stats",
                                              "--field=16", "--forwarded", "in.log", "out.log"});
  // If the line is refused, the values below mean nothing, so the test stops here and prints the
  // parser's own reason.
  ASSERT_EQ(full.action, TAction::Run) << full.error;
  EXPECT_EQ(full.options.lookups, 1024);
  EXPECT_EQ(full.options.drainSeconds, 0);
  EXPECT_EQ(full.options.schedule, TSchedule::Pool);
  EXPECT_TRUE(full.options.verify && full.options.stats);
  EXPECT_EQ(full.options.cachePath, "c.txt");
  EXPECT_EQ(full.options.cacheDays, 3650);
  EXPECT_EQ(full.options.field, 16);
  EXPECT_TRUE(full.options.forwarded);
  EXPECT_FALSE(plain.options.quiet || plain.options.progressBar);
  // --quiet and --progress exclude each other and could not both stand in the long line above, so
  // these flags get short lines of their own.
  EXPECT_TRUE(ParseCommandLine({"--quiet", "in.log"}).options.quiet);
  EXPECT_TRUE(ParseCommandLine({"--keep-address", "in.log"}).options.keepAddress);
  EXPECT_TRUE(ParseCommandLine({"--lf", "in.log"}).options.lf);
  EXPECT_TRUE(ParseCommandLine({"--progress=bar", "in.log"}).options.progressBar);
  // Naming the lines style gives the same value as leaving the option out; the flag tells the bar
  // from the lines and does not record that a style was asked for.
  EXPECT_FALSE(ParseCommandLine({"--progress=lines", "in.log"}).options.progressBar);
  EXPECT_EQ(full.paths, (Args{"in.log", "out.log"}));
}

// --dns-server takes IPv4 and IPv6 servers with and without a port, in
// the system's writing, and implies --dns, which implies the pool's
// schedule without pauses.
TEST(OptionsTest, DnsServersAreReadIntoOneFormAndImplyDns) {
  // The third server needs no brackets although it ends in 53. Cutting at its last colon leaves
  // 2001:DB8: which is no address, so 53 can only be the last group. With ::1:53 both readings are
  // possible, and the parser refuses to choose.
  const TCommandLine line = ParseCommandLine(
      {"--dns-server", "192.0.2.53,198.51.100.1:5353,2001:DB8::53,[2001:db8:0::54]:1053",
       "in.log"});
  ASSERT_EQ(line.action, TAction::Run) << line.error;
  // The order of the list is kept. A server without a port gets 53, an IPv6 address gets brackets,
  // capitals become small letters, and the written-out zero group in 2001:db8:0::54 is folded into
  // the double colon.
  EXPECT_EQ(line.options.dnsServers, (Args{"192.0.2.53:53", "198.51.100.1:5353",
                                           "[2001:db8::53]:53", "[2001:db8::54]:1053"}));
  EXPECT_EQ(line.options.schedule, TSchedule::Dns);
  // These two values mean that nothing was given. A timeout of 0 can serve as that mark because
  // the least one allowed is 0.1 seconds, or 100 ms; for the retries 0 is a valid request, so the
  // mark has to be -1.
  EXPECT_EQ(line.options.timeoutMs, 0);
  EXPECT_EQ(line.options.retries, -1);

  const TCommandLine timed = ParseCommandLine({"--timeout", "1.25", "--retries", "3", "in.log"});
  // The same line is good or bad depending on the system, because without --dns the limits have to
  // be handed to the system's resolver. Where that works, 1.25 seconds is kept as 1250 ms and the
  // schedule stays Fixed: unlike --dns-server, these options do not bring --dns with them.
  if (SystemResolverTakesLimits()) {
    ASSERT_EQ(timed.action, TAction::Run) << timed.error;
    EXPECT_EQ(timed.options.timeoutMs, 1250);
    EXPECT_EQ(timed.options.retries, 3);
    EXPECT_EQ(timed.options.schedule, TSchedule::Fixed);
  } else {
    // This refusal has to come after the checks of form and range. The large table gives --timeout
    // 0.09 without --dns and expects the range error on any system, while its timeout and retry
    // rows that run carry --dns so that they pass here too.
    EXPECT_EQ(timed.error, "options --timeout and --retries need --dns on this system");
  }
}

// The usage line of the option, found by its name; empty when none is.
std::string UsageLineOf(const std::vector<std::string>& lines, const std::string& option) {
  for (const std::string& line : lines) {
    // The space after the name keeps a short option from matching a longer one: --cache must not
    // find the line of --cache-days. The first line that fits is returned.
    if (line.starts_with("  " + option + " ")) return line;
  }
  // None of the expected texts is empty, so an option missing from the usage fails its comparison
  // instead of passing unseen.
  return "";
}

// Whole lines are compared, spacing included. The bounds and defaults in them are the same numbers
// the other tests hold the parser to, such as 1 to 1024 and 30 for --lookups, so a changed limit
// has to be changed in both places.
TEST(OptionsTest, TheUsageShowsEachOptionWithItsBoundsAndDefault) {
  const std::vector<std::string> lines = OptionUsageLines();
  // UsageLineOf relies on this shape, two spaces and then the option, when it builds the prefix it
  // looks for.
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("  --")) << line;
  EXPECT_EQ(UsageLineOf(lines, "--lookups"),
            "  --lookups N        at most N lookups at once, 1 to 1024 (default 30)");
  EXPECT_EQ(
      UsageLineOf(lines, "--drain"),
      "  --drain SECONDS    wait at most SECONDS after the last start, 0 to 3600 (default 60)");
  EXPECT_EQ(UsageLineOf(lines, "--cache-days"),
            "  --cache-days D     cached names count for D days, 1 to 3650 (default 7)");
  EXPECT_EQ(UsageLineOf(lines, "--forwarded"),
            "  --forwarded        take the first address of a forwarded-for list as the client");
  EXPECT_EQ(UsageLineOf(lines, "--keep-address"),
            "  --keep-address     keep the client field; add the name (or -) as a last field");
  EXPECT_EQ(UsageLineOf(lines, "--lf"),
            "  --lf               end the log's lines with LF alone, not CR LF");
  // The default is given in words, not as a number, which matches the options: without --timeout
  // the stored value is 0, and the system's own setting applies.
  EXPECT_EQ(
      UsageLineOf(lines, "--timeout"),
      "  --timeout SECONDS  a DNS query's first try waits SECONDS, later ones twice the last, none "
      "over 30, 0.1 to 60 (default the system's)");
  // Descriptions normally start after 21 characters, as with --timeout SECONDS, which takes 2 + 17
  // and two spaces. This option is two characters longer, so its text starts after 23: the gap of
  // two spaces is kept and the column gives way.
  EXPECT_EQ(UsageLineOf(lines, "--max-delay"),
            "  --max-delay SECONDS  with --follow, write each line at most SECONDS after its read, "
            "0.05 to 60 (default 1)");
}

// Every option the parser takes is in the usage, and written out in plain
// form; a plain form reads back as the same options.
TEST(OptionsTest, PlainArgumentsReadBackAsTheSameOptions) {
  // Some values are here because they are easy to lose. A drain of 0 and 0 retries are real
  // requests and must not be taken for options left out. 5000 lookups are allowed only with --dns,
  // so writing the number without that option would make the second parse fail.
  const std::vector<std::vector<std::string>> lines = {
      {"in.log"},
      {"--fast", "--lookups", "7", "--drain", "0", "in.log"},
      {"--cache", "c", "--cache-days", "9", "--verify", "--stats", "in.log"},
      {"--field", "3", "--forwarded", "--quiet", "in.log"},
      {"--dns-server", "127.0.0.1:5353,[::1]:53", "--timeout", "0.25", "--retries", "0", "in.log"},
      {"--lookups", "5000", "--dns", "--progress", "bar", "in.log"},
  };
  for (const std::vector<std::string>& args : lines) {
    // The first argument differs from row to row, so it is enough to name the row.
    SCOPED_TRACE(args.front());
    const TCommandLine parsed = ParseCommandLine(args);
    // A refused line ends the whole test, not just this row, since there would be no options worth
    // writing out.
    ASSERT_EQ(parsed.action, TCommandLine::TAction::Run) << parsed.error;
    std::vector<std::string> plain = PlainArguments(parsed.options);
    // PlainArguments gives the options alone. Without a path the second parse would end with the
    // error about a missing input log, and the check below would fail for a reason that has
    // nothing to do with the options.
    plain.push_back("in.log");
    const TCommandLine again = ParseCommandLine(plain);
    ASSERT_EQ(again.action, TCommandLine::TAction::Run) << again.error;
    // The two written forms are compared, so a value or an order that changes on the way shows up
    // as a different list. What such a list has to contain is held by the literal check after the
    // loop.
    EXPECT_EQ(PlainArguments(again.options), PlainArguments(parsed.options));
  }
  // Options and their values are written as separate arguments, and the path x is left out.
  EXPECT_EQ(PlainArguments(ParseCommandLine({"--verify", "--field", "2", "x"}).options),
            (std::vector<std::string>{"--verify", "--field", "2"}));
  // Options at their defaults are not written at all, so the first row above, which has a path and
  // nothing else, goes through the loop with an empty plain form.
  EXPECT_TRUE(PlainArguments(TRunOptions{}).empty());
}

}  // namespace
}  // namespace tvk
