// Directory changes of the simulation, over inotify: one watch per folder of
// the watched tree, added as folders appear, with the changes written as
// FILE_NOTIFY_INFORMATION records into the reader's buffer.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"
#include "internal/platform/cloud_sim_internal.h"

namespace davevizida::platform {

// Keeps a tree of inotify watches for one open directory handle and turns kernel events into
// change records. readDirectoryChanges only arms a read: it creates the watch on first use, stores
// the caller's buffer and returns at once. getOverlappedResult does the work: it drains inotify
// into the queue, applies cancels and errors, then writes the records or sleeps in poll. cancelIo
// and closeWatch set a flag and write to the eventfd to wake a sleeper. The HandleRec shares
// ownership of the state with a running wait, which drops the mutex while it sleeps.
struct DirWatch {
  int ifd = -1;
  int efd = -1;  // wakes a waiting reader at a cancel
  std::string root;
  bool subtree = false;
  uint32_t filter = 0;
  std::map<int, std::string> dirs;  // watch descriptor -> relative Windows path ("" = root)
  std::map<uint32_t, std::string> movedFrom;  // rename cookie -> old relative path of a folder
  bool pending = false;
  // Borrowed from the caller and written to by a later getOverlappedResult, so it must stay valid
  // until that read ends.
  void* buffer = nullptr;
  uint32_t length = 0;
  bool cancelled = false;
  bool overflow = false;
  // The watched folder itself was deleted or moved away: reads fail.
  bool rootGone = false;
  std::vector<std::pair<uint32_t, std::string>> queue;  // action, relative path

  ~DirWatch() {
    if (ifd >= 0) ::close(ifd);
    if (efd >= 0) ::close(efd);
  }

  void Add(const std::string& linux, const std::string& rel) {
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_DONT_FOLLOW;
    // inotify returns the same descriptor for a folder that is already watched, so adding one
    // twice just overwrites its path in the map.
    int wd = ::inotify_add_watch(ifd, linux.c_str(), kMask);
    if (wd < 0) return;
    dirs[wd] = rel;
    if (!subtree) return;
    // The watch is in place before the scan, so a subfolder created meanwhile shows up in the
    // listing, as an event, or both.
    DIR* d = ::opendir(linux.c_str());
    if (d == nullptr) return;
    // Names are collected and the directory closed before recursing, so a deep tree holds just one
    // directory stream open at a time.
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = linux + "/" + std::string(n);
      struct stat st;
      // lstat does not follow symbolic links, so a link to a folder is not descended into and
      // cannot cause a loop.
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subs.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : subs) Add(linux + "/" + n, rel.empty() ? n : rel + "\\" + n);
  }

  // Maps a relative path back to the file system: with root "/r", "a\b" gives "/r/a/b" and ""
  // gives "/r".
  std::string LinuxOf(const std::string& rel) const {
    std::string out = root;
    if (!rel.empty()) {
      std::string r = rel;
      for (char& c : r)
        if (c == '\\') c = '/';
      out += "/" + r;
    }
    return out;
  }

