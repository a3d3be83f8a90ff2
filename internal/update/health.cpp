/*
 * Keeps the update record as a JSON file and turns it into decisions about rolling back. Changes
 * go through one locked read-modify-write, so each operation only supplies a function that alters
 * the state in memory. BeginUpdate records the pending version and secures a way back, and Started
 * counts unclean runs and may choose that way back. Healthy then confirms the version and clears
 * out old installers. Installers are hashed again whenever they are kept or about to be used.
 * RevertFailed has to come before Unnotified, or the notice is handed out without its error.
 */
#include "internal/update/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/update/internal.h"

namespace davevizida::update {
namespace {

namespace fs = std::filesystem;

// An unclean run counts by its start time, not by when it ended. A start exactly 900 seconds old
// still counts; one older is dropped.
constexpr base::Duration kCrashWindow = std::chrono::seconds(900);
constexpr size_t kCrashLimit = 3;
// Used both to name new temporary files and to recognise leftovers, so the two uses must stay in
// step.
constexpr std::string_view kKeepPrefix = ".keep-";

// Decodes into a local value first, so out changes only when the whole object was read without an
// error.
template <class T>
base::Error DecodeOptional(const base::Json& j, std::optional<T>& out) {
  T value{};
  if (base::Error err = FromJSON(j, value)) return err;
  out = std::move(value);
  return base::Error();
}

base::Error DecodeTime(const base::Json& j, base::Time& out) {
  // The type is checked first because get_ref below needs the value to be a string.
  if (!j.is_string()) return base::New("want string (RFC 3339 time)");
  base::Result<base::Time> t = base::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return base::Error();
}

// Sets key to the time's JSON text, or gives the encoder's error.
base::Error SetTime(base::Json& j, std::string_view key, const base::Time& t) {
  base::Result<base::Json> v = base::TimeJson(t);
  if (!v) return v.error();
  j[std::string(key)] = std::move(*v);
  return base::Error();
}

// Normalises the text of a path for comparison, so "a/b/../c" becomes "a/c". It doesn't look at
// the disk, so links are not resolved.
std::string Clean(std::string_view path) {
  return fs::path(path).lexically_normal().string();
}

// Copies src onto dst through a temporary file beside dst, flushed to disk
// before it takes the name: the copy is what restores the computer later.
base::Error CopyInto(const std::string& src, const std::string& dir, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErrorFromErrno("open", src, errno);
  // A copy that a killed run left behind would stay until the next prune,
  // which a crash-looping update never reaches; a live copier holds its file.
  config::RemoveStaleTemporaries(
      dir, [](std::string_view name) { return name.starts_with(kKeepPrefix); });
  // The temporary file sits in dir so that the final rename stays within one file system, provided
  // dst is in dir too, as it is for keep. mkostemp replaces the X characters in place, after which
  // tmp holds the real name.
  std::string tmp = dir + "/" + std::string(kKeepPrefix) + "XXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(in);
    return base::PathErrorFromErrno("create", tmp, e);
  }
  const config::TemporaryHold hold(out);
  base::Error err;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::PathErrorFromErrno("read", src, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. If 65536 were read and 40000 written, the next pass
    // writes the remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = base::PathErrorFromErrno("write", tmp, errno);
      } else {
        done += w;
      }
    }
    if (err) break;
  }
  ::close(in);
  // The order is sync, close, rename, and each step runs its check only while no error is set.
  // Renaming earlier could leave dst incomplete after a power cut.
  if (!err && ::fsync(out) != 0) err = base::PathErrorFromErrno("sync", tmp, errno);
  // The descriptor is closed even after an earlier failure, but the first error is the one
  // reported.
  if (::close(out) != 0 && !err) err = base::PathErrorFromErrno("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0)
    err = base::PathErrorFromErrno("rename", tmp, errno);
  // Reached by every failure after the temporary file was created, including a failed rename; dst
  // is then still whatever it was before.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

// Records ---------------------------------------------------------------------

base::Json ToJSON(const Installer& i) {
  base::Json j = base::Json::object();
  j["version"] = i.Version;
  j["path"] = i.Path;
  j["sha256"] = i.SHA256;
  j["kind"] = i.Kind;
  return j;
}

base::Error FromJSON(const base::Json& j, Installer& i) {
  base::JsonReader r(j);
  r.Get("version", i.Version).Get("path", i.Path).Get("sha256", i.SHA256).Get("kind", i.Kind);
  return r.Err();
}

// Gives a Result, unlike the Installer form, because encoding the time can fail. Absent installers
// are left out of the object instead of being written as null.
base::Result<base::Json> ToJSON(const PendingVerification& p) {
  base::Json j = base::Json::object();
  j["version"] = p.Version;
  j["from"] = p.From;
  if (p.Installer) j["installer"] = ToJSON(*p.Installer);
  if (p.Previous) j["previous"] = ToJSON(*p.Previous);
  if (base::Error err = SetTime(j, "since", p.Since)) return base::Fail(err);
  base::SetOmitEmpty(j, "reverting", p.Reverting);
  return j;
}

base::Error FromJSON(const base::Json& j, PendingVerification& p) {
  base::JsonReader r(j);
  r.Get("version", p.Version)
      .Get("from", p.From)
      .Get("installer", p.Installer, DecodeOptional<Installer>)
      .Get("previous", p.Previous, DecodeOptional<Installer>)
      .Get("since", p.Since)
      .Get("reverting", p.Reverting);
  return r.Err();
}

base::Result<base::Json> ToJSON(const Revert& v) {
  base::Json j = base::Json::object();
  j["from"] = v.From;
  j["to"] = v.To;
  if (base::Error err = SetTime(j, "at", v.At)) return base::Fail(err);
  j["reason"] = v.Reason;
  base::SetOmitEmpty(j, "error", v.Error);
  base::SetOmitEmpty(j, "notified", v.Notified);
  return j;
}

base::Error FromJSON(const base::Json& j, Revert& v) {
  base::JsonReader r(j);
  r.Get("from", v.From)
      .Get("to", v.To)
      .Get("at", v.At)
      .Get("reason", v.Reason)
      .Get("error", v.Error)
      .Get("notified", v.Notified);
  return r.Err();
}

base::Result<base::Json> ToJSON(const HealthState& s) {
  base::Json j = base::Json::object();
  if (s.Current) j["current"] = ToJSON(*s.Current);
  if (s.Pending) {
    base::Result<base::Json> p = ToJSON(*s.Pending);
    if (!p) return base::Fail(p.error());
    j["pending"] = std::move(*p);
  }
  j["running"] = s.Running;
  if (base::Error err = SetTime(j, "started_at", s.StartedAt)) return base::Fail(err);
  base::SetOmitEmpty(j, "version", s.Version);
  // Empty lists are left out, so a missing key and an empty list mean the same. One time that
  // can't be encoded fails the whole state, and edit then writes nothing.
  if (!s.Crashes.empty()) {
    base::Json crashes = base::Json::array();
    for (const base::Time& t : s.Crashes) {
      base::Result<base::Json> v = base::TimeJson(t);
      if (!v) return base::Fail(v.error());
      crashes.push_back(std::move(*v));
    }
    j["crashes"] = std::move(crashes);
  }
  if (!s.Blocked.empty()) j["blocked"] = s.Blocked;
  if (!s.Reverts.empty()) {
    base::Json reverts = base::Json::array();
    for (const Revert& v : s.Reverts) {
      base::Result<base::Json> e = ToJSON(v);
      if (!e) return base::Fail(e.error());
      reverts.push_back(std::move(*e));
    }
    j["reverts"] = std::move(reverts);
  }
  return j;
}

base::Error FromJSON(const base::Json& j, HealthState& s) {
  base::JsonReader r(j);
  r.Get("current", s.Current, DecodeOptional<Installer>)
      .Get("pending", s.Pending, DecodeOptional<PendingVerification>)
      .Get("running", s.Running)
      .Get("started_at", s.StartedAt)
      .Get("version", s.Version)
      .GetList("crashes", s.Crashes, DecodeTime)
      .Get("blocked", s.Blocked)
      .GetList("reverts", s.Reverts, [](const base::Json& e, Revert& v) { return FromJSON(e, v); });
  return r.Err();
}

// Reads without the tracker's lock and leaves a damaged file where it is, whereas edit sets such a
// file aside and starts from an empty state.
base::Result<HealthState> LoadHealth(std::string_view path) {
  base::Result<std::string> text = config::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return HealthState{};
    return base::Fail(text.error());
  }
  HealthState s;
  base::Result<base::Json> doc = base::ParseJson(*text);
  base::Error err = doc ? FromJSON(*doc, s) : doc.error();
  if (err) return base::Fail(base::Wrapf(err, "parse {}: {}", path, err));
  return s;
}

