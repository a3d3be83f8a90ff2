// The provider's state file "winsync.json": which change anchor the sync
// loop last saved for which root. Unlike the program's other state files it
// is compact, without a final newline, and written through its own
// temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/winsync/provider_parts.h"
#include "internal/winsync/syncer.h"

namespace davevizida::winsync {

namespace {

// A state file is a few hundred bytes; anything much larger is not one of
// ours and is not read whole.
constexpr off_t kLargestState = 1 << 20;

base::Result<std::string> readSmall(const std::string& path, bool& tooLarge) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int number = errno;
      ::close(fd);
      return base::Fail(base::PathErrorFromErrno("read", path, number));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(out.size()) > kLargestState) {
      tooLarge = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrorFromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error makeFolder(const std::string& dir) {
  // Parents first: the agent's state folder may not exist yet either.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return base::PathErrorFromErrno("mkdir", part, errno);
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) return base::PathErrorFromErrno("stat", part, errno);
    if (!S_ISDIR(st.st_mode)) return base::PathErrorFromErrno("mkdir", part, ENOTDIR);
  }
  return {};
}

}  // namespace

base::Json ToJSON(const providerState& st) {
  base::Json j = base::Json::object();
  j["format"] = 1;
  j["root"] = st.root;
  j["anchor"] = st.anchor;
  return j;
}

std::string statePath(std::string_view dir) {
  return std::string(dir) + "/" + std::string(kStateFile);
}

base::WithError<providerState> loadState(std::string_view dir, std::string_view root) {
  base::WithError<providerState> out;
  out.value.root = std::string(root);
  const std::string path = statePath(dir);
  bool tooLarge = false;
  auto text = readSmall(path, tooLarge);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return out;
    out.err = base::Wrapf(text.error(), "read sync state: {}", text.error());
    return out;
  }
  if (tooLarge) return out;
  // Whatever is not a state of this root starts over silently; the next
  // save replaces it.
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return out;
  const base::Json& j = *parsed;
  auto format = j.find("format");
  auto savedRoot = j.find("root");
  auto anchor = j.find("anchor");
  if (format == j.end() || !format->is_number_integer() || *format != 1) return out;
  if (savedRoot == j.end() || !savedRoot->is_string()) return out;
  if (!base::EqualFold(savedRoot->get<std::string>(), root)) return out;
  if (anchor != j.end() && anchor->is_string()) out.value.anchor = anchor->get<std::string>();
  return out;
}

base::Error saveState(std::string_view dirText, const providerState& st) {
  const std::string dir(dirText);
  if (base::Error err = makeFolder(dir))
    return base::Wrapf(err, "create sync state folder: {}", err);
  auto fail = [](const base::Error& err) { return base::Wrapf(err, "write sync state: {}", err); };

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto random = base::RandomBytes(4);
    if (!random) return fail(random.error());
    uint32_t n = 0;
    for (unsigned char c : *random) n = (n << 8) | c;
    tmp = statePath(dir) + "." + std::to_string(n) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(base::PathErrorFromErrno("open", tmp, errno));
  }
  if (fd < 0) return fail(base::PathErrorFromErrno("open", tmp, EEXIST));
  auto drop = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  };
  if (base::Error err = writeAll(fd, base::Marshal(ToJSON(st)), tmp)) return drop(err);
  if (::fsync(fd) != 0) return drop(base::PathErrorFromErrno("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return drop(base::PathErrorFromErrno("close", tmp, errno));
  const std::string path = statePath(dir);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return drop(base::PathErrorFromErrno("rename", tmp, errno));
  // The new name is durable only once the folder is flushed too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Best effort: a file system that cannot flush folders is no failure.
    if (::fsync(dfd) != 0) {
    }
    ::close(dfd);
  }
  return {};
}

base::Error removeState(std::string_view stateDir) {
  const std::string file = statePath(stateDir);
  if (std::remove(file.c_str()) == 0 || errno == ENOENT) return {};
  base::Error err = base::PathErrorFromErrno("remove", file, errno);
  return base::Wrapf(err, "remove sync state: {}", err);
}

}  // namespace davevizida::winsync
