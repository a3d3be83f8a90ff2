#include "internal/winsync/names.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "internal/base/text.h"

namespace davevizida::winsync {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// The one key character of r: the lower case of its upper case.
char32_t foldRune(char32_t r) {
  return base::ToLowerRune(base::ToUpperRune(r));
}

// The UTF-8 of one rune's key, at most four bytes, and its length.
struct encodedKey {
  std::array<char, 4> bytes{};
  uint8_t len = 0;
};

encodedKey encodeKey(char32_t r) {
  encodedKey k;
  std::string utf8;  // short: no allocation
  base::AppendRune(utf8, foldRune(r));
  k.len = static_cast<uint8_t>(utf8.size());
  std::copy(utf8.begin(), utf8.end(), k.bytes.begin());
  return k;
}

// The keys of the two-byte runes (Latin beyond ASCII, Greek, Cyrillic,
// Armenian, Hebrew, Arabic), which make up most letters of non-English
// names: made once, already encoded, so that their keys cost neither a
// search of the case tables nor an encoding.
const std::array<encodedKey, 0x800>& twoByteKeys() {
  static const std::array<encodedKey, 0x800> table = [] {
    std::array<encodedKey, 0x800> t{};
    for (char32_t r = 0x80; r < 0x800; ++r) t[r] = encodeKey(r);
    return t;
  }();
  return table;
}

// Equal under Unicode simple case folding: b is in a's folding orbit.
bool foldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  for (char32_t r = base::SimpleFold(a); r != a; r = base::SimpleFold(r))
    if (r == b) return true;
  return false;
}

std::string_view stripLongPrefix(std::string_view p) {
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  return p;
}

void slashesToBackslashes(std::string& s) {
  std::replace(s.begin(), s.end(), '/', '\\');
}

// Filled before any task starts and only read afterwards.
const std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool reservedName(std::string_view upper) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), upper) != kReservedNames.end();
}