// The choice of text rests on Error alone, which RevertFailed fills in. Without it, the notice
// says the restore succeeded.
std::string Revert::Message() const {
  if (Error.empty())
    return fmt::format(
        "Nimbo Zovaz {} kept stopping unexpectedly, so version {} was restored. You'll be offered "
        "a fixed version when it is ready.",
        From, To);
  return fmt::format(
      "Nimbo Zovaz {} kept stopping unexpectedly and could not be restored to {} automatically "
      "({}). Please reinstall {} from {}.",
      From, To, Error, To, SiteHost());
}

// The tracker -----------------------------------------------------------------

std::shared_ptr<Health> NewHealth(std::string_view configDir, std::string_view updatesDir) {
  return std::make_shared<Health>((fs::path(configDir) / kHealthFile).string(),
                                  (fs::path(updatesDir) / kRollbackDir).string());
}

// Uses the injected clock if there is one, and converts to UTC in either case.
base::Time Health::now() const {
  return (Now ? Now() : base::Now()).UTC();
}

// The lock is held while change runs, so change must not call the public methods, which take it
// too. It may call keep and prune, which don't. When change succeeds the file is rewritten even if
// the state is the same.
base::Error Health::edit(const std::function<base::Error(HealthState&)>& change) {
  base::MutexLock lock(mu_);
  HealthState state;
  base::Result<std::string> text = config::ReadFile(Path);
  if (text) {
    base::Result<base::Json> doc = base::ParseJson(*text);
    base::Error bad = doc ? FromJSON(*doc, state) : doc.error();
    if (bad) {
      // The damaged file still names the blocked versions and the notices;
      // they go aside before anything replaces it.
      state = HealthState{};
      // The original text is saved before change runs. If that fails, the edit stops here and the
      // damaged file stays in place.
      if (base::Error err = config::WriteFileAtomic(Path + ".corrupt", *text, 0600))
        return base::Wrapf(err, "keep damaged {}: {}", Path, err);
    }
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    // A file that exists but cannot be read is left alone.
    return text.error();
  }
  if (base::Error err = change(state)) return err;
  base::Result<base::Json> doc = ToJSON(state);
  if (!doc) return doc.error();
  if (base::Error err = config::MkdirAll(fs::path(Path).parent_path().string(), 0700)) return err;
  return config::WriteFileAtomic(Path, base::MarshalIndentNoNewline(*doc), 0600);
}

