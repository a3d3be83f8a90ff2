// The shell link class of the Linux default over ".desktop" files
// (desktop_classes.h).
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/com_object.h"
#include "internal/platform/desktop_classes.h"

namespace davevizida::platform {
namespace {

constexpr HRESULT kAccessDenied = 0x80030005;  // STG_E_ACCESSDENIED
constexpr HRESULT kUnexpected = 0x8000FFFF;    // E_UNEXPECTED
// The low two bits of a STGM mode hold the access: 0 is read, 1 write, 2 read and write.
constexpr uint32_t kStgmAccessMask = 3;
constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kAppIDKey = "X-AppUserModelID";

// A line without its "\n" (a "\r" before it stays part of the line, so that
// the file's own line ends come back unchanged).
std::vector<std::string> SplitLines(std::string_view text) {
  // "a\nb\n" and "a\nb" both give {"a", "b"}, so a caller that must rebuild the text has to record
  // the final newline itself. Empty text gives no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// For comparing and parsing only. The result is a view into the line and is invalid once that line
// changes.
std::string_view Content(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The Desktop Entry escapes of a value.
std::string Unescape(std::string_view v) {
  // A backslash at the very end stays as it is, and an unknown escape gives the character after
  // it, so "\;" becomes ";".
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}
// Line breaks must be escaped, since a raw one would split the entry into two lines of the file.
// The backslash is escaped so that Unescape gives back the same text.
std::string Escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One object with two interfaces: persist loads and saves the file, store reads and changes the
// identity. A change takes Load, SetValue, Commit and Save in that order: SetValue only parks the
// text, Commit puts it into lines_, and Save writes lines_ to disk.
class ShellLink final : public ComObject {
 public:
  Iface persist{PersistTable().data(), this};
  Iface store{StoreTable().data(), this};

 private:
  // The "[Desktop Entry]" group: its header's index and the index after its
  // last line.
  struct Group {
    size_t header, end;
  };
  // The first matching header counts, and the group runs to the next line starting with "[" or to
  // the end. For "[Desktop Entry]", "Name=A", "", "[Other]" the header is 0 and end is 3, blank
  // line included. It is searched anew on each use, since an insert moves the indexes.
  std::optional<Group> group() const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      std::string_view c = Content(lines_[i]);
      if (c != kGroup) continue;
      size_t end = i + 1;
      while (end < lines_.size() && !Content(lines_[end]).starts_with('[')) ++end;
      return Group{i, end};
    }
    return std::nullopt;
  }
  // The index of the identity's line in the group.
  std::optional<size_t> appIDLine(const Group& g) const {
    // Spaces before "=" are allowed, but the key must match exactly, so a commented line
    // ("#X-AppUserModelID=...") is passed over. The first match wins.
    for (size_t i = g.header + 1; i < g.end; ++i) {
      std::string_view c = Content(lines_[i]);
      size_t eq = c.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = c.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      if (key == kAppIDKey) return i;
    }
    return std::nullopt;
  }

  static HRESULT Load(void* self, uintptr_t file, uintptr_t mode) {
    ShellLink* me = Of<ShellLink>(self);
    std::string path = UTF16PtrToString(reinterpret_cast<const char16_t*>(file));
    base::Result<std::string> text = config::ReadFile(path);
    if (!text)
      return HResultFromWin32(base::Is(text.error(), base::ErrNotExist) ? win32::kFileNotFound
                                                                        : win32::kAccessDenied);
    me->lines_ = SplitLines(*text);
    // SplitLines loses this, and Save needs it to write an unchanged file back byte for byte.
    me->finalNewline_ = text->ends_with('\n');
    // Not a desktop entry: nothing a shortcut could be read from.
    if (!me->group()) return E_FAIL;
    me->path_ = path;
    me->mode_ = static_cast<uint32_t>(mode);
    // Set only once the text was read and the group found; until then the other methods answer
    // kUnexpected.
    me->loaded_ = true;
    return S_OK;
  }

  static HRESULT Save(void* self, uintptr_t file, uintptr_t) {
    ShellLink* me = Of<ShellLink>(self);
    if (!me->loaded_) return kUnexpected;
    std::string target =
        file != 0 ? UTF16PtrToString(reinterpret_cast<const char16_t*>(file)) : me->path_;
    // A link loaded for reading only may not be written back to the path it came from; saving it
    // under another path is allowed.
    if (target == me->path_ && (me->mode_ & kStgmAccessMask) == 0) return kAccessDenied;
    std::string text;
    for (size_t i = 0; i < me->lines_.size(); ++i) {
      text += me->lines_[i];
      if (i + 1 < me->lines_.size() || me->finalNewline_) text += '\n';
    }
    struct stat st {};
    // An existing target keeps its permission bits; a new file gets 0644.
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (config::WriteFileAtomic(target, text, mode)) return HResultFromWin32(win32::kAccessDenied);
    return S_OK;
  }

  static HRESULT GetValue(void* self, uintptr_t key, uintptr_t value) {
    ShellLink* me = Of<ShellLink>(self);
    if (key == 0 || value == 0) return E_POINTER;
    // Cleared before the remaining checks, so the caller finds an empty variant whenever no value
    // is given, on failure too.
    auto* pv = reinterpret_cast<PropVariant*>(value);
    *pv = PropVariant{};
    if (!me->loaded_) return kUnexpected;
    const auto& k = *reinterpret_cast<const PropertyKey*>(key);
    // A property this store does not hold is no error: the answer is success with an empty
    // variant.
    if (!(k.fmtid == kPKeyAppUserModelID.fmtid && k.pid == kPKeyAppUserModelID.pid)) return S_OK;
    std::optional<Group> g = me->group();
    std::optional<size_t> line = g ? me->appIDLine(*g) : std::nullopt;
    if (!line) return S_OK;
    // Only committed text is read; a value still in pending_ does not show. The first "=" divides
    // key and value, so the value may contain more of them.
    std::string_view c = Content(me->lines_[*line]);
    std::string_view v = c.substr(c.find('=') + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    base::Result<std::u16string> wide = UTF16FromString(Unescape(v));
    if (!wide) return E_FAIL;
    // The terminator is counted: "ab" takes (2 + 1) * 2 = 6 bytes. The object keeps no pointer to
    // the copy, so freeing it falls to the caller.
    size_t bytes = (wide->size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    if (copy == nullptr) return 0x8007000E;  // E_OUTOFMEMORY
    std::memcpy(copy, wide->c_str(), bytes);
    pv->vt = kVtLPWSTR;
    pv->val = copy;
    return S_OK;
  }

  static HRESULT SetValue(void* self, uintptr_t key, uintptr_t value) {
    ShellLink* me = Of<ShellLink>(self);
    if (key == 0 || value == 0) return E_POINTER;
    if (!me->loaded_) return kUnexpected;
    const auto& k = *reinterpret_cast<const PropertyKey*>(key);
    const auto& pv = *reinterpret_cast<const PropVariant*>(value);
    if (!(k.fmtid == kPKeyAppUserModelID.fmtid && k.pid == kPKeyAppUserModelID.pid) ||
        pv.vt != kVtLPWSTR)
      return E_INVALIDARG;
    // Replaces a value not yet committed; lines_ stays untouched until Commit.
    me->pending_ = UTF16PtrToString(pv.val);
    return S_OK;
  }

  static HRESULT Commit(void* self) {
    ShellLink* me = Of<ShellLink>(self);
    if (!me->loaded_) return kUnexpected;
    if (!me->pending_) return S_OK;
    std::optional<Group> g = me->group();
    if (!g) return E_FAIL;
    // The header's own line end decides whether the new line gets a "\r". This is a view into
    // lines_, so the line is built before the insert below can move the strings.
    std::string_view header = me->lines_[g->header];
    std::string line =
        std::string(kAppIDKey) + "=" + Escape(*me->pending_) + (header.ends_with('\r') ? "\r" : "");
    if (std::optional<size_t> at = me->appIDLine(*g)) {
      me->lines_[*at] = line;
    } else {
      // After the group's last entry, before the blank lines that part it
      // from the next group.
      size_t at2 = g->end;
      while (at2 > g->header + 1 && Content(me->lines_[at2 - 1]).empty()) --at2;
      me->lines_.insert(me->lines_.begin() + static_cast<std::ptrdiff_t>(at2), line);
      // The new line became the last one, so it is given a line end. With lines {header,
      // "Name=A"}, at2 is 2 and the size after the insert is 3, so the condition holds.
      if (at2 == me->lines_.size() - 1) me->finalNewline_ = true;
    }
    me->pending_.reset();
    return S_OK;
  }

  // Slots 0 to 2 are IUnknown's, and IPersistFile has GetClassID and IsDirty before Load, hence 5
  // and 6. The order is fixed by the interface.
  static const std::vector<void*>& PersistTable() {
    static const std::vector<void*> t = [] {
      auto t = ComObject::Table(9);
      t[5] = Method(&ShellLink::Load);
      t[6] = Method(&ShellLink::Save);
      return t;
    }();
    return t;
  }
  static const std::vector<void*>& StoreTable() {
    static const std::vector<void*> t = [] {
      auto t = ComObject::Table(8);
      t[5] = Method(&ShellLink::GetValue);
      t[6] = Method(&ShellLink::SetValue);
      t[7] = Method(&ShellLink::Commit);
      return t;
    }();
    return t;
  }
  Iface* Find(const Guid& iid) override {
    // IUnknown is answered with the same pointer each time, as COM compares that pointer to tell
    // objects apart.
    if (iid == kIIDUnknown || iid == kIIDPersistFile) return &persist;
    if (iid == kIIDPropertyStore) return &store;
    return nullptr;
  }

  std::vector<std::string> lines_;
  bool finalNewline_ = false;
  std::string path_;
  uint32_t mode_ = 0;
  bool loaded_ = false;
  // Set by SetValue and emptied by Commit; absent means there is nothing to commit.
  std::optional<std::string> pending_;
};

}  // namespace

HRESULT DesktopCreate(const Guid& clsid, const Guid& iid, void** object) {
  *object = nullptr;
  if (!(clsid == kCLSIDShellLink)) return REGDB_E_CLASSNOTREG;
  auto* link = new ShellLink();
  // Query takes the caller's reference and Release drops the one from creation, so a failed Query
  // leaves no object behind.
  HRESULT hr = link->Query(iid, object);
  link->Release();
  return hr;
}

}  // namespace davevizida::platform