  void Forget(const std::string& rel) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      // The added separator keeps siblings apart: forgetting "ab" also drops "ab\c" but leaves
      // "abc".
      if (it->second == rel || it->second.starts_with(rel + "\\")) {
        ::inotify_rm_watch(ifd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A rename inside the tree keeps its inotify watches, so only the stored paths change. Moving
  // "a" to "b\c" turns "a\x" into "b\c\x".
  void Rebase(const std::string& from, const std::string& to) {
    for (auto& [wd, rel] : dirs) {
      if (rel == from)
        rel = to;
      else if (rel.starts_with(from + "\\"))
        rel = to + rel.substr(from.size());
    }
  }
};

namespace {

constexpr uint32_t kIoIncomplete = 996;

}  // namespace

base::Error SimCore::readDirectoryChanges(Handle h, void* buffer, uint32_t length, bool subtree,
                                          uint32_t filter) {
  if (uint32_t code = takeFailure("ReadDirectoryChanges")) return Win32(code);
  HandleRec* rec = handle(h);
  if (rec == nullptr || rec->kind != HandleRec::Kind::kFile) return Win32(win32::kInvalidHandle);
  if (!rec->isDir) return Win32(win32::kInvalidParameter);
  if (!(rec->access & kFileListDirectory)) return Win32(win32::kAccessDenied);
  if (buffer == nullptr || length < kFileNotifyInformationHeaderSize)
    return Win32(win32::kInvalidParameter);
  // The watch outlives a single read, so changes made between two reads wait in the inotify queue
  // for the next one. The subtree choice is fixed here, while the filter is replaced on each call.
  if (rec->watch == nullptr) {
    auto w = std::make_shared<DirWatch>();
    w->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The watch is not yet attached to the handle, so on failure its destructor closes whichever
    // descriptor did open.
    if (w->ifd < 0 || w->efd < 0) return Win32(win32::kInvalidParameter);
    w->root = linuxPathOf(*rec);
    w->subtree = subtree;
    w->filter = filter;
    w->Add(w->root, "");
    rec->watch = std::move(w);
  }
  DirWatch& w = *rec->watch;
  // One read at a time: a second is refused until getOverlappedResult has ended the first.
  if (w.pending) return Win32(win32::kInvalidParameter);
  w.pending = true;
  w.buffer = buffer;
  w.length = length;
  w.filter = filter;
  return {};
}

namespace {

// Reads what inotify has and turns it into queued changes.
void Drain(DirWatch& w) {
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(w.ifd, buf, sizeof buf);
    // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of
    // stalling.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Events vary in length with their name, and the pointer moves on before any continue below
      // can skip the rest.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        w.overflow = true;
        continue;
      }
      auto dir = w.dirs.find(ev->wd);
      // An empty path marks the root. Nothing resets rootGone, so later reads on this watch fail
      // too.
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) && dir != w.dirs.end() &&
          dir->second.empty())
        w.rootGone = true;
      if (ev->mask & IN_IGNORED) {
        if (dir != w.dirs.end()) w.dirs.erase(dir);
        continue;
      }
      // Events without a name concern the watched folder itself; a subfolder's removal or move is
      // reported by name through its parent's watch.
      if (dir == w.dirs.end() || ev->len == 0) continue;
      std::string name = ev->name;
      std::string rel = dir->second.empty() ? name : dir->second + "\\" + name;
      // A Linux name Windows could not show (a "\\" in it, or bytes that are
      // not UTF-8) is reported as a change of its folder.
      bool showable = name.find('\\') == std::string::npos && base::ValidUTF8(name);
      if (!showable) {
        if (dir->second.empty()) continue;
        w.queue.emplace_back(kFileActionModified, dir->second);
        continue;
      }
      bool isDir = (ev->mask & IN_ISDIR) != 0;
      uint32_t nameFilter = isDir ? kFileNotifyChangeDirName : kFileNotifyChangeFileName;
      uint32_t action = 0;
      if (ev->mask & IN_CREATE) action = kFileActionAdded;
      if (ev->mask & IN_DELETE) action = kFileActionRemoved;
      if (ev->mask & IN_MOVED_FROM) action = kFileActionRenamedOldName;
      if (ev->mask & IN_MOVED_TO) action = kFileActionRenamedNewName;
      if (action != 0) {
        // The watch map is updated before the filter is checked, so the tree stays tracked even
        // when the reader did not ask for folder names.
        if (isDir && w.subtree) {
          if (action == kFileActionAdded) w.Add(w.LinuxOf(rel), rel);
          if (action == kFileActionRenamedOldName) w.movedFrom[ev->cookie] = rel;
          if (action == kFileActionRemoved) w.Forget(rel);
          if (action == kFileActionRenamedNewName) {
            // Both halves of a rename carry the same cookie. Without a stored old name the folder
            // came from outside the tree and needs new watches.
            auto from = w.movedFrom.find(ev->cookie);
            if (from != w.movedFrom.end()) {
              w.Rebase(from->second, rel);
              w.movedFrom.erase(from);
            } else {
              w.Add(w.LinuxOf(rel), rel);
            }
          }
        }
        if (w.filter & nameFilter) w.queue.emplace_back(action, rel);
        continue;
      }
      if (ev->mask & (IN_MODIFY | IN_ATTRIB)) {
        uint32_t want = (ev->mask & IN_MODIFY)
                            ? (kFileNotifyChangeSize | kFileNotifyChangeLastWrite)
                            : (kFileNotifyChangeAttributes | kFileNotifyChangeLastWrite);
        if (!(w.filter & want)) continue;
        w.queue.emplace_back(kFileActionModified, rel);
      }
    }
  }
  // Folders moved out of the tree leave their watches behind.
  for (auto& [cookie, rel] : w.movedFrom) w.Forget(rel);
  w.movedFrom.clear();
}

