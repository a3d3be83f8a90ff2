/*
 * Fetches an update's installer, checks it and hands it to the shell to run. Download picks the
 * artifact for this platform, reuses a file that already has the right digest, and otherwise
 * streams the body into a temporary file that gets its final name once size and digest hold.
 * ApplyRevert puts a fresh digest check in front of Apply, while Apply itself starts what it is
 * given. The rest finds kept installer copies on disk and moves the relaunch marker from the
 * environment into a process-wide flag that is handed out once.
 */
#include "internal/update/install.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/shell.h"
#include "internal/update/internal.h"
#include "internal/version/version.h"

namespace davevizida::update {
namespace {

namespace fs = std::filesystem;

// Two GiB plus one byte, 2147483649, is where reading stops when the manifest gives no size.
constexpr int64_t kUnknownSizeCap = (int64_t{2} << 30) + 1;
// Used for naming new downloads and for finding stale ones; the two must agree, or leftovers would
// stay.
constexpr std::string_view kDownloadPrefix = ".download-";

std::atomic<bool> relaunchPending{false};

// Removes the temporary download on every way out, unless it was renamed.
struct TempFile {
  // Clear path after the rename and set fd to -1 after closing by hand; the destructor acts on
  // whatever is still set.
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::PathErrorFromErrno("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> hashPath(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", p, errno));
  base::Hasher h(base::Hasher::Kind::kSHA256);
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail(base::PathErrorFromErrno("read", p, e));
    }
    if (n == 0) break;
    h.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.HexSum();
}

base::Result<bool> fileMatches(std::string_view path, std::string_view want) {
  base::Result<std::string> sum = hashPath(path);
  if (!sum) return base::Fail(sum.error());
  return base::EqualFold(*sum, want);
}

base::WithError<Downloaded> Checker::Download(const base::Context& ctx, const Manifest& m,
                                              std::string_view updatesDir) const {
  const auto entry = m.Artifacts.find(std::string(kPlatformKey));
  if (entry == m.Artifacts.end()) return {{}, ErrNoPackage};
  const Artifact& a = entry->second;
  auto fail = [&](base::Error err) { return base::WithError<Downloaded>{{"", a}, std::move(err)}; };

  // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits. The length alone is tested here; 64
  // other characters fail at the final comparison.
  if (a.SHA256.size() != 64)
    return fail(base::Newf("manifest has no valid checksum for {}", kPlatformKey));
  base::Result<URLParts> url = ResolveURL(ManifestURL(), a.URL);
  if (!url) return fail(url.error());
  // Every hop of the request is held to the rule, not only the first URL.
  const bool loopback = LoopbackFeed(FeedURL);
  auto checkHop = [loopback](const URLParts& hop) -> base::Error {
    if (hop.Scheme == "https" || loopback) return base::Error();
    return base::Newf("refusing non-HTTPS update URL {}", hop.URL);
  };
  if (base::Error err = checkHop(*url)) return fail(err);

  const std::string dir(updatesDir);
  if (base::Error err = config::MkdirAll(dir, 0700)) return fail(err);
  const std::string target = (fs::path(dir) / InstallerName(*url)).string();
  // An error, such as a missing file, counts as no match and leads to a download. The manifest's
  // size is not compared on this path.
  if (base::Result<bool> same = fileMatches(target, a.SHA256); same && *same)
    return {{target, a}, {}};

  auto [limited, cancel] = base::WithTimeout(ctx, Timeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  base::Headers header;
  header.Set("User-Agent", version::UserAgent());
  base::Result<Fetched> got = GetFollowing(limited, *HTTP, url->URL, header, checkHop);
  if (!got) return fail(got.error());
  base::Response& resp = *got->Response;
  if (resp.status != 200) return fail(base::Newf("download {}: HTTP {}", url->URL, resp.status));

  // A download that a killed run left behind (a shutdown in the middle, a
  // crash) would stay for good; a live one in another process holds its file.
  config::RemoveStaleTemporaries(
      dir, [](std::string_view name) { return name.starts_with(kDownloadPrefix); });
  TempFile tmp;
  // The same folder as the target, so the rename stays within one file system and replaces the
  // target in one step.
  tmp.path = dir + "/" + std::string(kDownloadPrefix) + "XXXXXX";
  tmp.fd = ::mkostemp(tmp.path.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    base::Error err = base::PathErrorFromErrno("create", tmp.path, errno);
    // No file was made, so the destructor must not unlink that name.
    tmp.path.clear();
    return fail(err);
  }
  const config::TemporaryHold hold(tmp.fd);
  // One byte past the largest size there is would overflow; so many bytes
  // never come anyway.
  const int64_t cap = a.Size < 1 ? kUnknownSizeCap : a.Size < INT64_MAX ? a.Size + 1 : a.Size;
  int64_t count = 0;
  base::Hasher hash(base::Hasher::Kind::kSHA256);
  char buf[64 << 10];
  while (count < cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, cap - count));
    base::Result<size_t> n = resp.Read(buf, want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.Write(std::string_view(buf, *n));
    if (base::Error err = WriteAll(tmp.fd, buf, *n, tmp.path)) return fail(err);
    count += static_cast<int64_t>(*n);
  }
  resp.Close();
  ::close(tmp.fd);  // a failed close shows in the digest check of the next use
  // Otherwise the destructor would close the number again, which another thread may have been
  // given meanwhile.
  tmp.fd = -1;
  if (a.Size >= 1 && count != a.Size) return fail(ErrChecksum);
  if (!base::EqualFold(hash.HexSum(), a.SHA256)) return fail(ErrChecksum);
  // Comes after both checks, so an earlier file under the target name stays untouched when the new
  // one fails.
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return fail(base::PathErrorFromErrno("rename", tmp.path, errno));
  tmp.path.clear();
  return {{target, a}, {}};
}

