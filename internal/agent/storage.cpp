/*
 * Decides when the user hears that storage is filling up, and words the message.
 * StorageWatcher::OnStatus filters out repeated statuses, compares new figures with the level
 * remembered for the account, saves a changed level and then calls Notify. Remembered levels are
 * loaded from the state file on first need and kept under the key made by accountKey, so the
 * spelling of an address does not matter. The free functions supply the texts, recognise refusals
 * and tell when usage is worth reading again.
 */
#include "internal/agent/storage.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <vector>

#include "internal/apiv2/plans.h"
#include "internal/base/text.h"
#include "internal/config/files.h"

namespace davevizida::agent {

namespace {

using storagelevel::Level;

// How often the full notice of a refusal is shown while the storage stays
// about full: the usage read after a refusal lowers the level again
// whenever one file is larger than the space left, and every retry of that
// upload would raise it anew.
constexpr base::Duration kRefusalNoticeEvery = std::chrono::hours(24);

}  // namespace

bool SignedIn(const Status& s) {
  // A default Status has an empty state and passes this test, so callers here also check that
  // Email is set.
  return s.State != kStateSignedOut && s.State != kStateNeedsLogin;
}

bool isQuotaRefusal(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "too large object", "request entity too large",   "quota exceeded",
      "exceeds quota",    "your nimbo storage is full", "http 413",
  };
  // The phrases are matched as parts of the lowered text, so a new one must be written in lower
  // case. "Upload failed: HTTP 413" matches through "http 413".
  std::string lower = base::ToLower(text);
  for (std::string_view phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

Notice StorageNotice(Level level, int64_t used, int64_t quota) {
  std::string usage;
  // The warning texts below begin with this sentence, so those levels need a positive quota. The
  // full notice does not use it and also works without one.
  if (quota > 0)
    usage =
        fmt::format("You've used {} of {}", apiv2::FormatBytes(used), apiv2::FormatBytes(quota));
  switch (level) {
    case storagelevel::kWarn80:
    case storagelevel::kWarn90:
      return {fmt::format("Your Nimbo is {}% full", level == storagelevel::kWarn80 ? 80 : 90),
              usage + ". Get more space or tidy up anytime."};
    case storagelevel::kWarn95:
      return {"Your Nimbo is 95% full",
              usage +
                  ", so you're almost out of space. Get more space now to keep your uploads "
                  "going, or free up some room."};
    case storagelevel::kFull:
      return {"Your Nimbo storage is full",
              "New uploads are paused. Free up space or get more storage."};
    default:
      return {};
  }
}

std::string StorageLine(const Status& status) {
  Level level = status.Level();
  // Handled before the figures are used, because a refusal can make the level full with no quota
  // known. Past the next check the level came from the figures, so the quota is positive.
  if (level == storagelevel::kFull) return "Storage full \u2014 uploads paused";
  if (level == storagelevel::kUnknown || level == storagelevel::kOK) return "";
  return fmt::format("{} of {} used \u2014 {}% full", apiv2::FormatBytes(status.UsedBytes),
                     apiv2::FormatBytes(status.QuotaBytes),
                     storagelevel::Percent(status.UsedBytes, status.QuotaBytes));
}

// Compares two neighbouring statuses and answers true on a change, not on a lasting condition, so
// a steady status asks for no further reading. For example, pending uploads going from 3 to 0 is
// due once, and the next status with 0 is not.
bool UsageRefreshDue(const Status& previous, const Status& current) {
  if (current.Email.empty() || !SignedIn(current)) return false;
  if (accountKey(previous.Email) != accountKey(current.Email)) return true;
  if (current.State.Up() && !previous.State.Up()) return true;
  if (previous.Pending() > 0 && current.Pending() == 0) return true;
  return current.StorageFull && !previous.StorageFull;
}

std::string accountKey(std::string_view email) {
  return base::ToLower(base::TrimSpace(email));
}

base::Json ToJSON(const storageState& state) {
  base::Json told = base::Json::object();
  for (const auto& [key, level] : state.Told) told[key] = level;
  base::Json j = base::Json::object();
  j["told"] = std::move(told);
  return j;
}

base::Error FromJSON(const base::Json& json, storageState& state) {
  base::JsonReader r(json);
  if (base::Error err = r.Err()) return err;
  // Cleared first, so a document without "told" gives an empty state and no error. After a failure
  // the members read so far remain, so the caller must discard the state.
  state.Told.clear();
  const base::Json* told = r.Find("told");
  if (told == nullptr) return {};
  if (!told->is_object()) return base::New("json: \"told\" is not an object");
  for (const auto& [key, value] : told->items()) {
    std::string level;
    if (base::Error err = base::DecodeString(value, level))
      return base::Wrapf(err, "json: \"told\" member {}: {}", base::Quote(key), err);
    state.Told[key] = level;
  }
  return {};
}

base::Time StorageWatcher::now() const {
  return Now ? Now() : base::Now();
}

void StorageWatcher::OnStatus(const Status& status) {
  std::string key = accountKey(status.Email);
  if (key.empty() || !SignedIn(status)) {
    base::MutexLock lock(mu);
    // Forgetting the account makes the next signed-in status start a new record. The remembered
    // level is kept, so signing in again does not by itself repeat a notice.
    seen.account.clear();
    return;
  }
  std::vector<Level> announce;
  {
    base::MutexLock lock(mu);
    // The new record has zero figures and no refusal, so the first status of an account counts as
    // changed if it has a quota, and as newly full if it carries the flag.
    if (key != seen.account) seen = seenStatus{key};
    bool changed = status.QuotaBytes >= 1 &&
                   (status.UsedBytes != seen.used || status.QuotaBytes != seen.quota);
    bool newlyFull = status.StorageFull && !seen.full;
    // Updated before the early return but after the comparisons, which need the old values.
    seen.used = status.UsedBytes;
    seen.quota = status.QuotaBytes;
    seen.full = status.StorageFull;
    if (!changed && !newlyFull) return;

    Level remembered = lastLocked(key);
    // The notifier lives for this one status, so the remembered level is what carries over from
    // one status to the next.
    storagelevel::Notifier notifier(remembered);
    if (changed) {
      // A zero level means there is nothing to tell. The figures go before the refusal, so that
      // full ends up last in the list.
      if (Level l = notifier.Observe(status.UsedBytes, status.QuotaBytes)) announce.push_back(l);
    }
    bool refusalOnly = false;
    if (newlyFull) {
      if (Level l = notifier.ObserveFull()) {
        announce.push_back(l);
        refusalOnly = true;
      }
    }
    // Saved before the notice is shown: if the program ends in between, the notice is lost rather
    // than repeated. Drops are saved as well, which lets a later rise be told again.
    if (notifier.current() != remembered) saveLocked(key, notifier.current());
    // The level is kept as full either way; only the notice waits.
    if (refusalOnly && !refusalNoticeAllowedLocked(key)) announce.clear();
  }
  // The lock is released by now, so a slow Notify does not hold up other callers and may itself
  // call OnStatus. Without a Notify the level has still been remembered.
  if (announce.empty() || !Notify) return;
  // Full wins over a rise in the same status.
  Level level = announce.back();
  Notice notice = StorageNotice(level, status.UsedBytes, status.QuotaBytes);
  Notify(level, notice.Title, notice.Body);
  Log.Info("storage: told the user", {{"level", storagelevel::String(level)},
                                      {"used", status.UsedBytes},
                                      {"quota", status.QuotaBytes}});
}

bool StorageWatcher::refusalNoticeAllowedLocked(const std::string& key) {
  base::Time t = now();
  auto told = refusalTold.find(key);
  // A clock set back counts as a day gone by.
  if (told != refusalTold.end() && !t.Before(told->second) &&
      t.Sub(told->second) < kRefusalNoticeEvery)
    return false;
  // Noted only when the answer is yes, so the day runs from the last notice allowed. After one at
  // 10:00, a refusal 23 hours later stays quiet and does not extend the wait. These times are kept
  // in memory and start empty after a restart.
  refusalTold[key] = t;
  return true;
}

void StorageWatcher::loadLocked() {
  if (loaded) return;
  // Set before reading, so a file that cannot be read is tried and warned about once, not on each
  // status.
  loaded = true;
  last.clear();
  if (Path.empty()) return;
  base::Result<std::string> text = config::ReadFile(Path);
  // A missing file is the normal first run and gets no warning.
  if (!text && base::Is(text.error(), base::ErrNotExist)) return;
  base::Error err;
  storageState state;
  if (!text) {
    err = text.error();
  } else if (base::Result<base::Json> doc = base::ParseJson(*text); !doc) {
    err = doc.error();
  } else {
    // Read into a local state, so a file that fails halfway adds nothing to the remembered levels.
    err = FromJSON(*doc, state);
  }
  if (err) {
    Log.Warn("storage: state unreadable, starting over", {{"path", Path}, {"err", err}});
    return;
  }
  for (const auto& [name, level] : state.Told) {
    // Two spellings of one account keep the higher level: telling again is
    // what the file is there to avoid.
    std::string& entry = last[accountKey(name)];
    // The levels are compared, not their names, since "full" sorts before "warn_80" as text. An
    // empty entry was just created by the lookup. If "Ana" has warn_80 and "ana" has full, the
    // entry "ana" ends as full.
    if (entry.empty() || storagelevel::Parse(level) > storagelevel::Parse(entry)) entry = level;
  }
}

void StorageWatcher::saveLocked(const std::string& key, Level level) {
  // Memory is updated first, so a failed write still prevents repeats during this run. The whole
  // map is written, so it must have been loaded before or the other accounts would be lost from
  // the file. OnStatus ensures that by calling lastLocked first.
  last[key] = storagelevel::String(level);
  if (Path.empty()) return;
  storageState state{last};
  // Mode 0600 limits the file to its owner, as its keys are e-mail addresses.
  if (base::Error err = config::WriteFileAtomic(Path, base::MarshalIndent(ToJSON(state)), 0600))
    Log.Warn("storage: state not saved", {{"path", Path}, {"err", err}});
}

Level StorageWatcher::lastLocked(const std::string& key) {
  loadLocked();
  auto found = last.find(key);
  Level level = found == last.end() ? storagelevel::kUnknown : storagelevel::Parse(found->second);
  // An account with no entry, or with a name that does not parse, starts from ok, so its first
  // warning counts as a rise.
  return level == storagelevel::kUnknown ? storagelevel::kOK : level;
}

}  // namespace davevizida::agent
