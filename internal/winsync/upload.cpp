// The executor's steps that send local content to Nimbo: new files and
// folders, local items that collide with Nimbo's item at their path, and
// changes to synced files. Neither side's content is overwritten unless it is
// the same content, the version the local copy was edited from, or this
// program's own earlier upload; a file is marked in sync only through the
// handle its bytes were read from, while other writers are shut out.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/winsync/executor.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

namespace {

// How many numbered names a conflict copy or a renamed folder tries when the
// name is taken (by a conflict within the same second, say).
constexpr int kConflictNames = 100;

// Closes the open file on every way out of a step.
class closer {
 public:
  explicit closer(localFile& f) : f(f) {}
  ~closer() {
    // A file opened for reading loses nothing when its close fails, and the
    // step's outcome is decided by then; a second close does nothing.
    base::Ignore(f.Close());
  }
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;

 private:
  localFile& f;
};

// Counts the path among the uploads in progress for as long as it lives.
class uploading {
 public:
  uploading(tracker& t, std::string_view rel) : t(t), rel(rel) { t.startUpload(this->rel); }
  ~uploading() { t.endUpload(rel); }
  uploading(const uploading&) = delete;
  uploading& operator=(const uploading&) = delete;

 private:
  tracker& t;
  std::string rel;
};

base::Error readError(std::string_view rel, const base::Error& err) {
  return base::Wrapf(err, "read {}: {}", rel, err);
}

}  // namespace

contentHash executor::remembered(std::string_view key) {
  return tried ? tried->get(key) : contentHash{};
}

void executor::remember(std::string_view key, contentHash hash) {
  if (tried) tried->set(key, std::move(hash));
}

bool executor::ours(std::string_view key, std::string_view version) {
  return tried && tried->ours(key, version);
}

base::Error executor::commitUploaded(localFile& file, std::string_view rel,
                                     const syncengine::Item& item, std::string_view key,
                                     hashingFile& hashed) {
  base::Error err = commit(file, rel, item);
  remember(key, err ? hashed.sum() : contentHash{});
  return err;
}

base::Result<syncengine::UpdateResult> updateFile(const base::Context& ctx, syncengine::Engine& eng,
                                                  std::string_view id, std::string_view base,
                                                  localFile& file) {
  return eng.UpdateFile(ctx, id, base, file, file.Size(), file.ModTime());
}

base::Error executor::upload(const base::Context& ctx, const LocalEntry& local) {
  const std::string& rel = local.Path;
  base::Result<std::string> parent = parentID(ctx, rel);
  if (!parent) return parent.error();
  std::string_view name = baseName(rel);

  if (local.IsDir) {
    base::WithError<syncengine::Item> made = eng->CreateFolder(ctx, *parent, name);
    if (made.err) {
      if (!base::Is(made.err, syncengine::ErrExists))
        return base::Wrapf(made.err, "create folder in Nimbo: {}", made.err);
      // A folder there is adopted as if made; a file there keeps its place.
      if (!made.value.IsFolder || made.value.ID.empty()) return renameAside(local);
    }
    return bindFolder(rel, made.value);
  }

  base::Result<std::unique_ptr<localFile>> opened = fs->OpenUpload(rel);
  if (!opened) return opened.error();
  localFile& file = **opened;
  closer closeFile(file);
  uploading mark(*track, rel);
  std::string key = attemptKeyNew(rel);

  hashingFile hashed(file, chunk);
  base::WithError<syncengine::Item> made =
      eng->CreateFile(ctx, *parent, name, hashed, file.Size(), file.ModTime());
  if (!made.err) return commitUploaded(file, rel, made.value, key, hashed);

  if (base::Is(made.err, syncengine::ErrExists)) {
    // Something appeared at the path after the plan was made.
    const syncengine::Item& there = made.value;
    if (!there.ID.empty() && !there.IsFolder) {
      base::Result<bool> same = sameAsNimbo(file, there, chunk);
      if (!same) return readError(rel, same.error());
      if (*same) {
        remember(key, {});
        return commit(file, rel, there);
      }
      if (ours(key, there.Version)) return overOwnAttempt(ctx, file, local, there);
    }
    res.again = true;
    return uploadConflictCopy(ctx, file, *parent, local);
  }

  remember(key, hashed.sum());
  return base::Wrapf(made.err, "upload: {}", made.err);
}

