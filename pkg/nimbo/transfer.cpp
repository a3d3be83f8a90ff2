// Downloads, uploads (single and segmented), folder markers, copies and
// deletes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

// Segments up to this size are buffered and so can be retried; longer ones
// stream from the caller's reader once.
constexpr int64_t kBufferedSegmentMax = int64_t{64} << 20;

// A repeatable view over bytes owned elsewhere.
class ViewReader : public base::Reader, public Seeker {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence != SEEK_SET && whence != SEEK_CUR) return base::Fail(base::New("seek: unsupported"));
    int64_t to = (whence == SEEK_SET ? 0 : static_cast<int64_t>(pos_)) + offset;
    if (to < 0 || to > static_cast<int64_t>(data_.size()))
      return base::Fail(base::New("seek: invalid offset"));
    pos_ = static_cast<size_t>(to);
    return to;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Hides that a reader could seek: the body is sent once.
class OnceReader : public base::Reader {
 public:
  explicit OnceReader(base::Reader& source) : source_(source) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return source_.Read(buf, n); }

 private:
  base::Reader& source_;
};

// A download's body: owns the answer, optionally cut to a length.
class DownloadReader : public base::Reader {
 public:
  DownloadReader(std::unique_ptr<base::Response> response, int64_t limit)
      : response_(std::move(response)), left_(limit) {}
  ~DownloadReader() override { response_->Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    if (left_ > 0) n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    base::Result<size_t> got = response_->Read(buf, n);
    if (got && left_ > 0) left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<base::Response> response_;
  int64_t left_;  // -1: no limit
};

// Reads and drops n bytes of the body.
base::Error skip(base::Response& response, int64_t n) {
  std::string buf(64 * 1024, '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    base::Result<size_t> got = response.Read(buf.data(), want);
    if (!got) return got.error();
    if (*got == 0) return base::New("unexpected EOF");
    n -= static_cast<int64_t>(*got);
  }
  return {};
}

// Fills buf with exactly n bytes from the reader.
base::Error readFull(base::Reader& r, std::string& buf, size_t n) {
  if (buf.size() < n) buf.resize(n);
  size_t have = 0;
  while (have < n) {
    base::Result<size_t> got = r.Read(buf.data() + have, n - have);
    if (!got) return got.error();
    if (*got == 0) return base::New("unexpected EOF");
    have += *got;
  }
  return {};
}

bool invalidFileName(std::string_view name) {
  return name.empty() || name.back() == '/' || isSegment(name);
}

}  // namespace

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool segmentFolderName(std::string_view s) {
  if (s.size() != 18 + 64) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != '-' || s[17] != '-') return false;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) ||
      !digits(s.substr(11, 6)))
    return false;
  return std::all_of(s.begin() + 18, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isSegmentIndex(std::string_view s) {
  return s.size() == 8 && digits(s);
}

// Looks for a name's segment folders while the operation on the name runs,
// so that the look adds no wait of its own; what it found is weighed once
// the operation has succeeded, and dropped when it failed.
class LeftoverSweep {
 public:
  LeftoverSweep(Client& client, const base::Context& ctx, std::string_view name)
      : client_(client), ctx_(base::WithCancel(ctx)), name_(name) {
    if (client_.lookedAtLately(name_)) return;
    Client::AreaSays says = client_.areaHolds(name_);
    if (says == Client::AreaSays::kNo) return;
    look_ = std::jthread([this, says] {
      // A failed look at the area says nothing; the name is looked at then.
      if (says == Client::AreaSays::kStale && client_.lookAtArea(ctx_.ctx) &&
          client_.areaHolds(name_) == Client::AreaSays::kNo)
        return;
      found_ = client_.segmentFolders(ctx_.ctx, name_);
    });
  }
  ~LeftoverSweep() { ctx_.cancel(); }
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

  // The operation succeeded; handled are the folders it wrote or removed.
  void Finish(const base::Context& ctx, const std::vector<std::string_view>& handled) {
    if (!look_.joinable()) return;
    look_.join();
    // A listing that failed finds nothing to remove; the next operation on
    // the name looks again.
    if (found_.err) return;
    client_.removeLeftovers(ctx, std::move(found_.value), handled);
  }

 private:
  Client& client_;
  base::CancelableContext ctx_;
  std::string name_;
  base::WithError<std::vector<std::string>> found_;
  std::jthread look_;
};

namespace {

constexpr base::Duration kLookEvery = std::chrono::hours(1);

// The first element of the name's folder in the segment area.
std::string areaTop(std::string_view name) {
  std::string root = SegmentRoot(name);
  std::string_view rest = std::string_view(root).substr(kSegmentsFolder.size() + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

Client::AreaSays Client::areaHolds(std::string_view name) {
  base::Time now = clock().Now();
  std::string top = areaTop(name);
  base::MutexLock lock(lookedMu);
  if (!areaKnown || now.Sub(areaAt) >= kLookEvery || areaAt.After(now)) return AreaSays::kStale;
  return areaTops.contains(top) ? AreaSays::kMaybe : AreaSays::kNo;
}

bool Client::lookAtArea(const base::Context& ctx) {
  base::Time at = clock().Now();
  std::unordered_set<std::string> tops;
  std::string prefix = std::string(kSegmentsFolder) + "/";
  base::Error err = list(ctx, prefix, true, [&](const ListingRow& row) {
    std::string_view dir = row.subdir;
    if (dir.size() > prefix.size() + 1 && dir.back() == '/')
      tops.emplace(dir.substr(prefix.size(), dir.size() - prefix.size() - 1));
    return base::Error();
  });
  if (err) return false;
  base::MutexLock lock(lookedMu);
  areaTops = std::move(tops);
  areaAt = at;
  areaKnown = true;
  return true;
}

bool Client::lookedAtLately(std::string_view name) {
  constexpr size_t kLookedMax = 4096;
  base::Time now = clock().Now();
  base::MutexLock lock(lookedMu);
  auto it = looked.find(std::string(name));
  if (it != looked.end() && now.Sub(it->second) < kLookEvery && !it->second.After(now)) return true;
  if (looked.size() >= kLookedMax) looked.clear();
  looked[std::string(name)] = now;
  return false;
}

base::WithError<std::vector<std::string>> Client::segmentFolders(const base::Context& ctx,
                                                                 std::string_view name) {
  std::string root = SegmentRoot(name);
  std::vector<std::string> folders;
  base::Error err = list(ctx, root, true, [&](const ListingRow& row) {
    std::string_view dir = row.subdir;
    if (dir.size() > root.size() + 1 && dir.back() == '/' &&
        segmentFolderName(dir.substr(root.size(), dir.size() - root.size() - 1)))
      folders.emplace_back(dir.substr(0, dir.size() - 1));
    return base::Error();
  });
  return {std::move(folders), err};
}

void Client::removeLeftovers(const base::Context& ctx, std::vector<std::string> folders,
                             const std::vector<std::string_view>& handled) {
  std::erase_if(folders, [&](const std::string& f) {
    return std::find(handled.begin(), handled.end(), f) != handled.end();
  });
  base::Time now = clock().Now();
  for (const std::string& folder : folders) {
    std::vector<std::string> segments;
    base::Time newest;
    bool onlySegments = true;
    std::string inside = folder + "/";
    base::Error err = list(ctx, inside, false, [&](const ListingRow& row) {
      // Anything but "<folder>/<8 digits>" was not written by an upload.
      if (!isSegmentIndex(std::string_view(row.name).substr(inside.size()))) onlySegments = false;
      segments.push_back(row.name);
      base::Time at = parseSwiftTime(row.last_modified);
      if (at.After(newest)) newest = at;
      return base::Error();
    });
    if (err || !onlySegments || segments.empty() || newest.IsZero() ||
        now.Sub(newest) <= kLeftoverAge)
      continue;
    dropSegments(ctx, folder, segments);
  }
}

void Client::dropSegments(const base::Context& ctx, std::string_view folder,
                          const std::vector<std::string>& segments) {
  Log.Info("removing the segments of an upload that did not finish",
           {{"folder", folder}, {"segments", static_cast<int64_t>(segments.size())}});
  // Only room is at stake: what stays is found again at the next look.
  for (const std::string& segment : segments) base::Ignore(deleteRaw(ctx, segment));
}

std::string SegmentRoot(std::string_view name) {
  std::string root = fmt::format("{}/", kSegmentsFolder);
  // The store refuses names over 1024 bytes; a long name's segments go under
  // a digest of it, which the manifest leads readers to all the same.
  if (name.size() > kMaxSegmentedName)
    root += "~" + base::SHA256Hex(name);
  else
    root += name;
  root += '/';
  return root;
}

base::Result<std::string> SegmentPrefix(std::string_view name, const base::Time& when) {
  base::Result<std::string> random = base::RandomHex(32);
  if (!random) return base::Fail(random.error());
  base::Time u = when.UTC();
  return fmt::format("{}{:04d}-{:02d}-{:02d}-{:02d}{:02d}{:02d}-{}", SegmentRoot(name), u.Year(),
                     u.Month(), u.Day(), u.Hour(), u.Minute(), u.Second(), *random);
}

std::string SegmentName(std::string_view prefix, int64_t index) {
  return fmt::format("{}/{:08d}", prefix, index);
}

std::string Client::manifestValue(std::string_view prefix) const {
  std::string value = container();
  value += '/';
  value += prefix;
  return escapeManifest(value);
}

std::string Client::copySource(std::string_view name) const {
  return copySource(container(), name);
}

std::string Client::copySource(std::string_view from, std::string_view name) const {
  std::string source = "/";
  source += base::PathEscape(from);
  source += '/';
  source += escapeName(name);
  return source;
}

base::Result<Download> Client::Get(const base::Context& ctx, std::string_view name, int64_t offset,
                                   int64_t length) {
  return get(ctx, name, offset, length, nullptr);
}

base::Result<Object> Client::GetInto(const base::Context& ctx, std::string_view name,
                                     int64_t offset, int64_t length, WriterAt& into) {
  base::Result<Download> got = get(ctx, name, offset, length, &into);
  if (!got) return base::Fail(got.error());
  auto buf = std::make_unique_for_overwrite<char[]>(kLongestWrite);
  if (base::Error err = copyAt(*got->body, into, 0, {buf.get(), kLongestWrite}))
    return base::Fail(err);
  return std::move(got->object);
}

base::Result<Download> Client::get(const base::Context& callerCtx, std::string_view name,
                                   int64_t offset, int64_t length, WriterAt* into) {
  const base::Context ctx = OneSignIn(callerCtx);
  if (offset < 0) return base::Fail(base::Newf("download {}: negative offset", base::Quote(name)));
  // A length that would run past the largest offset reads to the end.
  if (length > 0 && length - 1 > INT64_MAX - offset) length = -1;
  Call call{.method = "GET", .object = std::string(name), .accepted = {200, 206}};
  bool ranged = !(offset == 0 && length < 0);
  if (ranged) {
    if (length < 0)
      call.headers.Set("Range", fmt::format("bytes={}-", offset));
    else
      call.headers.Set("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  }
  // The first answer may become the first piece of a ranged read, whose
  // end must be able to break off its body too.
  base::CancelableContext work = base::WithCancel(ctx);
  base::Result<std::unique_ptr<base::Response>> answer = doRequest(work.ctx, call);
  if (!answer) {
    // The store refuses any range of an empty object, and one that starts
    // at the end of another: from there on there are no bytes to give.
    const HTTPError* refused = base::As<HTTPError>(answer.error());
    if (ranged && refused != nullptr && refused->Status == 416) {
      base::Result<Object> whole = Stat(ctx, name);
      if (whole && offset >= whole->Size)
        return Download{std::make_unique<ViewReader>(""), std::move(*whole)};
    }
    return base::Fail(answer.error());
  }
  std::unique_ptr<base::Response> response = std::move(*answer);
  Object object = headerObject(name, response->header);

  if (response->status == 206) {
    std::string contentRange = response->header.Get("Content-Range");
    if (!contentRange.empty()) {
      size_t slash = contentRange.find('/');
      if (slash != std::string::npos)
        if (base::Result<int64_t> total = base::ParseInt(contentRange.substr(slash + 1)))
          object.Size = *total;
      // The part must start where it was asked to; anything else would hand
      // the caller bytes of another place as if they were the range.
      std::string_view given = contentRange;
      if (base::HasPrefix(given, "bytes ")) given.remove_prefix(6);
      base::Result<int64_t> start = base::ParseInt(given.substr(0, given.find('-')));
      if (start && *start != offset) {
        response->Close();
        return base::Fail(base::Newf("download {}: store sent bytes from {}, not from {}",
                                     base::Quote(name), *start, offset));
      }
    }
    base::Result<std::unique_ptr<base::Reader>> parallel =
        rangedReader(*this, work, name, object, response, into);
    if (!parallel) return base::Fail(parallel.error());
    if (*parallel) return Download{std::move(*parallel), object};
    return Download{std::make_unique<DownloadReader>(std::move(response), -1), object};
  }

  // A 200 carries the whole object even when a range was asked for: move to
  // the offset and cut to the length, so the caller gets exactly the range.
  if (ranged) {
    if (offset > 0) {
      if (base::Error err = skip(*response, offset)) {
        response->Close();
        return base::Fail(
            base::Wrapf(err, "download {}: skip to offset {}: {}", base::Quote(name), offset, err));
      }
    }
    return Download{std::make_unique<DownloadReader>(std::move(response), length), object};
  }
  base::Result<std::unique_ptr<base::Reader>> parallel =
      rangedReader(*this, work, name, object, response, into);
  if (!parallel) return base::Fail(parallel.error());
  if (*parallel) return Download{std::move(*parallel), object};
  return Download{std::make_unique<DownloadReader>(std::move(response), -1), object};
}

base::Result<Object> Client::Put(const base::Context& callerCtx, std::string_view name,
                                 base::Reader& body, int64_t size, std::string_view contentType,
                                 const base::Time& modTime) {
  const base::Context ctx = OneSignIn(callerCtx);
  if (invalidFileName(name))
    return base::Fail(base::Newf("invalid file name {}", base::Quote(name)));
  if (size < 0) return base::Fail(base::New("upload size must be known"));
  if (base::Error err = EnsureContainer(ctx)) return base::Fail(err);
  LeftoverSweep sweep(*this, ctx, name);

  std::string oldPrefix;
  std::vector<std::string> oldSegments;
  base::Result<Object> old = Stat(ctx, name);
  if (!old && !base::Is(old.error(), ErrNotFound)) return base::Fail(old.error());
  if (old && old->IsLarge) {
    // A failed look keeps what it found, possibly nothing.
    if (base::Result<std::string> prefix = ManifestPrefix(ctx, name)) {
      oldPrefix = std::move(*prefix);
      oldSegments = listSegments(ctx, oldPrefix).value;
    }
  }

  base::Headers headers;
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  if (!modTime.IsZero()) headers.Set("X-Object-Meta-Mtime", mtimeValue(modTime));

  std::string newPrefix;
  base::Error err = size > chunkSize() ? putLarge(ctx, name, body, size, headers, newPrefix)
                                       : putSmall(ctx, name, body, size, headers);
  if (err) return base::Fail(err);
  // The new content is in place; an old segment left behind only takes room.
  for (const std::string& segment : oldSegments) base::Ignore(deleteRaw(ctx, segment));
  sweep.Finish(ctx, {oldPrefix, newPrefix});
  return Stat(ctx, name);
}

base::Error Client::putSmall(const base::Context& ctx, std::string_view name, base::Reader& body,
                             int64_t size, const base::Headers& headers) {
  Call call{.method = "PUT",
            .object = std::string(name),
            .headers = headers,
            .length = size,
            .accepted = {201}};
  bool used = false;
  if (auto* seeker = dynamic_cast<Seeker*>(&body)) {
    base::Result<int64_t> pos = seeker->Seek(0, SEEK_CUR);
    int64_t start = pos ? *pos : 0;
    call.body = [&body, seeker, start, size]() -> base::Result<std::unique_ptr<base::Reader>> {
      if (base::Result<int64_t> r = seeker->Seek(start, SEEK_SET); !r) return base::Fail(r.error());
      return std::make_unique<ExactReader>(body, size);
    };
  } else {
    call.retry = false;
    call.body = oneShotBody(body, size, used);
  }
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, call);
  if (!r) return r.error();
  drain(**r);
  return {};
}

Client::BodySource oneShotBody(base::Reader& body, int64_t size, bool& used) {
  return [&body, &used, size]() -> base::Result<std::unique_ptr<base::Reader>> {
    if (used) return base::Fail(base::New("upload body cannot be replayed"));
    used = true;
    return std::make_unique<ExactReader>(body, size);
  };
}

void Client::removeSegments(const base::Context& ctx, const std::vector<std::string>& names) {
  // Runs to the end even when the caller gave up.
  base::Context background = base::WithoutCancel(ctx);
  // A clean-up after a failure that is reported; what it leaves only takes room.
  for (const std::string& name : names) base::Ignore(deleteRaw(background, name));
}

base::Error Client::putLarge(const base::Context& ctx, std::string_view name, base::Reader& body,
                             int64_t size, const base::Headers& headers, std::string& prefixOut) {
  base::Result<std::string> prefix = SegmentPrefix(name, clock().Now());
  if (!prefix) return prefix.error();
  prefixOut = *prefix;
  std::vector<std::string> stored;
  if (canReadAtOffsets(body)) {
    if (base::Error err = putSegmentsAt(ctx, body, size, *prefix, stored)) {
      removeSegments(ctx, stored);
      return err;
    }
    for (int64_t index = 0; index * chunkSize() < size; ++index)
      stored.push_back(SegmentName(*prefix, index));
  } else if (base::Error err = putSegmentsInTurn(ctx, body, size, *prefix, stored)) {
    removeSegments(ctx, stored);
    return err;
  }
  base::Headers manifest = headers;
  manifest.Set("X-Object-Manifest", manifestValue(*prefix));
  ViewReader empty("");
  if (base::Error err = putSmall(ctx, name, empty, 0, manifest)) {
    if (!manifestMayBeInPlace(ctx, name, *prefix, err)) removeSegments(ctx, stored);
    return err;
  }
  return {};
}

bool mayHaveStored(const base::Error& err) {
  // A refused sign-in comes before the request is sent.
  if (base::Is(err, ErrNotFound) || base::Is(err, ErrBadLogin)) return false;
  const HTTPError* refused = base::As<HTTPError>(err);
  return refused == nullptr || refused->Status >= 500 || refused->Status == 429;
}

bool Client::manifestMayBeInPlace(const base::Context& ctx, std::string_view name,
                                  std::string_view prefix, const base::Error& err) {
  // A manifest that reached the store makes the segments the object's
  // content, and its old content is gone: removing them would leave the name
  // empty. When the store can't say, the segments stay too; a copy left
  // behind only takes room until the leftover sweep finds it.
  if (!mayHaveStored(err)) return false;
  base::Context background = base::WithoutCancel(ctx);
  base::Result<std::string> now = ManifestPrefix(background, name);
  if (!now) return !base::Is(now.error(), ErrNotFound);
  return *now == prefix;
}

base::Error Client::putSegmentsInTurn(const base::Context& ctx, base::Reader& body, int64_t size,
                                      std::string_view prefix, std::vector<std::string>& stored) {
  std::string buffer;
  int64_t remaining = size;
  for (int64_t index = 0; remaining > 0; ++index) {
    std::string segment = SegmentName(prefix, index);
    int64_t length = std::min(chunkSize(), remaining);
    base::Error err;
    if (length > kBufferedSegmentMax) {
      // A reader that can move back sends the segment again from its start
      // when a request fails (a refused token, say); any other goes once.
      if (dynamic_cast<Seeker*>(&body) != nullptr) {
        err = putSmall(ctx, segment, body, length, {});
      } else {
        OnceReader once(body);
        err = putSmall(ctx, segment, once, length, {});
      }
    } else {
      if (base::Error readErr = readFull(body, buffer, static_cast<size_t>(length)))
        return base::Wrap(readErr, "read upload");
      ViewReader view(std::string_view(buffer).substr(0, static_cast<size_t>(length)));
      err = putSmall(ctx, segment, view, length, {});
    }
    if (err) {
      // An earlier attempt may have been cut after its whole body arrived.
      if (mayHaveStored(err)) stored.push_back(std::move(segment));
      return err;
    }
    stored.push_back(std::move(segment));
    remaining -= length;
  }
  return {};
}

base::Result<Object> Client::PutDirMarker(const base::Context& callerCtx, std::string_view path) {
  const base::Context ctx = OneSignIn(callerCtx);
  std::string marker(path);
  if (!marker.empty() && marker.back() == '/') marker.pop_back();
  marker += '/';
  if (base::Error err = EnsureContainer(ctx)) return base::Fail(err);
  base::Headers headers;
  headers.Set("Content-Type", "application/directory");
  ViewReader empty("");
  if (base::Error err = putSmall(ctx, marker, empty, 0, headers)) return base::Fail(err);
  return Stat(ctx, marker);
}

base::Result<Object> Client::Copy(const base::Context& callerCtx, std::string_view source,
                                  std::string_view destination) {
  const base::Context ctx = OneSignIn(callerCtx);
  base::Result<Object> src = Stat(ctx, source);
  if (!src) return base::Fail(src.error());
  std::string area = container();
  auto copyOne = [&](std::string_view from, const std::string& to,
                     const base::Headers& extra) -> base::Error {
    Call call{.method = "PUT", .object = to, .headers = extra, .accepted = {201}};
    call.headers.Set("X-Copy-From", copySource(area, from));
    base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, call);
    if (!r) return r.error();
    drain(**r);
    return {};
  };
  base::Headers mtime;
  if (!src->ModTime.IsZero()) mtime.Set("X-Object-Meta-Mtime", mtimeValue(src->ModTime));

  if (!src->IsLarge) {
    if (base::Error err = copyOne(source, std::string(destination), mtime)) return base::Fail(err);
    return Stat(ctx, destination);
  }

  base::Result<OwnManifest> own = ownManifest(ctx, source);
  if (!own) return base::Fail(own.error());
  if (!own->symlink && own->prefix.empty() && foreignManifest(own->value))
    return base::Fail(base::Newf("unexpected large-object manifest {}", base::Quote(own->decoded)));
  // Another tool's segments below the source's name get copies of our own,
  // as ours do: deleting the source (a move does) takes them.
  std::string segmentPrefix = own->prefix;
  std::unique_ptr<Client> areaClient;
  if (!own->symlink && segmentPrefix.empty() && othersSegments(source, *own, area, segmentPrefix)) {
    base::Result<std::unique_ptr<Client>> c = ForContainer(ctx, area);
    if (!c) return base::Fail(c.error());
    areaClient = std::move(*c);
  }
  if (own->symlink || segmentPrefix.empty()) {
    // A link is copied as a link, and a manifest whose segments belong to
    // someone else as the same manifest: the copy reads the same bytes and
    // a delete of the source leaves them.
    Call call{.method = "PUT", .object = std::string(destination), .accepted = {201}};
    if (own->symlink) {
      call.headers = mtime;
      call.headers.Set("X-Copy-From", copySource(source));
      call.query["symlink"] = {"get"};
    } else {
      call.headers = mtime;
      call.headers.Set("X-Object-Manifest", own->value);
      if (!src->ContentType.empty()) call.headers.Set("Content-Type", src->ContentType);
      call.length = 0;
      call.body = []() -> base::Result<std::unique_ptr<base::Reader>> {
        return std::make_unique<ViewReader>("");
      };
    }
    base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, call);
    if (!r) return base::Fail(r.error());
    drain(**r);
    return Stat(ctx, destination);
  }
  base::WithError<std::vector<std::string>> segments =
      areaClient ? areaClient->listSegments(ctx, segmentPrefix) : listSegments(ctx, segmentPrefix);
  if (segments.err) return base::Fail(segments.err);
  base::Result<std::string> prefix = SegmentPrefix(destination, clock().Now());
  if (!prefix) return base::Fail(prefix.error());
  for (size_t i = 0; i < segments.value.size(); ++i) {
    std::string to = SegmentName(*prefix, static_cast<int64_t>(i));
    if (base::Error err = copyOne(segments.value[i], to, {})) return base::Fail(err);
  }
  Call manifest{
      .method = "PUT", .object = std::string(destination), .headers = mtime, .accepted = {201}};
  manifest.headers.Set("X-Object-Manifest", manifestValue(*prefix));
  if (!src->ContentType.empty()) manifest.headers.Set("Content-Type", src->ContentType);
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, manifest);
  if (!r) return base::Fail(r.error());
  drain(**r);
  return Stat(ctx, destination);
}

base::Result<Client::OwnManifest> Client::ownManifest(const base::Context& ctx,
                                                      std::string_view name) {
  // The object itself, not what a symlink leads to: a link owns no segments,
  // and following it would hand over its target's.
  Call head{.method = "HEAD", .object = std::string(name), .accepted = {200, 204}};
  head.query["symlink"] = {"get"};
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, head);
  if (!r) return base::Fail(r.error());
  drain(**r);
  OwnManifest out;
  out.symlink = !(*r)->header.Get("X-Symlink-Target").empty();
  out.value = (*r)->header.Get("X-Object-Manifest");
  out.slo = base::EqualFold((*r)->header.Get("X-Static-Large-Object"), "true");
  if (out.value.empty()) return out;
  base::Result<std::string> decoded = base::PathUnescape(out.value);
  std::string value = decoded ? *decoded : std::string();
  out.decoded = value;
  size_t slash = value.find('/');
  if (slash != std::string::npos && value.substr(0, slash) == container()) {
    std::string rest = value.substr(slash + 1);
    // Only a folder strictly below the object's own place in the segment
    // area is its own: a manifest naming the bare area, another object's
    // segments or a folder elsewhere would make a delete remove what others
    // still use.
    std::string root = SegmentRoot(name);
    if (rest.size() > root.size() && base::HasPrefix(rest, root)) {
      out.prefix = std::move(rest);
      return out;
    }
  }
  Log.Warn("large object's segments are not in its own segment folder",
           {{"name", name}, {"manifest", value}});
  return out;
}

base::Result<std::string> Client::ManifestPrefix(const base::Context& ctx, std::string_view name) {
  base::Result<OwnManifest> m = ownManifest(ctx, name);
  if (!m) return base::Fail(m.error());
  return std::move(m->prefix);
}

base::WithError<std::vector<std::string>> Client::segmentsOf(const base::Context& ctx,
                                                             std::string_view name) {
  base::Result<std::string> prefix = ManifestPrefix(ctx, name);
  if (!prefix) return {{}, prefix.error()};
  return listSegments(ctx, *prefix);
}

base::WithError<std::vector<std::string>> Client::listSegments(const base::Context& ctx,
                                                               std::string_view prefix) {
  if (prefix.empty()) return {};
  std::vector<std::string> names;
  base::Error err = list(ctx, prefix, false, [&](const ListingRow& row) {
    names.push_back(row.name);
    return base::Error();
  });
  return {std::move(names), err};
}

base::Error Client::deleteRaw(const base::Context& ctx, std::string_view name) {
  base::Result<std::unique_ptr<base::Response>> r =
      doRequest(ctx, Call{.method = "DELETE", .object = std::string(name), .accepted = {200, 204}});
  if (!r) return r.error();
  drain(**r);
  return {};
}

bool splitSegmentPath(std::string_view path, std::string& container, std::string& object) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  container = path.substr(0, slash);
  object = path.substr(slash + 1);
  return !object.empty();
}

