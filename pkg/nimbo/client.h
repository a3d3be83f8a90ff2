// The client of the account's object store: one OpenStack Object Storage
// container on the storage URL that an Identity v2 password sign-in gives.
//
// One Client serves many tasks at once. The only shared mutable state is the
// session (storage URL, token, expiry), guarded by a lock that is held across
// a sign-in, so that a burst of requests with an expired token causes one
// sign-in. Every container request goes through one routine: bounded retries
// on transport errors, 5xx and 429 (waits of 0.5 s and 2 s), one silent
// re-sign-in after a 401, and redirects never followed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "pkg/nimbo/account.h"
#include "pkg/nimbo/errors.h"
#include "pkg/nimbo/object.h"
#include "pkg/nimbo/reader.h"

namespace davevizida::nimbo {

struct ListingRow;
struct SweepRows;

// The identity service's v2.0 endpoint used when the caller sets none; a
// build setting, so that a test build of the program can use a local peer.
inline constexpr std::string_view kDefaultAuthURL = DAVEVIZIDA_AUTH_URL;
// Uploads above this size become segmented large objects (5 GiB, the
// store's limit for one object).
inline constexpr int64_t kDefaultChunkSize = int64_t{5} << 30;
// The top-level folder that holds large objects' segments; listings hide it.
inline constexpr std::string_view kSegmentsFolder = ".file-segments";

// Names longer than this keep their segments under a digest of the name, so
// that no segment name passes the store's 1024 bytes.
inline constexpr size_t kMaxSegmentedName = 900;
// The folder of the segment area that holds a name's segments, with its
// final "/": ".file-segments/<name>/", or ".file-segments/~<SHA-256 of the
// name>/" for a name longer than kMaxSegmentedName.
std::string SegmentRoot(std::string_view name);
// "<segment root><UTC stamp>-<64 random hex digits>": a new prefix for each
// upload or copy, so an overwrite never touches the old segments.
base::Result<std::string> SegmentPrefix(std::string_view name, const base::Time& when);
// "<prefix>/<index in eight digits>", so that name order is upload order.
std::string SegmentName(std::string_view prefix, int64_t index);

// One folder level of the container.
struct DirListing {
  std::vector<Object> objects;
  // Full names of the sub-folders with their final "/", in the order first
  // seen.
  std::vector<std::string> dirs;
};

// A download: the bytes (destroying the reader closes the answer) and the
// object they belong to.
struct Download {
  std::unique_ptr<base::Reader> body;
  nimbo::Object object;
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set these before the first request and leave them alone afterwards.
  nimbo::Account Account;
  // Base URL of the identity service's v2.0 interface; the sign-in posts to
  // it plus "/tokens".
  std::string AuthURL;
  // Sends every container request (shared with clients made by
  // ForContainer). Without an overall time-out: the caller's context bounds
  // each request.
  std::shared_ptr<base::HttpClient> HTTP;
  // Uploads larger than this are segmented; 0 or less means 5 GiB.
  int64_t ChunkSize = 0;
  std::string UserAgent;
  // Empty means the account's e-mail address.
  std::string ContainerName;
  // Reads the time (token expiry) and waits between attempts; nullptr means
  // the system clock.
  base::Clock* Clock = nullptr;
  // Where the client says what it leaves alone; discards by default.
  logging::Logger Log;

  // A second client for another container of the same account, with a copy
  // of this one's session (signing in first when needed).
  base::Result<std::unique_ptr<Client>> ForContainer(const base::Context& ctx,
                                                     std::string_view container);
  // Makes sure the container exists (HEAD, then PUT when it is missing).
  base::Error EnsureContainer(const base::Context& ctx);

  // Listings and metadata ---------------------------------------------------

