// Pins: the list of files and folders kept on this computer, in
// "pinned.json". Nothing is cached in memory; every operation reads the file
// afresh under the pin lock, and no backend call runs under it.
#include "internal/agent/pins.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/agent/agent.h"
#include "internal/base/text.h"
#include "internal/config/files.h"

namespace davevizida::agent {

namespace {

// Space and the five characters from tab to carriage return, whatever the locale.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string TimeText(const base::Time& t) {
  return base::FormatRFC3339Nano(t.UTC());
}

// Whether the pin covers the path: the same path or one inside it.
bool covers(std::string_view pin, std::string_view path) {
  if (path.size() < pin.size() || path.substr(0, pin.size()) != pin) return false;
  // The slash test keeps names with a common start apart: "docs" covers "docs/a.txt" but not
  // "docs2".
  return path.size() == pin.size() || path[pin.size()] == '/';
}

// The content of "pinned.json". It holds the pins of one account, named by its e-mail.
struct pinFile {
  std::string Email;
  std::vector<PinStatus> Pins;
};

base::Error DecodePin(const base::Json& j, PinStatus& pin) {
  return FromJSON(j, pin);
}

// Errors are asked for once, at the end, so file may be partly filled when one comes back.
base::Error Decode(const std::string& text, pinFile& file) {
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc) return doc.error();
  base::JsonReader r(*doc);
  r.Get("email", file.Email);
  r.GetList("pins", file.Pins, DecodePin);
  return r.Err();
}

// Keeps a damaged pins file under a name of its own before a pin replaces
// it; a hard link never overwrites an earlier kept copy.
base::Error KeepBroken(const std::string& path) {
  for (int n = 1; n <= 100; ++n) {
    // The names run from ".broken" through ".broken-2" up to ".broken-100"; a taken name leads to
    // the next.
    std::string keep = path + ".broken" + (n == 1 ? "" : "-" + std::to_string(n));
    if (::link(path.c_str(), keep.c_str()) == 0) return {};
    // On any other failure savePins gives up too, so the damaged list stays in place and the new
    // pin is not saved.
    if (errno != EEXIST)
      return base::Wrap(base::PathErrorFromErrno("link", keep, errno),
                        "keep unreadable pinned files list");
  }
  return base::New("keep unreadable pinned files list: too many kept copies");
}

}  // namespace

base::Json ToJSON(const PinStatus& pin) {
  base::Json j = base::Json::object();
  j["path"] = pin.Path;
  j["added"] = TimeText(pin.Added);
  base::SetOmitEmpty(j, "folder", pin.Folder);
  j["files"] = pin.Files;
  j["local_files"] = pin.LocalFiles;
  j["bytes"] = pin.Bytes;
  j["state"] = pin.State;
  base::SetOmitEmpty(j, "error", pin.Error);
  // The key is left out until the pin has a check time, and FromJSON then leaves CheckedAt empty.
  if (pin.CheckedAt) j["checked_at"] = TimeText(*pin.CheckedAt);
  return j;
}

// The counterpart of ToJSON: a key changed in one must be changed in the other, or saved pins lose
// that value.
base::Error FromJSON(const base::Json& json, PinStatus& pin) {
  base::JsonReader r(json, "pin");
  r.Get("path", pin.Path);
  r.Get("added", pin.Added);
  r.Get("folder", pin.Folder);
  r.Get("files", pin.Files);
  r.Get("local_files", pin.LocalFiles);
  r.Get("bytes", pin.Bytes);
  r.Get("state", pin.State);
  r.Get("error", pin.Error);
  if (r.Has("checked_at")) {
    base::Time t;
    r.Get("checked_at", t);
    pin.CheckedAt = t;
  }
  return r.Err();
}

std::string ErrPinInherited::Text() const {
  return Path + " is kept on this computer because the folder " + By + " is; unpin " + By +
         " instead";
}

// Brings a path to the one form in which pins are stored, so that covers and Unpin can compare
// plain text: pieces joined by single slashes, with none at either end. "\docs\\a/./b.txt/"
// becomes "docs/a/b.txt".
base::Result<std::string> CleanPinPath(std::string_view path) {
  for (unsigned char c : path) {
    // A NUL from a JSON body would cut the path at every system call: the
    // pin would name one path and the keep work on another.
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(
          base::New(base::Quote(path) + ": give the path without control characters"));
  }
  std::string out;
  size_t start = 0;
  // After the last piece start is size + 1, which ends the loop. An empty path makes one round
  // with an empty piece.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // Only a whole piece counts, so a name such as "a..b" passes.
    if (piece == "..")
      return std::unexpected(base::New(base::Quote(path) + ": give the path without \"..\""));
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out += '/';
      out += piece;
    }
    start = end + 1;
  }
  // "", "/" and "." all end up here.
  if (out.empty())
    return std::unexpected(base::New("choose a file or folder inside Nimbo, not the whole drive"));
  return out;
}

