// The Windows Runtime functions of combase.dll (activation and HSTRINGs)
// and the two COM functions of ole32.dll the product calls.
//
// Objects are COM interface pointers: the first word of an object points at
// its method table, whose slots the caller invokes itself (internal/winrt).
#pragma once

#include <cstdint>

#include "internal/platform/win_types.h"

namespace davevizida::platform {

// An HSTRING handle; 0 is the null handle, the empty string.
using HStringHandle = uintptr_t;

inline constexpr uint32_t kRoInitMultithreaded = 1;

class Combase {
 public:
  virtual ~Combase() = default;
  // Per thread, as Windows keeps the apartment per thread.
  virtual HRESULT RoInitialize(uint32_t initType) = 0;
  virtual void RoUninitialize() = 0;
  virtual HRESULT RoGetActivationFactory(HStringHandle activatableClassId, const Guid* iid,
                                         void** factory) = 0;
  virtual HRESULT RoActivateInstance(HStringHandle activatableClassId, void** instance) = 0;
  virtual HRESULT WindowsCreateString(const char16_t* sourceString, uint32_t length,
                                      HStringHandle* string) = 0;
  virtual HRESULT WindowsDeleteString(HStringHandle string) = 0;
  // The string's characters (not NUL-terminated) and their count; the null
  // handle, or one that is not a string, gives the empty string.
  virtual const char16_t* WindowsGetStringRawBuffer(HStringHandle string, uint32_t* length) = 0;

  // ole32.dll: a new object of the class, asked for the interface (clsctx 1:
  // an in-process server), and the freeing of memory an object handed out.
  // Objects here allocate such memory with malloc.
  virtual HRESULT CoCreateInstance(const Guid* clsid, void* outer, uint32_t clsContext,
                                   const Guid* iid, void** object) = 0;
  virtual void CoTaskMemFree(void* memory) = 0;
};

inline constexpr uint32_t kClsctxInprocServer = 1;

// The class names and interfaces of the objects the product activates for
// notifications and shortcuts.
inline constexpr const char* kXmlDocumentClass = "Windows.Data.Xml.Dom.XmlDocument";
inline constexpr const char* kToastNotificationClass = "Windows.UI.Notifications.ToastNotification";
inline constexpr const char* kToastNotificationManagerClass =
    "Windows.UI.Notifications.ToastNotificationManager";
// IXmlDocumentIO (LoadXml is method 6) and IXmlDocument.
inline constexpr Guid kIIDXmlDocumentIO = {
    0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
inline constexpr Guid kIIDXmlDocument = {
    0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
// IToastNotificationFactory (CreateToastNotification is method 6).
inline constexpr Guid kIIDToastNotificationFactory = {
    0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
// IToastNotificationManagerStatics (CreateToastNotifierWithId is method 7).
inline constexpr Guid kIIDToastNotificationManagerStatics = {
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
// The shell link class, its IPersistFile and IPropertyStore.
inline constexpr Guid kCLSIDShellLink = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIIDPersistFile = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIIDPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr Guid kIIDUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIIDInspectable = {
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};

// A shell property's key (PROPERTYKEY) and a text property's value
// (PROPVARIANT of type VT_LPWSTR), laid out as Windows lays them out.
struct PropertyKey {
  Guid fmtid;
  uint32_t pid = 0;
};
inline constexpr uint16_t kVtEmpty = 0;
inline constexpr uint16_t kVtLPWSTR = 31;
struct PropVariant {
  uint16_t vt = kVtEmpty;
  uint16_t reserved1 = 0, reserved2 = 0, reserved3 = 0;
  char16_t* val = nullptr;
  uintptr_t reserved4 = 0;
};
static_assert(sizeof(PropertyKey) == 20 && sizeof(PropVariant) == 24);
// System.AppUserModel.ID.
inline constexpr PropertyKey kPKeyAppUserModelID = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

}  // namespace davevizida::platform