  // Usage of the container; ErrNotFound when it does not exist.
  base::Result<ContainerInfo> Container(const base::Context& ctx);
  // Every visible object under the prefix, in the store's order, folder
  // markers included. A complete list can come with an error of the
  // follow-up reads of large objects.
  base::WithError<std::vector<Object>> ListAll(const base::Context& ctx, std::string_view prefix);
  // One folder level: prefix empty or a folder path followed by "/".
  base::WithError<DirListing> ListDir(const base::Context& ctx, std::string_view prefix);
  // Metadata of one object (a folder marker by its name with the final "/");
  // ErrNotFound when it does not exist.
  base::Result<Object> Stat(const base::Context& ctx, std::string_view name);
  // The name is an object, or a folder with at least one object below it.
  base::Result<bool> Exists(const base::Context& ctx, std::string_view name);
  // The object as the container listing shows it.
  base::Result<Object> Listed(const base::Context& ctx, std::string_view name);
  // Every row under the prefix, hidden names included, without follow-up
  // reads; on failure the rows read so far come with the error.
  base::WithError<std::vector<Object>> ListPrefix(const base::Context& ctx,
                                                  std::string_view prefix);

  // Transfers, copies and deletes --------------------------------------------

  // How Get reads a long part of one plain (not segmented) object: from
  // MinSize bytes on as pieces of PieceSize, Streams of them at once, all of
  // one version; 0 means the default (64 MiB, 32 MiB, 4 streams). At most
  // 4 MiB of each piece is held ahead of the reader.
  struct RangedGet {
    int64_t MinSize = 0;
    int64_t PieceSize = 0;
    int Streams = 0;
  };
  RangedGet Ranged;
  // The bytes from offset: at most length when length >= 0, else to the end.
  // An object replaced while its bytes are read ends the reader with
  // ErrChanged, never with bytes of the other version. The client must
  // outlive the reader.
  base::Result<Download> Get(const base::Context& ctx, std::string_view name, int64_t offset,
                             int64_t length);
  // Get into a destination: the bytes go to into at their offset from the
  // first one (a long read's pieces each to its place as they come), and
  // the object they belong to is returned once all of them are there. On
  // failure, into may hold any part of the bytes.
  base::Result<Object> GetInto(const base::Context& ctx, std::string_view name, int64_t offset,
                               int64_t length, WriterAt& into);
  // Stores exactly size bytes from body under name (segmented above the
  // chunk size) and returns the object as the store reports it. A body that
  // is also a Seeker is replayed from its starting position on a retry; one
  // that is a ReaderAt has two segments read at their offsets at a time.
  base::Result<Object> Put(const base::Context& ctx, std::string_view name, base::Reader& body,
                           int64_t size, std::string_view contentType, const base::Time& modTime);
  // Makes the folder's marker "<path>/" (a final "/" is not doubled).
  base::Result<Object> PutDirMarker(const base::Context& ctx, std::string_view path);
  // Server-side copy that keeps the modification time; a large object gets
  // segments of its own.
  base::Result<Object> Copy(const base::Context& ctx, std::string_view source,
                            std::string_view destination);
  // Removes the object and, for a large object, its segments.
  base::Error Delete(const base::Context& ctx, std::string_view name);
  // The segment prefix of the object's own manifest: empty for an ordinary
  // object, a symlink, or a manifest whose segments lie anywhere but in a
  // folder of the object's own below the segment area (those are left
  // alone, with a warning).
  base::Result<std::string> ManifestPrefix(const base::Context& ctx, std::string_view name);

  // Raw object operations (raw.cpp): for a caller that stores segments
  // itself, joins them with a manifest and clears them again. Nothing else
  // in the program uses them.

  // One PUT of exactly size bytes with the caller's headers; gives the ETag
  // without quotes. A reader that is both a ReaderAt and a Seeker is sent
  // from the position it has now on every attempt; any other is sent once.
  base::Result<std::string> PutRaw(const base::Context& ctx, std::string_view name,
                                   base::Reader& body, int64_t size,
                                   const base::Headers& headers = {});
  // A zero-length manifest joining the segments under prefix, which must lie
  // in the segment area.
  base::Error PutManifest(const base::Context& ctx, std::string_view name,
                          std::string_view segmentPrefix, std::string_view contentType,
                          const base::Time& modTime);
  // A server-side copy with this content type and time (either may be
  // empty or zero). A missing source is still sent: the store decides.
  base::Error CopyObject(const base::Context& ctx, std::string_view source,
                         std::string_view destination, std::string_view contentType,
                         const base::Time& modTime);
  // A copy that shares a large object's segments (its manifest is copied);
  // finished by DeleteMoved of the source.
  base::Result<Object> CopyForMove(const base::Context& ctx, std::string_view source,
                                   std::string_view destination);
  // Deletes the object alone, never its segments; ErrNotFound when missing.
  base::Error DeleteMoved(const base::Context& ctx, std::string_view name);
  // Deletes the object alone; a missing object counts as deleted.
  base::Error DeleteObject(const base::Context& ctx, std::string_view name);
  // Deletes every object under a prefix inside the segment area (never the
  // area as a whole); the count of objects deleted, with the first failure,
  // which stops it.
  base::WithError<int64_t> DeletePrefix(const base::Context& ctx, std::string_view prefix);

