// The notification classes of the Linux default (desktop_classes.h).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/platform/com_object.h"
#include "internal/platform/desktop_classes.h"
#include "internal/platform/desktop_notify.h"
#include "internal/platform/registry.h"

namespace davevizida::platform {
namespace {

// IToastNotification.
constexpr Guid kIIDToastNotification = {
    0x997E2675, 0x059E, 0x4E60, {0x8B, 0x06, 0x17, 0x60, 0x91, 0x7C, 0x8B, 0x80}};
// IToastNotifier.
constexpr Guid kIIDToastNotifier = {
    0x75927B93, 0x03F3, 0x41EC, {0x91, 0xD3, 0x6E, 0x5B, 0xAC, 0x1B, 0x38, 0xE7}};
constexpr HRESULT kServiceNotActive = 0x80070426;  // HRESULT_FROM_WIN32(1062)
// Show blocks its caller, so this is kept below the 25 s DesktopNotify would wait by itself.
constexpr auto kShowLimit = std::chrono::seconds(10);

// Reads by length and not up to a terminator, and returns a UTF-8 copy that does not depend on the
// string handle.
std::string TextOf(Combase& com, uintptr_t h) {
  uint32_t length = 0;
  const char16_t* text = com.WindowsGetStringRawBuffer(h, &length);
  return UTF16ToString(std::u16string_view(text, length));
}

// A small reader of well-formed XML: elements, attributes, character data
// and the five named and the numeric character references. It keeps the
// text of each "text" element, in document order, and the "scenario" of
// the root "toast" element.
class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  // Accepts an optional XML declaration, one root element and white space around it; anything else
  // gives nullopt. Comments, CDATA and DOCTYPE are refused too, because after "<" element needs a
  // name. The position is not reset, so a reader serves for one call.
  std::optional<std::vector<std::string>> Texts() {
    skipSpace();
    if (s_.substr(i_, 5) == "<?xml") {
      size_t end = s_.find("?>", i_);
      if (end == std::string_view::npos) return std::nullopt;
      i_ = end + 2;
      skipSpace();
    }
    if (!element(0)) return std::nullopt;
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return texts_;
  }

 private:
  // Bytes from 0x80 up count as name characters, which lets UTF-8 names through without decoding
  // them.
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  std::string_view name() {
    size_t start = i_;
    while (i_ < s_.size() && nameChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // One reference after "&"; appends its character.
  bool reference(std::string& out) {
    size_t end = s_.find(';', i_);
    // i_ stands just after the "&". The bound of 12 characters keeps a stray "&" from pairing with
    // a ";" far on in the text.
    if (end == std::string_view::npos || end - i_ > 12) return false;
    std::string_view ref = s_.substr(i_, end - i_);
    i_ = end + 1;
    if (ref == "amp")
      out += '&';
    else if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      // For "#x41" the digits are "41", so v is 4 * 16 + 1 = 65, the letter "A"; "#65" gives the
      // same.
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t v = 0;
      for (char c : digits) {
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Tested after each digit, so v is at most 0x10FFFF before the next multiplication and
        // cannot overflow 32 bits, however many digits follow.
        if (v > 0x10FFFF) return false;
      }
      // The characters XML 1.0 permits; surrogates and most control characters are refused even as
      // references.
      bool legal = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                   (v >= 0xE000 && v <= 0xFFFD) || v >= 0x10000;
      if (!legal) return false;
      base::AppendRune(out, static_cast<char32_t>(v));
    } else {
      return false;
    }
    return true;
  }
  // Reads one element from its "<" to the end of its closing tag, calling itself for children, and
  // leaves i_ just behind it. The depth limit bounds the recursion: the root is depth 0. Each
  // level gathers its own text, so a child's characters do not enter its parent's.
  bool element(int depth) {
    if (depth > 64 || i_ >= s_.size() || s_[i_] != '<') return false;
    ++i_;
    std::string_view tag = name();
    if (tag.empty()) return false;
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '/' || s_[i_] == '>') break;
      std::string_view attribute = name();
      if (attribute.empty()) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '=') return false;
      ++i_;
      skipSpace();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      char quote = s_[i_++];
      std::string value;
      // A reference is decoded as it is met, so a quote written as "&quot;" becomes part of the
      // value and does not end it. reference moves i_ past the ";".
      while (i_ < s_.size() && s_[i_] != quote) {
        if (s_[i_] == '<') return false;
        char c = s_[i_++];
        if (c != '&')
          value += c;
        else if (!reference(value))
          return false;
      }
      // The loop ends at the closing quote or at the end of the text. The increment steps over the
      // quote; at the end of the text the test fails the document.
      if (i_++ >= s_.size()) return false;
      // Stored while the document is still being read, so it may be used only after Texts has
      // succeeded.
      if (depth == 0 && tag == "toast" && attribute == "scenario") scenario = value;
    }
    if (s_[i_] == '/') {
      if (s_.substr(i_, 2) != "/>") return false;
      i_ += 2;
      // An empty "<text/>" still takes a place in the list. Without it the next text would move up
      // and become the title.
      if (tag == "text") texts_.emplace_back();
      return true;
    }
    ++i_;
    std::string text;
    for (;;) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '<') {
        if (s_.substr(i_, 2) == "</") {
          i_ += 2;
          // The closing tag must repeat the opening name, so "<a></b>" is refused.
          if (name() != tag) return false;
          skipSpace();
          if (i_ >= s_.size() || s_[i_] != '>') return false;
          ++i_;
          if (tag == "text") texts_.push_back(text);
          return true;
        }
        // i_ still points at the "<", which the nested call expects to find.
        if (!element(depth + 1)) return false;
      } else if (c == '&') {
        ++i_;
        if (!reference(text)) return false;
      } else {
        text += c;
        ++i_;
      }
    }
  }

  // Only a view: the string given to the constructor must outlive the reader.
  std::string_view s_;
  size_t i_ = 0;
  std::vector<std::string> texts_;

 public:
  std::string scenario;
};

