/*
 * Parses command-line options in the manner of Go's flag package. Defining an option stores its
 * value in a shared cell and hands the caller a plain pointer to it, so options are defined before
 * Parse, and the pointers hold only while the FlagSet lives. Parse copies the arguments and takes
 * options from the front one at a time, writing into those cells, until it meets the first
 * argument that is not an option; the rest stays behind for the command. Errors are printed with
 * the usage text before they are returned.
 */
#include "internal/cli/flags.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::cli {

namespace {

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count. Others, such as "yes" or "tRUE", give no value, which the
  // caller can tell from false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The type word of the option list, or the name quoted in back quotes in
// the usage text (which is then printed without the quotes).
std::pair<std::string, std::string> unquoteUsage(std::string_view kind, const std::string& usage) {
  // For example, "write to `file`" gives the type word file and the text "write to file". With no
  // pair of back quotes the kind's own word is used and the text stays as it is.
  size_t first = usage.find('`');
  if (first != std::string::npos) {
    size_t second = usage.find('`', first + 1);
    if (second != std::string::npos) {
      return {usage.substr(first + 1, second - first - 1),
              usage.substr(0, first) + usage.substr(first + 1, second - first - 1) +
                  usage.substr(second + 1)};
    }
  }
  return {std::string(kind), usage};
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text. Defaults replaces a newline with a text that itself begins
    // with one, and searching it again would loop forever.
    pos += to.size();
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name, OnError onError, std::FILE* output)
    : name_(std::move(name)), onError_(onError), output_(output) {}

FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& usage, Kind kind,
                               std::shared_ptr<void> value, std::string defValue) {
  Flag& flag = formal_[name];
  // Define a name only once: a second definition drops the first one's cell, and the pointer
  // already handed out for it dangles.
  flag = Flag{name, usage, kind, std::move(defValue), std::move(value)};
  return flag;
}

std::string* FlagSet::String(const std::string& name, const std::string& value,
                             const std::string& usage) {
  auto p = std::make_shared<std::string>(value);
  // The default is kept as text apart from the cell, so the help still shows it after parsing has
  // changed the value.
  define(name, usage, Kind::kString, p, value);
  return p.get();
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  auto p = std::make_shared<bool>(value);
  define(name, usage, Kind::kBool, p, value ? "true" : "false");
  return p.get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t value, const std::string& usage) {
  auto p = std::make_shared<int64_t>(value);
  define(name, usage, Kind::kInt, p, std::to_string(value));
  return p.get();
}