base::Error executor::collide(const base::Context& ctx, std::string_view id,
                              const LocalEntry& local) {
  const std::string& rel = local.Path;
  if (local.IsDir) return renameAside(local);

  base::WithError<bool> gone = eng->DropIfGone(ctx, id);
  if (gone.err) return gone.err;
  if (gone.value) {
    log.Debug("Nimbo item at this path is not in storage; uploading the local file",
              {{"path", rel}});
    return upload(ctx, local);
  }

  syncengine::Item item;
  if (base::Result<syncengine::Item> got = eng->Item(ctx, id))
    item = std::move(*got);
  else if (!base::Is(got.error(), syncengine::ErrItemNotFound))
    return got.error();

  base::Result<std::unique_ptr<localFile>> opened = fs->OpenUpload(rel);
  if (!opened) return opened.error();
  localFile& file = **opened;
  closer closeFile(file);

  std::string key = attemptKeyNew(rel);
  if (!item.ID.empty() && !item.IsFolder) {
    base::Result<bool> same = sameAsNimbo(file, item, chunk);
    if (!same) return readError(rel, same.error());
    if (*same) {
      remember(key, {});
      return commit(file, rel, item);
    }
    if (ours(key, item.Version)) return overOwnAttempt(ctx, file, local, item);
  }
  base::Result<std::string> parent = parentID(ctx, rel);
  if (!parent) return parent.error();
  return uploadConflictCopy(ctx, file, *parent, local);
}

base::Error executor::overOwnAttempt(const base::Context& ctx, localFile& file,
                                     const LocalEntry& local, const syncengine::Item& item) {
  const std::string& rel = local.Path;
  std::string key = attemptKeyNew(rel);
  log.Info("an upload reported as failed reached Nimbo; uploading the newer content over it",
           {{"path", rel}});
  if (base::Result<int64_t> at = file.Seek(0, SEEK_SET); !at) return readError(rel, at.error());
  uploading mark(*track, rel);
  hashingFile hashed(file, chunk);
  base::Result<syncengine::UpdateResult> updated =
      updateFile(ctx, *eng, item.ID, item.Version, hashed);
  if (!updated) {
    remember(key, hashed.sum());
    return base::Wrapf(updated.error(), "upload: {}", updated.error());
  }
  base::Error err = applyUpdate(file, local, *updated);
  // Until the file is bound, the object stays known as this program's own.
  remember(key, err && !updated->ConflictCopy ? hashed.sum() : contentHash{});
  return err;
}

base::Error executor::updateRemote(const base::Context& ctx, std::string_view id, std::string base,
                                   const LocalEntry& local) {
  const std::string& rel = local.Path;
  if (base.empty())
    return base::Newf("refusing to upload {} without knowing which version it was edited from",
                      rel);
  base::Result<syncengine::Item> got = eng->Item(ctx, id);
  if (!got) {
    if (base::Is(got.error(), syncengine::ErrItemNotFound)) return ErrLocalChanged;
    return got.error();
  }
  syncengine::Item item = std::move(*got);
  // The engine compares base versions as exact texts.
  if (sameContent(base, item.Version)) base = item.Version;

  std::string key = attemptKeyItem(id);
  if (!remembered(key).empty()) {
    syncengine::Engine::Confirmed found = eng->Confirm(ctx, item.Path);
    if (!found.err && found.found && found.item.ID == item.ID && ours(key, found.item.Version)) {
      log.Info("an upload reported as failed reached Nimbo; continuing from it", {{"path", rel}});
      item = found.item;
      base = found.item.Version;
    }
  }

  base::Result<std::unique_ptr<localFile>> opened = fs->OpenUpload(rel);
  if (!opened) return opened.error();
  localFile& file = **opened;
  closer closeFile(file);

  base::Result<bool> same = sameAsNimbo(file, item, chunk);
  if (!same) return readError(rel, same.error());
  if (*same) {
    remember(key, {});
    return commit(file, rel, item);
  }

  uploading mark(*track, rel);
  hashingFile hashed(file, chunk);
  base::Result<syncengine::UpdateResult> updated = updateFile(ctx, *eng, id, base, hashed);
  if (!updated) {
    remember(key, hashed.sum());
    return base::Wrapf(updated.error(), "upload changes: {}", updated.error());
  }
  base::Error err = applyUpdate(file, local, *updated);
  remember(key, err && !updated->ConflictCopy ? hashed.sum() : contentHash{});
  return err;
}

