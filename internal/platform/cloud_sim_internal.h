// The inside of SimPlatform: one core that every facility of the simulation
// (the product's and each SimProgram's file functions, Cloud Files, combase)
// shares, guarded by one lock. Callbacks are raised with that lock released.
#pragma once

#ifndef DZ_PACKAGE_PLATFORM
#error "internal/platform/cloud_sim_internal.h is private to the platform package"
#endif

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
#include "internal/base/mutex.h"
#include "internal/platform/cloud_sim.h"

namespace davevizida::platform {

using SimLock = base::MutexLock;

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

// One callback request waiting for its reply; guarded by SimCore::mu.
struct Request {
  uint64_t id = 0;
  uint32_t type = 0;
  CfConnectionKey connKey = 0;
  CfTransferKey transferKey = 0;
  std::string linuxPath;
  int64_t fileSize = 0;
  // FETCH_DATA: the file and the version it was asked for, so that data
  // sent late never lands in another file or another version.
  FileKey file;
  std::string identity;
  // FETCH_DATA: the range asked for and what arrived of it.
  int64_t offset = 0;
  int64_t length = 0;
  bool answered = false;
  bool failed = false;
  bool progressed = false;  // a chunk arrived since the waiter last looked
  bool aheadEnded = false;  // the provider ended what it sent beyond the range
  uint32_t win32 = 0;       // why it failed without a reply
  NTSTATUS status = 0;
  base::CancelFunc wake;
  // Run when the handler accepts (a rename carried out as it is
  // acknowledged); a Win32 failure of it fails the acknowledgement.
  std::function<uint32_t()> onAccept;
};

class SimCore {
 public:
  explicit SimCore(SimOptions options);
  ~SimCore();
  // Answers every open request and joins the callback threads; the core
  // stays usable for what those threads still call.
  void endCallbacks() EXCLUDES(mu);

  SimOptions opt;
  base::Clock* clock;

  base::Mutex mu;
  std::condition_variable_any cv;  // callback threads ended

  // Volumes: upper-case drive -> folder.
  struct Volume {
    std::string drive;  // as given, "C:"
    std::string folder;
    std::string fileSystem;
    uint32_t serial = 0;
  };
  std::vector<Volume> volumes GUARDED_BY(mu);

  std::map<Handle, HandleRec> handles GUARDED_BY(mu);
  std::map<FileKey, OpenFile> files GUARDED_BY(mu);
  Handle nextHandle GUARDED_BY(mu) = 0x100;

  std::vector<SyncRoot> roots GUARDED_BY(mu);
  base::Error rootsError GUARDED_BY(mu);  // the registrations file could not be read
  std::map<CfConnectionKey, Connection> connections GUARDED_BY(mu);
  CfConnectionKey nextConnection GUARDED_BY(mu) = 0x5000;
  CfTransferKey nextTransfer GUARDED_BY(mu) = 0x7000;
  std::map<uint64_t, std::shared_ptr<Request>> requests GUARDED_BY(mu);  // by request key
  // Fetches whose range has arrived: the provider may go on sending data of
  // the file beyond it (read ahead) until the file is whole, its last handle
  // closes, the provider ends the transfer or disconnects.
  std::map<uint64_t, std::shared_ptr<Request>> sendingAhead GUARDED_BY(mu);
  uint64_t nextRequest GUARDED_BY(mu) = 1;
  int callbacksRunning GUARDED_BY(mu) = 0;

  std::vector<std::string> cfLog GUARDED_BY(mu);
  std::map<std::string, uint32_t> failNext GUARDED_BY(mu);
  std::set<std::string> unresolvable GUARDED_BY(mu);
  int8_t compatMode GUARDED_BY(mu) = kPhcmApplicationDefault;
  std::map<std::string, SimClass> classes GUARDED_BY(mu);
  std::map<std::thread::id, int> apartments GUARDED_BY(mu);
  std::map<HStringHandle, std::u16string> hstrings GUARDED_BY(mu);
  HStringHandle nextHString GUARDED_BY(mu) = 0x10;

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
  base::Result<Resolved> resolve(std::string_view windowsPath) REQUIRES(mu);
  // The Windows path of a Linux path under a volume; empty when none.
  std::string windowsPathOf(const std::string& linuxPath) const REQUIRES(mu);
  const Volume* volumeOf(const std::string& linuxPath) const REQUIRES(mu);
  // The registered root that holds a Linux path; null when none.
  const SyncRoot* rootOf(const std::string& linuxPath) const REQUIRES(mu);
  Connection* connectionOf(const std::string& linuxPath) REQUIRES(mu);