  // What one container request carries (the routine behind every request;
  // public for the package's own helpers and tests).
  using BodySource = std::function<base::Result<std::unique_ptr<base::Reader>>()>;
  struct Call {
    std::string method{};
    std::string object{};  // empty: the container itself
    base::Values query{};
    base::Headers headers{};
    BodySource body{};    // empty: no body; else a fresh reader for each attempt
    int64_t length = -1;  // Content-Length, honoured with a body and when >= 0
    bool retry = true;
    std::vector<int> accepted{};
  };
  // The answer with its body still open, or an error.
  base::Result<std::unique_ptr<base::Response>> doRequest(const base::Context& ctx,
                                                          const Call& call);

  // The container's name: ContainerName, or the e-mail address.
  std::string container() const;
  // ChunkSize, or 5 GiB when it is 0 or less.
  int64_t chunkSize() const;

 private:
  struct Session {
    std::string storage;
    std::string token;
  };
  // force: sign in again, unless the token has already changed from the
  // refused one (another task renewed it meanwhile).
  base::Result<Session> session(const base::Context& ctx, bool force,
                                std::string_view refused = {});
  base::Clock& clock() const;
  bool foreignManifest(std::string_view manifest) const;
  std::string manifestValue(std::string_view prefix) const;
  std::string copySource(std::string_view name) const;
  std::string copySource(std::string_view container, std::string_view name) const;

  using RowFunc = std::function<base::Error(const ListingRow&)>;
  // The next page is asked for while the rows of the current one are handed
  // to row; an error of row drops that request.
  base::Error list(const base::Context& ctx, std::string_view prefix, bool folders,
                   const RowFunc& row);
  friend class PagedListing;  // the listing's tests drive list with rows of their own
  base::Error resolveLarge(const base::Context& ctx, std::vector<Object>& objects);
  // At most once a day, a full listing also looks at the whole segment area:
  // the folders whose newest segment is more than a week old and that no
  // manifest of the container names go.
  bool sweepDue() EXCLUDES(lookedMu);
  void sweepOrphans(const base::Context& ctx, const SweepRows& rows) EXCLUDES(lookedMu);
  // A static large object's segment paths ("/<container>/<object>"); nullopt
  // when its manifest cannot be read as one.
  base::Result<std::optional<std::vector<std::string>>> staticSegments(const base::Context& ctx,
                                                                       std::string_view name);
  // Get, and with into GetInto up to the bytes of a single stream, which
  // are left in the reader.
  base::Result<Download> get(const base::Context& ctx, std::string_view name, int64_t offset,
                             int64_t length, WriterAt* into);
  base::Error putSmall(const base::Context& ctx, std::string_view name, base::Reader& body,
                       int64_t size, const base::Headers& headers);
  // prefix: the segment folder it writes.
  base::Error putLarge(const base::Context& ctx, std::string_view name, base::Reader& body,
                       int64_t size, const base::Headers& headers, std::string& prefix);
  // The segments of an upload under prefix. From a reader that can be read
  // at offsets (a ReaderAt) two at a time, each read straight from its
  // offset; from any other reader one after the other, in one read in order.
  // On failure left holds the segments that the store may hold, in order.
  static bool canReadAtOffsets(base::Reader& body);
  base::Error putSegmentsAt(const base::Context& ctx, base::Reader& body, int64_t size,
                            std::string_view prefix, std::vector<std::string>& left);
  base::Error putSegmentsInTurn(const base::Context& ctx, base::Reader& body, int64_t size,
                                std::string_view prefix, std::vector<std::string>& left);
  base::WithError<std::vector<std::string>> segmentsOf(const base::Context& ctx,
                                                       std::string_view name);
  base::WithError<std::vector<std::string>> listSegments(const base::Context& ctx,
                                                         std::string_view prefix);
  // What the object's own HEAD (never through a symlink) says of its
  // segments: prefix is set only for segments it owns.
  struct OwnManifest {
    bool symlink = false;
    std::string value;    // X-Object-Manifest as the store sent it
    std::string decoded;  // percent-decoded; empty when it cannot be
    bool slo = false;     // a static large object's manifest
    std::string prefix;   // decoded, under the object's own segment folder
  };
  base::Result<OwnManifest> ownManifest(const base::Context& ctx, std::string_view name);
  // Other tools' large objects, deleted with their segments where each
  // segment lies below the object's name in a segment container of this
  // one ("<container>_segments", "<container>+segments"); else alone.
  // A dynamic large object of another tool whose segments lie below its
  // name in a segment container of this one: that container and prefix.
  bool othersSegments(std::string_view name, const OwnManifest& manifest, std::string& area,
                      std::string& prefix) const;
  base::Error deleteOthersLarge(const base::Context& ctx, std::string_view name,
                                const OwnManifest& manifest);
  base::Error deleteRaw(const base::Context& ctx, std::string_view name);
  void removeSegments(const base::Context& ctx, const std::vector<std::string>& names);
  // After a failed manifest PUT of an upload under prefix: whether the
  // manifest may be in place all the same, so its segments must stay.
  bool manifestMayBeInPlace(const base::Context& ctx, std::string_view name,
                            std::string_view prefix, const base::Error& err);
  // The folders of the name's own place in the segment area that have the
  // form SegmentPrefix gives, found with one folder listing.
  base::WithError<std::vector<std::string>> segmentFolders(const base::Context& ctx,
                                                           std::string_view name);
  // Of those folders, the ones that the operation on the name neither wrote
  // nor removed itself and whose newest segment is more than a day old are
  // what a killed upload or overwrite left behind: their segments go.
  void removeLeftovers(const base::Context& ctx, std::vector<std::string> folders,
                       const std::vector<std::string_view>& handled);
  friend class LeftoverSweep;
  // Removes a leftover folder's segments, saying so.
  void dropSegments(const base::Context& ctx, std::string_view folder,
                    const std::vector<std::string>& segments);