bool refusedRune(char32_t r) {
  if (r < 32) return true;
  switch (r) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string foldKey(std::string_view rel) {
  std::string out;
  foldKeyInto(out, rel);
  return out;
}

void foldKeyInto(std::string& out, std::string_view rel) {
  out.clear();
  foldKeyAppend(out, rel);
}

void foldKeyAppend(std::string& out, std::string_view rel) {
  // Written through a pointer, eight bytes of room kept ahead (a run of
  // ASCII, or the longest key of a rune): a key is seldom longer than its
  // path, and the room grows when one is.
  constexpr size_t kRoom = 8;
  size_t n = out.size();
  out.resize(n + rel.size() + kRoom);
  char* to = out.data();
  char* end = to + out.size() - kRoom;
  const std::array<encodedKey, 0x800>* twoByte = nullptr;
  for (size_t i = 0; i < rel.size();) {
    if (to + n > end) {
      out.resize(out.size() * 2);
      to = out.data();
      end = to + out.size() - kRoom;
    }
    // A run of ASCII, up to eight bytes at once: each capital gains 0x20.
    // The bytes are lowered together, with their high bits cleared so that
    // none carries into the next; only those before the first byte beyond
    // ASCII are kept.
    if (std::endian::native == std::endian::little && i + 8 <= rel.size()) {
      uint64_t v;
      std::memcpy(&v, rel.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
      const uint64_t high = v & kHigh;
      const size_t ascii = high == 0 ? 8 : static_cast<size_t>(std::countr_zero(high)) / 8;
      if (ascii > 0) {
        v &= ~kHigh;
        const uint64_t fromA = (v + (0x80 - 'A') * kOnes) & kHigh;
        const uint64_t pastZ = (v + (0x80 - 'Z' - 1) * kOnes) & kHigh;
        v |= (fromA & ~pastZ) >> 2;
        std::memcpy(to + n, &v, 8);
        n += ascii;
        i += ascii;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(rel[i]);
    if (c < 0x80) {
      to[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF && i + 1 < rel.size() &&
        (static_cast<unsigned char>(rel[i + 1]) & 0xC0) == 0x80) {
      if (twoByte == nullptr) twoByte = &twoByteKeys();
      const encodedKey& k = (*twoByte)[(c & 0x1Fu) << 6 | (rel[i + 1] & 0x3Fu)];
      std::memcpy(to + n, k.bytes.data(), 4);
      n += k.len;
      i += 2;
      continue;
    }
    size_t w;
    char32_t r = base::DecodeRune(rel, i, &w);
    if (r == kRuneError && w == 1) {
      to[n++] = static_cast<char>(c);  // an invalid byte keys as itself
    } else {
      encodedKey k = encodeKey(r);
      std::memcpy(to + n, k.bytes.data(), 4);
      n += k.len;
    }
    i += w;
  }
  out.resize(n);
}

const std::string& pathKeys::of(std::string_view path) {
  // Folding keeps every "/" where it is and never makes one, and no rune
  // spans a "/": the key of a path is its folder's key, "/", and its
  // name's key.
  std::string_view folder = parentRel(path);
  if (any && !folder.empty() && folder == parent) {
    key.resize(folderKeyBytes + 1);
    foldKeyAppend(key, path.substr(folder.size() + 1));
    return key;
  }
  foldKeyInto(key, path);
  parent.assign(folder);
  folderKeyBytes = folder.empty() ? 0 : key.rfind('/');
  any = true;
  return key;
}

std::string_view parentRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {};
  return rel.substr(0, slash);
}

std::string_view baseName(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) return ".";
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

bool atOrUnder(std::string_view path, std::string_view folder) {
  return path == folder || under(path, folder);
}

std::string movedPath(std::string_view path, std::string_view from, std::string_view to) {
  std::string out;
  movedPathInto(out, path, from, to);
  return out;
}

void movedPathInto(std::string& out, std::string_view path, std::string_view from,
                   std::string_view to) {
  out.assign(to);
  const size_t depth = pathDepth(from) + 1;
  size_t at = std::string_view::npos;
  for (size_t n = 0, start = 0; n < depth; ++n, start = at + 1)
    if ((at = path.find('/', start)) == std::string_view::npos) break;
  if (at != std::string_view::npos) out.append(path.substr(at));
}

size_t pathDepth(std::string_view path) {
  // A path has a few "/" among many bytes: jumping from one to the next
  // beats looking at every byte.
  size_t n = 0;
  if (path.empty()) return n;
  for (const char *at = path.data(), *end = at + path.size();
       (at = static_cast<const char*>(std::memchr(at, '/', static_cast<size_t>(end - at)))) !=
       nullptr;
       ++at)
    ++n;
  return n;
}

bool parentsFirstLess(std::string_view a, std::string_view b) {
  size_t da = pathDepth(a), db = pathDepth(b);
  if (da != db) return da < db;
  return a < b;
}

std::vector<uint32_t> positionsOf(const std::vector<parentsFirstKey>& keys) {
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const parentsFirstKey& k : keys) order.push_back(k.at);
  return order;
}

namespace {

// Sorts keys[lo, hi) stably by bytes. Names that count without leading
// zeros ("9 x", "10 x") put a folder's entries into a few runs in order:
// those are merged pairwise through spare (as long as keys); only a depth
// of many runs is sorted from scratch.
void sortByBytes(std::vector<parentsFirstKey>& keys, size_t lo, size_t hi,
                 std::vector<parentsFirstKey>& spare) {
  auto bytes = [](const parentsFirstKey& a, const parentsFirstKey& b) { return a.path < b.path; };
  auto at = [](std::vector<parentsFirstKey>& v, size_t i) {
    return v.begin() + static_cast<std::ptrdiff_t>(i);
  };
  std::vector<size_t> runs{lo};
  for (size_t i = lo + 1; i < hi; ++i)
    if (bytes(keys[i], keys[i - 1])) runs.push_back(i);
  if (runs.size() == 1) return;
  if (runs.size() > (hi - lo) / 16) {
    std::stable_sort(at(keys, lo), at(keys, hi), bytes);
    return;
  }
  runs.push_back(hi);
  std::vector<parentsFirstKey>* from = &keys;
  std::vector<parentsFirstKey>* to = &spare;
  while (runs.size() > 2) {
    std::vector<size_t> merged;
    size_t r = 0;
    for (; r + 2 < runs.size(); r += 2) {
      // Stable: of equal paths, the earlier run's come first.
      std::merge(at(*from, runs[r]), at(*from, runs[r + 1]), at(*from, runs[r + 1]),
                 at(*from, runs[r + 2]), at(*to, runs[r]), bytes);
      merged.push_back(runs[r]);
    }
    if (r + 1 < runs.size()) {
      std::copy(at(*from, runs[r]), at(*from, runs[r + 1]), at(*to, runs[r]));
      merged.push_back(runs[r]);
    }
    merged.push_back(hi);
    runs = std::move(merged);
    std::swap(from, to);
  }
  if (from != &keys) std::copy(at(*from, lo), at(*from, hi), at(keys, lo));
}

}  // namespace

std::vector<uint32_t> parentsFirstOrderByDepth(std::vector<parentsFirstKey> keys) {
  if (std::is_sorted(keys.begin(), keys.end())) return positionsOf(keys);
  // Stably by depth first, counting (the depths are few), then by bytes
  // within each depth that is not in order already.
  uint32_t deepest = 0;
  for (const parentsFirstKey& k : keys) deepest = std::max(deepest, k.depth);
  std::vector<size_t> start(size_t{deepest} + 2);
  for (const parentsFirstKey& k : keys) ++start[k.depth + 1];
  for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  std::vector<parentsFirstKey> byDepth(keys.size());
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (const parentsFirstKey& k : keys) byDepth[next[k.depth]++] = k;
  }
  for (size_t d = 0; d + 1 < start.size(); ++d) sortByBytes(byDepth, start[d], start[d + 1], keys);
  return positionsOf(byDepth);
}

void sortParentsFirst(std::vector<std::string>& paths) {
  sortParentsFirst(paths, [](const std::string& p) -> const std::string& { return p; });
}

bool staysInside(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;
  for (std::string_view rest = rel;;) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

base::Result<std::string> relFromWindows(std::string_view rootIn, std::string_view pathIn) {
  std::string root(stripLongPrefix(rootIn));
  std::string path(stripLongPrefix(pathIn));
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  slashesToBackslashes(root);
  slashesToBackslashes(path);
  auto outside = [&] {
    return base::Fail(base::Wrapf(ErrOutsideRoot, "{}: {}", ErrOutsideRoot, path));
  };
  // Character by character: case variants of one letter may differ in their
  // UTF-8 length, so a byte prefix would misjudge them.
  size_t i = 0, j = 0;
  while (i < root.size()) {
    if (j >= path.size()) return outside();
    size_t wr, wp;
    char32_t rr = base::DecodeRune(root, i, &wr);
    char32_t pr = base::DecodeRune(path, j, &wp);
    bool badR = rr == kRuneError && wr == 1, badP = pr == kRuneError && wp == 1;
    if (badR || badP) {
      if (!(badR && badP && root[i] == path[j])) return outside();
    } else if (!foldEqual(rr, pr)) {
      return outside();
    }
    i += wr;
    j += wp;
  }
  if (j != path.size() && path[j] != '\\') return outside();
  std::string_view rest = std::string_view(path).substr(j);
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  std::string rel(rest);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // "C:\Nimbo\..\Windows" begins with the root but is not inside it.
  if (!staysInside(rel)) return outside();
  return rel;
}

std::string windowsPath(std::string_view root, std::string_view rel) {
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.remove_suffix(1);
  std::string out(root);
  if (!rel.empty()) {
    out.push_back('\\');
    size_t at = out.size();
    out.append(rel);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '/', '\\');
  }
  return out;
}

base::Error checkWindowsName(std::string_view name) {
  const base::Error& bad = ErrBadWindowsName;
  if (name.empty() || name == "." || name == "..")
    return base::Wrapf(bad, "{}: {}", bad, base::Quote(name));
  if (name.size() > kMaxNameBytes) return base::Wrapf(bad, "{}: longer than 255 characters", bad);
  for (size_t i = 0; i < name.size();) {
    size_t w;
    // An invalid byte decodes as U+FFFD, which Windows takes.
    char32_t r = base::DecodeRune(name, i, &w);
    if (refusedRune(r))
      return base::Wrapf(bad, "{}: {} contains {}", bad, base::Quote(name), base::QuoteRune(r));
    i += w;
  }
  if (name.back() == '.' || name.back() == ' ')
    return base::Wrapf(bad, "{}: {} ends with a dot or space", bad, base::Quote(name));
  std::string upper = base::ToUpper(name);
  std::string_view device(upper);
  if (size_t dot = device.find('.'); dot != std::string_view::npos) device = device.substr(0, dot);
  while (!device.empty() && device.back() == ' ') device.remove_suffix(1);
  if (reservedName(device))
    return base::Wrapf(bad, "{}: {} is a reserved device name", bad, base::Quote(name));
  return {};
}

base::Error checkWindowsPath(std::string_view rel) {
  while (true) {
    size_t slash = rel.find('/');
    if (base::Error err = checkWindowsName(rel.substr(0, slash))) return err;
    if (slash == std::string_view::npos) return {};
    rel.remove_prefix(slash + 1);
  }
}

bool ignoredLocal(std::string_view name) {
  std::string n = base::ToLower(name);
  std::string_view s(n);
  return s == "desktop.ini" || s == "thumbs.db" || s.starts_with("~$") ||
         (s.starts_with("~") && s.ends_with(".tmp")) ||
         (s.starts_with(".~lock.") && s.ends_with("#"));
}

std::string conflictName(std::string_view name, std::string_view device, const base::Time& at,
                         int n) {
  std::string_view ext;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) && dot != 0)
    ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string tail = " (conflicted copy from ";
  tail.append(device);
  tail.push_back(' ');
  tail.append(at.Format("2006-01-02 150405"));
  tail.push_back(')');
  if (n > 1) {
    tail.push_back(' ');
    tail.append(std::to_string(n));
  }
  tail.append(ext);
  // A name Windows cannot hold would leave the copy uncreatable and the file
  // never uploaded: shorten the stem, at a character boundary.
  if (stem.size() + tail.size() > kMaxNameBytes) {
    size_t keep = tail.size() >= kMaxNameBytes ? 0 : kMaxNameBytes - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  std::string out(stem);
  out += tail;
  return out;
}

VersionParts splitVersion(std::string_view v) {
  size_t dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  std::string_view rest = v.substr(dash + 1);
  size_t second = rest.find('-');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return {v.substr(0, dash), rest, true};
}

bool sameContent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  VersionParts pa = splitVersion(a), pb = splitVersion(b);
  return pa.ok && pb.ok && pa.hash == pb.hash && pa.size == pb.size;
}

}  // namespace davevizida::winsync
