#include "internal/winsync/testing/mem_fs.h"

#include "internal/winsync/names.h"

namespace davevizida::winsync {

namespace {
base::Error notModelled(std::string_view op) {
  return base::Wrapf(kNotModelled, "{}: {}", op, kNotModelled);
}
}  // namespace

void memFS::Put(LocalEntry e) {
  base::MutexLock lock(mu);
  std::string key = foldKey(e.Path);
  entries.insert_or_assign(std::move(key), std::move(e));
}

void memFS::Drop(std::string_view path) {
  base::MutexLock lock(mu);
  std::string key = foldKey(path);
  entries.erase(key);
  entries.erase(entries.lower_bound(key + "/"), entries.lower_bound(key + "0"));
}

size_t memFS::Count() {
  base::MutexLock lock(mu);
  return entries.size();
}

LookupResult memFS::Lookup(std::string_view path) {
  if (path.empty()) {
    LookupResult root;
    root.entry.IsDir = root.entry.Placeholder = root.entry.InSync = true;
    root.found = true;
    return root;
  }
  base::MutexLock lock(mu);
  auto it = entries.find(foldKey(path));
  if (it == entries.end()) return {};
  LookupResult r{it->second, true, {}};
  // The parent part as asked, the last element as stored.
  std::string_view parent = parentRel(path);
  r.entry.Path = parent.empty()
                     ? std::string(baseName(it->second.Path))
                     : std::string(parent) + "/" + std::string(baseName(it->second.Path));
  return r;
}

base::Result<std::vector<LocalEntry>> memFS::Scan(std::string_view path) {
  std::vector<LocalEntry> out;
  {
    base::MutexLock lock(mu);
    std::string key = foldKey(path);
    auto first = entries.begin(), last = entries.end();
    if (!path.empty()) {
      auto self = entries.find(key);
      if (self == entries.end())
        return base::Fail(base::Wrapf(base::ErrNotExist, "{}: {}", path, base::ErrNotExist));
      out.push_back(self->second);
      if (!self->second.IsDir || self->second.Foreign) return out;
      first = entries.lower_bound(key + "/");
      last = entries.lower_bound(key + "0");
    }
    // A scan does not look inside foreign folders.
    std::vector<std::string_view> foreign;
    for (auto it = first; it != last; ++it) {
      std::string_view k = it->first;
      bool inside = false;
      for (std::string_view f : foreign) inside = inside || under(k, f);
      if (inside) continue;
      if (it->second.Foreign && it->second.IsDir) foreign.push_back(k);
      out.push_back(it->second);
    }
  }
  for (LocalEntry& e : out) e.Dirty = false;
  sortParentsFirst(out, [](const LocalEntry& e) -> const std::string& { return e.Path; });
  return out;
}

std::vector<base::Error> memFS::CreatePlaceholders(std::string_view,
                                                   const std::vector<syncengine::Item>& items) {
  return std::vector<base::Error>(items.size(), notModelled("CreatePlaceholders"));
}
base::Error memFS::Dehydrate(std::string_view) {
  return notModelled("Dehydrate");
}
base::Error memFS::Download(const base::Context&, std::string_view) {
  return notModelled("Download");
}
base::Error memFS::MarkInSync(std::string_view, const Identity&) {
  return notModelled("MarkInSync");
}
base::Result<std::unique_ptr<localFile>> memFS::OpenUpload(std::string_view) {
  return base::Fail(notModelled("OpenUpload"));
}
base::Error memFS::Rebind(std::string_view, const Identity&) {
  return notModelled("Rebind");
}
base::Error memFS::Refresh(std::string_view, const syncengine::Item&) {
  return notModelled("Refresh");
}
base::Error memFS::RefreshStale(std::string_view, const syncengine::Item&) {
  return notModelled("RefreshStale");
}
base::Error memFS::RemoveSynced(std::string_view, bool) {
  return notModelled("RemoveSynced");
}
base::Error memFS::Rename(std::string_view, std::string_view) {
  return notModelled("Rename");
}
base::Error memFS::SetFolderIdentity(std::string_view, const Identity&) {
  return notModelled("SetFolderIdentity");
}

}  // namespace davevizida::winsync
