#include "internal/platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/root.h"
#include "internal/platform/sessions.h"
#include "internal/platform/win_types.h"

namespace davevizida::platform::registry {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// On disk a key is {"values": {name: {"type": ..., "data": ...}}, "keys":
// {name: key}}; names keep their case and are found without regard to it.

constexpr std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kString:
      return "REG_SZ";
    case ValueType::kExpandString:
      return "REG_EXPAND_SZ";
    case ValueType::kBinary:
      return "REG_BINARY";
    case ValueType::kDWord:
      return "REG_DWORD";
    case ValueType::kQWord:
      return "REG_QWORD";
  }
  return "";
}

base::Result<ValueType> TypeFromName(const Json& v) {
  for (ValueType t : {ValueType::kString, ValueType::kExpandString, ValueType::kBinary,
                      ValueType::kDWord, ValueType::kQWord}) {
    if (v.is_string() && v.get_ref<const std::string&>() == TypeName(t)) return t;
  }
  return base::Fail(ErrUnexpectedType);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The user (by folder name) that a SID names; see the header.
std::string UserOfSid(std::string_view sid) {
  constexpr std::string_view kLocal = "S-1-5-21-0-0-0-";
  if (sid.size() > kLocal.size() && base::AsciiEqualFold(sid.substr(0, kLocal.size()), kLocal)) {
    std::string_view digits = sid.substr(kLocal.size());
    uint64_t uid = 0;
    bool numeric = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
      if (c < '0' || c > '9') numeric = false;
      if (numeric) uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (numeric && uid <= UINT32_MAX) {
      if (uid == ::getuid()) return platform::CurrentUser();
      if (std::optional<std::string> name = LoginNameOf(static_cast<uint32_t>(uid))) return *name;
      return "uid-" + std::to_string(uid);
    }
  }
  return std::string(sid);
}

// The member of an object whose name matches without regard to case.
Json* Find(Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto& [key, value] : object.items())
    if (base::EqualFold(key, name)) return &value;
  return nullptr;
}
const Json* Find(const Json& object, std::string_view name) {
  return Find(const_cast<Json&>(object), name);
}

// A hive and the path's parts inside its tree.
struct Located {
  Hive hive;
  std::vector<std::string> parts;
};

// The hives attached under HKEY_USERS by name ("reg load"), kept in
// <root>/machine/hives.json: name -> {"user": <user folder>, "classes": bool}.
std::string HivesFile() {
  return (fs::path(MachineDir()) / "hives.json").string();
}

base::Result<Json> ReadHives() {
  base::Result<std::string> text = config::ReadFile(HivesFile());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return Json::object();
    return base::Fail(text.error());
  }
  base::Result<Json> doc = base::ParseJson(*text);
  if (!doc || !doc->is_object())
    return base::Fail(base::Newf("registry file {} is damaged", HivesFile()));
  return doc;
}

// Whether the hive of the SID is loaded: the process's own user's always,
// another user's while they have a session.
bool Loaded(std::string_view sid) {
  if (std::optional<uint32_t> uid = sessions::UIDOfSID(sid); uid && *uid == ::getuid()) return true;
  base::Result<std::vector<sessions::Session>> list = sessions::List();
  if (!list) return false;
  for (const sessions::Session& s : *list)
    if (base::AsciiEqualFold(s.SID, sid)) return true;
  return false;
}

base::Result<Located> Locate(const Hive& hive, std::string_view path) {
  std::vector<std::string> parts = SplitPath(path);
  if (!hive.IsUsers()) return Located{hive, std::move(parts)};
  // HKEY_USERS itself holds no values and cannot be changed.
  if (parts.empty()) return base::Fail(Win32(win32::kAccessDenied));
  std::string name = parts.front();
  parts.erase(parts.begin());
  base::Result<Json> hives = ReadHives();
  if (!hives) return base::Fail(hives.error());
  if (const Json* attached = Find(*hives, name); attached != nullptr && attached->is_object()) {
    // Another program or a damaged disk may have left fields of other types.
    const Json* user = Find(*attached, "user");
    const Json* classes = Find(*attached, "classes");
    if (user == nullptr || !user->is_string() || (classes != nullptr && !classes->is_boolean()))
      return base::Fail(base::Newf("registry file {} is damaged", HivesFile()));
    if (classes != nullptr && classes->get<bool>())
      parts.insert(parts.begin(), {"Software", "Classes"});
    return Located{Hive::User(user->get<std::string>()), std::move(parts)};
  }
  constexpr std::string_view kClasses = "_Classes";
  if (name.size() > kClasses.size() &&
      base::AsciiEqualFold(std::string_view(name).substr(name.size() - kClasses.size()),
                           kClasses)) {
    name.resize(name.size() - kClasses.size());
    parts.insert(parts.begin(), {"Software", "Classes"});
  }
  if (!Loaded(name)) return base::Fail(ErrNotExist);
  return Located{Hive::User(UserOfSid(name)), std::move(parts)};
}

