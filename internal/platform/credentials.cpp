/*
 * Stores each credential as a small JSON document, sealed with Protect, in a file whose name is
 * derived from the target. Write checks the credential, encodes it, seals it and replaces the
 * file; Read undoes those steps in reverse order and stops at the first that fails. The manager
 * object holds no data of its own, so the files are the only state that calls share.
 */
#include "internal/platform/credentials.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/root.h"

namespace davevizida::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view PersistName(CredentialPersist p) {
  switch (p) {
    case CredentialPersist::kSession:
      return "session";
    case CredentialPersist::kLocalMachine:
      return "local_machine";
    case CredentialPersist::kEnterprise:
      return "enterprise";
  }
  return "";
}

// Any unknown name, the empty one included, gives kLocalMachine, which is also the default of
// Credential.
CredentialPersist PersistFromName(std::string_view name) {
  if (name == "session") return CredentialPersist::kSession;
  if (name == "enterprise") return CredentialPersist::kEnterprise;
  return CredentialPersist::kLocalMachine;
}

// One file per target, named by a digest of the case-folded target so that
// no target text can reach the file system as a path.
std::string FileFor(std::string_view target) {
  // "Mail" and "MAIL" give the same file, so writing one replaces the other. A change to the
  // folding or the digest would leave credentials already stored under names that no lookup
  // reaches.
  return (fs::path(UserDir(CurrentUser())) / "credentials" /
          (base::SHA256Hex(base::ToLower(target)) + ".cred"))
      .string();
}

class FileCredentials : public CredentialManager {
 public:
  base::Result<Credential> Read(std::string_view target) override {
    const std::string file = FileFor(target);
    base::Result<std::string> sealed = config::ReadFile(file);
    if (!sealed) {
      // Only a missing file means that there is no such credential; other read errors are passed
      // on, so callers can tell the two apart.
      if (base::Is(sealed.error(), base::ErrNotExist)) return base::Fail(ErrCredentialNotFound);
      return base::Fail(sealed.error());
    }
    base::Result<std::string> plain = Unprotect(*sealed);
    if (!plain) return base::Fail(base::Wrapf(plain.error(), "read credential: {}", plain.error()));
    // One error serves for text that is not JSON, a document that is not an object, members of the
    // wrong type and a secret that is not Base64.
    const base::Error damaged = base::New("read credential: the stored credential is damaged");
    base::Result<base::Json> doc = base::ParseJson(*plain);
    if (!doc || !doc->is_object()) return base::Fail(damaged);
    Credential c;
    std::string secretText, persist;
    // A member of the wrong type is a damaged credential, not an exception.
    base::JsonReader r(*doc);
    r.Get("target", c.TargetName).Get("user", c.UserName).Get("secret", secretText);
    r.Get("persist", persist);
    if (r.Err()) return base::Fail(damaged);
    base::Result<std::string> secret = base::Base64Decode(secretText);
    if (!secret) return base::Fail(damaged);
    c.Secret = *secret;
    c.Persist = PersistFromName(persist);
    return c;
  }

  base::Error Write(const Credential& c) override {
    // The limit applies to the raw secret, before Base64 makes it longer: 2560 bytes pass, 2561
    // are refused. An empty secret is accepted.
    if (c.TargetName.empty() || c.Secret.size() > kMaxCredentialBlobSize)
      return ErrInvalidParameter;
    Json doc{{"target", c.TargetName},
             {"user", c.UserName},
             {"secret", base::Base64Encode(c.Secret)},
             {"persist", PersistName(c.Persist)}};
    // JSON text must be UTF-8. The secret may hold any bytes because it is Base64 by now; invalid
    // bytes in the target or user name are replaced instead of making dump throw.
    base::Result<std::string> sealed =
        Protect(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!sealed) return base::Wrapf(sealed.error(), "write credential: {}", sealed.error());
    return config::WriteFileAtomic(FileFor(c.TargetName), *sealed, 0600);
  }

  base::Error Delete(std::string_view target) override {
    const std::string file = FileFor(target);
    if (::unlink(file.c_str()) == 0) return {};
    if (errno == ENOENT) return ErrCredentialNotFound;
    return base::PathErrorFromErrno("remove", file, errno);
  }
};

}  // namespace

// The manager is built on the first call, and later calls return the same one.
CredentialManager& SystemCredentials() {
  static FileCredentials manager;
  return manager;
}

}  // namespace davevizida::platform
