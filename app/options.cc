/*
 * Turns the argument list into a TCommandLine, and options back into usage lines or arguments,
 * with one table, OptionSpecs, behind all three. TParser walks the arguments from left to right
 * and stores each value through the member pointer in the option's row. Once the walk has reached
 * its end, CheckTogether judges the combinations, since an option may depend on one that comes
 * later. The first error, or a request for the usage or the version, ends the parse at once, with
 * the action and any error text left in result_. PlainArguments goes over the same table the other
 * way and leaves out what is at its default.
 */
#include "app/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/follow_input.h"
#include "log/compression.h"
#include "resolve/resolver.h"
#include "resolve/resolver_config.h"

namespace tvk {
namespace {

// "-" names standard input or output, never an option.
constexpr std::string_view StandardStreamName = "-";

// The kind decides which other fields of a row count: Flag uses flag, Schedule uses schedule, Text
// uses text, Number and Seconds use number with its bounds. Servers and Progress have their
// targets fixed in the parser. A new kind needs a case in both Take and PlainValue.
enum class TKind { Flag, Schedule, Number, Seconds, Text, Servers, Progress, Help, Version };

// The lookups the other schedules take at once; --dns takes MaxDnsLookups.
constexpr int MaxThreadLookups = 1024;
constexpr int DefaultDnsPort = 53;
// The highest --max-qps: a million starts a second is past what any
// schedule reaches, so a larger bound would only be a typing error.
constexpr int MaxQps = 1'000'000;
// Where the usage text's explanations begin.
constexpr std::size_t UsageColumn = 21;

// One option. A number's usage line ends with its bounds and default, read
// from the same fields the parser checks and the options start with.
struct TOptionSpec {
  // Written with its leading dashes, as FindSpec compares it with the whole text before any "=".
  std::string_view name;
  std::string_view value;  // the value's placeholder; empty for a flag
  std::string_view usage;
  TKind kind;
  // For a Seconds option the member, low and high are in milliseconds: the bounds 50 and 60'000
  // read as 0.05 to 60 in the usage.
  int TRunOptions::*number = nullptr;
  int low = 0;
  int high = 0;
  bool TRunOptions::*flag = nullptr;
  std::string TRunOptions::*text = nullptr;
  // A number's bound with --dns, when it differs.
  int dnsHigh = 0;
  // The default as the usage says it, when it is no number of the options.
  std::string_view defaultText = {};
  // The schedule a Schedule option asks for.
  TSchedule schedule = TSchedule::Fixed;
};

// Rows are filled by position, so a field that is not used still needs its nullptr, 0 or {} when a
// later one is set. The order of the rows is the order of the usage lines and of what
// PlainArguments returns.
constexpr TOptionSpec OptionSpecs[] = {
    {"--lookups", "N", "at most N lookups at once", TKind::Number, &TRunOptions::lookups, 1,
     MaxThreadLookups, nullptr, nullptr, MaxDnsLookups},
    {"--fast",
     "",
     "no fixed pauses: a lookup starts as soon as a slot is free",
     TKind::Schedule,
     nullptr,
     0,
     0,
     nullptr,
     nullptr,
     0,
     {},
     TSchedule::Pool},
    {"--drain", "SECONDS", "wait at most SECONDS after the last start", TKind::Number,
     &TRunOptions::drainSeconds, 0, 3600},
    {"--max-qps", "N", "at most N queries started a second (--fast or --dns)", TKind::Number,
     &TRunOptions::maxQps, 1, MaxQps, nullptr, nullptr, 0, "no bound"},
    {"--cache", "FILE", "keep lookup results in FILE between runs", TKind::Text, nullptr, 0, 0,
     nullptr, &TRunOptions::cachePath},
    {"--cache-days", "D", "cached names count for D days", TKind::Number, &TRunOptions::cacheDays,
     1, 3650},
    {"--verify", "", "use a name only if its own addresses include the client's", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::verify},
    {"--refused", "FILE", "with --verify: write each refused ADDRESS NAME to FILE", TKind::Text,
     nullptr, 0, 0, nullptr, &TRunOptions::refusedPath},
    {"--stats", "", "print a summary of the run at its end", TKind::Flag, nullptr, 0, 0,
     &TRunOptions::stats},
    {"--field", "N", "the client is the N-th field of a line", TKind::Number, &TRunOptions::field,
     MinField, MaxField},
    {"--forwarded", "", "take the first address of a forwarded-for list as the client", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::forwarded},
    {"--skip-private", "", "never look up private, loopback or link-local addresses", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::skipPrivate},
    {"--keep-address", "", "keep the client field; add the name (or -) as a last field",
     TKind::Flag, nullptr, 0, 0, &TRunOptions::keepAddress},
    {"--lf", "", "end the log's lines with LF alone, not CR LF", TKind::Flag, nullptr, 0, 0,
     &TRunOptions::lf},
    {"--dns",
     "",
     "ask DNS directly, --lookups up to 10000 (implies --fast)",
     TKind::Schedule,
     nullptr,
     0,
     0,
     nullptr,
     nullptr,
     0,
     {},
     TSchedule::Dns},
    {"--dns-server", "LIST", "ask the servers ADDR[:PORT],... of LIST (implies --dns)",
     TKind::Servers},
    {"--timeout", "SECONDS",
     "a DNS query's first try waits SECONDS, later ones twice the last, none over 30",
     TKind::Seconds, &TRunOptions::timeoutMs, 100, 60'000, nullptr, nullptr, 0, "the system's"},
    {"--retries", "N", "tries of a DNS query after its first", TKind::Number, &TRunOptions::retries,
     0, 10, nullptr, nullptr, 0, "the system's"},
    {"--quiet", "", "show no progress (failures and warnings still)", TKind::Flag, nullptr, 0, 0,
     &TRunOptions::quiet},
    {"--progress", "STYLE", "lines, or bar: one line redrawn on a terminal (default lines)",
     TKind::Progress},
    {"--addresses-only", "", "write the log's distinct client addresses, one a line; no lookups",
     TKind::Flag, nullptr, 0, 0, &TRunOptions::addressesOnly},
    {"--address-list", "", "the input is addresses, one a line: resolve them into --cache",
     TKind::Flag, nullptr, 0, 0, &TRunOptions::addressList},
    {"--offline", "", "no DNS query: names only from --cache, whatever their age", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::offline},
    {"--follow", "", "resolve a live log as it grows, line by line (needs --fast or --dns)",
     TKind::Flag, nullptr, 0, 0, &TRunOptions::follow},
    {"--from-start", "", "with --follow, read a file from its start rather than its end",
     TKind::Flag, nullptr, 0, 0, &TRunOptions::fromStart},
    {"--max-delay", "SECONDS", "with --follow, write each line at most SECONDS after its read",
     TKind::Seconds, &TRunOptions::maxDelayMs, 50, 60'000},
    {"--version", "", "print the version and end", TKind::Version},
    {"--help", "", "print this text and end (also -h)", TKind::Help},
};

// Names must match in full; a shortened option is unknown. The pointer leads into the constant
// table, so it stays valid.
const TOptionSpec* FindSpec(std::string_view name) {
  for (const TOptionSpec& spec : OptionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Digits only: a sign is not a digit, so "-0" is no number of seconds.
std::optional<int> WholeNumber(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  int value = 0;
  // from_chars stops at the first character that is no digit without calling it an error, so "12x"
  // is caught only by comparing end with the end of the text. A number too large for an int comes
  // back as an error and is refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Seconds with up to three decimals ("0.5", "2", "1.25") in milliseconds.
constexpr std::size_t MaxSecondsDecimals = 3;
std::optional<int> Milliseconds(std::string_view text) {
  // Without a point, find gives npos and the whole text counts as seconds. "2." is refused for its
  // empty fraction, and ".5" because WholeNumber takes no empty text.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (point != std::string_view::npos &&
      (fraction.empty() || fraction.size() > MaxSecondsDecimals)) {
    return std::nullopt;
  }
  const std::optional<int> seconds = WholeNumber(whole);
  // The cap keeps the product below within an int: 1'000'000 seconds are 1'000'000'000
  // milliseconds. The options' own bounds are much lower and are checked by the caller.
  if (!seconds || *seconds > 1'000'000) return std::nullopt;
  int milliseconds = *seconds * 1000;
  // The first decimal is worth 100 ms, the next 10, the third 1. "1.25" gives 1000 + 2 * 100 + 5 *
  // 10 = 1250, and "0.5" gives 500 with no padding needed.
  int scale = 100;
  for (const char digit : fraction) {
    if (digit < '0' || digit > '9') return std::nullopt;
    milliseconds += (digit - '0') * scale;
    scale /= 10;
  }
  return milliseconds;
}

// The reverse of Milliseconds for values from 0 up, in the shortest form that reads back to the
// same number.
std::string SecondsText(int milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (int rest = milliseconds % 1000; rest != 0) {
    // Adding 1000 and dropping the first digit keeps the leading zeros: 50 becomes "1050", then
    // "050", then "05", which gives "0.05". The loop that strips zeros stops in time, because rest
    // is not 0 and so has another digit.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    text.append(".").append(fraction);
  }
  return text;
}

// "ADDRESS", "ADDRESS:PORT" for IPv4, "ADDRESS" or "[ADDRESS]:PORT" for
// IPv6, as "ADDRESS:PORT" or "[ADDRESS]:PORT" in the system's writing of
// the address; nothing for anything else.
std::optional<std::string> ServerText(std::string_view text) {
  std::string_view address = text;
  std::string_view port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    // After the bracket comes either nothing or a colon with at least one character, so "[::1]:"
    // and "[::1]53" are refused.
    if (!after.empty() && (!after.starts_with(':') || after.size() == 1)) return std::nullopt;
    port = after.empty() ? "" : after.substr(1);
    bracketed = true;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon can only part an address from its port. With two or more the text is taken
    // whole, as an IPv6 address without a port.
    address = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
    if (port.empty()) return std::nullopt;
  }
  // Brackets are for IPv6, so text inside them is given to ParseIpv6 alone.
  const std::optional<TIpAddress> parsed = bracketed ? ParseIpv6(address) : ConvertAddress(address);
  if (!parsed) return std::nullopt;
  int number = DefaultDnsPort;
  if (!port.empty()) {
    const std::optional<int> given = WholeNumber(port);
    if (!given || *given < 1 || *given > 65535) return std::nullopt;
    number = *given;
  }
  const std::string written = AddressText(*parsed);
  const bool v6 = parsed->family == TIpAddress::TFamily::V6;
  // The port is written even when it was not given, and IPv6 gets its brackets back. The result
  // can thus be read again by this function, and PortOrAddressAsked, which passes over bracketed
  // text, finds nothing unclear in it.
  return (v6 ? "[" + written + "]" : written) + ":" + std::to_string(number);
}

// For an IPv6 address written without brackets whose last group could be a
// port ("::1:53": port 53 of ::1, or the address ::1:53?), the two ways to
// write what was meant; nothing for any other text.
std::optional<std::string> PortOrAddressAsked(std::string_view text) {
  if (text.starts_with('[') || std::count(text.begin(), text.end(), ':') < 2) return std::nullopt;
  const std::size_t last = text.rfind(':');
  const std::string_view head = text.substr(0, last);
  const std::optional<int> port = WholeNumber(text.substr(last + 1));
  // The text is unclear only if both readings hold. "2001:db8::53" is not: cut at its last colon,
  // it leaves "2001:db8:", which is no address. A last group with a letter in it, as in "::1:ab",
  // is no port either.
  if (!port || *port < 1 || *port > 65535 || !ParseIpv6(head) || !ParseIpv6(text)) {
    return std::nullopt;
  }
  const std::string given(text);
  return "cannot tell whether \"" + given + "\" is port " + std::to_string(*port) + " of " +
         std::string(head) + " or the address " + given + ": write [" + std::string(head) +
         "]:" + std::to_string(*port) + " or [" + given + "]";
}

// Flags and the like keep their text as it is. The default is read from a fresh TRunOptions, so it
// follows a change there. dnsHigh is not shown here: the text of --dns states that bound by hand
// and has to be changed along with it.
std::string UsageText(const TOptionSpec& spec) {
  std::string text(spec.usage);
  const auto shown = [&](int value) {
    return spec.kind == TKind::Seconds ? SecondsText(value) : std::to_string(value);
  };
  if (spec.kind == TKind::Number || spec.kind == TKind::Seconds) {
    text += ", " + shown(spec.low) + " to " + shown(spec.high) + " (default ";
    text += spec.defaultText.empty() ? shown(TRunOptions{}.*spec.number)
                                     : std::string(spec.defaultText);
    text += ")";
  }
  return text;
}

// "-v" and the like: a dash and more, but not "-" (standard input) and not
// a name with "?" in it, which asks for the usage as "-?" does.
bool IsUnknownShortOption(std::string_view arg) {
  return arg.starts_with('-') && arg != StandardStreamName &&
         arg.find('?') == std::string_view::npos;
}

// Each Take... returns false when parsing ends there: with an error, the
// usage or the version, already recorded in the result.
class TParser {
 public:
  // Keeps a reference, so the arguments must outlive the parser. One parser serves one Parse, as
  // at_ and result_ carry on from where they stand.
  explicit TParser(const std::vector<std::string>& args) : args_(args) {}

  TCommandLine Parse() {
    // CheckTogether runs only after a walk that reached the end. After an error or a request for
    // help, result_ already holds the answer, and a second check could overwrite it.
    if (TakeAll() && CheckTogether()) {
      if (result_.paths.empty()) {
        // No arguments at all ask for the usage. Options without an input, or a lone "--", are an
        // error.
        if (args_.empty()) return Stopped(TCommandLine::TAction::Usage);
        Fail("no input log given");
        return result_;
      }
      result_.action = TCommandLine::TAction::Run;
    }
    return result_;
  }

 private:
  // The index is a member because TakeOption moves it past a value given as an argument of its
  // own.
  bool TakeAll() {
    bool optionsEnded = false;
    for (; at_ < args_.size(); ++at_) {
      const std::string& arg = args_[at_];
      const bool looksLikeOption = !optionsEnded && arg.starts_with("--");
      // Once the input is known, this branch takes each later argument, so options are no longer
      // read. A "--" that comes only now is refused like an option; after an earlier "--", an
      // output name may begin with a dash.
      if (!result_.paths.empty()) {
        // Anything that reads as an option is one, never a file name: a
        // "-h" after the input must not become the output's name.
        if (!optionsEnded && arg.starts_with("-") && arg != StandardStreamName) {
          return Fail("option " + arg + " after the input log; options come first");
        }
        if (result_.paths.size() < 2) result_.paths.push_back(arg);  // later ones are ignored
      } else if (arg == "--" && !optionsEnded) {
        // From here on names such as "-x" or "--lf" are taken as paths.
        optionsEnded = true;
      } else if (looksLikeOption && arg.substr(0, arg.find('=')).find('?') != std::string::npos) {
        // "?" in an option asks for the usage; in an option's value it is
        // only a byte of a name (--cache=name?).
        return Stop(TCommandLine::TAction::Usage);
      } else if (looksLikeOption) {
        if (!TakeOption(arg)) return false;
      } else if (!optionsEnded && arg == "-h") {
        return Stop(TCommandLine::TAction::Usage);
      } else if (!optionsEnded && IsUnknownShortOption(arg)) {
        return Fail("unknown option " + arg + " (a file of that name: ./" + arg + " or -- " + arg +
                    ")");
      } else {
        result_.paths.push_back(arg);
      }
    }
    return true;
  }

  // Reads both "--cache=FILE" and "--cache FILE". Only the first "=" parts name and value, so the
  // value may contain more of them.
  bool TakeOption(const std::string& arg) {
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const TOptionSpec* spec = FindSpec(name);
    if (spec == nullptr) return Fail("unknown option " + name);
    // An absent value and an empty one differ: "--lf=" is refused for having a value, and
    // "--cache=" does not go on to take the next argument.
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);
    if (spec->value.empty()) {
      if (value) return Fail("option " + name + " takes no value");
    } else if (!value) {
      if (at_ + 1 >= args_.size()) return Fail("option " + name + " needs a value");
      // The next argument is the value whatever it looks like: "--cache --fast" names a file
      // "--fast". Moving at_ keeps TakeAll from reading it a second time.
      value = args_[++at_];
    }
    return Take(*spec, value.value_or(""));
  }

  bool Take(const TOptionSpec& spec, const std::string& value) {
    switch (spec.kind) {
      case TKind::Help:
        return Stop(TCommandLine::TAction::Usage);
      case TKind::Version:
        return Stop(TCommandLine::TAction::Version);
      case TKind::Flag:
        result_.options.*spec.flag = true;
        return true;
      case TKind::Schedule:
        // The larger value wins whatever the order of the options, so the order within TSchedule
        // matters: with Dns above Pool, "--dns --fast" still asks for Dns.
        result_.options.schedule = std::max(result_.options.schedule, spec.schedule);
        return true;
      case TKind::Text:
        // An empty path stands for an option not given in the checks between options, so it must
        // not be stored as a value.
        if (value.empty()) return Fail("option " + std::string(spec.name) + " needs a file name");
        result_.options.*spec.text = value;
        return true;
      case TKind::Number:
        // The stored number cannot show whether an option was given with its default value or not
        // given at all. These marks can, and CheckTogether and its helpers rely on them.
        if (spec.number == &TRunOptions::cacheDays) cacheDaysGiven_ = true;
        if (spec.number == &TRunOptions::field) fieldGiven_ = true;
        if (spec.number == &TRunOptions::drainSeconds) drainGiven_ = true;
        return TakeNumber(spec, value);
      case TKind::Seconds:
        if (spec.number == &TRunOptions::maxDelayMs) maxDelayGiven_ = true;
        return TakeSeconds(spec, value);
      case TKind::Servers:
        return TakeServers(spec, value);
      case TKind::Progress:
        return TakeProgress(spec, value);
    }
    return Fail("unknown option " + std::string(spec.name));
  }

  // Rules between options, once all are read.
  bool CheckTogether() {
    TRunOptions& options = result_.options;
    if (cacheDaysGiven_ && options.cachePath.empty()) {
      return Fail("option --cache-days needs --cache");
    }
    if (options.quiet && progressGiven_)
      return Fail("options --quiet and --progress exclude each other");
    // Runs before --dns-server has raised the schedule, which is why CheckSteps looks at
    // dnsServers as well.
    if (!CheckSteps()) return false;
    // The schedule is final from here on. The checks below, CheckFollow's included, read it and
    // must stay after this line.
    if (!options.dnsServers.empty()) options.schedule = TSchedule::Dns;
    const bool dns = options.schedule == TSchedule::Dns;
    // TakeNumber lets through the larger bound, because --dns may come after --lookups. "--lookups
    // 5000 --dns" passes, while "--lookups 5000 --fast" is refused here.
    if (!dns && options.lookups > MaxThreadLookups) {
      return Fail(OutOfRange(*FindSpec("--lookups"), std::to_string(options.lookups)));
    }
    // The fixed schedule's pauses are its pace: a second bound on it would
    // seem to do something it cannot.
    if (options.maxQps != 0 && options.schedule == TSchedule::Fixed) {
      return Fail(
          "option --max-qps needs --fast or --dns (the default schedule keeps its own pace)");
    }
    if (!options.refusedPath.empty() && !options.verify) {
      return Fail("option --refused needs --verify");
    }
    // A timeout of 0 means not given, as the lowest accepted is 100 ms. For the retries 0 is a
    // real choice, so a negative number means not given.
    const bool limited = options.timeoutMs != 0 || options.retries >= 0;
    if (!dns && limited && !SystemResolverTakesLimits()) {
      return Fail(std::string("options --timeout and --retries need --dns on this system"));
    }
    return CheckFollow();
  }

  // Without --follow, the options that only shape it are refused; with it, the options of a
  // whole-log run are. It needs the final schedule, so CheckTogether calls it last.
  bool CheckFollow() {
    const TRunOptions& options = result_.options;
    if (!options.follow) {
      if (options.fromStart) return Fail("option --from-start needs --follow");
      if (maxDelayGiven_) return Fail("option --max-delay needs --follow");
      return true;
    }
    if (!TFollowInput::Supported()) return Fail("option --follow is not available on Windows");
    if (options.schedule == TSchedule::Fixed) {
      return Fail(
          "option --follow needs --fast or --dns: the fixed schedule's pauses do not fit a live "
          "log");
    }
    if (drainGiven_) return Fail("option --drain does not apply with --follow (--max-delay does)");
    if (progressGiven_) return Fail("option --progress does not apply with --follow");
    // Not built for a live log yet: refused rather than quietly ignored.
    if (options.skipPrivate || options.maxQps != 0 || !options.refusedPath.empty()) {
      return Fail("options --skip-private, --max-qps and --refused do not apply with --follow");
    }
    if (options.addressesOnly || options.addressList || options.offline) {
      return Fail(
          "option --follow does not apply with --addresses-only, --address-list or --offline");
    }
    // The format is judged by the output's name alone. With no second path the output is standard
    // output, and there is nothing to check.
    if (result_.paths.size() >= 2 && OutputFormatOf(result_.paths[1]) != TOutputFormat::Text) {
      return Fail(
          "option --follow appends plain text: an output log named *.gz, *.xz, *.bz2 or *.zst is "
          "not for it");
    }
    return true;
  }

  // The steps of a fleet's run: each is a run of its own, and the ones that
  // only read or only fill the cache need one.
  bool CheckSteps() {
    const TRunOptions& options = result_.options;
    // Each bool adds 0 or 1, so the sum is the number of steps asked for.
    const int steps = options.addressesOnly + options.addressList + options.offline;
    if (steps > 1) {
      return Fail("options --addresses-only, --address-list and --offline exclude each other");
    }
    if (options.addressList && options.cachePath.empty()) {
      return Fail("option --address-list needs --cache");
    }
    if (options.offline && options.cachePath.empty()) return Fail("option --offline needs --cache");
    // A list has one address a line: options that find the client in a
    // line tell of a log given where a list was meant.
    if (options.addressList && (fieldGiven_ || options.forwarded)) {
      return Fail("options --field and --forwarded are for logs, not --address-list");
    }
    // They shape the lines of a log; a list's lines are the list's own.
    if ((options.addressesOnly || options.addressList) && (options.keepAddress || options.lf)) {
      return Fail(
          "options --keep-address and --lf are for logs, not --addresses-only or "
          "--address-list");
    }
    if (options.offline && (options.schedule == TSchedule::Dns || !options.dnsServers.empty())) {
      return Fail("options --dns and --dns-server ask DNS, which --offline never does");
    }
    return true;
  }

  bool TakeNumber(const TOptionSpec& spec, const std::string& value) {
    const std::string name(spec.name);
    const std::optional<int> number = WholeNumber(value);
    if (!number) return Fail("option " + name + " needs a whole number, not \"" + value + "\"");
    // A dnsHigh of 0 leaves high as the bound. For --lookups the larger one holds for now, until
    // CheckTogether knows the schedule.
    if (*number < spec.low || *number > std::max(spec.high, spec.dnsHigh)) {
      return Fail(OutOfRange(spec, value));
    }
    result_.options.*spec.number = *number;
    return true;
  }

  // "option --lookups must be from 1 to 1024 (10000 with --dns), not 0"
  static std::string OutOfRange(const TOptionSpec& spec, const std::string& value) {
    std::string text = "option " + std::string(spec.name) + " must be from " +
                       std::to_string(spec.low) + " to " + std::to_string(spec.high);
    if (spec.dnsHigh != 0) text += " (" + std::to_string(spec.dnsHigh) + " with --dns)";
    return text + ", not " + value;
  }

  bool TakeSeconds(const TOptionSpec& spec, const std::string& value) {
    const std::string name(spec.name);
    const std::optional<int> milliseconds = Milliseconds(value);
    if (!milliseconds) {
      std::string error =
          "option " + name + " needs a number of seconds such as 0.5, not \"" + value + "\"";
      // Explains the refusal when too many decimals were given: "1.2345" has 6 - 1 - 1 = 4 of
      // them, over the 3 allowed.
      if (const std::size_t point = value.find('.');
          point != std::string::npos && value.size() - point - 1 > MaxSecondsDecimals) {
        error += ": at most " + std::to_string(MaxSecondsDecimals) + " decimals (milliseconds)";
      }
      return Fail(error);
    }
    // Compared in milliseconds, bounds included: "0.05" for --max-delay is 50 and passes, "0.049"
    // is 49 and does not.
    if (*milliseconds < spec.low || *milliseconds > spec.high) {
      return Fail("option " + name + " must be from " + SecondsText(spec.low) + " to " +
                  SecondsText(spec.high) + ", not " + value);
    }
    result_.options.*spec.number = *milliseconds;
    return true;
  }

  bool TakeServers(const TOptionSpec& spec, const std::string& value) {
    std::vector<std::string> servers;
    for (std::size_t at = 0;;) {
      const std::size_t comma = value.find(',', at);
      // For the last entry comma is npos, and substr cuts the oversized length down to what is
      // left.
      const std::string_view one = std::string_view(value).substr(at, comma - at);
      // Has to come before ServerText, which would take "::1:53" as an address and add port 53
      // without a word about the other reading.
      if (const std::optional<std::string> asked = PortOrAddressAsked(one)) {
        return Fail("option " + std::string(spec.name) + " " + *asked);
      }
      const std::optional<std::string> server = ServerText(one);
      if (!server) {
        return Fail("option " + std::string(spec.name) +
                    " needs addresses such as 192.0.2.53 or [2001:db8::53]:5353, not \"" +
                    std::string(one) + "\"");
      }
      servers.push_back(*server);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    // Stored once the whole list has been read without an error. A second --dns-server replaces
    // the first list rather than adding to it.
    result_.options.dnsServers = std::move(servers);
    return true;
  }

  bool TakeProgress(const TOptionSpec& spec, const std::string& value) {
    if (value != "lines" && value != "bar") {
      return Fail("option " + std::string(spec.name) + " needs lines or bar, not \"" + value +
                  "\"");
    }
    result_.options.progressBar = value == "bar";
    // "--progress lines" leaves progressBar as it is by default, so only this mark lets --quiet
    // and --follow refuse it.
    progressGiven_ = true;
    return true;
  }

  // Returns false so that a check can record its error and end the parse in one return statement.
  bool Fail(const std::string& error) {
    result_.error = error;
    return Stop(TCommandLine::TAction::Error);
  }

  bool Stop(TCommandLine::TAction action) {
    result_.action = action;
    return false;
  }

  TCommandLine Stopped(TCommandLine::TAction action) {
    Stop(action);
    return result_;
  }

  const std::vector<std::string>& args_;
  // The argument being read, moved on by TakeAll and, for a separate value, by TakeOption.
  std::size_t at_ = 0;
  bool cacheDaysGiven_ = false;
  bool progressGiven_ = false;
  bool fieldGiven_ = false;
  bool drainGiven_ = false;
  bool maxDelayGiven_ = false;
  TCommandLine result_;
};

}  // namespace

// Reports a bad command line through the action and error of the result, not by throwing a parse
// error of its own.
TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  return TParser(args).Parse();
}

std::vector<std::string> OptionUsageLines() {
  std::vector<std::string> lines;
  for (const TOptionSpec& spec : OptionSpecs) {
    std::string left = "  " + std::string(spec.name);
    if (!spec.value.empty()) left.append(" ").append(spec.value);
    // At least two spaces part the option from its text. "  --lf" is padded from 6 characters to
    // 21, while "  --max-delay SECONDS" already has 21, so its text starts at 23.
    left.resize(std::max<std::size_t>(left.size() + 2, UsageColumn), ' ');
    lines.push_back(left + UsageText(spec));
  }
  return lines;
}

namespace {

// The option's value as the parser reads it back; nothing at its default.
std::optional<std::string> PlainValue(const TOptionSpec& spec, const TRunOptions& options) {
  // Nothing returned leaves the option out; an empty string means it is present without a value.
  // The two must not be mixed up, or flags would be lost.
  static const TRunOptions defaults;
  switch (spec.kind) {
    case TKind::Flag:
      if (options.*spec.flag == defaults.*spec.flag) return std::nullopt;
      return "";
    case TKind::Schedule:
      // At most one of the --fast and --dns rows matches, and for the fixed schedule neither does.
      if (options.schedule != spec.schedule) return std::nullopt;
      return "";
    case TKind::Number:
      if (options.*spec.number == defaults.*spec.number) return std::nullopt;
      return std::to_string(options.*spec.number);
    case TKind::Seconds:
      if (options.*spec.number == defaults.*spec.number) return std::nullopt;
      return SecondsText(options.*spec.number);
    case TKind::Text:
      if (options.*spec.text == defaults.*spec.text) return std::nullopt;
      return options.*spec.text;
    case TKind::Servers: {
      if (options.dnsServers.empty()) return std::nullopt;
      std::string list;
      for (const std::string& server : options.dnsServers)
        list += (list.empty() ? "" : ",") + server;
      return list;
    }
    case TKind::Progress:
      // Lines are the default style, so only the bar needs to be written.
      if (!options.progressBar) return std::nullopt;
      return "bar";
    case TKind::Help:
    case TKind::Version:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Gives the options alone, without the input and output paths. Values are not checked against
// their bounds here, so options that the parser would refuse yield arguments it refuses.
std::vector<std::string> PlainArguments(const TRunOptions& options) {
  std::vector<std::string> args;
  for (const TOptionSpec& spec : OptionSpecs) {
    const std::optional<std::string> value = PlainValue(spec, options);
    if (!value) continue;
    args.emplace_back(spec.name);
    // Name and value go out as two arguments, which TakeOption accepts even when the value
    // contains "=" or begins with a dash.
    if (!spec.value.empty()) args.push_back(*value);
  }
  return args;
}

}  // namespace tvk
