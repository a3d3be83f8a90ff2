/*
 * Calls the Windows toast and shell link interfaces by method slot, inside winrt::Do. Show builds
 * a chain from XML document to toast to notifier and releases it as a whole at the end or at the
 * first failure. The two shortcut functions share LoadLink, then ask the loaded link for its
 * property store, where the identity is written or read. Setup and Remove need no such objects:
 * they work on the registry key, and Setup also names the process.
 */
#include "internal/winnotify/winnotify.h"

#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/registry.h"
#include "internal/winrt/winrt.h"

namespace davevizida::winnotify {
namespace {

namespace pf = platform;
namespace reg = platform::registry;

// Method slots of the interfaces used here.
constexpr int kLoadXml = 6;               // IXmlDocumentIO
// Slots count from 0 and follow the order in which Windows declares the methods. IUnknown and
// IInspectable take 0 to 5 of a WinRT interface, so 6 is its first own method.
constexpr int kCreateToast = 6;           // IToastNotificationFactory
// Slot 6 is the variant that takes no id.
constexpr int kCreateNotifierWithId = 7;  // IToastNotificationManagerStatics
constexpr int kShowToast = 6;             // IToastNotifier
// Plain COM interfaces have no IInspectable part: GetClassID and IsDirty stand at 3 and 4, before
// Load.
constexpr int kPersistLoad = 5;           // IPersistFile
constexpr int kPersistSave = 6;
// GetCount and GetAt take slots 3 and 4.
constexpr int kStoreGetValue = 5;  // IPropertyStore
constexpr int kStoreSetValue = 6;
constexpr int kStoreCommit = 7;
constexpr uintptr_t kStgmRead = 0;
constexpr uintptr_t kStgmReadWrite = 2;

uintptr_t Arg(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The XML 1.0 character range.
bool XMLChar(char32_t r) {
  // This leaves out the remaining control characters, the surrogates D800 to DFFF, and U+FFFE and
  // U+FFFF.
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Works character by character, so "a&b" followed by byte 0x01 becomes "a&amp;b" and one U+FFFD.
std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    // Advanced before the switch, because its cases continue straight with the next character.
    i += width;
    switch (r) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      // A parser turns a literal carriage return into a line feed; written as a reference it
      // survives.
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    // An invalid byte decodes as U+FFFD with width 1: one replacement each.
    base::AppendRune(out, XMLChar(r) ? r : U'\uFFFD');
  }
  return out;
}

// Loads the shortcut into a fresh shell link; gives the link's persist-file
// interface.
base::Result<winrt::Object> LoadLink(pf::Platform& p, std::string_view path, uintptr_t mode) {
  void* raw = nullptr;
  base::Error err = winrt::Check(p.Com().CoCreateInstance(
      &pf::kCLSIDShellLink, nullptr, pf::kClsctxInprocServer, &pf::kIIDPersistFile, &raw));
  if (err) return base::Fail(base::Wrapf(err, "create ShellLink: {}", err));
  // References are given back by hand: each failure below has to release the link before it
  // returns.
  winrt::Object link(raw);
  base::Result<std::u16string> wide = pf::UTF16FromString(path);
  if (!wide) {
    link.Release();
    return base::Fail(wide.error());
  }
  if (base::Error load = link.Call(kPersistLoad, {Arg(wide->c_str()), mode})) {
    link.Release();
    return base::Fail(base::Wrapf(load, "open {}: {}", path, load));
  }
  // The reference now belongs to the caller, who must release it.
  return link;
}

}  // namespace

// The attribute brings its own leading space, so a toast that is not urgent starts with a plain
// "<toast>". Markup in the title or body is shown as text.
std::string ToastXML(std::string_view title, std::string_view body, bool urgent) {
  return fmt::format(
      "<toast{}><visual><binding template=\"ToastGeneric\"><text>{}</text><text>{}</text>"
      "</binding></visual></toast>",
      urgent ? " scenario=\"urgent\"" : "", EscapeText(title), EscapeText(body));
}

base::Error Setup(pf::Platform& p, std::string_view displayName, std::string_view iconPath) {
  std::vector<base::Error> failures;
  // Resolve returns an error, so a false result means that the function was found and can be
  // called.
  if (!p.Resolve("shell32.dll", "SetCurrentProcessExplicitAppUserModelID")) {
    base::Result<std::u16string> id = pf::UTF16FromString(AppID);
    base::Error err =
        id ? winrt::Check(p.ShellNotify().SetCurrentProcessExplicitAppUserModelID(id->c_str()))
           : id.error();
    if (err)
      failures.push_back(base::Wrapf(err, "SetCurrentProcessExplicitAppUserModelID: {}", err));
  }
  base::Result<reg::Key> key = reg::Key::Create(reg::Hive::CurrentUser(), kIdentityKey);
  if (!key) {
    failures.push_back(base::Wrapf(key.error(), "register {}: {}", AppID, key.error()));
    // Without the key there is nowhere to write the values, so this failure ends the work; an
    // earlier identity failure is reported with it.
    return base::Join(std::move(failures));
  }
  // A success is pushed as an empty error; joining nothing but empty errors gives no error.
  failures.push_back(key->SetString("DisplayName", displayName));
  // The expandable type lets the path contain environment variables. With an empty path an icon
  // written earlier stays.
  if (!iconPath.empty()) failures.push_back(key->SetExpandString("IconUri", iconPath));
  return base::Join(std::move(failures));
}

base::Error Remove() {
  base::Error err = reg::DeleteKey(reg::Hive::CurrentUser(), kIdentityKey);
  if (base::Is(err, reg::ErrNotExist)) return {};
  return err;
}

base::Error Show(pf::Platform& p, std::string_view title, std::string_view body, bool urgent) {
  return winrt::Do(p, [&]() -> base::Error {
    auto doc = winrt::Activate(p, pf::kXmlDocumentClass, pf::kIIDXmlDocumentIO);
    if (!doc) return doc.error();
    // Whatever is obtained below is entered here at once, so that releaseAll finds it; release
    // runs from the newest to the oldest.
    std::vector<winrt::Object> held = {*doc};
    auto releaseAll = [&] {
      for (auto it = held.rbegin(); it != held.rend(); ++it) it->Release();
    };
    // Ends the successful run as well: with an empty error it only releases.
    auto fail = [&](base::Error err) {
      releaseAll();
      return err;
    };

    auto xml = winrt::NewHString(p, ToastXML(title, body, urgent));
    if (!xml) return fail(xml.error());
    base::Error loaded = doc->Call(kLoadXml, {xml->h});
    // Deleted before the result is examined, so the string is freed whether or not the load
    // failed.
    xml->Delete(p);
    if (loaded) return fail(base::Wrapf(loaded, "toast XML: {}", loaded));

    // Loading belongs to IXmlDocumentIO, but the toast factory takes an IXmlDocument, so the same
    // document is asked for its other interface.
    auto document = doc->QueryInterface(pf::kIIDXmlDocument);
    if (!document) return fail(document.error());
    held.push_back(*document);

    auto toastFactory =
        winrt::Factory(p, pf::kToastNotificationClass, pf::kIIDToastNotificationFactory);
    if (!toastFactory) return fail(toastFactory.error());
    held.push_back(*toastFactory);
    auto toast = toastFactory->CallOut(kCreateToast, {Arg(document->get())});
    if (!toast) return fail(base::Wrapf(toast.error(), "create toast: {}", toast.error()));
    held.push_back(*toast);

    auto manager = winrt::Factory(p, pf::kToastNotificationManagerClass,
                                  pf::kIIDToastNotificationManagerStatics);
    if (!manager) return fail(manager.error());
    held.push_back(*manager);
    // The same id names the registry key that Setup writes, which ties the toast to the registered
    // name and icon.
    auto id = winrt::NewHString(p, AppID);
    if (!id) return fail(id.error());
    auto notifier = manager->CallOut(kCreateNotifierWithId, {id->h});
    id->Delete(p);
    if (!notifier)
      return fail(base::Wrapf(notifier.error(), "toast notifier: {}", notifier.error()));
    held.push_back(*notifier);

    base::Error shown = notifier->Call(kShowToast, {Arg(toast->get())});
    // Wrapping an empty error leaves it empty, so a toast that was shown returns no error from
    // here.
    return fail(base::Wrapf(shown, "show toast: {}", shown));
  });
}

base::Error SetShortcutAppID(pf::Platform& p, std::string_view path, std::string_view id) {
  return winrt::Do(p, [&]() -> base::Error {
    // Opened for writing too, since the property is committed and the file saved through this
    // link.
    auto link = LoadLink(p, path, kStgmReadWrite);
    if (!link) return link.error();
    auto store = link->QueryInterface(pf::kIIDPropertyStore);
    if (!store) {
      link->Release();
      return store.error();
    }
    base::Error err;
    base::Result<std::u16string> wide = pf::UTF16FromString(id);
    if (!wide) {
      err = wide.error();
    } else {
      propVariantLPWSTR value;
      value.vt = pf::kVtLPWSTR;
      // Borrows the buffer of wide, which outlives the calls below; nothing is to be freed through
      // value.
      value.val = wide->data();
      // Each step runs only when the one before it succeeded, so Save is not called after a failed
      // set or commit. A null name with 1 saves to the file that was loaded.
      if (base::Error set =
              store->Call(kStoreSetValue, {Arg(&pf::kPKeyAppUserModelID), Arg(&value)}))
        err = base::Wrapf(set, "set AppUserModelID: {}", set);
      else if (base::Error commit = store->Call(kStoreCommit))
        err = base::Wrapf(commit, "commit AppUserModelID: {}", commit);
      else if (base::Error save = link->Call(kPersistSave, {0, 1}))
        err = base::Wrapf(save, "save {}: {}", path, save);
    }
    // Reached on success and on failure alike, which is why the steps above store their error and
    // do not return it.
    store->Release();
    link->Release();
    return err;
  });
}

base::Result<std::string> ShortcutAppID(pf::Platform& p, std::string_view path) {
  // Stays empty when the shortcut has no identity: that is a success with an empty text, not an
  // error.
  std::string result;
  base::Error err = winrt::Do(p, [&]() -> base::Error {
    auto link = LoadLink(p, path, kStgmRead);
    if (!link) return link.error();
    auto store = link->QueryInterface(pf::kIIDPropertyStore);
    if (!store) {
      link->Release();
      return store.error();
    }
    propVariantLPWSTR value;
    base::Error got = store->Call(kStoreGetValue, {Arg(&pf::kPKeyAppUserModelID), Arg(&value)});
    // GetValue also succeeds for a property that is absent, so the type and the pointer decide
    // whether there is a text.
    if (!got && value.vt == pf::kVtLPWSTR && value.val != nullptr) {
      result = pf::UTF16PtrToString(value.val);
      // The text was allocated for the caller; it goes back once it has been copied into result.
      p.Com().CoTaskMemFree(value.val);
    }
    store->Release();
    link->Release();
    return got;
  });
  if (err) return base::Fail(err);
  return result;
}

}  // namespace davevizida::winnotify
