// The saved secrets of a signed-in user: the storage password under the
// account's e-mail address and the account API's refresh token under
// RefreshTokenKey of it.
//
// Two kinds behind one interface: "keyring", the system credential manager
// (entries "Nimbo Zovaz:<key>"), every call bounded by a time limit because a
// keyring that never answers must not hang sign-in or sign-out; and "file",
// "credentials.json" in the configuration folder, sealed for the current
// user with data protection and replaced atomically with mode 0600.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/platform/credentials.h"

namespace davevizida::creds {

// A key without a value, in both kinds.
inline const base::Error ErrNoPassword = base::New("no saved password");
// A keyring call that did not end within its limit.
inline const base::Error ErrKeyringTimeout = base::New("the OS keyring did not answer");

inline constexpr std::string_view kService = "Nimbo Zovaz";
inline constexpr std::string_view kProbeKey = "__davevizida_probe__";

class Store {
 public:
  virtual ~Store() = default;
  // A missing key is success.
  virtual base::Error Delete(std::string_view key) = 0;
  // ErrNoPassword for a missing key.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  // "keyring" or "file".
  virtual std::string Kind() const = 0;
  virtual base::Error Set(std::string_view key, std::string_view value) = 0;
};

// "api-refresh-token:" followed by the e-mail.
std::string RefreshTokenKey(std::string_view email);

// The system credential manager. An abandoned call (one that passed its
// limit) keeps running in its own thread until the system answers; its late
// result is dropped.
class Keyring : public Store {
 public:
  struct Options {
    platform::CredentialManager* Manager = nullptr;  // none: the system's
    base::Clock* Clock = nullptr;                    // none: the system clock
    base::Duration CallLimit = std::chrono::seconds(10);
    base::Duration ProbeLimit = std::chrono::seconds(3);
  };
  Keyring() : Keyring(Options{}) {}
  explicit Keyring(Options options);

  base::Error Delete(std::string_view key) override;
  base::Result<std::string> Get(std::string_view key) override;
  std::string Kind() const override { return "keyring"; }
  base::Error Set(std::string_view key, std::string_view value) override;

  // A read of the probe entry ends within the probe limit with a value or
  // with "no such entry".
  bool Available();
  // A probe value can be written within the probe limit (it is deleted
  // again afterwards).
  bool Writable();

 private:
  Options options_;
};

// "credentials.json": "dpapi:" and the Base64 of the sealed compact JSON
// object of keys and values (sorted). A file without the prefix is read as
// the plain object; an empty map is never written, the file is removed. A
// file that cannot be read, decoded, opened or parsed makes every call fail
// and is left untouched.
class File : public Store {
 public:
  explicit File(std::string path) : Path(std::move(path)) {}

  base::Error Delete(std::string_view key) override;
  base::Result<std::string> Get(std::string_view key) override;
  std::string Kind() const override { return "file"; }
  base::Error Set(std::string_view key, std::string_view value) override;

  const std::string Path;

 private:
  base::Result<std::map<std::string, std::string>> Load() const REQUIRES(mu_);
  base::Error Save(const std::map<std::string, std::string>& values) const REQUIRES(mu_);
  base::Mutex mu_;  // held across each whole read-change-write of the file
};

// kind "file": the file at path; "keyring": the keyring, without a probe;
// any other kind: the keyring when it is available, else the file.
std::unique_ptr<Store> Open(std::string_view kind, std::string_view path,
                            const Keyring::Options& keyring = {});

// Keyring().Available() and Keyring().Writable() of the system's keyring.
bool KeyringAvailable();
bool KeyringWritable();

}  // namespace davevizida::creds
