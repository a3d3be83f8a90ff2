// An in-memory container for the tests of the engine and its users: the Remote operations over
// a map of objects, with the behaviour of the object-store client that the
// engine relies on (byte-ordered listings without modification times, hidden
// top-level names, folder markers, not-found errors), plus what tests need to
// provoke: listings that lag behind, failures on demand and call counts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::testkit {

// Every public method locks mu_ before it touches the stored state, so several threads can use one
// fake. The Remote overrides first go through enter, which counts the call and returns a failure
// set by Fail; the helpers for tests (PutFile, Remove, Has and the like) skip enter, so arranging
// a test neither changes the counts nor meets its failures. Objects live in a sorted map, which
// the two listings walk from a prefix, filtering names through listed.
class FakeRemote : public syncengine::Remote {
 public:
  // The time stamped on stored objects as their last change.
  base::Time LastModified = base::Time::Unix(1767225600, 123456000);

  // Stores a file; modTime is what a HEAD would report as the file's own
  // modification time (listings never carry it).
  void PutFile(const std::string& name, std::string data, base::Time modTime = {},
               std::string contentType = "application/octet-stream") {
    std::lock_guard lock(mu_);
    nimbo::Object o;
    o.Name = name;
    o.Size = static_cast<int64_t>(data.size());
    // Size and hash have to be taken here, since data is moved into the map at the end.
    o.Hash = base::MD5Hex(data);
    o.LastModified = LastModified;
    o.ModTime = modTime;
    o.ContentType = std::move(contentType);
    // Either sign is enough: "docs" with the directory type is a marker, and so is "docs/" with
    // any type. The test reads o.ContentType because the parameter has been moved from.
    o.IsDirMarker = name.ends_with("/") || o.ContentType == "application/directory";
    objects_[name] = Stored{std::move(o), std::move(data)};
  }
  // Stores the marker "<path>/".
  void PutMarker(std::string_view path) {
    std::string name(path);
    if (!name.ends_with("/")) name += "/";
    // "a" and "a/" both end up as the key "a/". No lock is held here, as PutFile takes it.
    PutFile(name, "", {}, "application/directory");
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    // Unlike Delete, an absent name is no error.
    objects_.erase(name);
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mu_);
    return objects_.contains(name);
  }
  // Names that exist (Stat and Get see them) but that listings don't show yet.
  void Unlisted(const std::string& name, bool hidden = true) {
    // The set is independent of objects_: a name can be hidden before it is stored, and stays
    // hidden through Remove and a new PutFile until this is called with false.
    std::lock_guard lock(mu_);
    if (hidden)
      unlisted_.insert(name);
    else
      unlisted_.erase(name);
  }
  // The next calls of the operation ("ListAll", "Stat", ...) fail with err;
  // an empty err ends that.
  void Fail(const std::string& op, base::Error err) {
    // op has to equal the string the override passes to enter; another spelling is stored without
    // effect.
    std::lock_guard lock(mu_);
    if (err)
      fail_[op] = std::move(err);
    else
      fail_.erase(op);
  }
  int Calls(const std::string& op) {
    std::lock_guard lock(mu_);
    // An operation not called yet reads as 0, since operator[] inserts a zero. Calls that failed
    // through Fail are counted too.
    return calls_[op];
  }
  void ResetCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  base::Result<nimbo::ContainerInfo> Container(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (auto err = enter("Container")) return base::Fail(err);
    nimbo::ContainerInfo info;
    for (const auto& [name, s] : objects_) {
      // Totals cover every stored object, including those the listings hide.
      info.Bytes += s.object.Size;
      ++info.Objects;
    }
    info.QuotaBytes = Quota;
    return info;
  }

  base::Result<nimbo::Object> Copy(const base::Context&, std::string_view source,
                                   std::string_view destination) override {
    std::lock_guard lock(mu_);
    if (auto err = enter("Copy")) return base::Fail(err);
    auto it = objects_.find(std::string(source));
    if (it == objects_.end()) return base::Fail(notFound(source));
    // A full copy of data and metadata; only the name and LastModified change, so the file's own
    // ModTime survives. Copying a name onto itself just renews its stamp.
    Stored copy = it->second;
    copy.object.Name = std::string(destination);
    copy.object.LastModified = LastModified;
    objects_[std::string(destination)] = copy;
    return copy.object;
  }

  base::Error Delete(const base::Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto err = enter("Delete")) return err;
    if (objects_.erase(std::string(name)) == 0) return notFound(name);
    return {};
  }

  base::Result<nimbo::Download> Get(const base::Context&, std::string_view name, int64_t offset,
                                    int64_t length) override {
    std::lock_guard lock(mu_);
    if (auto err = enter("Get")) return base::Fail(err);
    auto it = objects_.find(std::string(name));
    if (it == objects_.end()) return base::Fail(notFound(name));
    std::string data = it->second.data;
    // The offset is clamped to 0..size, so substr cannot throw: of 10 bytes, offset 4 with length
    // 3 gives bytes 4 to 6, and offset 12 gives an empty body. A negative length means up to the
    // end.
    size_t from = std::min(data.size(), static_cast<size_t>(std::max<int64_t>(offset, 0)));
    size_t n = length < 0 ? std::string::npos : static_cast<size_t>(length);
    nimbo::Download d;
    d.body = std::make_unique<base::StringReader>(data.substr(from, n));
    // The object describes the whole file, so its Size is not the length of a partial body.
    d.object = it->second.object;
    return d;
  }

  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context&,
                                                      std::string_view prefix) override {
    std::lock_guard lock(mu_);
    base::WithError<std::vector<nimbo::Object>> out;
    if ((out.err = enter("ListAll"))) return out;
    // Names sharing a prefix are adjacent in the sorted map, so the walk starts at the first
    // candidate and stops at the first name without the prefix.
    for (auto it = objects_.lower_bound(std::string(prefix));
         it != objects_.end() && it->first.starts_with(prefix); ++it) {
      if (!listed(prefix, it->first)) continue;
      out.value.push_back(row(it->second.object));
    }
    return out;
  }

  base::WithError<nimbo::DirListing> ListDir(const base::Context&,
                                             std::string_view prefix) override {
    std::lock_guard lock(mu_);
    base::WithError<nimbo::DirListing> out;
    if ((out.err = enter("ListDir"))) return out;
    std::set<std::string> seen;
    for (auto it = objects_.lower_bound(std::string(prefix));
         it != objects_.end() && it->first.starts_with(prefix); ++it) {
      // The name equal to the prefix is the listed directory's own marker, not an entry in it.
      if (!listed(prefix, it->first) || it->first == prefix) continue;
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        // With prefix "a/", the name "a/c/d" leaves "c/d" and yields the directory "a/c/"; "a/c/e"
        // yields it again and is dropped through seen. A marker "a/c/" gives the same directory,
        // so it is not reported as an object.
        std::string dir = std::string(prefix) + std::string(rest.substr(0, slash + 1));
        if (seen.insert(dir).second) out.value.dirs.push_back(dir);
        continue;
      }
      out.value.objects.push_back(row(it->second.object));
    }
    return out;
  }

  base::Result<nimbo::Object> Put(const base::Context&, std::string_view name, base::Reader& body,
                                  int64_t size, std::string_view contentType,
                                  const base::Time& modTime) override {
    // The body is read before the lock is taken, so a slow reader does not hold up other calls. A
    // read error or a wrong size returns before enter and is therefore not counted.
    std::string data;
    char buf[4096];
    while (true) {
      auto n = body.Read(buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    if (static_cast<int64_t>(data.size()) != size)
      return base::Fail(base::Newf("body has {} bytes, not {}", data.size(), size));
    {
      // The lock ends with this block because PutFile locks mu_ again, and a std::mutex must not
      // be locked twice by one thread.
      std::lock_guard lock(mu_);
      if (auto err = enter("Put")) return base::Fail(err);
    }
    PutFile(std::string(name), std::move(data), modTime, std::string(contentType));
    std::lock_guard lock(mu_);
    return objects_.at(std::string(name)).object;
  }

  base::Result<nimbo::Object> PutDirMarker(const base::Context&, std::string_view path) override {
    {
      std::lock_guard lock(mu_);
      if (auto err = enter("PutDirMarker")) return base::Fail(err);
    }
    PutMarker(path);
    std::string name(path);
    // Builds the same key as PutMarker, otherwise at() would throw.
    if (!name.ends_with("/")) name += "/";
    std::lock_guard lock(mu_);
    return objects_.at(name).object;
  }

  base::Result<nimbo::Object> Stat(const base::Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto err = enter("Stat")) return base::Fail(err);
    auto it = objects_.find(std::string(name));
    if (it == objects_.end()) return base::Fail(notFound(name));
    // Carries ModTime, which a listing row leaves out.
    return it->second.object;
  }

  int64_t Quota = 0;

 private:
  struct Stored {
    nimbo::Object object;
    std::string data;
  };

  // The caller must hold mu_. The count goes up before the failure is looked up.
  base::Error enter(const std::string& op) {
    ++calls_[op];
    auto it = fail_.find(op);
    return it == fail_.end() ? base::Error() : it->second;
  }
  static base::Error notFound(std::string_view name) {
    return base::Wrapf(nimbo::ErrNotFound, "Nimbo storage HEAD {}: {}", name, nimbo::ErrNotFound);
  }
  // What a listing shows: not the lagging names, and not the top-level
  // areas the client hides (the trash only when listing inside it).
  bool listed(std::string_view prefix, const std::string& name) const {
    if (unlisted_.contains(name)) return false;
    auto under = [&](std::string_view top) {
      // The added slash keeps siblings visible: ".thumbnails/x" is hidden, ".thumbnails-old" is
      // not.
      return name == top || name.starts_with(std::string(top) + "/");
    };
    if (under(".file-segments") || under(".thumbnails")) return false;
    if (under(".nimbo-trash") && !prefix.starts_with(".nimbo-trash")) return false;
    return true;
  }
  // A listing row carries no modification time of the file's own.
  static nimbo::Object row(nimbo::Object o) {
    // o is a copy, so the stored object keeps its time for Stat and Get.
    o.ModTime = base::Time();
    return o;
  }

  // Guards the four containers below. The private helpers don't lock; their callers already hold
  // it.
  std::mutex mu_;
  std::map<std::string, Stored> objects_;
  std::set<std::string> unlisted_;
  std::map<std::string, base::Error> fail_;
  std::map<std::string, int> calls_;
};

}  // namespace davevizida::testkit
