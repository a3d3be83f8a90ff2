// The registry: a tree of keys holding named, typed values, one tree per user
// (HKEY_CURRENT_USER) and one for the machine (HKEY_LOCAL_MACHINE), with the
// users' trees also reached by name under HKEY_USERS.
//
// Shaped after the Windows calls the product uses: open or create a key by
// its backslash-separated path, read, set and delete values, list and delete
// keys. Key and value names compare without regard to letter case and keep
// the case they were created with.
//
// The stand-in keeps each tree in one JSON file under the platform root
// (<root>/users/<user>/registry.json, <root>/machine/registry.json). Every
// change reads, edits and atomically replaces the file under an exclusive
// file lock, so processes and threads can share a tree.
//
// Under HKEY_USERS the first part of a path names a loaded hive: "<SID>" is
// that user's tree and "<SID>_Classes" its "Software\Classes" key while the
// user is signed in (has a session) or is the process's own user; a name
// attached by LoadHive is the tree it was loaded from. A SID of
// the form this machine gives ("S-1-5-21-0-0-0-<uid>") stands for the user
// of that uid (the current user, as SetCurrentUser may have changed it, for
// the process's own uid); any other SID for the user folder named by the SID.
//
// As on Windows, an ordinary user may not change the machine's tree: writes
// and deletions there fail with access denied when the machine file (or,
// before it exists, its folder) is not writable, or while the switch of
// SetMachineWritesDenied is on (tests run as root). Key names are at most
// 255 characters; a longer one is refused when the key would be created.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::platform::registry {

// A key or value that is not there (Windows error 2); the same error as
// base::ErrNotExist.
inline const base::Error ErrNotExist = base::ErrNotExist;
// A value of another type than the one asked for.
inline const base::Error ErrUnexpectedType = base::New("unexpected key value type");
// Access denied (Windows error 5): deleting a key that still has subkeys,
// or changing the machine's tree without the right to.
inline const base::Error ErrAccessDenied = base::ErrPermission;

// One tree: the current user's, another user's, or the machine's.
class Hive {
 public:
  static Hive CurrentUser();           // HKEY_CURRENT_USER of the process's user
  static Hive User(std::string name);  // another user's HKEY_CURRENT_USER
  static Hive LocalMachine();          // HKEY_LOCAL_MACHINE
  static Hive Users();                 // HKEY_USERS

  // The file that holds the tree (empty for HKEY_USERS, which is no tree of
  // its own).
  std::string File() const;
  bool IsMachine() const { return kind_ == Kind::kMachine; }
  bool IsUsers() const { return kind_ == Kind::kUsers; }

 private:
  enum class Kind { kUser, kMachine, kUsers };
  Hive(Kind kind, std::string user) : kind_(kind), user_(std::move(user)) {}
  Kind kind_;
  std::string user_;
};

// Turns the switch that denies every change of the machine's tree on or off
// (kept under the platform root, so other processes see it too).
base::Error SetMachineWritesDenied(bool denied);

enum class ValueType { kString, kExpandString, kBinary, kDWord, kQWord };

// An open key. The handle names the key by path; each call reads the tree
// anew, so a key deleted after opening reports ErrNotExist.
class Key {
 public:
  // Opens an existing key; ErrNotExist when it or a parent is missing.
  static base::Result<Key> Open(const Hive& hive, std::string_view path);
  // Opens the key, creating it and its missing parents.
  static base::Result<Key> Create(const Hive& hive, std::string_view path);

  // The key's path as it was asked for.
  const std::string& Path() const { return path_; }

  // REG_SZ or REG_EXPAND_SZ value.
  base::Result<std::string> GetString(std::string_view name) const;
  // REG_DWORD or REG_QWORD value.
  base::Result<uint64_t> GetInteger(std::string_view name) const;
  base::Result<std::string> GetBinary(std::string_view name) const;
  base::Result<ValueType> GetType(std::string_view name) const;

  base::Error SetString(std::string_view name, std::string_view value);
  base::Error SetExpandString(std::string_view name, std::string_view value);
  base::Error SetDWord(std::string_view name, uint32_t value);
  base::Error SetQWord(std::string_view name, uint64_t value);
  base::Error SetBinary(std::string_view name, std::string_view bytes);

  // ErrNotExist when there is no such value.
  base::Error DeleteValue(std::string_view name);

  base::Result<std::vector<std::string>> ValueNames() const;
  base::Result<std::vector<std::string>> SubKeyNames() const;

 private:
  Key(Hive hive, std::string path, std::vector<std::string> parts)
      : hive_(std::move(hive)), path_(std::move(path)), parts_(std::move(parts)) {}
  Hive hive_;
  std::string path_;
  std::vector<std::string> parts_;
};

// Attaches a hive file under HKEY_USERS\<name> ("reg load"): a profile's
// "NTUSER.DAT" is that user's tree, its classes file
// ("AppData\Local\Microsoft\Windows\UsrClass.dat") the tree's
// "Software\Classes". The file must exist and its
// profile be in the machine's profile list; a name in use is refused.
base::Error LoadHive(std::string_view name, std::string_view file);
// Detaches it again ("reg unload"); ErrNotExist when nothing is attached
// under the name.
base::Error UnloadHive(std::string_view name);

// Deletes a key that has no subkeys (ErrAccessDenied when it has some,
// ErrNotExist when it is missing), with its values.
base::Error DeleteKey(const Hive& hive, std::string_view path);

}  // namespace davevizida::platform::registry
