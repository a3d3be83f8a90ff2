// The identity that every placeholder carries: which Nimbo item (ID and
// version) it stands for, stored as a small blob in the placeholder itself.
//
// The blob, byte by byte: "N", "G", the format number 1, then the ID and the
// version, each as its length in bytes (unsigned LEB128) followed by its
// UTF-8 bytes. Nothing follows the version. At most 4096 bytes (the Cloud
// Files limit for a file identity).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::winsync {

inline const base::Error ErrNotOurIdentity =
    base::New("placeholder identity is missing or not Nimbo Zovaz's");

inline constexpr size_t kMaxIdentityBytes = 4096;

struct Identity {
  // The engine's item ID; never empty in a valid identity.
  std::string ID;
  // The item's version when the placeholder was last written; may be empty.
  std::string Version;

  // The blob; fails (wrapping ErrNotOurIdentity) for an empty ID or a blob
  // over the limit.
  base::Result<std::string> Encode() const;

  bool operator==(const Identity&) const = default;
};

// Every failure wraps ErrNotOurIdentity: the bare sentinel for a blob that is
// not ours at all, else "unknown format %d", "truncated" or "malformed".
// Decoding does not enforce the size limit.
base::Result<Identity> DecodeIdentity(std::string_view blob);

}  // namespace davevizida::winsync
