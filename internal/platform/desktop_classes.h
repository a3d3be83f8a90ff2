// The system classes that the Linux default's combase serves: the four the
// product's notifications and shortcuts use, over this desktop's facilities.
//
//   - "Windows.Data.Xml.Dom.XmlDocument": loads a document and keeps the
//     text of its "text" elements;
//   - "Windows.UI.Notifications.ToastNotification" and
//     "...ToastNotificationManager": a notifier for an application identity
//     whose Show sends the toast's first text as the title and the second
//     as the body to the desktop's notification server (desktop_notify.h),
//     under the identity key's "DisplayName" and "IconUri" (in the user's
//     registry, "Software\Classes\AppUserModelId\<identity>"), with the
//     hint "desktop-entry" = the identity;
//   - the shell link class, over a ".desktop" file: the property
//     System.AppUserModel.ID is "X-AppUserModelID" in its "[Desktop Entry]"
//     group; a save rewrites that one line (or adds it at the group's end)
//     and keeps every other byte.
#pragma once

#ifndef DZ_PACKAGE_PLATFORM
#error "internal/platform/desktop_classes.h is private to the platform package"
#endif

#include <string_view>

#include "internal/platform/combase.h"

namespace davevizida::platform {

// REGDB_E_CLASSNOTREG for any other class.
HRESULT DesktopActivate(Combase& com, std::string_view className, void** instance);
HRESULT DesktopFactory(Combase& com, std::string_view className, const Guid& iid, void** factory);
HRESULT DesktopCreate(const Guid& clsid, const Guid& iid, void** object);

// The XML parser's refusal of a document that is not well formed.
inline constexpr HRESULT kXmlInvalidDocument = 0xC00CE556;

}  // namespace davevizida::platform
