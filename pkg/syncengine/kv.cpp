#include "pkg/syncengine/kv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace davevizida::syncengine::kv {

namespace {

const base::Error ErrClosed = base::New("database is closed");
// A write needed more room than the map has; the write is run again after
// the map has grown. Made on first use: asking the library for its text
// before main would load it for every command, --version included.
const base::Error& ErrMapFull() {
  static const base::Error err = base::New(mdb_strerror(MDB_MAP_FULL));
  return err;
}

MDB_val val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The largest map we try before giving up on growing (1 TiB).
constexpr size_t kMaxMapSize = size_t{1} << 40;

}  // namespace

base::Error lmdbError(int rc) {
  if (rc == MDB_MAP_FULL) return ErrMapFull();
  if (rc > 0) return base::ErrnoError(rc);
  return base::New(mdb_strerror(rc));
}

// Txn ---------------------------------------------------------------------------

std::optional<std::string_view> Txn::Get(MDB_dbi bucket, std::string_view key) {
  if (key.empty()) return std::nullopt;
  MDB_val k = val(key);
  MDB_val v{};
  int rc = mdb_get(txn_, bucket, &k, &v);
  if (rc == 0) return view(v);
  if (rc != MDB_NOTFOUND && rc != MDB_BAD_VALSIZE && !err_) err_ = lmdbError(rc);
  return std::nullopt;
}

base::Error Txn::Put(MDB_dbi bucket, std::string_view key, std::string_view value) {
  MDB_val k = val(key);
  MDB_val v = val(value);
  int rc = mdb_put(txn_, bucket, &k, &v, 0);
  if (rc == MDB_BAD_VALSIZE)
    return base::Newf("key of {} bytes is longer than the database allows", key.size());
  if (rc != 0) return lmdbError(rc);
  return {};
}

base::Error Txn::Del(MDB_dbi bucket, std::string_view key) {
  if (key.empty()) return {};
  MDB_val k = val(key);
  int rc = mdb_del(txn_, bucket, &k, nullptr);
  if (rc == 0 || rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE) return {};
  return lmdbError(rc);
}

base::Error Txn::Scan(MDB_dbi bucket, std::string_view prefix, const Visit& fn) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn_, bucket, &cursor); rc != 0) return lmdbError(rc);
  MDB_val k = val(prefix);
  MDB_val v{};
  int rc = prefix.empty() ? mdb_cursor_get(cursor, &k, &v, MDB_FIRST)
                          : mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  while (rc == 0) {
    std::string_view key = view(k);
    if (key.substr(0, prefix.size()) != prefix) break;
    if (!fn(key, view(v))) break;
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  // A prefix longer than any key can be has no entries.
  if (rc == 0 || rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE) return {};
  return lmdbError(rc);
}

// DB ------------------------------------------------------------------------------

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  std::unique_ptr<DB> db(new DB());
  // Nobody else sees the database yet; held for the analysis' sake.
  base::WriterMutexLock lock(db->mapMu_);
  db->path_ = path;
  db->lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, options.mode);
  if (db->lockFd_ < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));

  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  auto deadline = clock.Steady() + options.lockTimeout;
  while (::flock(db->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::PathErrorFromErrno("lock", path, errno));
    if (clock.Steady() >= deadline) return base::Fail(ErrLocked);
    // The background context never ends, so the sleep has nothing to report.
    base::Ignore(clock.Sleep(base::Context(), std::chrono::milliseconds(10)));
  }

  if (int rc = mdb_env_create(&db->env_); rc != 0) {
    db->env_ = nullptr;
    return base::Fail(lmdbError(rc));
  }
  mdb_env_set_maxdbs(db->env_, options.maxBuckets);
  mdb_env_set_mapsize(db->env_, options.mapSize);
  // MDB_NOTLS: read transactions are not tied to a thread's slot, so any
  // number of them may run on one thread or across threads.
  if (int rc = mdb_env_open(db->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, options.mode);
      rc != 0) {
    return base::Fail(lmdbError(rc));
  }
  // Reader slots of a process that died stay taken in the lock file until
  // someone clears them; stale readers would keep old pages from reuse.
  int dead = 0;
  mdb_reader_check(db->env_, &dead);
  MDB_envinfo info{};
  mdb_env_info(db->env_, &info);
  db->mapSize_ = info.me_mapsize;
  return db;
}

