/*
 * Provides the Platform used where the cloud files API is absent. Callers first ask Resolve
 * whether a DLL and function can be loaded, then reach the services through the accessors, which
 * hand out members owned by the platform object. Cloud files, file handles and the shell's model
 * ID answer "not implemented", while strings, activation of the desktop classes and process
 * identity really work. NewNoCloudPlatform is the way in, as the classes are private to this unit.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/platform/desktop_classes.h"
#include "internal/platform/win_platform.h"

namespace davevizida::platform {

// The Win32 error goes in twice: as the wrapped cause, so callers can match it, and as the last
// part of the text.
base::Error LoaderModuleError(std::string_view dll) {
  return base::Wrapf(Win32(win32::kModNotFound), "Failed to load {}: {}", dll,
                     Win32(win32::kModNotFound));
}

// Used when the DLL is known but lacks the function; the different cause lets callers tell this
// from a missing DLL.
base::Error LoaderProcError(std::string_view dll, std::string_view function) {
  return base::Wrapf(Win32(win32::kProcNotFound), "Failed to find {} procedure in {}: {}", function,
                     dll, Win32(win32::kProcNotFound));
}

namespace {

// The HRESULT form of the same Win32 error that NoFiles returns, so both interfaces refuse with
// one cause.
constexpr HRESULT kNotImplemented = HResultFromWin32(win32::kCallNotImplemented);

// Refuses the cloud files calls without looking at their arguments. Where a call reports a count
// through a pointer, the count is still set, so a caller that reads it despite the failure doesn't
// see an uninitialised number.
class NoCloudFiles final : public CloudFiles {
 public:
  HRESULT CfRegisterSyncRoot(std::string_view, const CfSyncRegistration*, const CfSyncPolicies*,
                             uint32_t) override {
    return kNotImplemented;
  }
  HRESULT CfUnregisterSyncRoot(std::string_view) override { return kNotImplemented; }
  HRESULT CfConnectSyncRoot(std::string_view, const CfCallbackRegistration*, const void*, uint32_t,
                            CfConnectionKey*) override {
    return kNotImplemented;
  }
  HRESULT CfDisconnectSyncRoot(CfConnectionKey) override { return kNotImplemented; }
  HRESULT CfExecute(const CfOperationInfo*, CfOperationParameters*) override {
    return kNotImplemented;
  }
  HRESULT CfCreatePlaceholders(std::string_view, CfPlaceholderCreateInfo*, uint32_t, uint32_t,
                               uint32_t* processed) override {
    // Zero tells the caller that no placeholder was made; the pointer is optional.
    if (processed != nullptr) *processed = 0;
    return kNotImplemented;
  }
  HRESULT CfConvertToPlaceholder(Handle, const void*, uint32_t, uint32_t) override {
    return kNotImplemented;
  }
  HRESULT CfUpdatePlaceholder(Handle, const CfFsMetadata*, const void*, uint32_t,
                              uint32_t) override {
    return kNotImplemented;
  }
  HRESULT CfSetInSyncState(Handle, uint32_t, uint32_t) override { return kNotImplemented; }
  HRESULT CfGetPlaceholderInfo(Handle, uint32_t, void*, uint32_t, uint32_t* returned) override {
    if (returned != nullptr) *returned = 0;
    return kNotImplemented;
  }
  // This call returns a state rather than an HRESULT, so the invalid state is its way to report
  // failure.
  uint32_t CfGetPlaceholderStateFromAttributeTag(uint32_t, uint32_t) override {
    return kCfPlaceholderStateInvalid;
  }
  HRESULT CfRevertPlaceholder(Handle, uint32_t) override { return kNotImplemented; }
  HRESULT CfSetPinState(Handle, uint32_t, uint32_t) override { return kNotImplemented; }
  HRESULT CfHydratePlaceholder(Handle, int64_t, int64_t, uint32_t) override {
    return kNotImplemented;
  }
  HRESULT CfDehydratePlaceholder(Handle, int64_t, int64_t, uint32_t) override {
    return kNotImplemented;
  }
  HRESULT CfReportProviderProgress(CfConnectionKey, CfTransferKey, int64_t, int64_t) override {
    return kNotImplemented;
  }
  // The result type has no room for an HRESULT; the call's own error value is returned instead of
  // a mode.
  int8_t RtlSetProcessPlaceholderCompatibilityMode(int8_t) override {
    return kPhcmErrorInvalidParameter;
  }
};

// Refuses file operations without touching the disk. No handle is ever given out here, which is
// why the two closing calls answer differently from the rest.
class NoFiles final : public Files {
 public:
  // Inside this class the plain name Fail means this function; base::Fail has to be spelled out
  // where the error must be wrapped into a Result.
  static base::Error Fail() { return Win32(win32::kCallNotImplemented); }
  base::Error SetEndOfFile(Handle) override { return Fail(); }
  base::Error SetFileTime(Handle, int64_t, int64_t, int64_t) override { return Fail(); }
  base::Result<Handle> CreateFile(std::string_view, uint32_t, uint32_t, uint32_t,
                                  uint32_t) override {
    return base::Fail(Fail());
  }
  // CreateFile never succeeds, so whatever handle arrives here can't be one of this object's.
  base::Error CloseHandle(Handle) override { return Win32(win32::kInvalidHandle); }
  base::Result<uint32_t> ReadFile(Handle, void*, uint32_t) override { return base::Fail(Fail()); }
  base::Result<uint32_t> WriteFile(Handle, const void*, uint32_t) override {
    return base::Fail(Fail());
  }
  base::Result<int64_t> SetFilePointer(Handle, int64_t, uint32_t) override {
    return base::Fail(Fail());
  }
  base::Result<FileInformation> GetFileInformationByHandle(Handle) override {
    return base::Fail(Fail());
  }
  base::Error SetFileDisposition(Handle, bool) override { return Fail(); }
  base::Error LockFile(Handle, int64_t, int64_t) override { return Fail(); }
  base::Error UnlockFile(Handle, int64_t, int64_t) override { return Fail(); }
  base::Result<FindFirst> FindFirstFile(std::string_view) override { return base::Fail(Fail()); }
  base::Result<FindData> FindNextFile(Handle) override { return base::Fail(Fail()); }
  // As with CloseHandle: FindFirstFile hands out no search handle that could be closed.
  base::Error FindClose(Handle) override { return Win32(win32::kInvalidHandle); }
  base::Error MoveFileEx(std::string_view, std::string_view, uint32_t) override { return Fail(); }
  base::Error CreateDirectory(std::string_view) override { return Fail(); }
  base::Error RemoveDirectory(std::string_view) override { return Fail(); }
  base::Error DeleteFile(std::string_view) override { return Fail(); }
  base::Result<uint32_t> GetFileAttributes(std::string_view) override { return base::Fail(Fail()); }
  base::Result<std::string> GetVolumeFileSystemName(std::string_view) override {
    return base::Fail(Fail());
  }
  base::Error ReadDirectoryChanges(Handle, void*, uint32_t, bool, uint32_t) override {
    return Fail();
  }
  base::Result<uint32_t> GetOverlappedResult(Handle, bool) override { return base::Fail(Fail()); }
  base::Error CancelIoEx(Handle) override { return Fail(); }
};

// The Windows Runtime of this desktop: HSTRINGs, and the few classes that
// stand for the system's notifications and shortcuts (desktop_classes.h).
class DesktopCombase final : public Combase {
 public:
  // There is no apartment to set up, so initialising always succeeds and needs no matching
  // RoUninitialize.
  HRESULT RoInitialize(uint32_t) override { return S_OK; }
  void RoUninitialize() override {}
  HRESULT RoGetActivationFactory(HStringHandle name, const Guid* iid, void** factory) override {
    // Both pointers are checked before *iid is read and before the factory lookup can write
    // through factory.
    if (factory == nullptr || iid == nullptr) return E_POINTER;
    return DesktopFactory(*this, Text(name), *iid, factory);
  }
  HRESULT RoActivateInstance(HStringHandle name, void** instance) override {
    if (instance == nullptr) return E_POINTER;
    return DesktopActivate(*this, Text(name), instance);
  }
  HRESULT WindowsCreateString(const char16_t* text, uint32_t length, HStringHandle* out) override {
    // The out pointer is checked first and then cleared, so a failure further down leaves the
    // caller with a null handle.
    if (out == nullptr) return E_POINTER;
    *out = 0;
    // An empty string is the null handle and allocates nothing. This test comes before the one on
    // text, so a null text with length 0 is valid. With text "abcd" and length 2, the new string
    // holds "ab".
    if (length == 0) return S_OK;
    if (text == nullptr) return E_POINTER;
    // The handle is the string's own address, as on Windows.
    auto* s = new std::u16string(text, length);
    *out = reinterpret_cast<HStringHandle>(s);
    return S_OK;
  }
  // Each non-null handle must be deleted exactly once, since it is the address of a heap string.
  // The null handle is accepted, because deleting a null pointer does nothing.
  HRESULT WindowsDeleteString(HStringHandle h) override {
    delete reinterpret_cast<std::u16string*>(h);
    return S_OK;
  }
  // The returned buffer belongs to the string and stays valid until WindowsDeleteString; the
  // caller must not free it.
  const char16_t* WindowsGetStringRawBuffer(HStringHandle h, uint32_t* length) override {
    // The null handle reads as an empty string, never as a null pointer, so Text needs no special
    // case for it.
    if (h == 0) {
      if (length != nullptr) *length = 0;
      return u"";
    }
    const auto* s = reinterpret_cast<const std::u16string*>(h);
    // The length counts UTF-16 units without the terminator, so a character outside the basic
    // plane counts as two.
    if (length != nullptr) *length = static_cast<uint32_t>(s->size());
    return s->c_str();
  }
  HRESULT CoCreateInstance(const Guid* clsid, void* outer, uint32_t, const Guid* iid,
                           void** object) override {
    if (object == nullptr || clsid == nullptr || iid == nullptr) return E_POINTER;
    *object = nullptr;
    // Aggregation is refused before the class is looked up, so even an unknown class gets this
    // answer when outer is set.
    if (outer != nullptr) return kClassENoAggregation;
    return DesktopCreate(*clsid, *iid, object);
  }
  // Memory passed here must come from malloc or its relatives, as free releases it.
  void CoTaskMemFree(void* memory) override { std::free(memory); }

 private:
  static constexpr HRESULT kClassENoAggregation = 0x80040110;
  // Copies the name out as UTF-8, so the result doesn't depend on how long the handle lives.
  std::string Text(HStringHandle h) {
    uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(h, &length);
    return UTF16ToString(std::u16string_view(text, length));
  }
};

class LinuxProcess final : public ProcessIdentity {
 public:
  uint32_t CurrentProcessId() override { return static_cast<uint32_t>(::getpid()); }
  // The user number becomes the last part of a fixed prefix: user 1000 gets S-1-5-21-0-0-0-1000.
  // The answer is therefore stable between runs and differs between users.
  base::Result<std::string> CurrentUserSid() override {
    return fmt::format("S-1-5-21-0-0-0-{}", ::getuid());
  }
};

// Change notices are dropped silently, as they have no result to report through; setting the model
// ID does have one and refuses.
class NoShell final : public Shell {
 public:
  void SHChangeNotify(int32_t, uint32_t, const void*, const void*) override {}
  HRESULT SetCurrentProcessExplicitAppUserModelID(const char16_t*) override {
    return kNotImplemented;
  }
};

class NoCloudPlatform final : public Platform {
 public:
  // Names are compared exactly, letter case included. A known DLL with an unlisted function gives
  // a missing procedure, as for ole32.dll with "CoInitialize"; an unknown DLL gives a missing
  // module.
  base::Error Resolve(std::string_view dll, std::string_view function) override {
    // Any function name passes for these two. That promises only the lookup: calls through Fs()
    // still answer "not implemented".
    if (dll == "kernel32.dll" || dll == "advapi32.dll") return {};
    // This list has to match what DesktopCombase implements; a function added there stays
    // unreachable for callers that resolve it first until it is named here.
    if (dll == "combase.dll") {
      for (std::string_view f :
           {"RoInitialize", "RoUninitialize", "RoGetActivationFactory", "RoActivateInstance",
            "WindowsCreateString", "WindowsDeleteString", "WindowsGetStringRawBuffer"})
        if (function == f) return {};
      return LoaderProcError(dll, function);
    }
    if (dll == "ole32.dll") {
      if (function == "CoCreateInstance" || function == "CoTaskMemFree") return {};
      return LoaderProcError(dll, function);
    }
    // ntdll.dll is always there; this one function is not.
    if (dll == "ntdll.dll") return LoaderProcError(dll, function);
    return LoaderModuleError(dll);
  }
  // The accessors return references into this object, so they must not be used after the platform
  // is destroyed.
  CloudFiles& Cf() override { return cf_; }
  Files& Fs() override { return files_; }
  Combase& Com() override { return com_; }
  ProcessIdentity& Process() override { return process_; }
  Shell& ShellNotify() override { return shell_; }
  base::Clock& Clock() override { return base::SystemClock(); }

 private:
  NoCloudFiles cf_;
  NoFiles files_;
  DesktopCombase com_;
  LinuxProcess process_;
  NoShell shell_;
};

}  // namespace

std::unique_ptr<Platform> NewNoCloudPlatform() {
  return std::make_unique<NoCloudPlatform>();
}

}  // namespace davevizida::platform
