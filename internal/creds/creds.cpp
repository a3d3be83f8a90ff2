#include "internal/creds/creds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/data_protection.h"

namespace davevizida::creds {
namespace {

constexpr std::string_view kSealPrefix = "dpapi:";

std::string Target(std::string_view key) {
  return std::string(kService) + ":" + std::string(key);
}

// Runs call in a thread of its own and waits at most limit for its result.
// The thread is left to finish on its own when the limit passes first: a
// keyring that hangs must not hang the caller, and there is no way to cancel
// a call into it. Its late result lands in the shared slot and is dropped.
template <class T>
base::Result<T> WithTimeout(base::Clock& clock, base::Duration limit,
                            std::function<base::Result<T>()> call) {
  struct Slot {
    base::Mutex mu;
    std::optional<base::Result<T>> result GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([slot, call = std::move(call), cancel = cancel] {
    base::Result<T> r = call();
    {
      base::MutexLock lock(slot->mu);
      slot->result = std::move(r);
    }
    cancel();
  }).detach();
  // Ends early when the call is done; either way the slot tells the outcome.
  base::Ignore(clock.Sleep(ctx, limit));
  base::MutexLock lock(slot->mu);
  if (slot->result) return std::move(*slot->result);
  return base::Fail(ErrKeyringTimeout);
}

base::Error WithTimeout(base::Clock& clock, base::Duration limit,
                        std::function<base::Error()> call) {
  base::Result<bool> r =
      WithTimeout<bool>(clock, limit, [call = std::move(call)]() -> base::Result<bool> {
        if (base::Error err = call()) return base::Fail(err);
        return true;
      });
  return r ? base::Error() : r.error();
}

// Held across one read-change-write of the file by every store value in
// every process: two writers that each wrote back what they had read would
// undo each other's change (a password saved again after a sign-out removed
// it, or one lost that a sign-in had just saved). The lock is the file's
// folder's, since the file itself is replaced at every write.
class FolderLock {
 public:
  // create: make the folder first (a Set writes into it anyway); without
  // a folder there is nothing to change and nothing to lock.
  FolderLock(const std::string& path, bool create) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    // A folder that cannot be made fails the write that follows.
    if (create) base::Ignore(config::MkdirAll(dir, 0700));
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string RefreshTokenKey(std::string_view email) {
  return "api-refresh-token:" + std::string(email);
}

// Keyring ---------------------------------------------------------------------

Keyring::Keyring(Options options) : options_(options) {
  if (options_.Manager == nullptr) options_.Manager = &platform::SystemCredentials();
  if (options_.Clock == nullptr) options_.Clock = &base::SystemClock();
}

base::Result<std::string> Keyring::Get(std::string_view key) {
  platform::CredentialManager* cm = options_.Manager;
  std::string target = Target(key);
  return WithTimeout<std::string>(*options_.Clock, options_.CallLimit,
                                  [cm, target]() -> base::Result<std::string> {
                                    base::Result<platform::Credential> c = cm->Read(target);
                                    if (!c) {
                                      if (base::Is(c.error(), platform::ErrCredentialNotFound))
                                        return base::Fail(ErrNoPassword);
                                      return base::Fail(c.error());
                                    }
                                    return c->Secret;
                                  });
}

base::Error Keyring::Set(std::string_view key, std::string_view value) {
  platform::CredentialManager* cm = options_.Manager;
  platform::Credential c{Target(key), std::string(key), std::string(value),
                         platform::CredentialPersist::kLocalMachine};
  return WithTimeout(*options_.Clock, options_.CallLimit, [cm, c] { return cm->Write(c); });
}

base::Error Keyring::Delete(std::string_view key) {
  platform::CredentialManager* cm = options_.Manager;
  std::string target = Target(key);
  return WithTimeout(*options_.Clock, options_.CallLimit, [cm, target]() -> base::Error {
    base::Error err = cm->Delete(target);
    if (base::Is(err, platform::ErrCredentialNotFound)) return {};
    return err;
  });
}

bool Keyring::Available() {
  platform::CredentialManager* cm = options_.Manager;
  std::string target = Target(kProbeKey);
  base::Error err =
      WithTimeout(*options_.Clock, options_.ProbeLimit, [cm, target]() -> base::Error {
        base::Result<platform::Credential> c = cm->Read(target);
        if (c || base::Is(c.error(), platform::ErrCredentialNotFound)) return {};
        return c.error();
      });
  return !err;
}

bool Keyring::Writable() {
  platform::CredentialManager* cm = options_.Manager;
  platform::Credential probe{Target(kProbeKey), std::string(kProbeKey), "1",
                             platform::CredentialPersist::kLocalMachine};
  if (WithTimeout(*options_.Clock, options_.ProbeLimit, [cm, probe] { return cm->Write(probe); }))
    return false;
  // The write worked, which is what the probe asks; a probe entry left
  // behind is harmless.
  base::Ignore(Delete(kProbeKey));
  return true;
}

bool KeyringAvailable() {
  return Keyring().Available();
}
bool KeyringWritable() {
  return Keyring().Writable();
}

// File ------------------------------------------------------------------------

base::Result<std::map<std::string, std::string>> File::Load() const {
  std::map<std::string, std::string> values;
  base::Result<std::string> data = config::ReadFile(Path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return values;
    return base::Fail(data.error());
  }
  std::string plain = std::move(*data);
  if (plain.starts_with(kSealPrefix)) {
    base::Result<std::string> blob =
        base::Base64Decode(base::TrimSpace(std::string_view(plain).substr(kSealPrefix.size())));
    if (!blob) return base::Fail(base::Wrap(blob.error(), "read the password file"));
    base::Result<std::string> opened = platform::Unprotect(*blob);
    if (!opened) return base::Fail(base::Wrap(opened.error(), "decrypt the password file"));
    plain = std::move(*opened);
  }
  base::Error err;
  base::Result<base::Json> doc = base::ParseJson(plain);
  if (!doc) {
    err = doc.error();  // names where and why, never the file's bytes
  } else if (doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        err = base::Newf("the value of {} is not a text", base::Quote(k));
        break;
      }
      values[k] = v.get<std::string>();
    }
  } else if (!doc->is_null()) {
    err = base::New("not a JSON object");
  }
  if (err) return base::Fail(base::Wrapf(err, "parse {}: {}", Path, err));
  return values;
}

base::Error File::Save(const std::map<std::string, std::string>& values) const {
  if (values.empty()) {
    if (::unlink(Path.c_str()) == 0 || errno == ENOENT) return {};
    return base::PathErrorFromErrno("remove", Path, errno);
  }
  base::Json doc = base::Json::object();
  for (const auto& [k, v] : values) doc[k] = v;
  base::Result<std::string> sealed = platform::Protect(base::Marshal(doc));
  if (!sealed) return base::Wrap(sealed.error(), "encrypt the password file");
  return config::WriteFileAtomic(Path, std::string(kSealPrefix) + base::Base64Encode(*sealed),
                                 0600);
}

base::Result<std::string> File::Get(std::string_view key) {
  base::MutexLock lock(mu_);
  base::Result<std::map<std::string, std::string>> values = Load();
  if (!values) return base::Fail(values.error());
  auto it = values->find(std::string(key));
  if (it == values->end()) return base::Fail(ErrNoPassword);
  return it->second;
}

base::Error File::Set(std::string_view key, std::string_view value) {
  base::MutexLock lock(mu_);
  const FolderLock folder(Path, true);
  base::Result<std::map<std::string, std::string>> values = Load();
  if (!values) return values.error();
  (*values)[std::string(key)] = std::string(value);
  return Save(*values);
}

base::Error File::Delete(std::string_view key) {
  base::MutexLock lock(mu_);
  const FolderLock folder(Path, false);
  base::Result<std::map<std::string, std::string>> values = Load();
  if (!values) return values.error();
  values->erase(std::string(key));
  return Save(*values);
}

std::unique_ptr<Store> Open(std::string_view kind, std::string_view path,
                            const Keyring::Options& keyring) {
  if (kind == "file") return std::make_unique<File>(std::string(path));
  if (kind == "keyring") return std::make_unique<Keyring>(keyring);
  auto k = std::make_unique<Keyring>(keyring);
  if (k->Available()) return k;
  return std::make_unique<File>(std::string(path));
}

}  // namespace davevizida::creds