// The key at parts below node; with create, missing keys are made.
Json* Walk(Json& node, const std::vector<std::string>& parts, bool create) {
  Json* cur = &node;
  for (const std::string& part : parts) {
    if (!cur->is_object()) return nullptr;
    Json* keys = Find(*cur, "keys");
    Json* next = keys != nullptr ? Find(*keys, part) : nullptr;
    if (next == nullptr) {
      if (!create) return nullptr;
      if (keys == nullptr || !keys->is_object()) {
        (*cur)["keys"] = Json::object();
        keys = &(*cur)["keys"];
      }
      (*keys)[part] = Json{{"values", Json::object()}, {"keys", Json::object()}};
      next = &(*keys)[part];
    }
    cur = next;
  }
  // A key a damaged file holds as some other value is no key.
  return cur->is_object() ? cur : nullptr;
}

base::Mutex processMu;  // one process's readers and writers of any tree

// Windows' limit on one key name, in UTF-16 units.
constexpr size_t kMaxKeyName = 255;

std::string DenyMarker() {
  return (fs::path(MachineDir()) / "registry-writes-denied").string();
}

// Whether this process may change the machine's tree: the switch is off and
// the file (or the nearest folder that exists on its way) is writable.
bool MachineWritable(const std::string& file) {
  if (::access(DenyMarker().c_str(), F_OK) == 0) return false;
  fs::path p(file);
  while (!p.empty()) {
    if (::access(p.c_str(), F_OK) == 0) return ::access(p.c_str(), W_OK) == 0;
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return true;
}

// Holds an exclusive flock on the tree's lock file for one change, so that
// writers in other processes do not lose each other's changes.
class FileLock {
 public:
  explicit FileLock(const std::string& file) : path_(file + ".lock") {
    // Never through a link: the folder of a user's tree is theirs, and root
    // changes it during the machine-wide clean-up.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = base::PathErrorFromErrno("open", path_, errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      err_ = base::Newf("open {}: not a plain file", path_);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err_ = base::PathErrorFromErrno("lock", path_, errno);
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Err() const { return err_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  base::Error err_;
};

// Whose a user's tree stays when root writes it (their hive loaded by the
// machine-wide clean-up), as a hive file keeps its owner on Windows: the
// owner of the tree's folder, unless that is root.
std::optional<std::pair<uid_t, gid_t>> treeOwner(const Hive& hive, const std::string& file) {
  if (hive.IsMachine() || ::geteuid() != 0) return std::nullopt;
  struct stat dir {};
  const std::string folder = fs::path(file).parent_path().string();
  if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid == 0)
    return std::nullopt;
  return std::make_pair(dir.st_uid, dir.st_gid);
}

// Hands the file open at fd to owner. Only by its descriptor, and only a
// plain file with no other name: the folder's owner could have put a link
// or a second name of any file there.
base::Error giveTo(int fd, const std::string& name, std::pair<uid_t, gid_t> owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathErrorFromErrno("chown", name, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return base::Newf("chown {}: not a plain file of its own", name);
  if (::fchown(fd, owner.first, owner.second) != 0)
    return base::PathErrorFromErrno("chown", name, errno);
  return {};
}

base::Result<Json> ReadTree(const std::string& file) {
  base::Result<std::string> text = config::ReadFile(file);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist))
      return Json{{"values", Json::object()}, {"keys", Json::object()}};
    return base::Fail(text.error());
  }
  // Through the base's reader: its nesting limit keeps a damaged file of any
  // depth off the stack's edge.
  base::Result<Json> tree = base::ParseJson(*text);
  if (!tree || !tree->is_object())
    return base::Fail(base::Newf("registry file {} is damaged", file));
  return tree;
}