  // Handles -------------------------------------------------------------
  HandleRec* handle(Handle h) REQUIRES(mu);
  std::string linuxPathOf(const HandleRec& rec) const;
  base::Result<Handle> open(uint32_t pid, std::string_view path, uint32_t access, uint32_t share,
                            uint32_t disposition, uint32_t flags) REQUIRES(mu);
  // May raise a completion callback.
  base::Error close(Handle h) REQUIRES(mu);
  bool shareConflict(const OpenFile& file, uint32_t access, uint32_t share) const REQUIRES(mu);

  // Faults and log ----------------------------------------------------------
  // The injected failure of the function's next call, or 0.
  uint32_t takeFailure(std::string_view function) REQUIRES(mu);
  void log(std::string line) REQUIRES(mu) { cfLog.push_back(std::move(line)); }

  // Placeholder records -----------------------------------------------------
  base::Result<std::optional<PlaceholderRecord>> readRecord(int fd);
  base::Result<std::optional<PlaceholderRecord>> readRecordAt(const std::string& linuxPath);
  base::Error writeRecord(int fd, const PlaceholderRecord& rec);
  base::Error removeRecord(int fd);
  // In sync: the stored flag and the unchanged (mtime, size) snapshot.
  static bool inSync(const PlaceholderRecord& rec, int64_t mtime, int64_t size);
  // The same for the item as it is now. The registered policy tracks the
  // last write time of files only: a folder whose entries change (new
  // placeholders, deletions) keeps its flag.
  static bool inSync(const PlaceholderRecord& rec, const struct stat& st);
  static void snapshot(PlaceholderRecord& rec, int64_t mtime, int64_t size);
  static int64_t presentBytes(const PlaceholderRecord& rec, int64_t size);
  static void addRange(PlaceholderRecord& rec, int64_t start, int64_t end);
  static std::vector<std::pair<int64_t, int64_t>> missing(const PlaceholderRecord& rec,
                                                          int64_t start, int64_t end);
  FindData findData(const std::string& linuxPath, const std::string& name) REQUIRES(mu);

  // Sync-root registrations, kept under the state folder.
  base::Error loadRoots() REQUIRES(mu);
  base::Error saveRoots() REQUIRES(mu);

  // Callbacks ---------------------------------------------------------------
  // Raises a callback on a thread of its own and waits for its reply with
  // the lock released; the reply's status, or a time-out / disconnect error
  // as a Win32 number.
  struct Raised {
    bool replied = false;
    NTSTATUS status = 0;
    uint32_t win32 = 0;  // why there was no reply
  };
  Raised raise(Connection& conn, uint32_t type, const std::string& linuxPath, uint32_t pid,
               const std::function<void(CfCallbackParameters&)>& fill, int64_t offset = 0,
               int64_t length = 0, std::string extraPath = "",
               std::function<uint32_t()> onAccept = nullptr) REQUIRES(mu);
  // Fires a callback that needs no reply (a completion, a cancellation,
  // which carries the transfer key of the fetch it ends).
  void notify(Connection& conn, uint32_t type, const std::string& linuxPath, uint32_t pid,
              const std::function<void(CfCallbackParameters&)>& fill, CfTransferKey transferKey = 0)
      REQUIRES(mu);
  // Brings the missing data of [start, end) of an open placeholder in
  // through FETCH_DATA, with the lock released while it waits; 0 or the
  // Win32 number of the failure.
  uint32_t fetch(Handle h, uint32_t pid, int64_t start, int64_t end) REQUIRES(mu);
  // Data of a file arrived: every fetch of it whose range is now present is
  // answered, and once the file is whole nothing more is taken ahead.
  void arrived(const std::string& linuxPath, const FileKey& file, const PlaceholderRecord& rec)
      REQUIRES(mu);
  // The file's last handle closed (or the provider went): data sent ahead is
  // no longer taken.
  void endSendingAhead(const FileKey& file) REQUIRES(mu);
  struct CallbackThread {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under mu as the thread ends
  };
  std::vector<CallbackThread> callbackThreads GUARDED_BY(mu);

  // Directory changes (cloud_sim_watch.cpp).
  base::Error readDirectoryChanges(Handle h, void* buffer, uint32_t length, bool subtree,
                                   uint32_t filter) REQUIRES(mu);
  // Waits with the lock released.
  base::Result<uint32_t> getOverlappedResult(Handle h, bool wait) REQUIRES(mu);
  base::Error cancelIo(Handle h) REQUIRES(mu);
  void closeWatch(HandleRec& rec) REQUIRES(mu);
  void reapThreads() REQUIRES(mu);
  // Starts fn on a callback thread of its own.
  void startCallback(std::function<void()> fn) REQUIRES(mu);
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
