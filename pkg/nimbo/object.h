// One stored object as the client reports it, and the container's usage.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::nimbo {

struct Object {
  // Full "/"-separated name without a leading "/"; a folder marker's name
  // ends in "/".
  std::string Name;
  int64_t Size = 0;
  // Hexadecimal MD5 from a listing, or an answer's ETag without its quotes.
  std::string Hash;
  // The store's time of last change (UTC); zero when unknown.
  base::Time LastModified;
  // The file's own modification time from X-Object-Meta-Mtime; zero when the
  // object has none. Listing rows never carry it.
  base::Time ModTime;
  std::string ContentType;
  // The name ends in "/" or the content type is "application/directory".
  bool IsDirMarker = false;
  // A segmented large object (its answer carried X-Object-Manifest).
  bool IsLarge = false;
  // The answer carried X-Static-Large-Object: true. Recorded only.
  bool IsSLO = false;

  // The hash without surrounding double quotes, "-", the size in decimal.
  // Stored by the sync engine and in placeholders, so its form is fixed.
  std::string Version() const;
};

// JSON form: "name", "size", "hash", "last_modified", "mod_time",
// "content_type", and the three flags only when set. A time Go's encoder
// refuses fails the whole object.
base::Result<base::Json> ToJSON(const Object& object);
base::Error FromJSON(const base::Json& json, Object& object);

// The container's usage, from its HEAD answer (0 when a header is absent or
// not a number).
struct ContainerInfo {
  int64_t Bytes = 0;
  int64_t Objects = 0;
  int64_t QuotaBytes = 0;
};

}  // namespace davevizida::nimbo