// Puts a copy in the rollback folder and returns the same record with Path pointing at it. The
// caller must store the returned record, since the original path may not last.
base::Result<Installer> Health::keep(const Installer& installer) const {
  if (base::Error err = config::MkdirAll(Dir, 0700)) return base::Fail(err);
  // For version 2.1.0 and a source called setup.exe, the name is 2.1.0-setup.exe. The prefix keeps
  // equally named installers of different versions apart.
  const std::string dest =
      (fs::path(Dir) / (installer.Version + "-" + fs::path(installer.Path).filename().string()))
          .string();
  if (Clean(dest) != Clean(installer.Path)) {
    if (base::Error err = CopyInto(installer.Path, Dir, dest)) return base::Fail(err);
  }
  // The hash is taken from dest, not the source, so it catches both a bad source and a bad copy,
  // and also covers the case where no copy was made.
  base::Result<bool> matches = fileMatches(dest, installer.SHA256);
  if (!matches) return base::Fail(matches.error());
  if (!*matches) return base::Fail(ErrChecksum);
  Installer kept = installer;
  kept.Path = dest;
  return kept;
}

// Empties the rollback folder except for the current installer; without a current one, everything
// goes. That includes temporary copies and the previous version's installer, so call it only once
// no rollback is needed.
void Health::prune(const std::optional<Installer>& current) const {
  std::error_code ec;
  fs::directory_iterator it(Dir, ec);
  if (ec) return;
  const std::string keepPath = current ? Clean(current->Path) : std::string();
  for (const fs::directory_entry& e : it) {
    // Both sides are normalised, so a different spelling of the same path doesn't get the kept
    // installer deleted.
    if (current && Clean(e.path().string()) == keepPath) continue;
    std::error_code rmErr;
    fs::remove_all(e.path(), rmErr);  // a file left behind costs only space
  }
}