base::Error Apply(std::string_view installerPath, const Artifact& artifact) {
  if (artifact.Kind != "nsis") return ErrAutoInstallUnsupported;
  return platform::shell::Execute(
      {"runas", std::string(installerPath), "/S /RELAUNCH", "", platform::shell::kShowNormal});
}

base::Error ApplyRevert(const Installer& installer) {
  base::Result<bool> intact = fileMatches(installer.Path, installer.SHA256);
  if (!intact) return intact.error();
  if (!*intact) return ErrChecksum;
  // Apply reads just Kind from the artifact, so URL and size may stay empty.
  return Apply(installer.Path, Artifact{"", installer.SHA256, 0, installer.Kind});
}

std::string KeptSetupDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return (exe.parent_path() / "setup").string();
}

std::string FallbackInstaller(std::string_view folder, std::string_view version) {
  if (folder.empty() || version.empty()) return "";
  // The hyphen after the version keeps 3.2.30 from matching a search for 3.2.3.
  const std::string patterns[] = {"davevizida-" + std::string(version) + "-*",
                                  "nimbodrive-" + std::string(version) + "-*"};
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& p : patterns) {
      if (::fnmatch(p.c_str(), name.c_str(), FNM_PERIOD) == 0) {
        names.push_back(name);
        break;
      }
    }
  }
  // A scan that broke off gives nothing, since a partial list could yield the wrong first name.
  if (ec) return "";
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.ends_with("-setup.exe")) return (fs::path(folder) / name).string();
  }
  return "";
}

void ConsumeRelaunchMarker() {
  const char* value = std::getenv(kRelaunchVariable);
  if (value == nullptr) return;
  // An empty value is removed from the environment without setting the flag. Nor does it clear the
  // flag, so a marker read earlier still waits to be taken.
  if (*value != '\0') relaunchPending = true;
  ::unsetenv(kRelaunchVariable);
}

bool TakeRelaunchMarker() {
  ConsumeRelaunchMarker();
  // The exchange reads and clears in one step, so of several callers one gets true.
  return relaunchPending.exchange(false);
}

}  // namespace davevizida::update
