// The login file of the older desktop client ("legacy-nimbo.config"): lines
// of the form name = value, of which only "user" (the e-mail address), "key"
// (the password) and "zovaz" (where it mounted the storage) count.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::legacy {

inline const base::Error ErrNoLogin = base::New("legacy config has no login");

struct Login {
  std::string User;
  std::string Key;
  std::string Zovaz;  // normalised; may be empty
};

// Reads the file's content. Lines end at line feeds (a carriage return before
// one is dropped); a line longer than 64 KiB with its line feed ends the
// reading, keeping what came before it. Names are compared exactly, values
// lose surrounding white space and then the double quotes at both ends; the
// last line of a name wins. ErrNoLogin when the user or the key is empty.
base::Result<Login> Parse(std::string_view content);

// A drive value as the older client wrote it, in the form "X:": one letter
// ("x"), a letter and a colon ("x:") or a drive root ("x:\", "x:/"); any
// other value comes back unchanged.
std::string normaliseZovaz(std::string_view value);

}  // namespace davevizida::legacy