base::Error Health::BeginUpdate(std::string_view from, std::string_view to,
                                std::string_view installerPath, const Artifact& artifact,
                                std::string_view previousPath) {
  return edit([&](HealthState& s) -> base::Error {
    std::optional<Installer> previous;
    // The confirmed installer is preferred because its recorded hash can prove it intact. A failed
    // hash and a mismatch are treated alike, and both fall through to previousPath.
    if (s.Current && s.Current->Version == from) {
      base::Result<bool> intact = fileMatches(s.Current->Path, s.Current->SHA256);
      if (intact && *intact) previous = *s.Current;
    }
    // No earlier hash exists for this file, so the one taken now becomes the reference for later
    // checks. If it can't be hashed, the update still goes ahead, without a way back.
    if (!previous && !previousPath.empty()) {
      if (base::Result<std::string> sum = hashPath(previousPath))
        previous = Installer{std::string(from), std::string(previousPath), *sum, artifact.Kind};
    }
    // From here failure is fatal: the error leaves the record unwritten, so an update isn't marked
    // pending with an installer that was found but not kept.
    if (previous) {
      base::Result<Installer> kept = keep(*previous);
      if (!kept) return base::Wrapf(kept.error(), "keep previous installer: {}", kept.error());
      previous = *kept;
    }
    s.Pending = PendingVerification{
        std::string(to),
        std::string(from),
        Installer{std::string(to), std::string(installerPath), artifact.SHA256, artifact.Kind},
        previous,
        now(),
        false};
    // Earlier crashes must not count against the version about to be installed.
    s.Crashes.clear();
    return base::Error();
  });
}