base::Error MakeFolder(const std::string& file) {
  return config::MkdirAll(fs::path(file).parent_path().string(), 0700);
}

// Runs fn on the tree as it is now. Readers take no file lock: every change
// replaces the file atomically, so a reader sees one whole version, and a
// reader without write access to the folder (another user's machine tree)
// still reads.
base::Error View(const Hive& hive, const std::function<base::Error(const Json&)>& fn) {
  base::MutexLock guard(processMu);
  base::Result<Json> tree = ReadTree(hive.File());
  if (!tree) return tree.error();
  return fn(*tree);
}

// Runs fn on the tree under an exclusive lock and writes the result back when
// fn succeeded.
base::Error Change(const Hive& hive, const std::function<base::Error(Json&)>& fn) {
  base::MutexLock guard(processMu);
  const std::string file = hive.File();
  if (hive.IsMachine() && !MachineWritable(file)) return Win32(win32::kAccessDenied);
  if (base::Error err = MakeFolder(file)) return err;
  FileLock lock(file);
  if (base::Error err = lock.Err()) return err;
  const auto owner = treeOwner(hive, file);
  // At once, so that a change that fails leaves no lock of root's in the
  // user's folder to refuse their own later changes.
  if (owner) {
    if (base::Error err = giveTo(lock.fd(), lock.path(), *owner)) return err;
  }
  base::Result<Json> tree = ReadTree(file);
  if (!tree) return tree.error();
  if (base::Error err = fn(*tree)) return err;
  std::string text = tree->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (base::Error err = config::WriteFileAtomic(file, text, 0600)) return err;
  if (owner) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::PathErrorFromErrno("chown", file, errno);
    base::Error err = giveTo(fd, file, *owner);
    ::close(fd);
    if (err) return err;
  }
  return {};
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

base::Result<std::string> Unhex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return base::Fail(ErrUnexpectedType);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(ErrUnexpectedType);
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The stored value of name in the key, with its type.
struct Stored {
  ValueType type;
  Json data;
};

