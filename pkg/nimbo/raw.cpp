// Raw object operations: an object or segment stored with the caller's
// headers, a manifest over segments the caller stored, copies for a move
// that share a large object's segments, and deletes that tolerate a missing
// object or clear a segment prefix.
#include <cstdio>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {
namespace {

std::string segmentArea() {
  return std::string(kSegmentsFolder) + "/";
}

std::string unquoted(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

// A PUT with an empty body that may be sent again.
Client::Call emptyPut(std::string_view name, base::Headers headers) {
  Client::Call call{.method = "PUT",
                    .object = std::string(name),
                    .headers = std::move(headers),
                    .length = 0,
                    .accepted = {201}};
  call.body = []() -> base::Result<std::unique_ptr<base::Reader>> {
    return std::make_unique<base::StringReader>("");
  };
  return call;
}

}  // namespace

base::Result<std::string> Client::PutRaw(const base::Context& ctx, std::string_view name,
                                         base::Reader& body, int64_t size,
                                         const base::Headers& headers) {
  if (name.empty() || name.back() == '/')
    return base::Fail(base::Newf("invalid object name {}", base::Quote(name)));
  if (size < 0) return base::Fail(base::New("upload size must be known"));
  Call call{.method = "PUT",
            .object = std::string(name),
            .headers = headers,
            .length = size,
            .accepted = {201}};
  auto* at = dynamic_cast<ReaderAt*>(&body);
  auto* seeker = dynamic_cast<Seeker*>(&body);
  bool used = false;
  if (at != nullptr && seeker != nullptr) {
    base::Result<int64_t> start = seeker->Seek(0, SEEK_CUR);
    if (!start) return base::Fail(start.error());
    call.body = [at, from = *start, size]() -> base::Result<std::unique_ptr<base::Reader>> {
      return std::make_unique<SectionReader>(*at, from, size);
    };
  } else {
    call.retry = false;
    call.body = oneShotBody(body, size, used);
  }
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, call);
  if (!r) return base::Fail(r.error());
  std::string etag = unquoted((*r)->header.Get("ETag"));
  drain(**r);
  return etag;
}

base::Error Client::PutManifest(const base::Context& ctx, std::string_view name,
                                std::string_view segmentPrefix, std::string_view contentType,
                                const base::Time& modTime) {
  if (!base::HasPrefix(segmentPrefix, segmentArea())) {
    return base::Newf("segment prefix {} is outside {}", base::Quote(segmentPrefix),
                      kSegmentsFolder);
  }
  base::Headers headers;
  // The store percent-decodes the value and refuses a bare "?" or "&": the
  // prefix goes escaped, as every manifest this client writes.
  headers.Set("X-Object-Manifest", manifestValue(segmentPrefix));
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  if (!modTime.IsZero()) headers.Set("X-Object-Meta-Mtime", mtimeValue(modTime));
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, emptyPut(name, headers));
  if (!r) return r.error();
  drain(**r);
  return {};
}

base::Error Client::CopyObject(const base::Context& ctx, std::string_view source,
                               std::string_view destination, std::string_view contentType,
                               const base::Time& modTime) {
  base::Result<std::unique_ptr<base::Response>> head =
      doRequest(ctx, Call{.method = "HEAD", .object = std::string(source), .accepted = {200, 204}});
  if (!head && !base::Is(head.error(), ErrNotFound)) return head.error();
  if (head) {
    std::string manifest = (*head)->header.Get("X-Object-Manifest");
    drain(**head);
    if (!manifest.empty() && foreignManifest(manifest))
      return base::Wrapf(ErrForeignLargeObject, "{}: {}", source, ErrForeignLargeObject);
  }
  base::Headers headers;
  headers.Set("X-Copy-From", copySource(source));
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  if (!modTime.IsZero()) headers.Set("X-Object-Meta-Mtime", mtimeValue(modTime));
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, emptyPut(destination, headers));
  if (!r) return r.error();
  drain(**r);
  return {};
}

base::Result<Object> Client::CopyForMove(const base::Context& ctx, std::string_view source,
                                         std::string_view destination) {
  // The object itself: a symlink owns no segments, so it is copied as a
  // link (by Copy) rather than as a manifest over its target's segments,
  // which the target's own delete would take away.
  Call call{.method = "HEAD", .object = std::string(source), .accepted = {200, 204}};
  call.query["symlink"] = {"get"};
  base::Result<std::unique_ptr<base::Response>> head = doRequest(ctx, call);
  if (!head) return base::Fail(head.error());
  const base::Headers answer = (*head)->header;
  drain(**head);
  std::string manifest = answer.Get("X-Object-Manifest");
  if (manifest.empty() || !answer.Get("X-Symlink-Target").empty())
    return Copy(ctx, source, destination);
  if (foreignManifest(manifest))
    return base::Fail(base::Wrapf(ErrForeignLargeObject, "{}: {}", source, ErrForeignLargeObject));
  base::Headers headers;
  headers.Set("X-Object-Manifest", manifest);
  if (std::string type = answer.Get("Content-Type"); !type.empty())
    headers.Set("Content-Type", type);
  if (std::string mtime = answer.Get("X-Object-Meta-Mtime"); !mtime.empty())
    headers.Set("X-Object-Meta-Mtime", mtime);
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, emptyPut(destination, headers));
  if (!r) return base::Fail(r.error());
  drain(**r);
  return Stat(ctx, destination);
}

base::Error Client::DeleteMoved(const base::Context& ctx, std::string_view name) {
  return deleteRaw(ctx, name);
}

base::Error Client::DeleteObject(const base::Context& ctx, std::string_view name) {
  base::Error err = deleteRaw(ctx, name);
  if (base::Is(err, ErrNotFound)) return {};
  return err;
}

base::WithError<int64_t> Client::DeletePrefix(const base::Context& ctx, std::string_view prefix) {
  // Never anything outside the segment area, nor the area as a whole: the
  // user's files are never in reach.
  if (!base::HasPrefix(prefix, segmentArea()) || prefix.size() == segmentArea().size()) {
    return {0, base::Newf("refusing to delete prefix {} outside {}", base::Quote(prefix),
                          kSegmentsFolder)};
  }
  base::WithError<std::vector<Object>> listed = ListPrefix(ctx, prefix);
  if (listed.err) return {0, listed.err};
  int64_t deleted = 0;
  for (const Object& o : listed.value) {
    if (base::Error err = DeleteObject(ctx, o.Name)) return {deleted, err};
    ++deleted;
  }
  return {deleted, {}};
}

}  // namespace davevizida::nimbo
