// The inside of SimPlatform: one core that every facility of the simulation
// (the product's and each SimProgram's file functions, Cloud Files, combase)
// shares, guarded by one lock. Callbacks are raised with that lock released.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/cloud_sim.h"

#if !__has_include("internal/base/mutex.h")
namespace davevizida::base {
inline void Ignore(const Error&) {}
}  // namespace davevizida::base
#endif

namespace davevizida::platform {

using SimMutex = std::mutex;
using SimLock = std::unique_lock<std::mutex>;

// The placeholder record kept in the file's extended attribute.
struct PlaceholderRecord {
  bool syncRoot = false;
  bool inSync = false;
  bool populationDisabled = false;
  uint32_t pin = 0;
  int64_t snapMtime = 0;  // ns since 1970; in sync only while unchanged
  int64_t snapSize = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // data present
  std::string identity;
};

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileKey&) const = default;
};

struct ByteLock {
  Handle h = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

struct OpenFile {
  std::vector<Handle> handles;
  bool deletePending = false;
  bool isDir = false;
  std::vector<ByteLock> locks;
};

struct DirWatch;

struct HandleRec {
  enum class Kind { kFile, kSearch } kind = Kind::kFile;
  int fd = -1;
  FileKey key;
  bool isDir = false;
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t flags = 0;
  uint32_t pid = 0;
  int64_t position = 0;
  std::vector<FindData> entries;  // a search's results
  size_t next = 0;
  std::shared_ptr<DirWatch> watch;
};

struct SyncRoot {
  std::string windowsPath;  // as registered
  std::string linuxPath;
  std::string providerName;
  std::string providerVersion;
  std::string identity;
};

struct Connection {
  CfConnectionKey key = 0;
  std::string linuxRoot;
  std::vector<CfCallbackRegistration> callbacks;
  const void* context = nullptr;
  uint32_t flags = 0;
};

// One callback request waiting for its reply.
struct Request {
  uint64_t id = 0;
  uint32_t type = 0;
  CfConnectionKey connKey = 0;
  CfTransferKey transferKey = 0;
  std::string linuxPath;
  int64_t fileSize = 0;
  // FETCH_DATA: the range asked for and what arrived of it.
  int64_t offset = 0;
  int64_t length = 0;
  bool answered = false;
  bool failed = false;
  bool progressed = false;  // a chunk arrived since the waiter last looked
  uint32_t win32 = 0;       // why it failed without a reply
  NTSTATUS status = 0;
  base::CancelFunc wake;
};

class SimCore {
 public:
  explicit SimCore(SimOptions options);
  ~SimCore();

  SimOptions opt;
  base::Clock* clock;

  SimMutex mu;
  std::condition_variable_any cv;  // requests answered, watches fed

  // Volumes: upper-case drive -> folder.
  struct Volume {
    std::string drive;  // as given, "C:"
    std::string folder;
    std::string fileSystem;
    uint32_t serial = 0;
  };
  std::vector<Volume> volumes;

  std::map<Handle, HandleRec> handles;
  std::map<FileKey, OpenFile> files;
  Handle nextHandle = 0x100;

  std::vector<SyncRoot> roots;
  std::map<CfConnectionKey, Connection> connections;
  CfConnectionKey nextConnection = 0x5000;
  CfTransferKey nextTransfer = 0x7000;
  std::map<uint64_t, std::shared_ptr<Request>> requests;  // by request key
  uint64_t nextRequest = 1;
  int callbacksRunning = 0;

  std::vector<std::string> cfLog;
  std::map<std::string, uint32_t> failNext;
  std::set<std::string> unresolvable;
  int8_t compatMode = kPhcmApplicationDefault;
  std::map<std::string, SimClass> classes;
  std::map<std::thread::id, int> apartments;
  std::map<HStringHandle, std::u16string> hstrings;
  HStringHandle nextHString = 0x10;

  // Path resolution ---------------------------------------------------------
  struct Resolved {
    std::string linuxPath;  // the item's path (the last name as asked when missing)
    std::string parentLinux;
    std::string name;  // the last name as asked
    bool exists = false;
    bool isRoot = false;  // the drive's root
    const Volume* volume = nullptr;
  };
  // win32 2 when the item is missing (exists false), 3 when a parent is.
  base::Result<Resolved> resolve(std::string_view windowsPath);
  // The Windows path of a Linux path under a volume; empty when none.
  std::string windowsPathOf(const std::string& linuxPath) const;
  const Volume* volumeOf(const std::string& linuxPath) const;
  // The registered root that holds a Linux path; null when none.
  const SyncRoot* rootOf(const std::string& linuxPath) const;
  Connection* connectionOf(const std::string& linuxPath);