// Writes the queued changes as FILE_NOTIFY_INFORMATION records; false when
// they do not fit.
bool WriteRecords(DirWatch& w, uint32_t* written) {
  std::vector<std::pair<uint32_t, std::u16string>> items;
  size_t total = 0;
  for (auto& [action, rel] : w.queue) {
    auto wide = UTF16FromString(rel);
    std::u16string name = wide ? *wide : std::u16string();
    // Rounds each record up to four bytes: "a.txt" takes 12 + 10 = 22 bytes, so 24.
    size_t size = (kFileNotifyInformationHeaderSize + name.size() * 2 + 3) / 4 * 4;
    total += size;
    items.emplace_back(action, std::move(name));
  }
  // Sizes are summed first, so the buffer is untouched when the records do not fit.
  if (total > w.length) return false;
  auto* out = static_cast<unsigned char*>(w.buffer);
  size_t at = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [action, name] = items[i];
    uint32_t nameBytes = static_cast<uint32_t>(name.size() * 2);
    uint32_t size = (kFileNotifyInformationHeaderSize + nameBytes + 3) / 4 * 4;
    // Offset to the next record; zero marks the last.
    uint32_t next = i + 1 < items.size() ? size : 0;
    std::memcpy(out + at, &next, 4);
    std::memcpy(out + at + 4, &action, 4);
    std::memcpy(out + at + 8, &nameBytes, 4);
    std::memcpy(out + at + 12, name.data(), nameBytes);
    std::memset(out + at + 12 + nameBytes, 0, size - kFileNotifyInformationHeaderSize - nameBytes);
    at += size;
  }
  *written = static_cast<uint32_t>(at);
  return true;
}

}  // namespace

// Must be entered with mu held, since the wait below unlocks and relocks it.
base::Result<uint32_t> SimCore::getOverlappedResult(Handle h, bool wait) {
  HandleRec* rec = handle(h);
  if (rec == nullptr || rec->watch == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
  // This copy keeps the descriptors open if closeWatch resets the handle's pointer during the
  // wait.
  std::shared_ptr<DirWatch> w = rec->watch;
  if (!w->pending) return base::Fail(Win32(kIoIncomplete));
  for (;;) {
    Drain(*w);
    // Ends the read with an error and discards queued changes, but leaves the watch usable for
    // another read.
    auto finish = [&](uint32_t code) {
      w->pending = false;
      w->queue.clear();
      return base::Fail(Win32(code));
    };
    // Checked first, so a cancel wins over changes that are already queued.
    if (w->cancelled) {
      w->cancelled = false;
      return finish(win32::kOperationAborted);
    }
    if (w->overflow) {
      w->overflow = false;
      return finish(win32::kNotifyEnumDir);
    }
    if (w->rootGone) return finish(win32::kAccessDenied);
    if (!w->queue.empty()) {
      uint32_t written = 0;
      // The changes are dropped when they do not fit, and the error tells the reader to list the
      // directory again.
      if (!WriteRecords(*w, &written)) return finish(win32::kNotifyEnumDir);
      w->pending = false;
      w->queue.clear();
      return written;
    }
    if (!wait) return base::Fail(Win32(kIoIncomplete));
    pollfd fds[2] = {{w->ifd, POLLIN, 0}, {w->efd, POLLIN, 0}};
    // Released so that cancelIo or closeWatch can run while this thread sleeps.
    mu.unlock();
    int rc = ::poll(fds, 2, -1);
    mu.lock();
    if (rc < 0 && errno != EINTR) return finish(win32::kInvalidParameter);
    uint64_t ignored;
    // Resets the eventfd counter; left non-zero, it would make every later poll return at once.
    while (::read(w->efd, &ignored, sizeof ignored) > 0) {
    }
  }
}

base::Error SimCore::cancelIo(Handle h) {
  HandleRec* rec = handle(h);
  if (rec == nullptr) return Win32(win32::kInvalidHandle);
  if (rec->watch == nullptr || !rec->watch->pending) return Win32(1168);  // ERROR_NOT_FOUND
  // The read stays pending until getOverlappedResult sees this flag and reports the abort.
  rec->watch->cancelled = true;
  uint64_t one = 1;
  (void)!::write(rec->watch->efd, &one, sizeof one);
  return {};
}

void SimCore::closeWatch(HandleRec& rec) {
  if (rec.watch == nullptr) return;
  // A reader still waiting ends as cancelled; the descriptors close with the
  // last holder of the watch.
  if (rec.watch->pending) rec.watch->cancelled = true;
  uint64_t one = 1;
  (void)!::write(rec.watch->efd, &one, sizeof one);
  rec.watch.reset();
}

}  // namespace davevizida::platform