namespace {

// How many transactions this thread has open: one inside another (a read
// while this thread holds the write transaction) must not queue behind a
// grower at the turnstile, which would wait for the outer one forever.
thread_local int openTransactions = 0;

// Passes the turnstile (for the outermost transaction only) and counts the
// transaction as open until the scope ends.
class openTxn {
 public:
  explicit openTxn(base::Mutex& turnstile) {
    if (openTransactions == 0) base::MutexLock pass(turnstile);
    ++openTransactions;
  }
  ~openTxn() { --openTransactions; }
  openTxn(const openTxn&) = delete;
  openTxn& operator=(const openTxn&) = delete;
};

}  // namespace

DB::~DB() {
  // Closing has nothing to report that a destructor could pass on.
  base::Ignore(Close());
}

base::Error DB::Close() {
  base::MutexLock first(turnstile_);
  base::WriterMutexLock lock(mapMu_);
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the flock
    lockFd_ = -1;
  }
  return {};
}

base::Result<std::vector<MDB_dbi>> DB::Buckets(const std::vector<std::string>& names) {
  std::vector<MDB_dbi> handles;
  base::Error err = Update([&](Txn& txn) -> base::Error {
    handles.clear();
    for (const std::string& name : names) {
      MDB_dbi dbi = 0;
      if (int rc = mdb_dbi_open(txn.txn_, name.c_str(), MDB_CREATE, &dbi); rc != 0)
        return base::Wrapf(lmdbError(rc), "create bucket {}: {}", name, lmdbError(rc));
      handles.push_back(dbi);
    }
    return {};
  });
  if (err) return base::Fail(err);
  return handles;
}

base::Error DB::View(const std::function<base::Error(Txn&)>& fn) {
  openTxn open(turnstile_);
  base::ReaderMutexLock lock(mapMu_);
  if (env_ == nullptr) return ErrClosed;
  MDB_txn* raw = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &raw); rc != 0) return lmdbError(rc);
  Txn txn(raw);
  base::Error err = fn(txn);
  mdb_txn_abort(raw);
  return err;
}

base::Error DB::Update(const std::function<base::Error(Txn&)>& fn) {
  while (true) {
    size_t seen = 0;
    {
      openTxn open(turnstile_);
      base::ReaderMutexLock lock(mapMu_);
      if (env_ == nullptr) return ErrClosed;
      seen = mapSize_.load();
      MDB_txn* raw = nullptr;
      if (int rc = mdb_txn_begin(env_, nullptr, 0, &raw); rc != 0) return lmdbError(rc);
      Txn txn(raw);
      base::Error err = fn(txn);
      if (!err) err = txn.Err();
      int rc = 0;
      if (err) {
        mdb_txn_abort(raw);
      } else {
        rc = mdb_txn_commit(raw);  // frees the transaction whatever the outcome
        if (rc == 0) return {};
        if (rc != MDB_MAP_FULL) return lmdbError(rc);
      }
      // A put that filled the map shows as an error from fn; look for it in
      // the chain rather than trusting fn to pass the code through.
      if (err && !base::Is(err, ErrMapFull())) return err;
    }
    if (base::Error err = grow(seen)) return err;
  }
}

base::Error DB::grow(size_t seen) {
  base::MutexLock first(turnstile_);
  base::WriterMutexLock lock(mapMu_);
  if (env_ == nullptr) return ErrClosed;
  // Another writer may have grown the map while this one waited.
  if (mapSize_.load() != seen) return {};
  if (seen >= kMaxMapSize) return ErrMapFull();
  size_t next = seen * 2;
  if (int rc = mdb_env_set_mapsize(env_, next); rc != 0) return lmdbError(rc);
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  mapSize_ = info.me_mapsize;
  return {};
}

}  // namespace davevizida::syncengine::kv