  // When each name's segment folders were last looked at. A leftover must be
  // a day old to go, so one look an hour per name is enough; the map is
  // emptied when it grows large.
  bool lookedAtLately(std::string_view name) EXCLUDES(lookedMu);
  base::Mutex lookedMu;
  std::unordered_map<std::string, base::Time> looked GUARDED_BY(lookedMu);
  // The top of the segment area: the first element of every folder there,
  // from one folder listing an hour. A name whose folder's first element is
  // not among them has no leftovers to look for, which spares most accounts
  // (they have no segments at all) a look per name.
  enum class AreaSays { kNo, kMaybe, kStale };
  AreaSays areaHolds(std::string_view name) EXCLUDES(lookedMu);
  // Lists the top of the area again; false when that failed.
  bool lookAtArea(const base::Context& ctx) EXCLUDES(lookedMu);
  std::unordered_set<std::string> areaTops GUARDED_BY(lookedMu);
  base::Time areaAt GUARDED_BY(lookedMu);
  // When a full listing last looked at the whole segment area.
  base::Time sweptAt GUARDED_BY(lookedMu);
  bool areaKnown GUARDED_BY(lookedMu) = false;

  base::Mutex mu;
  std::string storage GUARDED_BY(mu);
  std::string token GUARDED_BY(mu);
  base::Time expires GUARDED_BY(mu);
};

// The context for one operation on the store, whose requests (in turn or at
// once, from any number of clients) then share one sign-in attempt: once the
// identity service refuses the password, the others fail with ErrBadLogin at
// once and ask no more, so that one operation never counts twice against an
// account that locks after repeated failures. A context that is already one
// operation's is given back as it is; later operations try again.
base::Context OneSignIn(const base::Context& ctx);

// A client for the account with the built-in sign-in URL, a new HTTP client,
// 5 GiB chunks and the program's User-Agent. Makes no request.
std::unique_ptr<Client> NewClient(std::string_view email, std::string_view password);

}  // namespace davevizida::nimbo
