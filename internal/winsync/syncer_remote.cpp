// What the user did to placeholders, carried out in Nimbo: the deletion of a
// file or a folder tree (for the deletion queue), and renames and moves
// asked for inside the NOTIFY_RENAME callback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/task_group.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

using namespace std::chrono_literals;

namespace {

// Each engine operation done for a Windows callback, and each deletion.
constexpr base::Duration kRemoteLimit = 50s;

int64_t depth(std::string_view rel) {
  return std::count(rel.begin(), rel.end(), '/');
}

// One item of a tree deletion.
struct item {
  std::string path;
  Identity id;
  bool isDir = false;
};

}  // namespace

// Deletes ------------------------------------------------------------------------

base::Error syncer::deleteRemote(const base::Context& ctx, std::string_view rel,
                                 std::string_view blob, bool isDir) {
  auto id = DecodeIdentity(blob);
  if (!id) return {};  // not ours: nothing to delete
  auto [limited, cancel] = base::WithTimeout(ctx, kRemoteLimit);
  // Every deletion comes through the queue, once its path is gone locally.
  base::Error err = isDir ? deleteRemoteTree(limited, rel, id->ID, id->Version, true)
                          : deleteRemoteFile(limited, id->ID, id->Version);
  cancel();
  if (err) {
    kick();
    return err;
  }
  idx_.remove(rel);
  return {};
}

base::Error syncer::deleteRemoteFile(const base::Context& ctx, std::string_view id,
                                     std::string_view version) {
  std::string baseVersion(version);
  if (auto rec = eng.Item(ctx, id); rec && sameContent(rec->Version, version))
    baseVersion = rec->Version;
  return eng.Delete(ctx, id, baseVersion, false);
}

base::Error syncer::deleteRemoteTree(const base::Context& ctx, std::string_view rel,
                                     std::string_view id, std::string_view version, bool queued) {
  auto scanned = scanIn(*cfs, rel);
  if (!scanned) return scanned.error();
  if (scanned->empty()) return eng.Delete(ctx, id, "", false);
  if (queued) return errStillPresent;

  std::vector<item> files, folders;
  const std::string key = foldKey(rel);
  for (const LocalEntry& e : *scanned) {
    if (foldKey(e.Path) == key) {
      folders.push_back({e.Path, Identity{std::string(id), std::string(version)}, true});
    } else if (e.Placeholder && e.Identity) {
      (e.IsDir ? folders : files).push_back({e.Path, *e.Identity, e.IsDir});
    }
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const item& a, const item& b) { return depth(a.path) > depth(b.path); });
  std::vector<std::vector<item>> groups;
  if (!files.empty()) groups.push_back(std::move(files));
  for (size_t from = 0; from < folders.size();) {
    size_t to = from;
    while (to < folders.size() && depth(folders[to].path) == depth(folders[from].path)) ++to;
    groups.emplace_back(folders.begin() + from, folders.begin() + to);
    from = to;
  }

  const int slots = opt.DeleteWorkers > 0 ? opt.DeleteWorkers : 8;
  for (const std::vector<item>& group : groups) {
    auto [groupCtx, stop] = base::WithCancel(ctx);
    std::mutex mu;
    std::condition_variable_any freed;
    int busy = 0;
    base::Error first;
    {
      taskGroup tasks;
      for (const item& it : group) {
        {
          std::unique_lock lock(mu);
          freed.wait(lock, [&] { return busy < slots; });
          if (groupCtx.Done()) break;
          ++busy;
        }
        tasks.Go([&, it](const base::Context&) {
          base::Error err = it.isDir ? eng.Delete(groupCtx, it.id.ID, "", false)
                                     : deleteRemoteFile(groupCtx, it.id.ID, it.id.Version);
          std::lock_guard lock(mu);
          if (err && !first) {
            first = base::Wrapf(err, "delete {} in Nimbo: {}", it.path, err);
            stop();
          }
          --busy;
          freed.notify_all();
        });
      }
      tasks.Wait(base::Context());
    }
    stop();
    if (first) return first;
    if (ctx.Done()) return ctx.Err();
  }
  return {};
}

// Renames --------------------------------------------------------------------------

renameResult syncer::renameRemote(const base::Context&, std::string_view, std::string_view, bool,
                                  bool, std::string_view) {
  return {[] {}, base::New("moves in the Nimbo folder are not carried to Nimbo yet")};
}

}  // namespace davevizida::winsync