  // Handles -------------------------------------------------------------
  HandleRec* handle(Handle h);
  std::string linuxPathOf(const HandleRec& rec) const;
  base::Result<Handle> open(uint32_t pid, std::string_view path, uint32_t access, uint32_t share,
                            uint32_t disposition, uint32_t flags);
  base::Error close(SimLock& lock, Handle h);
  bool shareConflict(const OpenFile& file, uint32_t access, uint32_t share) const;

  // Faults and log ----------------------------------------------------------
  // The injected failure of the function's next call, or 0.
  uint32_t takeFailure(std::string_view function);
  void log(std::string line) { cfLog.push_back(std::move(line)); }

  // Placeholder records -----------------------------------------------------
  base::Result<std::optional<PlaceholderRecord>> readRecord(int fd);
  base::Result<std::optional<PlaceholderRecord>> readRecordAt(const std::string& linuxPath);
  base::Error writeRecord(int fd, const PlaceholderRecord& rec);
  base::Error removeRecord(int fd);
  // In sync: the stored flag and the unchanged (mtime, size) snapshot.
  static bool inSync(const PlaceholderRecord& rec, int64_t mtime, int64_t size);
  static void snapshot(PlaceholderRecord& rec, int64_t mtime, int64_t size);
  static int64_t presentBytes(const PlaceholderRecord& rec, int64_t size);
  static void addRange(PlaceholderRecord& rec, int64_t start, int64_t end);
  static std::vector<std::pair<int64_t, int64_t>> missing(const PlaceholderRecord& rec,
                                                          int64_t start, int64_t end);
  FindData findData(const std::string& linuxPath, const std::string& name);

  // Sync-root registrations, kept under the state folder.
  base::Error loadRoots();
  base::Error saveRoots();

  // Callbacks ---------------------------------------------------------------
  // Raises a callback on a thread of its own and waits for its reply with
  // the lock released; the reply's status, or a time-out / disconnect error
  // as a Win32 number.
  struct Raised {
    bool replied = false;
    NTSTATUS status = 0;
    uint32_t win32 = 0;  // why there was no reply
  };
  Raised raise(SimLock& lock, Connection& conn, uint32_t type, const std::string& linuxPath,
               uint32_t pid, const std::function<void(CfCallbackParameters&)>& fill,
               int64_t offset = 0, int64_t length = 0, std::string extraPath = "");
  // Fires a callback that needs no reply (a completion).
  void notify(SimLock& lock, Connection& conn, uint32_t type, const std::string& linuxPath,
              uint32_t pid, const std::function<void(CfCallbackParameters&)>& fill);
  // Brings the missing data of [start, end) of an open placeholder in
  // through FETCH_DATA; 0 or the Win32 number of the failure.
  uint32_t fetch(SimLock& lock, Handle h, uint32_t pid, int64_t start, int64_t end);
  struct CallbackThread {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under mu as the thread ends
  };
  std::vector<CallbackThread> callbackThreads;

  // Directory changes (cloud_sim_watch.cpp).
  base::Error readDirectoryChanges(Handle h, void* buffer, uint32_t length, bool subtree,
                                   uint32_t filter);
  base::Result<uint32_t> getOverlappedResult(SimLock& lock, Handle h, bool wait);
  base::Error cancelIo(Handle h);
  void closeWatch(HandleRec& rec);
  void reapThreads();
  // Starts fn on a callback thread of its own.
  void startCallback(std::function<void()> fn);
};

int64_t StatMtimeNs(const struct stat& st);

// FILETIME counts and Linux times.
int64_t FiletimeFromNs(int64_t ns);
int64_t NsFromFiletime(int64_t filetime);

// Case-insensitive name comparison as NTFS does it.
bool SameName(std::string_view a, std::string_view b);
// "*" and "?" matching, case-insensitive.
bool MatchPattern(std::string_view pattern, std::string_view name);

// The file functions bound to one process ID.
std::unique_ptr<Files> NewSimFiles(SimCore& core, uint32_t pid);
std::unique_ptr<CloudFiles> NewSimCloudFiles(SimCore& core);
std::unique_ptr<Combase> NewSimCombase(SimCore& core);

}  // namespace davevizida::platform
