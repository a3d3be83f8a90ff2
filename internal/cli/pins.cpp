// Keeping files and folders on this computer: pin, unpin and pinned.
#include <fmt/format.h>

#include "internal/agent/errors.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/storage_path.h"
#include "internal/cli/tabwriter.h"

namespace davevizida::cli {

namespace {

// The flush shows each path's result while the next one is still being worked on.
void say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The control API's pin routes as a pinClient.
class socketPins : public pinClient {
 public:
  explicit socketPins(ipc::Client& c) : c_(c) {}
  base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) override {
    return c_.Pin(ctx, path);
  }
  base::Result<std::vector<agent::PinStatus>> Pinned(const base::Context& ctx) override {
    return c_.Pinned(ctx);
  }
  base::Error Unpin(const base::Context& ctx, std::string_view path) override {
    return c_.Unpin(ctx, path);
  }

 private:
  // Borrowed, not owned: the client must outlive this object. pinCommand keeps both within one
  // withClient callback.
  ipc::Client& c_;
};

// A state not named here reads as "waiting", so a new state needs its own line to show anything
// else.
std::string_view pinStateText(std::string_view state) {
  if (state == agent::kPinKept) return "on this computer";
  if (state == agent::kPinMissing) return "not in Nimbo";
  if (state == agent::kPinSyncing) return "downloading";
  if (state == agent::kPinIncomplete) return "incomplete";
  return "waiting";
}

// Without a newline find gives npos and the whole text comes back. The result points into text,
// which must outlive it.
std::string_view firstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// pin and unpin: the same walk over the arguments, with the operation and
// its report.
base::Error eachPath(
    const std::vector<std::string>& args, const std::vector<std::string>& roots,
    const std::function<base::Error(const std::string& typed, const std::string& path)>& one) {
  // Stops at the first path that fails and leaves the earlier ones done: for a, b and c with b
  // failing, a is changed and c is never tried. Each path is resolved just before its turn, so a
  // bad later argument does not hold back the first ones.
  for (const std::string& arg : args) {
    auto path = nimboPath(arg, roots, true);
    if (!path) return path.error();
    if (base::Error err = one(arg, *path)) return err;
  }
  return {};
}

base::Error pinCommand(const std::string& name, const std::vector<std::string>& args) {
  // Checked before a client is asked for, so a bare `pin` gets its usage line even with no daemon
  // running.
  if (args.empty()) return base::Newf("usage: nimbodrive {} <path>...", name);
  return withClient([&](const base::Context& ctx, ipc::Client& c) {
    std::vector<std::string> roots = zovazRoots(ctx, &c);
    socketPins pins(c);
    // Any name but "pin" runs unpin; the two commands below are the ones that pass it.
    if (name == "pin") return runPin(ctx, pins, args, stdout, roots);
    return runUnpin(ctx, pins, args, stdout, roots);
  });
}

}  // namespace

base::Error runPin(const base::Context& ctx, pinClient& client,
                   const std::vector<std::string>& args, std::FILE* out,
                   const std::vector<std::string>& roots) {
  return eachPath(args, roots, [&](const std::string& typed, const std::string& path) {
    auto pin = client.Pin(ctx, path);
    // The message starts with the path as the user typed it, not the resolved one, so it can be
    // matched to the command line.
    if (!pin) return base::Wrapf(pin.error(), "{}: {}", typed, pin.error().Text());
    // The answer names the pin that covers the path. Pinning Docs/a.txt while Docs is kept gives
    // back Docs, which differs from what was asked, so the text says it is inside Docs.
    if (pin->Path == path) {
      say(out, fmt::format("Keeping {} on this computer. It downloads in the background: see "
                           "`davevizida pinned`.\n",
                           path));
    } else {
      say(out, fmt::format("{} is already kept on this computer (inside {}).\n", path, pin->Path));
    }
    return base::Error();
  });
}

base::Error runUnpin(const base::Context& ctx, pinClient& client,
                     const std::vector<std::string>& args, std::FILE* out,
                     const std::vector<std::string>& roots) {
  return eachPath(args, roots, [&](const std::string& typed, const std::string& path) {
    if (base::Error err = client.Unpin(ctx, path)) {
      return base::Wrapf(err, "{}: {}", typed, err.Text());
    }
    say(out, fmt::format("{} is no longer kept on this computer. Downloaded copies are freed when "
                         "space is needed.\n",
                         path));
    return base::Error();
  });
}

base::Error printPinned(std::FILE* out, const std::vector<agent::PinStatus>& pins) {
  if (pins.empty()) {
    return writeOut(out,
                    "Nothing is kept on this computer. Use `davevizida pin <path>` to keep a file "
                    "or folder.\n");
  }
  TabWriter w;
  w.Write("STATE\tFILES\tSIZE\tPATH\n");
  for (const agent::PinStatus& p : pins) {
    // Until a pin has been checked its counts mean nothing yet, and a dash stands in for them.
    // Afterwards 3 local files out of 5 show as 3/5.
    std::string files = p.CheckedAt ? fmt::format("{}/{}", p.LocalFiles, p.Files) : "-";
    // A folder gets a trailing slash, so Docs shows as Docs/ and is told apart from a file.
    w.Write(fmt::format("{}\t{}\t{}\t{}{}\n", pinStateText(p.State), files,
                        agent::HumanBytes(p.Bytes), p.Path, p.Folder ? "/" : ""));
  }
  // The table goes out before the errors: the long messages would upset its columns. Each is cut
  // to its first line, so a pin takes one line at most.
  if (base::Error err = writeOut(out, w.Flush())) return err;
  std::string errors;
  for (const agent::PinStatus& p : pins) {
    if (!p.Error.empty()) errors += fmt::format("{}: {}\n", p.Path, firstLine(p.Error));
  }
  return errors.empty() ? base::Error() : writeOut(out, errors);
}

base::Error cmdPin(const std::vector<std::string>& args) {
  return pinCommand("pin", args);
}

base::Error cmdUnpin(const std::vector<std::string>& args) {
  return pinCommand("unpin", args);
}

base::Error cmdPinned(const std::vector<std::string>& args) {
  FlagSet flags("pinned", FlagSet::OnError::kExit);
  // The value belongs to flags, which must therefore live until the callback below has read it.
  bool* json = flags.Bool("json", false, "print JSON");
  if (auto err = flags.Parse(args)) return err;
  return withClient([&](const base::Context& ctx, ipc::Client& c) -> base::Error {
    auto pins = c.Pinned(ctx);
    if (!pins) return pins.error();
    if (*json) {
      // Made an array from the start, so no pins print as an empty list.
      base::Json list = base::Json::array();
      for (const agent::PinStatus& p : *pins) list.push_back(agent::ToJSON(p));
      return writeJSONOut(stdout, list);
    }
    return printPinned(stdout, *pins);
  });
}

}  // namespace davevizida::cli
