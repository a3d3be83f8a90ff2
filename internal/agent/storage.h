// Telling the user that the account's storage fills up: the texts of the
// storage notices and of the status line, the recognition of storage-full
// refusals, the StorageWatcher that decides when to tell and remembers what
// it told in "storage-levels.json", and when the account usage is worth
// reading again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/agent/notice.h"
#include "internal/agent/status.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/storagelevel/level.h"

namespace davevizida::agent {

// Signed in: the state is neither "signed_out" nor "needs_login".
bool SignedIn(const Status& status);

// Whether an error text tells of a refusal for lack of storage (any letter
// case).
bool isQuotaRefusal(std::string_view text);

// The notice for a level reached: warn_80, warn_90, warn_95 and full have
// one; every other level gives empty texts.
Notice StorageNotice(storagelevel::Level level, int64_t used, int64_t quota);

// The storage line of the app's status display; empty when there is nothing
// to say (no quota known, or below 80 %).
std::string StorageLine(const Status& status);

// Whether the account usage should be read again now, given the status seen
// before and the one just published.
bool UsageRefreshDue(const Status& previous, const Status& current);

// The e-mail address as the watcher keys it: trimmed and in lower case.
std::string accountKey(std::string_view email);

// The content of "storage-levels.json": account key -> the name of the
// highest level the user was told about.
struct storageState {
  std::map<std::string, std::string> Told;  // "told"
};
base::Json ToJSON(const storageState& state);
base::Error FromJSON(const base::Json& json, storageState& state);

// Fed every status in order (a status listener), it tells the user once per
// rise of the storage level and account, also across restarts.
class StorageWatcher {
 public:
  using NotifyFunc = std::function<void(storagelevel::Level level, const std::string& title,
                                        const std::string& body)>;

  StorageWatcher() = default;
  StorageWatcher(const StorageWatcher&) = delete;
  StorageWatcher& operator=(const StorageWatcher&) = delete;

  // The state file; empty keeps the state in memory only.
  std::string Path;
  // Shows a notice; may be empty.
  NotifyFunc Notify;
  logging::Logger Log;
  // The clock of the once-a-day limit on full notices that only a refusal
  // caused; the system clock when unset.
  std::function<base::Time()> Now;

  void OnStatus(const Status& status) EXCLUDES(mu);

 private:
  // The last status observed, for filtering repeats.
  struct seenStatus {
    std::string account;
    int64_t used = 0;
    int64_t quota = 0;
    bool full = false;
  };

  // Reads the state file, once per watcher.
  void loadLocked() REQUIRES(mu);
  // Remembers the level for the account and writes the state file.
  void saveLocked(const std::string& key, storagelevel::Level level) REQUIRES(mu);
  // The remembered level of the account; ok when none or unknown.
  storagelevel::Level lastLocked(const std::string& key) REQUIRES(mu);
  // Whether the full notice of a refusal may be shown for the account now,
  // noting it when it may.
  bool refusalNoticeAllowedLocked(const std::string& key) REQUIRES(mu);
  base::Time now() const;

  base::Mutex mu;
  bool loaded GUARDED_BY(mu) = false;
  std::map<std::string, std::string> last GUARDED_BY(mu);
  seenStatus seen GUARDED_BY(mu);
  // When each account was last told of a full storage that only a refusal
  // showed.
  std::map<std::string, base::Time> refusalTold GUARDED_BY(mu);
};

}  // namespace davevizida::agent