// A number without a letter counts in KiB, so "512" gives 524288. Text that is no size, such as
// "off", gives nothing.
std::optional<int64_t> parseRcloneSize(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double unit = 0;
  std::string_view number = text;
  char last = text.back();
  if (last >= '0' && last <= '9') {
    unit = 1024;
  } else {
    number.remove_suffix(1);
    // Setting this bit makes an ASCII capital small, so "G" and "g" share a case.
    switch (last | 0x20) {
      case 'b':
        unit = 1;
        break;
      case 'k':
        unit = 1024;
        break;
      case 'm':
        unit = 1048576;
        break;
      case 'g':
        unit = 1073741824.0;
        break;
      case 't':
        unit = 1099511627776.0;
        break;
      case 'p':
        unit = 1125899906842624.0;
        break;
      default:
        return std::nullopt;
    }
  }
  base::Result<double> n = base::ParseFloat(number);
  if (!n || std::isnan(*n) || std::isinf(*n) || *n < 0) return std::nullopt;
  double bytes = *n * unit;
  // The limit is 2^62, which keeps the cast below inside int64_t: "4096P" just passes. The cast
  // drops any fraction of a byte.
  if (bytes > 4611686018427387904.0) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// Adds the pinned bytes to the configured size, so that kept files do not use up the cache's
// normal room. Without pins, with a size that cannot be read, or on overflow, the text comes back
// unchanged.
std::string cacheBudget(std::string_view size, int64_t pinnedBytes) {
  if (pinnedBytes <= 0) return std::string(size);
  std::optional<int64_t> n = parseRcloneSize(size);
  if (!n) return std::string(size);
  int64_t sum = 0;
  if (__builtin_add_overflow(*n, pinnedBytes, &sum)) return std::string(size);
  constexpr int64_t kMiB = 1048576;
  // Rounds up, so that the budget is never below the sum: "10G" and one pinned byte give "10241M".
  int64_t mib = sum / kMiB + (sum % kMiB != 0 ? 1 : 0);
  return std::to_string(mib) + "M";
}

// Call it with pinMu held. An empty answer may mean no file, a damaged one or another account's
// list; callers cannot tell which, so savePins looks at the file again before it writes.
std::vector<PinStatus> Agent::loadPins(std::string_view email) {
  if (email.empty()) return {};
  std::string path = dirs.PinsFile();
  base::Result<std::string> text = config::ReadFile(path);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist))
      log.Warn("pinned files list unreadable", {{"err", text.error()}});
    return {};
  }
  pinFile file;
  if (base::Error err = Decode(*text, file)) {
    log.Warn("pinned files list unreadable", {{"err", err}});
    return {};
  }
  if (!base::EqualFold(file.Email, email)) return {};
  return file.Pins;
}

// Replaces the whole list, so pins must hold every pin that is to stay. Call it with pinMu held
// from the load on, or a change made in between is lost.
base::Error Agent::savePins(std::string_view email, const std::vector<PinStatus>& pins) {
  std::string path = dirs.PinsFile();
  // A damaged file is kept aside before it is replaced, so that a pin never
  // silently overwrites what the user had; one that can't be read at all is
  // left as it is.
  base::Result<std::string> old = config::ReadFile(path);
  if (!old && !base::Is(old.error(), base::ErrNotExist)) return old.error();
  if (old) {
    pinFile ignored;
    // An error from Decode makes this true: the file is there but damaged.
    if (Decode(*old, ignored)) {
      if (base::Error err = KeepBroken(path)) return err;
    }
  }
  base::Json list = base::Json::array();
  for (const PinStatus& p : pins) list.push_back(ToJSON(p));
  base::Json doc = base::Json::object();
  doc["email"] = std::string(email);
  doc["pins"] = std::move(list);
  return config::WriteFileAtomic(path, base::MarshalIndent(doc), 0600);
}

std::vector<PinStatus> Agent::Pinned() {
  base::MutexLock lock(pinMu);
  return loadPins(Settings().Email);
}

int64_t Agent::pinnedBytes() {
  int64_t sum = 0;
  for (const PinStatus& p : Pinned()) {
    // With the largest value, cacheBudget overflows for any size above zero and keeps the
    // configured one.
    if (__builtin_add_overflow(sum, p.Bytes, &sum)) return std::numeric_limits<int64_t>::max();
  }
  return sum;
}

