#include "app/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace tvk {
namespace {

// "-" names standard input or output, never an option.
constexpr std::string_view StandardStreamName = "-";

enum class TKind { Flag, Number, Text, Help, Version };

// One option. A number's usage line ends with its bounds and default, read
// from the same fields the parser checks and the options start with.
struct TOptionSpec {
  std::string_view name;
  std::string_view value;  // the value's placeholder; empty for a flag
  std::string_view usage;
  TKind kind;
  int TRunOptions::*number = nullptr;
  int low = 0;
  int high = 0;
  bool TRunOptions::*flag = nullptr;
  std::string TRunOptions::*text = nullptr;
};

constexpr TOptionSpec OptionSpecs[] = {
    {"--lookups", "N", "at most N lookups at once", TKind::Number, &TRunOptions::lookups, 1, 1024},
    {"--fast", "", "no fixed pauses: a lookup starts as soon as a slot is free", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::fast},
    {"--drain", "SECONDS", "wait at most SECONDS after the last start", TKind::Number,
     &TRunOptions::drainSeconds, 0, 3600},
    {"--cache", "FILE", "keep lookup results in FILE between runs", TKind::Text, nullptr, 0, 0,
     nullptr, &TRunOptions::cachePath},
    {"--cache-days", "D", "cached names count for D days", TKind::Number, &TRunOptions::cacheDays,
     1, 3650},
    {"--verify", "", "use a name only if its own addresses include the client's", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::verify},
    {"--stats", "", "print a summary of the run at its end", TKind::Flag, nullptr, 0, 0,
     &TRunOptions::stats},
    {"--field", "N", "the client is the N-th field of a line", TKind::Number, &TRunOptions::field,
     MinField, MaxField},
    {"--forwarded", "", "the client field begins a forwarded-for list; its first address", TKind::Flag,
     nullptr, 0, 0, &TRunOptions::forwarded},
    {"--version", "", "print the version and end", TKind::Version},
    {"--help", "", "print this text and end (also -h)", TKind::Help},
};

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
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string UsageText(const TOptionSpec& spec) {
  std::string text(spec.usage);
  if (spec.kind == TKind::Number) {
    text += ", " + std::to_string(spec.low) + " to " + std::to_string(spec.high) + " (default " +
            std::to_string(TRunOptions{}.*spec.number) + ")";
  }
  return text;
}

// Each Take... returns false when parsing ends there: with an error, the
// usage or the version, already recorded in the result.
class TParser {
 public:
  explicit TParser(const std::vector<std::string>& args) : args_(args) {}

  TCommandLine Parse() {
    if (TakeAll() && CheckTogether()) {
      if (result_.paths.empty()) {
        if (args_.empty()) return Stopped(TCommandLine::TAction::Usage);
        Fail("no input log given");
        return result_;
      }
      result_.action = TCommandLine::TAction::Run;
    }
    return result_;
  }

 private:
  bool TakeAll() {
    bool optionsEnded = false;
    for (; at_ < args_.size(); ++at_) {
      const std::string& arg = args_[at_];
      const bool looksLikeOption = !optionsEnded && arg.starts_with("--");
      if (!result_.paths.empty()) {
        // Anything that reads as an option is one, never a file name: a
        // "-h" after the input must not become the output's name.
        if (!optionsEnded && arg.starts_with("-") && arg != StandardStreamName) {
          return Fail("option " + arg + " after the input log; options come first");
        }
        if (result_.paths.size() < 2) result_.paths.push_back(arg);  // later ones are ignored
      } else if (arg == "--" && !optionsEnded) {
        optionsEnded = true;
      } else if (looksLikeOption && arg.substr(0, arg.find('=')).find('?') != std::string::npos) {
        // "?" in an option asks for the usage; in an option's value it is
        // only a byte of a name (--cache=name?).
        return Stop(TCommandLine::TAction::Usage);
      } else if (looksLikeOption) {
        if (!TakeOption(arg)) return false;
      } else if (!optionsEnded && arg == "-h") {
        return Stop(TCommandLine::TAction::Usage);
      } else {
        result_.paths.push_back(arg);
      }
    }
    return true;
  }

  bool TakeOption(const std::string& arg) {
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const TOptionSpec* spec = FindSpec(name);
    if (spec == nullptr) return Fail("unknown option " + name);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);
    if (spec->value.empty()) {
      if (value) return Fail("option " + name + " takes no value");
    } else if (!value) {
      if (at_ + 1 >= args_.size()) return Fail("option " + name + " needs a value");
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
      case TKind::Text:
        if (value.empty()) return Fail("option " + std::string(spec.name) + " needs a file name");
        result_.options.*spec.text = value;
        return true;
      case TKind::Number:
        if (spec.number == &TRunOptions::cacheDays) cacheDaysGiven_ = true;
        return TakeNumber(spec, value);
    }
    return Fail("unknown option " + std::string(spec.name));
  }

  // Rules between options, once all are read.
  bool CheckTogether() {
    if (cacheDaysGiven_ && result_.options.cachePath.empty()) {
      return Fail("option --cache-days needs --cache");
    }
    return true;
  }

  bool TakeNumber(const TOptionSpec& spec, const std::string& value) {
    const std::string name(spec.name);
    const std::optional<int> number = WholeNumber(value);
    if (!number) return Fail("option " + name + " needs a whole number, not \"" + value + "\"");
    if (*number < spec.low || *number > spec.high) {
      return Fail("option " + name + " must be from " + std::to_string(spec.low) + " to " +
                  std::to_string(spec.high) + ", not " + value);
    }
    result_.options.*spec.number = *number;
    return true;
  }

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
  std::size_t at_ = 0;
  bool cacheDaysGiven_ = false;
  TCommandLine result_;
};

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  return TParser(args).Parse();
}

std::vector<std::string> OptionUsageLines() {
  std::vector<std::string> lines;
  for (const TOptionSpec& spec : OptionSpecs) {
    std::string left = "  " + std::string(spec.name);
    if (!spec.value.empty()) left.append(" ").append(spec.value);
    left.resize(std::max<std::size_t>(left.size() + 2, 20), ' ');
    lines.push_back(left + UsageText(spec));
  }
  return lines;
}

}  // namespace tvk
