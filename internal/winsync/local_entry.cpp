#include "internal/winsync/local_entry.h"

#include <algorithm>
#include <unordered_set>

#include "internal/winsync/names.h"

namespace davevizida::winsync {

base::Json ToJSON(const PendingFile& f) {
  base::Json j = base::Json::object();
  j["path"] = f.Path;
  j["size"] = f.Size;
  j["reason"] = f.Reason;
  return j;
}

base::Error FromJSON(const base::Json& j, PendingFile& out) {
  base::JsonReader r(j, "pending file");
  r.Get("path", out.Path).Get("size", out.Size).Get("reason", out.Reason);
  return r.Err();
}

std::string_view pending(const LocalEntry& e) {
  if (e.Path.empty() || e.Foreign) return {};
  if (!e.Placeholder) return ignoredLocal(baseName(e.Path)) ? std::string_view{} : kPendingNew;
  if (!e.IsDir && !e.InSync && !e.Online) return kPendingModified;
  return {};
}

bool keepsFolder(const LocalEntry& e) {
  if (!pending(e).empty() || e.Foreign) return true;
  if (e.Placeholder) return false;
  return ignoredLocal(baseName(e.Path));
}

void markDirty(std::vector<LocalEntry>& entries) {
  std::unordered_set<std::string> kept;
  // The folders, so that the list is read once more only where they are.
  std::vector<LocalEntry*> folders;
  // One buffer for every key: the set copies a key only when it takes it.
  std::string key;
  for (LocalEntry& e : entries) {
    if (e.IsDir) folders.push_back(&e);
    if (!keepsFolder(e)) continue;
    std::string_view p = e.Path;
    // Climb to the root; an ancestor already in the set has had its own
    // ancestors added.
    while (true) {
      p = parentRel(p);
      foldKeyInto(key, p);
      if (!kept.insert(key).second) break;
      if (p.empty()) break;
    }
  }
  for (LocalEntry* e : folders) {
    foldKeyInto(key, e->Path);
    e->Dirty = kept.contains(key);
  }
}

std::vector<PendingFile> pendingFiles(const std::vector<LocalEntry>& entries) {
  std::vector<PendingFile> out;
  for (const LocalEntry& e : entries) {
    std::string_view reason = pending(e);
    if (reason.empty() || e.IsDir) continue;
    out.push_back({e.Path, e.Size, std::string(reason)});
  }
  std::sort(out.begin(), out.end(),
            [](const PendingFile& a, const PendingFile& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace davevizida::winsync