base::Result<std::optional<std::vector<std::string>>> Client::staticSegments(
    const base::Context& ctx, std::string_view name) {
  Call get{.method = "GET", .object = std::string(name), .accepted = {200}};
  get.query["multipart-manifest"] = {"get"};
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, get);
  if (!r) return base::Fail(r.error());
  base::Result<std::string> body = (*r)->ReadAll(kStaticManifestLimit);
  (*r)->Close();
  if (!body) return std::nullopt;
  base::Result<base::Json> doc = base::ParseJson(*body);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const base::Json& segment : *doc) {
    const base::Json* path =
        segment.is_object() && segment.contains("name") ? &segment["name"] : nullptr;
    if (path == nullptr || !path->is_string()) return std::nullopt;
    paths.push_back(path->get<std::string>());
  }
  return paths;
}

bool Client::othersSegments(std::string_view name, const OwnManifest& manifest, std::string& area,
                            std::string& prefix) const {
  const std::string own = container();
  std::string c, p;
  if (manifest.value.empty() || !splitSegmentPath(manifest.decoded, c, p)) return false;
  if (!(c == own + "_segments" || c == own + "+segments") || p.size() <= name.size() + 1 ||
      !base::HasPrefix(p, std::string(name) + "/"))
    return false;
  area = std::move(c);
  prefix = std::move(p);
  return true;
}

