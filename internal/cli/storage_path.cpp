#include "internal/cli/storage_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/agent/mount_point.h"
#include "internal/apiv2/resolve.h"
#include "internal/base/text.h"

namespace davevizida::cli {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool hasVolume(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool isAbsolute(std::string_view p) {
  if (!p.empty() && isSeparator(p[0])) return true;
  return hasVolume(p) && p.size() >= 3 && isSeparator(p[2]);
}

std::string joinStorage(std::string_view path) {
  return base::JoinStrings(apiv2::SplitPath(path), "/");
}

// The absolute form of p; empty when the working folder is unknown.
std::string absolute(std::string_view p) {
  if (isAbsolute(p)) return cleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return cleanPath(std::string(buf) + "/" + std::string(p));
}

bool hasLetterRoot(std::string_view p) {
  return hasVolume(p) && (p.size() == 2 || isSeparator(p[2]));
}

// The path with its symbolic links resolved, when that gives another one.
// A drive-letter path resolves through the folder that stands for its
// letter here.
std::vector<std::string> withResolved(const std::string& p) {
  std::vector<std::string> out{p};
  std::string local = hasLetterRoot(p) ? agent::ZovazFolder(p) : p;
  if (local != p) out.push_back(cleanPath(local));
  if (char* real = ::realpath(local.c_str(), nullptr)) {
    std::string r = cleanPath(real);
    std::free(real);
    if (r != out.back() && r != p) out.push_back(r);
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string volume;
  if (hasVolume(path)) {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  bool rooted = !path.empty() && isSeparator(path[0]);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) j++;
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = volume + (rooted ? "/" : "") + base::JoinStrings(parts, "/");
  // A relative path whose first element looks like a drive ("./X:a") keeps
  // its "./", so that cleaning it again does not turn it into one.
  if (volume.empty() && !rooted && !parts.empty() && hasVolume(parts.front())) out = "./" + out;
  if (out.empty()) return ".";
  return out;
}

std::pair<std::string, bool> underRoot(std::string_view path, std::string_view root, bool fold) {
  std::string p = cleanPath(path), r = cleanPath(root);
  auto same = [fold](std::string_view a, std::string_view b) {
    return fold ? base::EqualFold(a, b) : a == b;
  };
  if (same(p, r)) return {"", true};
  if (r.back() != '/') r += '/';
  if (r.size() >= p.size() || !same(p.substr(0, r.size()), r)) return {"", false};
  return {p.substr(r.size()), true};
}

base::Result<std::string> nimboPath(std::string_view argument,
                                    const std::vector<std::string>& roots, bool fold) {
  // Names in the storage are text: a byte that is not UTF-8 would reach the
  // instance as U+FFFD and name something else than what was typed.
  if (!base::ValidUTF8(argument)) {
    return base::Fail(
        base::Newf("{} is not a valid name: it is not UTF-8 text", base::Quote(argument)));
  }
  if (base::HasPrefix(argument, "nimbo:")) return joinStorage(argument.substr(6));
  std::string abs = absolute(argument);
  if (!abs.empty()) {
    std::vector<std::string> candidates = withResolved(abs);
    for (const std::string& root : roots) {
      for (const std::string& candidate : candidates) {
        for (const std::string& rootForm : withResolved(cleanPath(root))) {
          auto [rest, inside] = underRoot(candidate, rootForm, fold);
          if (inside) return rest;
        }
      }
    }
    struct stat st {};
    std::string local = hasLetterRoot(abs) ? agent::ZovazFolder(abs) : abs;
    if (::lstat(local.c_str(), &st) == 0) {
      std::string where = "your Nimbo drive";
      if (!roots.empty()) where += " (" + roots.front() + ")";
      std::string slashed(argument);
      for (char& c : slashed) {
        if (c == '\\') c = '/';
      }
      return base::Fail(base::Newf(
          "{} is not inside {}, so it is not in Nimbo (for the path in Nimbo storage, write "
          "nimbo:{})",
          argument, where, slashed));
    }
  }
  return joinStorage(argument);
}

}  // namespace davevizida::cli
