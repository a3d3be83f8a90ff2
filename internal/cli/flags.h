// The commands' option parser. It follows the conventions users already know
// from Go programs, to the byte: "-x" and "--x" alike, "-x=v" or "-x v", a
// switch takes a value only after "=", parsing stops at the first argument
// that is not an option, "--" is consumed, and the option list is printed in
// alphabetical order.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/flags.h is private to the cli package"
#endif

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::cli {

// What Parse returns when "-h", "-help" or "--help" asked for the option list.
inline const base::Error ErrHelp = base::New("flag: help requested");

// A parse result that ends the command run with this exit code, its messages
// already printed (the parsers that end the process on a bad option).
class ExitRequest : public base::ErrorDetail {
 public:
  explicit ExitRequest(int code) : Code(code) {}
  std::string Text() const override { return "exit " + std::to_string(Code); }
  int Code;
};

class FlagSet {
 public:
  enum class OnError {
    kContinue,  // Parse returns the error (ErrHelp for a help request)
    kExit,      // Parse returns an ExitRequest: 0 for help, 2 otherwise
  };

  FlagSet(std::string name, OnError onError, std::FILE* output = stderr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The values live as long as the set.
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t value, const std::string& usage);
  base::Duration* Duration(const std::string& name, base::Duration value, const std::string& usage);

  base::Error Parse(const std::vector<std::string>& arguments);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }
  // Whether the option was given in any Parse so far, whatever its value.
  bool Given(const std::string& name) const { return given_.contains(name); }
  std::FILE* Output() const { return output_; }

  // The option list: one entry per option in alphabetical order.
  std::string Defaults() const;
  void PrintDefaults() const;

  // Printed after a rejected option and for help; by default "Usage of
  // <name>:\n" and the option list.
  std::function<void()> Usage;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defValue;  // as Go prints it
    std::shared_ptr<void> value;
  };

  Flag& define(const std::string& name, const std::string& usage, Kind kind,
               std::shared_ptr<void> value, std::string defValue);
  // One option off the front of args_: whether one was taken, or the error.
  base::Result<bool> parseOne();
  base::Error failf(std::string message);
  void usage() const;

  std::string name_;
  OnError onError_;
  std::FILE* output_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> args_;
  std::set<std::string> given_;
};

// A parse failure as a command's result: a help request, its usage already
// printed, is success.
inline base::Error unlessHelp(const base::Error& err) {
  return base::Is(err, ErrHelp) ? base::Error() : err;
}

// Makes the set's usage the given text followed by the option list.
void useUsageText(FlagSet& flags, std::string text);

}  // namespace davevizida::cli