// Declared ahead of the classes because their Iface members take these tables, while XmlIOTable in
// turn needs XmlDocument::LoadXml.
const std::vector<void*>& XmlIOTable();
const std::vector<void*>& XmlDocTable();
const std::vector<void*>& ToastTable();

// One object with two interfaces: io fills it through LoadXml, and doc is the pointer
// ToastFactory::Create accepts to read the texts from.
class XmlDocument final : public ComObject {
 public:
  explicit XmlDocument(Combase& com) : com_(com) {}
  Iface io{XmlIOTable().data(), this};
  Iface doc{XmlDocTable().data(), this};
  std::vector<std::string> texts;
  std::string scenario;

  static HRESULT LoadXml(void* self, uintptr_t xml) {
    XmlDocument* me = Of<XmlDocument>(self);
    std::string text = TextOf(me->com_, xml);
    XmlReader reader(text);
    std::optional<std::vector<std::string>> texts = reader.Texts();
    // The members are assigned only after a successful parse, so a refused document leaves the
    // earlier content in place.
    if (!texts) return kXmlInvalidDocument;
    me->texts = std::move(*texts);
    me->scenario = reader.scenario;
    return S_OK;
  }

 private:
  Iface* Find(const Guid& iid) override {
    if (iid == kIIDUnknown || iid == kIIDInspectable || iid == kIIDXmlDocumentIO) return &io;
    if (iid == kIIDXmlDocument) return &doc;
    return nullptr;
  }
  // Held by reference, so the Combase must outlive each document.
  Combase& com_;
};

// Holds its own copy of the document's texts and scenario, so loading other XML into the document
// later does not change the toast.
class Toast final : public ComObject {
 public:
  Iface toast{ToastTable().data(), this};
  std::vector<std::string> texts;
  std::string scenario;

 private:
  Iface* Find(const Guid& iid) override {
    if (iid == kIIDUnknown || iid == kIIDInspectable || iid == kIIDToastNotification) return &toast;
    return nullptr;
  }
};

const std::vector<void*>& XmlIOTable() {
  static const std::vector<void*> t = [] {
    auto t = ComObject::Table(8);
    // Slots 0 to 2 belong to IUnknown and 3 to 5 to IInspectable, so an interface's own first
    // method is slot 6.
    t[6] = ComObject::Method(&XmlDocument::LoadXml);
    return t;
  }();
  return t;
}
// No method is filled in here. The table's address marks an interface pointer as a document's,
// which ToastFactory::Create tests; ToastTable serves Notifier::Show in the same way.
const std::vector<void*>& XmlDocTable() {
  static const std::vector<void*> t = ComObject::Table(40);
  return t;
}
const std::vector<void*>& ToastTable() {
  static const std::vector<void*> t = ComObject::Table(32);
  return t;
}

class ToastFactory final : public ComObject {
 public:
  Iface factory{Table().data(), this};

  static HRESULT Create(void*, uintptr_t document, uintptr_t out) {
    if (out == 0) return E_POINTER;
    *reinterpret_cast<void**>(out) = nullptr;
    // Of is right only for a pointer to an XmlDocument, so the table is checked before the cast. A
    // pointer to the document's io interface carries another table and is refused.
    if (!HasTable(reinterpret_cast<void*>(document), XmlDocTable())) return E_INVALIDARG;
    // The reference the new toast starts with goes to the caller, so nothing is released here.
    auto* toast = new Toast();
    toast->texts = Of<XmlDocument>(reinterpret_cast<void*>(document))->texts;
    toast->scenario = Of<XmlDocument>(reinterpret_cast<void*>(document))->scenario;
    *reinterpret_cast<void**>(out) = &toast->toast;
    return S_OK;
  }

 private:
  static const std::vector<void*>& Table() {
    static const std::vector<void*> t = [] {
      auto t = ComObject::Table(8);
      t[6] = Method(&ToastFactory::Create);
      return t;
    }();
    return t;
  }
  Iface* Find(const Guid& iid) override {
    if (iid == kIIDUnknown || iid == kIIDInspectable || iid == kIIDToastNotificationFactory)
      return &factory;
    return nullptr;
  }
};

