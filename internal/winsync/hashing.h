// What an upload knows about the bytes it sent: the hashing reader that
// hashes a file as the engine reads it for an upload, and the memory of
// uploads reported as failed, which lets the next attempt recognise an object
// that the failed one left in Nimbo.
//
// A version's hash part is the MD5 of the content for a file stored whole,
// but for a file above the client's chunk size it is the ETag of the large
// object's manifest: the MD5 of the segments' hexadecimal MD5s joined. Both
// forms are computed here, so that either kind of version can be matched.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/hashing.h is private to the winsync package"
#endif

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/mutex.h"
#include "internal/winsync/local_fs.h"
#include "pkg/nimbo/reader.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync {

// The hash part of a version text ("" when it does not split).
std::string versionETag(std::string_view version);

// The hash of one whole read of a file from its start.
struct contentHash {
  // Lower-case hexadecimal MD5 of the bytes; "" when not known.
  std::string md5;
  // The manifest ETag the client's segments give, for a file above the chunk
  // size; "" otherwise.
  std::string segmented;

  bool empty() const { return md5.empty(); }
  // Whether a version's hash part describes these bytes, in either form.
  bool matches(std::string_view etag) const;
  bool operator==(const contentHash&) const = default;
};

// Hashes bytes in order, in both forms. chunk is the client's ChunkSize (5
// GiB when 0 or less): a file of more bytes goes up in segments of it.
class contentHasher {
 public:
  explicit contentHasher(int64_t chunk);
  void write(std::string_view data);
  // The hash of everything written, for a file of size bytes.
  contentHash sum(int64_t size);
  int64_t written() const { return total; }

 private:
  int64_t chunk;
  base::Hasher whole{base::Hasher::Kind::kMD5};
  base::Hasher segment{base::Hasher::Kind::kMD5};
  int64_t inSegment = 0;
  int64_t total = 0;
  std::string digests;
};

// An open local file that hashes what is read from it. It is itself a
// localFile (Close, Commit, ModTime and Size are the file's) and a seekable
// byte source, so the object-store client's seek back before a retry starts
// the hash afresh. Used by one upload call at a time; no lock.
class hashingFile final : public localFile, public nimbo::Seeker {
 public:
  // The file stays the caller's.
  hashingFile(localFile& file, int64_t chunk) : f(file), chunk(chunk), h(chunk) {}

  base::Error Close() override { return f.Close(); }
  base::Error Commit(const Identity& id) override { return f.Commit(id); }
  base::Time ModTime() const override { return f.ModTime(); }
  int64_t Size() const override { return f.Size(); }
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;

  // The hash when the last attempt read the whole file once from its start;
  // else empty.
  contentHash sum();

 private:
  localFile& f;
  int64_t chunk;
  contentHasher h;
  // Bytes hashed since the last restart.
  int64_t read = 0;
  // A seek broke the sequence: the hash no longer describes the file.
  bool bad = false;
};

// Whether the file holds exactly the item's content. Reads the file from its
// current position to the end and seeks back to the start, but only when
// the sizes match and the version has a hash part.
base::Result<bool> sameAsNimbo(localFile& file, const syncengine::Item& item, int64_t chunk);

// "new:" and the folded path: an upload of a new file at that path.
std::string attemptKeyNew(std::string_view rel);
// "id:" and the item ID: an upload of changes to that item.
std::string attemptKeyItem(std::string_view id);

// The memory of uploads reported as failed: key to the hash of exactly the
// bytes the failed attempt sent. One per syncer, never stored; each method
// takes the lock for its own duration.
class attempts {
 public:
  contentHash get(std::string_view key) EXCLUDES(mu);
  // An empty hash forgets the key.
  void set(std::string_view key, contentHash hash) EXCLUDES(mu);
  // Whether a hash is remembered for the key and matches the version.
  bool ours(std::string_view key, std::string_view version) EXCLUDES(mu);

 private:
  base::Mutex mu;
  std::map<std::string, contentHash, std::less<>> m GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