base::Result<Stored> ReadValue(const Hive& hive, const std::vector<std::string>& parts,
                               std::string_view name) {
  Stored out{};
  base::Error err = View(hive, [&](const Json& tree) -> base::Error {
    const Json* key = Walk(const_cast<Json&>(tree), parts, false);
    if (key == nullptr) return ErrNotExist;
    const Json* values = Find(*key, "values");
    const Json* v = values ? Find(*values, name) : nullptr;
    if (v == nullptr || !v->is_object()) return ErrNotExist;
    base::Result<ValueType> type = TypeFromName(v->value("type", Json()));
    if (!type) return type.error();
    out.type = *type;
    out.data = v->value("data", Json());
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace

Hive Hive::CurrentUser() {
  return Hive(Kind::kUser, "");
}
Hive Hive::User(std::string name) {
  return Hive(Kind::kUser, std::move(name));
}
Hive Hive::LocalMachine() {
  return Hive(Kind::kMachine, "");
}
Hive Hive::Users() {
  return Hive(Kind::kUsers, "");
}

std::string Hive::File() const {
  if (kind_ == Kind::kUsers) return "";
  fs::path dir = kind_ == Kind::kMachine
                     ? fs::path(MachineDir())
                     : fs::path(UserDir(user_.empty() ? platform::CurrentUser() : user_));
  return (dir / "registry.json").string();
}

base::Error SetMachineWritesDenied(bool denied) {
  const std::string marker = DenyMarker();
  if (!denied) {
    std::error_code ec;
    fs::remove(marker, ec);
    return ec ? base::PathErrorFromErrno("remove", marker, ec.value()) : base::Error();
  }
  if (base::Error err = MakeFolder(marker)) return err;
  return config::WriteFileAtomic(marker, "", 0600);
}

base::Result<Key> Key::Open(const Hive& hive, std::string_view path) {
  base::Result<Located> at = Locate(hive, path);
  if (!at) return base::Fail(at.error());
  base::Error err = View(at->hive, [&](const Json& tree) -> base::Error {
    return Walk(const_cast<Json&>(tree), at->parts, false) ? base::Error() : ErrNotExist;
  });
  if (err) return base::Fail(err);
  return Key(at->hive, std::string(path), std::move(at->parts));
}

base::Result<Key> Key::Create(const Hive& hive, std::string_view path) {
  base::Result<Located> at = Locate(hive, path);
  if (!at) return base::Fail(at.error());
  for (const std::string& part : at->parts) {
    // Windows counts UTF-16 units.
    base::Result<std::u16string> wide = UTF16FromString(part);
    if (!wide || wide->size() > kMaxKeyName) return base::Fail(Win32(win32::kInvalidParameter));
  }
  base::Error err = Change(at->hive, [&](Json& tree) -> base::Error {
    Walk(tree, at->parts, true);
    return {};
  });
  if (err) return base::Fail(err);
  return Key(at->hive, std::string(path), std::move(at->parts));
}

base::Result<std::string> Key::GetString(std::string_view name) const {
  base::Result<Stored> v = ReadValue(hive_, parts_, name);
  if (!v) return base::Fail(v.error());
  if ((v->type != ValueType::kString && v->type != ValueType::kExpandString) ||
      !v->data.is_string())
    return base::Fail(ErrUnexpectedType);
  return v->data.get<std::string>();
}

base::Result<uint64_t> Key::GetInteger(std::string_view name) const {
  base::Result<Stored> v = ReadValue(hive_, parts_, name);
  if (!v) return base::Fail(v.error());
  if ((v->type != ValueType::kDWord && v->type != ValueType::kQWord) ||
      !v->data.is_number_unsigned())
    return base::Fail(ErrUnexpectedType);
  return v->data.get<uint64_t>();
}

base::Result<std::string> Key::GetBinary(std::string_view name) const {
  base::Result<Stored> v = ReadValue(hive_, parts_, name);
  if (!v) return base::Fail(v.error());
  if (v->type != ValueType::kBinary || !v->data.is_string()) return base::Fail(ErrUnexpectedType);
  return Unhex(v->data.get<std::string>());
}

base::Result<ValueType> Key::GetType(std::string_view name) const {
  base::Result<Stored> v = ReadValue(hive_, parts_, name);
  if (!v) return base::Fail(v.error());
  return v->type;
}

namespace {
base::Error SetValue(const Hive& hive, const std::vector<std::string>& parts, std::string_view name,
                     ValueType type, Json data) {
  return Change(hive, [&](Json& tree) -> base::Error {
    Json* key = Walk(tree, parts, false);
    if (key == nullptr) return ErrNotExist;
    Json& values = (*key)["values"];
    if (!values.is_object()) values = Json::object();
    Json stored{{"type", TypeName(type)}, {"data", std::move(data)}};
    if (Json* old = Find(values, name)) {
      *old = std::move(stored);
    } else {
      values[std::string(name)] = std::move(stored);
    }
    return {};
  });
}
}  // namespace

base::Error Key::SetString(std::string_view name, std::string_view value) {
  return SetValue(hive_, parts_, name, ValueType::kString, Json(std::string(value)));
}
base::Error Key::SetExpandString(std::string_view name, std::string_view value) {
  return SetValue(hive_, parts_, name, ValueType::kExpandString, Json(std::string(value)));
}
base::Error Key::SetDWord(std::string_view name, uint32_t value) {
  return SetValue(hive_, parts_, name, ValueType::kDWord, Json(static_cast<uint64_t>(value)));
}
base::Error Key::SetQWord(std::string_view name, uint64_t value) {
  return SetValue(hive_, parts_, name, ValueType::kQWord, Json(value));
}
base::Error Key::SetBinary(std::string_view name, std::string_view bytes) {
  return SetValue(hive_, parts_, name, ValueType::kBinary, Json(Hex(bytes)));
}

base::Error Key::DeleteValue(std::string_view name) {
  return Change(hive_, [&](Json& tree) -> base::Error {
    Json* key = Walk(tree, parts_, false);
    if (key == nullptr) return ErrNotExist;
    Json& values = (*key)["values"];
    if (!values.is_object()) return ErrNotExist;
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (base::EqualFold(it.key(), name)) {
        values.erase(it);
        return {};
      }
    }
    return ErrNotExist;
  });
}

namespace {
base::Result<std::vector<std::string>> Names(const Hive& hive,
                                             const std::vector<std::string>& parts,
                                             std::string_view member) {
  std::vector<std::string> names;
  base::Error err = View(hive, [&](const Json& tree) -> base::Error {
    const Json* key = Walk(const_cast<Json&>(tree), parts, false);
    if (key == nullptr) return ErrNotExist;
    if (const Json* m = Find(*key, member); m != nullptr && m->is_object())
      for (const auto& [name, value] : m->items()) names.push_back(name);
    return {};
  });
  if (err) return base::Fail(err);
  return names;
}
}  // namespace

base::Result<std::vector<std::string>> Key::ValueNames() const {
  return Names(hive_, parts_, "values");
}
base::Result<std::vector<std::string>> Key::SubKeyNames() const {
  return Names(hive_, parts_, "keys");
}

base::Error LoadHive(std::string_view name, std::string_view file) {
  struct stat st {};
  if (::stat(std::string(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrNotExist;
  fs::path p(file);
  bool classes = base::AsciiEqualFold(p.filename().string(), "UsrClass.dat");
  if (!classes && !base::AsciiEqualFold(p.filename().string(), "NTUSER.DAT"))
    return Win32(win32::kInvalidParameter);
  // NTUSER.DAT sits in the profile, UsrClass.dat four folders below it.
  fs::path profile = p.parent_path();
  if (classes) profile = profile.parent_path().parent_path().parent_path().parent_path();
  auto list = Key::Open(Hive::LocalMachine(), sessions::kProfileListKey);
  if (!list) return list.error();
  auto sids = list->SubKeyNames();
  if (!sids) return sids.error();
  std::string sid;
  for (const std::string& candidate : *sids) {
    auto entry =
        Key::Open(Hive::LocalMachine(), std::string(sessions::kProfileListKey) + "\\" + candidate);
    if (!entry) continue;
    auto image = entry->GetString("ProfileImagePath");
    if (image && fs::path(*image).lexically_normal() == profile.lexically_normal()) sid = candidate;
  }
  if (sid.empty()) return ErrNotExist;
  base::MutexLock guard(processMu);
  base::Result<Json> hives = ReadHives();
  if (!hives) return hives.error();
  if (Find(*hives, name) != nullptr) return Win32(win32::kAccessDenied);
  (*hives)[std::string(name)] = Json{{"user", UserOfSid(sid)}, {"classes", classes}};
  return config::WriteFileAtomic(HivesFile(),
                                 hives->dump(2, ' ', false, Json::error_handler_t::replace), 0644);
}

base::Error UnloadHive(std::string_view name) {
  base::MutexLock guard(processMu);
  base::Result<Json> hives = ReadHives();
  if (!hives) return hives.error();
  for (auto it = hives->begin(); it != hives->end(); ++it) {
    if (!base::AsciiEqualFold(it.key(), name)) continue;
    hives->erase(it);
    return config::WriteFileAtomic(
        HivesFile(), hives->dump(2, ' ', false, Json::error_handler_t::replace), 0644);
  }
  return ErrNotExist;
}

base::Error DeleteKey(const Hive& hive, std::string_view path) {
  base::Result<Located> at = Locate(hive, path);
  if (!at) return at.error();
  std::vector<std::string> parts = std::move(at->parts);
  if (parts.empty()) return ErrAccessDenied;
  std::string leaf = parts.back();
  parts.pop_back();
  return Change(at->hive, [&](Json& tree) -> base::Error {
    Json* parent = Walk(tree, parts, false);
    if (parent == nullptr) return ErrNotExist;
    Json& keys = (*parent)["keys"];
    if (!keys.is_object()) return ErrNotExist;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (!base::EqualFold(it.key(), leaf)) continue;
      const Json* sub = Find(it.value(), "keys");
      if (sub != nullptr && sub->is_object() && !sub->empty()) return ErrAccessDenied;
      keys.erase(it);
      return {};
    }
    return ErrNotExist;
  });
}

}  // namespace davevizida::platform::registry