base::Duration* FlagSet::Duration(const std::string& name, base::Duration value,
                                  const std::string& usage) {
  auto p = std::make_shared<base::Duration>(value);
  define(name, usage, Kind::kDuration, p, base::FormatDuration(value));
  return p.get();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    std::string_view kind;
    bool zero = false;
    // Finds the type word and whether the default is the type's zero value, which is left out of
    // the help. The comparison is on text, so it relies on the forms the defining methods store,
    // such as "0s" for a duration.
    switch (flag.kind) {
      case Kind::kString:
        kind = "string";
        zero = flag.defValue.empty();
        break;
      case Kind::kBool:
        kind = "";
        zero = flag.defValue == "false";
        break;
      case Kind::kInt:
        kind = "int";
        zero = flag.defValue == "0";
        break;
      case Kind::kDuration:
        kind = "duration";
        zero = flag.defValue == "0s";
        break;
    }
    auto [typeName, usage] = unquoteUsage(kind, flag.usage);
    if (!typeName.empty()) b += " " + typeName;
    // A short entry ("  -x") keeps its help on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    b += replaceAll(usage, "\n", "\n    \t");
    if (!zero) {
      // Strings are quoted so that spaces in a default stay visible.
      b += flag.kind == Kind::kString ? fmt::format(" (default {})", base::Quote(flag.defValue))
                                      : fmt::format(" (default {})", flag.defValue);
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  std::string text = Defaults();
  std::fwrite(text.data(), 1, text.size(), output_);
}

void FlagSet::usage() const {
  // A usage function set by the command replaces the whole text, the option list included.
  if (Usage) {
    Usage();
    return;
  }
  if (name_.empty()) {
    std::fputs("Usage:\n", output_);
  } else {
    fmt::print(output_, "Usage of {}:\n", name_);
  }
  PrintDefaults();
}

base::Error FlagSet::failf(std::string message) {
  // The message goes out before the usage text, and the same message becomes the returned error,
  // so a caller that continues should know it was already shown.
  fmt::print(output_, "{}\n", message);
  usage();
  return base::New(std::move(message));
}

base::Result<bool> FlagSet::parseOne() {
  // False ends the parsing without an error, true means one option was taken, and an error stops
  // it.
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A plain word and a lone "-" are not options and stay among the arguments.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=5", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-a=b=c" gives the name a and the value "b=c". Position 0 was
  // already checked above.
  for (size_t i = 1; i < name.size(); i++) {
    if (name[i] == '=') {
      value = name.substr(i + 1);
      hasValue = true;
      name.resize(i);
      break;
    }
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the command has not defined an option of that name itself.
    if (name == "help" || name == "h") {
      usage();
      return base::Fail(ErrHelp);
    }
    return base::Fail(failf("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  // Recorded before the value is checked, so an option with a bad value counts as given too.
  given_.insert(name);
  // A boolean takes a value only after "=": "-v false" sets it to true and leaves "false" as the
  // next argument.
  if (flag.kind == Kind::kBool) {
    bool* target = static_cast<bool*>(flag.value.get());
    if (hasValue) {
      auto b = parseBool(value);
      if (!b) {
        return base::Fail(failf(fmt::format("invalid boolean value {} for -{}: parse error",
                                            base::Quote(value), name)));
      }
      *target = *b;
    } else {
      *target = true;
    }
    return true;
  }
  if (!hasValue && !args_.empty()) {
    // The next argument is the value, even when it begins with "-".
    hasValue = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  // Reached when the option is the last argument without "="; "-name=" passes, with an empty
  // value.
  if (!hasValue) return base::Fail(failf("flag needs an argument: -" + name));
  auto invalid = [&](std::string_view why) {
    return base::Fail(
        failf(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, why)));
  };
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.value.get()) = value;
      break;
    case Kind::kInt: {
      auto n = base::ParseInt(value, 0, 64);
      // A well-formed number that does not fit gets its own message.
      if (!n)
        return invalid(base::Is(n.error(), base::ErrRange) ? "value out of range" : "parse error");
      *static_cast<int64_t*>(flag.value.get()) = *n;
      break;
    }
    case Kind::kDuration: {
      auto d = base::ParseDuration(value);
      if (!d) return invalid("parse error");
      *static_cast<base::Duration*>(flag.value.get()) = *d;
      break;
    }
    // Booleans have returned above.
    case Kind::kBool:
      break;
  }
  return true;
}

base::Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  // Starts over with new arguments, but values already set and the names already given are kept
  // from an earlier call.
  args_ = arguments;
  while (true) {
    auto taken = parseOne();
    if (!taken) {
      if (onError_ == OnError::kContinue) return taken.error();
      // Asks the caller to exit instead of exiting here: 0 when help was requested, 2 for wrong
      // usage.
      return base::MakeError<ExitRequest>(base::Is(taken.error(), ErrHelp) ? 0 : 2);
    }
    if (!*taken) return {};
  }
}

void useUsageText(FlagSet& flags, std::string text) {
  // The function refers to the FlagSet itself, so the set must stay where it is and outlive the
  // call; the text is owned by the function.
  flags.Usage = [&flags, text = std::move(text)] {
    std::fwrite(text.data(), 1, text.size(), flags.Output());
    flags.PrintDefaults();
  };
}

}  // namespace davevizida::cli
