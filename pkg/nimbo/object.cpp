/*
 * Turns an Object into its version string and to and from JSON. ToJSON converts both times first,
 * because either can fail, and then fills the object; FromJSON reads the same nine keys back
 * through one chained reader.
 */
#include "pkg/nimbo/object.h"

#include <fmt/format.h>

namespace davevizida::nimbo {

std::string Object::Version() const {
  // Strips every quote at both ends, so a hash of "abc" in quotes with size 5 gives abc-5. Quotes
  // inside stay, and an empty hash gives -5.
  std::string_view h = Hash;
  while (!h.empty() && h.front() == '"') h.remove_prefix(1);
  while (!h.empty() && h.back() == '"') h.remove_suffix(1);
  return fmt::format("{}-{}", h, Size);
}

base::Result<base::Json> ToJSON(const Object& o) {
  auto lastModified = base::TimeJson(o.LastModified);
  if (!lastModified) return lastModified;
  auto modTime = base::TimeJson(o.ModTime);
  if (!modTime) return modTime;
  base::Json j = base::Json::object();
  j["name"] = o.Name;
  j["size"] = o.Size;
  j["hash"] = o.Hash;
  j["last_modified"] = std::move(*lastModified);
  j["mod_time"] = std::move(*modTime);
  j["content_type"] = o.ContentType;
  base::SetOmitEmpty(j, "is_dir_marker", o.IsDirMarker);
  base::SetOmitEmpty(j, "is_large", o.IsLarge);
  base::SetOmitEmpty(j, "is_slo", o.IsSLO);
  return j;
}

base::Error FromJSON(const base::Json& json, Object& o) {
  // The chain runs without checks between fields; Err() at the end is the one place a failure is
  // reported.
  base::JsonReader r(json, "object");
  r.Get("name", o.Name)
      .Get("size", o.Size)
      .Get("hash", o.Hash)
      .Get("last_modified", o.LastModified)
      .Get("mod_time", o.ModTime)
      .Get("content_type", o.ContentType)
      .Get("is_dir_marker", o.IsDirMarker)
      .Get("is_large", o.IsLarge)
      .Get("is_slo", o.IsSLO);
  return r.Err();
}

}  // namespace davevizida::nimbo
