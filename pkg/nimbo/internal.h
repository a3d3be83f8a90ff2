// Pieces shared by the package's own files and tests; not for other packages.
#pragma once

#ifndef DZ_PACKAGE_NIMBO
#error "pkg/nimbo/internal.h is private to the nimbo package"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/object.h"
#include "pkg/nimbo/reader.h"

namespace davevizida::nimbo {

// What one password sign-in gives.
struct KeystoneSession {
  std::string storage;
  std::string token;
  base::Time expires;
};

// One Identity v2 password sign-in at authURL + "/tokens" (tenant
// "storage"). Never retried. The clock gives "now" for a missing expiry.
base::Result<KeystoneSession> keystone(const base::Context& ctx, std::string_view authURL,
                                       std::string_view email, std::string_view password,
                                       std::string_view userAgent, base::Clock& clock);

// The storage URL without trailing "/", "/", the container as one segment.
std::string containerURL(std::string_view storage, std::string_view container);

// A URL with control characters cannot form a request (as Go's url.Parse
// says). The text shows the URL without its query, which may carry a
// password.
base::Error checkURL(std::string_view url);
// Each "/"-separated piece escaped as a path segment; "/" kept.
std::string escapeName(std::string_view name);
// Escaping for the X-Object-Manifest value: like escapeName, but "&" is
// encoded too. The store refuses a raw "?" or "&" there and percent-decodes
// the value, so every "%" must be encoded as well.
std::string escapeManifest(std::string_view value);

// Whether a PUT that failed this way may still have stored its object: not
// after a refusal (an HTTP status, a 404), but after a request that was cut
// or never answered, or after retries, any of which may follow an attempt
// whose whole body arrived.
bool mayHaveStored(const base::Error& err);

// Reads and discards at most 64 KiB of the body, then closes it.
void drain(base::Response& response);
// The header as a signed decimal 64-bit number; 0 when absent or unreadable.
int64_t headerInt(const base::Headers& headers, std::string_view name);

class Client;
// A long read of one plain object as several ranges at once, taking over
// the first answer (a 200 of the whole object or a 206, asked for under
// work) and work, which its end cancels. Without into, the reader of the
// bytes; with into, the bytes are first put in place there, at their
// offsets from the first one, and the reader returned is empty. nullptr,
// leaving both alone, when one stream is the better way.
base::Result<std::unique_ptr<base::Reader>> rangedReader(
    Client& client, base::CancelableContext& work, std::string_view name, const Object& object,
    std::unique_ptr<base::Response>& answer, WriterAt* into);
// The longest write of a download into its destination: on these kernels
// one write of a MiB into new page-cache pages costs several times the
// system time of the same bytes in writes of 16 to 256 KiB.
inline constexpr size_t kLongestWrite = size_t{256} << 10;
// Writes what the reader gives into into from offset at on, collecting the
// bytes in buf so that each write is at most its size.
base::Error copyAt(base::Reader& from, WriterAt& into, int64_t at, std::span<char> buf);
// Starts a worker of a ranged read (a test makes it fail).
extern std::function<std::jthread(std::function<void()>)> startRangedWorker;

// A listing row as the store's JSON listing gives it.
struct ListingRow {
  std::string name;
  std::string subdir;
  int64_t bytes = 0;
  std::string hash;
  std::string last_modified;
  std::string content_type;
  // A static large object's content ETag (quoted); "hash" is its manifest's.
  std::string slo_etag;
};
// Appends the rows of a JSON listing body; null is no rows. Read in one pass
// when written as the store writes listings, else by the whole-document
// reader, so both give the same rows and errors for any body.
base::Error decodeRows(std::string_view body, std::vector<ListingRow>& rows);
// The one-pass reader alone: false (rows untouched) for a body it leaves to
// the whole-document reader.
bool streamRows(std::string_view body, std::vector<ListingRow>& rows);
// The whole-document reader.
base::Error decodeRowsTree(std::string_view body, std::vector<ListingRow>& rows);

// The rows of a full listing that its daily look at the segment area needs
// (the segments, and every row that may be a large object's manifest),
// hidden ones included.
struct SweepRows {
  std::vector<std::pair<std::string, base::Time>> segments;  // name, last modified
  std::vector<std::string> maybeManifests;                   // 0 bytes, not a folder marker
  std::vector<std::string> staticManifests;
  void Add(const ListingRow& row);
};

// A segment folder whose newest segment is older than this was left by an
// upload that ended without its manifest; one that is still being written,
// by another device too, gets a segment at least this often. A week, not a
// day: a segment is up to 5 GiB, which a slow or sleeping uplink can take
// more than a day to send, and the clocks of two devices can differ.
inline constexpr base::Duration kLeftoverAge = std::chrono::hours(24 * 7);
// The last element of a folder that SegmentPrefix makes:
// "2025-03-05-140709-" and 64 lower-case hexadecimal digits.
bool segmentFolderName(std::string_view s);
// The last element of a segment's name: eight decimal digits.
bool isSegmentIndex(std::string_view s);
// "/<container>/<object>" (leading "/" optional) of a static large object's
// segment, split; false when it has no object part.
bool splitSegmentPath(std::string_view path, std::string& container, std::string& object);
// A static large object's manifest is read up to this size.
inline constexpr size_t kStaticManifestLimit = size_t{16} << 20;

// Runs fn(0) to fn(count - 1), at most workers at a time (this thread being
// one of them), and returns when all have ended.
void inParallel(size_t count, int workers, const std::function<void(size_t)>& fn);

// Listing times: "2006-01-02T15:04:05[.fraction]" without zone (UTC), or
// RFC 3339; the zero time when unreadable.
base::Time parseSwiftTime(std::string_view text);
// Whether a row is hidden from a listing made with that prefix.
bool hiddenIn(std::string_view listingPrefix, std::string_view name);
bool isSegment(std::string_view name);
bool isThumbs(std::string_view name);
bool inTrash(std::string_view name);

Object entryObject(const ListingRow& row);
Object headerObject(std::string_view name, const base::Headers& headers);
// X-Object-Meta-Mtime: seconds since 1970 with nine fraction digits.
std::string mtimeValue(const base::Time& t);

// Caps a reader at n bytes (the caller's reader for one segment or upload);
// ending before n bytes is an error, so that a short source never leaves the
// store waiting for the rest of a body.
class ExactReader : public base::Reader {
 public:
  ExactReader(base::Reader& source, int64_t n) : source_(source), left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Reader& source_;
  int64_t left_;
};

// length bytes of a source read at offsets, from offset on, as a request
// sends them; a source that ends early or fails is an error, handed also to
// failed when one is given (so that a segmented upload stops at once and
// does not send the segment again).
class SectionReader : public base::Reader {
 public:
  using Failed = std::function<void(const base::Error&)>;
  SectionReader(ReaderAt& source, int64_t offset, int64_t length, Failed failed = nullptr)
      : source_(source), offset_(offset), left_(length), failed_(std::move(failed)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  ReaderAt& source_;
  int64_t offset_;
  int64_t left_;
  Failed failed_;
};

// A body that is sent once: a second attempt fails with "upload body cannot
// be replayed". used must outlive the request.
Client::BodySource oneShotBody(base::Reader& body, int64_t size, bool& used);

}  // namespace davevizida::nimbo