base::WithError<StartDecision> Health::Started(std::string_view version) {
  StartDecision decision;
  base::Error err = edit([&](HealthState& s) -> base::Error {
    const base::Time t = now();
    // Running still being set means the last run never reached Stopped. The version must match
    // too, so an old version killed during the update isn't charged to the new one on its first
    // start.
    if (s.Running && s.Version == version && !s.StartedAt.IsZero())
      s.Crashes.push_back(s.StartedAt);
    // With starts at 0, 100, 200 and 300 seconds, all unclean, the fourth start sees three crashes
    // and may revert. Had it come at 950 seconds, the one at 0 would be dropped and two would
    // remain.
    std::erase_if(s.Crashes, [&](const base::Time& c) { return t.Sub(c) > kCrashWindow; });
    s.Running = true;
    s.StartedAt = t;
    s.Version = version;
    if (s.Pending && s.Pending->Version == version) {
      PendingVerification& p = *s.Pending;
      // Reverting stops a second decision for the same pending update, so later starts don't add
      // another notice or run the installer again.
      if (s.Crashes.size() >= kCrashLimit && !p.Reverting) {
        std::string reason =
            fmt::format("Nimbo Zovaz {} stopped unexpectedly {} times within {} of being installed",
                        p.Version, s.Crashes.size(), base::FormatDuration(kCrashWindow));
        // Nothing is marked here, so while the crashes stay within the window each further start
        // reports the reason again. The version isn't blocked either.
        if (!p.Previous) {
          reason +=
              "; the previous installer is not available, so it cannot be restored "
              "automatically";
        } else {
          // Checked again because the file may have been changed or removed since it was kept.
          // Only an intact installer leads to a revert, a block and a notice.
          base::Result<bool> intact = fileMatches(p.Previous->Path, p.Previous->SHA256);
          if (intact && *intact) {
            decision.Revert = *p.Previous;
            p.Reverting = true;
            if (std::find(s.Blocked.begin(), s.Blocked.end(), p.Version) == s.Blocked.end())
              s.Blocked.push_back(p.Version);
            s.Reverts.push_back(Revert{p.Version, p.Previous->Version, t, reason, "", false});
          } else {
            reason += "; the kept installer for " + p.Previous->Version + " is missing or damaged";
          }
        }
        decision.Reason = std::move(reason);
      }
    } else if (s.Pending) {
      // The old version is running after a decided revert, so the restore worked and its kept
      // installer becomes the current one. In any other case where a different version starts,
      // Current stays as it was. Either way the pending update is over.
      if (version == s.Pending->From && s.Pending->Reverting && s.Pending->Previous)
        s.Current = s.Pending->Previous;
      s.Pending.reset();
      s.Crashes.clear();
    } else {
      // With no update pending, crashes lead to no decision, so none are carried over into the
      // next update.
      s.Crashes.clear();
    }
    return base::Error();
  });
  // The decision is filled in before the save, so it survives a failed write. If the file couldn't
  // be read, the function never ran and the decision is empty.
  return {std::move(decision), std::move(err)};
}

base::Error Health::Healthy(std::string_view version) {
  // Held outside the edit because returning it from the function would throw away the
  // confirmation. The version is confirmed even when its installer can't be kept.
  base::Error keepErr;
  base::Error err = edit([&](HealthState& s) -> base::Error {
    // A late or repeated call for another version changes nothing and prunes nothing.
    if (!s.Pending || s.Pending->Version != version) return base::Error();
    const std::optional<Installer> installer = s.Pending->Installer;
    s.Pending.reset();
    s.Crashes.clear();
    if (installer) {
      base::Result<Installer> kept = keep(*installer);
      if (kept) {
        s.Current = *kept;
      } else {
        keepErr = base::Wrapf(kept.error(), "keep installer: {}", kept.error());
      }
    }
    // Comes after Current is settled. If keeping the new installer failed, Current is still the
    // older one, and that file is spared.
    prune(s.Current);
    return base::Error();
  });
  return err ? err : keepErr;
}

void Health::Stopped() {
  base::Ignore(edit([](HealthState& s) {
    s.Running = false;
    return base::Error();
  }));  // the run is ending: the next start counts it as unclean at worst
}

void Health::RevertFailed(const base::Error& failure) {
  const std::string text = failure ? failure.Text() : std::string();
  base::Ignore(edit([&](HealthState& s) {
    if (!s.Pending || !s.Pending->Previous || text.empty()) return base::Error();
    // Searches from the newest notice backwards, because the same version may have been restored
    // more than once and only the latest attempt failed.
    for (auto it = s.Reverts.rbegin(); it != s.Reverts.rend(); ++it) {
      if (it->To == s.Pending->Previous->Version) {
        it->Error = text;
        break;
      }
    }
    return base::Error();
  }));  // the start goes on; the notice then lacks the reason at worst
}

std::vector<Revert> Health::Unnotified() {
  std::vector<Revert> out;
  base::Ignore(edit([&](HealthState& s) {
    out.clear();
    for (Revert& v : s.Reverts) {
      if (v.Notified) continue;
      // Copied before the mark is set, so the returned notices still have Notified false while the
      // saved ones have it true.
      out.push_back(v);
      v.Notified = true;
    }
    return base::Error();
  }));  // an unsaved mark only shows the notices once more next time
  return out;
}

}  // namespace davevizida::update
