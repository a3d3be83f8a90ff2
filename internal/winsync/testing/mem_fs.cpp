/*
 * Acts out local file operations on a map from folded path to node, where a node holds an entry's
 * state, its content and the marks of who has it open. An operation looks its node up under the
 * one mutex, runs its checks and then changes the entry. An upload starts in OpenUpload, which
 * counts a reader on the node; the file it returns shares that node, reads its live content, and
 * ends with Commit and Close. Code that adds or removes map entries must also clear order, which
 * holds iterators into the map.
 */
#include "internal/winsync/testing/mem_fs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "internal/winsync/names.h"
#include "internal/winsync/win_fs.h"

namespace davevizida::winsync {

namespace {

// The path leads the message, and the shared not-exist error is wrapped so that callers can tell
// this failure by its kind and not by its text.
base::Error missing(std::string_view path) {
  return base::Wrapf(base::ErrNotExist, "{}: {}", path, base::ErrNotExist);
}
base::Error inUse(std::string_view path) {
  return base::Wrapf(ErrFileInUse, "{}: {}", path, ErrFileInUse);
}
base::Error changed(std::string_view path) {
  return base::Wrapf(ErrLocalChanged, "{}: {}", path, ErrLocalChanged);
}
base::Error notPlaceholder(std::string_view path) {
  return base::Newf("{}: the file is not a cloud file", path);
}

// As the Windows view: an identity that does not encode is refused before
// anything is touched.
base::Error unencodable(const Identity& id) {
  base::Result<std::string> blob = id.Encode();
  return blob ? base::Error() : blob.error();
}

// An empty parent stands for the root and adds no slash: "" and "a" give "a", while "d" and "a"
// give "d/a".
std::string join(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

}  // namespace

// One file opened by OpenUpload: reads the live content, so that a change
// under the reader is seen as a raw write would be.
class memFS::file final : public localFile {
 public:
  // OpenUpload calls this with fs.mu held and the reader already counted, so nothing is locked or
  // counted here. The file keeps a reference to fs, which must outlive it.
  file(memFS& fs, std::shared_ptr<node> n, std::string rel)
      : fs(fs), n(std::move(n)), rel(std::move(rel)) {
    // The parameter n has been moved from by now, so the member is read. Size and write time are
    // copied as they stand at opening, for Commit to compare with later.
    size = this->n->e.Size;
    mod = this->n->e.ModTime;
  }
  ~file() override { base::Ignore(Close()); }

