/*
 * Lists the files that rclone's on-disk cache still has to upload, using nothing but the metadata
 * tree on disk. DirtyFiles checks the root folder and hands it to Walk, which recurses depth first
 * and passes each regular file to AddIfDirty. The result list goes down by reference through the
 * recursion, so whatever was appended before a failure survives it. A bad record costs only
 * itself, while a folder or entry that cannot be examined stops the walk.
 */
#include "internal/rclone/dirty_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/json.h"

namespace davevizida::rclone {

namespace {

// Metadata records are a few hundred bytes; a bigger file is no record.
constexpr size_t kMaxRecordBytes = 1 << 20;

// The record's content, or nothing when it cannot be read (links are not
// followed).
std::optional<std::string> ReadRecord(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the entry became a FIFO after Walk's lstat, and
  // O_NOFOLLOW makes it fail if it became a link.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the append, so data never grows past the limit; a file of exactly 1048576
    // bytes still passes.
    if (n < 0 || data.size() + static_cast<size_t>(n) > kMaxRecordBytes) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

void AddIfDirty(const std::string& path, const std::string& name, std::vector<QueueItem>& out) {
  auto data = ReadRecord(path);
  if (!data) return;
  auto doc = base::ParseJson(*data);
  if (!doc) return;
  bool dirty = false;
  int64_t size = 0;
  base::JsonReader r(*doc, "cache metadata");
  r.Get("Dirty", dirty).Get("Size", size);
  if (r.Err() || !dirty) return;
  QueueItem item;
  item.Name = name;
  item.Size = size;
  out.push_back(std::move(item));
}

// Walks dir (whose path below the root is rel) in lexical order, as Go's
// filepath.Walk does. A folder that vanished is passed over.
base::Error Walk(const std::string& dir, const std::string& rel, std::vector<QueueItem>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::PathErrorFromErrno("open", dir, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again on each round because the string work may change it.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved first, since closedir may overwrite errno.
  int readErr = errno;
  closedir(d);
  if (readErr != 0) return base::PathErrorFromErrno("readdirent", dir, readErr);
  // Sorting is per folder, so a folder "a" is walked before a sibling "a.txt", although "a.txt"
  // sorts before "a/x" as plain text.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrorFromErrno("lstat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (base::Error err = Walk(path, childRel, out)) return err;
      continue;
    }
    if (S_ISREG(st.st_mode)) AddIfDirty(path, childRel, out);
  }
  return {};
}

}  // namespace

base::WithError<std::vector<QueueItem>> DirtyFiles(const std::string& cacheDir) {
  base::WithError<std::vector<QueueItem>> result;
  std::string root = cacheDir + "/vfsMeta";
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) result.err = base::PathErrorFromErrno("lstat", root, errno);
    return result;
  }
  if (!S_ISDIR(st.st_mode)) return result;  // nothing below it
  result.err = Walk(root, "", result.value);
  return result;
}

}  // namespace davevizida::rclone
