// What the commands share: exit codes, output helpers and the advice that
// turns refusals into next steps.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/dispatch.h is private to the cli package"
#endif

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::agent {
struct Deps;
}

namespace davevizida::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPending = 3;

inline const base::Error ErrTermsRequired = base::New(
    "accept Nimbo's Terms of Service and Privacy Policy first: run `davevizida terms`, or in "
    "the Nimbo Zovaz app choose Settings > Review terms");

// The uninstall's refusal while uploads wait: it holds the pending-upload
// refusal and has its text, and earns the uninstall's own advice.
class UninstallPendingError : public base::ErrorDetail {
 public:
  explicit UninstallPendingError(base::Error pending) : Pending(std::move(pending)) {}
  std::string Text() const override { return Pending.Text(); }
  std::vector<base::Error> Unwrap() const override { return {Pending}; }
  base::Error Pending;
};

// Writes a result the user asked for; a write that fails (a full disk, a
// closed pipe) is the command's failure, not a silent loss.
base::Error writeOut(std::FILE* out, std::string_view text);

// The one "--json" printer: two-space indent, final newline, the records'
// key order; invalid UTF-8 in a text becomes U+FFFD.
base::Error writeJSONOut(std::FILE* out, const base::Json& value);

// The terms advice in place of a "terms_required" refusal; any other error
// unchanged.
base::Error termsHint(const base::Error& err);

// The usage text of "help" and of an unknown command.
std::string usageText();

class BufferedReader;

// What a run of Main reads and writes, and what its one-shot core is built
// with: the process's own streams, or a test's.
struct mainIO {
  BufferedReader* in = nullptr;  // the lines of standard input
  bool terminal = false;         // standard input is a console
  // One line read from the console with echo off.
  std::function<base::Result<std::string>()> readHidden;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Changes the one-shot core's construction values before it is built.
  std::function<void(agent::Deps&)> adjustDeps;
};

// The process's standard streams.
mainIO stdIO();

// Main over the given streams; the commands that take part read
// currentIO() for the length of the run.
int mainWith(const std::vector<std::string>& args, const mainIO& io);
const mainIO& currentIO();

// The exit code of a command's result, its message (or advice) written to
// errOut.
int finish(const std::string& command, base::Error err, std::FILE* errOut);

}  // namespace davevizida::cli
