// The registry: a tree of keys holding named, typed values, one tree per user
// (HKEY_CURRENT_USER) and one for the machine (HKEY_LOCAL_MACHINE).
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
// Deleting a key that still has subkeys.
inline const base::Error ErrAccessDenied = base::ErrPermission;

// One tree: the current user's, another user's, or the machine's.
class Hive {
 public:
  static Hive CurrentUser();           // HKEY_CURRENT_USER of the process's user
  static Hive User(std::string name);  // another user's HKEY_CURRENT_USER
  static Hive LocalMachine();          // HKEY_LOCAL_MACHINE

  // The file that holds the tree.
  std::string File() const;

 private:
  Hive(bool machine, std::string user) : machine_(machine), user_(std::move(user)) {}
  bool machine_;
  std::string user_;
};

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

// Deletes a key that has no subkeys (ErrAccessDenied when it has some,
// ErrNotExist when it is missing), with its values.
base::Error DeleteKey(const Hive& hive, std::string_view path);

}  // namespace davevizida::platform::registry