base::Error executor::applyUpdate(localFile& file, const LocalEntry& local,
                                  const syncengine::UpdateResult& result) {
  const std::string& rel = local.Path;
  if (!result.ConflictCopy) return commit(file, rel, result.Item);

  // Nimbo's version stays at the path; the uploaded data became the copy.
  const syncengine::Item& copy = *result.ConflictCopy;
  if (base::Error err = file.Commit(identityOf(copy)))
    return base::Wrapf(err, "bind {} to its conflict copy: {}", rel, err);
  base::Ignore(file.Close());  // read only, and bound already: nothing to lose
  if (base::Error err = moveToCopy(rel, copy)) return err;

  std::vector<base::Error> errs = fs->CreatePlaceholders(parentRel(rel), {result.Item});
  base::Error err = errs.empty() ? base::New("no answer for this placeholder") : errs.front();
  if (!err) {
    idx->set(rel, result.Item.ID, result.Item.Version);
    return {};
  }
  res.again = true;
  return base::Wrapf(err, "show Nimbo's version of {}: {}", rel, err);
}

base::Error executor::uploadConflictCopy(const base::Context& ctx, localFile& file,
                                         std::string_view parentID, const LocalEntry& local) {
  const std::string& rel = local.Path;
  if (base::Result<int64_t> at = file.Seek(0, SEEK_SET); !at) return readError(rel, at.error());
  uploading mark(*track, rel);
  base::Time at = now();
  std::optional<syncengine::Item> copy;
  std::string name;
  for (int n = 1; !copy; ++n) {
    name = conflictName(baseName(rel), device, at, n);
    base::WithError<syncengine::Item> made =
        eng->CreateFile(ctx, parentID, name, file, file.Size(), file.ModTime());
    if (!made.err) {
      copy = std::move(made.value);
      break;
    }
    if (!base::Is(made.err, syncengine::ErrExists) || n == kConflictNames)
      return base::Wrapf(made.err, "upload conflict copy {}: {}", name, made.err);
    // Two conflicts at one path within a second meet each other's copy: the
    // same content there is this copy already, anything else takes the next
    // number.
    const syncengine::Item& there = made.value;
    if (!there.ID.empty() && !there.IsFolder) {
      base::Result<bool> same = sameAsNimbo(file, there, chunk);
      if (!same) return readError(rel, same.error());
      if (*same) copy = there;
    }
  }
  if (base::Error err = file.Commit(identityOf(*copy)))
    return base::Wrapf(err, "bind {} to its conflict copy: {}", rel, err);
  base::Ignore(file.Close());  // read only, and bound already: nothing to lose
  return moveToCopy(rel, *copy);
}

base::Error executor::moveToCopy(std::string_view rel, const syncengine::Item& copy) {
  std::string target = joinRel(parentRel(rel), copy.Name);
  if (base::Error err = fs->Rename(rel, target)) {
    // The file is bound to the copy where it stands.
    idx->set(rel, copy.ID, copy.Version);
    res.drift = true;
    return base::Wrapf(err,
                       "your version is safe in Nimbo as {}, but the local file could not be "
                       "renamed to match: {}",
                       base::Quote(copy.Name), err);
  }
  idx->set(target, copy.ID, copy.Version);
  log.Warn("conflict: kept this computer's version as a copy",
           {{"path", rel}, {"copy", copy.Name}});
  return {};
}

base::Error executor::renameAside(const LocalEntry& local) {
  const std::string& rel = local.Path;
  base::Time at = now();
  std::string target;
  for (int n = 1;; ++n) {
    target = joinRel(parentRel(rel), conflictName(baseName(rel), device, at, n));
    base::Error err = fs->Rename(rel, target);
    if (!err) break;
    if (!base::Is(err, base::ErrExist) || n == kConflictNames)
      return base::Wrapf(err, "move {} out of the way of Nimbo's item: {}", rel, err);
  }
  idx->move(rel, target);
  res.again = true;
  log.Warn("conflict: renamed local item", {{"path", rel}, {"to", target}});
  return {};
}

}  // namespace davevizida::winsync