class Notifier final : public ComObject {
 public:
  explicit Notifier(std::string appID) : appID_(std::move(appID)) {}
  Iface notifier{Table().data(), this};

  static HRESULT Show(void* self, uintptr_t toast) {
    if (!HasTable(reinterpret_cast<void*>(toast), ToastTable())) return E_INVALIDARG;
    const Toast* t = Of<Toast>(reinterpret_cast<void*>(toast));
    const Notifier* me = Of<Notifier>(self);
    DesktopNotification n;
    n.AppName = me->appID_;
    // The registration is optional: without the key, or with an empty DisplayName, the application
    // ID stays as the name. A missing IconUri leaves the icon empty.
    if (auto key = registry::Key::Open(registry::Hive::CurrentUser(),
                                       "Software\\Classes\\AppUserModelId\\" + me->appID_)) {
      if (auto name = key->GetString("DisplayName"); name && !name->empty()) n.AppName = *name;
      if (auto icon = key->GetString("IconUri")) n.Icon = *icon;
    }
    // Texts {"A", "B", "C"} give the title "A" and the body "B\nC". A toast without texts is still
    // sent, with both empty.
    if (!t->texts.empty()) n.Title = t->texts[0];
    for (size_t i = 1; i < t->texts.size(); ++i) {
      if (i > 1) n.Body += "\n";
      n.Body += t->texts[i];
    }
    // Carries the ID and not the display name, since servers use this hint to find the
    // application's ".desktop" file.
    n.Hints = {{"desktop-entry", me->appID_}};
    // An urgent toast stays until it is dismissed, as a critical one does.
    if (t->scenario == "urgent") n.Urgency = 2;
    base::CancelableContext limit = base::WithTimeout(base::Context::Background(), kShowLimit);
    base::Result<uint32_t> id = DesktopNotify(limit.ctx, n);
    if (id) return S_OK;
    // A missing session bus gets a code of its own, so the caller can tell it from a notification
    // that failed on the way.
    return base::Is(id.error(), ErrNoSessionBus) ? kServiceNotActive : E_FAIL;
  }

 private:
  static const std::vector<void*>& Table() {
    static const std::vector<void*> t = [] {
      auto t = ComObject::Table(16);
      t[6] = Method(&Notifier::Show);
      return t;
    }();
    return t;
  }
  Iface* Find(const Guid& iid) override {
    if (iid == kIIDUnknown || iid == kIIDInspectable || iid == kIIDToastNotifier) return &notifier;
    return nullptr;
  }
  std::string appID_;
};

class ManagerStatics final : public ComObject {
 public:
  explicit ManagerStatics(Combase& com) : com_(com) {}
  Iface statics{Table().data(), this};

  static HRESULT CreateWithID(void* self, uintptr_t id, uintptr_t out) {
    if (out == 0) return E_POINTER;
    std::string appID = TextOf(Of<ManagerStatics>(self)->com_, id);
    // The ID becomes both the registry path and the fallback name in Show, so an empty one is
    // refused here. On success the notifier's first reference goes to the caller.
    if (appID.empty()) {
      *reinterpret_cast<void**>(out) = nullptr;
      return E_INVALIDARG;
    }
    *reinterpret_cast<void**>(out) = &(new Notifier(std::move(appID)))->notifier;
    return S_OK;
  }

 private:
  static const std::vector<void*>& Table() {
    static const std::vector<void*> t = [] {
      auto t = ComObject::Table(12);
      // CreateToastNotifierWithId is the second method of its interface, after the form without an
      // ID in slot 6.
      t[7] = Method(&ManagerStatics::CreateWithID);
      return t;
    }();
    return t;
  }
  Iface* Find(const Guid& iid) override {
    if (iid == kIIDUnknown || iid == kIIDInspectable || iid == kIIDToastNotificationManagerStatics)
      return &statics;
    return nullptr;
  }
  Combase& com_;
};

// Hands out the asked interface of a fresh object and drops the object's own
// first reference.
HRESULT Hand(ComObject* object, const Guid& iid, void** out) {
  // If Query fails, the Release that follows drops the only reference, so the object does not
  // leak.
  HRESULT hr = object->Query(iid, out);
  object->Release();
  return hr;
}

}  // namespace

// Only the document is created directly. A caller loads XML into it, makes a toast of it through
// the toast factory, gets a notifier from the manager's statics and passes the toast to Show.
HRESULT DesktopActivate(Combase& com, std::string_view className, void** instance) {
  *instance = nullptr;
  if (className == kXmlDocumentClass) return Hand(new XmlDocument(com), kIIDInspectable, instance);
  return REGDB_E_CLASSNOTREG;
}

HRESULT DesktopFactory(Combase& com, std::string_view className, const Guid& iid, void** factory) {
  *factory = nullptr;
  if (className == kToastNotificationClass) return Hand(new ToastFactory(), iid, factory);
  if (className == kToastNotificationManagerClass)
    return Hand(new ManagerStatics(com), iid, factory);
  return REGDB_E_CLASSNOTREG;
}

}  // namespace davevizida::platform
