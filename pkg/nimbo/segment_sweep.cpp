// The daily look of a full listing at the whole segment area: the segment
// folders of uploads that were killed before their manifest, under names
// that nothing writes or deletes again, go once they are a week old and no
// manifest names them.
#include <atomic>
#include <map>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

constexpr base::Duration kSweepEvery = std::chrono::hours(24);
// Manifests read at a time.
constexpr int kManifestReads = 8;

// One segment folder as the listing shows it.
struct SegmentFolder {
  std::vector<std::string> segments;
  base::Time newest;
  // Anything but "<folder>/<8 digits>" in it: not written by an upload.
  bool onlySegments = true;
};

// Where a manifest's segments may lie: a dynamic large object's prefix (the
// store joins every object whose name begins with it), or a static large
// object's segment names.
struct Named {
  std::vector<std::string> prefixes;
  std::vector<std::string> objects;
  bool names(const std::string& folder) const {
    const std::string inside = folder + "/";
    for (const std::string& p : prefixes)
      if (base::HasPrefix(inside, p) || base::HasPrefix(p, inside)) return true;
    for (const std::string& o : objects)
      if (base::HasPrefix(o, inside)) return true;
    return false;
  }
};

}  // namespace

void SweepRows::Add(const ListingRow& row) {
  if (isSegment(row.name)) {
    segments.emplace_back(row.name, parseSwiftTime(row.last_modified));
  } else if (!row.slo_etag.empty()) {
    staticManifests.push_back(row.name);
  } else if (row.bytes == 0 && !row.name.empty() && row.name.back() != '/' &&
             row.content_type != "application/directory") {
    // A dynamic large object lists with 0 bytes; so does an empty file.
    maybeManifests.push_back(row.name);
  }
}

bool Client::sweepDue() {
  base::Time now = clock().Now();
  base::MutexLock lock(lookedMu);
  return sweptAt.IsZero() || now.Sub(sweptAt) >= kSweepEvery || sweptAt.After(now);
}

void Client::sweepOrphans(const base::Context& ctx, const SweepRows& rows) {
  {
    base::MutexLock lock(lookedMu);
    sweptAt = clock().Now();
  }
  // Every folder whose last element has the form of an upload's, with what
  // the listing shows in it.
  std::map<std::string, SegmentFolder> folders;
  const size_t areaStart = kSegmentsFolder.size() + 1;
  for (const auto& [name, at] : rows.segments) {
    for (size_t start = areaStart; start < name.size();) {
      size_t slash = name.find('/', start);
      if (slash == std::string::npos) break;
      if (segmentFolderName(std::string_view(name).substr(start, slash - start))) {
        SegmentFolder& f = folders[name.substr(0, slash)];
        std::string_view rest = std::string_view(name).substr(slash + 1);
        if (isSegmentIndex(rest)) {
          f.segments.push_back(name);
          if (at.After(f.newest)) f.newest = at;
        } else {
          f.onlySegments = false;
        }
      }
      start = slash + 1;
    }
  }
  base::Time now = clock().Now();
  std::erase_if(folders, [&](const auto& entry) {
    const SegmentFolder& f = entry.second;
    return !f.onlySegments || f.segments.empty() || f.newest.IsZero() ||
           now.Sub(f.newest) <= kLeftoverAge;
  });
  if (folders.empty()) return;

  // What every manifest of the container names, whoever wrote it. A look
  // that fails leaves everything in place until the next day.
  Named named;
  base::Mutex namedMu;
  std::atomic<bool> failed{false};
  const std::string own = container();
  inParallel(rows.maybeManifests.size(), kManifestReads, [&](size_t i) {
    if (failed) return;
    Call head{.method = "HEAD", .object = rows.maybeManifests[i], .accepted = {200, 204}};
    // The object itself: a link's target is a row of its own.
    head.query["symlink"] = {"get"};
    base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, head);
    if (!r) {
      if (!base::Is(r.error(), ErrNotFound)) failed = true;
      return;
    }
    drain(**r);
    std::string value = (*r)->header.Get("X-Object-Manifest");
    if (value.empty()) return;
    base::Result<std::string> decoded = base::PathUnescape(value);
    std::string_view v = decoded ? *decoded : value;
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    size_t slash = v.find('/');
    if (slash == std::string_view::npos || v.substr(0, slash) != own) return;
    base::MutexLock lock(namedMu);
    named.prefixes.emplace_back(v.substr(slash + 1));
  });
  for (const std::string& name : rows.staticManifests) {
    if (failed) break;
    base::Result<std::optional<std::vector<std::string>>> paths = staticSegments(ctx, name);
    if (!paths) {
      if (!base::Is(paths.error(), ErrNotFound)) failed = true;
      continue;
    }
    if (!paths->has_value()) {
      failed = true;
      break;
    }
    for (const std::string& path : **paths) {
      std::string c, o;
      if (splitSegmentPath(path, c, o) && c == own) named.objects.push_back(std::move(o));
    }
  }
  if (failed || ctx.Err()) return;

  for (const auto& [folder, f] : folders) {
    if (named.names(folder)) continue;
    dropSegments(ctx, folder, f.segments);
  }
}

}  // namespace davevizida::nimbo
