// The embedded key/value store under the item store: LMDB in one file
// (MDB_NOSUBDIR), named databases as buckets, read transactions beside one
// write transaction. Package-internal.
//
// The file is held with an exclusive flock for as long as it is open, so a
// second opener (another process, or a second open in this one) waits for
// the lock and then fails instead of sharing the database; LMDB must not be
// opened twice in one process anyway. The map grows when a write fills it.
#pragma once

#ifndef DZ_PACKAGE_SYNCENGINE
#error "pkg/syncengine/kv.h is private to the syncengine package"
#endif

#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace davevizida::syncengine::kv {

// The file stayed locked by another opener for the whole time-out.
inline const base::Error ErrLocked = base::New("database is in use by another program");

// One transaction, read-only or read-write. Views of keys and values it
// hands out live until the transaction ends.
class Txn {
 public:
  // The value at key; nullopt when absent (also for a key that no entry can
  // have, such as an empty or over-long one). Other read failures are kept
  // and reported by Err().
  std::optional<std::string_view> Get(MDB_dbi bucket, std::string_view key);
  base::Error Put(MDB_dbi bucket, std::string_view key, std::string_view value);
  // Deleting an absent key succeeds.
  base::Error Del(MDB_dbi bucket, std::string_view key);
  // Every entry whose key begins with prefix, in key order, until fn returns
  // false. The empty prefix walks the whole bucket. fn may read but must not
  // write in this transaction; collect first, then write.
  using Visit = std::function<bool(std::string_view key, std::string_view value)>;
  base::Error Scan(MDB_dbi bucket, std::string_view prefix, const Visit& fn);
  // The first read failure of Get.
  base::Error Err() const { return err_; }

 private:
  friend class DB;
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  MDB_txn* txn_;
  base::Error err_;
};

class DB {
 public:
  struct Options {
    mode_t mode = 0600;
    // How long to wait for another opener's lock, by this clock (the system
    // clock when null).
    base::Duration lockTimeout = std::chrono::seconds(5);
    base::Clock* clock = nullptr;
    // The map size to start with; it doubles whenever a write fills it.
    size_t mapSize = size_t{1} << 30;
    unsigned maxBuckets = 16;
  };
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens the named buckets, creating the missing ones in the given order, in
  // one write transaction; the handles come back in the same order.
  base::Result<std::vector<MDB_dbi>> Buckets(const std::vector<std::string>& names);

  // fn runs in a read transaction; its error is returned.
  base::Error View(const std::function<base::Error(Txn&)>& fn);
  // fn runs in a write transaction that commits when fn and every read in it
  // succeeded and rolls back otherwise. fn may run more than once (after the
  // map has grown), so it must not keep effects outside the transaction.
  base::Error Update(const std::function<base::Error(Txn&)>& fn);

  // Closes the database and releases the lock; later calls fail.
  base::Error Close();

  size_t MapSize() const { return mapSize_.load(); }

 private:
  DB() = default;
  base::Error grow(size_t seen) EXCLUDES(mapMu_);

  MDB_env* env_ GUARDED_BY(mapMu_) = nullptr;
  int lockFd_ GUARDED_BY(mapMu_) = -1;
  std::string path_;
  std::atomic<size_t> mapSize_{0};
  // Shared by every transaction; held exclusively only to grow the map,
  // which LMDB allows only while no transaction of this process is open.
  base::SharedMutex mapMu_;
  // Taken by whoever wants mapMu_ exclusively, and passed through by each
  // transaction before it takes mapMu_ shared: the rwlock lets new readers in
  // while a writer waits, so without this turnstile a steady stream of reads
  // keeps the map from growing and the write waiting for as long as it lasts.
  base::Mutex turnstile_;
};

// An LMDB return code as an error (system errors keep their errno, so that
// "no space left on device" stays recognisable).
base::Error lmdbError(int rc);

}  // namespace davevizida::syncengine::kv