  base::Error Close() override {
    base::MutexLock lock(fs.mu);
    // The destructor calls Close as well, so a second call must not lower readers again. The
    // shared node keeps the count valid even if the path has been dropped or replaced meanwhile.
    if (closed) return {};
    closed = true;
    --n->readers;
    return {};
  }
  base::Error Commit(const Identity& id) override {
    base::MutexLock lock(fs.mu);
    if (closed) return base::Newf("{}: file already closed", rel);
    if (base::Error err = unencodable(id)) return err;
    if (base::Error err = fs.fault("Commit", rel)) return err;
    // The live entry is compared with the copies taken at opening. If 10 bytes were replaced by
    // another 10 during the upload, the size still matches but the moved write time refuses the
    // commit.
    if (n->e.Size != size || n->e.ModTime != mod) return changed(rel);
    // A plain file becomes a placeholder here too. The file stays open and counted as a reader
    // until Close.
    n->e.Placeholder = n->e.InSync = true;
    n->e.Identity = id;
    n->e.Online = false;
    return {};
  }
  base::Time ModTime() const override { return mod; }
  int64_t Size() const override { return size; }
  base::Result<size_t> Read(char* buf, size_t want) override {
    base::MutexLock lock(fs.mu);
    if (closed) return base::Fail(base::Newf("read {}: file already closed", rel));
    // The live length counts, not the size at opening, since the content may have changed between
    // two reads. At or past the end this gives 0 bytes and no error.
    size_t have = pos < static_cast<int64_t>(n->data.size()) ? n->data.size() - pos : 0;
    size_t take = std::min(want, have);
    std::memcpy(buf, n->data.data() + pos, take);
    pos += static_cast<int64_t>(take);
    // The change comes after the copy, so the read that crosses the mark still returns old bytes.
    // With changeAfter 4 and reads of 3, the first ends at 3 and changes nothing, the second
    // returns old bytes 3 to 5 and then swaps, and the third goes on from 6 in the new content.
    // The position is what counts, so a Seek beyond the mark makes the next Read trigger it.
    if (n->change && pos >= n->changeAfter) {
      n->data = std::move(*n->change);
      n->change.reset();
      n->e.Size = static_cast<int64_t>(n->data.size());
      // One second is added even when the new content has the same length, so Commit can notice
      // the change by the time alone.
      n->e.ModTime = base::Time::Unix(n->e.ModTime.Unix() + 1, n->e.ModTime.Nanosecond(),
                                      n->e.ModTime.Offset());
    }
    return take;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    base::MutexLock lock(fs.mu);
    int64_t from = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? pos
                                        : static_cast<int64_t>(n->data.size());
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
      return base::Fail(base::Newf("seek {}: invalid argument", rel));
    // A position before the start is refused and leaves pos as it was; one past the end is
    // accepted.
    if (from + offset < 0) return base::Fail(base::Newf("seek {}: invalid argument", rel));
    pos = from + offset;
    return pos;
  }