// The caller's hold keeps the backend alive while the plain pointer is in use, even if a mode
// switch replaces it meanwhile. Null means that this backend cannot keep files.
Keeper* Agent::keeper(std::shared_ptr<Backend>& hold) const {
  hold = be();
  return AbilityOf<Keeper>(hold.get());
}

base::Result<PinStatus> Agent::Pin(const base::Context& ctx, std::string_view raw) {
  base::Result<std::string> path = CleanPinPath(raw);
  if (!path) return std::unexpected(path.error());
  std::string email = Settings().Email;
  if (email.empty()) return std::unexpected(ErrSignedOut);
  std::shared_ptr<Backend> hold;
  Keeper* k = keeper(hold);
  if (k == nullptr) return std::unexpected(ErrCannotKeep);
  // When nothing is mounted the path cannot be looked up, so the pin is saved unchecked and with
  // Folder false.
  bool folder = false;
  if (Status().State == kStateMounted) {
    base::Result<bool> found = k->Lookup(ctx, *path);
    if (!found) {
      if (base::Is(found.error(), base::ErrNotExist))
        return std::unexpected(base::New(*path + " is not in your Nimbo drive"));
      return std::unexpected(found.error());
    }
    folder = *found;
  }
  PinStatus added;
  {
    base::MutexLock lock(pinMu);
    std::vector<PinStatus> pins = loadPins(email);
    for (const PinStatus& p : pins) {
      // The answer may be a pin of a folder above the path; nothing is written then.
      if (covers(p.Path, *path)) return p;
    }
    // The new pin takes over those inside it: pinning "docs" removes "docs/a.txt".
    std::erase_if(pins, [&](const PinStatus& p) { return covers(*path, p.Path); });
    added.Path = *path;
    added.Added = clock().Now().UTC();
    added.Folder = folder;
    added.State = std::string(kPinWaiting);
    pins.push_back(added);
    std::sort(pins.begin(), pins.end(),
              [](const PinStatus& a, const PinStatus& b) { return a.Path < b.Path; });
    if (base::Error err = savePins(email, pins))
      return std::unexpected(base::Wrap(err, "save pinned files"));
  }
  log.Info("pinned", {{"path", *path}});
  pokeKeeper();
  return added;
}

base::Error Agent::Unpin(const base::Context& ctx, std::string_view raw) {
  base::Result<std::string> path = CleanPinPath(raw);
  if (!path) return path.error();
  std::string email = Settings().Email;
  if (email.empty()) return ErrSignedOut;
  {
    base::MutexLock lock(pinMu);
    std::vector<PinStatus> pins = loadPins(email);
    auto it =
        std::find_if(pins.begin(), pins.end(), [&](const PinStatus& p) { return p.Path == *path; });
    if (it == pins.end()) {
      for (const PinStatus& p : pins) {
        // A path inside a pinned folder has no entry of its own to erase, so the error names the
        // folder to unpin.
        if (covers(p.Path, *path)) return base::MakeError<ErrPinInherited>(*path, p.Path);
      }
      return ErrNotPinned;
    }
    pins.erase(it);
    if (base::Error err = savePins(email, pins)) return base::Wrap(err, "save pinned files");
  }
  log.Info("unpinned", {{"path", *path}});
  std::shared_ptr<Backend> hold;
  Keeper* k = keeper(hold);
  // The pin is already off the list, so a failed release is logged and Unpin still succeeds. When
  // nothing is mounted, no release is asked for.
  if (k != nullptr && Status().State == kStateMounted) {
    if (base::Error err = k->Release(ctx, *path))
      log.Warn("release unpinned files", {{"path", *path}, {"err", err}});
  }
  return {};
}

// Changes one pin in a freshly read list, so pins added or removed meanwhile are kept as they are.
// change runs with pinMu held and must not call anything that takes it.
void Agent::updatePin(std::string_view email, std::string_view path,
                      const std::function<void(PinStatus&)>& change) {
  base::MutexLock lock(pinMu);
  std::vector<PinStatus> pins = loadPins(email);
  auto it =
      std::find_if(pins.begin(), pins.end(), [&](const PinStatus& p) { return p.Path == path; });
  // The pin was removed in the meantime and is not brought back.
  if (it == pins.end()) return;
  change(*it);
  if (base::Error err = savePins(email, pins)) log.Warn("save pinned files", {{"err", err}});
}

}  // namespace davevizida::agent