base::Error Client::deleteOthersLarge(const base::Context& ctx, std::string_view name,
                                      const OwnManifest& manifest) {
  const std::string own = container();
  auto segmentArea = [&](std::string_view c) {
    return c == own + "_segments" || c == own + "+segments";
  };
  std::string below = std::string(name) + "/";
  if (manifest.slo) {
    base::Result<std::optional<std::vector<std::string>>> paths = staticSegments(ctx, name);
    if (!paths) return paths.error();
    bool owned = paths->has_value() && !(*paths)->empty();
    if (owned)
      for (const std::string& path : **paths) {
        std::string c, o;
        if (!splitSegmentPath(path, c, o) || !segmentArea(c) || !base::HasPrefix(o, below)) {
          owned = false;
          break;
        }
      }
    if (!owned) return deleteRaw(ctx, name);
    // The store removes the manifest and the segments it names.
    Call del{.method = "DELETE", .object = std::string(name), .accepted = {200, 204}};
    del.query["multipart-manifest"] = {"delete"};
    base::Result<std::unique_ptr<base::Response>> d = doRequest(ctx, del);
    if (!d) return d.error();
    drain(**d);
    return {};
  }
  std::string c, prefix;
  if (!othersSegments(name, manifest, c, prefix)) return deleteRaw(ctx, name);
  base::Result<std::unique_ptr<Client>> area = ForContainer(ctx, c);
  if (!area) return area.error();
  std::vector<std::string> segments;
  base::Error err = (*area)->list(ctx, prefix, false, [&](const ListingRow& row) {
    segments.push_back(row.name);
    return base::Error();
  });
  if (err) return err;
  if (base::Error del = deleteRaw(ctx, name)) return del;
  for (const std::string& segment : segments) {
    base::Error e = (*area)->deleteRaw(ctx, segment);
    if (e && !base::Is(e, ErrNotFound)) return e;
  }
  return {};
}

base::Error Client::Delete(const base::Context& callerCtx, std::string_view name) {
  const base::Context ctx = OneSignIn(callerCtx);
  LeftoverSweep sweep(*this, ctx, name);
  // A name that is gone may still have segments of an upload that never
  // finished.
  auto done = [&](base::Error err, std::string_view removed) {
    if (!err || base::Is(err, ErrNotFound)) sweep.Finish(ctx, {removed});
    return err;
  };
  base::Result<OwnManifest> own = ownManifest(ctx, name);
  if (!own) return done(own.error(), {});
  if (!own->symlink && own->prefix.empty() && (own->slo || !own->value.empty()))
    return done(deleteOthersLarge(ctx, name, *own), {});
  base::WithError<std::vector<std::string>> segments = listSegments(ctx, own->prefix);
  if (segments.err) return segments.err;
  if (base::Error err = deleteRaw(ctx, name)) return done(err, own->prefix);
  for (const std::string& segment : segments.value) {
    base::Error err = deleteRaw(ctx, segment);
    if (err && !base::Is(err, ErrNotFound)) return err;
  }
  return done({}, own->prefix);
}

}  // namespace davevizida::nimbo