 private:
  memFS& fs;
  std::shared_ptr<node> n;
  std::string rel;
  int64_t size = 0;
  base::Time mod;
  int64_t pos = 0;
  bool closed = false;
};

void memFS::Put(LocalEntry e) {
  base::MutexLock lock(mu);
  // The key is taken before e is moved away. A new node replaces the old one instead of being
  // edited, so an upload already open goes on with the node it holds, and the new node starts with
  // no reader or writer.
  std::string key = foldKey(e.Path);
  auto n = std::make_shared<node>();
  n->e = std::move(e);
  entries.insert_or_assign(std::move(key), std::move(n));
  order.clear();
}

void memFS::PutFile(LocalEntry e, std::string data) {
  e.Size = static_cast<int64_t>(data.size());
  base::MutexLock lock(mu);
  std::string key = foldKey(e.Path);
  auto n = std::make_shared<node>();
  n->e = std::move(e);
  n->data = std::move(data);
  entries.insert_or_assign(std::move(key), std::move(n));
  order.clear();
}

void memFS::Drop(std::string_view path) {
  base::MutexLock lock(mu);
  std::string key = foldKey(path);
  entries.erase(key);
  // The character after "/" is "0", so this range holds exactly the keys that begin with key and a
  // slash. Dropping "docs" takes "docs/a" but leaves "docs-old" and "docs0", which sort outside
  // it.
  entries.erase(entries.lower_bound(key + "/"), entries.lower_bound(key + "0"));
  order.clear();
}

size_t memFS::Count() {
  base::MutexLock lock(mu);
  return entries.size();
}

std::optional<LocalEntry> memFS::Get(std::string_view path) {
  base::MutexLock lock(mu);
  auto it = find(path);
  if (it == entries.end()) return std::nullopt;
  return it->second->e;
}

std::string memFS::Data(std::string_view path) {
  base::MutexLock lock(mu);
  auto it = find(path);
  // A missing file and an empty one both give "" here; Get tells them apart.
  return it == entries.end() ? std::string() : it->second->data;
}

void memFS::Fail(std::string op, std::string_view path, base::Error err) {
  base::MutexLock lock(mu);
  auto key = std::make_pair(std::move(op), foldKey(path));
  if (err)
    faults.insert_or_assign(std::move(key), std::move(err));
  else
    faults.erase(key);
}

void memFS::HoldForWriting(std::string_view path, bool held) {
  base::MutexLock lock(mu);
  // A missing path is ignored. The flag is set even while an upload is open, and it does not stop
  // Write, which looks only at readers.
  if (auto it = find(path); it != entries.end()) it->second->writer = held;
}

base::Error memFS::Write(std::string_view path, std::string data, base::Time mod) {
  base::MutexLock lock(mu);
  auto it = find(path);
  if (it == entries.end()) {
    auto n = std::make_shared<node>();
    n->e.Path = std::string(path);
    it = entries.emplace(foldKey(path), std::move(n)).first;
    order.clear();
  }
  node& n = *it->second;
  // The refusal comes before any field changes, so an open upload keeps its content, size and time
  // intact.
  if (n.readers > 0) return inUse(path);
  n.data = std::move(data);
  n.e.Size = static_cast<int64_t>(n.data.size());
  n.e.ModTime = mod;
  // Placeholder and Identity stay as they were: a written cloud file is still known by its
  // identity but counts as changed, which makes Dehydrate and Refresh refuse it.
  n.e.InSync = false;
  n.e.Online = false;
  return {};
}

void memFS::ChangeWhileReading(std::string_view path, std::string data, int64_t after) {
  base::MutexLock lock(mu);
  if (auto it = find(path); it != entries.end()) {
    // The change waits on the node, not on one reader, and a second call replaces it. With after 0
    // the first Read still returns old content. A missing path is ignored.
    it->second->change = std::move(data);
    it->second->changeAfter = after;
  }
}

int memFS::OpenReaders(std::string_view path) {
  base::MutexLock lock(mu);
  auto it = find(path);
  return it == entries.end() ? 0 : it->second->readers;
}

std::vector<std::vector<std::string>> memFS::Batches() {
  base::MutexLock lock(mu);
  return batches;
}

// Most callers look for the entry first, so a fault on a missing path shows as not-exist there;
// Rename and CreatePlaceholders ask for the fault before they look. Download does not ask at all.
base::Error memFS::fault(std::string_view op, std::string_view path) {
  auto it = faults.find(std::make_pair(std::string(op), foldKey(path)));
  return it == faults.end() ? base::Error() : it->second;
}

memFS::Table::iterator memFS::find(std::string_view path) {
  return entries.find(foldKey(path));
}

base::Result<std::shared_ptr<memFS::node>> memFS::opened(std::string_view path) {
  auto it = find(path);
  if (it == entries.end()) return base::Fail(missing(path));
  return it->second;
}

LookupResult memFS::Lookup(std::string_view path) {
  // The root has no entry in the table, so it is answered as a folder that is present and in sync,
  // even when the table is empty.
  if (path.empty()) {
    LookupResult root;
    root.entry.IsDir = root.entry.Placeholder = root.entry.InSync = true;
    root.found = true;
    return root;
  }
  base::MutexLock lock(mu);
  auto it = find(path);
  if (it == entries.end()) return {};
  // With "Docs/A.txt" stored, asking for "DOCS/a.txt" gives the path "DOCS/A.txt".
  LookupResult r{it->second->e, true, {}};
  // The parent part as asked, the last element as stored.
  r.entry.Path = join(parentRel(path), baseName(it->second->e.Path));
  return r;
}

const std::vector<memFS::Table::iterator>& memFS::parentsFirst() {
  // A change clears order, and the sizes differing catches one that did not.
  if (order.size() == entries.size()) return order;
  // Iterators are sorted rather than entries, so no entry is copied. Map iterators survive inserts
  // but not the erasing of their own element, which is why a change must clear order.
  std::vector<Table::iterator> all;
  all.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) all.push_back(it);
  std::vector<uint32_t> at = parentsFirstOrder(
      all, [](Table::iterator it) -> const std::string& { return it->second->e.Path; });
  order.clear();
  order.reserve(at.size());
  for (uint32_t i : at) order.push_back(all[i]);
  return order;
}

base::Result<std::vector<LocalEntry>> memFS::Scan(std::string_view path) {
  std::vector<LocalEntry> out;
  // A scan does not look inside foreign folders. A foreign folder comes
  // before what lies below it both in key order and parents first.
  std::vector<std::string_view> foreign;
  // The foreign folder itself is returned and only what lies below it is skipped. The views in
  // foreign point at map keys, so they hold only while mu is held and nothing is erased.
  auto take = [&](Table::iterator it) {
    std::string_view k = it->first;
    for (std::string_view f : foreign)
      if (under(k, f)) return;
    if (it->second->e.Foreign && it->second->e.IsDir) foreign.push_back(k);
    out.push_back(it->second->e);
    out.back().Dirty = false;
  };
  {
    base::MutexLock lock(mu);
    if (path.empty()) {
      const std::vector<Table::iterator>& all = parentsFirst();
      out.reserve(all.size());
      for (Table::iterator it : all) take(it);
      return out;
    }
    std::string key = foldKey(path);
    auto self = entries.find(key);
    if (self == entries.end()) return base::Fail(missing(path));
    // The entry itself is added by hand because the range below starts at key plus a slash and
    // leaves it out.
    out.push_back(self->second->e);
    out.back().Dirty = false;
    if (!self->second->e.IsDir || self->second->e.Foreign) return out;
    auto last = entries.lower_bound(key + "0");
    for (auto it = entries.lower_bound(key + "/"); it != last; ++it) take(it);
  }
  // Only copies are sorted, so mu is already released here.
  sortParentsFirst(out, [](const LocalEntry& e) -> const std::string& { return e.Path; });
  return out;
}

std::vector<base::Error> memFS::CreatePlaceholders(std::string_view parent,
                                                   const std::vector<syncengine::Item>& items) {
  base::MutexLock lock(mu);
  std::vector<std::string> call{std::string(parent)};
  for (const syncengine::Item& item : items) call.push_back(item.Name);
  // The call is recorded before any check, so Batches also shows batches that were refused.
  batches.push_back(std::move(call));

  // The same checks as the Windows view: a name that does not convert or an
  // identity that does not encode fails the whole batch, a name Windows
  // cannot hold fails its own entry.
  if (auto infos = createInfos(items, base::SystemClock()); !infos)
    return std::vector<base::Error>(items.size(), infos.error());
  // One result is added per item in the order of items, so an error's index names its item, and a
  // failed item does not stop those after it.
  std::vector<base::Error> errs;
  auto dir = parent.empty() ? entries.end() : find(parent);
  bool parentThere = parent.empty() || (dir != entries.end() && dir->second->e.IsDir);
  for (const syncengine::Item& item : items) {
    std::string path = join(parent, item.Name);
    if (base::Error err = fault("CreatePlaceholders", path)) {
      errs.push_back(err);
      continue;
    }
    if (base::Error bad = creatableName(item.Name)) {
      errs.push_back(bad);
      continue;
    }
    if (!parentThere) {
      errs.push_back(missing(parent));
      continue;
    }
    // Items made earlier in this batch are already in the table, so of two names that fold to the
    // same key the second gets ErrExist.
    if (find(path) != entries.end()) {
      errs.push_back(base::ErrExist);
      continue;
    }
    auto n = std::make_shared<node>();
    n->e.Path = path;
    n->e.IsDir = item.IsFolder;
    n->e.Placeholder = n->e.InSync = true;
    n->e.Identity = Identity{item.ID, item.Version};
    // Size is what the item reports while data stays empty, because Online marks a file whose
    // content is not here.
    n->e.Size = item.IsFolder ? 0 : item.Size;
    n->e.ModTime = item.Modified;
    n->e.Online = !item.IsFolder;
    entries.emplace(foldKey(path), std::move(n));
    order.clear();
    errs.push_back({});
  }
  return errs;
}

base::Error memFS::Dehydrate(std::string_view path) {
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return n.error();
  if (base::Error err = fault("Dehydrate", path)) return err;
  node& f = **n;
  if (!f.e.Placeholder) return notPlaceholder(path);
  // Another open of the data keeps it in place, as on Windows.
  if (f.writer || f.readers > 0 || f.e.Pinned) return inUse(path);
  if (!f.e.InSync) return changed(path);
  // Only the flag changes: the content stays in the node, and Data still returns it.
  f.e.Online = true;
  return {};
}

base::Error memFS::Download(const base::Context&, std::string_view path) {
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return n.error();
  if (!(*n)->e.Placeholder) return notPlaceholder(path);
  (*n)->e.Online = false;
  return {};
}

base::Error memFS::MarkInSync(std::string_view path, const Identity& id) {
  if (base::Error err = unencodable(id)) return err;
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return n.error();
  if (base::Error err = fault("MarkInSync", path)) return err;
  node& f = **n;
  if (f.writer) return inUse(path);
  if (!f.e.Placeholder) return notPlaceholder(path);
  // Write and Download both clear Online, so a file written or downloaded since the caller looked
  // is refused before its identity is touched.
  if (!f.e.Online)
    return base::Wrapf(ErrLocalChanged, "{}: downloaded meanwhile: {}", path, ErrLocalChanged);
  f.e.Identity = id;
  f.e.InSync = true;
  return {};
}

base::Result<std::unique_ptr<localFile>> memFS::OpenUpload(std::string_view path) {
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return base::Fail(n.error());
  if (base::Error err = fault("OpenUpload", path)) return base::Fail(err);
  if ((*n)->writer) return base::Fail(inUse(path));
  if ((*n)->e.IsDir) return base::Fail(base::Newf("{} is a folder", path));
  // The writer check and the count happen under one lock, so no Write can slip in between. Several
  // uploads may have the same file open.
  ++(*n)->readers;
  return std::make_unique<file>(*this, *n, std::string(path));
}

base::Error memFS::Rebind(std::string_view path, const Identity& id) {
  if (base::Error err = unencodable(id)) return err;
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return n.error();
  if (base::Error err = fault("Rebind", path)) return err;
  if (!(*n)->e.Placeholder) return notPlaceholder(path);
  (*n)->e.Identity = id;
  return {};
}

// Refresh and RefreshStale differ only in exclusive: without it, open readers and a writer do not
// block the change. Both answer to the fault named "Refresh", and both refuse a file that is not
// in sync, so local changes are not overwritten.
base::Error memFS::refresh(std::string_view path, const syncengine::Item& item, bool exclusive) {
  if (base::Error err = unencodable(Identity{item.ID, item.Version})) return err;
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return n.error();
  if (base::Error err = fault("Refresh", path)) return err;
  node& f = **n;
  if (exclusive && (f.writer || f.readers > 0)) return inUse(path);
  if (!f.e.Placeholder) return notPlaceholder(path);
  if (!f.e.InSync) return changed(path);
  f.e.Size = item.Size;
  f.e.ModTime = item.Modified;
  f.e.Identity = Identity{item.ID, item.Version};
  f.data.clear();
  // A pinned file is fetched again; any other keeps only the placeholder.
  f.e.Online = !f.e.Pinned;
  return {};
}

base::Error memFS::Refresh(std::string_view path, const syncengine::Item& item) {
  return refresh(path, item, /*exclusive=*/true);
}

base::Error memFS::RefreshStale(std::string_view path, const syncengine::Item& item) {
  return refresh(path, item, /*exclusive=*/false);
}

base::Error memFS::RemoveSynced(std::string_view path, bool folder) {
  // This is handed the object itself, whose operations lock mu, so it has to run before the lock
  // below. The tree may change in between, hence each entry is looked up again.
  base::Result<std::vector<LocalEntry>> listed = removalList(*this, path, folder);
  if (!listed) return listed.error();
  std::vector<LocalEntry>& list = *listed;
  base::MutexLock lock(mu);
  int kept = 0;
  // Going backwards removes children before their folder, so a folder is empty by the time it is
  // checked. A fault or an open file ends the loop at once, and what was removed before it stays
  // removed.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Foreign) {
      ++kept;
      continue;
    }
    auto found = find(it->Path);
    if (found == entries.end()) continue;  // already gone
    if (base::Error err = fault("RemoveSynced", it->Path)) return err;
    node& n = *found->second;
    if (n.writer || n.readers > 0) return inUse(it->Path);
    bool asFolder = it->IsDir;
    // A file must be an in-sync placeholder to go, while a folder need only be a placeholder.
    // Anything else is counted as kept, and it also keeps the folders above it.
    if (!n.e.Placeholder || !(asFolder || n.e.InSync)) {
      ++kept;
      continue;
    }
    std::string key = found->first;
    if (entries.lower_bound(key + "/") != entries.lower_bound(key + "0")) {
      ++kept;  // a folder that still holds something stays
      continue;
    }
    entries.erase(found);
    order.clear();
  }
  return keptItems(path, kept);
}

