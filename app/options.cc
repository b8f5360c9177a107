#include "app/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace tvk {
namespace {

// "-" names standard input or output, never an option.
constexpr std::string_view StandardStreamName = "-";

struct TOptionSpec {
  std::string_view name;
  std::string_view value;  // the value's placeholder; empty for a flag
  std::string_view usage;
};

constexpr TOptionSpec OptionSpecs[] = {
    {"--lookups", "N", "at most N lookups at once, 1 to 1024 (default 30)"},
    {"--fast", "", "no fixed pauses: a lookup starts as soon as a slot is free"},
    {"--drain", "SECONDS", "wait at most SECONDS after the last start, 0 to 3600 (default 60)"},
    {"--cache", "FILE", "keep lookup results in FILE between runs"},
    {"--cache-days", "D", "cached names count for D days, 1 to 3650 (default 7)"},
    {"--verify", "", "use a name only if its own addresses include the client's"},
    {"--stats", "", "print a summary of the run at its end"},
    {"--version", "", "print the version and end"},
    {"--help", "", "print this text and end (also -h)"},
};

const TOptionSpec* FindSpec(std::string_view name) {
  for (const TOptionSpec& spec : OptionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::optional<int> WholeNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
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
      } else if (looksLikeOption && arg.find('?') != std::string::npos) {
        return Stop(TCommandLine::TAction::Usage);  // "?" asks for the usage wherever it is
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
      return TakeFlag(name);
    }
    if (!value) {
      if (at_ + 1 >= args_.size()) return Fail("option " + name + " needs a value");
      value = args_[++at_];
    }
    if (name == "--lookups") {
      return TakeNumber(name, *value, MinLookups, MaxLookups, result_.options.lookups);
    }
    if (name == "--cache-days") {
      cacheDaysGiven_ = true;
      return TakeNumber(name, *value, 1, MaxCacheDays, result_.options.cacheDays);
    }
    if (name == "--cache") {
      if (value->empty()) return Fail("option --cache needs a file name");
      result_.options.cachePath = *value;
      return true;
    }
    return TakeNumber(name, *value, 0, MaxDrainSeconds, result_.options.drainSeconds);
  }

  bool TakeFlag(const std::string& name) {
    if (name == "--help") return Stop(TCommandLine::TAction::Usage);
    if (name == "--version") return Stop(TCommandLine::TAction::Version);
    if (name == "--verify") result_.options.verify = true;
    if (name == "--stats") result_.options.stats = true;
    if (name == "--fast") result_.options.fast = true;
    return true;
  }

  // Rules between options, once all are read.
  bool CheckTogether() {
    if (cacheDaysGiven_ && result_.options.cachePath.empty()) {
      return Fail("option --cache-days needs --cache");
    }
    return true;
  }

  bool TakeNumber(const std::string& name, const std::string& value, int low, int high, int& into) {
    const std::optional<int> number = WholeNumber(value);
    if (!number) return Fail("option " + name + " needs a whole number, not \"" + value + "\"");
    if (*number < low || *number > high) {
      return Fail("option " + name + " must be from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", not " + value);
    }
    into = *number;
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
    lines.push_back(left + std::string(spec.usage));
  }
  return lines;
}

}  // namespace tvk
