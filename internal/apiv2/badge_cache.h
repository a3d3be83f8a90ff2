// The badge catalog and the badges' icons kept on disk, in one folder
// (the cache folder's "badges"):
//
//   catalog.json   {"fetched_at": RFC 3339, "catalog": {...}}, compact
//   icons/         <version>_<badge ID>_l<level>.<svg|png>, as downloaded
//
// A cached catalog is used for an hour per wanted version, and stands in
// for the service while it cannot be reached; icons are downloaded once per
// version, badge, level and type. Several caches over one folder (the
// watcher's, a window's, a command's) meet only through whole-file
// replacement.
//
//   apiv2::BadgeCache cache;
//   cache.Client = client;
//   cache.Dir = dirs.Cache() + "/badges";
//   base::Result<apiv2::Catalog> catalog = cache.Catalog(ctx, answer.CatalogVersion);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/apiv2/badges.h"
#include "internal/apiv2/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace davevizida::apiv2 {

// The record of "catalog.json".
struct cachedCatalog {
  base::Time FetchedAt;    // "fetched_at"
  apiv2::Catalog Catalog;  // "catalog"
};

base::Result<base::Json> ToJSON(const cachedCatalog& c);
base::Error FromJSON(const base::Json& j, cachedCatalog& out);

class BadgeCache {
 public:
  BadgeCache() = default;
  BadgeCache(const BadgeCache&) = delete;
  BadgeCache& operator=(const BadgeCache&) = delete;

  // Fetches the catalog and the icons.
  apiv2::Client Client;
  // The cache folder.
  std::string Dir;
  // The clock; the system clock when unset.
  std::function<base::Time()> Now;

  // The cached catalog while it is fresh (under an hour old, and of the
  // wanted version unless that is empty), else the service's, written to
  // the cache; when the service fails, a stale cached catalog of any
  // version, else the failure. Concurrent callers wait for one fetch.
  base::Result<apiv2::Catalog> Catalog(const base::Context& ctx, std::string_view wanted)
      EXCLUDES(mu);
  // The icon of a badge of the catalog at a level, ext "svg" or "png": the
  // cached file, else the download (cached unless it was cut at the size
  // limit). An SVG must hold "<svg" in its first 2,048 bytes.
  base::Result<std::string> Icon(const base::Context& ctx, std::string_view id, int64_t level,
                                 std::string_view ext, const apiv2::Catalog& catalog);

  std::string catalogFile() const;
  std::string iconFile(std::string_view version, std::string_view id, int64_t level,
                       std::string_view ext) const;
  // Removes the icons of every version but this one.
  void pruneIcons(std::string_view version) const;
  base::Time now() const;

 private:
  base::Mutex mu;
};

// Replaces the file at path through a temporary file beside it
// (".<name>.tmp<digits>"), without a flush: losing a cache file costs only
// a download.
base::Error writeAtomic(std::string_view path, std::string_view data);

}  // namespace davevizida::apiv2