base::Error memFS::Rename(std::string_view from, std::string_view to) {
  base::MutexLock lock(mu);
  if (base::Error err = fault("Rename", from)) return err;
  if (base::Error bad = checkWindowsPath(to))
    return base::Wrapf(bad, "rename {} to {}: {}", from, to, bad);
  std::string fromKey = foldKey(from), toKey = foldKey(to);
  auto src = entries.find(fromKey);
  if (src == entries.end())
    return base::Wrapf(base::ErrNotExist, "rename {} to {}: {}", from, to, base::ErrNotExist);
  // Equal keys are let through, so a rename that changes only the case of a name does not collide
  // with itself.
  if (toKey != fromKey && entries.contains(toKey))
    return base::Wrapf(base::ErrExist, "rename {}: {}", from, base::ErrExist);
  std::string_view toParent = parentRel(to);
  if (!toParent.empty()) {
    auto dir = entries.find(foldKey(toParent));
    if (dir == entries.end() || !dir->second->e.IsDir)
      return base::Wrapf(base::ErrNotExist, "rename {} to {}: {}", from, to, base::ErrNotExist);
  }
  // The moved item and everything below it.
  std::vector<Table::iterator> moving{src};
  for (auto it = entries.lower_bound(fromKey + "/"); it != entries.lower_bound(fromKey + "0"); ++it)
    moving.push_back(it);
  // The whole subtree is checked before anything moves, so one open file deep inside refuses the
  // rename with the table unchanged.
  for (auto it : moving)
    if (it->second->readers > 0 || it->second->writer)
      return base::Wrapf(ErrFileInUse, "rename {}: {}", from, ErrFileInUse);
  // The nodes are held here because erasing ends the iterators. The old keys all go before new
  // ones are added: in a case-only rename they are the same keys, and erasing last would delete
  // the moved entries.
  std::vector<std::shared_ptr<node>> nodes;
  for (auto it : moving) nodes.push_back(it->second);
  for (auto it : moving) entries.erase(it);
  order.clear();
  for (auto& n : nodes) {
    n->e.Path = movedPath(n->e.Path, from, to);
    entries.insert_or_assign(foldKey(n->e.Path), n);
  }
  return {};
}

// Unlike Rebind, this does not require a placeholder: a plain entry becomes one and is marked in
// sync.
base::Error memFS::SetFolderIdentity(std::string_view path, const Identity& id) {
  if (base::Error err = unencodable(id)) return err;
  base::MutexLock lock(mu);
  auto n = opened(path);
  if (!n) return n.error();
  if (base::Error err = fault("SetFolderIdentity", path)) return err;
  (*n)->e.Placeholder = (*n)->e.InSync = true;
  (*n)->e.Identity = id;
  return {};
}

}  // namespace davevizida::winsync
